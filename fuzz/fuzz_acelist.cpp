// Arbitrary bytes as an ACE archive ("**ACE**" put at offset 7), listed by
// the directory reader (our own walk of the blocks, no library). It must
// end and never crash; every listed entry's header must lie inside the file
// (an entry whose data run past the end is listed, its header is not made
// up).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_list_support.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() < 14) bytes.resize(14);
    std::memcpy(bytes.data() + 7, "**ACE**", 7);
    kvfuzz::MemFile f(bytes.data(), bytes.size());
    if (f.path().empty()) return 0;
    kvfuzz::ListHeadersInside(f.path(), kv::atAce, bytes.size());
    return 0;
}
