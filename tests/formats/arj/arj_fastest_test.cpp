// The method-4 decoder and the garbling: hand-made streams for each kind of
// code (the longest lengths and the farthest distances), streams that end
// too early or say more than the entry holds, round trips over sizes around
// the ring and input buffer, and the key running on across pieces of input.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/arj/arj_decoders.h"
#include "formats/arj/arj_test_util.h"
#include "formats/codec/codec_errors.h"

using namespace kvtest;
using namespace kvtest::arj;

namespace {

struct Decoded {
    int rc = 0;
    std::string out;
    std::uint32_t crc = 0;
};

// Input handed over in pieces of `chunk` bytes.
Decoded Decode(const std::string& packed, std::uint64_t size, std::size_t chunk = 1 << 20) {
    static kv::TArjFastestDecoder dec;
    std::size_t off = 0;
    kv::TPullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min({m, chunk, packed.size() - off});
        std::memcpy(b, packed.data() + off, n);
        off += n;
        return n;
    };
    Decoded d;
    kv::TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
        d.out.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    d.rc = dec.Decode(pull, sink, size);
    d.crc = dec.Crc();
    EXPECT_EQ(dec.TotalOut(), d.out.size());
    return d;
}

TEST(ArjFastest, EveryKindOfCode) {
    struct Case {
        const char* what;
        std::function<void(BitWriter&)> put;
        std::string expect;
    } cases[] = {
        {"literals", [](BitWriter& w) { for (char c : std::string("abc")) PutLiteral(w, static_cast<std::uint8_t>(c)); },
         "abc"},
        {"shortest match, overlapping", [](BitWriter& w) { PutLiteral(w, 'x'); PutMatch(w, 3, 1); }, "xxxx"},
        {"length with all seven one-bits (256)",
         [](BitWriter& w) { PutLiteral(w, 'a'); PutLiteral(w, 'b'); PutMatch(w, 256, 2); },
         [] { std::string s; for (int i = 0; i < 129; ++i) s += "ab"; return s; }()},
        {"distance code with no one-bits (512)",
         [](BitWriter& w) {
             for (int i = 0; i < 512; ++i) PutLiteral(w, static_cast<std::uint8_t>(i * 7));
             PutMatch(w, 4, 512);
         },
         [] { std::string s; for (int i = 0; i < 512; ++i) s += static_cast<char>(i * 7); return s + s.substr(0, 4); }()},
        {"farthest distance (four one-bits, 15872)",
         [](BitWriter& w) {
             for (int i = 0; i < 15872; ++i) PutLiteral(w, static_cast<std::uint8_t>(i % 251));
             PutMatch(w, 5, 15872);
         },
         [] {
             std::string s;
             for (int i = 0; i < 15872; ++i) s += static_cast<char>(i % 251);
             return s + s.substr(0, 5);
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BitWriter w;
        c.put(w);
        const Decoded d = Decode(w.Bytes(), c.expect.size());
        EXPECT_EQ(d.rc, kv::codec::kOk);
        EXPECT_EQ(d.out, c.expect);
        EXPECT_EQ(d.crc, Crc(c.expect));
    }
}

TEST(ArjFastest, StreamsThatDoNotFitTheirSize) {
    BitWriter w;
    for (char c : std::string("hello")) PutLiteral(w, static_cast<std::uint8_t>(c));
    PutMatch(w, 10, 5);
    const std::string packed = w.Bytes();
    // A match running past the size is cut where the entry ends.
    Decoded d = Decode(packed, 8);
    EXPECT_EQ(d.rc, kv::codec::kOk);
    EXPECT_EQ(d.out, "hellohel");
    // More wanted than the stream holds: it ends early, whatever it gave.
    d = Decode(packed, 15 + 100);
    EXPECT_EQ(d.rc, kv::codec::kUnexpectedEof);
    EXPECT_LE(d.out.size(), 15u + 20u);
    // No input at all, and a large size: it stops at once.
    d = Decode("", 1u << 30);
    EXPECT_EQ(d.rc, kv::codec::kUnexpectedEof);
    EXPECT_LT(d.out.size(), 64u);
}

TEST(ArjFastest, RoundTripsAroundRingAndBufferSizes) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i % 997) + " of the text\n";
    const std::string noise = Noise(200000, 3);
    for (std::size_t size : {1u, 2u, 3u, 4095u, 65535u, 65536u, 65537u, 131072u + 17u, 300000u}) {
        for (const std::string* src : std::initializer_list<const std::string*>{&text, &noise}) {
            const std::string in = src->substr(0, std::min(size, src->size()));
            SCOPED_TRACE(std::to_string(in.size()) + (src == &text ? " text" : " noise"));
            const std::string packed = EncodeFastest(in);
            for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
                const Decoded d = Decode(packed, in.size(), chunk);
                ASSERT_EQ(d.rc, kv::codec::kOk);
                ASSERT_EQ(d.out, in);
                EXPECT_EQ(d.crc, Crc(in));
            }
        }
    }
}

TEST(ArjGarble, KeyCyclesOverThePasswordAcrossCalls) {
    struct Case {
        std::string password;
        std::uint8_t modifier;
    } cases[] = {{"a", 0}, {"secret", 0x7B}, {"\xFF\x01", 0xFF}, {std::string(300, 'k'), 3}};
    const std::string plain = Noise(1000, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password.size());
        std::string data = Garble(plain, c.password, c.modifier);
        kv::TArjGarble g(c.password, c.modifier);
        // In uneven pieces, as the input arrives.
        std::size_t at = 0;
        for (std::size_t piece : {1u, 2u, 299u, 698u}) {
            g.Apply(reinterpret_cast<std::uint8_t*>(data.data()) + at, piece);
            at += piece;
        }
        EXPECT_EQ(data, plain);
    }
}

}  // namespace
