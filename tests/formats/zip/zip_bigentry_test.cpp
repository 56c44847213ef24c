// Large deflated entries: the decoder runs on a worker while the calling
// thread reads, checks the CRC and writes (TRawInflate::DecodeAhead). Its
// output and results must be zlib's at every size around its pieces, with
// the library's inflater and with the own one (builds without the library), it must
// stop cleanly whenever the sink refuses, throws or the run is cancelled, and
// a damaged large entry must fail in testing and extraction with its reason
// and leave no file.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "engine/errors.h"
#include "engine/zipcheck.h"
#include "formats/codec/decode_ahead.h"
#include "formats/codec/inflate.h"
#include "formats/codec/raw_inflate.h"
#include "formats/zip/unzip.h"
#include "formats/zip/zip_crypt.h"
#include "support/test_support.h"
#include "zip_raw_builder.h"

using namespace kvtest;
using namespace kvtest::zipraw;
namespace codec = kv::codec;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Piece size of TDecodeAhead and chunk size of TInflater. The cases below are sized on both sides
// of them.
constexpr std::size_t kPiece = kv::TDecodeAhead::kPiece;
constexpr std::size_t kChunk = kv::TInflater::kChunk;

// Text with stretches of noise: compresses, but not to nothing.
std::string Sample(std::size_t n, unsigned seed, bool noisy) {
    // noisy returns Noise output only.
    if (noisy) return Noise(n, seed);
    std::string s;
    s.reserve(n + 64);
    const std::string noise = Noise(4096, seed);
    // Otherwise the text is numbered lines, with a noise slice after every 97th line (i = 0, 97,
    // 194, …). A slice starts at (i*13) % 3000 and is 200 + i % 800 bytes long, so it ends at most
    // 2999 + 999 bytes in, within the 4096 noise bytes. For i = 97 it is 297 bytes from 1261.
    for (std::size_t i = 0; s.size() < n; ++i) {
        s += "entry " + std::to_string(i * 7919 % 100003) + " of a large file, line " + std::to_string(i) + "\n";
        if (i % 97 == 0) s.append(noise, (i * 13) % 3000, 200 + i % 800);
    }
    s.resize(n);
    return s;
}

// Raw deflate of in at level. Negative windowBits means no zlib header or trailer, and
// deflateBound plus 64 leaves room for one call to take all input. With finish false, Z_SYNC_FLUSH
// ends the output on a byte boundary but with no final block.
Bytes ZRaw(const std::string& in, int level, bool finish = true) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

kv::TPullFn PullFrom(const Bytes& b, std::size_t step) {
    // The position lives in a shared_ptr, so copies of the returned function advance together. b
    // is captured by reference and must outlive every copy.
    auto pos = std::make_shared<std::size_t>(0);
    return [&b, pos, step](std::uint8_t* buf, std::size_t max) {
        // Each pull gives the smallest of max, step and what remains, and 0 once b is used up. For
        // 10 bytes with step 4 and max 8 it gives 4, 4, 2, 0.
        const std::size_t n = std::min({max, step, b.size() - *pos});
        std::memcpy(buf, b.data() + *pos, n);
        *pos += n;
        return n;
    };
}

kv::TSinkFn AppendTo(std::string& out) {
    // Never refuses. out must outlive the returned function.
    return [&out](const std::uint8_t* p, std::size_t n) {
        out.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
}

TEST(DecodeAhead, SizesAroundItsPiecesComeOutWhole) {
    struct Case {
        std::size_t size;
        bool noisy;       // compressed nearly 1:1, so the input pieces fill too
        std::size_t step;  // the most one pull gives
    } cases[] = {
        {0, false, kPiece},
        {1, false, kPiece},
        {kChunk - 1, false, 777},
        {kChunk + 1, true, kPiece},
        {kPiece - 1, true, kPiece},
        {kPiece, true, kPiece - 1},
        {kPiece + 1, true, 4099},
        {kPiece + 1, false, kPiece},
        {4 * kPiece, true, kPiece},  // every piece of the ring in use
        {4 * kPiece + 1, true, kPiece / 3},
        {9 * kPiece + 12345, true, kPiece},
        {20 * kPiece + 3, false, 65536},
    };
    kv::TRawInflate dec;
    // Each case runs twice: even k uses the library's inflater and odd k the own one. For example,
    // k = 5 is cases[2] with the own inflater.
    for (std::size_t k = 0; k < 2 * std::size(cases); ++k) {
        const Case& c = cases[k / 2];
        const bool own = k % 2 == 1;
        dec.SetOwnInflater(own);
        SCOPED_TRACE(std::to_string(c.size) + (c.noisy ? " noise" : " text") + " step " + std::to_string(c.step) +
                     (own ? " own inflater" : ""));
        // Seeded with the size, so each case has its own data.
        const std::string data = Sample(c.size, static_cast<unsigned>(c.size), c.noisy);
        const Bytes packed = ZRaw(data, 1);
        // Each stream is decoded once with its true size and once with kUnknownSize, and both runs
        // must give the whole data.
        for (std::uint64_t unpack : {std::uint64_t{c.size}, kv::TRawInflate::kUnknownSize}) {
            std::string out;
            EXPECT_EQ(dec.DecodeAhead(PullFrom(packed, c.step), AppendTo(out), unpack), codec::kOk);
            EXPECT_TRUE(out == data) << out.size();
            // These totals belong to the run just finished. TotalIn equal to packed.size() means
            // the whole stream was consumed.
            EXPECT_EQ(dec.TotalOut(), c.size);
            EXPECT_EQ(dec.TotalIn(), packed.size());
        }
    }
}

TEST(DecodeAhead, DamagedAndMisSizedStreamsGiveZlibsResult) {
    // Half text, half noise: the compressed stream spans several pieces.
    const std::string data = Sample(3 * kPiece, 7, false) + Sample(3 * kPiece + 5000, 8, true);
    const Bytes packed = ZRaw(data, 6);
    // The same data ended by a sync flush, so the stream lacks its final block.
    const Bytes unfinished = ZRaw(data, 6, false);
    // cut keeps the first n bytes of packed, and flipped XORs one byte with 0x5a.
    auto cut = [&](std::size_t n) { return Bytes(packed.begin(), packed.begin() + static_cast<long>(n)); };
    auto flipped = [&](std::size_t at) {
        Bytes b = packed;
        b[at] ^= 0x5a;
        return b;
    };
    struct Case {
        const char* what;
        Bytes in;
        std::uint64_t unpack;
        int rc;  // -1: whatever zlib says
    } cases[] = {
        {"size too small by one", packed, data.size() - 1, codec::kSizeDiffers},
        {"size too small, at a piece", packed, 2 * kPiece, codec::kSizeDiffers},
        {"size too large", packed, data.size() + 1, codec::kOk},
        {"cut in the first piece", cut(1000), data.size(), codec::kUnexpectedEof},
        {"cut at a piece", cut(kPiece), data.size(), codec::kUnexpectedEof},
        {"cut one byte short", cut(packed.size() - 1), data.size(), codec::kUnexpectedEof},
        {"no final block", unfinished, data.size(), codec::kUnexpectedEof},
        {"damaged early", flipped(300), data.size(), -1},
        {"damaged in the middle", flipped(packed.size() / 2), data.size(), -1},
        {"damaged near the end", flipped(packed.size() - 40), data.size(), -1},
    };
    kv::TRawInflate dec;
    // Each case with the library's inflater, then with the own one.
    for (std::size_t k = 0; k < 2 * std::size(cases); ++k) {
        const Case& c = cases[k / 2];
        const bool own = k % 2 == 1;
        dec.SetOwnInflater(own);
        SCOPED_TRACE(std::string(c.what) + (own ? ", own inflater" : ""));
        std::string ours, theirs;
        // Both decoders get the same input, the same piece-sized pulls and the same recorded size.
        // DecodeZlib gives the reference result.
        const int rc = dec.DecodeAhead(PullFrom(c.in, kPiece), AppendTo(ours), c.unpack);
        const int rcZlib = dec.DecodeZlib(PullFrom(c.in, kPiece), AppendTo(theirs), c.unpack);
        EXPECT_EQ(rc, rcZlib);
        if (c.rc >= 0) EXPECT_EQ(rc, c.rc);
        // Outputs must match only when the run ended with kOk or kSizeDiffers. After any other
        // result equal output is not required.
        if (rc == codec::kOk || rc == codec::kSizeDiffers) EXPECT_TRUE(ours == theirs);
        // Whatever came before the fault is the stream's own start.
        if (c.rc >= 0) EXPECT_EQ(ours, data.substr(0, ours.size()));
        // No case may write more than the recorded size, not even "size too small".
        EXPECT_LE(ours.size(), c.unpack);
    }
}

TEST(DecodeAhead, StopsWhenTheSinkRefusesThrowsOrTheRunIsCancelled) {
    // Twelve pieces of noise at level 1, so the compressed stream also spans many pieces.
    const std::string data = Sample(12 * kPiece, 3, true);
    const Bytes packed = ZRaw(data, 1);
    kv::TRawInflate dec;
    std::atomic<bool> cancel{false};
    std::size_t got = 0;
    int calls = 0;
    // after(n, action) makes a sink that adds each size to got and accepts its first n-1 calls.
    // From call n on it returns action(), which either refuses, sets cancel or throws.
    auto after = [&](int n, auto action) {
        return [&, n, action](const std::uint8_t*, std::size_t size) {
            got += size;
            return ++calls < n || action();
        };
    };
    for (int at : {1, 3, 7}) {
        SCOPED_TRACE(at);
        got = calls = 0;
        // A refusal at call number at must stop the decoder with kWrite and no further sink calls,
        // so calls ends equal to at.
        EXPECT_EQ(dec.DecodeAhead(PullFrom(packed, kPiece), after(at, [] { return false; }), data.size()),
                  codec::kWrite);
        EXPECT_EQ(calls, at);

        got = calls = 0;
        cancel = false;
        // action sets cancel and still accepts, since the assignment yields true. The stop
        // therefore comes from the flag passed as the fourth argument, reported as kCancelled
        // before all the data is written.
        EXPECT_EQ(dec.DecodeAhead(PullFrom(packed, kPiece), after(at, [&] { return cancel = true; }), data.size(),
                                  &cancel),
                  codec::kCancelled);
        EXPECT_LT(got, data.size());

        got = calls = 0;
        // An exception from the sink must propagate out of DecodeAhead to the caller.
        EXPECT_THROW(dec.DecodeAhead(PullFrom(packed, kPiece),
                                     after(at, []() -> bool { throw std::runtime_error("disk full"); }), data.size()),
                     std::runtime_error);
        // A pull that throws leaves as cleanly.
        int pulls = 0;
        kv::TPullFn from = PullFrom(packed, kPiece);
        // Throws on its at-th pull and otherwise passes each pull through to from.
        kv::TPullFn failing = [&](std::uint8_t* b, std::size_t m) -> std::size_t {
            if (++pulls == at) throw std::runtime_error("read error");
            return from(b, m);
        };
        std::string sink;
        EXPECT_THROW(dec.DecodeAhead(failing, AppendTo(sink), data.size()), std::runtime_error);
    }
    // The same object still decodes a whole stream afterwards.
    std::string out;
    // The same decoder, after every refusal, cancel and exception above, must still decode the
    // full stream.
    EXPECT_EQ(dec.DecodeAhead(PullFrom(packed, kPiece), AppendTo(out), data.size()), codec::kOk);
    EXPECT_TRUE(out == data);
}

// Large entries through the ZIP extractor and tester: above the size that is
// decoded in one piece, so they take the worker path.
struct Outcome {
    // Pass results per entry from testing and from extraction, with each run's error codes. tested
    // is keyed by the name OnStatus gives; extracted and files use bare file names.
    std::map<std::string, bool> tested, extracted;
    std::vector<int> testErrors, extractErrors;
    std::map<std::string, std::string> files;
    int count = -1;
};

// Writes bytes as big.zip, tests it with TZipCheck, then extracts it with TUnZip into out, both
// with password "pw". Files are read back before dir goes out of scope.
Outcome TestAndExtract(const std::string& bytes) {
    Outcome r;
    TempDir dir;
    const std::string arc = (dir / "big.zip").string();
    WriteFile(arc, bytes);
    kv::TZipCheck t;
    t.FileSpec = {"*"};
    t.Password = "pw";
    t.OnStatus = [&](kv::TDuvAvimon*, const std::string& n, bool pass) { r.tested[n] = pass; };
    t.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.testErrors.push_back(code);
    };
    t.SetArchiveFile(arc);
    t.Test();

    kv::TUnZip u;
    u.FileSpec = {"*"};
    u.Password = "pw";
    const fs::path out = dir / "out";
    u.SetExtractDir(out.string());
    u.OnEnd = [&](kv::TDuvAvimon*, const std::string& n, bool pass) {
        r.extracted[fs::path(n).filename().string()] = pass;
    };
    u.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.extractErrors.push_back(code);
    };
    u.SetArchiveFile(arc);
    r.count = u.Extract();
    if (fs::exists(out))
        for (auto& p : fs::recursive_directory_iterator(out))
            if (p.is_regular_file()) r.files[p.path().filename().string()] = ReadFile(p.path());
    return r;
}

bool Has(const std::vector<int>& v, int code) { return std::find(v.begin(), v.end(), code) != v.end(); }

TEST(ZipBigEntry, TestedAndExtractedOrFailedWithTheirReason) {
    // big is kWholeLimit plus 3 pieces and 17 bytes. justOver is 1 byte past the limit, and small
    // (5000 bytes) is below it.
    constexpr std::size_t kWhole = kv::TRawInflate::kWholeLimit;
    const std::string big = Sample(kWhole + 3 * kPiece + 17, 11, false);
    const std::string justOver = Sample(kWhole + 1, 12, false);
    const std::string small = Sample(5000, 13, false);
    auto withPacked = [](Raw r, std::string packed) {
        r.stored = std::move(packed);
        return r;
    };
    // The undamaged big entry that the damaged cases copy and alter.
    const Raw sound = Deflated("big.bin", big);
    // The same data enciphered: deciphering stays on the reading thread.
    auto enciphered = [](Raw r, std::string name) {
        // The traditional cipher keyed with "pw". The header is made from the CRC of the plain
        // data with filler bytes n*37. The stored data is then enciphered with the same keys,
        // continuing after the header, and the header is put in front. flags 1 marks the entry
        // encrypted.
        kv::zip::ZipCipher keys;
        keys.Init("pw");
        std::uint8_t hdr[kv::zip::kEncryptionHeaderSize];
        int n = 0;
        const std::uint32_t crc = kv::Crc32(r.plain.data(), r.plain.size());
        kv::zip::MakeEncryptionHeader(keys, crc, hdr, [&] { return static_cast<std::uint8_t>(n++ * 37); });
        keys.Encipher(reinterpret_cast<std::uint8_t*>(r.stored.data()), r.stored.size());
        r.stored = std::string(reinterpret_cast<char*>(hdr), sizeof hdr) + r.stored;
        r.flags = 1;
        r.name = std::move(name);
        return r;
    };
    struct Case {
        const char* what;
        std::vector<Raw> entries;
        std::map<std::string, bool> results;
        int error;  // among both runs' errors (0: none; -1: what zlib makes of the first entry)
    } cases[] = {
        {"sound, beside a small entry and one just over the limit",
         {sound, Deflated("small.txt", small), Deflated("over.bin", justOver)},
         {{"big.bin", true}, {"small.txt", true}, {"over.bin", true}},
         0},
        {"enciphered", {enciphered(sound, "secret.bin")}, {{"secret.bin", true}}, 0},
        {"data damaged in the middle",
         {[&] {
              Raw r = sound;
              // 64 bytes XORed with 0x5a, starting at the middle of the stored stream.
              for (std::size_t i = 0; i < 64; ++i) r.stored[r.stored.size() / 2 + i] ^= '\x5a';
              return r;
          }(),
          Deflated("small.txt", small)},
         {{"big.bin", false}, {"small.txt", true}},
         -1},
        {"data cut short, sizes as recorded",
         {[&] {
              // Keeps the first two thirds of the stored stream, while the recorded sizes stay as
              // they were.
              Raw r = withPacked(sound, sound.stored.substr(0, sound.stored.size() * 2 / 3));
              return r;
          }()},
         {{"big.bin", false}},
         kv::E_UNEXPECTEDEOF},
        {"wrong CRC", {[&] {
              Raw r = sound;
              // The entry must fail; error 0 means no particular code is required.
              r.crc = 0x12345678;
              return r;
          }()},
         {{"big.bin", false}},
         0},
        {"recorded size one byte short", {[&] {
              Raw r = sound;
              // Records the uncompressed size one byte below the real one.
              r.usize = static_cast<std::int64_t>(big.size()) - 1;
              return r;
          }()},
         {{"big.bin", false}},
         25193},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = TestAndExtract(BuildRaw(c.entries).bytes);
        EXPECT_EQ(r.tested, c.results);
        EXPECT_EQ(r.extracted, c.results);
        // The expected files are the entries whose result is true, and Extract's count must equal
        // their number.
        int passed = 0;
        std::map<std::string, std::string> files;
        for (const auto& e : c.entries)
            if (c.results.at(e.name)) {
                ++passed;
                files[e.name] = e.plain;
            }
        EXPECT_EQ(r.count, passed);
        EXPECT_EQ(r.files.size(), files.size());
        for (const auto& [name, content] : files) EXPECT_TRUE(r.files.count(name) && r.files.at(name) == content) << name;
        int error = c.error;
        // For -1 the expected code is found by decoding the first entry's stored bytes with
        // DecodeZlib against its plain size.
        if (error < 0) {
            kv::TRawInflate zlib;
            const Bytes packed(c.entries[0].stored.begin(), c.entries[0].stored.end());
            std::string out;
            error = zlib.DecodeZlib(PullFrom(packed, kPiece), AppendTo(out), c.entries[0].plain.size());
            // A stream that ends early is short of the recorded size; one of
            // the right size fails its CRC.
            if (error == codec::kOk && out.size() != c.entries[0].plain.size()) error = 25193;
        }
        // Both runs must report the code somewhere in their error lists, not necessarily first.
        if (error) {
            EXPECT_TRUE(Has(r.testErrors, error)) << error << " " << ::testing::PrintToString(r.testErrors);
            EXPECT_TRUE(Has(r.extractErrors, error)) << error << " " << ::testing::PrintToString(r.extractErrors);
        }
    }
}

}  // namespace
