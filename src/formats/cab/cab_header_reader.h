// Listing of cabinets (atCab, atCabExe) by the directory reader.
#pragma once

#include <memory>

#include "engine/arctype.h"
#include "engine/ziptv.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeCabHeaderReader(TArcType type);

}  // namespace kv
