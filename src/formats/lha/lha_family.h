// The LHA family's row of the format table: LHA and LZH archives (also
// behind a self-extractor stub: listed, extracted and tested, not
// rewritten), the directory reader, TUnLha and TLha.
#pragma once

#include "engine/format_registry.h"

namespace kv {

TFormatFamily LhaFamily();

}  // namespace kv
