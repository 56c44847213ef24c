// The ACE family's part of the directory reader: walks the headers of an
// ACE archive itself, without the decoder library, and of the volumes that
// follow it (x.ace, x.c00, x.c01 ...).
//
// A file split over volumes is listed once, at its last piece, with the
// packed sizes of all its pieces; pieces continued from a volume before the
// one opened are not listed. Folders are listed only with ShowEmptyDirs.
// Names are OEM text (translated with TranslateOemChar). The CRC shown is
// the ordinary CRC-32 of the data (ACE stores it inverted).
//
// Errors (the entries before them stay listed): 25114 for a header that
// fails its checks, 25176 for a header or an entry's data cut off by the
// end of the file, 25236 for a volume whose archive header cannot be read,
// 25192 for a missing volume a split file needs.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/arctype.h"
#include "engine/oem.h"
#include "engine/ziptv.h"
#include "formats/external/ace_headers.h"
#include "formats/external/split_files.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeAceHeaderReader(TArcType type);

class TDuvAvimon;
using TAceFile = ext::SetFile<ace::Entry>;

std::string AceDisplayName(const ace::Entry& e, bool translateOem, OemCodePage cp);
void FillAceRecord(TDuvAvimon& c, const TAceFile& f, const ace::ArchiveInfo& info, OemCodePage cp);

}  // namespace kv
