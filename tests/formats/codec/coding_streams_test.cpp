// The coding streams over memory streams: compression at every DeflateType
// read back by zlib and by the decompression stream, a source that ends
// early and continues in a second stream, a destination shared with another
// writer, store with encryption, and the checksum stream.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "formats/codec/coding_streams.h"
#include "formats/codec/codec_test_util.h"
#include "engine/crc32.h"
#include "formats/zip/zip_crypt.h"

using namespace kv;
using namespace kvtest;

namespace {

Bytes Text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = (i > 100 && rng() % 3) ? b[i - 1 - rng() % 90] : "etaoin shrdlu\n"[rng() % 14];
    return b;
}

void Put(TMemoryStream32& m, const Bytes& b) {
    m.Data().assign(b.begin(), b.end());
    m.SetPosition(0);
}

Bytes Compress(const Bytes& data, TDeflateType type, std::uint32_t* crc = nullptr, std::int64_t* taken = nullptr) {
    TMemoryStream32 dest;
    {
        TCompressStream cs(dest, type);
        // in uneven pieces, as a copy loop hands them over
        for (std::size_t off = 0; off < data.size();) {
            std::size_t n = std::min<std::size_t>(data.size() - off, 1 + off % 70001);
            EXPECT_EQ(cs.Write(data.data() + off, static_cast<std::int64_t>(n)), static_cast<std::int64_t>(n));
            off += n;
        }
        cs.Finish();
        if (crc) *crc = cs.CRC();
        if (taken) *taken = cs.Position();
    }
    return dest.Data();
}

TEST(CodingStreams, CompressEveryTypeReadsBack) {
    const Bytes data = Text(500000, 1);
    std::size_t previous = ~std::size_t{0};
    for (TDeflateType t : {dtDeflateF, dtDeflateN, dtDeflateX}) {
        std::uint32_t crc = 0;
        std::int64_t taken = 0;
        Bytes packed = Compress(data, t, &crc, &taken);
        EXPECT_EQ(crc, Crc(data));
        EXPECT_EQ(taken, static_cast<std::int64_t>(data.size()));
        Bytes z;
        ASSERT_EQ(ZInflateStatus(packed, &z), Z_STREAM_END) << int(t);
        EXPECT_EQ(z, data);
        EXPECT_LE(packed.size(), previous);  // higher levels never larger here
        previous = packed.size();

        TMemoryStream32 src;
        Put(src, packed);
        TDecompressStream ds(src);
        Bytes out(data.size() + 10);
        std::int64_t got = 0, n;
        while ((n = ds.Read(out.data() + got, 32768)) > 0) got += n;
        EXPECT_EQ(n, 0);
        out.resize(static_cast<std::size_t>(got));
        EXPECT_EQ(out, data);
        EXPECT_EQ(ds.CRC(), Crc(data));
    }
    EXPECT_EQ(TCompressStream::LevelOf(dtDeflateN), Z_DEFAULT_COMPRESSION);
    EXPECT_EQ(TCompressStream::FlagBitsOf(dtDeflateX), 2);
    EXPECT_EQ(TCompressStream::FlagBitsOf(dtDeflateF), 4);
}

TEST(CodingStreams, EmptyInputGivesValidStreamAndZeroCrc) {
    std::uint32_t crc = 1;
    Bytes packed = Compress({}, dtDeflateN, &crc);
    EXPECT_EQ(crc, 0u);
    Bytes z;
    EXPECT_EQ(ZInflateStatus(packed, &z), Z_STREAM_END);
    EXPECT_TRUE(z.empty());
}

// A source that ends inside the Deflate stream gives -5, not a hang; the
// rest supplied in another stream (the next volume) completes the data.
TEST(CodingStreams, DecompressAcrossTwoSources) {
    const Bytes data = Text(300000, 2);
    Bytes packed = ZDeflate(data, 9);
    const std::size_t cut = packed.size() / 2;
    TMemoryStream32 first, second;
    Put(first, Bytes(packed.begin(), packed.begin() + cut));
    Put(second, Bytes(packed.begin() + cut, packed.end()));

    TDecompressStream ds(first);
    Bytes out(data.size());
    std::int64_t got = 0, n;
    while ((n = ds.ReadLimited(out.data() + got, 65536, static_cast<std::int64_t>(out.size()) - got)) > 0) got += n;
    EXPECT_EQ(n, -5);
    EXPECT_LT(got, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(ds.TotalIn(), static_cast<std::int64_t>(cut));

    ds.ChangeSource(second, 0);
    while (got < static_cast<std::int64_t>(data.size()) &&
           (n = ds.Read(out.data() + got, static_cast<std::int64_t>(out.size()) - got)) > 0)
        got += n;
    EXPECT_EQ(out, data);
    EXPECT_EQ(ds.Read(out.data(), 10), 0);
    EXPECT_TRUE(ds.Ended());

    // Seek: restart from the entry start and skip forward by decoding.
    TMemoryStream32 whole;
    Put(whole, packed);
    TDecompressStream again(whole);
    EXPECT_EQ(again.Seek(123457, SeekOrigin::Begin), 123457);
    std::uint8_t b[5];
    ASSERT_EQ(again.Read(b, 5), 5);
    EXPECT_EQ(Bytes(b, b + 5), Bytes(data.begin() + 123457, data.begin() + 123462));
    EXPECT_EQ(again.Seek(0, SeekOrigin::Begin), 0);
    ASSERT_EQ(again.Read(b, 5), 5);
    EXPECT_EQ(Bytes(b, b + 5), Bytes(data.begin(), data.begin() + 5));

    Bytes damaged = packed;
    damaged[10] ^= 0xFF;
    damaged[11] ^= 0xFF;
    TMemoryStream32 bad;
    Put(bad, damaged);
    TDecompressStream ds2(bad);
    while ((n = ds2.Read(out.data(), 65536)) > 0) {
    }
    EXPECT_LT(n, 0);
    EXPECT_NE(n, -5);
}

// The destination is shared: another writer moving its position between
// two writes does not tear the compressed data.
TEST(CodingStreams, SharedDestinationKeepsItsPlace) {
    const Bytes data = Text(400000, 3);
    TMemoryStream32 dest;
    dest.Write("HDR", 3);
    {
        TCompressStream cs(dest, dtDeflateF);
        cs.Write(data.data(), 200000);
        dest.Seek(0, SeekOrigin::Begin);  // someone else reads the header
        std::uint8_t h[3];
        dest.Read(h, 3);
        dest.Seek(0, SeekOrigin::Begin);
        cs.Write(data.data() + 200000, 200000);
    }
    Bytes packed(dest.Data().begin() + 3, dest.Data().end()), z;
    EXPECT_EQ(ZInflateStatus(packed, &z), Z_STREAM_END);
    EXPECT_EQ(z, data);
}

// Compression stops taking input once the owner cancels; the remaining
// counter goes down by what was taken.
TEST(CodingStreams, CancelAndRemainingCounter) {
    const Bytes data = Text(3 << 20, 4);
    TMemoryStream32 dest;
    std::atomic<bool> cancel{false};
    std::int64_t remaining = static_cast<std::int64_t>(data.size());
    TCompressStream cs(dest, dtDeflateF);
    cs.CancelFlag = &cancel;
    cs.Remaining = &remaining;
    int calls = 0;
    cs.Progress = [&](std::int64_t) {
        if (++calls == 2) cancel = true;
    };
    std::int64_t taken = cs.Write(data.data(), static_cast<std::int64_t>(data.size()));
    EXPECT_LT(taken, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(remaining, static_cast<std::int64_t>(data.size()) - taken);
}

// Store with the traditional cipher deciphers back to the input; CRC-16 and
// CRC-32 registers match the shared CRC functions.
TEST(CodingStreams, StoreAndChecksum) {
    const Bytes data = Text(250000, 5);
    TMemoryStream32 src;
    Put(src, data);
    for (bool encrypt : {false, true}) {
        TMemoryStream32 dest;
        zip::ZipCipher keys;
        keys.Init("secret");
        TStoreStream ss(dest, 32, encrypt ? emZIP_v2 : emNone);
        ss.Keys = &keys;
        std::int64_t remaining = static_cast<std::int64_t>(data.size());
        ss.Remaining = &remaining;
        EXPECT_EQ(ss.StoreFrom(src), static_cast<std::int64_t>(data.size()));
        EXPECT_EQ(remaining, 0);
        EXPECT_EQ(ss.CRC(), Crc(data));
        Bytes stored = dest.Data();
        if (encrypt) {
            EXPECT_NE(stored, data);
            zip::ZipCipher back;
            back.Init("secret");
            back.Decipher(stored.data(), stored.size());
        }
        EXPECT_EQ(stored, data);
    }
    TMemoryStream32 dest16;
    TStoreStream s16(dest16, 16);
    s16.StoreFrom(src);
    EXPECT_EQ(s16.CRC(), Crc16Update(0, data.data(), data.size()));

    TCalcStreamCRC c32, c16(16);
    EXPECT_EQ(c32.Calc(src), Crc(data));
    EXPECT_EQ(c16.Calc(src), Crc16Update(0, data.data(), data.size()));
}

}  // namespace
