// ARC's dynamic LZW (method 8: 12 bits after a width byte, run-length;
// method 9: 13 bits); the first byte picks the method, the rest is as in
// fuzz_arc_decoder.h.
#include "fuzz_arc_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    return FuzzArcDecoder(8 + data[0] % 2, data + 1, size - 1);
}
