// The LZH block encoder (contract in lzh_block.h).
//
// Match search: hash chains over 3-byte prefixes. Positions are absolute
// (counted from the start of the input), so sliding the input buffer never
// rewrites the chains; a chain ends where a candidate lies a window or more
// back, because its slot in prev[] may already belong to a newer position.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/crc32.h"
#include "formats/codec/lzh_block.h"

namespace kv {

namespace {

constexpr unsigned kNC = 510;
constexpr unsigned kNT = 19;
constexpr unsigned kMaxNP = 17;
// The upper bound of 256 matches symbol 509, the last literal/length symbol.
constexpr unsigned kMaxMatch = 256;
constexpr unsigned kMinMatch = 3;
// head gets 2^16 slots, one for each possible hash value.
constexpr unsigned kHashBits = 16;
// The input buffer holds a window of history, this read-ahead, and kMaxMatch bytes of lookahead.
constexpr std::size_t kChunk = 256 * 1024;       // input read ahead of the window
constexpr std::size_t kCodeBuffer = 32768;       // symbols per block, counted as packed bytes
constexpr std::size_t kOutPiece = 64 * 1024;
constexpr unsigned kMaxCodeLen = 16;

// This gives the position code p for a value. For example, v = 19 (10011b) gives 5, v = 1 gives 1,
// and v = 0 gives 0.
unsigned BitLength(std::uint32_t v) { return v ? 32u - static_cast<unsigned>(__builtin_clz(v)) : 0u; }

// Code lengths (at most maxLen) for the symbols with a frequency. Returns
// how many symbols are used; with fewer than two, every length is 0 and
// `only` is the used symbol (0 when none).
unsigned MakeLengths(const std::uint32_t* freqIn, unsigned n, unsigned maxLen, std::uint8_t* lens, unsigned& only) {
    std::fill(lens, lens + n, 0);
    only = 0;
    struct Leaf {
        std::uint32_t f;
        std::uint16_t s;
    };
    Leaf leaves[kNC];
    unsigned used = 0;
    for (unsigned i = 0; i < n; ++i)
        if (freqIn[i]) leaves[used++] = {freqIn[i], static_cast<std::uint16_t>(i)};
    // A single symbol needs no tree, and the caller sends it as a count-0 table.
    if (used < 2) {
        if (used == 1) only = leaves[0].s;
        return used;
    }
    std::uint32_t freq[kNC];
    for (unsigned i = 0; i < used; ++i) freq[i] = leaves[i].f;
    for (;;) {
        // Two-queue Huffman: leaves sorted by weight, internal nodes made
        // in non-decreasing weight order.
        unsigned order[kNC];
        for (unsigned i = 0; i < used; ++i) order[i] = i;
        // stable_sort keeps symbol order among equal weights, so the lengths are repeatable.
        std::stable_sort(order, order + used, [&](unsigned a, unsigned b) { return freq[a] < freq[b]; });
        std::uint64_t w[2 * kNC];
        int parent[2 * kNC];
        // Nodes 0..used-1 are leaves (in sorted order), used.. internal.
        for (unsigned i = 0; i < used; ++i) w[i] = freq[order[i]];
        unsigned li = 0, ii = used, next = used;
        auto take = [&]() -> unsigned {
            // Each take picks the lighter head of the two queues, and a leaf wins a tie. Internal
            // nodes are made in non-decreasing weight, so their queue stays sorted.
            if (li < used && (ii >= next || w[li] <= w[ii])) return li++;
            return ii++;
        };
        // A tree of `used` leaves has used - 1 internal nodes, which makes 2 * used - 1 nodes in
        // all.
        while (next < 2 * used - 1) {
            const unsigned a = take(), b = take();
            w[next] = w[a] + w[b];
            parent[a] = parent[b] = static_cast<int>(next);
            ++next;
        }
        const unsigned root = next - 1;
        unsigned depth[2 * kNC];
        depth[root] = 0;
        unsigned maxDepth = 0;
        // A parent always has a higher index than its children, so walking down from the root
        // gives each parent its depth before its children need it.
        for (int i = static_cast<int>(root) - 1; i >= 0; --i) {
            depth[i] = depth[parent[i]] + 1;
            if (static_cast<unsigned>(i) < used) maxDepth = std::max(maxDepth, depth[i]);
        }
        if (maxDepth <= maxLen) {
            // Leaf i sits at sorted position i, so order[i] leads back to its symbol.
            for (unsigned i = 0; i < used; ++i) lens[leaves[order[i]].s] = static_cast<std::uint8_t>(depth[i]);
            return used;
        }
        // Too deep: flatten the weights and build again.
        for (unsigned i = 0; i < used; ++i) freq[i] = (freq[i] >> 1) | 1;
    }
}

// Canonical codes in symbol order within each length, as the decoder
// assigns them.
void MakeCodes(const std::uint8_t* lens, unsigned n, std::uint16_t* codes) {
    unsigned count[17] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lens[i]];
    // Unused symbols must not shift the codes. Apart from that, this is the same canonical scheme
    // as TCodeTable::Build, so both sides get the same codes.
    count[0] = 0;
    std::uint32_t next[17];
    std::uint32_t code = 0;
    for (unsigned l = 1; l <= 16; ++l) {
        next[l] = code;
        code = (code + count[l]) << 1;
    }
    for (unsigned i = 0; i < n; ++i) codes[i] = lens[i] ? static_cast<std::uint16_t>(next[lens[i]]++) : 0;
}

}  // namespace

struct TLzhEncoder::State {
    // Input.
    std::vector<std::uint8_t> buf;
    std::size_t avail = 0;        // valid bytes in buf
    std::uint64_t base = 0;       // absolute position of buf[0]
    bool eof = false;
    // Chains hold positions relative to rbase, plus 1 (0: none), so they fit
    // 32 bits; rbase moves up before they would not.
    std::uint64_t rbase = 0;
    std::vector<std::uint32_t> head;  // newest position of each 3-byte prefix hash
    // The slot index is the absolute position & (window - 1), so a position a window later reuses
    // the slot.
    std::vector<std::uint32_t> prev;  // per position (mod window): the older one

    // Block.
    std::vector<std::uint16_t> sym;
    // One distance-1 value per match, in the order of the match symbols in sym.
    std::vector<std::uint16_t> pos;
    std::size_t nSym = 0, nPos = 0;
    std::uint32_t cFreq[kNC];
    std::uint32_t pFreq[kMaxNP];
    std::uint32_t tFreq[kNT];
    std::uint8_t cLen[kNC];
    std::uint16_t cCode[kNC];
    std::uint8_t tLen[kNT];
    std::uint16_t tCode[kNT];
    std::uint8_t pLen[kMaxNP];
    std::uint16_t pCode[kMaxNP];

    // Output.
    std::vector<std::uint8_t> out;
    std::size_t outUsed = 0;
    // Bits not yet written out sit in the low nacc bits of acc.
    std::uint64_t acc = 0;
    unsigned nacc = 0;
    // This counts every byte drained, including bytes the sink was no longer offered after it
    // failed.
    std::uint64_t written = 0;
    const TSinkFn* sink = nullptr;
    // After the first refusal the sink is not called again, but the bytes are still counted.
    bool sinkFailed = false;

    // v must fit in n bits, and n is at most 16 here. Each time 32 bits have gathered they go out
    // big-endian. For example, with nacc = 30, Put(5, …) writes 32 bits and leaves 3.
    void Put(unsigned n, std::uint32_t v) {
        if (n == 0) return;
        acc = (acc << n) | v;
        nacc += n;
        if (nacc >= 32) {
            nacc -= 32;
            const std::uint32_t word = static_cast<std::uint32_t>(acc >> nacc);
            std::uint8_t* o = out.data() + outUsed;
            o[0] = static_cast<std::uint8_t>(word >> 24);
            o[1] = static_cast<std::uint8_t>(word >> 16);
            o[2] = static_cast<std::uint8_t>(word >> 8);
            o[3] = static_cast<std::uint8_t>(word);
            outUsed += 4;
            // At least 8 bytes of room stay free, enough for the next 4-byte word and for
            // FlushBits.
            if (outUsed + 8 > out.size()) Drain();
        }
    }
    void Drain() {
        if (outUsed && !sinkFailed && !(*sink)(out.data(), outUsed)) sinkFailed = true;
        written += outUsed;
        outUsed = 0;
    }
    // Pads the last byte with zero bits.
    void FlushBits() {
        while (nacc >= 8) {
            nacc -= 8;
            out[outUsed++] = static_cast<std::uint8_t>(acc >> nacc);
        }
        // Any leftover bits are moved to the top of the final byte, so the remaining bits are
        // zero.
        if (nacc > 0) out[outUsed++] = static_cast<std::uint8_t>(acc << (8 - nacc));
        nacc = 0;
        Drain();
    }
    // A partly filled byte counts as a whole one.
    std::uint64_t PackedSoFar() const { return written + outUsed + (nacc + 7) / 8; }

    void WritePtLen(const std::uint8_t* len, unsigned nn, unsigned nbit, int special) {
        unsigned n = nn;
        while (n > 0 && len[n - 1] == 0) --n;
        Put(nbit, n);
        unsigned i = 0;
        while (i < n) {
            const unsigned k = len[i++];
            if (k <= 6)
                Put(3, k);
            else
                Put(k - 3, (1u << (k - 3)) - 2);
            if (static_cast<int>(i) == special) {
                while (i < 6 && i < n && len[i] == 0) ++i;
                Put(2, (i - 3) & 3);
            }
        }
    }

    // Walks the literal/length lengths as they are sent; f gets each
    // pre-tree symbol and its extra bits.
    template <class F>
    void WalkCLen(unsigned n, F&& f) {
        // f gets (pre-tree symbol, extra bit count, extra value). A nonzero length k becomes
        // symbol k + 2.
        unsigned i = 0;
        while (i < n) {
            const unsigned k = cLen[i++];
            if (k != 0) {
                f(k + 2, 0, 0);
                continue;
            }
            unsigned run = 1;
            while (i < n && cLen[i] == 0) {
                ++i;
                ++run;
            }
            if (run <= 2) {
                for (unsigned r = 0; r < run; ++r) f(0, 0, 0);
            } else if (run <= 18) {
                f(1, 4, run - 3);
            } else if (run == 19) {
                f(0, 0, 0);
                f(1, 4, 15);
            } else {
                // n is at most 510, so run - 20 is at most 490 and fits the 9 bits that the
                // decoder adds 20 to.
                f(2, 9, run - 20);
            }
        }
    }

    void SendBlock(unsigned np, unsigned pbits) {
        // An empty block is never sent, because the decoder treats a count of 0 as kBadBlock.
        if (nSym == 0) return;
        unsigned onlyC, onlyT, onlyP;
        const unsigned usedC = MakeLengths(cFreq, kNC, kMaxCodeLen, cLen, onlyC);
        Put(16, static_cast<std::uint32_t>(nSym));
        if (usedC >= 2) {
            MakeCodes(cLen, kNC, cCode);
            unsigned n = kNC;
            while (n > 0 && cLen[n - 1] == 0) --n;
            std::fill(tFreq, tFreq + kNT, 0);
            // The same walk runs twice, first to count the pre-tree frequencies and then to emit,
            // so the counts match what is sent.
            WalkCLen(n, [&](unsigned t, unsigned, std::uint32_t) { ++tFreq[t]; });
            const unsigned usedT = MakeLengths(tFreq, kNT, kMaxCodeLen, tLen, onlyT);
            if (usedT >= 2) {
                MakeCodes(tLen, kNT, tCode);
                // Widths and the zero-run position match the decoder's pre-tree: a 5-bit count and
                // special 3.
                WritePtLen(tLen, kNT, 5, 3);
            } else {
                std::fill(tCode, tCode + kNT, 0);
                // A pre-tree with one symbol is sent as count 0 plus its value. tLen is all zero,
                // so every Put(tLen[t], …) below sends no bits.
                Put(5, 0);
                Put(5, onlyT);
            }
            Put(9, n);
            WalkCLen(n, [&](unsigned t, unsigned bits, std::uint32_t v) {
                Put(tLen[t], tCode[t]);
                Put(bits, v);
            });
        } else {
            // With one literal/length symbol, the pre-tree is sent empty (count 0, value 0),
            // because the decoder always reads a pre-tree first. Then the count-0 table names the
            // symbol, and every symbol after that costs no bits.
            std::fill(cCode, cCode + kNC, 0);
            Put(5, 0);
            Put(5, 0);
            Put(9, 0);
            Put(9, onlyC);
        }
        // With no matches pFreq is all zero. usedP is then 0 and onlyP is 0, which gives a
        // one-symbol tree that is never used.
        const unsigned usedP = MakeLengths(pFreq, np, kMaxCodeLen, pLen, onlyP);
        if (usedP >= 2) {
            MakeCodes(pLen, np, pCode);
            WritePtLen(pLen, np, pbits, -1);
        } else {
            std::fill(pCode, pCode + kMaxNP, 0);
            Put(pbits, 0);
            Put(pbits, onlyP);
        }
        std::size_t pi = 0;
        for (std::size_t i = 0; i < nSym; ++i) {
            const unsigned c = sym[i];
            Put(cLen[c], cCode[c]);
            if (c >= 256) {
                const std::uint32_t v = pos[pi++];
                const unsigned p = BitLength(v);
                Put(pLen[p], pCode[p]);
                // The top bit of a value is given by the code, so only its p - 1 lower bits
                // follow. For example, a distance of 20 gives v = 19, p = 5 and extra bits 0011,
                // and the decoder gets 16 + 3 = 19.
                if (p > 1) Put(p - 1, v & ((1u << (p - 1)) - 1));
            }
        }
        nSym = nPos = 0;
        std::fill(cFreq, cFreq + kNC, 0);
        std::fill(pFreq, pFreq + kMaxNP, 0);
    }
};

TLzhEncoder::TLzhEncoder() = default;
TLzhEncoder::~TLzhEncoder() = default;

TLzhEncoder::TResult TLzhEncoder::Encode(const TLzhParams& params, const TPullFn& pull, const TSinkFn& sink,
                                         bool giveUp, const std::atomic<bool>* cancel) {
    TResult r;
    // Variant plays no part in encoding.
    if (params.DictBits < 12 || params.DictBits > 16 || params.PosCountBits < 4 || params.PosCountBits > 5 ||
        (params.CrcBits != 16 && params.CrcBits != 32)) {
        r.Error = codec::kDecompress;
        return r;
    }
    if (!s_) s_ = std::make_unique<State>();
    State& s = *s_;
    const std::size_t window = std::size_t{1} << params.DictBits;
    const std::size_t wmask = window - 1;
    const unsigned np = params.DictBits + 1u;
    const bool crc16 = params.CrcBits == 16;
    // A window of history, the read-ahead chunk and a full match of lookahead.
    const std::size_t cap = window + kChunk + kMaxMatch;
    // There is room for the 8 bytes that fill zeroes past the data.
    if (s.buf.size() < cap + 8) s.buf.assign(cap + 8, 0);
    // head is cleared on every run, so no chain reaches positions from an earlier input.
    s.head.assign(std::size_t{1} << kHashBits, 0);
    if (s.prev.size() < window) s.prev.resize(window);
    if (s.sym.size() < kCodeBuffer) {
        s.sym.resize(kCodeBuffer);
        s.pos.resize(kCodeBuffer);
    }
    if (s.out.size() < kOutPiece) s.out.resize(kOutPiece);
    s.avail = 0;
    s.base = 0;
    s.rbase = 0;
    s.eof = false;
    s.nSym = s.nPos = 0;
    std::fill(s.cFreq, s.cFreq + kNC, 0);
    std::fill(s.pFreq, s.pFreq + kMaxNP, 0);
    s.outUsed = 0;
    s.acc = 0;
    s.nacc = 0;
    s.written = 0;
    s.sink = &sink;
    s.sinkFailed = false;

    std::uint8_t* const buf = s.buf.data();
    std::uint32_t* const head = s.head.data();
    std::uint32_t* const prev = s.prev.data();
    std::size_t i = 0;  // current position in buf
    std::uint32_t crc = 0;

    auto fill = [&]() {
        if (s.eof) return;
        // Sliding starts only after half a chunk past the window, so the memmove runs rarely. base
        // grows by the same shift, so absolute positions, and with them the chains, do not change.
        if (i > window + kChunk / 2) {
            // Keep one window of history in front of the current position.
            const std::size_t shift = i - window;
            std::memmove(buf, buf + shift, s.avail - shift);
            s.avail -= shift;
            s.base += shift;
            i -= shift;
        }
        // Stored values must stay within 32 bits until the next check. Moving rbase to one window
        // behind i sets everything older than that to 0 (none), since older positions are out of
        // reach anyway.
        if (s.base + cap - s.rbase > 0xC0000000u) {
            const std::uint64_t delta = s.base + i - window - s.rbase;
            for (auto* v : {&s.head, &s.prev})
                for (std::uint32_t& e : *v) e = e > delta ? static_cast<std::uint32_t>(e - delta) : 0;
            s.rbase += delta;
        }
        while (s.avail < cap && !s.eof) {
            const std::size_t n = pull(buf + s.avail, cap - s.avail);
            if (n == 0) {
                s.eof = true;
                break;
            }
            // The CRC is taken as bytes arrive, so it covers exactly the r.In bytes read, whether
            // or not the run stops early.
            crc = crc16 ? Crc16Update(static_cast<std::uint16_t>(crc), buf + s.avail, n)
                        : static_cast<std::uint32_t>(libdeflate_crc32(crc, buf + s.avail, n));
            s.avail += n;
            r.In += n;
        }
        std::memset(buf + s.avail, 0, 8);
    };
    auto hashAt = [&](std::size_t j) -> std::uint32_t {
        const std::uint32_t v = buf[j] | (std::uint32_t{buf[j + 1]} << 8) | (std::uint32_t{buf[j + 2]} << 16);
        // A multiplicative hash of 3 bytes; the top kHashBits bits of the product are the slot.
        return (v * 2654435761u) >> (32 - kHashBits);
    };
    auto insert = [&](std::size_t j) {
        const std::uint32_t h = hashAt(j);
        const std::uint64_t a = s.base + j;
        prev[a & wmask] = head[h];
        // The +1 keeps 0 free to mean "no position".
        head[h] = static_cast<std::uint32_t>(a - s.rbase + 1);
    };
    // Longest match at i longer than `better`; 0 when none.
    auto findMatch = [&](std::size_t j, unsigned better, std::uint32_t& distOut) -> unsigned {
        const std::size_t maxLen = std::min<std::size_t>(kMaxMatch, s.avail - j);
        if (maxLen < kMinMatch) return 0;
        // Only matches of at least 3 bytes count, and only if longer than `better`, which is the
        // pending match at the position before.
        unsigned best = std::max(better, kMinMatch - 1);
        if (best >= maxLen) return 0;
        const std::uint64_t a = s.base + j;
        // insert(j) has just run, so this slot holds the former head: the newest earlier position
        // with the same hash.
        std::uint32_t cand = prev[a & wmask];
        unsigned chain = MaxChain;
        // When a match of 32 or more is already pending, the search looks at a quarter as many
        // candidates.
        if (better >= 32) chain >>= 2;
        unsigned found = 0;
        const std::uint8_t* cur = buf + j;
        while (cand != 0 && chain-- > 0) {
            const std::uint64_t c = s.rbase + cand - 1;
            if (c >= a) break;
            const std::uint64_t dist = a - c;
            // A distance must stay below 2^D, the reach that the position codes give.
            if (dist >= window) break;
            const std::uint8_t* m = buf + (c - s.base);
            // The byte at offset best must match for the candidate to beat the current best, so
            // this rejects most candidates with one compare. The first two bytes rule out hash
            // collisions.
            if (m[best] == cur[best] && m[0] == cur[0] && m[1] == cur[1]) {
                std::size_t len = 0;
                while (len + 8 <= maxLen) {
                    std::uint64_t x, y;
                    std::memcpy(&x, m + len, 8);
                    std::memcpy(&y, cur + len, 8);
                    if (x != y) {
                        // On a little-endian host, the trailing zero bits of x ^ y, divided by 8,
                        // count the equal bytes before the first difference.
                        len += static_cast<std::size_t>(__builtin_ctzll(x ^ y)) >> 3;
                        goto done;
                    }
                    len += 8;
                }
                while (len < maxLen && m[len] == cur[len]) ++len;
            done:
                if (len > maxLen) len = maxLen;
                if (len > best) {
                    best = static_cast<unsigned>(len);
                    found = best;
                    distOut = static_cast<std::uint32_t>(dist);
                    // A match of NiceLength, or one that uses up the lookahead, ends the search.
                    if (len >= NiceLength || len >= maxLen) break;
                }
            }
            const std::uint32_t nx = prev[c & wmask];
            // The walk stops when the chain ends, or when the slot has since been taken by a
            // position not older than c, which means it now starts another chain.
            if (nx == 0 || s.rbase + nx - 1 >= c) break;
            cand = nx;
        }
        return found;
    };

    // A conservative estimate of block size. It keeps nSym below kCodeBuffer, so both the sym
    // buffer and the 16-bit block count hold it.
    auto full = [&]() { return s.nSym + 2 * s.nPos + (s.nSym + 7) / 8 >= kCodeBuffer - 24; };
    auto literal = [&](std::uint8_t c) {
        s.sym[s.nSym++] = c;
        ++s.cFreq[c];
    };
    auto match = [&](unsigned len, std::uint32_t dist) {
        // Length 3 becomes symbol 256 and length 256 becomes symbol 509.
        const unsigned c = len + 253;
        s.sym[s.nSym++] = static_cast<std::uint16_t>(c);
        ++s.cFreq[c];
        const std::uint32_t v = dist - 1;
        s.pos[s.nPos++] = static_cast<std::uint16_t>(v);
        ++s.pFreq[BitLength(v)];
    };
    // After a block: false when the run must stop.
    auto blockDone = [&]() -> bool {
        s.SendBlock(np, params.PosCountBits);
        if (s.sinkFailed) {
            r.Error = codec::kWrite;
            return false;
        }
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            r.Error = codec::kCancelled;
            return false;
        }
        // Measured against the bytes encoded so far, not those read ahead.
        if (giveUp && s.PackedSoFar() > s.base + i) {
            r.GaveUp = true;
            return false;
        }
        return true;
    };

    // A match found at the position before i, held back to see whether i starts a longer one (one
    // step of lazy evaluation).
    unsigned prevLen = 0;
    std::uint32_t prevDist = 0;
    bool pending = false;  // the byte before i still waits for its decision
    bool stopped = false;
    fill();
    while (!stopped) {
        if (s.avail - i <= kMaxMatch && !s.eof) fill();
        if (i >= s.avail) break;
        unsigned len = 0;
        std::uint32_t dist = 0;
        if (s.avail - i >= kMinMatch) {
            insert(i);
            // A pending match of NiceLength or more is taken without searching at i.
            if (prevLen < NiceLength) len = findMatch(i, prevLen, dist);
        }
        // The held match wins unless i finds a longer one. For example, prevLen 5 at position 9
        // with i = 10 covers 9 to 13, inserts 11 to 13 (10 is already inserted), and continues at
        // 14.
        if (prevLen >= kMinMatch && len <= prevLen) {
            match(prevLen, prevDist);
            const std::size_t end = i - 1 + prevLen;
            for (std::size_t k = i + 1; k < end; ++k)
                if (s.avail - k >= kMinMatch) insert(k);
            i = end;
            prevLen = 0;
            pending = false;
        } else {
            // A longer match at i (or no match before) turns the held byte into a literal.
            // Position i is then held with its own match.
            if (pending) literal(buf[i - 1]);
            pending = true;
            prevLen = len;
            prevDist = dist;
            ++i;
        }
        // Blocks are closed only between symbols, once full() says that the buffers are close to
        // their limit.
        if (full() && !blockDone()) stopped = true;
    }
    if (!stopped) {
        // At the end of input no match can be pending, because fewer than 3 bytes were left for
        // the search. Only the held literal may remain.
        if (pending) literal(buf[i - 1]);
        if (blockDone()) {
            s.FlushBits();
            if (s.sinkFailed) r.Error = codec::kWrite;
            // All input is encoded here, so all bytes written are compared with all bytes read.
            if (giveUp && s.written > r.In) r.GaveUp = true;
        }
    }
    // This includes bytes still waiting in the buffer after a stop that skipped FlushBits.
    r.Out = s.written + s.outUsed;
    r.Crc = crc;
    s.sink = nullptr;
    return r;
}

}  // namespace kv
