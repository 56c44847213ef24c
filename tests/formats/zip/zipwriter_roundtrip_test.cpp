// Round trips through the ZIP writer over sizes that straddle every buffer
// and chunk boundary of its write path: the output buffer (1 MiB, and its
// half, from which writes go out directly), the copy step of kept entries,
// the read chunk of files, the in-memory limit (lowered here so the streamed
// path is reached with small files) and the pieces of that path.
// Every archive must pass our own test, extract byte-identical, and be
// accepted by unzip, 7z and Python's zipfile where they are installed;
// updates (add, refresh, delete) on the result must keep it so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "formats/zip/unzip.h"
#include "engine/zipcheck.h"
#include "formats/zip/zipwriter.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

constexpr std::size_t K = 1024, M = 1024 * 1024;

// Sizes around each boundary: b - 1, b, b + 1.
std::vector<std::size_t> Around(std::initializer_list<std::size_t> bounds) {
    std::vector<std::size_t> v{0, 1, 2};
    for (std::size_t b : bounds) {
        v.push_back(b - 1);
        v.push_back(b);
        v.push_back(b + 1);
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

std::string Compressible(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 64);
    while (s.size() < n) s += "row " + std::to_string(rng() % 5000) + " of a table that compresses\n";
    s.resize(n);
    return s;
}

struct Level {
    const char* name;
    kv::TCompressMethod method;
    kv::TDeflateType type;
};
const Level kLevels[] = {
    {"store", kv::cmStore, kv::dtDeflateN},      {"fastest", kv::cmDeflate, kv::dtDeflateS},
    {"fast", kv::cmDeflate, kv::dtDeflateF},     {"normal", kv::cmDeflate, kv::dtDeflateN},
    {"maximum", kv::cmDeflate, kv::dtDeflateX},
};

class ZipWriterRoundTrip : public ::testing::Test {
protected:
    TempDir dir;
    std::map<std::string, std::string> files;  // stored name -> content
    std::vector<int> errors;

    fs::path src() const { return dir / "src"; }

    void Put(const std::string& name, std::string content) {
        WriteFile(src() / name, content);
        files[name] = std::move(content);
    }

    void Configure(kv::TZip& z, const fs::path& archive, const Level& level, const std::string& password,
                   std::uint64_t inMemoryLimit) {
        z.SetArchiveFile(archive.string());
        z.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        z.DefaultDir = src().string();
        z.RecurseDirs = true;
        z.TempDir = (dir / "tmp").string();
        z.CompressMethod = level.method;
        z.DeflateType = level.type;
        z.StoreFilesOfType.clear();
        z.InMemoryLimit = inMemoryLimit;
        if (!password.empty()) {
            z.Password = password;
            z.EncryptionMethod = kv::emZIP_v2;
        }
        z.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        z.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                             std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = true; };
    }

    int Write(const fs::path& archive, const Level& level, const std::string& password, std::uint64_t limit,
              std::vector<std::string> masks, kv::TSwitch sw = kv::swAdd) {
        kv::TZip z;
        Configure(z, archive, level, password, limit);
        z.Switch = sw;
        for (auto& m : masks) z.FileSpec.push_back(sw == kv::swDelete ? m : (src() / m).string());
        return z.Compress();
    }

    // Our own test and extraction, then the peers.
    void Verify(const fs::path& archive, const std::string& password) {
        SCOPED_TRACE(archive.filename().string());
        ASSERT_TRUE(errors.empty()) << "first error " << errors.front();
        {
            kv::TZipCheck t;
            t.SetArchiveFile(archive.string());
            t.FileSpec = {"*"};
            t.Password = password;
            int failed = 0;
            t.OnStatus = [&](kv::TDuvAvimon*, const std::string& name, bool pass) {
                if (!pass) ++failed, ADD_FAILURE() << "test failed: " << name;
            };
            t.OnError = [](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
                ADD_FAILURE() << "test error " << code << " " << f;
            };
            EXPECT_EQ(t.Test(), static_cast<int>(files.size()));
            EXPECT_EQ(failed, 0);
        }
        const fs::path out = dir / ("x-" + archive.stem().string());
        {
            kv::TUnZip u;
            u.SetArchiveFile(archive.string());
            u.FileSpec = {"*"};
            u.Password = password;
            u.SetExtractDir(out.string());
            u.OnError = [](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
                ADD_FAILURE() << "extract error " << code << " " << f;
            };
            EXPECT_EQ(u.Extract(), static_cast<int>(files.size()));
            for (const auto& [name, content] : files) {
                ASSERT_TRUE(fs::exists(out / name)) << name;
                EXPECT_TRUE(ReadFile(out / name) == content) << name << " differs";
            }
            fs::remove_all(out);
        }
        if (HaveProgram("unzip")) {
            std::vector<std::string> argv{"unzip", "-tqq"};
            if (!password.empty()) argv.insert(argv.end(), {"-P", password});
            argv.push_back(archive.string());
            auto r = kvtest::Run(argv);
            EXPECT_EQ(r.exitCode, 0) << "unzip -t: " << r.out << r.err;
        }
        if (HaveProgram("7z")) {
            std::vector<std::string> argv{"7z", "t", "-bd"};
            if (!password.empty()) argv.push_back("-p" + password);
            argv.push_back(archive.string());
            auto r = kvtest::Run(argv);
            EXPECT_EQ(r.exitCode, 0) << "7z t: " << r.out << r.err;
        }
        if (HaveProgram("python3") && password.empty()) {
            // zipfile deciphers in Python, far too slowly for these sizes:
            // it reads the plain archives, entry by entry against the files.
            std::string script =
                "import sys, zipfile, os\n"
                "z = zipfile.ZipFile(sys.argv[1])\n"
                "pw = sys.argv[3].encode() if sys.argv[3] else None\n"
                "names = [i.filename for i in z.infolist() if not i.is_dir()]\n"
                "assert len(names) == int(sys.argv[4]), (len(names), sys.argv[4])\n"
                "for n in names:\n"
                "    data = z.read(n, pwd=pw)\n"
                "    with open(os.path.join(sys.argv[2], n), 'rb') as f:\n"
                "        assert f.read() == data, n\n";
            auto r = kvtest::Run({"python3", "-c", script, archive.string(), src().string(), password,
                          std::to_string(files.size())});
            EXPECT_EQ(r.exitCode, 0) << "zipfile: " << r.err;
        }
    }
};

// One archive per level, with and without a password, holding a file of
// every size (incompressible and compressible): writes of stored and
// deflated data land on every boundary of the output buffer.
TEST_F(ZipWriterRoundTrip, EverySizeAtEveryLevel) {
    const auto sizes = Around({64 * K, 128 * K, 256 * K, 512 * K, 768 * K, M, 2 * M});
    for (std::size_t n : sizes) {
        Put("noise/" + std::to_string(n) + ".bin", Noise(n, static_cast<unsigned>(n)));
        Put("text/" + std::to_string(n) + ".txt", Compressible(n, static_cast<unsigned>(n)));
    }
    for (const auto& level : kLevels) {
        for (const std::string password : {"", "s3cret"}) {
            SCOPED_TRACE(std::string(level.name) + (password.empty() ? "" : " encrypted"));
            const fs::path a = dir / (std::string(level.name) + (password.empty() ? "" : "-enc") + ".zip");
            EXPECT_EQ(Write(a, level, password, 64 * M, {"*"}), static_cast<int>(files.size()));
            Verify(a, password);
        }
    }
}

// A single file per archive: the local header is the only thing pending
// when the data go out.
TEST_F(ZipWriterRoundTrip, OneFileOfEachSize) {
    const auto sizes = Around({64 * K, 128 * K, 512 * K, 768 * K, M});
    for (std::size_t n : sizes) {
        for (const Level* level : {&kLevels[0], &kLevels[3]}) {
            SCOPED_TRACE(std::to_string(n) + " " + level->name);
            files.clear();
            fs::remove_all(src());
            Put("f.bin", Noise(n, static_cast<unsigned>(n) + 7));
            const fs::path a = dir / (std::to_string(n) + level->name + ".zip");
            EXPECT_EQ(Write(a, *level, "", 64 * M, {"*"}), 1);
            Verify(a, "");
        }
    }
}

// Files past the in-memory limit stream in pieces (4 MiB by default; 8 MiB
// before) deflated on two workers; sizes around the limit and the piece
// sizes, stored and deflated.
TEST_F(ZipWriterRoundTrip, StreamedFilesAroundPieceBoundaries) {
    const std::uint64_t limit = M;
    for (std::size_t n : {M - 1, M, M + 1, 4 * M - 1, 4 * M, 4 * M + 1, 8 * M - 1, 8 * M, 8 * M + 1, 16 * M + 1}) {
        Put("noise/" + std::to_string(n) + ".bin", Noise(n, static_cast<unsigned>(n)));
        Put("text/" + std::to_string(n) + ".txt", Compressible(n, static_cast<unsigned>(n)));
    }
    for (const Level* level : {&kLevels[0], &kLevels[1], &kLevels[4]}) {
        for (const std::string password : {"", "pw"}) {
            SCOPED_TRACE(std::string(level->name) + (password.empty() ? "" : " encrypted"));
            const fs::path a = dir / (std::string(level->name) + (password.empty() ? "" : "-enc") + "-big.zip");
            EXPECT_EQ(Write(a, *level, password, limit, {"*"}), static_cast<int>(files.size()));
            Verify(a, password);
        }
    }
}

// Updates copy kept entries in chunks through the same output path: add,
// refresh and delete on an archive of boundary-sized entries.
TEST_F(ZipWriterRoundTrip, UpdatesKeepEveryEntryReadable) {
    for (std::size_t n : Around({128 * K, 512 * K, M})) Put("a/" + std::to_string(n), Noise(n, static_cast<unsigned>(n)));
    const fs::path a = dir / "upd.zip";
    const Level& store = kLevels[0];
    const Level& normal = kLevels[3];
    EXPECT_EQ(Write(a, store, "", 64 * M, {"*"}), static_cast<int>(files.size()));
    Verify(a, "");

    Put("b/new-600000", Noise(600000, 99));
    Put("b/new-small", "small\n");
    EXPECT_EQ(Write(a, normal, "", 64 * M, {"b/*"}), 2);
    Verify(a, "");

    // Refresh one entry with a different size in the middle of the archive.
    const std::string mid = "a/" + std::to_string(512 * K);
    Put(mid, Noise(700000, 5));
    fs::last_write_time(src() / mid, fs::last_write_time(src() / mid) + std::chrono::seconds(100));
    EXPECT_EQ(Write(a, normal, "", 64 * M, {"a/*"}, kv::swRefresh), 1);
    Verify(a, "");

    const std::string gone = "a/" + std::to_string(M);
    EXPECT_EQ(Write(a, normal, "", 64 * M, {gone}, kv::swDelete), 1);
    files.erase(gone);
    Verify(a, "");
}

}  // namespace
