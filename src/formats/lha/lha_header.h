// LHA/LZH headers: reading any of the four header levels into one record,
// the walk from header to header, the method table, names, and building
// the headers the writer emits.
//
// Levels (all integers little-endian):
//   0  22 fixed bytes, the name, the CRC-16 and optionally an extension
//      area (an LHa-for-UNIX "U" area carries the Unix time and mode). No
//      extended headers.
//   1  as level 0 plus an OS id; extended headers follow the base header
//      and are counted in the packed size.
//   2  a 16-bit total size, Unix time, extended headers inside the header.
//   3  as level 2 with 32-bit sizes everywhere.
// Extended headers are read by their type byte, whatever their order:
// 0x00 header CRC (checked), 0x01 name, 0x02 folder (0xFF separators),
// 0x3F comment, 0x40 DOS attribute, 0x41 Windows times, 0x42 64-bit sizes,
// 0x50 Unix mode, 0x54 Unix time; others are skipped.
//
// Names: the folder and the name joined, "\", "/" and 0xFF as separators
// (a byte after a Shift-JIS lead byte is not one, unless the name is
// UTF-8), shown with "/". Bytes that form valid UTF-8 are taken as UTF-8,
// others as the OEM code page. A NUL ends a level-0/1 name (what follows
// is a comment). A "-lhd-" entry with a Unix link mode is a symbolic link
// stored as "name|target".
//
// Walk results: Ok; End (a 0 byte, the end of the file, or only 0x00/0x1A
// padding left); Truncated (the header runs past the end of the file);
// Bad (anything that cannot be a header: wrong checksum or header CRC,
// sizes that contradict each other, an unknown level, an extended-header
// chain that runs out of its header or past its limits). A header always
// lies wholly before the next one, so every walk moves forward and ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/oem.h"

namespace kv {

class TReadWindow;

namespace lha {

constexpr std::size_t kFixedHeader = 22;
// Extended headers of one entry: at most this many bytes in all (level 1
// and 3 chains are not bounded by a 16-bit total).
constexpr std::size_t kMaxExtended = 1 << 20;

enum class Method : std::uint8_t {
    Stored,    // -lh0-
    Lh1,       // adaptive Huffman, 4 KiB window
    Lh2,
    Lh3,
    Lh4,
    Lh5,
    Lh6,
    Lh7,
    Dir,       // -lhd-
    Lz4,       // LArc stored
    Lzs,       // LArc 2 KiB LZSS
    Lz5,       // LArc 4 KiB LZSS
    Unknown,
};

Method MethodOf(const char* id);  // the five bytes "-lh5-"
// "Stored", "Frozen-1" ... "Frozen-7", "<Dir>", "LArc-4", "LArc-S",
// "LArc-5"; "Unsupported" for the rest.
std::string_view MethodName(Method m);
bool CanDecode(Method m);

struct Header {
    std::int64_t Pos = 0;        // of the header
    std::int64_t DataPos = 0;    // first packed byte
    std::int64_t Next = 0;       // the next header
    std::uint64_t PackSize = 0;  // packed data only (without level-1 extended headers)
    std::uint64_t UnpackSize = 0;
    char Id[6] = {};             // "-lh5-"
    Method Kind = Method::Unknown;
    std::uint8_t Level = 0;
    std::uint8_t Attr = 0x20;    // DOS attribute byte
    std::uint8_t OsId = 0;
    bool HasCrc = true;
    std::uint16_t Crc = 0;
    std::uint32_t DosTime = 0;   // local DOS date-time
    bool HasUnixTime = false;
    std::int64_t UnixTime = 0;   // UTC seconds
    bool HasUnixMode = false;
    std::uint16_t UnixMode = 0;
    std::string Name;            // UTF-8, "/" separators
    std::string LinkTarget;      // symbolic links only
    bool IsLink = false;
    std::string Comment;
    std::size_t HeaderLength = 0;  // bytes from Pos to DataPos

    bool IsDir() const { return Kind == Method::Dir && !IsLink; }
};

enum class Parse { Ok, End, Truncated, Bad };

// Reads the header at pos. Names that are not UTF-8 are read in code page
// cp, or byte for byte (Latin-1) without translateOem. why gets a short
// reason for Truncated and Bad.
Parse ReadHeader(TReadWindow& win, std::int64_t pos, OemCodePage cp, bool translateOem, Header& h,
                 std::string* why = nullptr);

// Joins and converts raw name bytes (folder part first) as described above.
std::string DisplayName(std::string_view folder, std::string_view name, OemCodePage cp, bool translateOem);

// --- writing --------------------------------------------------------------------

struct NewHeader {
    char MethodChar = '0';          // "-lh?-"
    std::string Id;                 // the whole method id instead ("-lz5-"), when set
    std::uint64_t PackSize = 0;
    std::uint64_t UnpackSize = 0;
    std::uint32_t DosTime = 0;
    std::int64_t UnixTime = 0;
    std::uint8_t Attr = 0x20;
    std::uint16_t Crc = 0;
    std::string Name;               // UTF-8 with "/" separators; folders end with "/"
    bool HasUnixMode = false;
    std::uint16_t UnixMode = 0;
};

// Level 0 holds names of up to this many bytes.
constexpr std::size_t kMaxLevel0Name = 233;

// The header bytes: level 0 ("\" separators) when the name fits and no
// Unix mode is to be kept, else level 2 (name and folder extended headers,
// 0xFF separators, header CRC). Sizes must be below 4 GiB. The length
// depends only on the name and the mode, so a header written before the
// data can be rewritten in place with the final sizes, CRC and method.
std::string BuildHeader(const NewHeader& n);

}  // namespace lha
}  // namespace kv
