// The ARC/PAK and ZOO part of the directory reader.
//
// ARC and PAK: the headers from the first one detection found; folders
// (method 30) are listed only with ShowEmptyDirs, their entries under the
// folder's name. PAK archives show PAK's method names.
// ZOO: the archive header, then the chain of directory entries; the
// entries' comments fill FileComment. A file whose header offsets do not
// agree lists nothing and is reported with 25114.
//
// Errors end the walk, the entries before stay listed: 25114 ("Bad file
// header") for a header that cannot be one (no ARC mark, an unknown header
// type, a ZOO entry without its tag, a ZOO chain that comes back to an
// entry), 25176 ("Unexpected end of file") for a header cut off by the end
// of the file or an ARC entry whose data run past it. A ZOO entry whose data
// run past the end is reported with 25176 too, but the chain goes on: the
// data lie apart from it.
#pragma once

#include <memory>
#include <string>

#include "engine/arctype.h"
#include "engine/ziptv.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeArcZooHeaderReader(TArcType type);

namespace arc {
struct Header;
}
namespace zoo {
struct Entry;
}
class TDuvAvimon;
bool IsPakType(TArcType t);
// The current-entry record of a component from a header.
void FillArcRecord(TDuvAvimon& c, const arc::Header& h, bool pak);
void FillZooRecord(TDuvAvimon& c, const zoo::Entry& e, std::string comment);

}  // namespace kv
