// ZIP method 1 (Shrink): LZW with codes of 9 to 13 bits, code 256 followed
// by 1 (wider codes) or 2 (partial clear: every code that no other code
// extends is freed, and the freed codes are reused lowest first).
//
// Decoding ends when the input ends or unpackSize bytes were produced.
// Results: kOk; kBadBlock for an empty input, a control value other than 1
// or 2, codes wider than 13 bits or a code that does not lead to a byte;
// kStackOverflow when one code expands to more than 8192 bytes (only
// possible in damaged data); kWrite; kCancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "formats/codec/bit_reader.h"
#include "formats/codec/block_output.h"

namespace kv {

class TUnshrinker {
public:
    static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
    int Decode(TBitReader& in, const TSinkFn& sink, std::uint64_t unpackSize = kUnknownSize,
               const std::atomic<bool>* cancel = nullptr);
    std::uint64_t TotalOut() const { return out_.Total(); }

private:
    static constexpr unsigned kCodes = 8192;
    void PartialClear();

    struct TTables {
        std::int16_t prefix[kCodes];   // -1: free
        std::uint8_t suffix[kCodes];
        std::uint16_t users[kCodes];   // codes that extend this one
        std::uint16_t freeList[kCodes];  // positions 257..8191
        std::uint8_t stack[kCodes];
    };
    std::unique_ptr<TTables> t_;
    unsigned nextFree_ = 257;  // position in freeList of the next code to define
    TBlockOutput out_;
};

}  // namespace kv
