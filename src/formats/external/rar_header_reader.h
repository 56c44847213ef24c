// The RAR family's part of the directory reader: walks the headers of a
// RAR archive itself, without the decoder library, for both header layouts
// (RAR 1.5 to 4.x and RAR 5), and of the volumes that follow it by the
// naming rule (x.rar, x.r00 ... or x.part1.rar, x.part2.rar ...).
//
// A file split over volumes is listed once, at its last piece, with the
// packed sizes of all its pieces and the CRC of the whole file; pieces
// continued from a volume before the one opened are not listed. Folders are
// listed only with ShowEmptyDirs. Names: RAR 5 and Unicode names as they
// are; others are OEM text (translated with TranslateOemChar) unless a Unix
// writer stored them as UTF-8.
//
// Errors (the entries before them stay listed): 25114 ("Bad file header")
// for a header that fails its checks (CRC included), 25176 ("Unexpected end
// of file") for a header or an entry's data cut off by the end of the file,
// 25236 for a volume whose marker or archive header cannot be read, 25192
// ("File not found") for a missing volume a split file needs, 25244 for an
// archive whose headers are encrypted (they cannot be read here).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/arctype.h"
#include "engine/oem.h"
#include "engine/ziptv.h"
#include "formats/external/rar_headers.h"
#include "formats/external/split_files.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeRarHeaderReader(TArcType type);

class TDuvAvimon;
using TRarFile = ext::SetFile<rar::Entry>;

// The entry's name as the program shows it ("/" separators, no trailing
// "/").
std::string RarDisplayName(const rar::Entry& e, bool translateOem, OemCodePage cp);
// The current-entry record of a component from a file of the set.
void FillRarRecord(TDuvAvimon& c, const TRarFile& f, OemCodePage cp);
// Attributes in the common record's form: a Unix writer's mode in the high
// 16 bits with 0x10 (folder) or 0x20 beside it; the stored DOS/Windows
// attributes otherwise.
std::uint32_t RarExternalAttr(const rar::Entry& e);

}  // namespace kv
