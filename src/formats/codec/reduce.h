// ZIP methods 2 to 5 (Reduce with compression factor 1 to 4): probabilistic
// follower sets in front of a 4 KiB LZ77 window with an escape byte (144).
//
// Decoding ends when unpackSize bytes were produced or the input ends.
// Results: kOk; kBadTree for a follower set of more than 32 bytes;
// kInvalidCode for an index past the end of its follower set;
// kUnexpectedEof when the input ends before unpackSize bytes (when it is
// known); kWrite; kCancelled.
#pragma once

#include <atomic>
#include <cstdint>

#include "formats/codec/bit_reader.h"
#include "formats/codec/block_output.h"

namespace kv {

class TUnreducer {
public:
    static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
    // factor = ZIP method - 1 (1..4).
    int Decode(TBitReader& in, int factor, const TSinkFn& sink, std::uint64_t unpackSize = kUnknownSize,
               const std::atomic<bool>* cancel = nullptr);
    std::uint64_t TotalOut() const { return out_.Total(); }

private:
    std::uint8_t count_[256];
    std::uint8_t followers_[256][32];
    std::uint8_t window_[4096];
    TBlockOutput out_;
};

}  // namespace kv
