// ARC's squeezed entries (method 4: Huffman tree, then run-length), see
// fuzz_arc_decoder.h.
#include "fuzz_arc_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzArcDecoder(4, data, size);
}
