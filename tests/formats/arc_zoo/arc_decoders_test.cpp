// The ARC and ZOO decoders on hand-made streams: run-length marks, squeeze
// trees good and bad, LZW codes at and past the table's end, clears that
// drop the rest of a code group, output bounded by the entry's size; the
// static LZW methods round trip through the test encoder over sizes that
// fill the table.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/crc32.h"
#include "formats/arc_zoo/arc_decoders.h"
#include "formats/arc_zoo/arc_zoo_test_util.h"

using namespace kvtest;
using namespace kvtest::arczoo;

namespace {

constexpr int kZooLzw = -1;

struct Result {
    int rc = 0;
    std::string out;
    std::uint16_t crc = 0;
};

// Decodes packed with an ARC method (or ZOO's LZW), handing the input over
// in pieces of `piece` bytes.
Result Decode(int method, const std::string& packed, std::uint64_t limit = 1 << 24, std::size_t piece = 7) {
    static kv::TArcDecoder dec;
    std::size_t off = 0;
    kv::TPullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min({m, piece, packed.size() - off});
        std::memcpy(b, packed.data() + off, n);
        off += n;
        return n;
    };
    Result r;
    kv::TSinkFn sink = [&](const std::uint8_t* d, std::size_t n) {
        r.out.append(reinterpret_cast<const char*>(d), n);
        return true;
    };
    r.rc = method == kZooLzw ? dec.DecodeZooLzw(pull, sink, limit) : dec.Decode(method, pull, sink, limit);
    r.crc = dec.Crc();
    EXPECT_EQ(dec.Total(), r.out.size());
    return r;
}

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

// Codes of the given widths, least significant bit first, one after the
// other (ZOO), or each group padded to `groupBytes` (ARC 8 and 9 drop the
// rest of a group when the width changes or the table is cleared).
struct Code {
    int width, value;
};
std::string Pack(const std::vector<Code>& codes, std::size_t groupBytes = 0) {
    std::string out;
    std::uint64_t acc = 0;
    int have = 0;
    for (const Code& c : codes) {
        acc |= static_cast<std::uint64_t>(c.value) << have;
        have += c.width;
        while (have >= 8) {
            out.push_back(static_cast<char>(acc & 0xFF));
            acc >>= 8;
            have -= 8;
        }
    }
    if (have > 0) out.push_back(static_cast<char>(acc & 0xFF));
    if (groupBytes) out.resize((out.size() + groupBytes - 1) / groupBytes * groupBytes, '\0');
    return out;
}

// A squeezed stream: the node count, the nodes, then the bits.
std::string Squeezed(const std::vector<std::pair<int, int>>& nodes, const std::string& bits) {
    std::string s;
    Le(s, static_cast<std::uint16_t>(nodes.size()), 2);
    for (const auto& [a, b] : nodes) {
        Le(s, static_cast<std::uint16_t>(a), 2);
        Le(s, static_cast<std::uint16_t>(b), 2);
    }
    return s + bits;
}
constexpr int Leaf(int byte) { return -(byte + 1); }
constexpr int kEndLeaf = -257;

struct Case {
    const char* what;
    int method;
    std::string packed;
    int rc;
    std::string out;
    std::uint64_t limit = 1 << 24;
};

TEST(ArcDecoders, HandMadeStreams) {
    const std::string a(1, 'A');
    const Case cases[] = {
        // --- run-length (3) ------------------------------------------------------
        {"marker and 0 is one marker byte", 3, B({0x90, 0x00}), 0, B({0x90})},
        {"count 5 repeats the byte four more times", 3, B({'A', 0x90, 5}), 0, "AAAAA"},
        {"count 1 and 2", 3, B({'A', 0x90, 1, 'B', 0x90, 2}), 0, "ABB"},
        {"a literal marker is not the byte a run repeats", 3, B({'A', 0x90, 0, 0x90, 3}), 0, B({'A', 0x90, 'A', 'A'})},
        {"a run cut off by the end", 3, B({'A', 0x90}), 0, "A"},
        {"stored (2) is copied as it is", 2, B({'A', 0x90, 5}), 0, B({'A', 0x90, 5})},
        {"old stored (1) likewise", 1, "xyz", 0, "xyz"},
        // --- squeezed (4) --------------------------------------------------------
        {"no nodes: the data end at once", 4, Squeezed({}, B({0xFF})), 0, ""},
        {"one node: 0 is A, 1 ends", 4, Squeezed({{Leaf('A'), kEndLeaf}}, B({0x04})), 0, "AA"},
        // x = 00, 0x90 = 010, 3 = 011, end = 1; bits go least significant first.
        {"symbols pass through run-length expansion", 4,
         Squeezed({{1, kEndLeaf}, {Leaf('x'), 2}, {Leaf(0x90), Leaf(3)}}, B({0xC8, 0x01})), 0, "xxx"},
        {"257 nodes", 4, Squeezed(std::vector<std::pair<int, int>>(257, {kEndLeaf, kEndLeaf}), ""), 25152, ""},
        {"a negative node count", 4, B({0xFF, 0xFF, 0, 0}), 25152, ""},
        {"a child past the nodes sent", 4, Squeezed({{1, kEndLeaf}, {Leaf('a'), 2}}, B({0})), 25152, ""},
        {"a leaf below the end symbol", 4, Squeezed({{-258, kEndLeaf}}, B({0})), 25152, ""},
        {"a tree cut off by the end", 4, B({2, 0, 0xFF}), 0, ""},
        // --- dynamic LZW (8: width byte, run-length; 9: 13 bits, none) -----------
        {"8: a width of 11 bits", 8, B({11}) + Pack({{9, 'A'}}), 25134, ""},
        {"8: the next free code repeats the last string plus its first byte", 8, B({12}) + Pack({{9, 'A'}, {9, 257}}),
         0, "AAA"},
        {"8: a code above the next free code", 8, B({12}) + Pack({{9, 'A'}, {9, 258}}), 25121, "A"},
        {"8: a first code that is no byte", 8, B({12}) + Pack({{9, 300}}), 25121, ""},
        // The clear code ends its group: the code after it starts a new one.
        {"8: a clear drops the rest of its group", 8, B({12}) + Pack({{9, 'A'}, {9, 256}, {9, 'Z'}}, 9) + Pack({{9, 'B'}}),
         0, "AB"},
        {"8: output runs through run-length expansion", 8, B({12}) + Pack({{9, 'A'}, {9, 0x90}, {9, 4}}), 0, "AAAA"},
        {"9: no width byte, no run-length expansion", 9, Pack({{9, 'A'}, {9, 0x90}, {9, 4}}), 0, B({'A', 0x90, 4})},
        {"9: the next free code", 9, Pack({{9, 'A'}, {9, 'B'}, {9, 257}, {9, 259}}), 0, "ABABABA"},
        // --- ZOO LZW -------------------------------------------------------------
        {"ZOO: clear, a byte, end", kZooLzw, Pack({{9, 256}, {9, 'A'}, {9, 257}}), 0, "A"},
        {"ZOO: the next free code", kZooLzw, Pack({{9, 256}, {9, 'A'}, {9, 258}, {9, 257}}), 0, "AAA"},
        {"ZOO: a code past the table", kZooLzw, Pack({{9, 256}, {9, 'A'}, {9, 259}}), 25121, "A"},
        {"ZOO: the code after a clear is no byte", kZooLzw, Pack({{9, 256}, {9, 300}}), 25121, ""},
        {"ZOO: clear then end (an empty file)", kZooLzw, Pack({{9, 256}, {9, 257}}), 0, ""},
        {"ZOO: data without their end code", kZooLzw, Pack({{9, 256}, {9, 'A'}, {9, 'B'}}), 0, "AB"},
        // --- every decoder stops at the entry's size ------------------------------
        {"run-length past the size", 3, B({'A', 0x90, 255, 0x90, 255, 0x90, 255}), 0, std::string(10, 'A'), 10},
        {"stored past the size", 2, "abcdef", 0, "abcd", 4},
        {"LZW past the size", 9, Pack({{9, 'A'}, {9, 257}, {9, 258}}), 0, "AA", 2},
        // What arc 5.21q writes: no end symbol, and a stray run in the last
        // byte; only the size ends the data.
        {"squeezed data that run past the size", 4,
         Squeezed({{1, kEndLeaf}, {Leaf('x'), 2}, {Leaf(0x90), Leaf(3)}}, B({0xC8, 0x32})), 0, "xxx", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
            const Result r = Decode(c.method, c.packed, c.limit, piece);
            EXPECT_EQ(r.rc, c.rc);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.crc, RefCrc16(r.out));
        }
    }
}

// Contents for the static LZW round trips: the table fills (3 840 strings
// added) for the long ones, KwKwK strings come with runs, and 0x90 bytes
// with every method that expands runs.
std::vector<std::pair<std::string, std::string>> Contents() {
    std::string text;
    for (int i = 0; text.size() < 150000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the text\r\n";
    std::string runs;
    for (int i = 0; i < 300; ++i) runs += std::string(static_cast<std::size_t>(i % 40 + 1), static_cast<char>("ab\x90"[i % 3]));
    return {{"empty", ""},
            {"one byte", "x"},
            {"two bytes", "xy"},
            {"three bytes", "xyz"},
            {"one byte repeated", std::string(5000, 'q')},
            {"markers", std::string(700, '\x90')},
            {"runs", runs},
            {"noise", Noise(40000, 5)},
            {"text", text},
            {"text then noise", text.substr(0, 30000) + Noise(30000, 6)}};
}

TEST(ArcDecoders, StaticLzwRoundTrips) {
    for (int method : {5, 6, 7}) {
        for (const auto& [what, content] : Contents()) {
            SCOPED_TRACE(std::to_string(method) + ": " + what);
            const ArcEntry e = ArcPacked(method, "X", content);
            const Result r = Decode(method, e.packed, content.size(), 4093);
            EXPECT_EQ(r.rc, 0);
            EXPECT_TRUE(r.out == content) << r.out.size() << " of " << content.size();
        }
    }
}

TEST(ArcDecoders, RunLengthRoundTrips) {
    for (const auto& [what, content] : Contents()) {
        SCOPED_TRACE(what);
        const Result r = Decode(3, ArcRle(content));
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.out == content);
    }
}

// Every entry's check runs through the shared CRC-16, which takes eight
// bytes a step: any length, cut anywhere, must give the bitwise value.
TEST(ArcDecoders, Crc16OfEveryLengthAndCut) {
    const std::string data = Noise(300, 11);
    for (std::size_t len = 0; len <= data.size(); len += (len < 40 ? 1 : 37)) {
        const std::string part = data.substr(0, len);
        const std::uint16_t want = RefCrc16(part);
        EXPECT_EQ(kv::Crc16Update(0, part.data(), len), want) << len;
        for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{8}, len / 2}) {
            if (cut > len) continue;
            const std::uint16_t a = kv::Crc16Update(0, part.data(), cut);
            EXPECT_EQ(kv::Crc16Update(a, part.data() + cut, len - cut), want) << len << " cut " << cut;
        }
    }
}

TEST(ArcDecoders, MethodsBeyondNineAreRefused) {
    for (int method : {0, 10, 11, 12, 29}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(Decode(method, "abc").rc, kv::E_UNSUPPORTEDMETHOD);
        EXPECT_FALSE(kv::ArcMethodDecodes(method));
    }
}

}  // namespace
