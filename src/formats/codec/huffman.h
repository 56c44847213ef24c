// Two-level lookup tables for prefix codes read LSB-first (Deflate,
// Deflate64 and Implode). A root table is indexed by the next rootBits bits;
// longer codes go through a linked sub-table sized for the codes below it.
//
// Entry layout (32 bits): bits 0-7 the number of bits to drop; bits 8-15 a
// tag; bits 16-31 a value. Tag 0x80 literal (value = byte), 0x40 end of
// block, 0x41 invalid code, 0x20 link (low 5 bits = sub-table bits, value =
// offset of the sub-table, the entry drops rootBits); a tag below 0x20 is a
// base value with that many extra bits (up to 16 for Deflate64 lengths).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::huff {

constexpr std::uint32_t kTagLiteral = 0x80;
constexpr std::uint32_t kTagEnd = 0x40;
constexpr std::uint32_t kTagLink = 0x20;
constexpr std::uint32_t kTagInvalid = 0x41;

constexpr std::uint32_t Entry(std::uint32_t value, std::uint32_t tag) { return (value << 16) | (tag << 8); }
constexpr unsigned DropOf(std::uint32_t e) { return e & 0xFF; }
constexpr unsigned TagOf(std::uint32_t e) { return (e >> 8) & 0xFF; }
constexpr unsigned ValueOf(std::uint32_t e) { return e >> 16; }

constexpr unsigned kMaxCodeLen = 16;
constexpr unsigned kMaxSymbols = 320;

// Entries a table for n symbols of at most maxLen bits can need.
constexpr std::size_t TableCapacity(unsigned rootBits, unsigned n, unsigned maxLen) {
    return (std::size_t{1} << rootBits) + (maxLen > rootBits ? std::size_t{n} << (maxLen - rootBits) : 0);
}

enum class TBuild { Complete, Incomplete, OverSubscribed, SingleShort };

// Builds the table for code lengths lens[0..n) (0 = unused symbol, at most
// kMaxCodeLen). symEntry[s] is the tag and value of symbol s (bits 8-31).
// Codes are canonical (shorter first, then by symbol) as in RFC 1951.
// Unused slots decode as invalid. table must hold TableCapacity(...)
// entries. Result: Complete; Incomplete (table usable, some bit patterns
// invalid; SingleShort when that is one code of length 1, which zlib
// accepts); OverSubscribed (table not usable).
TBuild BuildTable(std::uint32_t* table, unsigned rootBits, const std::uint8_t* lens, unsigned n,
                  const std::uint32_t* symEntry);

}  // namespace kv::huff
