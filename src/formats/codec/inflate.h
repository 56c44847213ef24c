// The engine's own inflater: RFC 1951 Deflate and its Deflate64 variant
// (64 KiB window, length code 285 = base 3 with 16 extra bits, distance
// codes 30 and 31 = bases 32769 and 49153 with 14 extra bits). Used for ZIP
// method 9 and for GZIP members; ZIP method 8 goes through TRawInflate.
//
// One object decodes one stream at a time and keeps its window and tables
// for the next one, so a run over many entries allocates once. Output goes
// to the sink in pieces of at most kChunk bytes. On a decoding error the
// bytes decoded before it are still delivered, then the error is returned:
//   kBadBlock       block type 3, stored LEN/NLEN mismatch, too many code
//                   lengths, a repeat with nothing to repeat or running past
//                   the declared lengths, no end-of-block code
//   kBadHuffman     an over-subscribed code set
//   kIncomplete     an incomplete code-length or literal/length code set
//                   (one literal/length code of one bit is accepted, as zlib
//                   does; distance code sets may be incomplete)
//   kInvalidCode    a code that the block's code set leaves unused, or
//                   length symbols 286/287 and (Deflate) distances 30/31
//   kDecompress     a distance reaching before the start of the output
//   kUnexpectedEof  the input ended inside the stream
//   kWrite          the sink returned false
//   kCancelled      the cancel flag was set (checked between blocks and
//                   output pieces)
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

namespace kv {

class TInflater {
public:
    static constexpr std::size_t kHistory = 65536;
    static constexpr std::size_t kChunk = 262144;

    TInflater();
    ~TInflater();
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    // Forgets the previous stream; memory is kept.
    void Reset();

    // Decodes one raw stream up to and including its last block. The input
    // reader is left just after the stream's last bit.
    int Inflate(TBitReader& in, bool deflate64, const TSinkFn& sink, const std::atomic<bool>* cancel = nullptr);

    // Decodes a GZIP file from its first header: every member into the same
    // output, checking each member's CRC-32 (kCrc) and size (kSizeDiffers).
    // A first header that is not GZIP gives kBadHeader; after a member,
    // anything that is not a complete GZIP header ends the file.
    int InflateGzip(TBitReader& in, const TSinkFn& sink, const std::atomic<bool>* cancel = nullptr);

    // Bytes delivered to the sink by the last call.
    std::uint64_t TotalOut() const { return totalOut_; }
    // Members decoded by the last InflateGzip.
    int GzipMembers() const { return members_; }

private:
    int DecodeStream(TBitReader& br);
    int DecodeHuffman(TBitReader& br, const std::uint32_t* lit, unsigned litBits, const std::uint32_t* dist,
                      unsigned distBits);
    int ReadDynamicTables(TBitReader& br);
    int Stored(TBitReader& br);
    int LongCopy(std::size_t length, std::size_t dist);
    int FlushOut();
    int MakeRoom();

    std::unique_ptr<std::uint8_t[]> win_;
    std::unique_ptr<std::uint32_t[]> tables_;
    std::uint32_t* litTable_ = nullptr;
    std::uint32_t* distTable_ = nullptr;
    std::uint32_t* preTable_ = nullptr;
    std::uint32_t* fixedLit_[2] = {};
    std::uint32_t* fixedDist_[2] = {};

    std::size_t pos_ = 0;
    std::size_t flushed_ = 0;
    std::uint64_t totalOut_ = 0;
    bool d64_ = false;
    bool gzip_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t memberOut_ = 0;
    int members_ = 0;
    const TSinkFn* sink_ = nullptr;
    const std::atomic<bool>* cancel_ = nullptr;
};

// Convenience for tests and small inputs: decodes a whole buffer.
int InflateBuffer(const std::uint8_t* data, std::size_t size, bool deflate64, std::vector<std::uint8_t>& out);

}  // namespace kv
