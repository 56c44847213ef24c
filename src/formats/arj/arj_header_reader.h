// The ARJ family's part of the directory reader: walks the main header and
// the file headers of the archive and, for a volume set, of the volumes
// that follow it by the naming rule (x.arj, x.a01, x.a02 ...). A file split
// over volumes is listed once, when its last piece is read, with the sizes
// of all its pieces added up and no CRC (there is none of the whole file;
// each piece's own is checked on extraction); pieces continued from a
// volume before the one opened are not listed. Folder entries are listed
// only with ShowEmptyDirs, volume labels never.
//
// Errors (the entries before them stay listed): 25114 ("Bad file header")
// for a header that cannot be read or a first header that is not a main
// header, 25176 ("Unexpected end of file") for one cut off by the end of
// the file or an entry whose data run past it, 25192 ("File not found")
// for a missing volume of the set.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/arctype.h"
#include "engine/ziptv.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeArjHeaderReader(TArcType type);

namespace arj {
struct Header;
}
class TDuvAvimon;
// The current-entry record of a component from an ARJ header; a split
// file's sizes are those of all its pieces (its CRC is then 0).
void FillArjRecord(TDuvAvimon& c, const arj::Header& h, std::uint64_t packSize, std::uint64_t unpackSize,
                   bool split);

}  // namespace kv
