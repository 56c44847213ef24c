// The BH family's row of the format table: BH archives (also behind a
// self-extractor stub: listed, extracted and tested, not rewritten), the
// directory reader, TUnBh and TBlakHole. Levels as for Deflate (-m0 stores,
// -m1/-m6/-m9 fast, normal, best); methods "store", "deflate" and "fuse".
#pragma once

#include "engine/format_registry.h"

namespace kv {

TFormatFamily BhFamily();

}  // namespace kv
