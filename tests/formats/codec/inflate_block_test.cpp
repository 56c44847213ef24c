// Raw Deflate pieces decoded whole with a window primed from the pieces
// before them (a cabinet's MSZIP blocks), through both inflaters the path
// may take: the storage library's where it is installed, and zlib.
#include <gtest/gtest.h>

#include <random>

#include "formats/codec/codec_errors.h"
#include "formats/codec/codec_test_util.h"
#include "formats/codec/raw_inflate.h"

using namespace kv;
using namespace kvtest;

namespace {

// A piece compressed with dict as its window, ended with a final block
// (flush = Z_FINISH) or not.
Bytes DeflatePiece(const Bytes& data, const std::uint8_t* dict, std::size_t dictLen, int flush = Z_FINISH) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (dictLen) deflateSetDictionary(&z, dict, static_cast<uInt>(dictLen));
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Decodes in (copied with the slack the call wants) into exactly want bytes.
int Decode(TRawInflate& inf, const Bytes& dict, const Bytes& in, std::size_t want, Bytes& out) {
    Bytes padded(in);
    padded.resize(in.size() + TRawInflate::kBlockSlack);
    out.assign(want + 1, 0);
    const int rc = inf.DecodeBlock(dict.data(), dict.size(), padded.data(), in.size(), out.data(), want, want + 1);
    out.resize(want);
    return rc;
}

Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

const char* Path(bool zlib) { return zlib ? "zlib" : "default inflater"; }

// 32 KiB that repeat a (32 KiB of noise) from 4 KiB on: every byte lies
// 28 KiB back, most of them in a.
Bytes Echo(const Bytes& a) {
    Bytes b(a.begin() + 4096, a.end());
    b.insert(b.end(), a.begin() + 4096, a.begin() + 8192);
    return b;
}

// A 32 KiB piece of noise, then its echo (nothing but references, most of
// them far back into the window), a short piece reaching back into both,
// and an empty one.
TEST(InflateBlock, PiecesReachIntoTheWindowTheyAreGiven) {
    const Bytes a = RandomBytes(32768, 7);
    const Bytes b = Echo(a);
    Bytes tail;
    for (std::size_t i = 0; i < 5000; ++i) tail.push_back(b[(i * 7919) % b.size()]);
    const std::vector<Bytes> pieces = {a, b, tail, Bytes{}};
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(Path(zlib));
        TRawInflate inf;
        inf.SetBlockZlib(zlib);
        Bytes stream;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            SCOPED_TRACE(i);
            const std::size_t dictLen = std::min<std::size_t>(stream.size(), 32768);
            const Bytes dict(stream.end() - static_cast<std::ptrdiff_t>(dictLen), stream.end());
            const Bytes packed = DeflatePiece(pieces[i], dict.data(), dict.size());
            if (i == 1) EXPECT_LT(packed.size(), 1000u);  // the repeat is all references
            Bytes out;
            ASSERT_EQ(Decode(inf, dict, packed, pieces[i].size(), out), codec::kOk);
            EXPECT_EQ(out, pieces[i]);
            stream.insert(stream.end(), pieces[i].begin(), pieces[i].end());
        }
    }
}

// Whatever is wrong with a piece, the answer is kDecompress, never bytes
// that merely look right.
TEST(InflateBlock, DamagedPiecesFail) {
    const Bytes w = RandomBytes(32768, 9);
    const Bytes a = Echo(w);
    const Bytes packed = DeflatePiece(a, w.data(), w.size());
    const Bytes unended = DeflatePiece(a, w.data(), w.size(), Z_SYNC_FLUSH);
    struct Case {
        const char* what;
        Bytes dict;
        Bytes in;
        std::size_t want;
    };
    const std::vector<Case> cases = {
        {"window missing", {}, packed, a.size()},
        {"gives more than wanted", w, packed, a.size() - 1},
        {"gives less than wanted", w, packed, a.size() + 1},
        {"cut short", w, Bytes(packed.begin(), packed.end() - 1), a.size()},
        {"no final block", w, unended, a.size()},
        {"empty input", w, {}, a.size()},
        {"reserved block type", w, {0x07, 0x00, 0x00}, 1},
    };
    for (bool zlib : {false, true}) {
        TRawInflate inf;
        inf.SetBlockZlib(zlib);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Path(zlib)) + ": " + c.what);
            Bytes out;
            EXPECT_EQ(Decode(inf, c.dict, c.in, c.want, out), codec::kDecompress);
        }
        // The state is clean again for the next piece.
        Bytes out;
        ASSERT_EQ(Decode(inf, w, packed, a.size(), out), codec::kOk) << Path(zlib);
        EXPECT_EQ(out, a);
    }
}

}  // namespace
