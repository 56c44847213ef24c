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
// ACE 2.0 data are the same stream with mode switches between blocks (the
// symbol after the distance widths, then 8 bits of mode): plain LZ77 (0)
// is decoded, the delta (1, 8 + 17 bits of parameters) and executable (2,
// 8 bits) filters are followed but not applied (see UsedFilter), sound
// and picture modes end the file as Unsupported.
//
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

    // The last file switched to a filtered mode of ACE 2.0 (delta or
    // executable): what it handed on is the data before the filter, which
    // is not applied here. The window stays right for solid files after it.
    bool UsedFilter() const { return usedFilter_; }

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
    bool usedFilter_ = false;
};

}  // namespace kv::ace
