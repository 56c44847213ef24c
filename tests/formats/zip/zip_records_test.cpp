// Record layouts, signature variants, the extra-field rules, the method table,
// OEM names and volume naming.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/crc32.h"
#include "engine/oem.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_methods.h"
#include "formats/zip/zip_records.h"
#include "zip_test_util.h"

using namespace kv::zip;
using namespace kv;
namespace zf = kvtest::zipfix;

// The second signature byte carries flags. For local and central records 'K' and 'M' are plain and
// 'L' and 'N' encrypted; for the end record 'K', 'L', '[' and '\' give the four mixes of encrypted
// and large, and 'M' is not accepted there. The split marker has no encrypted form, and any other
// first, second or fourth byte gives None.
TEST(ZipRecords, SignatureVariants) {
    struct Case {
        const char* bytes;
        SigKind kind;
        bool encrypted, large;
    };
    const Case cases[] = {
        {"PK\x03\x04", SigKind::Local, false, false},   {"PM\x03\x04", SigKind::Local, false, false},
        {"PL\x03\x04", SigKind::Local, true, false},    {"PN\x03\x04", SigKind::Local, true, false},
        {"PK\x01\x02", SigKind::Central, false, false}, {"PM\x01\x02", SigKind::Central, false, false},
        {"PL\x01\x02", SigKind::Central, true, false},  {"PN\x01\x02", SigKind::Central, true, false},
        {"PK\x05\x06", SigKind::End, false, false},     {"P[\x05\x06", SigKind::End, false, true},
        {"PL\x05\x06", SigKind::End, true, false},      {"P\\\x05\x06", SigKind::End, true, true},
        {"PM\x05\x06", SigKind::None, false, false},    {"PK\x06\x07", SigKind::Zip64Locator, false, false},
        {"PK\x06\x06", SigKind::Zip64End, false, false}, {"PK\x07\x08", SigKind::SplitMarker, false, false},
        {"PL\x07\x08", SigKind::None, false, false},    {"PO\x03\x04", SigKind::None, false, false},
        {"QK\x03\x04", SigKind::None, false, false},    {"PK\x03\x05", SigKind::None, false, false},
    };
    for (const auto& c : cases) {
        const SigInfo s = ClassifySignature(reinterpret_cast<const std::uint8_t*>(c.bytes));
        EXPECT_EQ(s.Kind, c.kind) << c.bytes;
        EXPECT_EQ(s.Encrypted, c.encrypted) << c.bytes;
        EXPECT_EQ(s.Large, c.large) << c.bytes;
    }
}

TEST(ZipRecords, HeadersRoundTrip) {
    CentralHeader c;
    // Setting HeaderEncrypted is what turns the written signature into the 'L' form checked below.
    c.HeaderEncrypted = true;
    c.VersionMadeBy = 0x031E;
    c.VersionNeeded = 20;
    c.Flags = 0x0809;
    c.Method = 8;
    c.DosDate = 0x58224862;
    c.Crc = 0xCBF43926;
    c.CompressedSize = 0x89ABCDEF;
    c.UncompressedSize = 0xFEDCBA98;
    // A name length of 300 needs both bytes of its 16-bit field, so the read at offset 28 shows
    // that both bytes are written.
    c.NameLength = 300;
    c.ExtraLength = 12;
    c.CommentLength = 7;
    c.DiskStart = 2;
    c.InternalAttr = 1;
    c.ExternalAttr = 0x81A40020;
    c.LocalOffset = 0x12345678;
    std::uint8_t b[kCentralHeaderSize];
    WriteCentralHeader(c, b);
    EXPECT_EQ(std::memcmp(b, "PL\x01\x02", 4), 0);
    EXPECT_EQ(Get32(b + 42), 0x12345678u);  // field offsets as the format has them
    EXPECT_EQ(Get16(b + 28), 300);
    CentralHeader c2;
    ASSERT_TRUE(ParseCentralHeader(b, sizeof b, c2));
    EXPECT_EQ(c, c2);
    // Parsing needs the whole fixed-size record, so a buffer one byte short is refused.
    EXPECT_FALSE(ParseCentralHeader(b, sizeof b - 1, c2));

    LocalHeader l;
    l.Flags = 9;
    l.Method = 8;
    l.DosDate = 0x11223344;
    l.Crc = 0x55667788;
    l.CompressedSize = 1000;
    l.UncompressedSize = 5000;
    l.NameLength = 5;
    l.ExtraLength = 8;
    std::uint8_t lb[kLocalHeaderSize];
    WriteLocalHeader(l, lb);
    EXPECT_EQ(std::memcmp(lb, "PK\x03\x04", 4), 0);
    // Offset 18 of a local header holds the compressed size.
    EXPECT_EQ(Get32(lb + 18), 1000u);
    LocalHeader l2;
    ASSERT_TRUE(ParseLocalHeader(lb, sizeof lb, l2));
    EXPECT_EQ(l, l2);
    // A local header fed to the central parser is refused, since both its signature and its length
    // differ from a central record.
    EXPECT_FALSE(ParseCentralHeader(lb, sizeof lb, c2));
}

TEST(ZipRecords, EndRecordsRoundTrip) {
    EndRecord e;
    e.ThisDisk = 3;
    e.CentralDisk = 2;
    e.EntriesThisDisk = 10;
    e.TotalEntries = 40;
    e.CentralSize = 4000;
    // This offset is above 32 bits, so only the large end record can carry it in full.
    e.CentralOffset = 0x1'2345'6789;
    e.CommentLength = 17;

    // The large form is written with the '[' signature byte and keeps the whole 64-bit offset.
    std::uint8_t large[kLargeEndRecordSize];
    WriteLargeEndRecord(e, large);
    EXPECT_EQ(std::memcmp(large, "P[\x05\x06", 4), 0);
    EndRecord r;
    ASSERT_TRUE(ParseEndRecord(large, sizeof large, r));
    EXPECT_TRUE(r.Large);
    EXPECT_EQ(r.CentralOffset, 0x1'2345'6789u);
    EXPECT_EQ(r.CommentLength, 17);
    EXPECT_EQ(r.TotalEntries, 40u);
    EXPECT_FALSE(ParseEndRecord(large, kEndRecordSize, r));  // the large form needs its 26 bytes

    // The 22-byte form cannot hold the offset: it gets the ZIP64 placeholder.
    std::uint8_t small[kEndRecordSize];
    WriteEndRecord(e, small);
    ASSERT_TRUE(ParseEndRecord(small, sizeof small, r));
    EXPECT_FALSE(r.Large);
    EXPECT_EQ(r.CentralOffset, 0xFFFFFFFFu);
    EXPECT_EQ(r.ThisDisk, 3);
    EXPECT_EQ(r.CentralDisk, 2);
    EXPECT_EQ(r.EntriesThisDisk, 10u);
    EXPECT_EQ(r.CentralSize, 4000u);

    // Every count and size here is beyond the 16- or 32-bit fields of the plain end record, so the
    // round trip checks that the ZIP64 fields are full width.
    Zip64End z;
    z.EntriesThisDisk = 70000;
    z.TotalEntries = 70001;
    z.CentralSize = 0x1'0000'0001;
    z.CentralOffset = 0x2'0000'0002;
    z.Disk = 1;
    std::uint8_t zb[kZip64EndSize];
    WriteZip64End(z, zb);
    Zip64End z2;
    ASSERT_TRUE(ParseZip64End(zb, sizeof zb, z2));
    EXPECT_EQ(z, z2);
    // Only the end offset, which is above 32 bits, is compared after this round trip.
    Zip64Locator loc{0, 0x3'0000'0003, 1}, loc2;
    std::uint8_t lb[kZip64LocatorSize];
    WriteZip64Locator(loc, lb);
    ASSERT_TRUE(ParseZip64Locator(lb, sizeof lb, loc2));
    EXPECT_EQ(loc2.EndOffset, loc.EndOffset);
}

TEST(ZipRecords, ExtraFieldTable) {
    using zf::Field;
    using zf::U16;
    using zf::U32;
    using zf::U64;
    // A size or offset of 0xFFFFFFFF in a header marks a value that the ZIP64 extra supplies.
    const std::uint32_t F = 0xFFFFFFFF;
    struct Case {
        const char* what;
        bool central;
        EntrySizes in;
        std::string extra;
        EntrySizes out;
        std::uint16_t lastId;
    };
    // EntrySizes lists compressed size, uncompressed size and local offset, in that order. The
    // ZIP64 field gives its 64-bit values as uncompressed, compressed, offset, and only for the
    // marked slots. For example {F, F, F} with 3, 2, 1 becomes {2, 3, 1}. The 0x0064 field gives
    // 16-bit high words in the order compressed, uncompressed, offset, so 0x10 with high word 1
    // becomes 0x1'0000'0010. A field whose declared size runs past the area ends the walk and
    // leaves LastId at the previous id. Fewer than four trailing bytes are ignored.
    const Case cases[] = {
        {"local zip64: uncompressed first, then compressed", false, {F, F, 0},
         Field(0x0001, U64(0x1'0000'0000) + U64(0x2'0000'0000)), {0x2'0000'0000, 0x1'0000'0000, 0}, 0x0001},
        {"local zip64: only the marked field takes a value", false, {F, 100, 0},
         Field(0x0001, U64(0x5'0000'0000)), {0x5'0000'0000, 100, 0}, 0x0001},
        {"central zip64: offset only", true, {10, 20, F}, Field(0x0001, U64(0x7'0000'0000)),
         {10, 20, 0x7'0000'0000}, 0x0001},
        {"central zip64: all three in order", true, {F, F, F}, Field(0x0001, U64(3) + U64(2) + U64(1)), {2, 3, 1}, 0x0001},
        {"zip64 field shorter than claimed values", true, {F, F, F}, Field(0x0001, U64(2)), {F, 2, F}, 0x0001},
        {"local large-file field", false, {0x10, 0x20, 0}, Field(0x0064, U16(1) + U16(2)),
         {0x1'0000'0010, 0x2'0000'0020, 0}, 0x0064},
        {"central large-file field with offset", true, {0x10, 0x20, 0x30}, Field(0x0064, U16(1) + U16(2) + U16(3)),
         {0x1'0000'0010, 0x2'0000'0020, 0x3'0000'0030}, 0x0064},
        {"unknown ids are skipped", false, {5, 6, 0}, Field(0x5455, "12345") + Field(0x000A, std::string(32, 'x')),
         {5, 6, 0}, 0x000A},
        {"a size past the area ends the walk", false, {F, 1, 0},
         Field(0x5455, "abc") + U16(0x0001) + U16(16) + U64(9), {F, 1, 0}, 0x5455},
        {"a lone id without size is ignored", false, {1, 1, 0}, Field(0x0017, "") + "\x01", {1, 1, 0}, 0x0017},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // WalkExtraField updates the sizes in place, so each case works on a copy of its input.
        EntrySizes s = c.in;
        const ExtraInfo x =
            WalkExtraField(reinterpret_cast<const std::uint8_t*>(c.extra.data()), c.extra.size(), c.central, s);
        EXPECT_EQ(s.CompressedSize, c.out.CompressedSize);
        EXPECT_EQ(s.UncompressedSize, c.out.UncompressedSize);
        EXPECT_EQ(s.LocalOffset, c.out.LocalOffset);
        EXPECT_EQ(x.LastId, c.lastId);
    }
}

TEST(ZipRecords, ExtraFieldFacts) {
    const std::string name = "na\x8Fve.txt";
    const std::uint32_t nameCrc = kv::Crc32(name.data(), name.size());
    // The 0x7075 field holds a version byte, the CRC of the raw header name and the UTF-8 name.
    // The 0x0017 field marks strong encryption. The 0x9901 field holds the AES vendor version, the
    // two bytes "AE", a key-strength byte and the inner method.
    const std::string extra = zf::Field(0x7075, std::string("\x01") + zf::U32(nameCrc) + "na\xC3\xAFve.txt") +
                              zf::Field(0x0017, "strong") +
                              zf::Field(0x9901, zf::U16(2) + "AE" + "\x03" + zf::U16(8));
    EntrySizes s;
    const ExtraInfo x = WalkExtraField(reinterpret_cast<const std::uint8_t*>(extra.data()), extra.size(), true, s);
    EXPECT_TRUE(x.HasUnicodePath);
    EXPECT_EQ(x.UnicodePath, "na\xC3\xAFve.txt");
    // The walk reports the CRC as stored, so a caller can compare it with the raw name and tell
    // whether the Unicode path still belongs to it.
    EXPECT_EQ(x.UnicodePathNameCrc, nameCrc);
    EXPECT_TRUE(x.HasStrong);
    EXPECT_TRUE(x.HasAes);
    EXPECT_EQ(x.AesVendorVersion, 2);
    EXPECT_EQ(x.AesStrength, 3);
    EXPECT_EQ(x.AesMethod, 8);
    EXPECT_EQ(x.LastId, 0x9901);
}

TEST(ZipRecords, LargeFileExtraKeepsTheOffsetHighWord) {
    // Near a multiple of 4 GiB the high word and the quotient by 0xFFFFFFFF
    // differ; the reader restores the high word, so that is what is written.
    const std::uint64_t offset = 0x1'FFFF'FFFE;
    std::uint8_t c[kLargeFileExtraCentralSize], l[kLargeFileExtraLocalSize];
    WriteLargeFileExtraCentral(0x2'0000'0005, 0x3'0000'0006, offset, c);
    WriteLargeFileExtraLocal(0x2'0000'0005, 0x3'0000'0006, l);
    // The header fields hold only the low 32 bits, and the walk adds the high words from the
    // large-file extra.
    EntrySizes s{0x00000005, 0x00000006, offset & 0xFFFFFFFF};
    WalkExtraField(c, sizeof c, true, s);
    EXPECT_EQ(s.CompressedSize, 0x2'0000'0005u);
    EXPECT_EQ(s.UncompressedSize, 0x3'0000'0006u);
    EXPECT_EQ(s.LocalOffset, offset);
    EntrySizes ls{5, 6, 0};
    WalkExtraField(l, sizeof l, false, ls);
    EXPECT_EQ(ls.CompressedSize, 0x2'0000'0005u);
    EXPECT_EQ(ls.UncompressedSize, 0x3'0000'0006u);
}

TEST(ZipMethods, NameTable) {
    struct Case {
        std::uint16_t method, flags;
        bool dir;
        const char* aes;
        const char* name;
    };
    // For deflate, flags 2, 4 and 6 select the X, F and S names and 0 gives N. For method 9 the
    // same values give the Def-64 names. A non-empty AES name overrides method 99, and the
    // directory flag gives "<Dir>" only for a method without a name.
    const Case cases[] = {
        {0, 0, false, "", "Stored"},        {1, 0, false, "", "Shrunk"},       {2, 0, false, "", "Reduce-1"},
        {5, 0, false, "", "Reduce-4"},      {6, 0, false, "", "Imploded"},     {7, 0, false, "", "Tokened"},
        {8, 0, false, "", "DeflateN"},      {8, 2, false, "", "DeflateX"},     {8, 4, false, "", "DeflateF"},
        {8, 6, false, "", "DeflateS"},      {8, 3, false, "", "DeflateN"},     {8, 0x0803, false, "", "DeflateN"},
        {9, 2, false, "", "Def-64X"},       {9, 6, false, "", "Def-64S"},      {10, 0, false, "", "DCL-implode"},
        {99, 0, false, "DeflateN", "DeflateN"}, {99, 0, false, "", "AES"},
        // Methods other programs write keep their names, decoded here or not.
        {12, 0, false, "", "BZip2"},        {14, 0, false, "", "LZMA"},        {93, 0, false, "", "Zstandard"},
        {20, 0, false, "", "Zstandard"},    {95, 0, false, "", "XZ"},          {98, 0, false, "", "PPMd"},
        {200, 0, false, "", "Unsupported"}, {200, 0, true, "", "<Dir>"},       {0, 0, true, "", "Stored"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MethodName(c.method, c.flags, c.dir, c.aes), c.name) << c.method << "/" << c.flags;
    // Naming and support are separate: methods 7, 10, 98 and 99 have names but are not supported.
    for (std::uint16_t m : {0, 1, 2, 3, 4, 5, 6, 8, 9, 12, 14, 93, 95}) EXPECT_TRUE(MethodSupported(m)) << m;
    for (std::uint16_t m : {7, 10, 98, 99}) EXPECT_FALSE(MethodSupported(m)) << m;
    // AES: the key size, then the method inside when it has a name.
    EXPECT_EQ(AesMethodName(8, 2, 3), "AES-256 DeflateX");
    EXPECT_EQ(AesMethodName(12, 0, 1), "AES-128 BZip2");
    EXPECT_EQ(AesMethodName(95, 1, 2), "AES-192 XZ");
    EXPECT_EQ(AesMethodName(200, 0, 1), "AES-128");
    EXPECT_EQ(AesMethodName(200, 0, 2), "AES-192");
    EXPECT_EQ(AesMethodName(200, 0, 3), "AES-256");
    EXPECT_EQ(AesMethodName(200, 0, 9), "AES");
}

TEST(ZipNames, OemPages) {
    // 0x81 is u-umlaut in both; 0x8B is o-double-acute only in 852.
    EXPECT_EQ(OemToUtf8("\x81\x8B" "a", OemCodePage::Cp437), "\xC3\xBC\xC3\xAF" "a");
    EXPECT_EQ(OemToUtf8("\x81\x8B" "a", OemCodePage::Cp852), "\xC3\xBC\xC5\x91" "a");
    EXPECT_EQ(OemToUtf8("\xDB", OemCodePage::Cp437), "\xE2\x96\x88");  // full block
    // Every byte from 1 to 255 has to survive OEM to UTF-8 and back, so no two bytes of either
    // page may map to the same character.
    for (auto cp : {OemCodePage::Cp437, OemCodePage::Cp852}) {
        std::string all;
        for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
        EXPECT_EQ(Utf8ToOem(OemToUtf8(all, cp), cp), all);
    }
    // Each character the page lacks, and each invalid UTF-8 byte, becomes one '_'. Here that gives
    // three: the o-double-acute, the euro sign and the stray 0xFF.
    EXPECT_EQ(Utf8ToOem("\xC5\x91\xE2\x82\xAC\xFF", OemCodePage::Cp437), "___");  // not in 437, euro, broken
    // Only the Hungarian locale selects page 852 here; "en_US" and "C" both fall back to 437.
    EXPECT_EQ(OemCodePageForLocale("hu_HU.UTF-8"), OemCodePage::Cp852);
    EXPECT_EQ(OemCodePageForLocale("en_US.UTF-8"), OemCodePage::Cp437);
    EXPECT_EQ(OemCodePageForLocale("C"), OemCodePage::Cp437);
}

TEST(ZipNames, DisplayNamePrefersUnicodeThenUtf8ThenOem) {
    DirEntry e;
    e.RawName = "dir\\\x81.txt";
    // The backslash becomes '/' in both modes. With OEM decoding on, 0x81 reads as u-umlaut; with
    // it off, the byte becomes code point U+0081.
    EXPECT_EQ(EntryDisplayName(e, true, OemCodePage::Cp437), "dir/\xC3\xBC.txt");
    EXPECT_EQ(EntryDisplayName(e, false, OemCodePage::Cp437), "dir/\xC2\x81.txt");
    e.Flags = kFlagUtf8;  // flagged UTF-8 but not valid: read as OEM
    EXPECT_EQ(EntryDisplayName(e, true, OemCodePage::Cp437), "dir/\xC3\xBC.txt");
    // Flagged and valid UTF-8 is kept as it is.
    e.RawName = "\xC3\xA9.txt";
    EXPECT_EQ(EntryDisplayName(e, true, OemCodePage::Cp437), "\xC3\xA9.txt");
    // A Unicode name from the extra field wins over the raw name, whatever the flag says.
    e.UnicodeName = "\xE2\x82\xAC.txt";
    EXPECT_EQ(EntryDisplayName(e, true, OemCodePage::Cp437), "\xE2\x82\xAC.txt");
}

// Every volume but the last is named .zNN, with at least two digits, and the last keeps the
// archive's own name. The extension is replaced whatever it is or however it is cased, and a name
// without one gets the suffix appended, so the dot in "a.d" is not taken as an extension. Spanned
// labels count from 1 while the argument counts from 0.
TEST(ZipNames, Volumes) {
    EXPECT_EQ(SplitVolumeName("/a/b.zip", 1, 3), "/a/b.z01");
    EXPECT_EQ(SplitVolumeName("/a/b.zip", 2, 3), "/a/b.z02");
    EXPECT_EQ(SplitVolumeName("/a/b.zip", 3, 3), "/a/b.zip");
    EXPECT_EQ(SplitVolumeName("/a/b.ZIP", 99, 200), "/a/b.z99");
    EXPECT_EQ(SplitVolumeName("/a/b.jar", 100, 200), "/a/b.z100");
    EXPECT_EQ(SplitVolumeName("/a.d/archive", 1, 2), "/a.d/archive.z01");
    EXPECT_EQ(SpannedVolumeLabel(0), "PKBACK# 001");
    EXPECT_EQ(SpannedVolumeLabel(11), "PKBACK# 012");
}
