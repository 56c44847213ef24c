// Archive type detection. Every component runs it when ArchiveFile or
// ArcType is written: it looks at signatures, not extensions (".jar" is the
// one exception), finds archives behind executable stubs and records where
// the archive data starts, which the readers rely on later.
//
// Bounded work: at most 32 KiB from the start, 11 x 32 KiB in a signature
// scan, a few small reads of an executable's headers, plus what the ZIP
// end-record search reads (32 KiB from the end; up to 4 x 32 KiB from the
// start when it finds no directory), so opening a large non-archive stays
// fast.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/arctype.h"

namespace kv {

class TStream32;
class TDuvAvimon;

// What the spanned/split decision needs to know about the drive that holds
// an archive. examined=false means the drive could not be looked at.
struct TDriveInfo {
    bool examined = false;
    bool removable = false;
    std::string label;  // volume label, empty when none
};
using TDriveProbe = std::function<TDriveInfo(const std::string& path)>;

// The drive of path (or of the current folder for a relative path) as seen
// through /sys and /dev/disk/by-label. Folders on fixed disks, network and
// memory file systems are "not removable".
TDriveInfo ProbeDrive(const std::string& path);

enum class SigContext { Plain, Embedded };

// The signature classifier: a type for the 4 bytes at a candidate position
// (atNA when none). Types that fix their own start (the ARC stub at 7716)
// set start; the others leave it alone. "PK" central-record and split
// markers need the spanned/split decision, hence archivePath and probe.
TArcType ClassifySignature(const std::uint8_t sig[4], SigContext context, std::int64_t& start,
                           const std::string& archivePath, const TDriveProbe& probe);

// atZipMV unless the archive's drive is removable and labelled "PKBACK#..."
// (then atZipDS); atNA when the drive cannot be examined.
TArcType SpannedOrSplit(const std::string& archivePath, const TDriveProbe& probe);

// Detects the type of the archive open in stream (named archivePath) and
// stores the detection results in state (ArchiveStart, SfxAdjustment,
// HeaderState, EndRecord, FirstCentral, ArchiveFileDate, FileSize). The
// stream position is restored. An exception out of the ZIP end-record
// search is passed on; the component then takes the type as atUnsupported.
TArcType DetectArchiveType(TStream32& stream, const std::string& archivePath, TDuvAvimon& state,
                           const TDriveProbe& probe = {});

// Whether detection ever reports the type (the classifier table, the stub
// probes and the special rules); the format registry's test checks every
// registered type against it.
bool DetectionReports(TArcType type);

// String resources 1..7 of a Windows executable (empty strings where a
// resource is missing); false when the file has no readable string table.
// Only the first 5 characters of each are kept, as detection needs no more.
bool ReadExeStringResources(TStream32& stream, std::int64_t fileSize, std::string out[7]);

}  // namespace kv
