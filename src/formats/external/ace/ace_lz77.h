// The ACE 1.0 decoder: LZ77 over a window of up to 4 MiB, with Huffman
// codes sent in blocks. Used by the ACE library (unacev2.so) and its fuzz
// target; it depends on nothing but the C++ library.
//
// The packed data are read as little-endian 32-bit words whose bits are
// taken from the top. A block starts with two code tables (main symbols:
// 256 literals, 4 repeats of the last distances, 23 distance widths and the
// mode switch of ACE 2.0; then the match lengths) and a 15-bit count of the
// main symbols that follow. A table is sent as widths: their count (9
// bits), the smallest and the number of widths (4 bits each), a small code
// for the widths themselves, then the widths as differences (modulo that
// number) from the one before, with runs of unused symbols. Codes are given
// to the symbols in the order of a descending sort of their widths,
// shortest codes first.
//
// ACE 2.0 data are the same stream with mode switches between symbols
// (the symbol after the distance widths, then 8 bits of mode). The modes
// change what the window holds, not how it is coded, so the window keeps
// the coded bytes and the output is turned back on its way out:
//  0 plain.
//  1 delta (8 bits of distance, 17 of length): the next `length` bytes are
//    the byte lanes 0, 1 ... distance-1 one after the other, each lane as
//    differences from the byte before it in the lane.
//  2 executable (8 bits: 0 calls only, 1 jumps too): the 32-bit target of
//    every E8 byte was made absolute by adding its offset in the file; a
//    jump (E9) got the same for the low 16 bits of its target. After a
//    translated call the next 4 bytes are not looked at, after a jump 2.
//    An operand that does not lie wholly inside the region is left alone.
// The sound and picture modes (3 to 7) are other coders altogether: the
// file ends as Unsupported. Any other mode, or parameters that cannot
// hold, are Corrupt.
// A solid file goes on with the window, the last distances and the code
// tables of the file before it; any other file starts afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv::ace {

// Up to max bytes of packed data into buf; 0 at the end.
using PullFn = std::function<std::size_t(std::uint8_t* buf, std::size_t max)>;
// Decoded bytes; false stops the decoding.
using SinkFn = std::function<bool(const std::uint8_t* data, std::size_t size)>;

enum class DecodeResult { Ok, Corrupt, ShortInput, Stopped, Unsupported };

class TLz77Decoder {
public:
    TLz77Decoder();
    ~TLz77Decoder();

    // Decodes one file of `size` bytes. solid: it continues the file before
    // (the window, distances and tables are kept); otherwise all is new.
    DecodeResult Decode(const PullFn& pull, const SinkFn& sink, std::uint64_t size, bool solid);

    // Forgets everything (the next file cannot be solid).
    void Reset();

private:
    struct Table {
        std::vector<std::uint16_t> codes;  // symbol for each value of the next maxWidth bits
        std::vector<std::uint8_t> widths;
        unsigned maxWidth = 0;
    };
    bool Refill();
    std::uint32_t Peek(unsigned bits);
    void Skip(unsigned bits);
    std::uint32_t Bits(unsigned bits);
    bool MakeTable(const std::vector<std::uint8_t>& widths, unsigned maxWidth, Table& t);
    bool ReadTable(unsigned maxWidth, Table& t);
    int Symbol(const Table& t);

    // Input.
    const PullFn* pull_ = nullptr;
    std::vector<std::uint8_t> in_;
    std::size_t inPos_ = 0, inLen_ = 0;
    std::uint64_t bitBuf_ = 0;  // the next bits at the top
    unsigned bitCount_ = 0;
    unsigned overrun_ = 0;      // words made up of zeros past the end

    // State kept by solid files.
    std::vector<std::uint8_t> window_;
    std::uint64_t total_ = 0;   // bytes ever put into the window
    std::uint32_t dist_[4] = {};
    Table main_, lens_;
    std::uint32_t symbolsLeft_ = 0;
    bool fresh_ = true;
    std::uint8_t mode_ = 0;       // the mode the stream is in (0 or 2 across files)
    std::uint8_t exeParam_ = 0;

    // Output: what the modes turn the window's bytes into.
    struct Region {
        std::uint64_t start = 0, end = 0;  // window positions; end open while the mode lasts
        std::uint8_t mode = 0, param = 0;
        std::vector<std::uint8_t> data;    // a delta block, turned back once complete
    };
    bool SwitchMode(unsigned mode, unsigned p1, unsigned p2);
    bool Emit(const SinkFn& sink, bool final, bool& stopped);
    std::vector<Region> regions_;
    std::uint64_t fileStart_ = 0;  // window position of the file's first byte
    std::uint64_t emitted_ = 0;    // window position up to which output was handed on
    std::uint64_t exeNext_ = 0;    // no call or jump is looked for before this
    std::vector<std::uint8_t> out_;
};

}  // namespace kv::ace
