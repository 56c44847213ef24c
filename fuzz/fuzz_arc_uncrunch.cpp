// ARC's static LZW (methods 5 to 7: old and new hash, with and without
// run-length); the first byte picks the method, the rest is as in
// fuzz_arc_decoder.h.
#include "fuzz_arc_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    return FuzzArcDecoder(5 + data[0] % 3, data + 1, size - 1);
}
