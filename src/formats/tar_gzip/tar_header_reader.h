// The tar and GZIP family's part of the directory reader.
//
// A tar archive is listed in one forward walk (tar_walk.h): files, links
// (shown as files) and, with ShowEmptyDirs, folders; devices and FIFOs are
// left out. The walk ends quietly at the end of the archive; a header that
// is not one before the end marker (25114) or data cut short (25176) are
// reported, after the entries that could be listed.
//
// A GZIP or compress file holding a tar lists the tar's entries, decoded as
// they are listed. Any other one is a single entry named by its FNAME (last
// component) or by the archive's name less its extension, dated by the
// member's time (a compress file, or a member without one: the file's own
// date). Files up to 16 MiB are decoded for their true size and CRC-32;
// larger ones show the trailer's (as gzip -l does).
#pragma once

#include <memory>

#include "engine/arctype.h"
#include "engine/ziptv.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeTarHeaderReader(TArcType type);

}  // namespace kv
