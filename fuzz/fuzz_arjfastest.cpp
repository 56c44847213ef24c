// The ARJ method-4 decoder: the first three bytes give the size to produce
// (at most 1 MiB), the rest is the packed stream, handed over in pieces of
// the size the fourth byte says. The decoder must stop, never produce more
// than asked, report its CRC-32 over exactly what it produced, and produce
// all of it when it says it succeeded.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "formats/arj/arj_decoders.h"
#include "formats/codec/codec_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static kv::TArjFastestDecoder dec;
    const std::uint64_t want = (data[0] | (data[1] << 8) | ((data[2] & 0x0F) << 16)) + 1u;
    const std::size_t piece = data[3] ? data[3] : 65536;
    data += 4;
    size -= 4;
    std::size_t off = 0;
    kv::TPullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min({m, piece, size - off});
        std::memcpy(b, data + off, n);
        off += n;
        return n;
    };
    std::uint64_t out = 0;
    std::uint32_t crc = 0;
    kv::TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
        out += n;
        crc = static_cast<std::uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
        return true;
    };
    const int rc = dec.Decode(pull, sink, want);
    if (out > want || out != dec.TotalOut() || crc != dec.Crc()) __builtin_trap();
    if (rc == kv::codec::kOk && out != want) __builtin_trap();
    if (rc != kv::codec::kOk && rc != kv::codec::kUnexpectedEof) __builtin_trap();
    return 0;
}
