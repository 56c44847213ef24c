// What ARJ data need beyond the shared LZH block decoder (methods 1 to 3):
// the decoder of method 4 ("Fastest") and the deciphering of garbled data.
//
// Method 4 is LZSS without Huffman trees, bits read MSB-first:
//   length  up to 7 one-bits, ended by a 0 bit (not after the seventh); k
//           one-bits give 2^k - 1 plus a k-bit number. 0 is a literal whose
//           8 bits follow; any other value n is a match of n + 2 bytes.
//   match   distance: up to 4 one-bits ended by a 0 bit (not after the
//           fourth); k one-bits give 512 * (2^k - 1) plus a (9 + k)-bit
//           number d; the match copies from d + 1 bytes back.
// Distances stay below 16 KiB, so the ring (64 KiB) always holds them;
// bytes before the start of the stream read as 0.
//
// Results (Decode never throws for bad data): kOk when unpackSize bytes went
// to the sink; kUnexpectedEof when the input ended first (a few zero bytes
// past the end are allowed to finish a symbol, as the coder's bit buffer
// reads ahead); kWrite when the sink refused; kCancelled. A match running
// past unpackSize is cut there. On every stop the bytes decoded so far have
// been handed to the sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "formats/codec/bit_reader.h"
#include "formats/codec/lzh_block.h"

namespace kv {

class TArjFastestDecoder {
public:
    TArjFastestDecoder();
    ~TArjFastestDecoder();
    TArjFastestDecoder(const TArjFastestDecoder&) = delete;
    TArjFastestDecoder& operator=(const TArjFastestDecoder&) = delete;

    int Decode(const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
               const std::atomic<bool>* cancel = nullptr);
    // CRC-32 and count of the bytes handed to the sink by the last Decode.
    std::uint32_t Crc() const { return crc_; }
    std::uint64_t TotalOut() const { return total_; }

private:
    std::vector<std::uint8_t> ring_;
    std::vector<std::uint8_t> in_;
    std::uint32_t crc_ = 0;
    std::uint64_t total_ = 0;
};

// Garbled data: every packed byte is XORed with a key byte, the password's
// bytes in turn, each plus the entry's password modifier (modulo 256). The
// key runs on across calls; a new entry (or piece) starts a new object.
class TArjGarble {
public:
    TArjGarble(std::string_view password, std::uint8_t modifier);
    void Apply(std::uint8_t* data, std::size_t n);
    // As the block decoder's deciphering hook.
    TDecipherFn Hook() {
        return [this](std::uint8_t* d, std::size_t n) { Apply(d, n); };
    }

private:
    std::vector<std::uint8_t> key_;
    std::size_t at_ = 0;
};

}  // namespace kv
