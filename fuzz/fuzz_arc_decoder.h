// Body of the ARC decoder targets, one per decoder: the first three bytes
// give the entry's size (at most 1 MiB), the fourth the size of the pieces
// the input comes in, the rest is the packed data. The decoder must stop,
// never hand on more than the size, and report its CRC-16 and count over
// exactly what it handed on.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/crc32.h"
#include "formats/arc_zoo/arc_decoders.h"

// method 0 stands for ZOO's LZW.
inline int FuzzArcDecoder(int method, const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static kv::TArcDecoder dec;
    const std::uint64_t want = (data[0] | (data[1] << 8) | ((data[2] & 0x0F) << 16)) + 1u;
    const std::size_t piece = data[3] % 64 + 1;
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
    std::uint16_t crc = 0;
    kv::TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
        out += n;
        crc = kv::Crc16Update(crc, p, n);
        return true;
    };
    if (method == 0)
        dec.DecodeZooLzw(pull, sink, want);
    else
        dec.Decode(method, pull, sink, want);
    if (out > want || out != dec.Total() || crc != dec.Crc()) __builtin_trap();
    return 0;
}
