// The LZH block decoder (contract in lzh_block.h).
//
// Bits are read MSB-first from a 64-bit register that keeps its valid bits
// at the top. Codes are looked up in canonical-code tables: a root table of
// 12 bits (literal/length tree) or 8 bits (pre-tree, position tree) and,
// for longer codes, sub-tables indexed by the bits up to 16.
#include <libdeflate.h>

#include <cstring>
#include <vector>

#include "engine/crc32.h"
#include "formats/codec/lzh_block.h"

namespace kv {

namespace {

// Symbol 256 means a match of 3 bytes and symbol 509 one of 256 bytes, since the length is symbol
// - 253.
constexpr unsigned kNC = 510;        // literal/length symbols: 256 + lengths 3..256
constexpr unsigned kNT = 19;         // pre-tree symbols
// This is D + 1 for the largest window (D = 16). ptLen is sized for the larger of this and kNT,
// because the pre-tree and the position tree share it.
constexpr unsigned kMaxNP = 17;      // position symbols for D = 16
constexpr unsigned kCBits = 9;       // width of the literal/length count
constexpr unsigned kTBits = 5;       // width of the pre-tree count
// With codes of at most 16 bits, a 12-bit root leaves 4-bit sub-tables for the literal/length
// tree, and an 8-bit root leaves 8-bit sub-tables for the other two trees.
constexpr unsigned kCRoot = 12;
constexpr unsigned kPRoot = 8;
constexpr std::size_t kInBuffer = 32768;
// Past this many invented zero bytes the symbol loops stop with kUnexpectedEof, so a cut stream
// cannot keep decoding padding for a long time.
constexpr unsigned kMaxPadBytes = 16;  // zero bytes invented past the input before giving up
// Bit 31 of an entry marks a link. Symbols stay below 2^16, so a symbol entry never sets it.
constexpr std::uint32_t kLink = 0x80000000u;

// A canonical-code table. Entry: bits 0-15 symbol (or sub-table offset for a
// link), bits 16-20 code length, bit 31 link.
struct TCodeTable {
    unsigned rootBits = 0;
    std::vector<std::uint32_t> e;

    void Init(unsigned bits) {
        rootBits = bits;
        // There are at most 2^root prefixes, each with a sub-table of 2^(16 - root) slots, so 2^16
        // extra entries hold every sub-table a complete code can need.
        e.assign((std::size_t{1} << bits) + (std::size_t{1} << 16), 0);
    }
    // Every symbol decodes in no bits.
    void Single(unsigned sym) {
        // The root slots carry the symbol with length 0, so Decode drops no bits. No slot keeps a
        // link bit, because a symbol entry never has bit 31.
        std::fill(e.begin(), e.begin() + (std::size_t{1} << rootBits), sym);
    }
    // False when the lengths do not form a complete prefix code of at most
    // 16 bits.
    bool Build(const std::uint8_t* lens, unsigned n) {
        // Any length above 16 fails. count[0] collects the unused symbols and is left out of the
        // Kraft sum.
        unsigned count[17] = {};
        for (unsigned i = 0; i < n; ++i) {
            if (lens[i] > 16) return false;
            ++count[lens[i]];
        }
        std::uint32_t kraft = 0;
        for (unsigned l = 1; l <= 16; ++l) kraft += count[l] << (16 - l);
        // Each code of length l covers 2^(16 - l) of the 2^16 leaves. For example, lengths {1, 2,
        // 2} give 32768 + 16384 + 16384 = 65536. All-zero lengths, or a lone length-1 code
        // (32768), fail, so a single symbol has to come through the count-0 path.
        if (kraft != 0x10000) return false;
        std::uint32_t next[17];
        std::uint32_t code = 0;
        for (unsigned l = 1; l <= 16; ++l) {
            next[l] = code;
            // next[l] is the first canonical code of length l. For lengths {1, 2, 2}: next[1] = 0
            // and next[2] = (0 + 1) << 1 = 2, so the codes are 0, 10 and 11.
            code = (code + count[l]) << 1;
        }
        const unsigned root = rootBits;
        const unsigned subBits = 16 - root;
        // Links of the previous table must not survive into this one.
        std::fill(e.begin(), e.begin() + (std::size_t{1} << root), 0u);
        // Sub-tables are handed out in order, directly after the root table.
        std::size_t nextSub = std::size_t{1} << root;
        for (unsigned s = 0; s < n; ++s) {
            const unsigned l = lens[s];
            if (l == 0) continue;
            const std::uint32_t c = next[l]++;
            const std::uint32_t entry = s | (l << 16);
            if (l <= root) {
                // A short code fills 2^(root - l) consecutive root slots. For example, with root
                // 8, a 3-bit code 101 (c = 5) fills slots 160 to 191.
                const std::size_t from = std::size_t{c} << (root - l);
                const std::size_t span = std::size_t{1} << (root - l);
                std::uint32_t* p = e.data() + from;
                for (std::size_t k = 0; k < span; ++k) p[k] = entry;
            } else {
                // The first root bits of a long code pick its root slot. Codes that share those
                // bits share one sub-table.
                const std::uint32_t prefix = c >> (l - root);
                std::uint32_t& r = e[prefix];
                if (!(r & kLink)) {
                    // A fresh sub-table; every slot of it gets filled since
                    // the code is complete.
                    r = kLink | static_cast<std::uint32_t>(nextSub);
                    nextSub += std::size_t{1} << subBits;
                }
                const std::size_t base = r & ~kLink;
                // The code's bits below the root are shifted up to fill 16 - root bits, and the
                // entry covers every slot whose trailing bits do not matter. The entry keeps the
                // full length l, so a single Drop removes the root bits and the sub-table bits
                // together.
                const std::size_t from = std::size_t{c & ((1u << (l - root)) - 1)} << (16 - l);
                const std::size_t span = std::size_t{1} << (16 - l);
                std::uint32_t* p = e.data() + base + from;
                for (std::size_t k = 0; k < span; ++k) p[k] = entry;
            }
        }
        return true;
    }
};

}  // namespace

std::size_t LzhRingSize(const TLzhParams& p) {
    const std::size_t window = std::size_t{1} << p.DictBits;
    const std::size_t ring = p.Variant < 5 ? 26624 : 65536;
    // Examples: D = 13 with V = 3 gives 26624. D = 15 with V = 3 gives 65536, because 26624 is
    // smaller than the 32 KiB window.
    return ring < window ? 65536 : ring;
}

struct TLzhDecoder::State {
    TCodeTable c, pre, pos;
    std::uint8_t cLen[kNC];
    // The pre-tree is built before the position tree in each block, so the two can share this
    // buffer.
    std::uint8_t ptLen[kNT > kMaxNP ? kNT : kMaxNP];
    std::vector<std::uint8_t> ring;
    std::vector<std::uint8_t> in;

    // Bit input.
    std::uint64_t bb = 0;
    // The count of valid bits at the top of bb. Every bit below them is either zero or repeats the
    // start of the next unread byte.
    unsigned bc = 0;
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    // The number of zero bytes invented after the input ran out; Overrun and the symbol loops both
    // use it.
    unsigned pad = 0;
    // Set once pull returns 0, so pull is not called again during this Decode.
    bool dry = false;
    // pull and decipher point to Decode's arguments and are valid only during that call.
    const TPullFn* pull = nullptr;
    const TDecipherFn* decipher = nullptr;

    State() {
        c.Init(kCRoot);
        pre.Init(kPRoot);
        pos.Init(kPRoot);
        in.resize(kInBuffer);
    }

    void Pull() {
        if (dry) return;
        const std::size_t n = (*pull)(in.data(), in.size());
        if (n == 0) {
            dry = true;
            return;
        }
        // Each piece is deciphered once, as it arrives and before any bit of it is read.
        if (decipher && *decipher) (*decipher)(in.data(), n);
        next = in.data();
        end = in.data() + n;
    }
    void FillSlow() {
        // This loop adds whole bytes until more than 56 bits are valid, so a Get or Peek of up to
        // 32 bits always finds them.
        while (bc <= 56) {
            if (next == end) Pull();
            if (next == end) {
                // Zero bits past the end; counted so the decoder can stop.
                ++pad;
                bc += 8;
                continue;
            }
            bb |= std::uint64_t{*next++} << (56 - bc);
            bc += 8;
        }
    }
    // The fast path loads 8 bytes big-endian below the valid bits, then counts only the whole
    // bytes that fit. For example, with bc = 10 it advances 53 >> 3 = 6 bytes and bc becomes 58
    // (10 | 56). The partly loaded byte is ORed in again later at the same place, so the repeated
    // bits agree.
    void Fill() {
        if (end - next >= 8) {
            std::uint64_t w;
            std::memcpy(&w, next, 8);
            w = __builtin_bswap64(w);
            bb |= w >> bc;
            next += (63 - bc) >> 3;
            bc |= 56;
            return;
        }
        FillSlow();
    }
    // Up to 32 bits; at least that many must be in the register.
    std::uint32_t Peek(unsigned n) const { return n ? static_cast<std::uint32_t>(bb >> (64 - n)) : 0; }
    void Drop(unsigned n) {
        bb <<= n;
        bc -= n;
    }
    // n can be at most 32. Fill runs only when fewer than n bits are valid.
    std::uint32_t Get(unsigned n) {
        if (bc < n) Fill();
        const std::uint32_t v = Peek(n);
        Drop(n);
        return v;
    }
    unsigned Decode(const TCodeTable& t) {
        // A 16-bit code needs at least 16 bits to be valid. A link entry then indexes its
        // sub-table with the 16 - rootBits bits that follow the root bits.
        if (bc < 16) Fill();
        std::uint32_t en = t.e[Peek(t.rootBits)];
        if (en & kLink) en = t.e[(en & 0xFFFFF) + (Peek(16) & ((1u << (16 - t.rootBits)) - 1))];
        Drop((en >> 16) & 31);
        return en & 0xFFFF;
    }
    // Bits were needed that the input never had.
    bool Overrun() const { return pad * 8 > bc; }

    // special is the count of lengths after which a 2-bit zero run follows: 3 for the pre-tree,
    // and -1 (never) for the position tree.
    int ReadPtLen(TCodeTable& t, unsigned nn, unsigned nbit, int special) {
        const unsigned n = Get(nbit);
        // A count of 0 means one symbol whose value follows, coded in no bits.
        if (n == 0) {
            const unsigned v = Get(nbit);
            if (v >= nn) return codec::kBadTree;
            t.Single(v);
            return codec::kOk;
        }
        if (n > nn) return codec::kBadTree;
        unsigned i = 0;
        while (i < n) {
            if (bc < 16) Fill();
            unsigned len = Peek(3);
            // Length 7 goes on in unary from the fourth bit. For example, the bits 111 1 1 0 give
            // 9, and Drop(len - 3) = 6 removes the three bits, both ones and the closing zero.
            if (len == 7) {
                std::uint32_t w = Peek(16);
                std::uint32_t mask = 1u << 12;
                while (mask & w) {
                    mask >>= 1;
                    ++len;
                }
                // The mask can run down 13 steps, up to 20, so this bound also limits the unary
                // run.
                if (len > 16) return codec::kBadTree;
                Drop(len - 3);
            } else {
                Drop(3);
            }
            ptLen[i++] = static_cast<std::uint8_t>(len);
            if (static_cast<int>(i) == special) {
                unsigned zeros = Get(2);
                // The run may not pass the announced count. Lengths from n up to nn are zero.
                if (i + zeros > n) return codec::kBadTree;
                while (zeros--) ptLen[i++] = 0;
            }
        }
        while (i < nn) ptLen[i++] = 0;
        return t.Build(ptLen, nn) ? codec::kOk : codec::kBadTree;
    }

    int ReadCLen() {
        const unsigned n = Get(kCBits);
        if (n == 0) {
            const unsigned v = Get(kCBits);
            if (v >= kNC) return codec::kBadTree;
            c.Single(v);
            return codec::kOk;
        }
        if (n > kNC) return codec::kBadTree;
        unsigned i = 0;
        while (i < n) {
            const unsigned sym = Decode(pre);
            if (sym <= 2) {
                // Pre-tree symbols 0 to 2 are zero runs: 0 is one zero, 1 is 3 to 18 zeros (4
                // bits), and 2 is 20 to 531 zeros (9 bits). Symbols 3 to 18 are lengths 1 to 16.
                unsigned run = sym == 0 ? 1 : sym == 1 ? Get(4) + 3 : Get(kCBits) + 20;
                if (i + run > n) return codec::kBadTree;
                while (run--) cLen[i++] = 0;
            } else {
                cLen[i++] = static_cast<std::uint8_t>(sym - 2);
            }
            // This checks inside the loop, so input that has run out stops the walk over up to 510
            // lengths.
            if (pad > kMaxPadBytes) return codec::kUnexpectedEof;
        }
        while (i < kNC) cLen[i++] = 0;
        return c.Build(cLen, kNC) ? codec::kOk : codec::kBadTree;
    }
};

TLzhDecoder::TLzhDecoder() = default;
TLzhDecoder::~TLzhDecoder() = default;

int TLzhDecoder::Decode(const TLzhParams& params, const TPullFn& pull, const TSinkFn& sink,
                        std::uint64_t unpackSize, const std::atomic<bool>* cancel, const TDecipherFn& decipher) {
    // Reset first, so Crc and TotalOut describe this call even when it stops on bad parameters.
    // The parameter check leaves Variant open to any value.
    crc_ = 0;
    total_ = 0;
    if (params.DictBits < 12 || params.DictBits > 16 || params.PosCountBits < 4 || params.PosCountBits > 5 ||
        (params.CrcBits != 16 && params.CrcBits != 32))
        return codec::kDecompress;
    // The State and its tables are made once and reused by later calls.
    if (!s_) s_ = std::make_unique<State>();
    State& s = *s_;
    const std::size_t ringSize = LzhRingSize(params);
    if (s.ring.size() != ringSize) s.ring.resize(ringSize);
    // Matches that reach before the first output byte read spaces, and bytes from the previous
    // call are wiped.
    std::memset(s.ring.data(), ' ', ringSize);
    s.bb = 0;
    s.bc = 0;
    s.next = s.end = nullptr;
    s.pad = 0;
    s.dry = false;
    s.pull = &pull;
    // Deciphering is applied only for variants 1 and 2, and only when a hook was given.
    s.decipher = (params.Variant == 1 || params.Variant == 2) && decipher ? &decipher : nullptr;
    const unsigned np = params.DictBits + 1u;
    const bool crc16 = params.CrcBits == 16;

    std::uint8_t* const ring = s.ring.data();
    std::size_t wp = 0;  // write position in the ring
    std::uint64_t left = unpackSize;
    // CRC and TotalOut cover exactly the bytes handed on. Cancellation is checked only here, that
    // is, once per full ring or at the end.
    auto flush = [&](std::size_t n) -> int {
        if (n == 0) return codec::kOk;
        crc_ = crc16 ? Crc16Update(static_cast<std::uint16_t>(crc_), ring, n)
                     : static_cast<std::uint32_t>(libdeflate_crc32(crc_, ring, n));
        total_ += n;
        if (!sink(ring, n)) return codec::kWrite;
        if (cancel && cancel->load(std::memory_order_relaxed)) return codec::kCancelled;
        return codec::kOk;
    };

    int rc = codec::kOk;
    // A count of 0 means the next loop iteration reads a new block header.
    unsigned blockLeft = 0;
    while (left > 0) {
        if (blockLeft == 0) {
            blockLeft = s.Get(16);
            if (s.Overrun()) {
                rc = codec::kUnexpectedEof;
                break;
            }
            if (blockLeft == 0) {
                rc = codec::kBadBlock;
                break;
            }
            // The trees come in stream order: the pre-tree (which is needed to read the
            // literal/length lengths), then the literal/length tree, then the position tree.
            if ((rc = s.ReadPtLen(s.pre, kNT, kTBits, 3)) != codec::kOk) break;
            if ((rc = s.ReadCLen()) != codec::kOk) break;
            if ((rc = s.ReadPtLen(s.pos, np, params.PosCountBits, -1)) != codec::kOk) break;
            if (s.Overrun()) {
                rc = codec::kUnexpectedEof;
                break;
            }
        }
        // Symbols of this block, as far as the output wants them.
        while (blockLeft > 0 && left > 0) {
            --blockLeft;
            // A literal/length code and a position code with its extra bits
            // take at most 16 + 16 + 15 bits: one fill covers a symbol.
            if (s.bc < 48) {
                s.Fill();
                // This ends the block with rc still kOk. The check after the loop turns it into
                // kUnexpectedEof.
                if (s.pad > kMaxPadBytes) break;
            }
            // This is the same two-level lookup as State::Decode, written inline.
            std::uint32_t en = s.c.e[s.Peek(kCRoot)];
            if (en & kLink) en = s.c.e[(en & 0xFFFFF) + (s.Peek(16) & ((1u << (16 - kCRoot)) - 1))];
            s.Drop((en >> 16) & 31);
            const unsigned sym = en & 0xFFFF;
            if (sym < 256) {
                ring[wp++] = static_cast<std::uint8_t>(sym);
                --left;
                if (wp == ringSize) {
                    if ((rc = flush(wp)) != codec::kOk) break;
                    wp = 0;
                }
                continue;
            }
            std::uint32_t pe = s.pos.e[s.Peek(kPRoot)];
            if (pe & kLink) pe = s.pos.e[(pe & 0xFFFFF) + (s.Peek(16) & ((1u << (16 - kPRoot)) - 1))];
            s.Drop((pe >> 16) & 31);
            std::uint32_t dist = pe & 0xFFFF;
            // Codes 0 and 1 are their own value. Code p above that gives 2^(p-1) plus p - 1 more
            // bits. For example, p = 5 reads 4 bits for a value of 16 to 31, which is a distance
            // of 17 to 32.
            if (dist > 1) {
                const unsigned extra = dist - 1;
                dist = (1u << extra) + s.Peek(extra);
                s.Drop(extra);
            }
            std::size_t len = sym - 253;
            // A match that runs past unpackSize is cut to the bytes still wanted.
            if (len > left) len = static_cast<std::size_t>(left);
            left -= len;
            // This is the start (wp - dist - 1) taken modulo the ring. For example, wp = 5 and
            // dist = 9 in a 26624 ring give 26619.
            std::size_t from = wp + ringSize - dist - 1;
            if (from >= ringSize) from -= ringSize;
            // The test on wp is strict, so the ring never fills inside the fast path. Filling and
            // flushing happen only in the per-byte loop below.
            if (from + len <= ringSize && wp + len < ringSize) {
                // Neither side wraps: a plain forward copy (overlap repeats
                // bytes, as it must).
                std::uint8_t* d = ring + wp;
                const std::uint8_t* f = ring + from;
                if (from + len <= wp || from >= wp + len) {
                    std::memcpy(d, f, len);
                } else {
                    // When the source runs into the destination, the copy goes forward byte by
                    // byte so that copied bytes are read again. For example, a distance of 1 with
                    // length 5 repeats the last byte five times.
                    for (std::size_t k = 0; k < len; ++k) d[k] = f[k];
                }
                wp += len;
                continue;
            }
            for (std::size_t k = 0; k < len; ++k) {
                ring[wp++] = ring[from++];
                if (from == ringSize) from = 0;
                if (wp == ringSize) {
                    if ((rc = flush(wp)) != codec::kOk) break;
                    wp = 0;
                }
            }
            if (rc != codec::kOk) break;
        }
        if (rc != codec::kOk) break;
        // The bits of the last symbols may have come from invented zeros.
        if (s.pad > kMaxPadBytes || s.Overrun()) {
            rc = codec::kUnexpectedEof;
            break;
        }
    }
    // kWrite and kCancelled come out of flush itself, after that flush already handed on these
    // bytes, so they are not sent again. Data errors still pass on what was decoded.
    if (rc == codec::kOk || rc == codec::kBadBlock || rc == codec::kBadTree || rc == codec::kUnexpectedEof) {
        const int f = flush(wp);
        // A data error keeps priority over a failure of this last flush.
        if (rc == codec::kOk) rc = f;
    }
    // This catches output that is complete but whose last symbols used invented bits.
    if (rc == codec::kOk && s.Overrun()) rc = codec::kUnexpectedEof;
    // These point to the caller's arguments and must not outlive this call.
    s.pull = nullptr;
    s.decipher = nullptr;
    return rc;
}

}  // namespace kv
