// The decoder of Unix "compress" files (".Z", magic 0x1F 0x9D): LZW with
// codes of 9 up to 16 bits, read LSB first.
//
// The third header byte: bit 0x80 block mode (code 256 clears the table),
// bits 0x60 reserved (must be 0: kIncomplete, 25139), low 5 bits the largest
// code width (9 to 16, else kCorruptInput). Codes are written in groups of
// eight of the same width; when the width grows, and after a clear, the
// rest of the current group is padding and skipped, exactly as the
// compressor left it. The first code must be a byte (below 256), and a code
// beyond the next free one is corrupt input (kCorruptInput, 25140).
//
// The format has no end marker, size or check value: the data end where the
// input does (a partial last code is padding). Output goes to the sink in
// pieces of at most kOutBlock bytes; memory is fixed (the tables and one
// 64 KiB string stack).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

namespace kv {

namespace codec {
constexpr int kCorruptInput = 25140;  // "Corrupt input"
}

class TUnLzw {
public:
    static constexpr std::size_t kOutBlock = 16384;
    static constexpr std::size_t kInBlock = 32768;

    TUnLzw();
    ~TUnLzw();
    TUnLzw(const TUnLzw&) = delete;
    TUnLzw& operator=(const TUnLzw&) = delete;

    // Decodes one whole file from its magic bytes on. Results: kOk,
    // kBadHeader (not 0x1F 0x9D or shorter than the header), kIncomplete,
    // kCorruptInput, kWrite (the sink refused), kCancelled.
    int Decode(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel = nullptr);

    std::uint64_t TotalOut() const { return totalOut_; }

private:
    std::unique_ptr<std::uint16_t[]> prefix_;
    std::unique_ptr<std::uint8_t[]> suffix_;
    std::unique_ptr<std::uint8_t[]> stack_;
    std::vector<std::uint8_t> in_;
    std::vector<std::uint8_t> out_;
    std::uint64_t totalOut_ = 0;
};

}  // namespace kv
