#include "formats/codec/shrink.h"

namespace kv {

using namespace codec;

void TUnshrinker::PartialClear() {
    TTables& t = *t_;
    // Only codes in use can be leaves; codes still on the free list stay
    // where they are, so no code is ever listed twice.
    unsigned n = 0;
    std::uint16_t collected[kCodes];
    for (unsigned c = 257; c < kCodes; ++c)
        if (t.prefix[c] != -1 && t.users[c] == 0) collected[n++] = static_cast<std::uint16_t>(c);
    for (unsigned i = n; i-- > 0;) {
        unsigned c = collected[i];
        int p = t.prefix[c];
        if (p > 256 && t.users[p] > 0) t.users[p]--;
        t.prefix[c] = -1;
        t.suffix[c] = 0;
        t.users[c] = 0;
        t.freeList[--nextFree_] = static_cast<std::uint16_t>(c);
    }
}

int TUnshrinker::Decode(TBitReader& br, const TSinkFn& sink, std::uint64_t unpackSize,
                        const std::atomic<bool>* cancel) {
    out_.Start(sink, cancel);
    if (unpackSize == 0) return kOk;
    if (!t_) t_.reset(new TTables);
    TTables& t = *t_;
    for (unsigned c = 0; c < kCodes; ++c) {
        t.prefix[c] = c < 256 ? 0 : -1;  // bytes are never looked up as free
        t.suffix[c] = c < 256 ? static_cast<std::uint8_t>(c) : 0;
        t.users[c] = 0;
        t.freeList[c] = static_cast<std::uint16_t>(c);
    }
    nextFree_ = 257;
    unsigned codeSize = 9;

    unsigned code = br.Get(codeSize);
    if (br.Overrun() || code > 255) return kBadBlock;
    unsigned prev = code;
    std::uint8_t first = static_cast<std::uint8_t>(code);
    if (!out_.Put(first)) return out_.Error();

    for (;;) {
        if (out_.Total() >= unpackSize) break;
        code = br.Get(codeSize);
        if (br.Overrun()) break;
        if (code == 256) {
            unsigned ctl = br.Get(codeSize);
            if (br.Overrun()) break;
            if (ctl == 1) {
                if (++codeSize > 13) return out_.Flush(), kBadBlock;
            } else if (ctl == 2) {
                PartialClear();
            } else {
                out_.Flush();
                return kBadBlock;
            }
            continue;
        }
        unsigned sp = 0;
        unsigned cur = code;
        if (code > 256 && t.prefix[code] == -1) {
            // Only the code about to be defined may be used while free: the
            // previous string plus its own first byte.
            if (nextFree_ >= kCodes || t.freeList[nextFree_] != code) {
                out_.Flush();
                return kBadBlock;
            }
            t.stack[sp++] = first;
            cur = prev;
        }
        while (cur > 256) {
            if (t.prefix[cur] == -1) {
                out_.Flush();
                return kBadBlock;
            }
            if (sp == kCodes) {
                out_.Flush();
                return kStackOverflow;
            }
            t.stack[sp++] = t.suffix[cur];
            cur = static_cast<unsigned>(t.prefix[cur]);
        }
        if (cur == 256) {
            out_.Flush();
            return kBadBlock;
        }
        first = static_cast<std::uint8_t>(cur);
        if (!out_.Put(first)) return out_.Error();
        // Damaged data may expand past the entry's size; nothing beyond it
        // is written.
        while (sp > 0 && out_.Total() < unpackSize)
            if (!out_.Put(t.stack[--sp])) return out_.Error();

        if (nextFree_ < kCodes) {
            unsigned c = t.freeList[nextFree_++];
            t.prefix[c] = static_cast<std::int16_t>(prev);
            t.suffix[c] = first;
            if (prev > 256) t.users[prev]++;
        }
        prev = code;
    }
    return out_.Flush() ? kOk : out_.Error();
}

}  // namespace kv
