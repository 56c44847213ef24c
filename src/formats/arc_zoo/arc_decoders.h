// The decoders of ARC (and PAK) entries and ZOO's LZW. One object keeps its
// tables and buffers between entries; two objects share nothing.
//
// Every decoder reads the entry's packed bytes through pull (it gives 0 when
// the packed size is used up) and hands what it decodes to sink in pieces.
// Decoding stops once `limit` bytes (the size the entry's header states)
// are out: a few hostile bytes never fill a disk, and data that go on past
// the size are not an error here. arc 5.21q itself writes such entries: its
// squeezed data may lack the end symbol and close with a stray run, which
// its own reader never reaches. The caller's CRC check of what came out
// decides. CRC-16 (reflected 0xA001, from 0) and the count of the bytes
// handed on are kept for the caller (Crc(), Total()).
//
// Methods (ARC's numbers):
//   1, 2   stored: copied.
//   3      run-length expansion: 0x90 n repeats the byte before it n - 1
//          more times, 0x90 0 is a literal 0x90.
//   4      squeezed: a Huffman tree (a 16-bit node count, at most 256
//          nodes, each two 16-bit children: >= 0 a node, -1 - b the byte b,
//          -257 the end), bits least significant first, then run-length
//          expansion. A count or child outside the tree is kBadTree.
//   5, 6   static LZW with the old hash (key k = ((p + c) | 0x800) & 0xFFFF,
//          slot ((k * k) >> 6) & 0xFFF), 12-bit codes packed two in three
//          bytes, most significant first; 6 adds run-length expansion.
//   7      the same with the new hash ((p + c) * 15073) & 0xFFF.
//          A taken slot sends the entry to the end of its chain, then to
//          the first free slot from chain end + 101 on. 3 840 entries at
//          most are added to the 256 single bytes; a string longer than
//          4 095 bytes is kStackOverflow.
//   8      dynamic LZW: a first byte giving the code width (12, else
//          kBadBits), codes of 9 bits upward read least significant first
//          in groups of as many codes as the width has bits, 256 clears
//          the table; then run-length expansion.
//   9      the same with 13 bits, no width byte, no run-length expansion.
//          A code above the next free code is kInvalidCode: only the next
//          free code itself stands for a string not in the table yet.
//   ZOO 1  LZW of 9 to 13 bits, continuous bits least significant first;
//          256 clears, 257 ends. A code above the next free code, or a
//          first code that is not a byte, is kInvalidCode.
//
// Results: kOk (the data ended: by their end code, or because the packed
// bytes ran out, or the size was reached; the caller's size and CRC check
// tells a short entry), kBadTree, kBadBits, kStackOverflow, kInvalidCode, kWrite
// (the sink refused), kCancelled. Nothing here throws for bad data or reads
// outside its tables.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

namespace kv {

namespace arc {
constexpr int kBadBits = 25134;  // "Incorrect number of bits"
}

class TArcDecoder {
public:
    TArcDecoder();
    ~TArcDecoder();
    TArcDecoder(const TArcDecoder&) = delete;
    TArcDecoder& operator=(const TArcDecoder&) = delete;

    // ARC methods 1 to 9; any other method gives E_UNSUPPORTEDMETHOD.
    int Decode(int method, const TPullFn& pull, const TSinkFn& sink, std::uint64_t limit,
               const std::atomic<bool>* cancel = nullptr);
    // ZOO method 1.
    int DecodeZooLzw(const TPullFn& pull, const TSinkFn& sink, std::uint64_t limit,
                     const std::atomic<bool>* cancel = nullptr);

    std::uint16_t Crc() const { return crc_; }
    std::uint64_t Total() const { return total_; }

    struct State;

private:
    std::unique_ptr<State> s_;
    std::uint16_t crc_ = 0;
    std::uint64_t total_ = 0;
};

// True for the ARC methods TArcDecoder decodes (1 to 9).
inline bool ArcMethodDecodes(int method) { return method >= 1 && method <= 9; }

}  // namespace kv
