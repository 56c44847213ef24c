/*
 * Decodes Implode entry data. Decode reads the two or three trees the flags call for into one
 * lazily allocated table block. It then reads a 1-bit flag before each item, choosing a literal or
 * a match, until unpackSize bytes exist. Output builds up in a ring of kWindow bytes that is
 * handed to the sink whenever it fills and once at the end. Matches read back through the same
 * ring by masked index.
 */
#include "formats/codec/implode.h"

#include <cstring>

#include "formats/codec/huffman.h"

namespace kv {

using namespace codec;
using namespace huff;

namespace {

constexpr unsigned kLitBits = 9, kLenBits = 7, kDistBits = 7;
constexpr std::size_t kLitCap = TableCapacity(kLitBits, 256, kMaxCodeLen);
constexpr std::size_t kSmallCap = TableCapacity(kLenBits, 64, kMaxCodeLen);

// Each entry holds only the symbol's index, so a lookup returns the symbol number.
struct TSymbolValues {
    std::uint32_t v[256];
    TSymbolValues() {
        for (unsigned s = 0; s < 256; ++s) v[s] = Entry(s, 0);
    }
};
const std::uint32_t* SymbolValues() {
    static const TSymbolValues s;
    return s.v;
}

// A tree is stored as runs of equal code lengths: a count byte, then per run
// one byte (high nibble: symbols - 1, low nibble: length - 1).
int ReadTree(TBitReader& br, std::uint32_t* table, unsigned rootBits, unsigned nsym) {
    std::uint8_t lens[256];
    // A byte of 0x23 adds 3 symbols of length 4. A run that would pass nsym is refused before the
    // memset, so lens cannot overflow.
    unsigned runs = br.Get(8) + 1;
    unsigned k = 0;
    for (unsigned i = 0; i < runs; ++i) {
        unsigned b = br.Get(8);
        unsigned n = (b >> 4) + 1;
        if (k + n > nsym) return kBadTree;
        std::memset(lens + k, static_cast<int>((b & 15) + 1), n);
        k += n;
    }
    if (br.Overrun()) return kUnexpectedEof;
    if (k != nsym) return kBadTree;
    // Only a complete code is accepted; an incomplete or single-code set gives kBadTree.
    return BuildTable(table, rootBits, lens, nsym, SymbolValues()) == TBuild::Complete ? kOk : kBadTree;
}

// Codes are stored inverted: look them up by the complement of the bits.
inline unsigned DecodeSym(TBitReader& br, const std::uint32_t* t, unsigned rootBits) {
    // Uses bits the caller's Need already loaded. A link entry drops the rootBits bits first, and
    // the sub-table index is formed from the next complemented bits.
    std::uint64_t inv = ~br.bits_;
    std::uint32_t e = t[inv & ((1u << rootBits) - 1)];
    if (e & (kTagLink << 8)) {
        br.Drop(DropOf(e));
        inv = ~br.bits_;
        e = t[ValueOf(e) + (inv & ((1u << (TagOf(e) & 31)) - 1))];
    }
    br.Drop(DropOf(e));
    return ValueOf(e);
}

}  // namespace

int TExploder::Decode(TBitReader& br, std::uint16_t flags, const TSinkFn& sink, std::uint64_t unpackSize,
                      const std::atomic<bool>* cancel) {
    total_ = 0;
    if (!tables_) {
        tables_.reset(new std::uint32_t[kLitCap + 2 * kSmallCap]);
        window_.reset(new std::uint8_t[kWindow]);
    }
    // An empty entry reads no trees and consumes no input.
    if (unpackSize == 0) return kOk;
    std::uint32_t* litT = tables_.get();
    std::uint32_t* lenT = litT + kLitCap;
    std::uint32_t* distT = lenT + kSmallCap;

    const bool bigWindow = flags & 2;
    const bool litTree = flags & 4;
    const unsigned lowBits = bigWindow ? 7 : 6;
    const unsigned minMatch = litTree ? 3 : 2;

    int rc = kOk;
    if (litTree) rc = ReadTree(br, litT, kLitBits, 256);
    if (rc == kOk) rc = ReadTree(br, lenT, kLenBits, 64);
    if (rc == kOk) rc = ReadTree(br, distT, kDistBits, 64);
    if (rc) return rc;

    std::uint8_t* w = window_.get();
    std::size_t pos = 0;      // position in the window
    std::size_t flushed = 0;  // window bytes already handed to the sink
    auto flush = [&]() {
        if (pos > flushed && !sink(w + flushed, pos - flushed)) return kWrite;
        flushed = pos;
        // The ring restarts at 0 once it has been delivered. Older bytes stay in place for
        // matches, which reach them through the index mask.
        if (pos == kWindow) pos = flushed = 0;
        if (cancel && cancel->load(std::memory_order_relaxed)) return kCancelled;
        return kOk;
    };

    while (total_ < unpackSize) {
        // One symbol needs at most 1 + 7 + 16 + 16 + 8 bits.
        br.Need(48);
        // The input ended before unpackSize was reached; the checks after the loop report it.
        if (br.Starved()) break;
        if (br.Get(1)) {
            w[pos++] = static_cast<std::uint8_t>(litTree ? DecodeSym(br, litT, kLitBits) : br.Get(8));
            ++total_;
        } else {
            unsigned low = br.Get(lowBits);
            // With an 8 KiB window, low bits 5 and distance symbol 3 give (3 << 7 | 5) + 1 = 390.
            unsigned dist = ((DecodeSym(br, distT, kDistBits) << lowBits) | low) + 1;
            unsigned len = DecodeSym(br, lenT, kLenBits);
            if (len == 63) len += br.Get(8);
            // With two trees, length symbol 63 and extra byte 200 give 63 + 200 + 2 = 265.
            len += minMatch;
            for (; len > 0 && total_ < unpackSize; --len) {
                // Before the start of the output there are only zeros.
                w[pos] = dist > total_ ? 0 : w[(pos - dist) & (kWindow - 1)];
                ++pos;
                ++total_;
                // A full ring is flushed in the middle of a match, so the copy can go on from
                // index 0.
                if (pos == kWindow && (rc = flush())) return rc;
            }
        }
        if (pos == kWindow && (rc = flush())) return rc;
    }
    bool overrun = br.Overrun();
    // Bytes decoded from invented padding are not delivered.
    if (overrun) return kUnexpectedEof;
    if ((rc = flush())) return rc;
    // Input that ran out without an overrun still leaves the output short. The bytes decoded so
    // far reach the sink before this is reported.
    return total_ < unpackSize ? kUnexpectedEof : kOk;
}

}  // namespace kv
