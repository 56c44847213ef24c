// Deflate64 into the own inflater, fed through the pull callback in small
// pieces so block boundaries fall everywhere; the first byte picks the
// piece size. Only "no crash, no hang" is checked.
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/codec/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static kv::TInflater inflater;
    const std::size_t step = 1 + data[0] % 64;
    ++data;
    --size;
    std::size_t pos = 0;
    kv::TBitReader br;
    br.Reset([&](std::uint8_t* buf, std::size_t max) {
        std::size_t n = std::min({max, step, size - pos});
        std::memcpy(buf, data + pos, n);
        pos += n;
        return n;
    });
    std::uint64_t total = 0;
    kv::TSinkFn sink = [&](const std::uint8_t*, std::size_t n) {
        total += n;
        return total < (256u << 20);
    };
    inflater.Inflate(br, true, sink);
    return 0;
}
