// The LZH block decoder with the kLzhLh6 set (see fuzz_lh_block.h).
#include "fuzz_lh_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzLzhBlock(kv::kLzhLh6, data, size);
}
