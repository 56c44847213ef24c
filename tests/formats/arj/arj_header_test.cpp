// ARJ headers and the listing: what ends a walk and what is an error, the
// extended headers that move the data, names, times and modes by the
// writer's system, the method names, the volume naming rule, and a volume
// set listed with each split file once.
#include <gtest/gtest.h>

#include "engine/enums.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/ziptv.h"
#include "formats/arj/arj_header.h"
#include "formats/arj/arj_test_util.h"

using namespace kvtest;
using namespace kvtest::arj;

namespace {

// One record per listing run: the vectors are filled side by side, one element per OnRead call, so
// index i of each belongs to the same listed entry.
struct Listed {
    std::vector<std::string> names;
    std::vector<std::uint64_t> sizes, packed;
    std::vector<std::uint32_t> crcs;
    std::vector<int> errors;
    bool ok = false;
    kv::TArcType type = kv::atNA;
};

// Lists the archive through TZipTV with every name selected and returns what OnRead and OnError
// saw. The type is read after SetArchiveFile and before Activate, so it is known even when the
// listing then fails.
Listed List(const fs::path& archive, bool showDirs = false) {
    Listed l;
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.ShowEmptyDirs = showDirs;
    tv.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        l.names.push_back(s->FileName);
        l.sizes.push_back(s->UnpackSize);
        l.packed.push_back(s->PackSize);
        l.crcs.push_back(s->CRC);
    };
    tv.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        l.errors.push_back(code);
    };
    tv.SetArchiveFile(archive.string());
    l.type = tv.ArcType();
    l.ok = tv.Activate();
    return l;
}

// Copies the bytes into a memory stream and reads the one header that starts at pos through a
// 4096-byte window, with OEM names taken as code page 437. Header offsets are given by the caller,
// so the main header must be skipped by passing its size.
kv::arj::Parse ReadAt(const std::string& bytes, std::int64_t pos, kv::arj::Header& h) {
    kv::TMemoryStream32 s;
    s.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    kv::TReadWindow w(s, static_cast<std::int64_t>(bytes.size()), 4096);
    return kv::arj::ReadHeader(w, pos, kv::OemCodePage::Cp437, true, h);
}

TEST(ArjHeader, WalkEndsOnlyWhereItShould) {
    TempDir dir;
    const Entry a = Stored("a.txt", "alpha\n"), b = Stored("b.txt", "beta\n");
    const std::string good = Archive({a, b});
    // Offset of b's header: the main header, then a's header together with its data.
    const std::size_t second = Header(Main()).size() + Header(a).size();
    struct Case {
        const char* what;
        std::function<std::string()> make;
        std::vector<std::string> names;
        int error;  // 0: the listing is fine
    } cases[] = {
        {"end marker", [&] { return good; }, {"a.txt", "b.txt"}, 0},
        // What follows the end marker is not read.
        {"junk after a zero size", [&] { return Archive({a}) + std::string("\x60\xEA\x41\x41junk", 8); }, {"a.txt"}, 0},
        {"no end marker", [&] { return good.substr(0, good.size() - 4); }, {"a.txt", "b.txt"}, kv::E_UNEXPECTEDEOF},
        {"header cut off", [&] { return good.substr(0, second + 20); }, {"a.txt"}, kv::E_UNEXPECTEDEOF},
        {"data cut off", [&] { return good.substr(0, good.size() - 6); }, {"a.txt", "b.txt"}, kv::E_UNEXPECTEDEOF},
        {"wrong header CRC",
         [&] {
             std::string s = good;
             // Offset 12 is 2 bytes of id, 2 of size, then 8 bytes of the basic header before the
             // time field. The CRC is left as it was, so the stored CRC no longer matches.
             s[second + 12] ^= 1;  // the time stamp
             return s;
         },
         {"a.txt"}, kv::E_BADHEADER},
        {"no id",
         [&] {
             std::string s = good;
             s[second] = 'X';
             return s;
         },
         {"a.txt"}, kv::E_BADHEADER},
        {"first header size 0, CRC right",
         [&] {
             std::string s = good;
             // The first-header-size byte is zeroed and the CRC made right again, so only the size
             // check can reject the header.
             s[second + 4] = 0;
             Recrc(s, second);
             return s;
         },
         {"a.txt"}, kv::E_BADHEADER},
        {"basic size beyond what is ever written",
         [&] {
             std::string s = good;
             s[second + 2] = static_cast<char>(0x30);
             // The size field is little-endian, so these two bytes give 0x0A30. The CRC is not
             // redone; the error is expected whatever check finds it first.
             s[second + 3] = static_cast<char>(0x0A);  // 2608
             return s;
         },
         {"a.txt"}, kv::E_BADHEADER},
        {"file header first", [&] { return Header(a) + kEnd; }, {}, kv::E_BADHEADER},
    };
    // Every case writes over the same file and expects exactly one error code when it fails, not
    // just some error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir / "walk.arj";
        WriteFile(p, c.make());
        const Listed l = List(p);
        EXPECT_EQ(l.type, kv::atArj);
        EXPECT_EQ(l.names, c.names);
        if (c.error) {
            EXPECT_FALSE(l.ok);
            EXPECT_EQ(l.errors, std::vector<int>{c.error});
        } else {
            EXPECT_TRUE(l.ok);
            EXPECT_TRUE(l.errors.empty());
        }
    }
}

TEST(ArjHeader, ExtendedHeadersAndLongFixedPartsMoveTheData) {
    // arj writes 34 bytes of fixed part (46 on Unix); extended headers after
    // the header CRC come before the data.
    Entry e = Stored("x.bin", "payload");
    // A fixed part of 46 means Basic pads with zeros after piecePos. The reader must honour this
    // size and not assume 30 or 34 bytes, or the name would be read from the padding.
    e.firstSize = 46;
    e.ext = {"first extended header", std::string(300, 'E')};
    e.comment = "a comment";
    const std::string bytes = Header(Main()) + Header(e) + kEnd;
    kv::arj::Header h;
    const std::int64_t at = static_cast<std::int64_t>(Header(Main()).size());
    ASSERT_EQ(ReadAt(bytes, at, h), kv::arj::Parse::Ok);
    EXPECT_EQ(h.Name, "x.bin");
    EXPECT_EQ(h.Comment, "a comment");
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(h.DataPos), 7), "payload");
    // Next follows the 7 stored bytes directly: the packed size is the only thing after DataPos.
    EXPECT_EQ(h.Next, h.DataPos + 7);

    // An extended header that claims more than the file holds.
    std::string cut = Header(Main()) + Header(e, false);
    // Without data, the tail after the 300-byte extended header is its 4-byte CRC and the 2-byte
    // terminator. Cutting 200 bytes therefore ends the input 194 bytes inside the extended data.
    cut.resize(cut.size() - 200);
    EXPECT_EQ(ReadAt(cut, at, h), kv::arj::Parse::Truncated);
}

TEST(ArjHeader, NamesTimesAndModesByTheWritersSystem) {
    struct Case {
        const char* what;
        std::uint8_t host;
        std::uint8_t type;
        std::string raw;
        std::uint16_t mode;
        std::string name;
        std::uint32_t external;
        bool unix;
    } cases[] = {
        {"DOS, backslashes, OEM name", 0, 0, "DIR\\\x8E.TXT", 0x21, "DIR/\xC3\x84.TXT", 0x21, false},
        {"Windows folder", 11, 3, "SUB", 0x10, "SUB", 0x10, false},
        {"OS/2 read-only", 5, 0, "r.txt", 0x01, "r.txt", 0x01, false},
        // arj on Linux: its own flag bit beside the permission bits.
        {"Unix 0755", 2, 0, "bin/run", 010755, "bin/run", (0100755u << 16), true},
        {"Unix read-only", 2, 0, "ro", 010444, "ro", (0100444u << 16) | kv::faReadOnly, true},
        {"Unix set-id bits are kept in the record", 2, 0, "s", 014755, "s", (0104755u << 16), true},
        {"Unix folder", 2, 3, "d", 040755, "d", (040755u << 16) | kv::faDirectory, true},
        {"UTF-8 name from Unix", 2, 0, "\xC3\xA9t\xC3\xA9", 010644, "\xC3\xA9t\xC3\xA9", (0100644u << 16), true},
        // Another system's mode bits mean nothing here.
        {"Amiga", 3, 0, "a", 0xFFFF, "a", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Entry e;
        e.name = c.raw;
        e.host = c.host;
        e.type = c.type;
        e.mode = c.mode;
        // For host 2 the time field holds Unix seconds; for the other hosts it holds a DOS
        // date-time.
        e.time = c.host == 2 ? 1772600767u : 0x5A8D7738u;  // 2026-03-04 05:06:07 UTC; 2025-04-13 14:57:48
        const std::string bytes = Header(Main()) + Header(e) + kEnd;
        kv::arj::Header h;
        ASSERT_EQ(ReadAt(bytes, static_cast<std::int64_t>(Header(Main()).size()), h), kv::arj::Parse::Ok);
        EXPECT_EQ(h.Name, c.name);
        const kv::arj::Attributes a = kv::arj::AttrOf(h);
        EXPECT_EQ(a.External, c.external);
        EXPECT_EQ(a.Unix, c.unix);
        const kv::arj::Times t = kv::arj::TimeOf(h);
        EXPECT_EQ(t.HasUnix, c.host == 2);
        if (c.host == 2) {
            EXPECT_EQ(t.Unix, 1772600767);
            // The DOS time is derived from the Unix seconds, so both forms stay available for a
            // Unix writer.
            EXPECT_EQ(t.Dos, kv::UnixToDosDate(1772600767));
        } else {
            EXPECT_EQ(t.Dos, 0x5A8D7738u);
        }
    }
}

// The name and the known flag can differ from the method number alone. Method 4 from a version-1
// writer is unsupported, and type 3 reads as a folder whatever its method.
TEST(ArjHeader, MethodNames) {
    struct Case {
        std::uint8_t method, type, version;
        const char* name;
        bool known;
    } cases[] = {
        {0, 0, 11, "Stored", true},    {1, 0, 11, "Most", true},          {2, 1, 11, "2nd Most", true},
        {3, 0, 11, "2nd Fast", true},  {4, 0, 11, "Fastest", true},       {4, 0, 1, "Unsupported", false},
        {5, 0, 11, "Unsupported", false}, {0, 3, 11, "<Dir>", true},
    };
    for (const auto& c : cases) {
        kv::arj::Header h;
        h.Method = c.method;
        h.Type = c.type;
        h.Version = c.version;
        EXPECT_EQ(kv::arj::MethodName(h), c.name) << int(c.method) << "/" << int(c.type);
        EXPECT_EQ(kv::arj::MethodKnown(h), c.known) << int(c.method) << "/" << int(c.version);
    }
}

// After .a99 the number takes all three places (.100). The extension keeps its case, and only the
// last extension of the file name is replaced. A dot in the folder name is not an extension, so
// .a01 is appended instead.
TEST(ArjHeader, VolumeNames) {
    struct Case {
        const char* current;
        const char* next;
    } cases[] = {
        {"/d/x.arj", "/d/x.a01"}, {"/d/x.a01", "/d/x.a02"}, {"/d/x.a09", "/d/x.a10"},
        {"/d/x.a99", "/d/x.100"}, {"/d/x.100", "/d/x.101"}, {"/d/X.ARJ", "/d/X.A01"},
        {"/d/x.y.arj", "/d/x.y.a01"}, {"/d.e/x", "/d.e/x.a01"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::arj::NextVolumeName(c.current), c.next) << c.current;
}

// A file over three volumes is listed once, with all its sizes; the pieces
// after the first are not listed again, the files after it are.
TEST(ArjHeader, VolumeSetListsASplitFileOnce) {
    TempDir dir;
    const std::string big = Noise(3000, 7);
    // Each piece keeps the "/" flag 0x10. In this set, 0x04 marks a piece continued in the next
    // volume and 0x08 a piece continued from the previous one; the middle piece carries both.
    // piecePos is the piece's offset in the whole file, written because firstSize is 34.
    auto piece = [&](std::size_t from, std::size_t n, std::uint8_t flags) {
        Entry e = Stored("big.bin", big.substr(from, n));
        e.flags = static_cast<std::uint8_t>(0x10 | flags);
        e.firstSize = 34;
        e.piecePos = static_cast<std::uint32_t>(from);
        return e;
    };
    const Entry first = Stored("first.txt", "one\n"), last = Stored("last.txt", "three\n");
    // The main header flags carry 0x04 on every volume but the last, where 0x10 alone ends the
    // set.
    WriteFile(dir / "set.arj", Archive({first, piece(0, 1000, 0x04)}, Main("set.arj", 0x14)));
    WriteFile(dir / "set.a01", Archive({piece(1000, 1200, 0x0C)}, Main("set.arj", 0x14)));
    WriteFile(dir / "set.a02", Archive({piece(2200, 800, 0x08), last}, Main("set.arj", 0x10)));

    Listed l = List(dir / "set.arj");
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.names, (std::vector<std::string>{"first.txt", "big.bin", "last.txt"}));
    // The split file's sizes add up over its pieces: 1000 + 1200 + 800 = 3000. The packed size is
    // the same because the pieces are stored.
    EXPECT_EQ(l.sizes, (std::vector<std::uint64_t>{4, 3000, 6}));
    EXPECT_EQ(l.packed, (std::vector<std::uint64_t>{4, 3000, 6}));
    EXPECT_EQ(l.crcs[1], 0u);  // no CRC of the whole file exists

    // Opened at its second volume: the piece begun before is not listed.
    l = List(dir / "set.a01");
    EXPECT_TRUE(l.ok);
    // set.a01 holds only the middle piece, and set.a02 continues it, so last.txt is the only new
    // entry.
    EXPECT_EQ(l.names, std::vector<std::string>{"last.txt"});

    // The last volume missing: what was found is listed, and the listing
    // says it is incomplete.
    fs::remove(dir / "set.a02");
    l = List(dir / "set.arj");
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.names, (std::vector<std::string>{"first.txt", "big.bin"}));
    // Only the pieces found are counted: 1000 + 1200.
    EXPECT_EQ(l.sizes[1], 2200u);
    // The OnNextVolume handler cancels when the next volume does not exist, and this is reported
    // as a single missing-file error.
    EXPECT_EQ(l.errors, std::vector<int>{kv::E_FILENOTFOUND});
}

TEST(ArjHeader, FoldersOnlyWithShowEmptyDirsAndLabelsNever) {
    TempDir dir;
    Entry folder;
    folder.name = "sub";
    folder.type = 3;
    folder.mode = 0x10;
    Entry label;
    label.name = "DISK1";
    label.type = 4;
    WriteFile(dir / "f.arj", Archive({label, folder, Stored("sub/a.txt", "a")}));
    // The label (type 4) is never listed. The folder (type 3) appears as "sub/" only when
    // ShowEmptyDirs is set, and the file inside it is listed either way.
    EXPECT_EQ(List(dir / "f.arj").names, std::vector<std::string>{"sub/a.txt"});
    EXPECT_EQ(List(dir / "f.arj", true).names, (std::vector<std::string>{"sub/", "sub/a.txt"}));
}

}  // namespace
