// ZOO's LZW (method 1), see fuzz_arc_decoder.h.
#include "fuzz_arc_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzArcDecoder(0, data, size);
}
