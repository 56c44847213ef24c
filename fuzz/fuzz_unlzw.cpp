// The compress decoder on arbitrary bytes (the magic is put in front so
// every input reaches the code stream): it must end with a result, never
// crash or write out of bounds.
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/codec/unlzw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in("\x1f\x9d", 2);
    in.append(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    std::uint64_t total = 0;
    kv::TUnLzw d;
    d.Decode(
        [&](std::uint8_t* b, std::size_t m) {
            const std::size_t n = std::min({m, in.size() - at, std::size_t{1000}});
            std::memcpy(b, in.data() + at, n);
            at += n;
            return n;
        },
        [&](const std::uint8_t*, std::size_t n) {
            total += n;
            return total < (64u << 20);
        });
    return 0;
}
