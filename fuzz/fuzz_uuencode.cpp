// Encoder round trips: random bytes, encoding, table and volume size; our
// decoder must give back exactly the bytes, from one file or a set.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/uue/uudecode.h"
#include "formats/uue/uuencode.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "uuencode: %s\n", what.c_str());
    std::abort();
}

const fs::path& Dir() {
    static const fs::path d = [] {
        fs::path p = fs::temp_directory_path() / ("kvfuzz-uue-" + std::to_string(getpid()));
        fs::create_directories(p);
        return p;
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider fdp(data, size);
    const kv::TCompressMethod methods[] = {kv::cmUUEncode, kv::cmXXEncode, kv::cmBase64};
    const kv::TCompressMethod m = methods[fdp.ConsumeIntegralInRange<int>(0, 2)];
    const int kb = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<int>(1, 3) : 0;
    const bool table = fdp.ConsumeBool();
    const std::string bytes = fdp.ConsumeRemainingBytesAsString();
    std::error_code ec;
    fs::remove_all(Dir(), ec);
    fs::create_directories(Dir() / "out");
    {
        std::ofstream f(Dir() / "src.bin", std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    kv::TUUEncode e;
    e.SetArchiveFile((Dir() / "src.bin").string());
    e.SetOutFilename((Dir() / "enc.uue").string());
    e.CompressMethod = m;
    e.KBytesPerVolume = kb;
    e.WriteTableToFile = table;
    e.DeleteOptions = kv::doFinal;
    if (e.Compress() != 1) Fail("encoding failed");
    kv::TUUDecode d;
    int errors = 0;
    d.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) { ++errors; };
    d.SetArchiveFile((Dir() / "enc.uue").string());
    d.FileSpec = {"*"};
    d.SetExtractDir((Dir() / "out").string());
    if (d.Extract() != 1 || errors) Fail("decoding failed");
    std::ifstream back(Dir() / "out" / "src.bin", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(back)), {});
    if (got != bytes) Fail("round trip changed the bytes");
    return 0;
}
