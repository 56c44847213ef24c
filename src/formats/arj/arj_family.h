// The ARJ family's row of the format table: ARJ archives and volume sets,
// also behind a self-extractor stub; listed, extracted and tested (TUnARJ).
// Nothing writes ARJ: ".arj" names no new archive, and a new archive so
// named is refused rather than written as another kind.
#pragma once

#include "engine/format_registry.h"

namespace kv {

TFormatFamily ArjFamily();

}  // namespace kv
