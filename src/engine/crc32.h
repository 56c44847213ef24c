// CRC-32 (reflected, polynomial 0xEDB88320) and CRC-16 (reflected,
// polynomial 0xA001), shared by every format.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// 256-entry tables, built at compile time.
extern const std::uint32_t kCrc32Table[256];
extern const std::uint16_t kCrc16Table[256];

// The usual CRC-32 of a buffer, continuing `crc` (0 to start): the register
// is inverted on entry and exit, so Crc32Update(Crc32Update(0, a), b) equals
// the CRC of a followed by b. This is the value stored in ZIP and GZIP headers.
std::uint32_t Crc32Update(std::uint32_t crc, const void* data, std::size_t length);
inline std::uint32_t Crc32(const void* data, std::size_t length) { return Crc32Update(0, data, length); }

// One raw table step without the inversions. The traditional ZIP cipher
// updates its keys with exactly this step.
inline std::uint32_t Crc32Step(std::uint32_t reg, std::uint8_t b) {
    return kCrc32Table[(reg ^ b) & 0xFF] ^ (reg >> 8);
}

// Raw reflected CRC-16 over a buffer, continuing `crc` (no inversion; ARC,
// LHA and ZOO start from 0).
std::uint16_t Crc16Update(std::uint16_t crc, const void* data, std::size_t length);
inline std::uint16_t Crc16Step(std::uint16_t reg, std::uint8_t b) {
    return static_cast<std::uint16_t>(kCrc16Table[(reg ^ b) & 0xFF] ^ (reg >> 8));
}

}  // namespace kv
