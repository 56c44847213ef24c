// Type detection of arbitrary bytes: must classify or give up, never crash.
#include <cstdint>

#include "engine/ziptv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvfuzz::MemFile f(data, size);
    if (f.path().empty()) return 0;
    kv::TZipTV reader;
    reader.SetArchiveFile(f.path());
    (void)reader.ArcType();
    return 0;
}
