// Decoders only LHA archives use: LZHUF ("-lh1-": a 4 KiB window with an
// adaptive Huffman code for literals and lengths and a fixed code for the
// upper 6 bits of positions) and the LArc methods "-lzs-" (2 KiB window,
// flag bit, 11-bit position, 4-bit length) and "-lz5-" (4 KiB window, flag
// bytes, 12-bit position and 4-bit length in two bytes). Stored data
// ("-lh0-", "-lz4-") need no decoder.
//
// Each decodes exactly unpackSize bytes into the sink. Bytes before the
// start of the data read as the window's initial contents (spaces, for
// "-lz5-" the fixed pattern LArc starts from), so matches reaching back
// there are not errors. Results: kOk; kUnexpectedEof when the input ends
// first (bits past the end were needed); kWrite; kCancelled. They never
// throw for bad data and never read or write outside their windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

namespace kv {

class TLzhufDecoder {
public:
    TLzhufDecoder();
    ~TLzhufDecoder();
    int Decode(const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
               const std::atomic<bool>* cancel = nullptr);

private:
    struct State;
    std::unique_ptr<State> s_;
};

class TLarcDecoder {
public:
    enum class Kind { Lzs, Lz5 };
    TLarcDecoder();
    ~TLarcDecoder();
    int Decode(Kind kind, const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
               const std::atomic<bool>* cancel = nullptr);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kv
