// The tar and GZIP family's row of the format table: tar archives, and GZIP
// and compress files (with or without a tar inside), their readers,
// extractors and writers.
#pragma once

#include "engine/format_registry.h"

namespace kv {

TFormatFamily TarGzipFamily();

}  // namespace kv
