// The BH family's part of the directory reader: walks the headers from the
// first one detection found. Folder entries are listed only with
// ShowEmptyDirs, as for ZIP.
//
// Errors (the entries before them stay listed):
//   25176  a header or name cut off by the end of the file, or an entry
//          whose data run past it (that entry is listed, the walk ends);
//   25114  bytes that are no header before the end of the file (a warning:
//          what was listed is right, the rest cannot be found);
//   25245  an entry whose name is 256 bytes or longer is left out (a
//          warning); the walk goes on behind it.
#pragma once

#include <memory>

#include "engine/arctype.h"
#include "engine/ziptv.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeBhHeaderReader(TArcType type);

namespace bh {
struct Header;
}
class TDuvAvimon;
// The current-entry record of a component from a BH header: sizes without
// the 12-byte cipher header, the method's name by the flags byte.
void FillBhRecord(TDuvAvimon& c, const bh::Header& h);

}  // namespace kv
