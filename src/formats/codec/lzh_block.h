// The LZH block coder: static-Huffman LZSS in blocks, as LHA ("-lh4-" to
// "-lh7-"), ZOO (method 2), ARJ (methods 1 to 3) and BH (methods 1 and 3)
// store their data. One decoder and one encoder serve all of them; a family
// only chooses a parameter set.
//
// Parameters (TLzhParams):
//   CrcBits       16: CRC-16 (reflected 0xA001, from 0) of the decoded /
//                 encoded bytes, as LHA and ZOO store it; 32: CRC-32 (ARJ,
//                 BH). Crc() returns it, so the caller never sees a byte
//                 twice.
//   DictBits  D   window bits. Position codes run 0..D (D + 1 symbols), so
//                 distances reach 2^D. 12 to 16.
//   PosCountBits  PB: width of the position tree's symbol count (4 or 5).
//                 It belongs to the method, not to the window: "-lh6-" data
//                 written with a 16 KiB window still say 5.
//   Variant   V   3 to 6 for LHA, 0 for plain ZOO/ARJ/BH data. 1 (BH) and 2
//                 (ARJ "garbled") mean the packed bytes are enciphered: the
//                 decoder hands every piece it pulls to the decipher hook
//                 before reading it. V < 5 gives a 26 624-byte ring, V >= 5 a
//                 64 KiB one; the ring is never smaller than the window
//                 (2^D), since a far match would otherwise read the wrong
//                 bytes. The ring size only sets how often output is handed
//                 on; the bytes are the same.
//
// Stream format (what both sides agree on): blocks, each a 16-bit symbol
// count (MSB-first bits throughout), the pre-tree (19 symbols, 5-bit count,
// lengths in 3 bits with 7 continuing in unary, a 2-bit zero run after the
// third), the literal/length tree (510 symbols, 9-bit count, lengths sent as
// pre-tree codes with zero runs), the position tree (D + 1 symbols, PB-bit
// count), then the symbols: below 256 a literal, else a match of
// (symbol - 253) bytes at distance (position value + 1), where position code
// p gives 0 (p = 0), 1 (p = 1) or 2^(p-1) + (p - 1 further bits). A tree
// whose count is 0 is one symbol (its value follows) coded in no bits.
// Bytes before the start of the stream read as spaces.
//
// Decoder results (Decode; it never throws for bad data):
//   kOk             unpackSize bytes went to the sink.
//   kBadBlock       a block announced 0 symbols (a stop, as old decoders
//                   do: the output is short and the caller's CRC check then
//                   fails too).
//   kBadTree        a code-length table that cannot be a prefix code: a
//                   count above the tree's symbols, a length above 16, a
//                   zero run past the count, or lengths whose Kraft sum is
//                   not exactly 2^16 (over-full or incomplete).
//   kUnexpectedEof  the input ended (pull gave 0) while bits were needed.
//   kWrite          the sink refused a piece; kCancelled: *cancel was set.
//   kDecompress     a parameter set outside the ranges above.
// On every stop the bytes decoded so far have been handed to the sink.
//
// Encoder (Encode): reads the input through pull until it gives 0, writes
// the packed stream through sink and returns the CRC of the input. Longest
// match by hash chains with one step of lazy evaluation, matches of 3 to 256
// bytes, trees limited to 16-bit codes, blocks of about 32 KiB of symbols,
// the last byte padded with zero bits. With giveUp set it stops as soon as
// a block leaves more packed bytes than input bytes it has encoded (GaveUp;
// the caller then stores the data instead). Results: kOk, kWrite, kCancelled,
// kDecompress (bad parameters).
//
// Both objects keep their tables and buffers between calls (one allocation
// for a whole run of files) and share nothing: two may run side by side.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

namespace kv {

struct TLzhParams {
    std::uint8_t CrcBits = 16;
    std::uint8_t DictBits = 13;
    std::uint8_t PosCountBits = 4;
    std::uint8_t Variant = 3;
};

// Decoding sets of the formats that use the coder.
inline constexpr TLzhParams kLzhLh4{16, 12, 4, 3};
inline constexpr TLzhParams kLzhLh5{16, 13, 4, 3};
inline constexpr TLzhParams kLzhLh6{16, 15, 5, 5};
inline constexpr TLzhParams kLzhLh7{16, 16, 5, 6};
inline constexpr TLzhParams kLzhZoo{16, 13, 4, 0};
inline constexpr TLzhParams kLzhArj{32, 16, 5, 0};
inline constexpr TLzhParams kLzhArjGarbled{32, 16, 5, 2};
inline constexpr TLzhParams kLzhBh1{32, 13, 4, 0};
inline constexpr TLzhParams kLzhBh1Enciphered{32, 13, 4, 1};
inline constexpr TLzhParams kLzhBh3{32, 15, 5, 0};
inline constexpr TLzhParams kLzhBh3Enciphered{32, 15, 5, 1};

// Encoding sets: "-lh5-" (8 KiB window) and "-lh6-" written with a 16 KiB
// window; the BH writer takes the second with CrcBits 32.
inline constexpr TLzhParams kLzhFrozen5{16, 13, 4, 3};
inline constexpr TLzhParams kLzhFrozen6{16, 14, 5, 5};

// Deciphers n bytes in place (variants 1 and 2).
using TDecipherFn = std::function<void(std::uint8_t* data, std::size_t n)>;

// Ring size the decoder uses for a parameter set.
std::size_t LzhRingSize(const TLzhParams& p);

class TLzhDecoder {
public:
    TLzhDecoder();
    ~TLzhDecoder();
    TLzhDecoder(const TLzhDecoder&) = delete;
    TLzhDecoder& operator=(const TLzhDecoder&) = delete;

    int Decode(const TLzhParams& params, const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
               const std::atomic<bool>* cancel = nullptr, const TDecipherFn& decipher = {});
    // CRC (of CrcBits) and count of the bytes handed to the sink by the last
    // Decode.
    std::uint32_t Crc() const { return crc_; }
    std::uint64_t TotalOut() const { return total_; }

private:
    struct State;
    std::unique_ptr<State> s_;
    std::uint32_t crc_ = 0;
    std::uint64_t total_ = 0;
};

class TLzhEncoder {
public:
    TLzhEncoder();
    ~TLzhEncoder();
    TLzhEncoder(const TLzhEncoder&) = delete;
    TLzhEncoder& operator=(const TLzhEncoder&) = delete;

    struct TResult {
        int Error = codec::kOk;
        bool GaveUp = false;
        std::uint64_t In = 0;   // input bytes read
        std::uint64_t Out = 0;  // packed bytes written
        std::uint32_t Crc = 0;  // of the input read
    };
    TResult Encode(const TLzhParams& params, const TPullFn& pull, const TSinkFn& sink, bool giveUp = true,
                   const std::atomic<bool>* cancel = nullptr);

    // Search effort: candidates looked at per position, and the match
    // length that ends a search at once. Tuned by bench/lha_bench.sh.
    unsigned MaxChain = 96;
    unsigned NiceLength = 128;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kv
