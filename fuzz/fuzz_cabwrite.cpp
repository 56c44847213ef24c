// The cabinet writer on random files: what it writes must read back
// unchanged through the cabinet layer, whatever the sizes, the method and
// the level.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "formats/cab/makecab.h"
#include "formats/cab/uncab.h"

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const fs::path& WorkDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kvfuzz-cab-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const fs::path root = WorkDir();
    fs::remove_all(root / "src");
    fs::remove_all(root / "out");
    fs::remove(root / "t.cab");
    fs::create_directories(root / "src");

    // First byte: method and level; then files cut from the rest, each
    // length from two bytes (scaled so block boundaries are often crossed).
    const int level = data[0] % 10;
    const int files = 1 + data[1] % 4;
    std::size_t at = 2;
    std::map<std::string, std::string> want;
    for (int i = 0; i < files && at <= size; ++i) {
        std::size_t len = 0;
        if (at + 2 <= size) len = (std::size_t{data[at]} | (std::size_t{data[at + 1]} << 8)) * 3, at += 2;
        std::string body;
        // The bytes of the input, repeated: compressible and not.
        for (std::size_t k = 0; k < len && size > 2; ++k) body += static_cast<char>(data[2 + (at + k) % (size - 2)]);
        const std::string name = (i % 2 ? "sub/" : "") + std::string("f") + std::to_string(i);
        fs::create_directories((root / "src" / name).parent_path());
        std::ofstream(root / "src" / name, std::ios::binary) << body;
        want[name] = body;
    }

    kv::TMakeCab w;
    w.SetArchiveFile((root / "t.cab").string());
    w.CompressMethod = level == 0 ? kv::cmStore : kv::cmMsZip;
    w.MszipLevel = level ? level : 1;
    w.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) { std::abort(); };
    const fs::path cwd = fs::current_path();
    fs::current_path(root / "src");
    w.FileSpec = {"*"};
    const int added = w.Compress();
    fs::current_path(cwd);
    if (added != static_cast<int>(want.size())) std::abort();

    kv::TUnCab r;
    r.SetArchiveFile((root / "t.cab").string());
    r.SetExtractDir((root / "out").string());
    r.FileSpec = {"*"};
    r.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) { std::abort(); };
    if (r.Extract() != static_cast<int>(want.size())) std::abort();
    for (const auto& [name, body] : want)
        if (Slurp(root / "out" / name) != body) std::abort();
    return 0;
}
