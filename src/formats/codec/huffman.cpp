/*
 * Builds the two-level decode tables for the LSB-first prefix codes of Deflate, Deflate64 and
 * Implode. BuildTable first counts the code lengths and checks the code space, returning before
 * the table is written when the set is over-subscribed. It then sorts the symbols into canonical
 * order and walks them with the current code kept bit-reversed, so each code lands at the index
 * the reader forms. Codes longer than rootBits go into sub-tables linked from the root, each sized
 * from the lengths still to be placed.
 */
#include "formats/codec/huffman.h"

namespace kv::huff {

TBuild BuildTable(std::uint32_t* table, unsigned rootBits, const std::uint8_t* lens, unsigned n,
                  const std::uint32_t* symEntry) {
    if (n > kMaxSymbols) return TBuild::OverSubscribed;
    unsigned count[kMaxCodeLen + 1] = {};
    for (unsigned s = 0; s < n; ++s) count[lens[s] <= kMaxCodeLen ? lens[s] : 0]++;
    for (unsigned s = 0; s < n; ++s)
        if (lens[s] > kMaxCodeLen) return TBuild::OverSubscribed;

    // left counts the unused codes at the current length: it doubles per length and loses one per
    // code. Lengths {1,1,1} give 2 - 3 = -1 at length 1, which is over-subscribed; {1,2,2} end at
    // 0, a complete code.
    int left = 1;
    unsigned maxLen = 0;
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) {
        left <<= 1;
        left -= static_cast<int>(count[len]);
        if (left < 0) return TBuild::OverSubscribed;
        if (count[len]) maxLen = len;
    }

    const std::uint32_t invalid = Entry(0, kTagInvalid);
    const unsigned rootSize = 1u << rootBits;
    for (unsigned i = 0; i < rootSize; ++i) table[i] = invalid;

    TBuild result = TBuild::Complete;
    // With no codes at all, maxLen stays 0 and the result is Incomplete, with a root that decodes
    // every pattern as invalid.
    if (left > 0) result = (maxLen == 1 && count[1] == 1) ? TBuild::SingleShort : TBuild::Incomplete;
    if (maxLen == 0) return result;

    // Symbols sorted by (length, symbol): canonical code order.
    unsigned offs[kMaxCodeLen + 2];
    offs[1] = 0;
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) offs[len + 1] = offs[len] + count[len];
    std::uint16_t sorted[kMaxSymbols];
    for (unsigned s = 0; s < n; ++s)
        if (lens[s]) sorted[offs[lens[s]]++] = static_cast<std::uint16_t>(s);
    const unsigned used = offs[kMaxCodeLen + 1];  // after the loop offs[len] is the end of len's run

    unsigned remaining[kMaxCodeLen + 1];
    for (unsigned len = 0; len <= kMaxCodeLen; ++len) remaining[len] = count[len];

    // huff is the current code bit-reversed (the order the reader sees it).
    std::uint32_t huff = 0;
    std::uint32_t* sub = nullptr;   // current sub-table
    unsigned subBits = 0;
    unsigned nextFree = rootSize;   // offset of the next sub-table
    std::uint32_t curLow = ~0u;     // root index owning the current sub-table
    const std::uint32_t rootMask = rootSize - 1;

    for (unsigned i = 0; i < used; ++i) {
        unsigned sym = sorted[i];
        unsigned len = lens[sym];
        if (len <= rootBits) {
            std::uint32_t e = symEntry[sym] | len;
            // A code of len bits fills every root slot whose low len bits equal it: rootBits 9 and
            // len 7 give 4 slots, 128 apart.
            for (std::uint32_t k = huff; k < rootSize; k += 1u << len) table[k] = e;
        } else {
            std::uint32_t low = huff & rootMask;
            // Canonical order keeps the codes that share their first rootBits bits together, so a
            // new root prefix means the previous sub-table is done.
            if (low != curLow) {
                // New sub-table: as wide as the codes sharing this prefix need.
                unsigned curr = len - rootBits;
                // Widen while the codes still waiting at each length leave room. With rootBits 9,
                // one code of length 10 and two of length 11 give room 2 - 1 = 1, then 4 - 2 - 2 =
                // 0, so subBits is 2.
                int room = 1 << curr;
                while (curr + rootBits < maxLen) {
                    room -= static_cast<int>(remaining[curr + rootBits]);
                    if (room <= 0) break;
                    ++curr;
                    room <<= 1;
                }
                subBits = curr;
                sub = table + nextFree;
                for (unsigned k = 0; k < (1u << subBits); ++k) sub[k] = invalid;
                table[low] = Entry(nextFree, kTagLink | subBits) | rootBits;
                nextFree += 1u << subBits;
                curLow = low;
            }
            std::uint32_t e = symEntry[sym] | (len - rootBits);
            for (std::uint32_t k = huff >> rootBits; k < (1u << subBits); k += 1u << (len - rootBits)) sub[k] = e;
        }
        remaining[len]--;
        // Increment the bit-reversed code of length len.
        std::uint32_t inc = 1u << (len - 1);
        while (huff & inc) inc >>= 1;
        // inc moves down from bit len-1 past set bits; keeping the bits below it and setting it
        // adds 1 to the code. With len 3, 011 becomes 111, and 111 wraps to 0 once the space is
        // used. A longer next length needs no shift, because the reversed code's new high bits are
        // zero.
        huff = inc ? (huff & (inc - 1)) + inc : 0;
    }
    return result;
}

}  // namespace kv::huff
