// The one list of extractors: which component extracts (and tests) which
// archive type. Formats add themselves here as they land.
#pragma once

#include <memory>

#include "engine/arctype.h"
#include "engine/extract.h"

namespace kv {

// A fresh extractor for the type, or null when none exists (yet).
std::unique_ptr<TUnBase> CreateExtractor(TArcType type);

}  // namespace kv
