// RAR headers: the walk over the blocks of one volume, for both layouts in
// use. Shared by the directory reader, TUnRar's scan and the RAR library
// (which checks every header here before its decoder sees the archive), so
// it depends on nothing but the C++ library and zlib.
//
// RAR 1.5 to 4.x ("Rar!" 1A 07 00): a 7-byte marker, the archive header
// (type 0x73, 13 bytes and more), then blocks. Every block starts with
//   0 header CRC (low 16 bits of the CRC-32 of bytes 2 .. size-1)
//   2 type, 3 flags (16 bits), 5 header size (16 bits)
// and, with flag 0x8000, a 32-bit size of the data that follow the header.
// File blocks (0x74):
//   7 packed size, 11 unpacked size (low 32 bits), 15 host system,
//   16 CRC-32 of the file, 20 DOS date-time, 24 version needed,
//   25 method ('0' .. '5'), 26 name length, 28 attributes,
//   32 high packed and unpacked words (flag 0x0100), then the name
//   (flag 0x0200: OEM name, a zero byte and the packed Unicode form), the
//   salt (0x0400) and the extended times (0x1000).
// File flags: 0x0001 continued from the previous volume, 0x0002 goes on in
// the next, 0x0004 encrypted, 0x0010 solid, 0x00E0 all set: a folder.
// The end block (0x7B) ends the volume; its flag 0x0001 says another
// volume follows. Other blocks (comments, sub-blocks, recovery data) are
// passed over by their sizes.
//
// RAR 5 ("Rar!" 1A 07 01 00): headers of
//   CRC-32 (4 bytes, over what follows up to the end of the header),
//   header size (variable-length integer, "vint": 7 bits a byte, low
//   first), type, flags, [extra area size], [data size], type fields,
//   extra records
// Types: 1 archive, 2 file, 3 service (comments, recovery, ...), 4 header
// encryption (nothing after it can be read without the password), 5 end.
// Header flags: 0x01 extra area, 0x02 data area, 0x08 data continued from
// the previous volume, 0x10 data go on in the next.
//
// Every header is checked before it is believed: its CRC, sizes that fit
// the header and the file, vints of at most 10 bytes, a header of at most
// 2 MiB. A header that fails is Bad and ends the walk; one cut off by the
// end of the file is Truncated. Data that run past the end of the file are
// the caller's to notice (Entry::Next > size).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kv::rar {

// Bytes of the volume: a pointer to len bytes at pos, valid until the next
// call, or null when they run past the end.
using Source = std::function<const std::uint8_t*(std::int64_t pos, std::size_t len)>;

enum class Format : std::uint8_t { None, Rar4, Rar5 };

// The marker at pos, if any.
Format MarkerAt(const Source& src, std::int64_t pos);

enum class Status : std::uint8_t {
    Ok,
    End,        // the end block, or the end of the file between headers
    Truncated,  // a header cut off by the end of the file
    Bad,        // a header that fails its checks
    Encrypted,  // RAR 5 headers are encrypted: nothing more can be read
};

enum Host : std::uint8_t { hostDos = 0, hostOs2 = 1, hostWin32 = 2, hostUnix = 3, hostMac = 4, hostBeos = 5 };

enum class Link : std::uint8_t { None, Symlink, WinSymlink, Junction, HardLink, FileCopy };

struct Entry {
    std::int64_t HeaderPos = 0;
    std::int64_t DataPos = 0;
    std::int64_t Next = 0;       // the next header
    std::uint32_t Flags = 0;     // block flags (RAR 4) or header flags (RAR 5)
    Format Layout = Format::None;
    // UTF-8 with "/" separators, unless NameIsOem: then the stored bytes
    // (with "/" separators) in the writer's OEM code page.
    std::string Name;
    bool NameIsOem = false;
    std::uint64_t PackSize = 0;      // of this volume's piece
    std::uint64_t UnpSize = 0;
    bool UnpSizeKnown = true;
    std::uint8_t HighSize[8] = {};   // RAR 4: the high size words as stored
    bool HasCrc = true;
    std::uint32_t Crc = 0;           // of the whole file (in the last piece)
    std::uint32_t DosTime = 0;       // local DOS date-time
    bool HasUnixTime = false;        // RAR 5: the exact time is known
    std::int64_t UnixTime = 0;
    std::uint8_t HostOs = hostDos;   // RAR 5 hosts mapped: Windows 2, Unix 3
    std::uint32_t Attr = 0;          // as stored: DOS/Windows bits or a Unix mode
    std::uint8_t UnpVer = 0;         // 15 .. 29 for RAR 4, 50 or 70 for RAR 5
    std::uint8_t Method = 0;         // 0 stored .. 5 best
    std::uint32_t DictKB = 0;
    bool SplitBefore = false;
    bool SplitAfter = false;
    bool Encrypted = false;
    bool Solid = false;
    bool Directory = false;
    Link LinkType = Link::None;      // RAR 5 redirection (RAR 4 symlinks: IsUnixSymlink)
    std::string LinkTarget;          // UTF-8, as stored
    bool LinkTargetIsDir = false;

    // A RAR 4 symbolic link of a Unix writer: its target is the file data.
    bool IsUnixSymlink() const { return HostOs == hostUnix && (Attr & 0xF000) == 0xA000; }
    bool IsLink() const { return LinkType != Link::None || IsUnixSymlink(); }
};

struct ArchiveInfo {
    Format Layout = Format::None;
    std::int64_t Start = 0;       // of the marker
    bool Volume = false;          // one volume of a set
    bool FirstVolume = false;     // known to be the first
    bool NewNumbering = false;    // name.partN.rar
    bool Solid = false;
    bool Locked = false;
    bool HeadersEncrypted = false;
    bool Recovery = false;
    bool Comment = false;
    int VolumeNumber = -1;        // when the archive header says
    bool EndSeen = false;
    bool MoreVolumes = false;     // the end block says another volume follows
};

class Walker {
public:
    Walker(Source src, std::int64_t fileSize) : src_(std::move(src)), size_(fileSize) {}
    // Reads the marker at start and the archive header.
    Status Begin(std::int64_t start, std::string& why);
    // The next file (or folder) entry of the volume; other blocks are
    // passed over.
    Status Next(Entry& e, std::string& why);
    const ArchiveInfo& Info() const { return info_; }
    std::int64_t Position() const { return pos_; }

private:
    Status Next4(Entry& e, std::string& why);
    Status Next5(Entry& e, std::string& why);
    Status Begin4(std::string& why);
    Status Begin5(std::string& why);

    Source src_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
    ArchiveInfo info_;
};

// Decodes a RAR 4 packed Unicode name (what follows the zero byte after the
// OEM name) into UTF-8.
std::string DecodeUnicodeName(std::string_view oemName, std::string_view packed);

// "Stored", "Fastest", "Fast", "Normal", "Good", "Best".
std::string_view MethodName(std::uint8_t method);

// The volume after `current`: name.part01.rar -> name.part02.rar (the
// width kept), x.rar -> x.r00, x.r99 -> x.s00, x.exe -> x.r00 (the case
// of the letters follows the name).
std::string NextVolumeName(const std::string& current);

// A local DOS date-time of a Unix time (0 for times a DOS date cannot hold).
std::uint32_t DosTimeOf(std::int64_t unixTime);

}  // namespace kv::rar
