// The LHA-only decoders: LZHUF ("-lh1-") and LArc ("-lzs-", "-lz5-"). The
// first byte picks the decoder, the next two the size to produce; the rest
// is the packed data. Each must stop and never produce more than asked.
#include <cstdint>
#include <cstring>

#include "formats/lha/lha_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static kv::TLzhufDecoder lzhuf;
    static kv::TLarcDecoder larc;
    const unsigned which = data[0] % 3;
    const std::uint64_t want = (data[1] | (data[2] << 8)) * 4u + 1u;
    data += 3;
    size -= 3;
    std::size_t off = 0;
    kv::TPullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min(m, size - off);
        std::memcpy(b, data + off, n);
        off += n;
        return n;
    };
    std::uint64_t out = 0;
    kv::TSinkFn sink = [&](const std::uint8_t*, std::size_t n) {
        out += n;
        return true;
    };
    int rc;
    if (which == 0)
        rc = lzhuf.Decode(pull, sink, want);
    else
        rc = larc.Decode(which == 1 ? kv::TLarcDecoder::Kind::Lzs : kv::TLarcDecoder::Kind::Lz5, pull, sink, want);
    if (out > want || (rc == kv::codec::kOk && out != want)) __builtin_trap();
    return 0;
}
