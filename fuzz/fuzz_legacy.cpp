// The legacy ZIP decoders: the first byte picks the method (1 Shrink, 2-5
// Reduce, 6 Implode) and the Implode flags, the next two the expected size;
// the rest is the entry data. Only "no crash, no hang" is checked.
#include <cstdint>
#include <vector>

#include "formats/codec/implode.h"
#include "formats/codec/reduce.h"
#include "formats/codec/shrink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static kv::TUnshrinker shrink;
    static kv::TUnreducer reduce;
    static kv::TExploder explode;
    const unsigned method = 1 + data[0] % 6;
    const std::uint16_t flags = static_cast<std::uint16_t>((data[0] >> 3) & 6);
    const std::uint64_t unpack = 1 + (data[1] | (data[2] << 8)) * 16u;
    kv::TBitReader br;
    br.ResetMemory(data + 3, size - 3);
    std::uint64_t total = 0;
    kv::TSinkFn sink = [&](const std::uint8_t*, std::size_t n) {
        total += n;
        return true;
    };
    switch (method) {
        case 1: shrink.Decode(br, sink, unpack); break;
        case 6: explode.Decode(br, flags, sink, unpack); break;
        default: reduce.Decode(br, static_cast<int>(method) - 1, sink, unpack); break;
    }
    if (total > unpack) __builtin_trap();
    return 0;
}
