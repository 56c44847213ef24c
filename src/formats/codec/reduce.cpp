#include "formats/codec/reduce.h"

#include <cstring>

namespace kv {

using namespace codec;

namespace {

// Bits of an index into a follower set of n bytes.
unsigned IndexBits(unsigned n) {
    unsigned b = 1;
    while ((1u << b) < n) ++b;
    return b;
}

}  // namespace

int TUnreducer::Decode(TBitReader& br, int factor, const TSinkFn& sink, std::uint64_t unpackSize,
                       const std::atomic<bool>* cancel) {
    out_.Start(sink, cancel);
    if (factor < 1 || factor > 4) return kBadBlock;
    if (unpackSize == 0) return kOk;

    for (int b = 255; b >= 0; --b) {
        unsigned n = br.Get(6);
        if (n > 32) return kBadTree;
        count_[b] = static_cast<std::uint8_t>(n);
        for (unsigned i = 0; i < n; ++i) followers_[b][i] = static_cast<std::uint8_t>(br.Get(8));
        if (br.Overrun()) return kUnexpectedEof;
    }

    const unsigned lenMask = 0xFFu >> factor;
    std::memset(window_, 0, sizeof window_);
    unsigned wpos = 0;
    unsigned state = 0, length = 0, v = 0;
    std::uint8_t last = 0;

    auto emit = [&](std::uint8_t c) {
        window_[wpos] = c;
        wpos = (wpos + 1) & 4095;
        return out_.Put(c);
    };

    while (out_.Total() < unpackSize) {
        std::uint8_t c;
        unsigned n = count_[last];
        if (n == 0) {
            c = static_cast<std::uint8_t>(br.Get(8));
        } else if (br.Get(1)) {
            c = static_cast<std::uint8_t>(br.Get(8));
        } else {
            unsigned idx = br.Get(IndexBits(n));
            if (idx >= n) {
                out_.Flush();
                return br.Overrun() ? kUnexpectedEof : kInvalidCode;
            }
            c = followers_[last][idx];
        }
        if (br.Overrun()) {
            out_.Flush();
            return unpackSize == kUnknownSize ? kOk : kUnexpectedEof;
        }
        last = c;

        switch (state) {
            case 0:
                if (c == 144) {
                    state = 1;
                } else if (!emit(c)) {
                    return out_.Error();
                }
                break;
            case 1:
                if (c == 0) {
                    state = 0;
                    if (!emit(144)) return out_.Error();
                } else {
                    v = c;
                    length = c & lenMask;
                    state = length == lenMask ? 2 : 3;
                }
                break;
            case 2:
                length += c;
                state = 3;
                break;
            default: {
                unsigned dist = ((v >> (8 - factor)) << 8) + c + 1;
                unsigned from = (wpos - dist) & 4095;
                for (unsigned k = length + 3; k > 0 && out_.Total() < unpackSize; --k) {
                    if (!emit(window_[from])) return out_.Error();
                    from = (from + 1) & 4095;
                }
                state = 0;
                break;
            }
        }
    }
    return out_.Flush() ? kOk : out_.Error();
}

}  // namespace kv
