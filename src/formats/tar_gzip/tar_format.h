// The tape-archive record: 512-byte headers with octal (or base-256)
// numbers, as written by the Unix tar programs in their v7, ustar, GNU and
// pax dialects, and the pieces this program writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::tar {

constexpr std::size_t kBlock = 512;
// A finished archive is padded to a multiple of this (20 blocks), as tape
// drives and every tar reader expect.
constexpr std::size_t kRecord = 10240;

// Header field offsets and sizes.
enum : std::size_t {
    kName = 0, kNameLen = 100,
    kMode = 100, kUid = 108, kGid = 116,
    kSize = 124, kSizeLen = 12,
    kMtime = 136, kMtimeLen = 12,
    kChksum = 148, kChksumLen = 8,
    kType = 156,
    kLinkName = 157, kLinkNameLen = 100,
    kMagic = 257, kVersion = 263,
    kUname = 265, kGname = 297, kOwnerLen = 32,
    kDevMajor = 329, kDevMinor = 337,
    kPrefix = 345, kPrefixLen = 155,
    // GNU: sparse map in the header, a flag for more map blocks, real size.
    kGnuSparse = 386, kGnuIsExtended = 482, kGnuRealSize = 483,
};

// A numeric field: octal digits (leading blanks and NULs skipped, the first
// blank or NUL after a digit ends it), or base-256 when the first byte has
// bit 0x80 (0xFF: negative, two's complement). Nothing when the field holds
// no number or does not fit 63 bits.
std::optional<std::int64_t> ParseNumber(const std::uint8_t* field, std::size_t len);

// The header's stored checksum matches the sum of its bytes (checksum field
// counted as blanks), summed as unsigned bytes or, as some old programs
// did, as signed ones.
bool ChecksumMatches(const std::uint8_t* header);
// The stored checksum field reads as zero or holds no digits: a filler
// block (all zeros at the end of an archive, or padding).
bool ChecksumIsZero(const std::uint8_t* header);
bool IsZeroBlock(const std::uint8_t* header);

// A header field as text: up to the first NUL.
std::string FieldText(const std::uint8_t* field, std::size_t len);

// One "LEN key=value\n" pax record set. Later records win; the order of
// GNU.sparse.offset/numbytes pairs is kept in SparsePairs.
struct PaxRecords {
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<std::pair<std::string, std::string>> sparsePairs;  // old sparse 0.0 keys, in order
    const std::string* Find(std::string_view key) const;
};
// False when a record is malformed (the rest is ignored).
bool ParsePax(std::string_view data, PaxRecords& out);
// pax decimal time "seconds[.fraction]", possibly negative; whole seconds
// (rounded towards minus infinity).
std::optional<std::int64_t> ParsePaxTime(std::string_view text);
std::optional<std::uint64_t> ParseDecimal(std::string_view text);

// --- writing ---------------------------------------------------------------

struct HeaderFields {
    std::string name;       // "/" separators; folders end with "/"
    std::string linkName;
    char type = '0';
    std::uint32_t mode = 0644;
    std::int64_t uid = 0, gid = 0;
    std::string uname, gname;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
};

// The blocks that store an entry's header: one ustar header when every
// field fits (a long name split at a "/" into prefix and name), otherwise a
// pax extended header ('x' with path, linkpath, size, mtime, uid, gid as
// needed) in front of a ustar header whose fields hold what fits. Never
// cuts a name. Appends to out (a multiple of 512 bytes).
void BuildHeader(const HeaderFields& f, std::string& out);

// Fills the checksum of a finished header (six octal digits, NUL, blank).
void SetChecksum(std::uint8_t* header);

}  // namespace kv::tar
