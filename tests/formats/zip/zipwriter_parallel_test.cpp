// The ZIP writer's two workers: files deflated ahead of their turn and big
// files deflated in pieces that are joined into one Deflate stream. What is
// checked: the joined pieces are one stream zlib decodes exactly (every way
// a piece can end), the archive and the events are those of a run that
// reads each file at its turn (sources that vanish, change or cannot be read
// while queued), and a cancel or a full disk in the middle of the queue
// leaves the existing archive as it was, with no thread left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/errors.h"
#include "formats/zip/unzip.h"
#include "formats/zip/zipwriter.h"
#include "formats/zip/zipwriter_deflate.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

constexpr std::size_t K = 1024;

std::string Text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += "entry " + std::to_string(rng() % 3000) + " of the list, ";
    s.resize(n);
    return s;
}

// Text with stretches of noise and of one repeated byte: libdeflate picks
// dynamic, fixed and stored blocks over such data.
std::string Mixed(std::size_t n, unsigned seed) {
    std::string s;
    for (unsigned i = 0; s.size() < n; ++i) {
        switch (i % 3) {
            case 0: s += Text(3000 + i * 7, seed + i); break;
            case 1: s += Noise(2000 + i * 13, seed + i); break;
            default: s += std::string(500 + i, 'z');
        }
    }
    s.resize(n);
    return s;
}

std::string ZlibInflate(const std::string& in, bool& exact) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out;
    std::vector<char> buf(1 << 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - z.avail_out);
    } while (rc == Z_OK);
    exact = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return out;
}

// Compresses data in pieces as the writer does and joins them.
std::string JoinPieces(const std::string& data, std::size_t piece, int level, std::set<std::size_t>* growths) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string joined;
    std::size_t off = 0;
    do {
        const std::size_t n = std::min(piece, data.size() - off);
        const bool last = off + n == data.size();
        std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(c, n) + 8);
        std::size_t len = libdeflate_deflate_compress(c, data.data() + off, n, out.data(), out.size());
        EXPECT_GT(len, 0u);
        if (!last) {
            const std::size_t before = len;
            EXPECT_TRUE(kv::zipw::MakeContinuable(out.data(), len));
            if (growths) growths->insert(len - before);
        }
        joined.append(reinterpret_cast<const char*>(out.data()), len);
        off += n;
    } while (off < data.size());
    libdeflate_free_compressor(c);
    return joined;
}

TEST(DeflatePieces, JoinedPiecesAreOneStream) {
    struct Input {
        const char* name;
        std::string data;
    };
    const Input inputs[] = {
        {"text", Text(300 * K, 1)}, {"noise", Noise(200 * K, 2)}, {"mixed", Mixed(400 * K, 3)},
        {"zeros", std::string(150 * K, '\0')}, {"tiny", "ab"},
    };
    std::set<std::size_t> growths;  // 0, 4 or 5 bytes: every way a piece can end
    for (const auto& in : inputs) {
        for (int level : {1, 5, 9, 12}) {
            for (std::size_t piece : {std::size_t{1}, std::size_t{7}, 4 * K + 1, 64 * K + 3, 100 * K, in.data.size()}) {
                if (piece == 1 && in.data.size() > 3000) continue;  // thousands of one-byte streams add nothing
                SCOPED_TRACE(std::string(in.name) + " level " + std::to_string(level) + " piece " + std::to_string(piece));
                const std::string joined = JoinPieces(in.data, piece, level, &growths);
                bool exact = false;
                EXPECT_TRUE(ZlibInflate(joined, exact) == in.data);
                EXPECT_TRUE(exact) << "the stream must end exactly at its last byte";
            }
        }
    }
    EXPECT_EQ(growths, (std::set<std::size_t>{0, 4, 5}));
}

TEST(DeflatePieces, RefusesWhatIsNotOneCompleteStream) {
    const std::string text = Text(50 * K, 4);
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    std::vector<std::uint8_t> good(libdeflate_deflate_compress_bound(c, text.size()) + 8);
    const std::size_t n = libdeflate_deflate_compress(c, text.data(), text.size(), good.data(), good.size());
    libdeflate_free_compressor(c);
    struct Case {
        const char* name;
        std::function<std::size_t(std::vector<std::uint8_t>&)> spoil;  // returns the length to try
    } cases[] = {
        {"cut short", [n](std::vector<std::uint8_t>&) { return n / 2; }},
        {"bytes behind it", [n](std::vector<std::uint8_t>& d) { d[n] = 0x55; return n + 1; }},
        {"block type 3", [](std::vector<std::uint8_t>& d) { d[0] |= 6; return std::size_t{100}; }},
        {"noise", [](std::vector<std::uint8_t>& d) {
             const std::string r = Noise(300, 5);
             std::copy(r.begin(), r.end(), d.begin());
             d[0] = 0x05;  // final, dynamic
             return std::size_t{300};
         }},
        {"empty", [](std::vector<std::uint8_t>&) { return std::size_t{0}; }},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        std::vector<std::uint8_t> d = good;
        std::size_t len = cs.spoil(d);
        const std::vector<std::uint8_t> before = d;
        EXPECT_FALSE(kv::zipw::MakeContinuable(d.data(), len));
        EXPECT_EQ(d, before);
    }
}

TEST(DeflatePieces, StoredFallbackJoinsWithDeflatedPieces) {
    const std::string a = Noise(70000, 6), b = Text(90000, 7), c2 = Noise(3, 8);
    std::string joined;
    std::vector<std::uint8_t> buf(kv::zipw::StoredBlocksSize(a.size()));
    joined.append(reinterpret_cast<const char*>(buf.data()),
                  kv::zipw::StoredBlocks(reinterpret_cast<const std::uint8_t*>(a.data()), a.size(), buf.data(), false));
    // b deflated as a middle piece, then c2 stored and final.
    const std::string bc = JoinPieces(b, b.size(), 5, nullptr);
    std::vector<std::uint8_t> piece(bc.begin(), bc.end());
    piece.resize(piece.size() + 8);
    std::size_t len = bc.size();
    ASSERT_TRUE(kv::zipw::MakeContinuable(piece.data(), len));
    joined.append(reinterpret_cast<const char*>(piece.data()), len);
    buf.assign(kv::zipw::StoredBlocksSize(c2.size()), 0);
    joined.append(reinterpret_cast<const char*>(buf.data()),
                  kv::zipw::StoredBlocks(reinterpret_cast<const std::uint8_t*>(c2.data()), c2.size(), buf.data(), true));
    bool exact = false;
    EXPECT_TRUE(ZlibInflate(joined, exact) == a + b + c2);
    EXPECT_TRUE(exact);
}

// --- the writer ------------------------------------------------------------------------

int Threads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

class ZipWriterParallel : public ::testing::Test {
protected:
    TempDir dir;
    std::map<std::string, std::string> files;  // name -> content on disk
    std::vector<std::pair<int, std::string>> errors;

    fs::path src() const { return dir / "src"; }
    fs::path arc() const { return dir / "out" / "a.zip"; }

    void SetUp() override {
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "tmp");
    }
    void Put(const std::string& name, std::string content) {
        WriteFile(src() / name, content);
        files[name] = std::move(content);
    }
    // Files of every kind: many small, some of a few hundred KiB, a few
    // past the writer's look-ahead in bytes together.
    void PutMany(int count) {
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%03d%s", i, i % 5 == 0 ? ".bin" : ".txt");
            const std::size_t size = i % 37 == 0 ? 700 * K + i : i % 7 == 0 ? 40 * K + i : 100 + i * 13;
            Put(name, i % 5 == 0 ? Noise(size, static_cast<unsigned>(i)) : Text(size, static_cast<unsigned>(i)));
        }
    }
    void Setup(kv::TZip& z) {
        z.SetArchiveFile(arc().string());
        z.StoredDirNames = kv::sdRelative;
        z.TempDir = (dir / "tmp").string();
        z.FileSpec = {(src() / "*").string()};
        z.OnError = [this](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            errors.emplace_back(code, fs::path(f).filename().string());
        };
    }
    // Our reader, then unzip where it is installed: the archive holds
    // exactly `want`.
    void Verify(const std::map<std::string, std::string>& want, const std::string& password = "") {
        const fs::path out = dir / "x";
        fs::remove_all(out);
        kv::TUnZip u;
        u.SetArchiveFile(arc().string());
        u.FileSpec = {"*"};
        u.Password = password;
        u.SetExtractDir(out.string());
        u.OnError = [](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            ADD_FAILURE() << "extract error " << code << " " << f;
        };
        EXPECT_EQ(u.Extract(), static_cast<int>(want.size()));
        std::size_t found = 0;
        for (auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) ++found;
        EXPECT_EQ(found, want.size());
        for (const auto& [name, content] : want) {
            const std::string got = ReadFile(out / name);
            EXPECT_TRUE(got == content) << name << ": " << got.size() << " bytes, " << content.size() << " expected";
        }
        if (HaveProgram("unzip")) {
            std::vector<std::string> argv{"unzip", "-tqq"};
            if (!password.empty()) argv.insert(argv.end(), {"-P", password});
            argv.push_back(arc().string());
            auto r = kvtest::Run(argv);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        }
    }
};

// Events come from the thread that runs Compress, in entry order, one file
// at a time, whatever the workers do meanwhile; files skipped by OnBegin
// are left out.
TEST_F(ZipWriterParallel, EventsStayInOrderOnTheCallingThread) {
    PutMany(160);
    const int threadsBefore = Threads();
    kv::TZip z;
    Setup(z);
    const auto self = std::this_thread::get_id();
    std::vector<std::string> log;
    bool elsewhere = false;
    // Every fourth file is skipped; its number goes to the next file.
    auto skipped = [](const std::string& name) { return std::stoi(name.substr(1, 3)) % 4 == 3; };
    z.OnBegin = [&](kv::TDuvAvimon*, const std::string& name, int count, bool& go) {
        elsewhere |= std::this_thread::get_id() != self;
        go = !skipped(fs::path(name).filename().string());
        log.push_back("B" + std::to_string(count) + fs::path(name).filename().string());
    };
    z.OnEnd = [&](kv::TDuvAvimon*, const std::string& name, bool ok) {
        elsewhere |= std::this_thread::get_id() != self;
        EXPECT_TRUE(ok);
        log.push_back("E" + fs::path(name).filename().string());
    };
    z.OnProgress = [&](kv::TDuvAvimon*, int, int) { elsewhere |= std::this_thread::get_id() != self; };
    std::map<std::string, std::string> want;
    std::vector<std::string> expected;
    int count = 0;
    for (const auto& [name, content] : files) {
        expected.push_back("B" + std::to_string(++count) + name);
        if (skipped(name)) {
            --count;
        } else {
            expected.push_back("E" + name);
            want[name] = content;
        }
    }
    EXPECT_EQ(z.Compress(), static_cast<int>(want.size()));
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(log, expected);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(Threads(), threadsBefore);
    Verify(want);
}

// A source is spoiled while the files after the first are queued or
// already deflated: the archive and the errors are what reading each file
// at its turn gives.
TEST_F(ZipWriterParallel, SourcesSpoiledWhileQueued) {
    const std::string victim = "f051.txt";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        int error;               // 0: written, with the content on disk at its turn
        bool needsNonRoot = false;
    } cases[] = {
        {"vanishes", [](const fs::path& p) { fs::remove(p); }, kv::E_OPEN},
        {"becomes a FIFO", [](const fs::path& p) { fs::remove(p); ::mkfifo(p.c_str(), 0644); }, kv::E_OPEN},
        {"becomes a folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, kv::E_OPEN},
        {"cannot be read", [](const fs::path& p) { fs::remove(p); fs::create_symlink("/proc/self/mem", p); },
         kv::E_READ},
        {"loses its read permission", [](const fs::path& p) { ::chmod(p.c_str(), 0); }, kv::E_OPEN, true},
        {"is rewritten", [](const fs::path& p) { WriteFile(p, Text(5000, 99)); }, 0},
        {"grows past the in-memory limit", [](const fs::path& p) { WriteFile(p, Mixed(300 * K, 98)); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads anything
        fs::remove_all(src());
        fs::remove(arc());
        files.clear();
        errors.clear();
        PutMany(120);
        const int threadsBefore = Threads();
        kv::TZip z;
        Setup(z);
        z.InMemoryLimit = 200 * K;
        z.PieceSize = 64 * K;
        z.OnBegin = [&](kv::TDuvAvimon*, const std::string&, int count, bool&) {
            if (count == 2) c.spoil(src() / victim);
        };
        std::map<std::string, std::string> want = files;
        const int n = z.Compress();
        if (c.error)
            want.erase(victim);
        else
            want[victim] = ReadFile(src() / victim);
        EXPECT_EQ(n, static_cast<int>(want.size()));
        if (c.error)
            EXPECT_EQ(errors, (std::vector<std::pair<int, std::string>>{{c.error, victim}}));
        else
            EXPECT_TRUE(errors.empty());
        EXPECT_EQ(Threads(), threadsBefore);
        Verify(want);
    }
}

// Big files in pieces at every level, enciphered or not, between small
// files; pieces of odd sizes so the last one is short.
TEST_F(ZipWriterParallel, BigFilesInPiecesBetweenSmallOnes) {
    Put("a.txt", Text(3000, 1));
    Put("big1.txt", Mixed(900 * K + 17, 2));
    Put("m.bin", Noise(90 * K, 3));
    Put("big2.bin", Noise(600 * K + 1, 4));
    Put("big3.txt", Text(64 * K * 5, 5));  // exactly five pieces
    Put("z.txt", "");
    struct Level {
        kv::TCompressMethod method;
        kv::TDeflateType type;
    } levels[] = {{kv::cmDeflate, kv::dtDeflateF}, {kv::cmDeflate, kv::dtDeflateN}, {kv::cmDeflate, kv::dtDeflateX},
                  {kv::cmStore, kv::dtDeflateN}};
    for (const auto& l : levels) {
        for (const std::string pw : {"", "pw"}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(l.type)) + (l.method == kv::cmStore ? " store" : "") + pw);
            fs::remove(arc());
            kv::TZip z;
            Setup(z);
            z.CompressMethod = l.method;
            z.DeflateType = l.type;
            z.InMemoryLimit = 100 * K;
            z.PieceSize = 64 * K + 5;
            if (!pw.empty()) {
                z.Password = pw;
                z.EncryptionMethod = kv::emZIP_v2;
            }
            EXPECT_EQ(z.Compress(), static_cast<int>(files.size()));
            EXPECT_TRUE(errors.empty());
            Verify(files, pw);
        }
    }
}

// --- failures in the middle of the queue lose nothing ------------------------------------

class ZipWriterParallelFailure : public ZipWriterParallel {
protected:
    std::string original;
    void SetUp() override {
        ZipWriterParallel::SetUp();
        Put("keep.txt", Text(20000, 1));
        kv::TZip z;
        Setup(z);
        ASSERT_EQ(z.Compress(), 1);
        original = ReadFile(arc());
        PutMany(200);
        Put("big.txt", Mixed(2 << 20, 9));
        errors.clear();
    }
    void ExpectUntouched() {
        EXPECT_EQ(ReadFile(arc()), original);
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"a.zip"});
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
};

TEST_F(ZipWriterParallelFailure, CancelWhileFilesAreQueued) {
    struct Case {
        const char* name;
        int at;          // cancel when this file ends (or, past the small files, in the big one)
        bool inProgress;
    } cases[] = {{"after the first file", 1, false},
                 {"in the middle", 100, false},
                 {"inside a big file's pieces", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        const int threadsBefore = Threads();
        kv::TZip z;
        Setup(z);
        z.InMemoryLimit = 1 << 20;
        z.PieceSize = 128 * K;
        int ended = 0;
        z.OnEnd = [&](kv::TDuvAvimon* s, const std::string&, bool) {
            if (++ended == c.at) s->SetCancel(true);
        };
        z.OnProgress = [&](kv::TDuvAvimon* s, int byFile, int) {
            if (c.inProgress && byFile > 30 && byFile < 100) s->SetCancel(true);
        };
        EXPECT_EQ(z.Compress(), 0);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().first, kv::E_USERCANCEL);
        EXPECT_EQ(Threads(), threadsBefore);
        ExpectUntouched();
    }
}

TEST_F(ZipWriterParallelFailure, FullDiskWhileFilesAreQueued) {
    // A file size limit makes the temporary archive's writes fail as a full
    // disk does, at a different point of the queue each time.
    for (rlim_t limit : {rlim_t{50000}, rlim_t{400000}, rlim_t{2500000}}) {
        SCOPED_TRACE(limit);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl{limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            kv::TZip z;
            Setup(z);
            z.InMemoryLimit = 1 << 20;
            z.PieceSize = 128 * K;
            const int n = z.Compress();
            const bool reported = !errors.empty() && (errors.back().first == kv::E_WRITE ||
                                                      errors.back().first == kv::E_DISKFULL);
            _exit(n == 0 && reported && Threads() == 1 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ExpectUntouched();
    }
}

}  // namespace
