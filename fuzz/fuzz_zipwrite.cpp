// The ZIP writer driven by random jobs: a random set of files (names,
// folders, sizes around the output buffer's boundaries, contents from
// incompressible to repetitive), a random level, method (Deflate, or BZip2,
// LZMA, XZ, Zstandard), password and cipher (traditional or AES), then a random
// sequence of adds, refreshes and deletes on the result. After every step
// our reader extracts the archive and each entry must equal the file the
// writer was given; anything else aborts.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/zip/unzip.h"
#include "formats/zip/zipwriter.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "zipwrite: %s\n", what.c_str());
    std::abort();
}

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own under /dev/shm (memory) or the temporary folder.
struct Scratch {
    fs::path root;
    Scratch() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tpl = std::string(base) + "/kvzw-XXXXXX";
        if (!::mkdtemp(tpl.data())) Fail("no scratch folder");
        root = tpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

constexpr std::size_t kSizes[] = {0, 1, 2, 100, 4095, 65535, 65536, 65537, 131071, 131072, 131073,
                                  262144, 524287, 524288, 524289, 786432, 1048575, 1048576, 1048577};

std::string Content(FuzzedDataProvider& in) {
    std::size_t n = in.ConsumeBool() ? kSizes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSizes) - 1)]
                                     : in.ConsumeIntegralInRange<std::size_t>(0, 70000);
    std::mt19937 rng(in.ConsumeIntegral<std::uint32_t>());
    std::string s(n, '\0');
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0:
            for (auto& c : s) c = static_cast<char>(rng());
            break;
        case 1:
            for (auto& c : s) c = "ab \n"[rng() % 4];
            break;
        default: {
            const std::string word = in.ConsumeRandomLengthString(16) + "x";
            for (std::size_t i = 0; i < n; ++i) s[i] = word[i % word.size()];
        }
    }
    return s;
}

std::string Name(FuzzedDataProvider& in) {
    static const char* const kParts[] = {"a", "b", "dir", "long name with spaces", "\xc3\xa9t\xc3\xa9", "x.txt",
                                         "y.bin", "z.zip", "UPPER", "n1"};
    std::string name;
    const int depth = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < depth; ++i) {
        if (i) name += '/';
        name += kParts[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kParts) - 1)];
    }
    return name + std::to_string(in.ConsumeIntegralInRange(0, 9));
}

struct Job {
    fs::path src, archive, out, temp;
    std::map<std::string, std::string> expected;  // stored name -> content
    kv::TCompressMethod method = kv::cmDeflate;
    kv::TDeflateType type = kv::dtDeflateN;
    std::string password;
    kv::TEncryptionMethod cipher = kv::emZIP_v2;
    std::uint16_t library = 0;  // LibraryMethod
    std::uint64_t limit = 64u << 20;
    std::size_t piece = 4u << 20;

    // Adds (or replaces) a file on disk; false when the name clashes with a
    // folder of another file.
    bool Put(const std::string& name, const std::string& bytes) {
        for (const auto& [other, _] : expected)
            if (other.compare(0, name.size() + 1, name + "/") == 0 || name.compare(0, other.size() + 1, other + "/") == 0)
                return false;
        WriteAll(src / name, bytes);
        expected[name] = bytes;
        return true;
    }

    int Write(kv::TSwitch sw, const std::vector<std::string>& masks) {
        kv::TZip z;
        z.SetArchiveFile(archive.string());
        z.Switch = sw;
        z.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        z.DefaultDir = src.string();
        z.TempDir = temp.string();
        z.CompressMethod = method;
        z.DeflateType = type;
        z.InMemoryLimit = limit;
        z.PieceSize = piece;
        z.LibraryMethod = library;
        z.StoreFilesOfType.clear();
        z.DeleteOptions = kv::doFinal;
        if (!password.empty()) {
            z.Password = password;
            z.EncryptionMethod = cipher;
        }
        bool failed = false;
        z.OnError = [&](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            // Nothing to refresh or delete is a normal answer.
            if (code != 26859) failed = true, std::fprintf(stderr, "writer error %d %s\n", code, f.c_str());
        };
        z.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                             std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = true; };
        z.FileSpec = masks;
        const int n = z.Compress();
        if (failed) Fail("the writer reported an error");
        return n;
    }

    void Check() {
        std::error_code ec;
        fs::remove_all(out, ec);
        kv::TUnZip u;
        u.SetArchiveFile(archive.string());
        u.FileSpec = {"*"};
        u.Password = password;
        u.SetExtractDir(out.string());
        u.OnError = [](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            Fail("reader error " + std::to_string(code) + " " + f);
        };
        const int n = u.Extract();
        if (n != static_cast<int>(expected.size()))
            Fail("extracted " + std::to_string(n) + " of " + std::to_string(expected.size()));
        for (const auto& [name, bytes] : expected)
            if (ReadAll(out / name) != bytes) Fail("entry differs: " + name);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    Scratch scratch;
    Job job;
    job.src = scratch.root / "src";
    job.archive = scratch.root / "a.zip";
    job.out = scratch.root / "out";
    job.temp = scratch.root / "tmp";
    fs::create_directories(job.src);
    fs::create_directories(job.temp);
    const int level = in.ConsumeIntegralInRange(0, 4);
    job.method = level == 0 ? kv::cmStore : kv::cmDeflate;
    job.type = static_cast<kv::TDeflateType>(level == 0 ? kv::dtDeflateN : level - 1);
    if (in.ConsumeBool()) job.password = "pw" + in.ConsumeRandomLengthString(8);
    if (in.ConsumeBool()) job.limit = in.ConsumeIntegralInRange<std::uint64_t>(1, 600000);
    // Files past the limit go in pieces, joined into one Deflate stream.
    if (in.ConsumeBool()) job.piece = in.ConsumeIntegralInRange<std::size_t>(1000, 300000);
    static const kv::TEncryptionMethod kCiphers[] = {kv::emZIP_v2, kv::emAES2_128, kv::emAES2_192, kv::emAES2_256};
    job.cipher = kCiphers[in.ConsumeIntegralInRange(0, 3)];
    static const std::uint16_t kLibrary[] = {0, 0, 12, 14, 93, 95};
    job.library = kLibrary[in.ConsumeIntegralInRange(0, 5)];

    const int files = in.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < files; ++i) job.Put(Name(in), Content(in));
    if (job.Write(kv::swAdd, {(job.src / "*").string()}) != static_cast<int>(job.expected.size()))
        Fail("not every file was added");
    job.Check();

    const int steps = in.ConsumeIntegralInRange(0, 4);
    for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0: {  // add a new file or replace one
                const std::string name = Name(in);
                if (!job.Put(name, Content(in))) break;
                // Same size and date counts as the same file: a replacement
                // must look newer.
                fs::last_write_time(job.src / name, fs::last_write_time(job.src / name) + std::chrono::seconds(10 + 2 * step));
                { const int added = job.Write(kv::swAdd, {(job.src / name).string()}); if (added != 1) Fail("add of " + name + ": " + std::to_string(added)); }
                break;
            }
            case 1: {  // refresh a file that changed on disk
                if (job.expected.empty()) break;
                auto it = std::next(job.expected.begin(),
                                    in.ConsumeIntegralInRange<std::size_t>(0, job.expected.size() - 1));
                const std::string name = it->first;
                job.Put(name, Content(in));
                const auto t = fs::last_write_time(job.src / name) + std::chrono::seconds(10 + 2 * step);
                fs::last_write_time(job.src / name, t);
                if (job.Write(kv::swRefresh, {(job.src / "*").string()}) != 1) Fail("refresh of " + name);
                break;
            }
            default: {  // delete an entry
                if (job.expected.empty()) break;
                auto it = std::next(job.expected.begin(),
                                    in.ConsumeIntegralInRange<std::size_t>(0, job.expected.size() - 1));
                const std::string name = it->first;
                if (job.Write(kv::swDelete, {name}) != 1) Fail("delete of " + name);
                job.expected.erase(name);
                std::error_code ec;
                fs::remove(job.src / name, ec);
                break;
            }
        }
        job.Check();
    }
    return 0;
}
