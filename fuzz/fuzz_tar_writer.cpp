// The tar and GZIP writers driven by random jobs: files with random names
// (long ones and UTF-8), folders and sizes around the block, record and
// compression-piece boundaries, a random kind (tar, tar inside GZIP) and
// level, then an update that adds and one that deletes. After every step
// our reader extracts the archive and each file must equal what the writer
// was given; anything else aborts.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "formats/tar_gzip/tarwriter.h"
#include "formats/tar_gzip/untar.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "tar_writer: %s\n", what.c_str());
    std::abort();
}

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Check(const fs::path& archive, const std::map<std::string, std::string>& want, const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    std::unique_ptr<kv::TUnBase> x;
    if (archive.extension() == ".tar")
        x = std::make_unique<kv::TUnTar>();
    else
        x = std::make_unique<kv::TUnGZip>();
    x->SetArchiveFile(archive.string());
    x->SetExtractDir(scratch.string());
    x->FileSpec = {"*"};
    bool failed = false;
    x->OnError = [&](kv::TDuvAvimon*, const std::string& n, const std::string& m, const std::string&, int c) {
        std::fprintf(stderr, "%s %s %d\n", n.c_str(), m.c_str(), c);
        failed = true;
    };
    x->Extract();
    if (failed) Fail("our reader reported an error");
    for (const auto& [name, content] : want)
        if (Slurp(scratch / name) != content) Fail("entry differs: " + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const fs::path root = fs::path("/dev/shm") / ("kvtarfuzz-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path src = root / "src";
    fs::create_directories(src);
    std::map<std::string, std::string> files;
    const int count = in.ConsumeIntegralInRange(1, 6);
    static const std::size_t kSizes[] = {0, 1, 511, 512, 513, 10239, 10240, 10241, (2u << 20) - 1, 2u << 20, (2u << 20) + 1};
    for (int i = 0; i < count; ++i) {
        std::string name;
        switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: name = "f" + std::to_string(i); break;
            case 1: name = std::string(in.ConsumeIntegralInRange(90, 140), 'a' + i) + "/x" + std::to_string(i); break;
            case 2: name = std::string(in.ConsumeIntegralInRange(100, 200), 'n' + i % 5); break;
            default: name = "d" + std::to_string(i) + "/\xc3\xa9\xc3\xa9" + std::to_string(i); break;
        }
        std::size_t n = in.ConsumeBool() ? kSizes[in.ConsumeIntegralInRange<std::size_t>(0, 10)]
                                         : in.ConsumeIntegralInRange<std::size_t>(0, 70000);
        const unsigned char fill = in.ConsumeIntegral<unsigned char>();
        std::string content = in.ConsumeBytesAsString(std::min<std::size_t>(n, in.remaining_bytes()));
        content.resize(n, static_cast<char>(fill));
        fs::create_directories((src / name).parent_path());
        std::ofstream(src / name, std::ios::binary) << content;
        files[name] = content;
    }
    const bool gz = in.ConsumeBool();
    const int level = in.ConsumeIntegralInRange(0, 9);
    const fs::path archive = root / (gz ? "a.tgz" : "a.tar");
    auto writer = [&]() -> std::unique_ptr<kv::TTar> {
        std::unique_ptr<kv::TTar> w = gz ? std::make_unique<kv::TGZip>() : std::make_unique<kv::TTar>();
        w->SetArchiveFile(archive.string());
        w->DeflateLevel = level;
        w->RecurseDirs = true;
        w->StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        w->DefaultDir = src.string();
        w->OnError = [](kv::TDuvAvimon*, const std::string& n, const std::string& m, const std::string&, int c) {
            Fail("writer error " + std::to_string(c) + " " + n + " " + m);
        };
        w->OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                              std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = true; };
        return w;
    };
    {
        auto w = writer();
        w->FileSpec = {(src / "*").string()};
        if (w->Compress() != count) Fail("not every file was written");
    }
    Check(archive, files, root / "out");
    // Add one more file, then delete the first.
    std::ofstream(src / "added", std::ios::binary) << in.ConsumeRemainingBytesAsString();
    files["added"] = Slurp(src / "added");
    {
        auto w = writer();
        w->FileSpec = {(src / "added").string()};
        if (w->Compress() != 1) Fail("add failed");
    }
    Check(archive, files, root / "out");
    {
        auto w = writer();
        w->Switch = kv::swDelete;
        w->FileSpec = {files.begin()->first};
        files.erase(files.begin());
        if (w->Compress() != 1) Fail("delete failed");
    }
    Check(archive, files, root / "out");
    fs::remove_all(root);
    return 0;
}
