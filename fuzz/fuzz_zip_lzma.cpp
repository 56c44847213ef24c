// ZIP's lzma method through its library (see fuzz_library_codec.h).
#include "fuzz_library_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzLibraryCodec(kv::kZipMethodLzma, data, size);
}
