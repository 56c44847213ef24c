// ZIP's bzip2 method through its library (see fuzz_library_codec.h).
#include "fuzz_library_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return FuzzLibraryCodec(kv::kZipMethodBzip2, data, size);
}
