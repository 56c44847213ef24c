// LSB-first bit reader shared by the Deflate-family and the legacy ZIP
// decoders. Input arrives either through a pull callback (so a decoder can
// read straight from an archive stream, deciphered on the fly) or from one
// block of memory.
//
// End of input is not an error here: once the source is dry the reader feeds
// zero bits and counts them. A decoder then asks Overrun() when it finishes
// (did the stream need bits that were never there?) and Starved() inside its
// loops (so much padding was invented that the input is certainly gone),
// which bounds every loop without a check per bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

namespace kv {

// Fills at most max bytes into buf and returns how many; 0 means the input
// is used up.
using TPullFn = std::function<std::size_t(std::uint8_t* buf, std::size_t max)>;

// Receives decoded bytes; returning false stops the decoder (a failed
// write).
using TSinkFn = std::function<bool(const std::uint8_t* data, std::size_t size)>;

class TBitReader {
public:
    static constexpr std::size_t kBlockSize = 32768;
    // Zero bytes the reader may invent before the decoder must give up.
    static constexpr unsigned kMaxPad = 16;
    // Bits a single Need may ask for.
    static constexpr unsigned kMaxNeed = 56;

    TBitReader() = default;
    TBitReader(const TBitReader&) = delete;
    TBitReader& operator=(const TBitReader&) = delete;

    // Starts a new input; the block buffer is kept from earlier inputs.
    void Reset(TPullFn pull) {
        if (!block_) block_.reset(new std::uint8_t[kBlockSize + 8]);
        pull_ = std::move(pull);
        Clear();
    }
    void ResetMemory(const std::uint8_t* data, std::size_t size) {
        pull_ = nullptr;
        Clear();
        next_ = data;
        end_ = data + size;
        fed_ = size;
    }

    // Makes at least n (<= kMaxNeed) bits available.
    void Need(unsigned n) {
        if (count_ < n) Fill();
    }
    std::uint32_t Peek(unsigned n) const { return static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1)); }
    void Drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    std::uint32_t Get(unsigned n) {
        Need(n);
        std::uint32_t v = Peek(n);
        Drop(n);
        return v;
    }
    void AlignToByte() { Drop(count_ & 7); }

    // Bits beyond the end of the input were consumed.
    bool Overrun() const { return pad_ * 8 > count_; }
    // The decoder has run far enough past the end that it must stop.
    bool Starved() const { return pad_ > kMaxPad; }

    // Whole bytes after AlignToByte: copies up to n bytes and returns how
    // many there were before the input ended.
    std::size_t ReadBytes(std::uint8_t* dst, std::size_t n);

    // Bytes of input consumed so far (whole bytes; a partly used byte
    // counts as consumed).
    std::uint64_t BytesConsumed() const {
        std::uint64_t realBits = count_ > pad_ * 8 ? count_ - pad_ * 8 : 0;
        return fed_ - static_cast<std::uint64_t>(end_ - next_) - realBits / 8;
    }

    // Refills to at least kMaxNeed + 1 bits. Decoders inline the fast case
    // themselves and call this only near the end of a block.
    void Fill() {
        if (end_ - next_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, next_, 8);
            bits_ |= w << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        FillSlow();
    }
    void FillSlow();

    // Hot-loop state; decoders copy these into locals and back.
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    unsigned pad_ = 0;

private:
    void Clear() {
        bits_ = 0;
        count_ = 0;
        pad_ = 0;
        fed_ = 0;
        dry_ = false;
        next_ = end_ = nullptr;
    }
    bool Pull();

    TPullFn pull_;
    std::unique_ptr<std::uint8_t[]> block_;
    std::uint64_t fed_ = 0;
    bool dry_ = false;
};

}  // namespace kv
