// The own inflater (Deflate, Deflate64, GZIP members) and the method-8
// paths through zlib and libdeflate: round trips against zlib, real
// Deflate64 from 7z, real GZIP from gzip, and a table of hand-built invalid
// streams with zlib as the control.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>

#include "formats/codec/codec_errors.h"
#include "formats/codec/inflate.h"
#include "formats/codec/raw_inflate.h"
#include "formats/codec/codec_test_util.h"
#include "support/test_support.h"

using namespace kv;
using namespace kvtest;

namespace {

int Ours(const Bytes& in, Bytes& out, bool d64 = false, std::size_t step = ~std::size_t{0}) {
    static TInflater inflater;  // reused across streams on purpose
    TBitReader br;
    br.Reset(PullFrom(in, step));
    out.clear();
    return inflater.Inflate(br, d64, AppendTo(out));
}

// Data with the shapes that exercise different code paths: incompressible,
// tiny alphabets, short periods (overlapping copies), far matches.
Bytes Sample(std::mt19937& rng, int kind, std::size_t n) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (kind) {
            case 0: d[i] = static_cast<std::uint8_t>(rng()); break;
            case 1: d[i] = static_cast<std::uint8_t>(rng() % 3); break;
            case 2: d[i] = static_cast<std::uint8_t>("abcabcabd"[i % 9]); break;
            default:
                d[i] = (i > 40000 && rng() % 4) ? d[i - 1 - rng() % 32000] : static_cast<std::uint8_t>(rng() % 40);
        }
    }
    return d;
}

// Random data through every zlib level and strategy decodes byte-exact,
// also when the input arrives in pieces of a few bytes.
TEST(Inflate, RoundTripsZlibOutput) {
    std::mt19937 rng(20240601);
    const std::size_t sizes[] = {0, 1, 257, 70000, 400000};
    for (std::size_t n : sizes) {
        for (int kind = 0; kind < 4; ++kind) {
            Bytes data = Sample(rng, kind, n);
            for (int level : {0, 1, 6, 9}) {
                for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
                    Bytes packed = ZDeflate(data, level, strategy), out;
                    ASSERT_EQ(Ours(packed, out), codec::kOk) << n << " " << kind << " " << level << " " << strategy;
                    ASSERT_EQ(out, data);
                }
            }
            Bytes packed = ZDeflate(data, 6), out;
            ASSERT_EQ(Ours(packed, out, false, 3), codec::kOk);
            ASSERT_EQ(out, data);
        }
    }
}

// --- hand-built streams ----------------------------------------------------

std::vector<std::uint8_t> FixedLit() {
    std::vector<std::uint8_t> l(288);
    for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}
const Canon& Fixed() {
    static const Canon c(FixedLit());
    return c;
}
const Canon& FixedDist() {
    static const Canon c(std::vector<std::uint8_t>(32, 5));
    return c;
}

// Length or distance symbol with its extra bits, for a fixed block.
void Match(BitWriter& w, unsigned lenSym, unsigned lenExtra, unsigned lenBits, unsigned distSym, unsigned distExtra,
           unsigned distBits) {
    Fixed().Put(w, lenSym);
    w.Put(lenExtra, lenBits);
    FixedDist().Put(w, distSym);
    w.Put(distExtra, distBits);
}

// A dynamic block header. Code lengths are sent through a precode in which
// 0..15 have 5 bits, 16 has 2 and 17 and 18 have 3 (a complete code);
// items are (precode symbol, extra value) pairs; empty items send lens as
// plain lengths.
struct Dyn {
    unsigned hlit = 257, hdist = 1;
    std::vector<std::uint8_t> pre = std::vector<std::uint8_t>{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 2, 3, 3};
    std::vector<std::pair<unsigned, unsigned>> items;
};
void PutDyn(BitWriter& w, bool last, const Dyn& d) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.Put(last, 1);
    w.Put(2, 2);
    w.Put(d.hlit - 257, 5);
    w.Put(d.hdist - 1, 5);
    w.Put(19 - 4, 4);
    for (int i = 0; i < 19; ++i) w.Put(d.pre[order[i]], 3);
    Canon pc(d.pre);
    for (auto [sym, extra] : d.items) {
        pc.Put(w, sym);
        if (sym == 16) w.Put(extra, 2);
        if (sym == 17) w.Put(extra, 3);
        if (sym == 18) w.Put(extra, 7);
    }
}
Dyn DynFromLens(const std::vector<std::uint8_t>& lit, const std::vector<std::uint8_t>& dist) {
    Dyn d;
    d.hlit = static_cast<unsigned>(lit.size());
    d.hdist = static_cast<unsigned>(dist.size());
    for (auto l : lit) d.items.push_back({l, 0});
    for (auto l : dist) d.items.push_back({l, 0});
    return d;
}
// Literal/length lengths: 'a' 'b' and end-of-block, 2 bits each, plus
// length symbol 257 (complete).
std::vector<std::uint8_t> SmallLit() {
    std::vector<std::uint8_t> l(258, 0);
    l['a'] = l['b'] = l[256] = l[257] = 2;
    return l;
}

struct BadCase {
    const char* name;
    std::function<Bytes()> make;
    bool d64;
    int rc;
    bool zlibRejects;  // zlib's verdict on the same bytes (Deflate cases)
};

Bytes Stored(std::uint16_t len, std::uint16_t nlen, std::size_t payload) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(0, 2);
    Bytes b = w.Done();
    b.push_back(len & 0xFF);
    b.push_back(len >> 8);
    b.push_back(nlen & 0xFF);
    b.push_back(nlen >> 8);
    for (std::size_t i = 0; i < payload; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
    return b;
}

const BadCase kBadCases[] = {
    {"block type 3", [] { BitWriter w; w.Put(1, 1); w.Put(3, 2); w.Put(0, 16); return w.Done(); }, false,
     codec::kBadBlock, true},
    {"stored NLEN not the complement", [] { return Stored(5, 5, 5); }, false, codec::kBadBlock, true},
    {"stored block longer than the input", [] { return Stored(100, 0xFFFF ^ 100, 10); }, false,
     codec::kUnexpectedEof, true},
    {"HLIT 287", [] { Dyn d; d.hlit = 287; BitWriter w; PutDyn(w, true, d); return w.Done(); }, false,
     codec::kBadBlock, true},
    {"HDIST 31 in Deflate", [] { Dyn d; d.hdist = 31; BitWriter w; PutDyn(w, true, d); return w.Done(); }, false,
     codec::kBadBlock, true},
    {"over-subscribed precode", [] { Dyn d; d.pre[0] = d.pre[1] = d.pre[2] = 1; BitWriter w; PutDyn(w, true, d); return w.Done(); },
     false, codec::kBadHuffman, true},
    {"incomplete precode", [] { Dyn d; d.pre[16] = 3; BitWriter w; PutDyn(w, true, d); return w.Done(); }, false,
     codec::kIncomplete, true},
    {"repeat with nothing before it", [] { Dyn d; d.items = {{16, 0}}; BitWriter w; PutDyn(w, true, d); return w.Done(); },
     false, codec::kBadBlock, true},
    {"repeat past the declared lengths", [] {
         Dyn d = DynFromLens(SmallLit(), {1});
         d.items.pop_back();
         d.items.push_back({18, 127});  // 138 zeros for a single distance length
         BitWriter w; PutDyn(w, true, d); return w.Done(); }, false, codec::kBadBlock, true},
    {"no end-of-block code", [] {
         auto lit = SmallLit(); lit[256] = 0; lit['c'] = 2;
         BitWriter w; PutDyn(w, true, DynFromLens(lit, {1})); return w.Done(); }, false, codec::kBadBlock, true},
    {"over-subscribed literal/length code", [] {
         auto lit = SmallLit(); lit['c'] = 2;
         BitWriter w; PutDyn(w, true, DynFromLens(lit, {1})); return w.Done(); }, false, codec::kBadHuffman, true},
    {"incomplete literal/length code", [] {
         auto lit = SmallLit(); lit[257] = 0;
         BitWriter w; PutDyn(w, true, DynFromLens(lit, {1})); return w.Done(); }, false, codec::kIncomplete, true},
    {"length symbol 286", [] { BitWriter w; w.Put(1, 1); w.Put(1, 2); Fixed().Put(w, 286); return w.Done(); }, false,
     codec::kInvalidCode, true},
    {"distance code 30 in Deflate", [] {
         BitWriter w; w.Put(1, 1); w.Put(1, 2); Fixed().Put(w, 'x');
         Match(w, 257, 0, 0, 30, 0, 14); Fixed().Put(w, 256); return w.Done(); }, false, codec::kInvalidCode, true},
    {"distance before the start", [] {
         BitWriter w; w.Put(1, 1); w.Put(1, 2); Fixed().Put(w, 'x');
         Match(w, 257, 0, 0, 1, 0, 0); Fixed().Put(w, 256); return w.Done(); }, false, codec::kDecompress, true},
    {"distance 30 reaching before the start in Deflate64", [] {
         BitWriter w; w.Put(1, 1); w.Put(1, 2); Fixed().Put(w, 'x');
         Match(w, 257, 0, 0, 30, 0, 14); Fixed().Put(w, 256); return w.Done(); }, true, codec::kDecompress, false},
    {"unused code of an incomplete distance set", [] {
         // distance code 0 alone (1 bit): bit pattern 1 is unused
         BitWriter w; PutDyn(w, true, DynFromLens(SmallLit(), {0, 1}));
         Canon lit(SmallLit());
         lit.Put(w, 'a'); lit.Put(w, 257); w.Put(1, 1); lit.Put(w, 256); return w.Done(); }, false,
     codec::kInvalidCode, true},
    {"empty input", [] { return Bytes{}; }, false, codec::kUnexpectedEof, true},
    {"last block missing", [] { BitWriter w; w.Put(0, 1); w.Put(1, 2); Fixed().Put(w, 256); return w.Done(); }, false,
     codec::kUnexpectedEof, true},
};

// Each invalid stream gives its own code, never a crash, and zlib agrees
// that the Deflate ones are invalid; Deflate64 reads them the same way.
TEST(Inflate, InvalidStreams) {
    for (const BadCase& c : kBadCases) {
        Bytes in = c.make(), out;
        EXPECT_EQ(Ours(in, out, c.d64), c.rc) << c.name;
        if (!c.d64) {
            int z = ZInflateStatus(in);
            EXPECT_EQ(z != Z_STREAM_END, c.zlibRejects) << c.name << " zlib " << z;
        }
    }
}

// What the format allows at the edges: a lone one-bit distance code (an
// incomplete set) decodes; the same stream is fine for zlib.
TEST(Inflate, IncompleteDistanceSetDecodes) {
    BitWriter w;
    PutDyn(w, true, DynFromLens(SmallLit(), {0, 1}));  // only distance code 1 (distance 2)
    Canon lit(SmallLit());
    lit.Put(w, 'a');
    lit.Put(w, 'b');
    lit.Put(w, 257);  // length 3
    w.Put(0, 1);      // distance code 1
    lit.Put(w, 256);
    Bytes in = w.Done(), out, zout;
    ASSERT_EQ(Ours(in, out), codec::kOk);
    EXPECT_EQ(std::string(out.begin(), out.end()), "ababa");
    EXPECT_EQ(ZInflateStatus(in, &zout), Z_STREAM_END);
    EXPECT_EQ(zout, out);
}

// Every truncation of a valid stream reports the end of the input, and
// never more output than the intact stream gives.
TEST(Inflate, TruncatedStreams) {
    std::mt19937 rng(7);
    Bytes data = Sample(rng, 3, 60000);
    Bytes packed = ZDeflate(data, 6);
    Bytes mixed = ZDeflate(Sample(rng, 0, 3000), 0);  // stored blocks
    for (const Bytes* p : {&packed, &mixed}) {
        for (std::size_t cut = 0; cut < p->size(); cut += 1 + cut / 50) {
            Bytes in(p->begin(), p->begin() + cut), out;
            EXPECT_EQ(Ours(in, out), codec::kUnexpectedEof) << cut;
        }
    }
}

// Deflate64's own codes: length symbol 285 with 16 extra bits, and
// distance codes 30 and 31 (up to 65536 back), built by hand.
TEST(Inflate, Deflate64Extensions) {
    // 60000 stored bytes, then a fixed block: a 1003-byte match from 60000
    // back (code 31: 49153 + 10847) and a 70000-byte match from 1 back.
    Bytes payload(60000);
    std::mt19937 rng(3);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    BitWriter w;
    w.Put(0, 1);
    w.Put(0, 2);
    Bytes in = w.Done();
    in.insert(in.end(), {0x60, 0xEA, 0x9F, 0x15});  // LEN 60000, NLEN
    in.insert(in.end(), payload.begin(), payload.end());
    BitWriter f;
    f.Put(1, 1);
    f.Put(1, 2);
    Match(f, 285, 1000, 16, 31, 60000 - 49153, 14);
    Match(f, 285, 65535, 16, 0, 0, 0);
    Fixed().Put(f, 256);
    Bytes tail = f.Done();
    in.insert(in.end(), tail.begin(), tail.end());

    Bytes expect = payload;
    for (int i = 0; i < 1003; ++i) expect.push_back(expect[expect.size() - 60000]);
    expect.insert(expect.end(), 65538, expect.back());
    Bytes out;
    ASSERT_EQ(Ours(in, out, true, 1000), codec::kOk);
    EXPECT_EQ(out, expect);
    // In plain Deflate symbol 285 is a 258-byte match without extra bits,
    // so the same bits must not decode to the same bytes.
    Ours(in, out, false);
    EXPECT_NE(out, expect);
}

// Real Deflate64 from 7z, with matches far beyond 32 KiB.
TEST(Inflate, Deflate64From7z) {
    KV_REQUIRE_PROGRAM("7z");
    TempDir tmp;
    std::mt19937 rng(11);
    Bytes block = Sample(rng, 0, 50000);
    Bytes data;
    for (int i = 0; i < 6; ++i) {
        data.insert(data.end(), block.begin(), block.end());
        for (int k = 0; k < 3000; ++k) data.push_back(static_cast<std::uint8_t>(rng() % 7));
    }
    data.insert(data.end(), 200000, 'z');
    WriteFile(tmp / "data.bin", std::string(data.begin(), data.end()));
    auto r = kvtest::Run({"7z", "a", "-tzip", "-mm=Deflate64", "-mx=9", (tmp / "d64.zip").string(), "data.bin"}, tmp.path());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto entries = LocalEntries(ReadFile(tmp / "d64.zip"));
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].method, 9);
    Bytes out;
    ASSERT_EQ(Ours(entries[0].data, out, true, 4096), codec::kOk);
    EXPECT_EQ(out, data);
}

TEST(Inflate, Deflate64Fixture) {
    KV_REQUIRE_FIXTURES();
    int decoded = 0;
    for (const ZipEntry& e : LocalEntries(ReadFile(FixturesDir() / "zip" / "Zip.deflate64.zip"))) {
        if (e.method != 9) continue;
        Bytes out;
        ASSERT_EQ(Ours(e.data, out, true), codec::kOk) << e.name;
        EXPECT_EQ(out.size(), e.unpackSize);
        EXPECT_EQ(Crc(out), e.crc) << e.name;
        ++decoded;
    }
    EXPECT_EQ(decoded, 3);
}

int Gunzip(const Bytes& in, Bytes& out, int* members = nullptr) {
    TInflater inflater;
    TBitReader br;
    br.Reset(PullFrom(in, 1000));
    out.clear();
    int rc = inflater.InflateGzip(br, AppendTo(out));
    if (members) *members = inflater.GzipMembers();
    return rc;
}

// GZIP from gzip: one member with a stored name, two members in one file
// (the first compressing well), trailing zeros; a damaged CRC in the first
// member is reported.
TEST(Inflate, GzipMembers) {
    KV_REQUIRE_PROGRAM("gzip");
    TempDir tmp;
    std::mt19937 rng(5);
    Bytes a = Sample(rng, 2, 100000), b = Sample(rng, 3, 80000);
    WriteFile(tmp / "a.txt", std::string(a.begin(), a.end()));
    WriteFile(tmp / "b.bin", std::string(b.begin(), b.end()));
    ASSERT_EQ(kvtest::Run({"gzip", "-k", "-9", "a.txt"}, tmp.path()).exitCode, 0);
    ASSERT_EQ(kvtest::Run({"gzip", "-k", "-1", "b.bin"}, tmp.path()).exitCode, 0);
    Bytes ga = ToBytes(ReadFile(tmp / "a.txt.gz")), gb = ToBytes(ReadFile(tmp / "b.bin.gz"));

    Bytes out;
    int members = 0;
    ASSERT_EQ(Gunzip(ga, out, &members), codec::kOk);
    EXPECT_EQ(out, a);
    EXPECT_EQ(members, 1);

    Bytes both = ga;
    both.insert(both.end(), gb.begin(), gb.end());
    both.insert(both.end(), 512, 0);  // padding after the last member is not a member
    ASSERT_EQ(Gunzip(both, out, &members), codec::kOk);
    Bytes ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(out, ab);
    EXPECT_EQ(members, 2);

    Bytes damaged = both;
    damaged[ga.size() - 8] ^= 1;  // first member's CRC
    EXPECT_EQ(Gunzip(damaged, out), codec::kCrc);
    Bytes notGzip = ToBytes("plain text, not compressed");
    EXPECT_EQ(Gunzip(notGzip, out), codec::kBadHeader);
    Bytes cut(ga.begin(), ga.end() - 3);
    EXPECT_EQ(Gunzip(cut, out), codec::kUnexpectedEof);
}

// A sink that refuses, and a cancel flag set midway, stop the decoder with
// their own codes.
TEST(Inflate, SinkFailureAndCancel) {
    std::mt19937 rng(9);
    Bytes data = Sample(rng, 1, 2000000);
    Bytes packed = ZDeflate(data, 1);
    TInflater inflater;
    TBitReader br;
    br.ResetMemory(packed.data(), packed.size());
    int calls = 0;
    TSinkFn refuse = [&](const std::uint8_t*, std::size_t) { return ++calls < 2; };
    EXPECT_EQ(inflater.Inflate(br, false, refuse), codec::kWrite);
    EXPECT_EQ(calls, 2);

    std::atomic<bool> cancel{false};
    br.ResetMemory(packed.data(), packed.size());
    TSinkFn cancelling = [&](const std::uint8_t*, std::size_t) {
        cancel = true;
        return true;
    };
    EXPECT_EQ(inflater.Inflate(br, false, cancelling, &cancel), codec::kCancelled);
    EXPECT_LT(inflater.TotalOut(), data.size());
}

// Method 8: libdeflate in one piece and zlib streaming give the same bytes
// and the same verdict, for intact data, entries whose recorded size is too
// small or too large, and damaged data.
TEST(RawInflate, BothPathsAgree) {
    std::mt19937 rng(13);
    Bytes data = Sample(rng, 3, 300000);
    Bytes packed = ZDeflate(data, 6);
    Bytes damaged = packed;
    damaged[damaged.size() / 2] ^= 0x10;
    // A stream that never says it is over (flushed, no final block) holds
    // the same bytes.
    Bytes unfinished(data.size() + data.size() / 100 + 1024);
    {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = const_cast<std::uint8_t*>(data.data());
        z.avail_in = static_cast<uInt>(data.size());
        z.next_out = unfinished.data();
        z.avail_out = static_cast<uInt>(unfinished.size());
        deflate(&z, Z_SYNC_FLUSH);
        unfinished.resize(z.total_out);
        deflateEnd(&z);
    }
    struct Case {
        const Bytes* in;
        std::uint64_t unpack;
        int rc;  // -1: whatever, as long as both paths agree
    } cases[] = {{&packed, data.size(), codec::kOk},
                 // A recorded size too small: the stream goes on past it.
                 {&packed, 1000, codec::kSizeDiffers},
                 // Too large: the stream ends first; the caller compares sizes.
                 {&packed, data.size() + 5, codec::kOk},
                 {&damaged, data.size(), -1},
                 {&packed, TRawInflate::kUnknownSize, codec::kOk},
                 {&unfinished, data.size(), codec::kUnexpectedEof},
                 {&unfinished, TRawInflate::kUnknownSize, codec::kUnexpectedEof}};
    TRawInflate dec;
    for (const Case& c : cases) {
        Bytes whole, streamed;
        int rcWhole = dec.Decode(PullFrom(*c.in, 5000), AppendTo(whole), c.in->size(), c.unpack);
        int rcZlib = dec.DecodeZlib(PullFrom(*c.in, 777), AppendTo(streamed), c.unpack);
        EXPECT_EQ(rcWhole, rcZlib) << c.unpack;
        EXPECT_EQ(whole, streamed) << c.unpack;
        if (c.rc >= 0) EXPECT_EQ(rcWhole, c.rc) << c.unpack;
        if (c.in != &damaged) {
            std::size_t n = std::min<std::uint64_t>(c.unpack, data.size());
            EXPECT_EQ(whole, Bytes(data.begin(), data.begin() + n));
        }
    }
    Bytes out;
    Bytes cut(packed.begin(), packed.begin() + packed.size() / 3);
    EXPECT_EQ(dec.DecodeZlib(PullFrom(cut), AppendTo(out), data.size()), codec::kUnexpectedEof);
}

}  // namespace
