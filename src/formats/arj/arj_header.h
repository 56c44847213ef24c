// ARJ headers: reading one header (the main header of a volume or a file
// header) into a record, the walk from header to header, the method names,
// the naming rule of volumes, and how a header's time and access mode are
// meant, which depends on the system that wrote it.
//
// Layout (integers little-endian):
//   0   id 0x60 0xEA
//   2   basic header size B (0: the end of the archive)
//   4   B bytes: the fixed part (first header size F, archiver version,
//       minimum version, host, flags, method, file type, password
//       modifier, time, packed size, unpacked size, CRC-32 of the data,
//       file-spec position, access mode, host data; F >= 34 adds the
//       position of a continued piece in its file), then the name and the
//       comment, each ending with a NUL
//   4+B CRC-32 of the basic header
//   8+B extended headers: each a 16-bit size, that many bytes and their
//       CRC-32, until a size of 0
// File data follow the extended headers.
//
// Walk results: Ok; End (a basic header size of 0); Truncated (the header
// or its extended headers run past the end of the file); Bad (no id, a size
// beyond what a header can have, a fixed part too short for its fields, a
// header CRC that does not match). Every header moves the walk forward.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/oem.h"

namespace kv {

class TReadWindow;

namespace arj {

constexpr std::size_t kFixedPart = 30;         // fields from offset 4 up to the host data
constexpr std::size_t kMaxBasicHeader = 2600;  // larger sizes are never written
constexpr std::size_t kMaxExtendedChain = 1 << 20;

enum Flag : std::uint8_t {
    kGarbled = 0x01,
    kVolume = 0x04,     // the file (main header: the set) goes on in the next volume
    kContinued = 0x08,  // the piece continues a file begun in the previous volume
    kPathSym = 0x10,    // "/" separators were written
};

enum FileType : std::uint8_t { ftBinary = 0, ftText = 1, ftMain = 2, ftDir = 3, ftLabel = 4 };

enum Host : std::uint8_t { hostDos = 0, hostUnix = 2, hostOs2 = 5, hostWin95 = 10, hostWin32 = 11 };

struct Header {
    std::int64_t Pos = 0;       // of the id
    std::int64_t DataPos = 0;   // first packed byte
    std::int64_t Next = 0;      // the next header
    std::uint16_t BasicSize = 0;
    std::uint8_t FirstSize = 0;
    std::uint8_t Version = 0;
    std::uint8_t MinVersion = 0;
    std::uint8_t HostOs = 0;
    std::uint8_t Flags = 0;
    std::uint8_t Method = 0;
    std::uint8_t Type = 0;
    std::uint8_t PasswordModifier = 0;
    std::uint32_t Time = 0;     // as stored (see TimeOf)
    std::uint64_t PackSize = 0;
    std::uint64_t UnpackSize = 0;
    std::uint32_t Crc = 0;
    std::uint16_t Mode = 0;     // access mode as stored (see AttrOf)
    bool HasPiecePos = false;
    std::uint32_t PiecePos = 0; // where a continued piece starts in its file
    std::string Name;           // UTF-8, "/" separators
    std::string Comment;

    bool IsMain() const { return Type == ftMain; }
    bool IsDir() const { return Type == ftDir; }
    bool IsLabel() const { return Type == ftLabel; }
    bool IsFile() const { return Type == ftBinary || Type == ftText; }
    bool Garbled() const { return (Flags & kGarbled) != 0; }
    bool GoesOn() const { return (Flags & kVolume) != 0; }
    bool Continues() const { return (Flags & kContinued) != 0; }
};

enum class Parse { Ok, End, Truncated, Bad };

// Reads the header at pos. Names of archives written on Unix are taken as
// they are when they are UTF-8; others are read in code page cp (byte for
// byte without translateOem). why gets a short reason for Truncated and
// Bad.
Parse ReadHeader(TReadWindow& win, std::int64_t pos, OemCodePage cp, bool translateOem, Header& h,
                 std::string* why = nullptr);

// "Stored", "Most", "2nd Most", "2nd Fast", "Fastest"; "<Dir>" for a
// folder; "Unsupported" for anything else.
std::string_view MethodName(const Header& h);
// Decodable: methods 0 to 4, except method 4 of archiver version 1 (whose
// method 4 was another coder).
bool MethodKnown(const Header& h);
// Extraction needs a newer program than this one stands for.
inline bool VersionTooNew(const Header& h) { return h.MinVersion > 3; }

// The entry's time: Unix seconds when the writer ran on Unix (host 2
// stores them so), else a local DOS date-time.
struct Times {
    std::uint32_t Dos = 0;
    bool HasUnix = false;
    std::int64_t Unix = 0;
};
Times TimeOf(const Header& h);

// The entry's attributes in the common record's form: a Unix writer's mode
// in the high 16 bits (file type and permission bits; the DOS read-only and
// folder bits beside it), the DOS attribute byte from DOS, OS/2 and Windows
// writers, 0 (nothing to restore) from other systems.
struct Attributes {
    std::uint32_t External = 0;
    bool Unix = false;
};
Attributes AttrOf(const Header& h);

// The volume after `current` in a set: x.arj -> x.a01, x.a01 -> x.a02 ...
// x.a99 -> x.100 (the letter's case follows the current name).
std::string NextVolumeName(const std::string& current);

}  // namespace arj
}  // namespace kv
