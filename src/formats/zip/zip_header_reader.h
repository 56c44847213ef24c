// The ZIP family's part of the directory reader: the central directory, or
// the local headers of an archive whose directory is damaged (when the
// OnCorruptZipHeader handler allows that walk).
#pragma once

#include <memory>

#include "engine/arctype.h"
#include "engine/ziptv.h"

namespace kv {

std::unique_ptr<THeaderReader> MakeZipHeaderReader(TArcType type);

}  // namespace kv
