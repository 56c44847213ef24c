// The LZH block decoder with the kLzhArj set (see fuzz_lh_block.h).
#include "fuzz_lh_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzLzhBlock(kv::kLzhArj, data, size);
}
