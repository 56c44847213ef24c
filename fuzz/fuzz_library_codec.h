// Body of the targets for ZIP methods 12, 14, 93 and 95: the first three
// bytes give the entry's size (at most 1 MiB), the fourth the size of the
// pieces the input comes in and, in its top bit, method 14's end-marker
// flag; the rest is the packed data. The decoder must stop without handing
// on more than it was let (the sink refuses past the size), whatever the
// stream asks for, within the memory it is given.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "formats/codec/library_codecs.h"

inline int FuzzLibraryCodec(std::uint16_t method, const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static kv::TLibraryCodecs codecs;
    codecs.MemoryLimit = 64u << 20;
    const std::uint64_t want = data[0] | (data[1] << 8) | ((data[2] & 0x0F) << 16);
    const std::size_t piece = (data[3] & 0x7F) + 1;
    const std::uint16_t flags = (data[3] & 0x80) ? kv::kZipFlagLzmaEos : 0;
    data += 4;
    size -= 4;
    std::size_t off = 0;
    kv::TPullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min({m, piece, size - off});
        std::memcpy(b, data + off, n);
        off += n;
        return n;
    };
    std::uint64_t out = 0;
    kv::TSinkFn sink = [&](const std::uint8_t*, std::size_t n) {
        out += n;
        return out <= want;
    };
    const int rc = codecs.Decode(method, flags, pull, sink, want);
    // Success means the stream ended within the size it was let.
    if (rc == kv::codec::kOk && out > want) __builtin_trap();
    return 0;
}
