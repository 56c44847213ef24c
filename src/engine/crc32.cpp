#include "engine/crc32.h"

#include <zlib.h>

#include <array>
#include <limits>

namespace kv {

namespace {

template <class T, T Poly>
constexpr std::array<T, 256> MakeTable() {
    std::array<T, 256> t{};
    for (unsigned n = 0; n < 256; ++n) {
        T c = static_cast<T>(n);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ Poly) : static_cast<T>(c >> 1);
        t[n] = c;
    }
    return t;
}

constexpr auto kT32 = MakeTable<std::uint32_t, 0xEDB88320u>();
constexpr auto kT16 = MakeTable<std::uint16_t, 0xA001u>();

// CRC-16 eight bytes at a time: slice k gives a byte's CRC followed by k
// zero bytes, so the eight lookups of one step do not wait on each other.
constexpr std::array<std::array<std::uint16_t, 256>, 8> MakeSlices16() {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    t[0] = kT16;
    for (int k = 1; k < 8; ++k)
        for (unsigned n = 0; n < 256; ++n)
            t[k][n] = static_cast<std::uint16_t>((t[k - 1][n] >> 8) ^ kT16[t[k - 1][n] & 0xFF]);
    return t;
}
constexpr auto kS16 = MakeSlices16();

}  // namespace

// Plain arrays so the header can declare them without <array>.
const std::uint32_t kCrc32Table[256] = {
#define KV_ROW(i) kT32[i], kT32[i + 1], kT32[i + 2], kT32[i + 3], kT32[i + 4], kT32[i + 5], kT32[i + 6], kT32[i + 7]
#define KV_ROWS(i) KV_ROW(i), KV_ROW(i + 8), KV_ROW(i + 16), KV_ROW(i + 24)
    KV_ROWS(0), KV_ROWS(32), KV_ROWS(64), KV_ROWS(96), KV_ROWS(128), KV_ROWS(160), KV_ROWS(192), KV_ROWS(224),
#undef KV_ROWS
#undef KV_ROW
};

const std::uint16_t kCrc16Table[256] = {
#define KV_ROW(i) kT16[i], kT16[i + 1], kT16[i + 2], kT16[i + 3], kT16[i + 4], kT16[i + 5], kT16[i + 6], kT16[i + 7]
#define KV_ROWS(i) KV_ROW(i), KV_ROW(i + 8), KV_ROW(i + 16), KV_ROW(i + 24)
    KV_ROWS(0), KV_ROWS(32), KV_ROWS(64), KV_ROWS(96), KV_ROWS(128), KV_ROWS(160), KV_ROWS(192), KV_ROWS(224),
#undef KV_ROWS
#undef KV_ROW
};

std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t length) {
    // zlib's slicing implementation is several times faster than a byte
    // table; its length parameter is 32-bit, so feed it in pieces.
    auto p = static_cast<const Bytef*>(data);
    uLong c = crc;
    constexpr std::size_t kMax = std::numeric_limits<uInt>::max() / 2;
    while (length > 0) {
        std::size_t n = length < kMax ? length : kMax;
        c = ::crc32(c, p, static_cast<uInt>(n));
        p += n;
        length -= n;
    }
    return static_cast<std::uint32_t>(c);
}

std::uint16_t Crc16Update(std::uint16_t crc, const void* data, std::size_t length) {
    auto p = static_cast<const std::uint8_t*>(data);
    for (; length >= 8; p += 8, length -= 8) {
        const std::uint64_t v = (p[0] | (std::uint64_t{p[1]} << 8) | (std::uint64_t{p[2]} << 16) |
                                 (std::uint64_t{p[3]} << 24) | (std::uint64_t{p[4]} << 32) |
                                 (std::uint64_t{p[5]} << 40) | (std::uint64_t{p[6]} << 48) |
                                 (std::uint64_t{p[7]} << 56)) ^ crc;
        crc = static_cast<std::uint16_t>(kS16[7][v & 0xFF] ^ kS16[6][(v >> 8) & 0xFF] ^ kS16[5][(v >> 16) & 0xFF] ^
                                         kS16[4][(v >> 24) & 0xFF] ^ kS16[3][(v >> 32) & 0xFF] ^
                                         kS16[2][(v >> 40) & 0xFF] ^ kS16[1][(v >> 48) & 0xFF] ^ kS16[0][v >> 56]);
    }
    for (std::size_t i = 0; i < length; ++i) crc = Crc16Step(crc, p[i]);
    return crc;
}

}  // namespace kv
