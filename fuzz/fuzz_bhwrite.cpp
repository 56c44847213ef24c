// The BH writer driven by random jobs: a random set of files (names with
// folders, spaces and non-ASCII letters, sizes around the write path's
// boundaries, contents from incompressible to repetitive), a random method
// (store, deflate at each level, LZH), a password or none, small or default
// worker limits, then a random sequence of adds, refreshes and deletes on
// the result. After every step TUnBh extracts the archive (CRC-32 checked)
// and each entry must equal the file the writer was given; anything else
// aborts.
#include <fuzzer/FuzzedDataProvider.h>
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

#include "formats/bh/bhwriter.h"
#include "formats/bh/unbh.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bhwrite: %s\n", what.c_str());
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

struct Scratch {
    fs::path root;
    Scratch() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tpl = std::string(base) + "/kvbw-XXXXXX";
        if (!::mkdtemp(tpl.data())) Fail("no scratch folder");
        root = tpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Around the LZH coder's blocks, the small worker limits below (64 KiB
// whole files, 16 KiB pieces) and the 1 MiB read chunk.
constexpr std::size_t kSizes[] = {0,     1,     2,     3,     255,   256,   257,    16383,  16384,  16385,
                                  32767, 32768, 65535, 65536, 65537, 98303, 131072, 262145, 1048575, 1048577};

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
    static const std::string kParts[] = {"a", "b", "dir", "name with spaces", "\xc3\xa9t\xc3\xa9",
                                         "\xe6\x97\xa5\xe6\x9c\xac", "x.txt", "y.zip", std::string(60, 'L'),
                                         "UPPER"};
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
    std::map<std::string, std::string> expected;
    kv::TCompressMethod method = kv::cmDeflate;
    kv::TDeflateType deflate = kv::dtDeflateN;
    std::string password;
    bool smallLimits = false;

    bool Put(const std::string& name, const std::string& bytes) {
        for (const auto& [other, _] : expected)
            if (other.compare(0, name.size() + 1, name + "/") == 0 || name.compare(0, other.size() + 1, other + "/") == 0)
                return false;
        WriteAll(src / name, bytes);
        expected[name] = bytes;
        return true;
    }

    int Write(kv::TSwitch sw, const std::vector<std::string>& masks) {
        kv::TBlakHole w;
        w.SetArchiveFile(archive.string());
        w.Switch = sw;
        w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        w.DefaultDir = src.string();
        w.TempDir = temp.string();
        w.CompressMethod = method;
        w.DeflateType = deflate;
        w.Password = password;
        if (smallLimits) {
            w.InMemoryLimit = 64 * 1024;
            w.PieceSize = 16 * 1024;
        }
        w.DeleteOptions = kv::doFinal;
        // A delete names one entry: without this its mask would also take
        // the same file name in every folder.
        w.RecurseDirs = sw != kv::swDelete;
        bool failed = false;
        w.OnError = [&](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            if (code != 26859) failed = true, std::fprintf(stderr, "writer error %d %s\n", code, f.c_str());
        };
        w.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                             std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = true; };
        w.FileSpec = masks;
        const int n = w.Compress();
        if (failed) Fail("the writer reported an error");
        return n;
    }

    void Check() {
        std::error_code ec;
        fs::remove_all(out, ec);
        kv::TUnBh u;
        u.SetArchiveFile(archive.string());
        if (u.ArcType() != kv::atBh) Fail("not read as BH");
        u.FileSpec = {"*"};
        u.Password = password;
        u.SetExtractDir(out.string());
        u.OnError = [](kv::TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            Fail("reader error " + std::to_string(code) + " " + f);
        };
        u.OnEnd = [](kv::TDuvAvimon*, const std::string& f, bool pass) {
            if (!pass) Fail("CRC failed: " + f);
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
    job.archive = scratch.root / "a.bh";
    job.out = scratch.root / "out";
    job.temp = scratch.root / "tmp";
    fs::create_directories(job.src);
    fs::create_directories(job.temp);
    static const kv::TCompressMethod kMethods[] = {kv::cmStore, kv::cmDeflate, kv::cmFuse};
    job.method = kMethods[in.ConsumeIntegralInRange(0, 2)];
    static const kv::TDeflateType kLevels[] = {kv::dtDeflateF, kv::dtDeflateN, kv::dtDeflateX};
    job.deflate = kLevels[in.ConsumeIntegralInRange(0, 2)];
    if (in.ConsumeBool()) job.password = "p" + in.ConsumeRandomLengthString(8);
    job.smallLimits = in.ConsumeBool();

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
                fs::last_write_time(job.src / name,
                                    fs::last_write_time(job.src / name) + std::chrono::seconds(10 + 2 * step));
                if (job.Write(kv::swAdd, {(job.src / name).string()}) != 1) Fail("add of " + name);
                break;
            }
            case 1: {  // refresh a file that changed on disk
                if (job.expected.empty()) break;
                auto it = std::next(job.expected.begin(),
                                    in.ConsumeIntegralInRange<std::size_t>(0, job.expected.size() - 1));
                const std::string name = it->first;
                job.Put(name, Content(in));
                fs::last_write_time(job.src / name,
                                    fs::last_write_time(job.src / name) + std::chrono::seconds(10 + 2 * step));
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
