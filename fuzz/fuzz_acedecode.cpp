// The ACE decoder on its own (ACE 1.0, and ACE 2.0 with its modes): two
// bytes of the first file's size, two of a second, solid file's size, then
// the packed data, read as the first file and (what it left) as the second.
// It must end, never crash, and hand on exactly the file's size when it
// says Ok.
#include <cstdint>
#include <cstring>

#include "formats/external/ace/ace_lz77.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint64_t sizes[2] = {static_cast<std::uint64_t>(data[0] | (data[1] << 8)),
                                    static_cast<std::uint64_t>(data[2] | (data[3] << 8))};
    data += 4;
    size -= 4;
    static kv::ace::TLz77Decoder decoder;
    decoder.Reset();
    std::size_t pos = 0;
    kv::ace::PullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = m < size - pos ? m : size - pos;
        std::memcpy(b, data + pos, n);
        pos += n;
        return n;
    };
    for (int file = 0; file < 2; ++file) {
        std::uint64_t produced = 0;
        kv::ace::SinkFn sink = [&](const std::uint8_t*, std::size_t n) {
            produced += n;
            return true;
        };
        const kv::ace::DecodeResult r = decoder.Decode(pull, sink, sizes[file], file == 1);
        if (r == kv::ace::DecodeResult::Ok && produced != sizes[file]) __builtin_trap();
        if (produced > sizes[file]) __builtin_trap();
    }
    return 0;
}
