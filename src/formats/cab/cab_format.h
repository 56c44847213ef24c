// Cabinet records as they lie on disk (all little-endian): the fixed header
// with its optional reserve and set strings, the folder table and the file
// table. Reading never trusts a recorded count or offset: every field is
// checked against the bytes that are really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/enums.h"
#include "engine/oem.h"

namespace kv::cab {

constexpr std::size_t kHeaderSize = 36;
constexpr std::size_t kFolderSize = 8;
constexpr std::size_t kFileSize = 16;
constexpr std::size_t kDataHeaderSize = 8;
constexpr std::size_t kMaxName = 256;      // name bytes before the terminator
constexpr std::size_t kMaxSetString = 255;  // previous/next cabinet and disk names
constexpr std::uint32_t kBlockSize = 32768;
constexpr std::uint32_t kMaxFolderBlocks = 65535;
// Largest cabinet, and the most uncompressed bytes a folder may hold.
constexpr std::uint32_t kMaxCabinetSize = 0x7FFFFFFF;
constexpr std::uint32_t kMaxFolderSize = 0x7FFF8000;

enum : std::uint16_t { kHdrPrevCabinet = 1, kHdrNextCabinet = 2, kHdrReserve = 4 };
enum : std::uint16_t { kContinuedFromPrev = 0xFFFD, kContinuedToNext = 0xFFFE, kContinuedPrevAndNext = 0xFFFF };
enum : std::uint16_t { kAttrExec = 0x40, kAttrUtf8Name = 0x80 };
enum : std::uint16_t { kCompNone = 0, kCompMsZip = 1, kCompQuantum = 2, kCompLzx = 3, kCompMask = 0x000F };

struct Folder {
    std::uint32_t DataOffset = 0;  // from the start of the cabinet
    std::uint16_t BlockCount = 0;
    std::uint16_t CompType = 0;
};

struct FileEntry {
    std::uint32_t Size = 0;
    std::uint32_t FolderOffset = 0;  // uncompressed offset in its folder
    std::uint16_t FolderIndex = 0;
    std::uint16_t Date = 0;
    std::uint16_t Time = 0;
    std::uint16_t Attribs = 0;
    std::string RawName;
    std::int64_t HeaderPos = 0;  // of this record in the file

    std::uint32_t DosDate() const { return (std::uint32_t{Date} << 16) | Time; }
    bool ContinuedFromPrev() const {
        return FolderIndex == kContinuedFromPrev || FolderIndex == kContinuedPrevAndNext;
    }
    bool ContinuedToNext() const { return FolderIndex == kContinuedToNext || FolderIndex == kContinuedPrevAndNext; }
};

struct Cabinet {
    std::int64_t Base = 0;  // where "MSCF" lies in the file
    std::uint32_t CabinetSize = 0;
    std::uint32_t FilesOffset = 0;
    std::uint8_t VersionMinor = 0, VersionMajor = 0;
    std::uint16_t FolderCount = 0, FileCount = 0, Flags = 0, SetId = 0, Index = 0;
    std::uint16_t HeaderReserve = 0;
    std::uint8_t FolderReserve = 0, DataReserve = 0;
    std::string PrevCabinet, PrevDisk, NextCabinet, NextDisk;
    std::vector<Folder> Folders;
    std::vector<FileEntry> Files;

    // Index into Folders of a file's folder (continued entries: the first
    // or last folder); -1 when the index points at no folder.
    int FolderOf(const FileEntry& f) const;
};

// Bytes of the file at pos, or null when fewer than len are there.
using ByteSource = std::function<const std::uint8_t*(std::int64_t pos, std::size_t len)>;

enum class ReadResult { Ok, NotCabinet, Truncated, Corrupt };

// Reads the header, the set strings and the folder table at base. The
// file table is read too unless headerOnly.
ReadResult ReadCabinet(const ByteSource& bytes, std::int64_t fileSize, std::int64_t base, Cabinet& cab,
                       bool headerOnly = false);
// One file record at pos (the name read up to kMaxName bytes); false when
// it runs past the end of the file or its name is empty or unterminated.
bool ReadFileEntry(const ByteSource& bytes, std::int64_t fileSize, std::int64_t pos, FileEntry& f,
                   std::size_t& recordLength);

// "Stored", "MsZIP", "Quantum", "Lzx", "Lzx4" .. "Lzx15" from the low four
// bits of a folder's compression type.
std::string MethodName(std::uint16_t compType);

// The entry name as shown: UTF-8 when the attribute says so (and it is
// valid), else the OEM page (or one character per byte without
// translateOem); "\" becomes "/".
std::string DisplayName(const std::string& raw, std::uint16_t attribs, bool translateOem, OemCodePage cp);

// The compression code a writer passes for each file.
std::uint16_t CompressionCode(TCompressMethod method, int lzxLevel, int quantumType, int quantumLevel,
                              int quantumMemory);

// The data-block checksum: the 32-bit words of the data (little-endian)
// exclusive-or'ed onto seed, a tail of 1 to 3 bytes taken as one word with
// its first byte highest.
std::uint32_t Checksum(const std::uint8_t* data, std::size_t n, std::uint32_t seed);
// Checksum of a whole data block: its data, then its two size fields.
std::uint32_t BlockChecksum(const std::uint8_t* data, std::uint16_t compressedSize, std::uint16_t uncompressedSize);

inline std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace kv::cab
