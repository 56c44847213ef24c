// ZIP method 6 (Implode): LZ77 with a 4 KiB or 8 KiB window (flag bit 1)
// and Shannon-Fano coded lengths and distances, literals either coded too
// (three trees, flag bit 2) or stored as 8 raw bits (two trees). The stream
// has no end mark: decoding stops after unpackSize bytes.
//
// The trees go through the same table builder as Deflate; the format stores
// each code with its bits inverted. A match that reaches before the start of
// the output yields zero bytes, as the original decoder does.
// Results: kOk; kBadTree for a tree whose runs do not add up to its symbol
// count or whose code set is not complete; kUnexpectedEof when the input
// ends first; kWrite; kCancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "formats/codec/bit_reader.h"
#include "formats/codec/block_output.h"

namespace kv {

class TExploder {
public:
    // flags: the entry's general-purpose flags (bits 1 and 2 are used).
    int Decode(TBitReader& in, std::uint16_t flags, const TSinkFn& sink, std::uint64_t unpackSize,
               const std::atomic<bool>* cancel = nullptr);
    std::uint64_t TotalOut() const { return total_; }

private:
    static constexpr std::size_t kWindow = 32768;
    std::unique_ptr<std::uint32_t[]> tables_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t total_ = 0;
};

}  // namespace kv
