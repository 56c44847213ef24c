// ACE headers: the walk over the blocks of one volume. Shared by the
// directory reader, TUnACE's scan and the ACE library, so it depends on
// nothing but the C++ library and zlib.
//
// Every block starts with
//   0 header CRC (low 16 bits of the CRC-32 register, not inverted at the
//     end, over the header from offset 4), 2 header size (what follows
//     the first 4 bytes), 4 type, 5 flags (16 bits)
// and, with flag 0x0001, a 32-bit size at 7 of the data after the header.
// The archive header (type 0) carries "**ACE**" at 7, then the versions
// needed and used, the host system, the volume number and the time, an
// advertisement and the archive comment. Archive flags: 0x0800 one volume
// of a set, 0x2000 recovery record, 0x4000 locked, 0x8000 solid.
// File blocks (type 1, 35 bytes and the name):
//   7 packed size, 11 unpacked size, 15 DOS date-time, 19 attributes,
//   23 CRC-32 (register not inverted at the end), 27 technical information
//   (compression type 0 stored, 1 LZ77, 2 blocked; quality; parameters with
//   the dictionary size), 31 reserved, 33 name length, 35 name (OEM, "\"
//   between folders), then the comment when flagged 0x0002.
// File flags: 0x1000 continued from the previous volume, 0x2000 goes on in
// the next one, 0x4000 encrypted, 0x8000 solid (uses what went before).
// Recovery blocks (types 2, 4, 5) are passed over.
//
// Headers are checked before they are believed (CRC, sizes that fit): one
// that fails is Bad and ends the walk; one cut off by the end of the file is
// Truncated.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kv::ace {

using Source = std::function<const std::uint8_t*(std::int64_t pos, std::size_t len)>;

enum class Status : std::uint8_t { Ok, End, Truncated, Bad };

enum FileFlag : std::uint16_t {
    kAddSize = 0x0001,
    kComment = 0x0002,
    kSplitBefore = 0x1000,
    kSplitAfter = 0x2000,
    kPassword = 0x4000,
    kSolid = 0x8000,
};

enum MainFlag : std::uint16_t {
    kMainComment = 0x0002,
    kMainVolume = 0x0800,
    kMainRecovery = 0x2000,
    kMainLocked = 0x4000,
    kMainSolid = 0x8000,
};

enum Compression : std::uint8_t { ctStored = 0, ctLz77 = 1, ctBlocked = 2 };

struct Entry {
    std::int64_t HeaderPos = 0;
    std::int64_t DataPos = 0;
    std::int64_t Next = 0;
    std::uint16_t Flags = 0;
    std::uint32_t PackSize = 0;    // of this volume's piece
    std::uint32_t UnpSize = 0;     // of the whole file
    std::uint32_t DosTime = 0;
    std::uint32_t Attr = 0;
    std::uint32_t Crc = 0;         // as an ordinary CRC-32 (the stored value inverted)
    std::uint8_t Type = ctStored;  // compression type
    std::uint8_t Quality = 0;
    std::uint16_t Params = 0;      // low 4 bits: dictionary bits - 10
    std::string Name;              // stored bytes, "/" separators
    std::string Comment;           // stored bytes (packed)

    bool IsDir() const { return (Attr & 0x10) != 0; }
    bool SplitBefore() const { return Flags & kSplitBefore; }
    bool SplitAfter() const { return Flags & kSplitAfter; }
    bool Encrypted() const { return Flags & kPassword; }
    bool Solid() const { return Flags & kSolid; }
    // The dictionary of the LZ77 and blocked coders: 2^(10 + bits) bytes.
    unsigned DictBits() const { return 10u + (Params & 15u); }
};

struct ArchiveInfo {
    std::int64_t Start = 0;
    std::uint16_t Flags = 0;
    std::uint8_t VersionNeeded = 0;  // 10 or 20
    std::uint8_t VersionMade = 0;
    std::uint8_t Host = 0;
    std::uint8_t VolumeNumber = 0;
    std::uint32_t Time = 0;
    std::string Advert;
    std::string Comment;  // packed, as stored
    bool Volume() const { return Flags & kMainVolume; }
    bool Solid() const { return Flags & kMainSolid; }
};

class Walker {
public:
    Walker(Source src, std::int64_t fileSize) : src_(std::move(src)), size_(fileSize) {}
    // Reads the archive header at start (where "**ACE**" is at start + 7).
    Status Begin(std::int64_t start, std::string& why);
    // The next file block of the volume.
    Status Next(Entry& e, std::string& why);
    const ArchiveInfo& Info() const { return info_; }

private:
    Source src_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
    ArchiveInfo info_;
};

// The CRC of ACE: the CRC-32 register without the final inversion.
std::uint32_t AceCrc(std::uint32_t reg, const void* data, std::size_t n);

// "Stored", or the quality: "Fastest", "Fast", "Normal", "Good", "Best".
std::string_view MethodName(const Entry& e);

// x.ace -> x.c00 -> x.c01 ... x.c99 -> x.d00 (the case follows the name).
std::string NextVolumeName(const std::string& current);

}  // namespace kv::ace
