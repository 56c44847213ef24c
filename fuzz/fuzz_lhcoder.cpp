// The LZH block encoder on arbitrary input: what it writes, the decoder of
// the matching set must give back byte for byte with the same CRC. The
// first byte picks the set (the LHA writer's two, with CRC-16 and CRC-32)
// and whether the encoder may give up; input arrives in pieces of a size
// taken from the second byte.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "formats/codec/lzh_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static kv::TLzhEncoder enc;
    static kv::TLzhDecoder dec;
    kv::TLzhParams p = data[0] & 1 ? kv::kLzhFrozen6 : kv::kLzhFrozen5;
    if (data[0] & 2) p.CrcBits = 32;
    const bool giveUp = data[0] & 4;
    const std::size_t step = data[1] + 1u;
    data += 2;
    size -= 2;
    std::size_t off = 0;
    kv::TPullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min({m, size - off, step});
        std::memcpy(b, data + off, n);
        off += n;
        return n;
    };
    std::string packed;
    const auto r = enc.Encode(p, pull, [&](const std::uint8_t* d, std::size_t n) {
        packed.append(reinterpret_cast<const char*>(d), n);
        return true;
    }, giveUp);
    if (r.Error != kv::codec::kOk) __builtin_trap();
    if (r.GaveUp) {
        if (!giveUp) __builtin_trap();
        return 0;
    }
    if (r.In != size || r.Out != packed.size()) __builtin_trap();
    kv::TLzhParams d = p.DictBits == 13 ? kv::kLzhLh5 : kv::kLzhLh6;
    d.CrcBits = p.CrcBits;
    std::size_t po = 0;
    std::string out;
    const int rc = dec.Decode(d, [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min(m, packed.size() - po);
        std::memcpy(b, packed.data() + po, n);
        po += n;
        return n;
    }, [&](const std::uint8_t* b, std::size_t n) {
        out.append(reinterpret_cast<const char*>(b), n);
        return true;
    }, size);
    if (rc != kv::codec::kOk || out.size() != size || std::memcmp(out.data(), data, size) != 0) __builtin_trap();
    if (dec.Crc() != r.Crc) __builtin_trap();
    return 0;
}
