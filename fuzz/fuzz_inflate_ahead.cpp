// Raw Deflate through the worker-thread path for large ZIP entries
// (TRawInflate::DecodeAhead), with zlib's streaming path as the oracle: same
// result code, and the same bytes whenever the stream decodes or runs past
// its recorded size. The first byte picks the recorded size, how much one
// read gives (so pieces of every fill and short reads are reached) and the
// decoder (the library's or the own inflater).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/codec/raw_inflate.h"

namespace {

kv::TPullFn PullFrom(const std::uint8_t* data, std::size_t size, std::size_t step) {
    std::size_t pos = 0;
    return [=](std::uint8_t* buf, std::size_t max) mutable {
        std::size_t n = max < step ? max : step;
        if (n > size - pos) n = size - pos;
        for (std::size_t i = 0; i < n; ++i) buf[i] = data[pos + i];
        pos += n;
        return n;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static kv::TRawInflate dec;
    const std::uint8_t mode = data[0];
    ++data;
    --size;
    static const std::size_t kSteps[] = {1u << 20, 1, 7, 4096, 65535, 100000, 333, 1u << 19};
    const std::size_t step = kSteps[mode & 7];
    // A recorded size: unknown, small, or large enough to need many pieces.
    static const std::uint64_t kSizes[] = {kv::TRawInflate::kUnknownSize, 0, 1, 100, 4096, 65536, 1u << 20, 8u << 20};
    const std::uint64_t unpack = kSizes[(mode >> 3) & 7];
    // Bit 6: the own inflater, as in builds without the library.
    dec.SetOwnInflater(mode & 0x40);

    std::string ours, ref;
    const std::size_t limit = 16u << 20;
    kv::TSinkFn toOurs = [&](const std::uint8_t* p, std::size_t n) {
        if (ours.size() + n > limit) return false;
        ours.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    kv::TSinkFn toRef = [&](const std::uint8_t* p, std::size_t n) {
        if (ref.size() + n > limit) return false;
        ref.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    const int rc = dec.DecodeAhead(PullFrom(data, size, step), toOurs, unpack);
    const int rcRef = dec.DecodeZlib(PullFrom(data, size, 1u << 20), toRef, unpack);
    // zlib refuses some incomplete distance code sets that the own inflater
    // decodes (as libdeflate does); it takes an empty code-length code and
    // runs out of input where the own inflater calls the set invalid at
    // once; output beyond the limit ends both wherever it is reached.
    // Everything else must agree.
    bool differ = false;
    if (rcRef == kv::codec::kOk)
        differ = rc != rcRef || ours != ref;
    else if (rcRef == kv::codec::kSizeDiffers)
        // A stream that is too long and cut in its last piece may be called
        // cut; its bytes up to the size are the same.
        differ = (rc != rcRef && rc != kv::codec::kUnexpectedEof) || ours != ref;
    else if (rcRef == kv::codec::kUnexpectedEof)
        differ = rc != rcRef && rc != kv::codec::kDecompress;
    if (differ) {
        std::fprintf(stderr, "worker path %d (%zu bytes), zlib %d (%zu bytes)\n", rc, ours.size(), rcRef, ref.size());
        abort();
    }
    return 0;
}
