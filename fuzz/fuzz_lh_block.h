// Body of the LZH block decoder targets, one per parameter set: the first
// three bytes give the size to produce (at most 1 MiB), the rest is the
// packed stream. The decoder must stop, never produce more than asked, and
// report its CRC over exactly what it produced. A set with variant 1 or 2
// gets a deciphering hook (an XOR stand-in) that must see every input byte.
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "engine/crc32.h"
#include "formats/codec/lzh_block.h"

inline int FuzzLzhBlock(const kv::TLzhParams& params, const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    static kv::TLzhDecoder dec;
    const std::uint64_t want = (data[0] | (data[1] << 8) | ((data[2] & 0x0F) << 16)) + 1u;
    data += 3;
    size -= 3;
    std::size_t off = 0, seen = 0;
    kv::TPullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min(m, size - off);
        std::memcpy(b, data + off, n);
        off += n;
        return n;
    };
    std::uint64_t out = 0;
    std::uint32_t crc = 0;
    kv::TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
        out += n;
        crc = params.CrcBits == 16 ? kv::Crc16Update(static_cast<std::uint16_t>(crc), p, n)
                                   : static_cast<std::uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
        return true;
    };
    kv::TDecipherFn decipher = [&](std::uint8_t* p, std::size_t n) {
        seen += n;
        for (std::size_t i = 0; i < n; ++i) p[i] ^= 0xA5;
    };
    const int rc = dec.Decode(params, pull, sink, want, nullptr, decipher);
    if (out > want || out != dec.TotalOut() || crc != dec.Crc()) __builtin_trap();
    if (rc == kv::codec::kOk && out != want) __builtin_trap();
    const bool enciphered = params.Variant == 1 || params.Variant == 2;
    if (enciphered ? seen != off : seen != 0) __builtin_trap();
    return 0;
}
