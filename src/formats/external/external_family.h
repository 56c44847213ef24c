// The rows of the format table for the two families decoded through
// run-time libraries: RAR and ACE archives, also behind a self-extractor
// stub. Both are listed by our own header walks; nothing here writes
// them, so ".rar" and ".ace" name no new archive (a new archive so named is
// refused rather than written as another kind).
#pragma once

#include "engine/format_registry.h"

namespace kv {

TFormatFamily RarFamily();
TFormatFamily AceFamily();

}  // namespace kv
