// The row of ARC, PAK and ZOO archives in the format table: ARC and PAK
// (also behind a self-extractor stub) and ZOO are listed, extracted and
// tested (TUnArc, TUnZoo). Nothing writes them: ".arc", ".pak" and ".zoo"
// name no new archive, and a new archive so named is refused rather than
// written as another kind.
#pragma once

#include "engine/format_registry.h"

namespace kv {

TFormatFamily ArcZooFamily();

}  // namespace kv
