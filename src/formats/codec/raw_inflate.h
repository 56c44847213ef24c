// ZIP method 8: libdeflate (one piece, for entries whose sizes fit in
// memory), a streaming inflater on a worker thread (larger entries of known
// compressed size; the Intel storage library's where the build has it, else
// the own one) and zlib's raw inflate (streaming, any size, the fallback).
// Decode() picks libdeflate when the sizes allow and falls back to zlib on
// anything libdeflate does not finish exactly (corrupt data, sizes that lie);
// larger entries go to DecodeAhead, whose results are zlib's: the same bytes
// wherever zlib decodes a stream, every kind of invalid data kDecompress, a
// stream that stops early kUnexpectedEof (fuzz_inflate_ahead holds it to
// that).
//
// The z_stream, the libdeflate decompressor and the buffers are made once and
// reused for every entry (inflateReset between entries).
//
// Results: kOk; kDecompress for invalid data; kUnexpectedEof when the input
// ends inside the stream (also when it stops without its final block);
// kSizeDiffers when a stream of known size goes on past it; kWrite when the
// sink refuses; kCancelled; kOutOfMemory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

struct z_stream_s;
struct libdeflate_decompressor;
struct inflate_state;

namespace kv {

class TInflater;
class TDecodeAhead;

class TRawInflate {
public:
    static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
    // Entries up to this size (compressed and uncompressed) are decoded in
    // one piece; larger ones stream, so memory stays bounded.
    static constexpr std::uint64_t kWholeLimit = 16u << 20;
    // Streaming pieces: large enough that reads and writes go straight
    // between the file and these buffers with few system calls.
    static constexpr std::size_t kInBlock = 1u << 20;
    static constexpr std::size_t kOutBlock = 1u << 20;

    TRawInflate();
    ~TRawInflate();
    TRawInflate(const TRawInflate&) = delete;
    TRawInflate& operator=(const TRawInflate&) = delete;

    // One raw Deflate stream of packSize compressed bytes (kUnknownSize: read
    // until the stream ends) expected to give unpackSize bytes (kUnknownSize:
    // whatever it gives). Output stops at unpackSize when it is known.
    int Decode(const TPullFn& pull, const TSinkFn& sink, std::uint64_t packSize, std::uint64_t unpackSize,
               const std::atomic<bool>* cancel = nullptr);

    // The two paths, for the benchmark and the tests.
    int DecodeZlib(const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                   const std::atomic<bool>* cancel = nullptr);
    // Streams of any size in bounded memory (about 10 MiB of buffers), about
    // twice as fast as zlib (half again with the own inflater): the decoder
    // runs on a worker thread while this thread reads the input and hands
    // the output to the sink (decode_ahead.h), so the sink's CRC and writing
    // overlap the decoding. Reads ahead of the stream's end (TotalIn is what
    // was pulled), so the caller bounds the input.
    int DecodeAhead(const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                    const std::atomic<bool>* cancel = nullptr);
    // Tests: DecodeAhead takes the own inflater even where the library is.
    void SetOwnInflater(bool own) { forceOwn_ = own; }
    // in[0..inSize) must hold the whole stream; out receives exactly outSize
    // bytes or the call fails (kDecompress).
    int DecodeWhole(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t outSize);

    // One raw Deflate stream held whole in memory whose window starts out
    // holding dict (at most the last 32 KiB of what came before it: pieces
    // of a longer stream that were each flushed to a final block, as a
    // cabinet's MSZIP blocks are). It must end within in[0..inSize) and give
    // exactly outSize bytes; out has room for outRoom > outSize bytes, so a
    // stream that goes on is seen. in must stay readable for kBlockSlack
    // bytes past inSize. The Intel storage library's inflater where it is
    // found, else zlib; kOk or kDecompress.
    static constexpr std::size_t kBlockSlack = 64;
    int DecodeBlock(const std::uint8_t* dict, std::size_t dictLen, const std::uint8_t* in, std::size_t inSize,
                    std::uint8_t* out, std::size_t outSize, std::size_t outRoom);
    // Tests: DecodeBlock takes zlib even where the library is.
    void SetBlockZlib(bool zlib) { blockZlib_ = zlib; }

    std::uint64_t TotalOut() const { return totalOut_; }
    std::uint64_t TotalIn() const { return totalIn_; }

    static bool FitsWhole(std::uint64_t packSize, std::uint64_t unpackSize) {
        return packSize <= kWholeLimit && unpackSize <= kWholeLimit;
    }

private:
    // After unpackSize bytes: kOk when the stream ends there.
    int FinishAtSize(const TPullFn& pull, bool inputDone);

    z_stream_s* z_ = nullptr;
    libdeflate_decompressor* ld_ = nullptr;
    std::vector<std::uint8_t> inBuf_, outBuf_, wholeIn_, wholeOut_;
    // The worker's decoder: the Intel storage library's streaming inflater
    // where the build has it, else the own inflater.
    int DecodeIsal(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* stop);
    static constexpr std::size_t kIsalIn = 256u << 10;
    static constexpr std::size_t kIsalOut = 256u << 10;
    inflate_state* isal_ = nullptr;
    std::vector<std::uint8_t> isalIn_, isalOut_;
    bool forceOwn_ = false;
    bool blockZlib_ = false;
    std::unique_ptr<TInflater> own_;
    std::unique_ptr<TBitReader> ownBits_;
    std::unique_ptr<TDecodeAhead> ahead_;
    std::uint64_t totalOut_ = 0;
    std::uint64_t totalIn_ = 0;
};

}  // namespace kv
