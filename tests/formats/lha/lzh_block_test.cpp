// The shared LZH block coder: what the encoder writes, the decoder gives
// back byte for byte, for every parameter set the formats use, over sizes
// that straddle its buffers (input chunk, code buffer, output piece, both
// ring sizes, the windows), with input and output in large and in tiny
// pieces; streams that cannot be right stop with the documented result
// and never produce more than asked.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "formats/codec/lzh_block.h"
#include "formats/lha/lha_test_util.h"

using namespace kvtest;
using namespace kvtest::lha;

namespace {

constexpr std::size_t K = 1024;

std::string Text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(rng() % 3000) + " of a text that packs well\n";
    s.resize(n);
    return s;
}

// A source that gives at most `step` bytes per call (0: as much as asked).
kv::TPullFn From(const std::string& data, std::size_t& off, std::size_t step) {
    return [&data, &off, step](std::uint8_t* b, std::size_t m) {
        std::size_t n = std::min(m, data.size() - off);
        if (step) n = std::min(n, step);
        std::memcpy(b, data.data() + off, n);
        off += n;
        return n;
    };
}

struct Coded {
    kv::TLzhEncoder::TResult r;
    std::string packed;
};

Coded Encode(kv::TLzhEncoder& enc, const kv::TLzhParams& p, const std::string& data, std::size_t step = 0,
             bool giveUp = false) {
    Coded c;
    std::size_t off = 0;
    c.r = enc.Encode(p, From(data, off, step), [&](const std::uint8_t* d, std::size_t n) {
        c.packed.append(reinterpret_cast<const char*>(d), n);
        return true;
    }, giveUp);
    return c;
}

struct Decoded {
    int rc;
    std::string out;
    std::uint32_t crc;
};

Decoded Decode(kv::TLzhDecoder& dec, const kv::TLzhParams& p, const std::string& packed, std::uint64_t size,
               std::size_t step = 0, const kv::TDecipherFn& decipher = {}) {
    Decoded d;
    std::size_t off = 0;
    d.rc = dec.Decode(p, From(packed, off, step), [&](const std::uint8_t* b, std::size_t n) {
        d.out.append(reinterpret_cast<const char*>(b), n);
        return true;
    }, size, nullptr, decipher);
    d.crc = dec.Crc();
    return d;
}

std::uint32_t RefCrc(const kv::TLzhParams& p, const std::string& s) {
    if (p.CrcBits == 16) return RefCrc16(s);
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Encoder set -> the decoder set that reads it.
struct Pair {
    const char* name;
    kv::TLzhParams enc, dec;
};
const Pair kPairs[] = {
    {"lh5", kv::kLzhFrozen5, kv::kLzhLh5},
    {"lh6 (16 KiB window read by a 32 KiB decoder)", kv::kLzhFrozen6, kv::kLzhLh6},
    {"lh4", {16, 12, 4, 3}, kv::kLzhLh4},
    {"lh7", {16, 16, 5, 6}, kv::kLzhLh7},
    {"zoo", {16, 13, 4, 0}, kv::kLzhZoo},
    {"arj", {32, 16, 5, 0}, kv::kLzhArj},
    {"bh1", {32, 13, 4, 0}, kv::kLzhBh1},
    {"bh3 (the BH writer's set)", {32, 14, 5, 0}, kv::kLzhBh3},
};

TEST(LzhBlock, RoundTripsOverBufferBoundaries) {
    // Input chunk 256 KiB, code buffer 32 KiB, output piece 64 KiB, rings
    // 26 624 / 65 536, windows 4 to 64 KiB, longest match 256.
    std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 255, 256, 257, 258};
    for (std::size_t b : {4 * K, 8 * K, 16 * K, 26624ul, 32 * K, 64 * K, 256 * K, 256 * K + 8 * K, 512 * K + 16 * K})
        for (std::size_t d : {b - 1, b, b + 1}) sizes.push_back(d);
    kv::TLzhEncoder enc;
    kv::TLzhDecoder dec;
    for (const Pair& pair : kPairs) {
        SCOPED_TRACE(pair.name);
        for (std::size_t n : sizes) {
            // The big sizes (input chunk) for the LHA writer's two sets only.
            if (n > 64 * K + 1 && &pair - kPairs > 1) continue;
            SCOPED_TRACE(n);
            for (int kind = 0; kind < 3; ++kind) {
                // Text; incompressible noise; one byte repeated (single-symbol trees, 256-byte matches).
                const std::string data = kind == 0 ? Text(n, 7) : kind == 1 ? Noise(n, 9) : std::string(n, 'x');
                const Coded c = Encode(enc, pair.enc, data);
                ASSERT_EQ(c.r.Error, kv::codec::kOk);
                EXPECT_EQ(c.r.In, n);
                EXPECT_EQ(c.r.Out, c.packed.size());
                EXPECT_EQ(c.r.Crc, RefCrc(pair.enc, data));
                const Decoded d = Decode(dec, pair.dec, c.packed, n);
                ASSERT_EQ(d.rc, kv::codec::kOk) << "kind " << kind;
                ASSERT_TRUE(d.out == data) << "kind " << kind;
                EXPECT_EQ(d.crc, RefCrc(pair.dec, data));
                if (kind == 0 && n >= 8 * K) {
                    EXPECT_LT(c.packed.size(), n / 2);
                }
            }
        }
    }
}

TEST(LzhBlock, PiecesOfAnySizeGiveTheSameStream) {
    const std::string data = Text(300 * K, 3) + Noise(40 * K, 4) + Text(70 * K, 5);
    kv::TLzhEncoder enc;
    kv::TLzhDecoder dec;
    const Coded whole = Encode(enc, kv::kLzhFrozen5, data);
    for (std::size_t step : {1ul, 3ul, 7ul, 4093ul}) {
        SCOPED_TRACE(step);
        EXPECT_TRUE(Encode(enc, kv::kLzhFrozen5, data, step).packed == whole.packed);
        const Decoded d = Decode(dec, kv::kLzhLh5, whole.packed, data.size(), step);
        EXPECT_EQ(d.rc, kv::codec::kOk);
        EXPECT_TRUE(d.out == data);
    }
}

TEST(LzhBlock, GivesUpOnDataThatGrow) {
    kv::TLzhEncoder enc;
    const std::string noise = Noise(200 * K, 11);
    const Coded c = Encode(enc, kv::kLzhFrozen5, noise, 0, true);
    EXPECT_TRUE(c.r.GaveUp);
    EXPECT_EQ(c.r.Error, kv::codec::kOk);
    EXPECT_LT(c.r.Out, 64 * K);  // it stopped after its first block
    const Coded text = Encode(enc, kv::kLzhFrozen5, Text(200 * K, 1), 0, true);
    EXPECT_FALSE(text.r.GaveUp);
}

TEST(LzhBlock, EncipheredVariantsDecipherWhatTheyRead) {
    const std::string data = Text(100 * K, 21);
    kv::TLzhEncoder enc;
    kv::TLzhDecoder dec;
    Coded c = Encode(enc, {32, 16, 5, 0}, data);
    std::string garbled = c.packed;
    for (char& ch : garbled) ch = static_cast<char>(ch ^ 0x5A);
    std::size_t seen = 0;
    kv::TDecipherFn unxor = [&](std::uint8_t* p, std::size_t n) {
        seen += n;
        for (std::size_t i = 0; i < n; ++i) p[i] ^= 0x5A;
    };
    const Decoded d = Decode(dec, kv::kLzhArjGarbled, garbled, data.size(), 1000, unxor);
    EXPECT_EQ(d.rc, kv::codec::kOk);
    EXPECT_TRUE(d.out == data);
    EXPECT_EQ(seen, garbled.size());
    // Plain variants never call the hook.
    seen = 0;
    const Decoded plain = Decode(dec, kv::kLzhArj, c.packed, data.size(), 0, unxor);
    EXPECT_EQ(plain.rc, kv::codec::kOk);
    EXPECT_EQ(seen, 0u);
}

// Hand-made block headers. Every tree of one symbol (count 0 and the
// value) unless the case says otherwise.
struct Stream {
    BitWriter w;
    Stream& Count(unsigned n) {
        w.Put(16, n);
        return *this;
    }
    Stream& Single(unsigned bits, unsigned v) {
        w.Put(bits, 0);
        w.Put(bits, v);
        return *this;
    }
    std::string Bytes() { return w.Bytes(); }
};

TEST(LzhBlock, BadStreamsStop) {
    struct Case {
        const char* name;
        std::string stream;
        int rc;
    };
    std::vector<Case> cases;
    {
        Stream s;
        s.Count(0);
        cases.push_back({"a block of 0 symbols", s.Bytes(), kv::codec::kBadBlock});
    }
    cases.push_back({"no input at all", "", kv::codec::kUnexpectedEof});
    {
        // Pre-tree of three 1-bit codes: over-full.
        Stream s;
        s.Count(1);
        s.w.Put(5, 3);
        for (int i = 0; i < 3; ++i) s.w.Put(3, 1);
        s.w.Put(2, 0);
        cases.push_back({"over-full pre-tree", s.Bytes(), kv::codec::kBadTree});
    }
    {
        // Pre-tree with lengths 1 and 2 only: incomplete.
        Stream s;
        s.Count(1);
        s.w.Put(5, 2);
        s.w.Put(3, 1);
        s.w.Put(3, 2);
        cases.push_back({"incomplete pre-tree", s.Bytes(), kv::codec::kBadTree});
    }
    {
        Stream s;
        s.Count(1);
        s.w.Put(5, 20);
        cases.push_back({"pre-tree count above 19", s.Bytes(), kv::codec::kBadTree});
    }
    {
        // A length of 7 continued by 13 one bits: 20 bits long.
        Stream s;
        s.Count(1);
        s.w.Put(5, 2);
        s.w.Put(3, 7);
        s.w.Put(13, 0x1FFF);
        s.w.Put(8, 0);
        cases.push_back({"code length above 16", s.Bytes(), kv::codec::kBadTree});
    }
    {
        Stream s;
        s.Count(1).Single(5, 0);
        s.w.Put(9, 511);
        cases.push_back({"literal tree count above 510", s.Bytes(), kv::codec::kBadTree});
    }
    {
        Stream s;
        s.Count(1).Single(5, 0).Single(9, 510);
        cases.push_back({"single literal symbol out of range", s.Bytes(), kv::codec::kBadTree});
    }
    {
        // Pre-tree: one symbol, 2 (a run of 20 + 9 bits); the run says 511
        // zeros for a count of 10.
        Stream s;
        s.Count(1).Single(5, 2);
        s.w.Put(9, 10);
        s.w.Put(9, 491);
        cases.push_back({"zero run past the count", s.Bytes(), kv::codec::kBadTree});
    }
    {
        Stream s;
        s.Count(1).Single(5, 0).Single(9, 'a').Single(4, 14);
        cases.push_back({"position symbol out of range", s.Bytes(), kv::codec::kBadTree});
    }
    kv::TLzhDecoder dec;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = Decode(dec, kv::kLzhLh5, c.stream, 1000);
        EXPECT_EQ(d.rc, c.rc);
        EXPECT_LE(d.out.size(), 1000u);
    }
}

TEST(LzhBlock, CutStreamsFailAndNeverOverrun) {
    const std::string data = Text(60 * K, 2);
    kv::TLzhEncoder enc;
    kv::TLzhDecoder dec;
    const Coded c = Encode(enc, kv::kLzhFrozen6, data);
    for (std::size_t keep : {std::size_t{1}, std::size_t{2}, std::size_t{10}, c.packed.size() / 2, c.packed.size() - 1}) {
        SCOPED_TRACE(keep);
        const Decoded d = Decode(dec, kv::kLzhLh6, c.packed.substr(0, keep), data.size());
        EXPECT_NE(d.rc, kv::codec::kOk);
        EXPECT_LE(d.out.size(), data.size());
    }
    // Asking for more than was encoded runs past the stream's end.
    EXPECT_NE(Decode(dec, kv::kLzhLh6, c.packed, data.size() + 1000).rc, kv::codec::kOk);
}

TEST(LzhBlock, SingleSymbolTreesTakeNoBitsAndEarlyMatchesReadSpaces) {
    // Every symbol is a match of 3 at distance 1: before anything was
    // written that is the window's initial spaces.
    Stream s;
    s.Count(4).Single(5, 0).Single(9, 256).Single(4, 0);
    kv::TLzhDecoder dec;
    const Decoded d = Decode(dec, kv::kLzhLh5, s.Bytes(), 12);
    EXPECT_EQ(d.rc, kv::codec::kOk);
    EXPECT_EQ(d.out, std::string(12, ' '));
}

TEST(LzhBlock, SinkRefusalCancelAndBadParameters) {
    const std::string data = Text(200 * K, 8);
    kv::TLzhEncoder enc;
    kv::TLzhDecoder dec;
    const Coded c = Encode(enc, kv::kLzhFrozen5, data);
    std::size_t off = 0;
    EXPECT_EQ(dec.Decode(kv::kLzhLh5, From(c.packed, off, 0), [](const std::uint8_t*, std::size_t) { return false; },
                         data.size()),
              kv::codec::kWrite);
    std::atomic<bool> cancel{true};
    off = 0;
    EXPECT_EQ(dec.Decode(kv::kLzhLh5, From(c.packed, off, 0), [](const std::uint8_t*, std::size_t) { return true; },
                         data.size(), &cancel),
              kv::codec::kCancelled);
    off = 0;
    EXPECT_EQ(enc.Encode(kv::kLzhFrozen5, From(data, off, 0), [](const std::uint8_t*, std::size_t) { return false; })
                  .Error,
              kv::codec::kWrite);
    for (kv::TLzhParams bad : {kv::TLzhParams{16, 11, 4, 3}, kv::TLzhParams{16, 17, 5, 6},
                               kv::TLzhParams{16, 13, 3, 3}, kv::TLzhParams{8, 13, 4, 3}}) {
        off = 0;
        EXPECT_EQ(dec.Decode(bad, From(c.packed, off, 0), [](const std::uint8_t*, std::size_t) { return true; }, 10),
                  kv::codec::kDecompress);
        EXPECT_EQ(Encode(enc, bad, data).r.Error, kv::codec::kDecompress);
    }
}

}  // namespace
