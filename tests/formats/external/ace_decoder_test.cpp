// The ACE decoder on hand-made streams: what the modes of ACE 2.0 do to the
// output (executable regions, delta blocks, an operand decoded only after
// the output before it was handed on) and streams that switch to modes that
// cannot be, or are cut off, end with the right result and never hang.
// The real archives of another program are in unace_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/external/ace/ace_lz77.h"

namespace {

using kv::ace::DecodeResult;

constexpr unsigned kMode = 283;  // the mode switch among the main symbols
constexpr unsigned kRepeat0 = 260;  // a match one byte back

// Bits from the top of little-endian 32-bit words, as the decoder reads them.
class BitWriter {
public:
    void Put(std::uint32_t v, unsigned bits) {
        for (unsigned i = bits; i-- > 0;) {
            word_ = (word_ << 1) | ((v >> i) & 1u);
            if (++n_ == 32) Flush();
        }
    }
    std::string Done() {
        if (n_ > 0) {
            word_ <<= 32 - n_;
            Flush();
        }
        return out_;
    }

private:
    void Flush() {
        for (int k = 0; k < 4; ++k) out_ += static_cast<char>(word_ >> (8 * k));
        word_ = 0;
        n_ = 0;
    }
    std::string out_;
    std::uint32_t word_ = 0;
    unsigned n_ = 0;
};

// A code table whose used symbols have the widths 1, 2, 3 ... in the order
// given: all widths differ, so the codes are 0, 10, 110 ... whatever the
// writer's sort does with equal widths.
struct Table {
    unsigned count;
    std::vector<unsigned> symbols;
    // The code of symbol s: (width - 1) ones and a zero.
    std::pair<std::uint32_t, unsigned> Code(unsigned s) const {
        for (unsigned i = 0; i < symbols.size(); ++i)
            if (symbols[i] == s) return {(1u << (i + 1)) - 2u, i + 1};
        ADD_FAILURE() << "symbol " << s << " has no code";
        return {0, 0};
    }
    void Write(BitWriter& w) const {
        constexpr unsigned upper = 6;  // widths 1 to 5
        std::vector<unsigned> widths(count, 0);
        for (unsigned i = 0; i < symbols.size(); ++i) widths[symbols[i]] = i + 1;
        w.Put(count - 1, 9);
        w.Put(0, 4);  // nothing added to the widths
        w.Put(upper, 4);
        for (unsigned s = 0; s <= upper; ++s) w.Put(s + 1, 3);  // the width codes: 0, 10, 110 ...
        auto code = [&](unsigned s) { w.Put((1u << (s + 1)) - 2u, s + 1); };
        unsigned prev = 0;
        for (unsigned i = 0; i < count;) {
            unsigned run = 0;
            while (i + run < count && widths[i + run] == prev) ++run;
            if (run >= 4) {
                run = std::min(run, 19u);
                code(upper);
                w.Put(run - 4, 4);
                i += run;
                continue;
            }
            code((widths[i] + upper - prev) % upper);
            prev = widths[i];
            ++i;
        }
    }
};

// One block: the main symbols used (literals, kRepeat0, kMode), the one
// match length, and what follows.
struct Stream {
    BitWriter w;
    Table main{284, {}};
    Table lens{254, {253}};  // every match is 255 bytes long
    explicit Stream(std::vector<unsigned> symbols, unsigned count) {
        main.symbols = std::move(symbols);
        main.Write(w);
        lens.Write(w);
        w.Put(count, 15);
    }
    Stream& Sym(unsigned s) {
        const auto [c, n] = main.Code(s);
        w.Put(c, n);
        return *this;
    }
    Stream& Bytes(std::initializer_list<unsigned> bytes) {
        for (unsigned b : bytes) Sym(b);
        return *this;
    }
    Stream& Mode(unsigned mode, unsigned p1 = 0, unsigned p2 = 0) {
        Sym(kMode);
        w.Put(mode, 8);
        if (mode == 1) {
            w.Put(p1, 8);
            w.Put(p2, 17);
        } else if (mode == 2) {
            w.Put(p1, 8);
        }
        return *this;
    }
};

struct Decoded {
    DecodeResult result;
    std::string out;
};

Decoded Decode(const std::string& packed, std::uint64_t size) {
    kv::ace::TLz77Decoder d;
    std::size_t pos = 0;
    Decoded r;
    r.result = d.Decode(
        [&](std::uint8_t* b, std::size_t m) {
            const std::size_t n = std::min(m, packed.size() - pos);
            std::memcpy(b, packed.data() + pos, n);
            pos += n;
            return n;
        },
        [&](const std::uint8_t* p, std::size_t n) {
            r.out.append(reinterpret_cast<const char*>(p), n);
            return true;
        },
        size, false);
    return r;
}

std::string Hex(const std::string& s) {
    std::string h;
    char b[4];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        h += b;
    }
    return h;
}

TEST(AceDecoder, ExecutableRegionsTurnCallsAndJumpsBack) {
    // Calls get their offset taken off all 32 bits, jumps off the low 16;
    // an operand cut by the end of the region, and everything outside it,
    // stay as they are.
    Stream s({0x00, 0xE8, 0x10, 0xE9, kMode}, 100);
    s.Mode(2, 1).Bytes({0x00, 0xE8, 0x10, 0x00, 0x00, 0x00, 0xE9, 0x10, 0x00, 0xE8, 0x10, 0x00});
    s.Mode(0).Bytes({0x00, 0x00, 0xE8, 0x10, 0x00, 0x00, 0x00, 0xE9, 0x10, 0x00});
    const Decoded d = Decode(s.w.Done(), 22);
    EXPECT_EQ(d.result, DecodeResult::Ok);
    EXPECT_EQ(Hex(d.out), "00e80f000000e90a00e8100000" "00e810000000e91000");

    // Calls only: jumps are left alone.
    Stream c({0x00, 0xE8, 0x10, 0xE9, kMode}, 100);
    c.Mode(2, 0).Bytes({0x00, 0xE9, 0x10, 0x00, 0xE8, 0x10, 0x00, 0x00, 0x00});
    const Decoded d2 = Decode(c.w.Done(), 9);
    EXPECT_EQ(d2.result, DecodeResult::Ok);
    EXPECT_EQ(Hex(d2.out), "00e91000e80c000000");
}

TEST(AceDecoder, ACallWhoseOperandIsDecodedAfterTheOutputBeforeItGoesOutWhole) {
    // 65533 zero bytes, a call, two zero bytes: the output is handed on in
    // 64 KiB pieces, the first while the call's operand is half decoded.
    Stream s({0x00, 0xE8, 0x10, kRepeat0, kMode}, 600);
    s.Mode(2, 0).Bytes({0x00});
    for (int i = 0; i < 256; ++i) s.Sym(kRepeat0);  // 1 + 256 * 255 = 65281 bytes
    for (int i = 0; i < 252; ++i) s.Sym(0x00);
    s.Bytes({0xE8, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00});
    const Decoded d = Decode(s.w.Done(), 65540);
    ASSERT_EQ(d.result, DecodeResult::Ok);
    ASSERT_EQ(d.out.size(), 65540u);
    EXPECT_EQ(d.out.find_first_not_of('\0'), 65533u);
    // 0x10 less the call's offset 65533 (0xFFFD).
    EXPECT_EQ(Hex(d.out.substr(65533)), "e81300ffff0000");
}

TEST(AceDecoder, DeltaBlocksAreLanesOfDifferences) {
    // Two lanes: 10 11 12 and 20 22 24, each as differences; plain after
    // the block.
    Stream s({10, 1, 20, 2, kMode}, 100);
    s.Mode(1, 2, 6).Bytes({10, 1, 1, 20, 2, 2, 1});
    const Decoded d = Decode(s.w.Done(), 7);
    EXPECT_EQ(d.result, DecodeResult::Ok);
    EXPECT_EQ(Hex(d.out), "0a140b160c1801");
}

TEST(AceDecoder, BogusOrCutModeSwitchesEndTheFile) {
    struct Case {
        const char* what;
        std::uint64_t size;
        void (*build)(Stream&);
        bool cut;  // the stream ends after what was built (its zero padding reads as a few zero bytes)
        DecodeResult want;
    };
    const std::vector<Case> table = {
        {"unknown mode", 4, [](Stream& s) { s.Mode(9); }, false, DecodeResult::Corrupt},
        {"sound mode", 4, [](Stream& s) { s.Mode(3); }, false, DecodeResult::Unsupported},
        {"picture mode", 4, [](Stream& s) { s.Mode(7); }, false, DecodeResult::Unsupported},
        {"delta over no distance", 4, [](Stream& s) { s.Mode(1, 0, 2); }, false, DecodeResult::Corrupt},
        {"delta block past the file", 4, [](Stream& s) { s.Mode(1, 2, 10); }, false, DecodeResult::Corrupt},
        {"delta block past the file, late", 6,
         [](Stream& s) {
             s.Bytes({0, 0, 0});
             s.Mode(1, 1, 4);
         },
         false, DecodeResult::Corrupt},
        {"switch inside a delta block", 8,
         [](Stream& s) {
             s.Mode(1, 2, 4).Bytes({0, 0});
             s.Mode(0);
         },
         false, DecodeResult::Corrupt},
        {"executable mode with a bad option", 4, [](Stream& s) { s.Mode(2, 2); }, false, DecodeResult::Corrupt},
        {"cut after a switch", 1000, [](Stream& s) { s.Mode(2, 1); }, true, DecodeResult::ShortInput},
        {"cut inside a delta block", 1000, [](Stream& s) { s.Mode(1, 2, 600).Bytes({0, 0, 0}); }, true,
         DecodeResult::ShortInput},
        {"switches and no output", 1000,
         [](Stream& s) {
             for (int i = 0; i < 30000; ++i) s.Mode(0);
         },
         true, DecodeResult::ShortInput},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        Stream s({0x00, kMode}, 32767);
        c.build(s);
        if (!c.cut)
            for (int i = 0; i < 16; ++i) s.Sym(0x00);
        const Decoded d = Decode(s.w.Done(), c.size);
        EXPECT_EQ(d.result, c.want);
        EXPECT_LT(d.out.size(), c.size);
    }
}

}  // namespace
