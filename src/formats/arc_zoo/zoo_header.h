// ZOO archives: the archive header, the directory entries and the walk
// along their chain, and comments.
//
// Archive header (integers little-endian): a 20-byte text, the tag
// 0xFDC4A7DC, the offset of the first entry, its negation (a file where the
// two do not add up to 0 is no ZOO archive), two version bytes and, from
// archive type 1 on, the archive comment's position (4) and length (2).
//
// Directory entry: the tag, the entry type, the method (0 stored, 1 LZW,
// 2 LZH), the next entry's offset, the data's offset, DOS date and time,
// CRC-16, unpacked and packed sizes, versions, the deleted flag, the
// structure byte, the comment's position and length, the short name (13
// bytes, zero-terminated): 51 bytes. Type 2 adds the length of a variable
// part, a time zone and that part's CRC (56 bytes), then the variable part:
// the long name's and the folder's lengths, the long name, the folder, the
// system (0 Unix, 1 MS-DOS, 2 portable) and the file attributes (3 bytes;
// with bit 22 set the low 16 bits are a Unix mode).
//
// The walk follows the chain from the first entry; an entry whose next
// offset is 0 ends it (that entry is only the chain's end). Deleted entries
// (old versions kept by the archiver when a file is replaced or its comment
// changed) are passed over. Names: the folder and the long name, the short
// name when there is no long one; "/" separators; bytes that are not UTF-8
// read in the OEM code page.
//
// Results: Ok; End; Truncated (an entry runs past the end of the file);
// Bad (a wrong tag, a chain that comes back to an entry it passed).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "engine/oem.h"

namespace kv {

class TReadWindow;

namespace zoo {

constexpr std::uint32_t kTag = 0xFDC4A7DC;
constexpr std::size_t kArchiveHeader = 34;  // up to the versions; the comment fields follow
constexpr std::size_t kEntry = 51;
constexpr std::size_t kEntry2 = 56;
// A comment stored with length 0 is read up to a zero byte, at most this far.
constexpr std::size_t kOpenComment = 2500;

struct Archive {
    std::int64_t First = 0;
    std::uint8_t Type = 0;
    std::uint32_t CommentPos = 0;  // 0: none
    std::uint16_t CommentLen = 0;
};

// False when the file is no ZOO archive (too short, wrong tag, the offset
// and its negation do not agree); why says which.
bool ReadArchive(TReadWindow& win, Archive& a, std::string* why = nullptr);

// "Stored", "Fastest", "Greatest", "Unsupported".
std::string_view MethodName(int method);

struct Entry {
    std::int64_t Pos = 0;
    std::int64_t Next = 0;
    std::int64_t DataPos = 0;
    std::uint8_t Type = 0;
    std::uint8_t Method = 0;
    std::uint32_t PackSize = 0;
    std::uint32_t UnpackSize = 0;
    std::uint16_t Crc = 0;
    std::uint32_t DosTime = 0;  // date in the high half
    std::uint32_t CommentPos = 0;
    std::uint16_t CommentLen = 0;
    bool HasUnixMode = false;
    std::uint16_t UnixMode = 0;
    std::string Name;  // "/" separators
};

enum class Parse { Ok, End, Truncated, Bad };

class TWalk {
public:
    TWalk(std::int64_t first, OemCodePage cp, bool translateOem) : pos_(first), cp_(cp), translate_(translateOem) {}
    Parse Next(TReadWindow& win, Entry& e, std::string* why = nullptr);

private:
    std::int64_t pos_;
    OemCodePage cp_;
    bool translate_;
    std::unordered_set<std::int64_t> seen_;
};

// The comment at pos (none at 0); len 0 reads up to a zero byte or
// kOpenComment bytes. Stops at the end of the file. Text that is not UTF-8
// is read in the OEM code page.
std::string ReadComment(TReadWindow& win, std::uint32_t pos, std::uint16_t len);

// The archive comment of a ZOO file; false when it cannot be read or is
// no ZOO archive.
bool ReadArchiveComment(const std::string& fileName, std::string& comment);

}  // namespace zoo
}  // namespace kv
