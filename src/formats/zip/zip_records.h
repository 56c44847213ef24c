// ZIP record layouts as the engine reads and writes them, little-endian.
//
// Parse functions take the plain bytes of a record (a header-encrypted record
// must be deciphered first, see zip_crypt.h) and never read past the length
// they are given. Serialisers write the plain form; the writer enciphers a
// "PL" record afterwards with HeaderCipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::zip {

inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndRecordSize = 22;
inline constexpr std::size_t kLargeEndRecordSize = 26;  // "P[" / "P\" record
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kEncryptionHeaderSize = 12;

// General-purpose flag bits.
enum : std::uint16_t {
    kFlagEncrypted = 0x0001,
    kFlagDeflateMask = 0x0006,
    kFlagDescriptor = 0x0008,  // sizes (and maybe CRC) follow the data
    kFlagStrong = 0x0040,
    kFlagUtf8 = 0x0800,
};

// Extra-field ids the engine understands.
enum : std::uint16_t {
    kExtraZip64 = 0x0001,
    kExtraStrong = 0x0017,
    kExtraLargeFile = 0x0064,  // our own high-16-bit size extension
    kExtraUnicodePath = 0x7075,
    kExtraAes = 0x9901,
};

// --- signatures ---------------------------------------------------------

enum class SigKind : std::uint8_t { None, Local, Central, End, Zip64Locator, Zip64End, SplitMarker };

struct SigInfo {
    SigKind Kind = SigKind::None;
    bool Encrypted = false;  // "PL"/"PN" headers, "PL"/"P\" end records
    bool Large = false;      // 26-byte end record ("P[" / "P\")
};

// Classifies the 4 bytes at p. Local and central headers accept "PK"/"PM"
// (plain) and "PL"/"PN" (header-encrypted); end records "PK"/"P[" plain and
// "PL"/"P\" encrypted; the ZIP64 records and the split marker only "PK".
SigInfo ClassifySignature(const std::uint8_t* p);
inline bool IsLocalSignature(const std::uint8_t* p) { return ClassifySignature(p).Kind == SigKind::Local; }
inline bool IsCentralSignature(const std::uint8_t* p) { return ClassifySignature(p).Kind == SigKind::Central; }
inline bool IsEndSignature(const std::uint8_t* p) { return ClassifySignature(p).Kind == SigKind::End; }

// --- records ------------------------------------------------------------

struct LocalHeader {
    bool HeaderEncrypted = false;  // "PL" variant
    std::uint16_t VersionNeeded = 20;
    std::uint16_t Flags = 0;
    std::uint16_t Method = 0;
    std::uint32_t DosDate = 0;
    std::uint32_t Crc = 0;
    std::uint32_t CompressedSize = 0;  // includes the 12-byte encryption header
    std::uint32_t UncompressedSize = 0;
    std::uint16_t NameLength = 0;
    std::uint16_t ExtraLength = 0;
    bool operator==(const LocalHeader&) const = default;
};

struct CentralHeader {
    bool HeaderEncrypted = false;
    std::uint16_t VersionMadeBy = 20;
    std::uint16_t VersionNeeded = 20;
    std::uint16_t Flags = 0;
    std::uint16_t Method = 0;
    std::uint32_t DosDate = 0;
    std::uint32_t Crc = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t UncompressedSize = 0;
    std::uint16_t NameLength = 0;
    std::uint16_t ExtraLength = 0;
    std::uint16_t CommentLength = 0;
    std::uint16_t DiskStart = 0;
    std::uint16_t InternalAttr = 0;
    std::uint32_t ExternalAttr = 0;
    std::uint32_t LocalOffset = 0;
    bool operator==(const CentralHeader&) const = default;
};

// The end-of-central-directory record as read, whichever variant it was
// (22-byte, the 26-byte large record, or values taken from ZIP64 records).
struct EndRecord {
    std::int64_t Position = -1;        // of the record in the file
    std::uint16_t ThisDisk = 0;
    std::uint16_t CentralDisk = 0;
    std::uint64_t EntriesThisDisk = 0;
    std::uint64_t TotalEntries = 0;
    std::uint64_t CentralSize = 0;
    std::uint64_t CentralOffset = 0;   // as recorded (before any SFX adjustment)
    std::uint16_t CommentLength = 0;
    bool Large = false;                // "P[" / "P\" 26-byte record
    bool Encrypted = false;            // header-encrypted variant
    bool Zip64 = false;                // values were completed from a ZIP64 end record
    std::int64_t Zip64EndPosition = -1;  // of the ZIP64 end record, when one was read
};

struct Zip64Locator {
    std::uint32_t Disk = 0;
    std::uint64_t EndOffset = 0;
    std::uint32_t TotalDisks = 1;
};

struct Zip64End {
    std::uint64_t RecordSize = kZip64EndSize - 12;
    std::uint16_t VersionMadeBy = 45;
    std::uint16_t VersionNeeded = 45;
    std::uint32_t Disk = 0;
    std::uint32_t CentralDisk = 0;
    std::uint64_t EntriesThisDisk = 0;
    std::uint64_t TotalEntries = 0;
    std::uint64_t CentralSize = 0;
    std::uint64_t CentralOffset = 0;
    bool operator==(const Zip64End&) const = default;
};

// Parsers: false when n is too short or the signature is not of the kind.
// The header-encrypted flag is taken from the signature variant.
bool ParseLocalHeader(const std::uint8_t* p, std::size_t n, LocalHeader& out);
bool ParseCentralHeader(const std::uint8_t* p, std::size_t n, CentralHeader& out);
// Either end-record size; Position is left alone.
bool ParseEndRecord(const std::uint8_t* p, std::size_t n, EndRecord& out);
bool ParseZip64Locator(const std::uint8_t* p, std::size_t n, Zip64Locator& out);
bool ParseZip64End(const std::uint8_t* p, std::size_t n, Zip64End& out);

// Serialisers (plain bytes; "PL" signature when HeaderEncrypted).
void WriteLocalHeader(const LocalHeader& h, std::uint8_t out[kLocalHeaderSize]);
void WriteCentralHeader(const CentralHeader& h, std::uint8_t out[kCentralHeaderSize]);
// The 22-byte "PK" record; counts above 0xFFFF and sizes/offsets above
// 0xFFFFFFFF are written as the 0xFFFF.. placeholders.
void WriteEndRecord(const EndRecord& e, std::uint8_t out[kEndRecordSize]);
// The 26-byte "P[" record with its 8-byte central directory offset.
void WriteLargeEndRecord(const EndRecord& e, std::uint8_t out[kLargeEndRecordSize]);
void WriteZip64Locator(const Zip64Locator& l, std::uint8_t out[kZip64LocatorSize]);
void WriteZip64End(const Zip64End& e, std::uint8_t out[kZip64EndSize]);

// The 0x0064 large-file extra: local 8 bytes (id, size 4, high words of the
// compressed and uncompressed size), central 10 bytes (plus the high word of
// the local header offset).
inline constexpr std::size_t kLargeFileExtraLocalSize = 8;
inline constexpr std::size_t kLargeFileExtraCentralSize = 10;
void WriteLargeFileExtraLocal(std::uint64_t compressed, std::uint64_t uncompressed, std::uint8_t out[8]);
void WriteLargeFileExtraCentral(std::uint64_t compressed, std::uint64_t uncompressed, std::uint64_t localOffset,
                                std::uint8_t out[10]);

// --- extra fields -----------------------------------------------------------

// What a walk over an extra area found. Only the facts the engine uses are
// kept; unknown ids are skipped.
struct ExtraInfo {
    std::uint16_t LastId = 0;   // id of the last complete field walked
    bool HasZip64 = false;
    bool HasLargeFile = false;
    bool HasStrong = false;
    bool HasAes = false;
    std::uint16_t AesVendorVersion = 0;
    std::uint16_t AesVendorId = 0;
    std::uint8_t AesStrength = 0;   // 1: 128, 2: 192, 3: 256 bits
    std::uint16_t AesMethod = 0;    // the actual compression method
    bool HasUnicodePath = false;    // a version-1 0x7075 field
    std::uint32_t UnicodePathNameCrc = 0;  // CRC-32 of the raw name it stands for
    std::string UnicodePath;        // UTF-8
};

// Sizes and offset of an entry: start with the 32-bit header values; the
// walk widens them from 0x0001 and 0x0064.
struct EntrySizes {
    std::uint64_t CompressedSize = 0;
    std::uint64_t UncompressedSize = 0;
    std::uint64_t LocalOffset = 0;  // central headers only
};

// Walks an extra area. central selects the central-header rules of 0x0001
// (uncompressed, compressed, offset, each only when its field is 0xFFFFFFFF)
// and 0x0064 (6 bytes with the offset's high word); the local rules read
// uncompressed then compressed, each only when 0xFFFFFFFF, and 0x0064 with
// 4 bytes. A field whose size runs past the area ends the walk.
ExtraInfo WalkExtraField(const std::uint8_t* p, std::size_t n, bool central, EntrySizes& sizes);

// Little-endian helpers for the other ZIP files.
inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32); }
inline void Put16(std::uint8_t* p, std::uint16_t v) { p[0] = static_cast<std::uint8_t>(v); p[1] = static_cast<std::uint8_t>(v >> 8); }
inline void Put32(std::uint8_t* p, std::uint32_t v) { Put16(p, static_cast<std::uint16_t>(v)); Put16(p + 2, static_cast<std::uint16_t>(v >> 16)); }
inline void Put64(std::uint8_t* p, std::uint64_t v) { Put32(p, static_cast<std::uint32_t>(v)); Put32(p + 4, static_cast<std::uint32_t>(v >> 32)); }

}  // namespace kv::zip
