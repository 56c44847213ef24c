// The legacy ZIP decoders (Shrink, Reduce 1-4, Implode) against the shared
// real-archive fixtures, plus hand-made streams for the cases the fixtures
// do not reach.
#include <gtest/gtest.h>

#include <memory>

#include "formats/codec/codec_errors.h"
#include "formats/codec/implode.h"
#include "formats/codec/reduce.h"
#include "formats/codec/shrink.h"
#include "support/test_support.h"
#include "formats/codec/codec_test_util.h"

using namespace kv;
using namespace kvtest;

namespace {

// Decodes one entry by its method; returns the decoder's result.
int DecodeLegacy(const ZipEntry& e, Bytes& out, std::size_t pullStep = ~std::size_t{0}) {
    TBitReader br;
    br.Reset(PullFrom(e.data, pullStep));
    out.clear();
    switch (e.method) {
        case 1: {
            TUnshrinker d;
            return d.Decode(br, AppendTo(out), e.unpackSize);
        }
        case 2: case 3: case 4: case 5: {
            TUnreducer d;
            return d.Decode(br, e.method - 1, AppendTo(out), e.unpackSize);
        }
        case 6: {
            TExploder d;
            return d.Decode(br, e.flags, AppendTo(out), e.unpackSize);
        }
        default:
            return -1;
    }
}

struct FixtureCase {
    const char* file;
    int method;  // entries of this method are decoded
    int expectDecoded;
};

class LegacyFixtures : public ::testing::TestWithParam<FixtureCase> {};

// Every entry of the method decodes to the size and CRC-32 that the
// manifest lists (which equal the local headers), also when the input
// arrives in 7-byte pieces.
TEST_P(LegacyFixtures, DecodeToManifestCrc) {
    KV_REQUIRE_FIXTURES();
    const FixtureCase& c = GetParam();
    auto entries = LocalEntries(ReadFile(FixturesDir() / "zip" / c.file));
    int decoded = 0;
    for (const ZipEntry& e : entries) {
        if (e.method != c.method) continue;
        for (std::size_t step : {~std::size_t{0}, std::size_t{7}}) {
            Bytes out;
            ASSERT_EQ(DecodeLegacy(e, out, step), codec::kOk) << c.file << " " << e.name;
            EXPECT_EQ(out.size(), e.unpackSize) << e.name;
            EXPECT_EQ(Crc(out), e.crc) << e.name;
        }
        ++decoded;
    }
    EXPECT_EQ(decoded, c.expectDecoded);
}

INSTANTIATE_TEST_SUITE_P(Zip, LegacyFixtures,
                         ::testing::Values(FixtureCase{"Zip.shrink.zip", 1, 2}, FixtureCase{"Zip.reduce1.zip", 2, 2},
                                           FixtureCase{"Zip.reduce2.zip", 3, 2}, FixtureCase{"Zip.reduce3.zip", 4, 2},
                                           FixtureCase{"Zip.reduce4.zip", 5, 2}, FixtureCase{"Zip.implode.zip", 6, 2},
                                           // the Shrink entry that sits in each Reduce archive
                                           FixtureCase{"Zip.reduce1.zip", 1, 1}));

// The values the manifest states, so a wrong local-header walk cannot make
// the fixture test pass on its own.
TEST(LegacyFixtures, ManifestValues) {
    KV_REQUIRE_FIXTURES();
    auto entries = LocalEntries(ReadFile(FixturesDir() / "zip" / "Zip.implode.zip"));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].crc, 0xcfb109c8u);
    EXPECT_EQ(entries[0].unpackSize, 45056u);
    EXPECT_EQ(entries[2].crc, 0x9bd160fau);
    // Both layouts: 4 KiB window with two trees, 8 KiB with three.
    EXPECT_EQ(entries[0].flags & 6, 0);
    EXPECT_EQ(entries[2].flags & 6, 6);
}

// Damaged copies of every fixture entry: the decoders must end with some
// result (never crash or hang), and a wrong result is never reported as a
// clean decode of the right bytes.
TEST(LegacyFixtures, CorruptedEntriesNeverCrash) {
    KV_REQUIRE_FIXTURES();
    for (const char* f : {"Zip.shrink.zip", "Zip.reduce2.zip", "Zip.reduce4.zip", "Zip.implode.zip"}) {
        for (ZipEntry e : LocalEntries(ReadFile(FixturesDir() / "zip" / f))) {
            if (e.method < 1 || e.method > 6) continue;
            const Bytes original = e.data;
            for (int k = 0; k < 40; ++k) {
                e.data = original;
                std::size_t at = (k * 7919u) % e.data.size();
                if (k % 4 == 3) {
                    e.data.resize(at);  // truncated
                } else {
                    e.data[at] ^= static_cast<std::uint8_t>(1u << (k % 8));
                }
                Bytes out;
                int rc = DecodeLegacy(e, out);
                EXPECT_LE(out.size(), e.unpackSize) << f << " " << k;
                if (rc == codec::kOk && out.size() == e.unpackSize && k % 4 == 3) {
                    // a truncated input can only be fine when nothing was cut
                    EXPECT_EQ(Crc(out), e.crc);
                }
            }
        }
    }
}

int Unshrink(const Bytes& in, Bytes& out, std::uint64_t size = TUnshrinker::kUnknownSize) {
    TBitReader br;
    br.ResetMemory(in.data(), in.size());
    TUnshrinker d;
    out.clear();
    return d.Decode(br, AppendTo(out), size);
}

// Shrink streams built code by code: the code defined by the string it
// encodes (KwKwK), a partial clear whose freed code is reused, a wider code
// size, and the control values that are errors.
TEST(Shrink, HandMadeStreams) {
    {
        BitWriter w;  // 'a', then 257 = "aa" before it is defined, then 257 again
        w.Put('a', 9);
        w.Put(257, 9);
        w.Put(257, 9);
        Bytes out;
        EXPECT_EQ(Unshrink(w.Done(), out), codec::kOk);
        EXPECT_EQ(std::string(out.begin(), out.end()), "aaaaa");
    }
    {
        // a b c: defines 257="ab", 258="bc". Partial clear frees the leaves
        // 257 and 258; the next definition takes 257 again, so 257 then means
        // "c" + following first byte.
        BitWriter w;
        w.Put('a', 9);
        w.Put('b', 9);
        w.Put('c', 9);
        w.Put(256, 9);
        w.Put(2, 9);
        w.Put('d', 9);  // defines 257 = "cd"
        w.Put(257, 9);
        Bytes out;
        EXPECT_EQ(Unshrink(w.Done(), out), codec::kOk);
        EXPECT_EQ(std::string(out.begin(), out.end()), "abcdcd");
    }
    {
        BitWriter w;  // 256,1 widens codes to 10 bits
        w.Put('x', 9);
        w.Put(256, 9);
        w.Put(1, 9);
        w.Put('y', 10);
        w.Put(257, 10);
        Bytes out;
        EXPECT_EQ(Unshrink(w.Done(), out), codec::kOk);
        EXPECT_EQ(std::string(out.begin(), out.end()), "xyxy");
    }
    struct Bad {
        std::vector<std::pair<unsigned, unsigned>> codes;
        int rc;
    } bad[] = {
        {{}, codec::kBadBlock},                                          // no data at all
        {{{'a', 9}, {256, 9}, {3, 9}}, codec::kBadBlock},               // control value 3
        {{{'a', 9}, {300, 9}}, codec::kBadBlock},                       // undefined code, not the next one
        {{{300, 9}}, codec::kBadBlock},                                 // first code is not a byte
        {{{'a', 9}, {256, 9}, {1, 9}, {256, 10}, {1, 10}, {256, 11}, {1, 11}, {256, 12}, {1, 12}, {256, 13}, {1, 13}},
         codec::kBadBlock},                                             // codes wider than 13 bits
    };
    for (const Bad& b : bad) {
        BitWriter w;
        for (auto [v, n] : b.codes) w.Put(v, n);
        Bytes out;
        EXPECT_EQ(Unshrink(w.Done(), out), b.rc);
    }
}

// Reduce: an escape followed by 0 is a literal 144; a length that needs the
// extra length byte; a distance before the start reads the zero-filled
// window. All with empty follower sets, so every byte is 8 raw bits.
TEST(Reduce, EscapesAndLengths) {
    for (int f = 1; f <= 4; ++f) {
        const unsigned mask = 0xFFu >> f;
        BitWriter w;
        for (int i = 0; i < 256; ++i) w.Put(0, 6);
        std::string expect;
        auto lit = [&](unsigned c) { w.Put(c, 8); };
        lit('A'); expect += 'A';
        lit(144); lit(0); expect += '\x90';
        // copy 3 + mask + 2 bytes from distance 2 ("A\x90" repeated)
        lit(144); lit(mask); lit(2); lit(1);
        for (unsigned i = 0; i < mask + 5; ++i) expect += expect[expect.size() - 2];
        // length 1 + 3 = 4 from distance 200: only zeros before the start
        lit(144); lit(1); lit(199);
        for (int i = 0; i < 4; ++i) {
            long from = static_cast<long>(expect.size()) - 200;
            expect += from < 0 ? '\0' : expect[from];
        }
        Bytes in = w.Done(), out;
        TBitReader br;
        br.ResetMemory(in.data(), in.size());
        TUnreducer d;
        ASSERT_EQ(d.Decode(br, f, AppendTo(out), expect.size()), codec::kOk) << f;
        EXPECT_EQ(std::string(out.begin(), out.end()), expect) << f;
    }
}

// Implode: a match before the start of the output yields zeros; a tree
// whose runs do not cover its symbols is rejected; truncated input ends
// with kUnexpectedEof.
TEST(Implode, HandMadeStreams) {
    // Two trees (flags 0): length and distance trees of 64 codes of 6 bits
    // (complete), stored as four runs of 16 symbols.
    auto tree64 = [](BitWriter& w) {
        w.Put(3, 8);
        for (int i = 0; i < 4; ++i) w.Put((15 << 4) | 5, 8);
    };
    auto sym6 = [](BitWriter& w, unsigned s) {
        // canonical code of symbol s is s (all length 6), stored inverted,
        // MSB of the code first
        unsigned code = ~s & 63;
        for (int i = 5; i >= 0; --i) w.Put((code >> i) & 1, 1);
    };
    BitWriter w;
    tree64(w);
    tree64(w);
    w.Put(1, 1); w.Put('Q', 8);                        // literal Q
    w.Put(0, 1); w.Put(4, 6); sym6(w, 0); sym6(w, 1);  // distance 5, length 1 + 2
    Bytes in = w.Done(), out;
    TBitReader br;
    br.ResetMemory(in.data(), in.size());
    TExploder d;
    ASSERT_EQ(d.Decode(br, 0, AppendTo(out), 4), codec::kOk);
    EXPECT_EQ(out, (Bytes{'Q', 0, 0, 0}));

    br.ResetMemory(in.data(), in.size());
    EXPECT_EQ(d.Decode(br, 0, AppendTo(out), 400), codec::kUnexpectedEof);

    BitWriter bad;
    bad.Put(3, 8);
    for (int i = 0; i < 4; ++i) bad.Put(((i == 3 ? 14 : 15) << 4) | 5, 8);  // 63 symbols only
    tree64(bad);
    Bytes bin = bad.Done();
    br.ResetMemory(bin.data(), bin.size());
    EXPECT_EQ(d.Decode(br, 0, AppendTo(out), 10), codec::kBadTree);
}

}  // namespace
