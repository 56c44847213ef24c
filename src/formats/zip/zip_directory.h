// Walking a ZIP archive's headers: the central directory (normal case) or the
// local headers (damaged archives), one entry at a time, plus the naming of
// split and spanned volumes.
//
// Walks never read past fileSize, stop at the first record of another kind,
// and survive any lengths a hostile archive may claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/oem.h"
#include "formats/zip/zip_records.h"

namespace kv {
class TStream32;
}

namespace kv::zip {

// One header as walked. Header-encrypted records and their names are
// already deciphered; sizes and offset are widened by the extra fields.
struct DirEntry {
    std::int64_t HeaderPos = 0;    // of this header in the file
    std::int64_t NextPos = 0;      // where the next header would be
    bool Central = true;           // from the central directory (else a local header)
    bool HeaderEncrypted = false;  // "PL"/"PN" record
    // Central: version made by. Local: the version needed, which is what a
    // local walk shows in its place.
    std::uint16_t VersionMadeBy = 0;
    std::uint16_t VersionNeeded = 0;
    std::uint16_t Flags = 0;
    std::uint16_t Method = 0;
    std::uint32_t DosDate = 0;
    std::uint32_t Crc = 0;
    std::uint64_t CompressedSize = 0;  // with the 12-byte encryption header
    std::uint64_t UncompressedSize = 0;
    std::uint64_t LocalOffset = 0;     // as recorded (central only; local: HeaderPos)
    std::uint16_t DiskStart = 0;
    std::uint16_t InternalAttr = 0;
    std::uint32_t ExternalAttr = 0;
    std::string RawName;      // stored bytes
    std::string Extra;        // the extra area as stored
    ExtraInfo Extras;
    std::string UnicodeName;  // UTF-8 from 0x7075 when it matches RawName's CRC, else empty
    std::uint16_t CommentLength = 0;  // stored length
    std::string Comment;      // at most the walk's comment buffer size

    // Local headers of entries written with a data descriptor: the sizes and
    // CRC above came from the descriptor found after the data.
    bool FromDescriptor = false;
    // A local header whose sizes are only in a data descriptor that could not
    // be found: where its data ends is unknown, so it cannot be extracted.
    bool SizesUnknown = false;

    bool Encrypted() const { return Flags & kFlagEncrypted; }
    bool Utf8() const { return Flags & kFlagUtf8; }
    // The high 16 bits of ExternalAttr hold a Unix mode (Unix and macOS
    // hosts that wrote one).
    bool HasUnixMode() const;
    // A folder: a name ending in a separator; else, where the entry carries
    // a Unix mode, that mode says so; else the DOS folder attribute.
    bool IsDirectory() const;
    // The DOS volume-label attribute of an entry without a Unix mode.
    bool IsVolumeLabel() const;
};

enum class WalkEnd : std::uint8_t {
    EndOfData,    // no room left in the file for another signature
    OtherRecord,  // a record of another kind (the end record, junk ...)
    Truncated,    // a header (or its name and extra) runs past the end of the file
    Descriptor,   // local walk: an entry whose sizes are only in a data descriptor
    Stopped,      // the callback returned false
    ReadError,    // the stream failed
};

struct WalkResult {
    WalkEnd End = WalkEnd::EndOfData;
    std::size_t Entries = 0;      // entries passed to the callback
    std::int64_t NextPos = 0;     // where the walk stopped
};

// Called once per entry; return false to stop. The entry object is reused
// between calls, so copy what must be kept.
using EntryCallback = std::function<bool(const DirEntry&)>;

// Walks central headers from start. centralSize (0 when unknown) lets the
// whole directory come in with one read; a size beyond the file is not
// trusted. Entry comments are kept up to commentBufSize bytes
// (ZipCmntBufSize); the walk skips the rest.
WalkResult WalkCentralDirectory(TStream32& s, std::int64_t fileSize, std::int64_t start, std::uint64_t centralSize,
                                const EntryCallback& onEntry, std::size_t commentBufSize = 32000);

// Walks local headers from start (a leading split marker is skipped). The
// next header is expected right after the entry's data. An entry flagged
// with a data descriptor and no compressed size takes its sizes and CRC from
// its descriptor (FromDescriptor), which is looked for after the data; the
// walk goes on after it. When none is found the entry is reported with
// SizesUnknown and the walk ends (WalkEnd::Descriptor).
WalkResult WalkLocalHeaders(TStream32& s, std::int64_t fileSize, std::int64_t start, const EntryCallback& onEntry);

// Reads the local header at pos into e (name, extra, sizes; a data
// descriptor is looked for as the walk does). False when no plausible local
// header is there: a known method, a name without NUL bytes, and name,
// extra and data (when its size is known) inside limit.
bool ReadLocalEntry(TStream32& s, std::int64_t fileSize, std::int64_t pos, std::int64_t limit, DirEntry& e);

// Whether names written on the entry's host are OEM text. DOS, OS/2 and
// Windows tools write names in the OEM code page; Unix and the other hosts
// write bytes of their own locale, which today is UTF-8.
bool HostUsesOemNames(std::uint16_t versionMadeBy);

// The name to show, in UTF-8 with "/" separators: the Unicode path extra
// when present, the raw name when flagged UTF-8 (and valid), the raw name when
// a non-OEM host wrote valid UTF-8, else the raw name read in the OEM page
// when translateOem, or as Latin-1 when not.
std::string EntryDisplayName(const DirEntry& e, bool translateOem, OemCodePage cp);

// MethodName of the entry; an AES entry (method 99) shows the method named in
// its AES extra field.
std::string EntryMethodName(const DirEntry& e);

// File of volume `volume` (1-based) of a split archive of diskCount disks:
// the archive's extension replaced by ".z01" .. ".z99", ".z100" ...; the last
// volume (volume >= diskCount) is the archive itself.
std::string SplitVolumeName(std::string_view archiveName, int volume, int diskCount);

// Volume label of spanned disk `disk` (0-based): "PKBACK# 001" ...
std::string SpannedVolumeLabel(int disk);

}  // namespace kv::zip
