#include "formats/arc_zoo/arc_decoders.h"

#include <algorithm>
#include <cstring>

#include "engine/crc32.h"
#include "engine/errors.h"

namespace kv {

namespace {

constexpr std::size_t kInSize = 64 * 1024;
constexpr std::size_t kOutSize = 64 * 1024;

// Static LZW (methods 5 to 7).
constexpr unsigned kTabSize = 4096;
constexpr std::uint16_t kNoPred = 0xFFFF;
constexpr unsigned kStaticAdds = kTabSize - 256;
constexpr unsigned kStaticStack = 4095;

// Dynamic LZW (8, 9) and ZOO's LZW: strings are at most as long as the
// table; a longer one can only come from a chain that loops.
constexpr unsigned kDynTable = 8192;
constexpr unsigned kDynStack = kDynTable + 1;

constexpr std::uint8_t kRunMarker = 0x90;
constexpr std::size_t kMidSize = 64 * 1024;

// Not a result: the entry's size is reached, what follows is not wanted.
constexpr int kFull = -1;

}  // namespace

struct TArcDecoder::State {
    // Packed input.
    std::unique_ptr<std::uint8_t[]> in{new std::uint8_t[kInSize]};
    const std::uint8_t* p = nullptr;
    const std::uint8_t* e = nullptr;
    const TPullFn* pull = nullptr;
    bool dry = false;

    // Output, bounded by the entry's size.
    std::unique_ptr<std::uint8_t[]> out{new std::uint8_t[kOutSize]};
    std::size_t n = 0;
    const TSinkFn* sink = nullptr;
    std::uint64_t limit = 0;
    std::uint64_t total = 0;
    std::uint16_t crc = 0;
    int failure = 0;
    const std::atomic<bool>* cancel = nullptr;

    std::size_t midUsed = 0;

    // Run-length expansion.
    bool inRun = false;
    std::uint8_t last = 0;

    // Static LZW table.
    struct Slot {
        std::uint16_t next;
        std::uint16_t pred;
        std::uint8_t foll;
        std::uint8_t used;
    };
    Slot tab[kTabSize];
    bool newHash = false;

    // Dynamic LZW tables (ZOO's too) with each string's length, and the
    // static LZW's string stack.
    std::uint16_t prefix[kDynTable];
    std::uint8_t suffix[kDynTable];
    std::uint16_t length[kDynTable];
    std::uint8_t stack[kDynStack + 1];
    // Dynamic LZW strings before run-length expansion.
    std::unique_ptr<std::uint8_t[]> mid{new std::uint8_t[kMidSize]};

    void Start(const TPullFn& pl, const TSinkFn& sk, std::uint64_t lim, const std::atomic<bool>* c) {
        pull = &pl;
        sink = &sk;
        limit = lim;
        cancel = c;
        p = e = in.get();
        dry = false;
        n = 0;
        total = 0;
        crc = 0;
        failure = 0;
        inRun = false;
        last = 0;
    }

    bool Cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }

    bool Refill() {
        if (dry) return false;
        if (Cancelled()) {
            failure = codec::kCancelled;
            dry = true;
            return false;
        }
        const std::size_t got = (*pull)(in.get(), kInSize);
        if (got == 0) {
            dry = true;
            return false;
        }
        p = in.get();
        e = p + got;
        return true;
    }
    // Next packed byte, or -1 at the end of the packed data.
    int Get() {
        if (p == e && !Refill()) return -1;
        return *p++;
    }

    bool Flush() {
        if (failure) return false;
        std::size_t m = n;
        n = 0;
        if (m > limit - total) {
            m = static_cast<std::size_t>(limit - total);
            failure = kFull;
        }
        if (m > 0) {
            crc = Crc16Update(crc, out.get(), m);
            total += m;
            if (!(*sink)(out.get(), m)) {
                failure = Cancelled() ? codec::kCancelled : codec::kWrite;
                return false;
            }
        }
        if (Cancelled()) failure = codec::kCancelled;
        return failure == 0;
    }
    bool Put(std::uint8_t b) {
        if (n == kOutSize && !Flush()) return false;
        out[n++] = b;
        return true;
    }
    // The marker 0x90 followed by a count: 0 is the marker itself, n
    // repeats the byte before it n - 1 more times.
    bool PutRun(std::uint8_t c) {
        if (!inRun) {
            if (c == kRunMarker) {
                inRun = true;
                return true;
            }
            last = c;
            return Put(c);
        }
        inRun = false;
        if (c == 0) return Put(kRunMarker);
        for (unsigned i = 1; i < c; ++i)
            if (!Put(last)) return false;
        return true;
    }
    // Bytes and runs into the output buffer.
    bool Write(const std::uint8_t* q, std::size_t len) {
        while (len > 0) {
            if (n == kOutSize && !Flush()) return false;
            const std::size_t k = std::min(len, kOutSize - n);
            std::memcpy(out.get() + n, q, k);
            n += k;
            q += k;
            len -= k;
        }
        return true;
    }
    bool Fill(std::uint8_t b, std::size_t len) {
        while (len > 0) {
            if (n == kOutSize && !Flush()) return false;
            const std::size_t k = std::min(len, kOutSize - n);
            std::memset(out.get() + n, b, k);
            n += k;
            len -= k;
        }
        return true;
    }
    // Run-length expansion of a whole piece: the bytes between markers go
    // out in one copy.
    bool RunBlock(const std::uint8_t* q, std::size_t len) {
        const std::uint8_t* end = q + len;
        while (q < end) {
            if (inRun) {
                const std::uint8_t c = *q++;
                inRun = false;
                if (c == 0) {
                    if (!Put(kRunMarker)) return false;
                } else if (c > 1 && !Fill(last, c - 1u)) {
                    return false;
                }
                continue;
            }
            const auto* mark = static_cast<const std::uint8_t*>(std::memchr(q, kRunMarker, static_cast<std::size_t>(end - q)));
            const std::uint8_t* stop = mark ? mark : end;
            if (stop > q) {
                if (!Write(q, static_cast<std::size_t>(stop - q))) return false;
                last = stop[-1];
            }
            q = stop;
            if (mark) {
                inRun = true;
                ++q;
            }
        }
        return true;
    }

    template <bool Run>
    bool Emit(std::uint8_t c) {
        return Run ? PutRun(c) : Put(c);
    }
    // The stack holds a string last byte first.
    template <bool Run>
    bool EmitStack(unsigned sp) {
        if (!Run && kOutSize - n >= sp) {
            std::uint8_t* o = out.get() + n;
            for (unsigned i = sp; i > 0;) *o++ = stack[--i];
            n += sp;
            return true;
        }
        for (unsigned i = sp; i > 0;)
            if (!Emit<Run>(stack[--i])) return false;
        return true;
    }

    // The result once the data are over: what was decoded goes out (a
    // damaged entry's good part too, for whoever keeps broken files), then
    // the first thing that went wrong.
    int Finish(int rc) {
        if (!failure) Flush();
        if (failure == kFull) return codec::kOk;
        if (rc == codec::kOk || failure == codec::kWrite || failure == codec::kCancelled) return failure;
        return rc;
    }

    // Dynamic LZW: the strings still in `mid` go through run-length
    // expansion (on success and before a stop alike).
    template <bool Run>
    int Drain(int rc) {
        if (Run && midUsed > 0 && !failure) {
            const std::size_t m = midUsed;
            midUsed = 0;
            if (!RunBlock(mid.get(), m)) return failure;
        }
        return rc;
    }

    int Copy();
    int Unpack();
    int Unsqueeze();
    template <bool Run>
    int Uncrunch();
    template <bool Run>
    int Unlzw(int bits);
    int UnZooLzw();

    std::uint16_t Hash(std::uint16_t pred, std::uint8_t foll) const;
    void AddStatic(std::uint16_t pred, std::uint8_t foll);
};

TArcDecoder::TArcDecoder() : s_(std::make_unique<State>()) {}
TArcDecoder::~TArcDecoder() = default;

int TArcDecoder::Decode(int method, const TPullFn& pull, const TSinkFn& sink, std::uint64_t limit,
                        const std::atomic<bool>* cancel) {
    State& s = *s_;
    s.Start(pull, sink, limit, cancel);
    int rc;
    switch (method) {
        case 1:
        case 2:
            rc = s.Copy();
            break;
        case 3:
            rc = s.Unpack();
            break;
        case 4:
            rc = s.Unsqueeze();
            break;
        case 5:
            s.newHash = false;
            rc = s.Uncrunch<false>();
            break;
        case 6:
            s.newHash = false;
            rc = s.Uncrunch<true>();
            break;
        case 7:
            s.newHash = true;
            rc = s.Uncrunch<true>();
            break;
        case 8: {
            // The width the data were packed with comes first.
            const int bits = s.Get();
            rc = bits < 0 ? codec::kOk : bits != 12 ? arc::kBadBits : s.Unlzw<true>(12);
            break;
        }
        case 9:
            rc = s.Unlzw<false>(13);
            break;
        default:
            rc = E_UNSUPPORTEDMETHOD;
            break;
    }
    rc = s.Finish(rc);
    crc_ = s.crc;
    total_ = s.total;
    return rc;
}

int TArcDecoder::DecodeZooLzw(const TPullFn& pull, const TSinkFn& sink, std::uint64_t limit,
                              const std::atomic<bool>* cancel) {
    State& s = *s_;
    s.Start(pull, sink, limit, cancel);
    const int rc = s.Finish(s.UnZooLzw());
    crc_ = s.crc;
    total_ = s.total;
    return rc;
}

int TArcDecoder::State::Copy() {
    for (;;) {
        if (p == e && !Refill()) return failure;
        // Whole pieces go straight to the sink, past the output buffer.
        std::size_t m = static_cast<std::size_t>(e - p);
        if (m > limit - total) {
            m = static_cast<std::size_t>(limit - total);
            failure = kFull;
        }
        if (m > 0) {
            crc = Crc16Update(crc, p, m);
            total += m;
            if (!(*sink)(p, m)) return failure = Cancelled() ? codec::kCancelled : codec::kWrite;
        }
        p = e;
        if (failure) return failure;
    }
}

int TArcDecoder::State::Unpack() {
    for (;;) {
        if (p == e && !Refill()) return failure;
        if (!RunBlock(p, static_cast<std::size_t>(e - p))) return failure;
        p = e;
    }
}

int TArcDecoder::State::Unsqueeze() {
    const int lo = Get(), hi = Get();
    if (hi < 0) return codec::kOk;
    const int count = static_cast<std::int16_t>(lo | (hi << 8));
    if (count < 0 || count > 256) return codec::kBadTree;
    // Children: >= 0 a node, -1 - b the byte b, -257 the end. A child
    // pointing at a node that was not sent, or below -257, is no tree.
    std::int16_t child[256][2];
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int a = Get(), b = Get();
            if (b < 0) return codec::kOk;
            const int v = static_cast<std::int16_t>(a | (b << 8));
            if (v >= count || v < -257) return codec::kBadTree;
            child[i][k] = static_cast<std::int16_t>(v);
        }
    }
    if (count == 0) return codec::kOk;  // nothing but the end
    int node = 0;
    for (;;) {
        const int byte = Get();
        if (byte < 0) return codec::kOk;
        for (int bit = 0; bit < 8; ++bit) {
            node = child[node][(byte >> bit) & 1];
            if (node < 0) {
                const int sym = -(node + 1);
                if (sym == 256) return codec::kOk;
                if (!PutRun(static_cast<std::uint8_t>(sym))) return failure;
                node = 0;
            }
        }
    }
}

std::uint16_t TArcDecoder::State::Hash(std::uint16_t pred, std::uint8_t foll) const {
    const std::uint32_t sum = (static_cast<std::uint32_t>(pred) + foll) & 0xFFFF;
    if (newHash) return static_cast<std::uint16_t>((sum * 15073u) & 0xFFF);
    // The key squared, its middle twelve bits.
    const std::uint32_t k = (sum | 0x800) & 0xFFFF;
    return static_cast<std::uint16_t>(((k * k) >> 6) & 0xFFF);
}

void TArcDecoder::State::AddStatic(std::uint16_t pred, std::uint8_t foll) {
    std::uint16_t at = Hash(pred, foll);
    if (tab[at].used) {
        // Chains never loop (a link always goes to a slot that was free),
        // but the walk stays bounded by the table whatever it holds.
        for (unsigned steps = 0; tab[at].next != 0 && steps < kTabSize; ++steps) at = tab[at].next;
        std::uint16_t t = static_cast<std::uint16_t>((at + 101) & 0xFFF);
        // The table is never full here: 256 + 3 840 entries fill it
        // exactly, and the last one is added into the one free slot.
        while (tab[t].used) t = static_cast<std::uint16_t>((t + 1) & 0xFFF);
        tab[at].next = t;
        at = t;
    }
    tab[at] = Slot{0, pred, foll, 1};
}

template <bool Run>
int TArcDecoder::State::Uncrunch() {
    std::memset(tab, 0, sizeof tab);
    for (unsigned c = 0; c < 256; ++c) AddStatic(kNoPred, static_cast<std::uint8_t>(c));
    unsigned adds = kStaticAdds;

    // Two 12-bit codes in three bytes, the first one's high bits first.
    int half = -1;
    auto code = [&]() -> int {
        const int a = Get();
        if (a < 0) return -1;
        if (half < 0) {
            const int b = Get();
            if (b < 0) return -1;
            half = b & 0x0F;
            return (a << 4) | (b >> 4);
        }
        const int c = (half << 8) | a;
        half = -1;
        return c;
    };

    int first = code();
    if (first < 0) return codec::kOk;
    std::uint16_t oldCode = static_cast<std::uint16_t>(first);
    std::uint8_t finChar = tab[oldCode].foll;
    if (!Emit<Run>(finChar)) return failure;
    for (;;) {
        const int newCode = code();
        if (newCode < 0) return codec::kOk;
        unsigned sp = 0;
        std::uint16_t c = static_cast<std::uint16_t>(newCode);
        if (!tab[c].used) {
            // Not defined yet: the previous string and its first byte.
            c = oldCode;
            stack[sp++] = finChar;
        }
        while (tab[c].pred != kNoPred) {
            if (sp >= kStaticStack) return codec::kStackOverflow;
            stack[sp++] = tab[c].foll;
            c = tab[c].pred;
        }
        if (sp >= kStaticStack) return codec::kStackOverflow;
        stack[sp++] = finChar = tab[c].foll;
        if (!EmitStack<Run>(sp)) return failure;
        if (adds > 0) {
            AddStatic(oldCode, finChar);
            --adds;
        }
        oldCode = static_cast<std::uint16_t>(newCode);
    }
}

// Strings are written straight where they belong, last byte first, from
// the lengths kept with the table; method 8 first gathers them in `mid` and
// expands runs a piece at a time.
template <bool Run>
int TArcDecoder::State::Unlzw(int bits) {
    const int tableMax = 1 << bits;
    constexpr int kClear = 256;
    int width = 9;
    int maxCode = (1 << width) - 1;
    bool cleared = false;
    int freeEnt = 257;
    for (int c = 0; c < 256; ++c) {
        prefix[c] = 0;
        suffix[c] = static_cast<std::uint8_t>(c);
        length[c] = 1;
    }
    std::uint8_t* const dst = Run ? mid.get() : out.get();
    const std::size_t dstSize = Run ? kMidSize : kOutSize;
    std::size_t& used = Run ? midUsed : n;
    used = 0;
    // Hands what dst holds on (expanded, or as it is) when `want` more
    // bytes would not fit.
    auto room = [&](std::size_t want) {
        if (used + want <= dstSize) return true;
        if (Run) {
            const bool ok = RunBlock(dst, used);
            used = 0;
            return ok;
        }
        return Flush();
    };

    // Codes come in groups of `width` bytes (eight codes); a group is
    // refilled when it is used up, when the width grows and after a clear,
    // the rest of the old group being dropped.
    std::uint8_t group[16] = {};
    int offset = 0, size = 0;
    auto code = [&]() __attribute__((always_inline)) -> int {
        if (cleared || offset >= size || freeEnt > maxCode) {
            if (freeEnt > maxCode) {
                ++width;
                maxCode = width == bits ? tableMax : (1 << width) - 1;
            }
            if (cleared) {
                width = 9;
                maxCode = (1 << width) - 1;
                cleared = false;
            }
            if (e - p >= width) {
                std::memcpy(group, p, static_cast<std::size_t>(width));
                p += width;
                size = width;
            } else {
                for (size = 0; size < width; ++size) {
                    const int b = Get();
                    if (b < 0) break;
                    group[size] = static_cast<std::uint8_t>(b);
                }
                if (size <= 0) return -1;
            }
            offset = 0;
            size = (size << 3) - (width - 1);
        }
        const int at = offset >> 3;
        const std::uint32_t w = group[at] | (std::uint32_t{group[at + 1]} << 8) | (std::uint32_t{group[at + 2]} << 16);
        const int v = static_cast<int>((w >> (offset & 7)) & ((1u << width) - 1));
        offset += width;
        return v;
    };

    int c = code();
    if (c < 0) return Drain<Run>(codec::kOk);
    if (c > 255) return codec::kInvalidCode;
    int oldCode = c;
    dst[used++] = static_cast<std::uint8_t>(c);
    for (;;) {
        c = code();
        if (c < 0) break;
        if (c == kClear) {
            cleared = true;
            freeEnt = 256;
            c = code();
            if (c < 0) break;
        }
        const int inCode = c;
        std::size_t len;
        bool repeat = false;
        if (c >= freeEnt) {
            // Only the next free code may be missing (the previous string
            // and its first byte); anything above it is damage.
            if (c > freeEnt) return Drain<Run>(codec::kInvalidCode);
            c = oldCode;
            len = length[c] + 1u;
            repeat = true;
        } else {
            len = length[c];
        }
        if (!room(len)) return failure;
        std::uint8_t* const at = dst + used;
        std::uint8_t* q = at + len - (repeat ? 2 : 1);
        // A chain longer than its recorded length can only loop.
        for (std::size_t steps = len - (repeat ? 2 : 1); c >= 256; --steps) {
            if (steps == 0) return Drain<Run>(codec::kStackOverflow);
            *q-- = suffix[c];
            c = prefix[c];
        }
        if (q != at) return Drain<Run>(codec::kInvalidCode);
        *q = static_cast<std::uint8_t>(c);
        if (repeat) at[len - 1] = *at;
        used += len;
        if (freeEnt < tableMax) {
            prefix[freeEnt] = static_cast<std::uint16_t>(oldCode);
            suffix[freeEnt] = *at;
            length[freeEnt] = static_cast<std::uint16_t>(std::min<std::size_t>(length[oldCode] + 1u, 0xFFFF));
            ++freeEnt;
        }
        oldCode = inCode;
    }
    return Drain<Run>(codec::kOk);
}

int TArcDecoder::State::UnZooLzw() {
    constexpr int kClear = 256, kEnd = 257, kFirstFree = 258, kMaxBits = 13;
    int width = 9;
    int maxCode = 512;
    int freeCode = kFirstFree;
    for (int c = 0; c < 256; ++c) length[c] = 1;
    std::uint32_t acc = 0;
    int have = 0;
    auto code = [&]() __attribute__((always_inline)) -> int {
        while (have < width) {
            const int b = p != e ? *p++ : Get();
            if (b < 0) return -1;
            acc |= static_cast<std::uint32_t>(b) << have;
            have += 8;
        }
        const int v = static_cast<int>(acc & ((1u << width) - 1));
        acc >>= width;
        have -= width;
        return v;
    };
    // As the format's own decoder starts: a stream that does not open with
    // a clear code still decodes the same way.
    int oldCode = 0;
    for (;;) {
        int c = code();
        if (c < 0) return codec::kOk;
        if (c == kEnd) return codec::kOk;
        if (c == kClear) {
            width = 9;
            maxCode = 512;
            freeCode = kFirstFree;
            c = code();
            if (c < 0 || c == kEnd) return codec::kOk;
            if (c > 255) return codec::kInvalidCode;
            oldCode = c;
            if (!Put(static_cast<std::uint8_t>(c))) return failure;
            continue;
        }
        const int inCode = c;
        std::size_t len;
        bool repeat = false;
        if (c >= freeCode) {
            if (c > freeCode) return codec::kInvalidCode;
            c = oldCode;
            len = length[c] + 1u;
            repeat = true;
        } else {
            len = length[c];
        }
        if (n + len > kOutSize && !Flush()) return failure;
        std::uint8_t* const at = out.get() + n;
        std::uint8_t* q = at + len - (repeat ? 2 : 1);
        for (std::size_t steps = len - (repeat ? 2 : 1); c > 255; --steps) {
            if (steps == 0) return codec::kStackOverflow;
            *q-- = suffix[c];
            c = prefix[c];
        }
        if (q != at) return codec::kInvalidCode;
        *q = static_cast<std::uint8_t>(c);
        if (repeat) at[len - 1] = *at;
        n += len;
        if (freeCode < static_cast<int>(kDynTable)) {
            suffix[freeCode] = *at;
            prefix[freeCode] = static_cast<std::uint16_t>(oldCode);
            length[freeCode] = static_cast<std::uint16_t>(std::min<std::size_t>(length[oldCode] + 1u, 0xFFFF));
            ++freeCode;
            if (freeCode >= maxCode && width < kMaxBits) {
                ++width;
                maxCode <<= 1;
            }
        }
        oldCode = inCode;
    }
}

}  // namespace kv
