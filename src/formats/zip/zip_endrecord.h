// Finding a ZIP archive's end record and central directory. Runs during type
// detection; its results tell the lister which walk to take.
#pragma once

#include <cstdint>

#include "formats/zip/zip_records.h"

namespace kv {
class TDuvAvimon;
class TStream32;
}  // namespace kv

namespace kv::zip {

// How far back from the end of the file the end record is looked for: the
// longest comment the format allows behind the longest end record.
inline constexpr std::int64_t kEndSearchWindow = 65535 + kLargeEndRecordSize;
// The size of each of the (at most kLocalScanWindows) windows searched from
// the start for a local header when no central directory is found.
inline constexpr std::int64_t kLocalScanWindow = 32768;
inline constexpr int kLocalScanWindows = 4;

struct EndSearch {
    // Central directory position (state bit 2), the first local header found
    // by the fallback scan (state 1), or -1.
    std::int64_t ArchiveStart = -1;
    std::uint8_t HeaderState = 0;  // hsEnd | hsZip64Loc | hsZip64End | hsCentral | hsLocal
    EndRecord End;                 // with ZIP64 values filled in
    std::uint8_t FirstCentral[kCentralHeaderSize] = {};  // deciphered when it was "PL"
    // Recorded offsets minus real positions; subtract it from every local
    // header offset. Non-zero for archives glued behind a stub (or junk)
    // without their offsets being rewritten.
    std::int64_t SfxAdjustment = 0;
    // A header-encrypted central header that did not make sense once
    // deciphered: the archive is unreadable (ArchiveStart is -1).
    bool BadEncryptedHeader = false;
};

// The search itself; reads only through s (position left anywhere). Reads are
// clamped to fileSize; a read error of the stream is thrown as EStreamError.
EndSearch SearchEndRecord(TStream32& s, std::int64_t fileSize);

// Runs SearchEndRecord and stores its results in c.ArchiveStart,
// c.HeaderState, c.EndRecord, c.FirstCentral and c.SfxAdjustment. An
// undecipherable "PL" directory reports 25114 through c.DoError. Returns true
// when something to walk was found (ArchiveStart >= 0).
bool FindEndRecord(TStream32& s, std::int64_t fileSize, TDuvAvimon& c);

}  // namespace kv::zip
