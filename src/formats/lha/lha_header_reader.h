// The LHA family's part of the directory reader: walks the headers from the
// first one detection found. Folder entries ("-lhd-") are listed only with
// ShowEmptyDirs, as for ZIP. A header that cannot be read ends the walk
// with 25114 ("Bad file header"), one cut off by the end of the file, or an
// entry whose data run past it, with 25176 ("Unexpected end of file"): the
// entries before it stay listed.
#pragma once

#include <memory>

#include "engine/arctype.h"
#include "engine/ziptv.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeLhaHeaderReader(TArcType type);

// The current-entry record of a component from an LHA header.
namespace lha {
struct Header;
}
class TDuvAvimon;
void FillLhaRecord(TDuvAvimon& c, const lha::Header& h);

}  // namespace kv
