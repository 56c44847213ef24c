// GZIP members of arbitrary bytes decoded to the end in small and odd-sized
// reads: every header field, the member checks and concatenated members;
// then the same bytes through the extractor (a tar inside included).
#include <cstdint>
#include <cstring>

#include "formats/tar_gzip/gzip_stream.h"
#include "formats/tar_gzip/untar.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    kv::gz::TGzipStream gz([&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min({m, size - at, std::size_t{997}});
        std::memcpy(b, data + at, n);
        at += n;
        return n;
    });
    std::uint8_t out[4099];
    std::uint64_t total = 0;
    for (int i = 0; i < 1 << 16; ++i) {
        std::size_t got = 0;
        if (gz.Read(out, 1 + i % sizeof out, got) != 0 || got == 0) break;
        total += got;
    }
    kvfuzz::MemFile f(data, size);
    if (!f.path().empty()) {
        kv::TUnGZip x;
        x.FileSpec = {"*"};
        x.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
        x.SetArchiveFile(f.path());
        if (x.ArcType() == kv::atGZip) x.Test();
    }
    return static_cast<int>(total & 0);
}
