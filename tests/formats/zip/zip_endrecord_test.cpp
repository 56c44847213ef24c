// Finding the end record and the central directory, and walking headers:
// the layouts other programs and our writer leave, stubs and junk in front,
// ZIP64, header encryption, and damaged or hostile files.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>

#include "engine/component.h"
#include "engine/enums.h"
#include "engine/errors.h"
#include "engine/stream32.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_endrecord.h"
#include "formats/zip/zip_methods.h"
#include "support/test_support.h"
#include "zip_test_util.h"

using namespace kv;
using namespace kv::zip;
namespace zf = kvtest::zipfix;

namespace {

// Three entries: a file, a folder, and a 300-byte file whose fifth field holds the entry comment
// "note", which a later test reads back.
std::vector<zf::Entry> Sample() {
    return {{"a.txt", "alpha alpha alpha"}, {"dir/", ""}, {"dir/b.bin", std::string(300, '\x07'), "", "", "note"}};
}

// Tries every byte position with at least four bytes left. It returns the first one whose
// signature classifies as kind, or -1 when none does.
std::int64_t FirstOf(const std::string& bytes, SigKind kind) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
        if (ClassifySignature(reinterpret_cast<const std::uint8_t*>(&bytes[i])).Kind == kind)
            return static_cast<std::int64_t>(i);
    return -1;
}

struct Listing {
    std::vector<std::string> names;
    // Starts true and is ANDed for each entry, so a single entry with no local header where
    // expected clears it.
    bool localsFound = true;  // every entry's adjusted offset holds a local header
    WalkResult result;
};

// Lists the central directory the way the lister does, checking each entry's
// local header where the adjusted offset says it is.
Listing ListCentral(const std::string& bytes, const EndSearch& r) {
    zf::ByteStream s(bytes);
    Listing l;
    // Walks CentralSize bytes starting at ArchiveStart. The callback returns true so that every
    // record is visited.
    l.result = WalkCentralDirectory(s, s.Size(), r.ArchiveStart, r.End.CentralSize, [&](const DirEntry& e) {
        l.names.push_back(e.RawName);
        const std::int64_t at = static_cast<std::int64_t>(e.LocalOffset) - r.SfxAdjustment;
        l.localsFound = l.localsFound && at >= 0 && at + 4 <= static_cast<std::int64_t>(bytes.size()) &&
                        IsLocalSignature(reinterpret_cast<const std::uint8_t*>(&bytes[at]));
        return true;
    });
    return l;
}

EndSearch Search(const std::string& bytes) {
    zf::ByteStream s(bytes);
    return SearchEndRecord(s, s.Size());
}

}  // namespace

TEST(ZipEndRecord, CaseTable) {
    const std::string junk(1000, 'j');
    std::string bigData(30000, 'd');
    // Names the signature whose first position ArchiveStart must equal; kNone skips that check.
    enum Start { kCentral, kFirstLocal, kNone };
    struct Case {
        const char* what;
        std::string bytes;
        std::uint8_t state;
        Start start;
        std::int64_t adjustment;
        std::size_t entries;
    };
    // Flags every ordinary archive is expected to set; ZIP64 archives also set both ZIP64 flags.
    const std::uint8_t all = hsEnd | hsCentral | hsLocal;
    const std::uint8_t z64 = all | hsZip64Loc | hsZip64End;
    const Case cases[] = {
        {"empty archive: the end record alone", zf::Build({}), hsEnd | hsCentral, kNone, 0, 0},
        {"plain", zf::Build(Sample()), all, kCentral, 0, 3},
        {"archive comment", zf::Build(Sample(), zf::Options().Comment(std::string(20000, 'c'))), all, kCentral, 0, 3},
        {"junk in front, offsets not rewritten", zf::Build(Sample(), zf::Options().Prefix(junk)), all, kCentral, -1000, 3},
        {"stub in front, offsets rewritten", zf::Build(Sample(), zf::Options().Prefix(junk).RewriteOffsets()), all,
         kCentral, 0, 3},
        {"ZIP64 records", zf::Build(Sample(), zf::Options().Zip64()), z64, kCentral, 0, 3},
        {"ZIP64 records behind junk", zf::Build(Sample(), zf::Options().Prefix(junk).Zip64()), z64, kCentral, -1000, 3},
        {"large end record", zf::Build(Sample(), zf::Options().LargeEnd()), all, kCentral, 0, 3},
        {"header-encrypted records", zf::Build(Sample(), zf::Options().EncryptHeaders()), all, kCentral, 0, 3},
        {"header-encrypted behind junk", zf::Build(Sample(), zf::Options().Prefix(junk).EncryptHeaders()), all, kCentral,
         -1000, 3},
        {"comment of 40,000 bytes", zf::Build({{"big", bigData}}, zf::Options().Comment(std::string(40000, 'c'))),
         all, kCentral, 0, 1},
        {"comment of the longest length", zf::Build({{"big", bigData}}, zf::Options().Comment(std::string(65535, 'c'))),
         all, kCentral, 0, 1},
        {"end record further back than any comment reaches",
         zf::Build({{"big", bigData}}) + std::string(65535 + 22, 'j'), hsLocal, kFirstLocal, 0, 0},
        {"no ZIP at all", std::string(5000, 'x'), 0, kNone, 0, 0},
        {"end record cut off by the end of the file", std::string(100, 'x') + "PK\x05\x06" + std::string(10, '\0'), 0,
         kNone, 0, 0},
        {"tiny file", "PK", 0, kNone, 0, 0},
    };
    // Each case fills in its expected fields from the offsets the search returns. A comment of up
    // to 65535 bytes after a 22-byte end record bounds how far back the search looks. So the case
    // with 65557 junk bytes is expected to fall back to the first local header and list nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EndSearch r = Search(c.bytes);
        EXPECT_EQ(r.HeaderState, c.state);
        EXPECT_EQ(r.SfxAdjustment, c.adjustment);
        // None of these layouts has a damaged enciphered header, so the flag must stay clear.
        EXPECT_FALSE(r.BadEncryptedHeader);
        switch (c.start) {
            case kCentral: EXPECT_EQ(r.ArchiveStart, FirstOf(c.bytes, SigKind::Central)); break;
            case kFirstLocal: EXPECT_EQ(r.ArchiveStart, FirstOf(c.bytes, SigKind::Local)); break;
            case kNone: break;
        }
        if (r.HeaderState & hsCentral) {
            const Listing l = ListCentral(c.bytes, r);
            EXPECT_EQ(l.names.size(), c.entries);
            EXPECT_TRUE(l.localsFound);
            // The walk has to stop on the record that follows the directory, the end record or the
            // ZIP64 end record, rather than running out of data.
            EXPECT_EQ(l.result.End, WalkEnd::OtherRecord);
            if (c.entries == 3) {
                EXPECT_EQ(l.names[2], "dir/b.bin");
            }
            EXPECT_EQ(r.End.TotalEntries, c.entries);
        } else if (c.start == kNone) {
            EXPECT_EQ(r.ArchiveStart, -1);
        }
    }
}

TEST(ZipEndRecord, Zip64ValuesReplacePlaceholders) {
    const std::string bytes = zf::Build(Sample(), zf::Options().Zip64());
    const EndSearch r = Search(bytes);
    EXPECT_TRUE(r.End.Zip64);
    EXPECT_EQ(r.End.TotalEntries, 3u);
    EXPECT_EQ(r.End.EntriesThisDisk, 3u);
    // Matches the first central signature because the archive has nothing in front of it. A
    // CentralSize below 0xFFFFFFFF shows a real size was read, not the 32-bit marker.
    EXPECT_EQ(r.End.CentralOffset, static_cast<std::uint64_t>(FirstOf(bytes, SigKind::Central)));
    EXPECT_EQ(r.End.Zip64EndPosition, FirstOf(bytes, SigKind::Zip64End));
    EXPECT_LT(r.End.CentralSize, 0xFFFFFFFFu);
}

TEST(ZipEndRecord, EncryptedHeadersListWithNamesAndComments) {
    auto entries = Sample();
    // This extra is later read back as Extras.LastId, which shows extras survive the header
    // encryption.
    entries[0].centralExtra = zf::Field(0x0001, zf::U64(7));  // extras are not enciphered
    const std::string bytes = zf::Build(entries, zf::Options().EncryptHeaders());
    EXPECT_EQ(bytes.find("dir/b.bin"), std::string::npos);  // names are not readable in the file
    const EndSearch r = Search(bytes);
    EXPECT_TRUE(r.End.Encrypted);
    // Offset 28 of a central header is the file name length. A value of 5, the length of "a.txt",
    // shows that FirstCentral points at a deciphered copy.
    EXPECT_EQ(Get16(r.FirstCentral + 28), 5);  // the stored copy is deciphered
    zf::ByteStream s(bytes);
    std::vector<DirEntry> got;
    WalkCentralDirectory(s, s.Size(), r.ArchiveStart, r.End.CentralSize, [&](const DirEntry& e) {
        got.push_back(e);
        return true;
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].HeaderEncrypted);
    EXPECT_EQ(got[0].Extras.LastId, 0x0001);
    EXPECT_EQ(got[2].Comment, "note");
    EXPECT_EQ(got[2].UncompressedSize, 300u);

    std::vector<std::string> names;
    // A walk of the local headers from byte 0 also yields all three names in stored order.
    WalkLocalHeaders(s, s.Size(), 0, [&](const DirEntry& e) {
        names.push_back(e.RawName);
        return true;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dir/", "dir/b.bin"}));
}

TEST(ZipEndRecord, UndecipherableDirectoryIsReported) {
    // A "PL" central header that was never enciphered deciphers to nonsense.
    std::string bytes = zf::Build(Sample());
    const std::int64_t cd = FirstOf(bytes, SigKind::Central);
    // Turns "PK" into "PL", the form this search takes as an enciphered header. It then deciphers
    // to garbage, so the search must report it and find no start.
    bytes[cd + 1] = 'L';
    const EndSearch r = Search(bytes);
    EXPECT_TRUE(r.BadEncryptedHeader);
    EXPECT_EQ(r.ArchiveStart, -1);

    TDuvAvimon c;
    std::vector<int> codes;
    c.OnError = [&](TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        codes.push_back(code);
    };
    zf::ByteStream s(bytes);
    // FindEndRecord fills the component and reports through OnError, exactly once, with
    // E_BADHEADER.
    EXPECT_FALSE(FindEndRecord(s, s.Size(), c));
    EXPECT_EQ(c.ArchiveStart, -1);
    EXPECT_EQ(codes, std::vector<int>{E_BADHEADER});

    // And the good archive fills the component.
    zf::ByteStream good(zf::Build(Sample(), zf::Options().Prefix("MZ stub")));
    // The same component is reused; the seven-byte "MZ stub" prefix gives an adjustment of -7.
    EXPECT_TRUE(FindEndRecord(good, good.Size(), c));
    EXPECT_EQ(c.HeaderState, hsEnd | hsCentral | hsLocal);
    EXPECT_EQ(c.SfxAdjustment, -7);
    EXPECT_EQ(c.EndRecord.TotalEntries, 3u);
    EXPECT_EQ(c.ArchiveStart, FirstOf(zf::Build(Sample(), zf::Options().Prefix("MZ stub")), SigKind::Central));
}

TEST(ZipEndRecord, ZipToolArchivesBehindAStub) {
    // Skips the test when the zip program is not installed.
    KV_REQUIRE_PROGRAM("zip");
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "one.txt", std::string(5000, '1'));
    kvtest::WriteFile(dir / "sub/two.txt", "two");
    auto r = kvtest::Run({"zip", "-q", "-r", "a.zip", "one.txt", "sub"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string zip = kvtest::ReadFile(dir / "a.zip");
    // 3000 bytes glued in front, while the offsets inside still count from the start of the zip
    // data. Hence the expected adjustment of -3000.
    const std::string stub(3000, '\x90');
    kvtest::WriteFile(dir / "sfx.zip", stub + zip);

    struct Case {
        std::string bytes;
        std::int64_t adjustment;
    } cases[] = {{zip, 0}, {stub + zip, -3000}, {"", 0}};
    // zip -A rewrites the offsets of a glued archive: no adjustment needed then.
    r = kvtest::Run({"zip", "-q", "-A", "sfx.zip"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The third case is filled only now, from the file as zip -A left it.
    cases[2].bytes = kvtest::ReadFile(dir / "sfx.zip");
    for (const auto& c : cases) {
        const EndSearch e = Search(c.bytes);
        EXPECT_EQ(e.HeaderState, hsEnd | hsCentral | hsLocal);
        EXPECT_EQ(e.SfxAdjustment, c.adjustment);
        const Listing l = ListCentral(c.bytes, e);
        EXPECT_EQ(l.names, (std::vector<std::string>{"one.txt", "sub/", "sub/two.txt"}));
        EXPECT_TRUE(l.localsFound);
    }
}

TEST(ZipEndRecord, Fixtures) {
    KV_REQUIRE_FIXTURES();
    struct Case {
        const char* file;
        std::uint8_t mustHave;
        // An empty list leaves the names unchecked; when it is given, it is compared after
        // sorting.
        std::vector<std::string> names;  // from the fixtures' manifest
    };
    const Case cases[] = {
        {"zip/libarchive_test_read_format_zip_sfx_junk_prefix.zip", hsEnd | hsCentral | hsLocal, {}},
        {"zip/libarchive_test_read_format_zip_zip64a.zip", hsEnd | hsCentral | hsLocal, {"-"}},
        {"zip/libarchive_test_read_format_zip_zip64b.zip", hsEnd | hsCentral | hsLocal, {"-"}},
        {"zip/Zip.zip64.zip", hsEnd | hsCentral | hsLocal, {}},
        {"zip/libarchive_test_read_format_zip_winzip_aes256.zip", hsEnd | hsCentral | hsLocal, {"README"}},
        {"zip/zipcrypto.zip", hsEnd | hsCentral | hsLocal,
         {"brown.txt", "dog.txt", "fox.txt", "jumps.txt", "lazy.txt", "over.txt", "quick.txt", "the.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = kvtest::ReadFile(kvtest::FixturesDir() / c.file);
        const EndSearch r = Search(bytes);
        EXPECT_EQ(r.HeaderState & c.mustHave, c.mustHave);
        const Listing l = ListCentral(bytes, r);
        EXPECT_GT(l.names.size(), 0u);
        EXPECT_TRUE(l.localsFound);
        EXPECT_EQ(l.names.size(), r.End.TotalEntries);
        // Every entry of the AES fixture must report the AES method and end its extras with the
        // AES field. Strength 3 has to yield a name whose first 15 characters are "AES-256
        // Deflate".
        if (std::string(c.file).find("aes256") != std::string::npos) {
            // An AES entry shows its key size and the method its AES field names.
            zf::ByteStream s(bytes);
            WalkCentralDirectory(s, s.Size(), r.ArchiveStart, r.End.CentralSize, [&](const DirEntry& e) {
                EXPECT_EQ(e.Method, kMethodAes);
                EXPECT_EQ(e.Extras.LastId, kExtraAes);
                EXPECT_EQ(e.Extras.AesStrength, 3);
                EXPECT_EQ(EntryMethodName(e).substr(0, 15), "AES-256 Deflate");
                return true;
            });
        }
        if (!c.names.empty()) {
            auto sorted = l.names;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(sorted, c.names);
        }
    }
}

TEST(ZipDirectory, LargeDirectoryComesInOneRead) {
    std::vector<zf::Entry> many(100000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "f" + std::to_string(i);
    const std::string bytes = zf::Build(many);
    zf::ByteStream s(bytes);
    const EndSearch r = SearchEndRecord(s, s.Size());
    ASSERT_TRUE(r.HeaderState & hsCentral);
    // Reset after the search, so the count covers only the walk. Exactly one read means the whole
    // directory is fetched in a single call.
    s.reads = 0;
    std::size_t n = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const WalkResult w = WalkCentralDirectory(s, s.Size(), r.ArchiveStart, r.End.CentralSize, [&](const DirEntry& e) {
        ++n;
        return true;
    });
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(n, 100000u);
    EXPECT_EQ(w.Entries, 100000u);
    EXPECT_EQ(s.reads, 1);
    // Also records the measured time as a test property for later comparison.
    EXPECT_LT(ms, 1000.0);  // a few ms in a release build; generous for sanitizers
    RecordProperty("walk_ms", std::to_string(ms));
}

TEST(ZipDirectory, LocalWalk) {
    // A split marker in front is skipped; a descriptor-only entry ends the walk.
    std::string bytes = "PK\x07\x08" + zf::Build({{"a", "1"}, {"b", "22"}});
    zf::ByteStream s1(bytes);
    std::vector<std::string> names;
    WalkResult w = WalkLocalHeaders(s1, s1.Size(), 0, [&](const DirEntry& e) {
        names.push_back(e.RawName);
        // The 4-byte prefix shifts every header, so this checks that LocalOffset reflects the real
        // position: "a" is at 4.
        EXPECT_EQ(e.LocalOffset, static_cast<std::uint64_t>(e.HeaderPos));
        return true;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(w.End, WalkEnd::OtherRecord);

    std::string streamed = zf::Build({{"s", ""}, {"t", "x"}});
    // Offset 6 of the first local header is the low byte of its flag word. Setting the descriptor
    // flag makes the walk return "s" and stop with WalkEnd::Descriptor before reaching "t".
    streamed[6] = kFlagDescriptor;  // first local header: sizes in a descriptor
    zf::ByteStream s2(streamed);
    names.clear();
    w = WalkLocalHeaders(s2, s2.Size(), 0, [&](const DirEntry& e) {
        names.push_back(e.RawName);
        return true;
    });
    EXPECT_EQ(names, std::vector<std::string>{"s"});
    EXPECT_EQ(w.End, WalkEnd::Descriptor);
}

TEST(ZipDirectory, CommentsAreBoundedAndUnicodePathChecked) {
    const std::string raw = "caf\x82.txt";  // cp437 e-acute
    // The Unicode path extra 0x7075 is used only when its CRC matches the raw stored name. The
    // second entry reuses this CRC for the name "stale", so its extra must be ignored.
    const std::uint32_t crc = Crc32(raw.data(), raw.size());
    std::vector<zf::Entry> e = {
        {raw, "x", "", zf::Field(0x7075, std::string("\x01") + zf::U32(crc) + "caf\xC3\xA9.txt"), std::string(5000, 'c')},
        {"stale", "y", "", zf::Field(0x7075, std::string("\x01") + zf::U32(crc) + "other"), ""},
    };
    const std::string bytes = zf::Build(e);
    zf::ByteStream s(bytes);
    const EndSearch r = SearchEndRecord(s, s.Size());
    std::vector<DirEntry> got;
    WalkCentralDirectory(s, s.Size(), r.ArchiveStart, r.End.CentralSize, [&](const DirEntry& d) {
        got.push_back(d);
        return true;
    }, 2000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].CommentLength, 5000);
    EXPECT_EQ(got[0].Comment.size(), 2000u);
    EXPECT_EQ(got[0].UnicodeName, "caf\xC3\xA9.txt");
    EXPECT_EQ(got[1].UnicodeName, "");  // written for another name: ignored
    // With the extra ignored, the displayed name comes from the raw cp437 bytes, here plain
    // "stale".
    EXPECT_EQ(EntryDisplayName(got[1], true, OemCodePage::Cp437), "stale");
}

TEST(ZipDirectory, HostileInputsNeverCrash) {
    // Every single-byte corruption and every truncation of a few archives:
    // the search and both walks must finish, bounded by the file size.
    std::vector<std::string> seeds = {zf::Build(Sample()), zf::Build(Sample(), zf::Options().Zip64()),
                                      zf::Build(Sample(), zf::Options().EncryptHeaders()),
                                      zf::Build(Sample(), zf::Options().LargeEnd())};
    auto exercise = [](const std::string& bytes) {
        zf::ByteStream s(bytes);
        const std::int64_t size = s.Size();
        const EndSearch r = SearchEndRecord(s, size);
        // About one entry per 30 bytes at most. The callback returns false once n passes cap, so a
        // walk that keeps producing entries from damaged data fails the check below. Example: a
        // 600-byte file allows 21.
        const std::size_t cap = bytes.size() / 30 + 1;
        std::size_t n = 0;
        auto count = [&](const DirEntry&) { return ++n <= cap; };
        if (r.ArchiveStart >= 0) {
            WalkCentralDirectory(s, size, r.ArchiveStart, r.End.CentralSize, count);
            EXPECT_LE(n, cap);
            n = 0;
            WalkLocalHeaders(s, size, r.ArchiveStart, count);
            EXPECT_LE(n, cap);
        }
        n = 0;
        WalkLocalHeaders(s, size, 0, count);
        EXPECT_LE(n, cap);
    };
    for (const auto& seed : seeds) {
        // Every prefix shorter than the seed, then every byte set in turn to 0x00, 0xFF and 0x7F.
        // Each variant goes through the search and up to three walks.
        for (std::size_t len = 0; len < seed.size(); ++len) exercise(seed.substr(0, len));
        for (std::size_t i = 0; i < seed.size(); ++i)
            for (char v : {'\x00', '\xFF', '\x7F'}) {
                std::string b = seed;
                b[i] = v;
                exercise(b);
            }
    }
    // Counts and sizes far beyond the file, and a central size pointing before it.
    EndRecord e;
    // Counts of 0xFFFF and a size and offset of 0xFFFFFFF0, all far past a file of a few hundred
    // bytes.
    e.EntriesThisDisk = e.TotalEntries = 0xFFFF;
    e.CentralSize = 0xFFFFFFF0;
    e.CentralOffset = 0xFFFFFFF0;
    std::uint8_t rec[kEndRecordSize];
    WriteEndRecord(e, rec);
    std::string huge = zf::Build(Sample());
    // The sample has no comment, so the end record fills the last kEndRecordSize bytes and is
    // replaced whole.
    huge.replace(huge.size() - kEndRecordSize, kEndRecordSize, reinterpret_cast<char*>(rec), kEndRecordSize);
    exercise(huge);
    const EndSearch r = Search(huge);
    EXPECT_EQ(r.HeaderState, hsLocal);  // falls back to the local headers
    zf::ByteStream s(huge);
    std::size_t n = 0;
    // A central size of 0xFFFFFFFFFF reaches far past the file, and the callback would allow up to
    // 100 entries. Getting 3 shows the walk stops at the real end of the records on its own.
    WalkCentralDirectory(s, s.Size(), FirstOf(huge, SigKind::Central), 0xFFFFFFFFFFull, [&](const DirEntry&) {
        return ++n < 100;
    });
    EXPECT_EQ(n, 3u);
}
