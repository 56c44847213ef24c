// Arbitrary bytes behind a RAR 1.5-4.x marker, listed by the directory
// reader (our own walk of the blocks, no library). It must end and never
// crash; every listed entry's header must lie inside the file (an entry
// whose data run past the end is listed, its header is not made up).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_list_support.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t kMarker[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
    std::vector<std::uint8_t> bytes(kMarker, kMarker + 7);
    bytes.insert(bytes.end(), data, data + size);
    kvfuzz::MemFile f(bytes.data(), bytes.size());
    if (f.path().empty()) return 0;
    kvfuzz::ListHeadersInside(f.path(), kv::atRar, bytes.size());
    return 0;
}
