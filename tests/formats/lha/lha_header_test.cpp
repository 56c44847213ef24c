// LHA headers of every level read into one record: names from wherever a
// level keeps them, sizes, times and modes, the end of an archive, and the
// headers that cannot be read (each stops the walk instead of leading it
// astray); the headers the writer builds read back the same.
#include <gtest/gtest.h>

#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/ziptv.h"
#include "formats/lha/lha_header.h"
#include "formats/lha/lha_test_util.h"

using namespace kvtest;
using namespace kvtest::lha;
using kv::lha::Parse;

namespace {

// One ReadHeader call: its result, the header it filled and the reason text it gave.
struct Read {
    Parse result;
    kv::lha::Header h;
    std::string why;
};

// Copies the bytes into a memory stream, opens a read window over all of it and reads one header
// at pos with code page 437. translate is passed through to the name conversion.
Read ReadAt(const std::string& bytes, std::int64_t pos = 0, bool translate = true) {
    kv::TMemoryStream32 m;
    m.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    kv::TReadWindow win(m, m.Size(), 64);
    Read r;
    r.result = kv::lha::ReadHeader(win, pos, kv::OemCodePage::Cp437, translate, r.h, &r.why);
    return r;
}

// Each case builds one header and lists the name, sizes, data position, time and mode it must read
// back as. Next must always equal DataPos plus the packed size.
TEST(LhaHeader, NamesSizesTimesAndModesOfEveryLevel) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string name;
        std::uint64_t pack, unpack;
        std::int64_t dataPos;
        bool unixTime;
        std::int64_t time;  // Unix time when unixTime, else the DOS value
        int mode;           // -1: none
    };
    std::vector<Case> cases;
    {
        // Data that look like an extended-header size must not be taken as one.
        Entry e = Stored("dir\\file.txt", std::string("\x05\x00\x01zz", 5));
        // The level-0 fixed part is 22 bytes, including the two size and checksum bytes. The
        // 12-byte name and the 2-byte CRC follow, so the data start at 36.
        cases.push_back({"level 0, \\ separators", Level0(e), "dir/file.txt", 5, 5, 22 + 12 + 2, false, 0x5A8D7738, -1});
    }
    {
        Entry e = Stored("amiga.txt", "data");
        e.name = std::string("amiga.txt\0a comment", 19);
        // The name field holds 19 bytes, so the data start at 22 + 19 + 2 = 43. Only the bytes
        // before the NUL become the name.
        cases.push_back({"level 0, NUL ends the name", Level0(e), "amiga.txt", 4, 4, 22 + 19 + 2, false, 0x5A8D7738, -1});
    }
    {
        Entry e = Stored("u.sh", "#!");
        // The extension is 'U', a zero byte, the 4-byte time, then mode, uid and gid of 2 bytes
        // each: 12 bytes, which is the last term of the data position.
        e.level0Extension = std::string("U\0", 2) + U32(1700000000) + U16(0100755) + U16(1000) + U16(1000);
        cases.push_back({"level 0, Unix extension", Level0(e), "u.sh", 2, 2, 22 + 4 + 2 + 12, true, 1700000000, 0100755});
    }
    {
        Entry e = Stored("short", "abc");
        // The expected result shows the 0x01 header replacing "short", the 0x02 folder with 0xFF
        // separators becoming "a/b/", 0x50 giving the mode and 0x54 the Unix time. The data follow
        // the extended headers, so DataPos is the size minus the 3 data bytes.
        e.ext = {{0x01, "long name.text"}, {0x02, std::string("a\xFF" "b\xFF", 4)}, {0x50, U16(0100644)},
                 {0x54, U32(1600000000)}};
        const std::string b = Level1(e);
        cases.push_back({"level 1, extended headers", b, "a/b/long name.text", 3, 3,
                         static_cast<std::int64_t>(b.size() - 3), true, 1600000000, 0100644});
    }
    {
        // Type 0 (the header CRC) first, as LHa for UNIX and jlha write it.
        Entry e = Stored("", "hello");
        e.time = 1500000000;
        e.ext = {{0x01, "f.txt"}, {0x02, std::string("x\xFFy\xFF", 4)}};
        const std::string b = Level23(e, 2);
        cases.push_back({"level 2, CRC header first", b, "x/y/f.txt", 5, 5, static_cast<std::int64_t>(b.size() - 5),
                         true, 1500000000, -1});
    }
    {
        // A folder header of more than 255 bytes is read whole.
        Entry e = Stored("", "q");
        e.time = 1500000000;
        const std::string longDir(300, 'd');
        // The 301-byte folder header comes before the name header, yet the name still reads as
        // folder then file.
        e.ext = {{0x02, longDir + "\xFF"}, {0x01, "n"}};
        const std::string b = Level23(e, 2);
        cases.push_back({"level 2, long folder header", b, longDir + "/n", 1, 1,
                         static_cast<std::int64_t>(b.size() - 1), true, 1500000000, -1});
    }
    {
        Entry e = Stored("", "level3");
        e.time = 1400000000;
        e.ext = {{0x01, "three"}, {0x50, U16(0100600)}};
        const std::string b = Level23(e, 3);
        cases.push_back({"level 3", b, "three", 6, 6, static_cast<std::int64_t>(b.size() - 6), true, 1400000000,
                         0100600});
    }
    {
        Entry e = Stored("", "big");
        e.time = 1400000000;
        std::string sizes;
        Le(sizes, 3, 8);
        // Packed 3 and unpacked 2^32, a value a 4-byte base field cannot hold, so the 0x42 header
        // must replace the base sizes.
        Le(sizes, 1ull << 32, 8);
        e.ext = {{0x01, "big"}, {0x42, sizes}};
        const std::string b = Level23(e, 2);
        cases.push_back({"level 2, 64-bit sizes", b, "big", 3, 1ull << 32, static_cast<std::int64_t>(b.size() - 3),
                         true, 1400000000, -1});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = ReadAt(c.bytes);
        ASSERT_EQ(r.result, Parse::Ok) << r.why;
        EXPECT_EQ(r.h.Name, c.name);
        EXPECT_EQ(r.h.PackSize, c.pack);
        EXPECT_EQ(r.h.UnpackSize, c.unpack);
        EXPECT_EQ(r.h.DataPos, c.dataPos);
        EXPECT_EQ(r.h.Next, c.dataPos + static_cast<std::int64_t>(c.pack));
        EXPECT_EQ(r.h.HasUnixTime, c.unixTime);
        if (c.unixTime) {
            EXPECT_EQ(r.h.UnixTime, c.time);
            // When a Unix time is present, the DOS time must be the one derived from it.
            EXPECT_EQ(r.h.DosTime, kv::UnixToDosDate(c.time));
        } else {
            EXPECT_EQ(r.h.DosTime, static_cast<std::uint32_t>(c.time));
        }
        EXPECT_EQ(r.h.HasUnixMode, c.mode >= 0);
        if (c.mode >= 0) {
            EXPECT_EQ(r.h.UnixMode, c.mode);
        }
    }
}

TEST(LhaHeader, NameEncodingsAndSeparators) {
    struct Case {
        const char* what;
        std::string folder, name;
        bool translate;
        std::string shown;
    };
    // Without translation each byte becomes the character of the same value, so 0x82 gives C2 82.
    // In the Shift-JIS case the 0x5C byte stays part of the name instead of splitting it into
    // folders.
    const Case cases[] = {
        {"UTF-8 stays", "", "caf\xC3\xA9/\xE6\x97\xA5.txt", true, "caf\xC3\xA9/\xE6\x97\xA5.txt"},
        {"OEM bytes converted", "", "caf\x82.txt", true, "caf\xC3\xA9.txt"},
        {"byte for byte without translation", "", "caf\x82.txt", false, "caf\xC2\x82.txt"},
        {"0xFF folder separators", "a\xFF" "b\xFF", "c", true, "a/b/c"},
        {"a Shift-JIS trail byte 0x5C is no separator", "", "\x95\x5C.txt", true, "\xC3\xB2\xEF\xBC\xBC.txt"},
        {"UTF-8 folder with 0xFF separators", "\xC3\xA9t\xC3\xA9\xFF", "x", true, "\xC3\xA9t\xC3\xA9/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::lha::DisplayName(c.folder, c.name, kv::OemCodePage::Cp437, c.translate), c.shown);
    }
}

TEST(LhaHeader, FoldersAndLinks) {
    // A -lhd- entry whose level-0 name ends in a backslash must read as a folder with attribute
    // bit 0x10 set.
    Entry dir = Stored("", "");
    dir.method = "-lhd-";
    dir.name = "sub\\";
    Read r = ReadAt(Level0(dir));
    ASSERT_EQ(r.result, Parse::Ok);
    EXPECT_TRUE(r.h.IsDir());
    EXPECT_EQ(r.h.Attr & 0x10, 0x10);

    Entry link = Stored("", "");
    link.method = "-lhd-";
    link.time = 1500000000;
    // A -lhd- entry with link mode 0120777 splits "ln|../target" at the '|' into name and target,
    // and the folder "d" goes in front of the name.
    link.ext = {{0x01, "ln|../target"}, {0x02, std::string("d\xFF", 2)}, {0x50, U16(0120777)}};
    r = ReadAt(Level23(link, 2));
    ASSERT_EQ(r.result, Parse::Ok);
    EXPECT_TRUE(r.h.IsLink);
    EXPECT_FALSE(r.h.IsDir());
    EXPECT_EQ(r.h.Name, "d/ln");
    EXPECT_EQ(r.h.LinkTarget, "../target");

    // Without a link mode a "|" is just part of a folder name.
    link.ext[2] = {0x50, U16(040755)};
    r = ReadAt(Level23(link, 2));
    ASSERT_EQ(r.result, Parse::Ok);
    EXPECT_FALSE(r.h.IsLink);
    EXPECT_EQ(r.h.Name, "d/ln|../target");
}

TEST(LhaHeader, EndsAndHeadersThatCannotBeRead) {
    const std::string good = Level0(Stored("a", "xyz"));
    struct Case {
        const char* what;
        std::string bytes;
        Parse result;
    };
    std::vector<Case> cases = {
        {"a 0 byte ends the archive", std::string(1, '\0') + good, Parse::End},
        {"end of the file", "", Parse::End},
        {"0x1A padding", std::string(40, '\x1A'), Parse::End},
        {"short padding", std::string("\x1A\0\x1A", 3), Parse::End},
        {"a header cut off", good.substr(0, 15), Parse::Truncated},
        {"name cut off", good.substr(0, 23), Parse::Truncated},
        {"junk", std::string(40, 'j'), Parse::Bad},
    };
    {
        std::string b = good;
        // b[1] is the checksum, so adding one makes it disagree with the header bytes.
        b[1] = static_cast<char>(b[1] + 1);
        cases.push_back({"wrong checksum", b, Parse::Bad});
    }
    {
        std::string b = good;
        b[0] = 10;  // shorter than the fixed part and name
        cases.push_back({"header size too small for the name", b, Parse::Bad});
    }
    {
        std::string b = good;
        // Index 20 is the level byte: 2 leading bytes, 5 of method, three 4-byte fields and the
        // attribute byte. Resum then fixes the checksum, so only the level is wrong.
        b[20] = 7;  // level 7
        Resum(b);
        cases.push_back({"unknown level", b, Parse::Bad});
    }
    {
        Entry e = Stored("", "d");
        e.ext = {{0x01, "n"}};
        // Built without the CRC header, so the size change below is rejected for its size and not
        // for a CRC mismatch.
        std::string b = Level23(e, 2, false);
        b[0] = 5;  // a total size below the fixed part
        b[1] = 0;
        cases.push_back({"level 2 smaller than its fixed part", b, Parse::Bad});
    }
    {
        Entry e = Stored("", "d");
        e.ext = {{0x01, "n"}};
        std::string b = Level23(e, 2);
        // The last byte is the data "d" and the two before it are the final next-size field, so
        // size - 4 is the name byte "n". Flipping it breaks the header CRC.
        b[b.size() - 1 - 3] ^= 1;  // inside the name header
        cases.push_back({"level 2 header CRC", b, Parse::Bad});
    }
    {
        Entry e = Stored("", "d");
        e.ext = {{0x01, "n"}};
        std::string b = Level23(e, 2, false);
        // Index 24 follows the 24-byte level-2 fixed part, so it is the low byte of the first
        // extended header's size. A size of 100 runs past the header.
        b[24] = 100;  // the first extended header runs past the header
        cases.push_back({"level 2 chain past its header", b, Parse::Bad});
    }
    {
        Entry e = Stored("n", "data");
        e.ext = {{0x01, "n"}};
        std::string b = Level1(e);
        // The first extended-header size (last two bytes of the base header) of 2.
        b[static_cast<unsigned char>(b[0])] = 2;
        Resum(b);
        cases.push_back({"level 1 extended header of 2 bytes", b, Parse::Bad});
    }
    {
        // The chain announces more than the packed size holds.
        Entry e = Stored("n", "");
        e.ext = {{0x01, "n"}, {0x3F, std::string(10, 'c')}};
        std::string b = Level1(e);
        // Offset 7 is the packed size, after 2 leading bytes and 5 of method. The extended headers
        // alone take 4 + 13 = 17 bytes, far more than the 3 announced.
        const std::size_t at = 7;  // packed size field
        b[at] = 3;
        b[at + 1] = b[at + 2] = b[at + 3] = 0;
        Resum(b);
        cases.push_back({"level 1 chain past the packed size", b, Parse::Bad});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ReadAt runs a second time only to build the message, and only on failure.
        EXPECT_EQ(ReadAt(c.bytes).result, c.result) << ReadAt(c.bytes).why;
    }
}

TEST(LhaHeader, WrittenHeadersReadBack) {
    struct Case {
        const char* what;
        std::string name;
        char method;
        int level;
    };
    // The level is the one BuildHeader must pick. A 233-byte name still fits level 0, a 234-byte
    // name needs level 2.
    const Case cases[] = {
        {"short name", "dir/sub/file.txt", '5', 0},
        {"folder", "dir/empty/", 'd', 0},
        {"233 bytes", std::string(233, 'n'), '6', 0},
        {"234 bytes", std::string(234, 'n'), '6', 2},
        {"240-byte name in folders", "f/" + std::string(240, 'x'), '0', 2},
        {"long folder entry", std::string(250, 'd') + "/", 'd', 2},
        // Level-2 headers of 511, 512 and 513 bytes: a total whose low byte
        // is 0 must not read as the end of the archive.
        {"header of 511", std::string(400, 'a') + "/" + std::string(73, 'b'), '5', 2},
        {"header of 512", std::string(400, 'a') + "/" + std::string(74, 'b'), '5', 2},
        {"header of 513", std::string(400, 'a') + "/" + std::string(75, 'b'), '5', 2},
        {"UTF-8 name", "\xC3\xA9t\xC3\xA9/\xE6\x97\xA5.txt", '5', 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::lha::NewHeader n;
        n.MethodChar = c.method;
        n.Name = c.name;
        n.PackSize = c.method == 'd' ? 0 : 1234;
        n.UnpackSize = c.method == 'd' ? 0 : 5678;
        n.DosTime = kv::UnixToDosDate(1600000000);
        n.UnixTime = 1600000000;
        n.Crc = 0xBEEF;
        const std::string h = kv::lha::BuildHeader(n);
        // PackSize filler bytes follow the header, so the data the header announces are there to
        // read.
        const Read r = ReadAt(h + std::string(n.PackSize, 'p'));
        ASSERT_EQ(r.result, Parse::Ok) << r.why;
        EXPECT_EQ(r.h.Level, c.level);
        std::string want = c.name;
        // A trailing '/' is stripped from both names, so folders compare equal whether or not it
        // comes back.
        if (!want.empty() && want.back() == '/') want.pop_back();
        std::string got = r.h.Name;
        if (!got.empty() && got.back() == '/') got.pop_back();
        EXPECT_EQ(got, want);
        EXPECT_EQ(r.h.IsDir(), c.method == 'd');
        EXPECT_EQ(r.h.PackSize, n.PackSize);
        EXPECT_EQ(r.h.UnpackSize, n.UnpackSize);
        EXPECT_EQ(r.h.Crc, 0xBEEF);
        EXPECT_EQ(r.h.DosTime, n.DosTime);
        EXPECT_EQ(r.h.DataPos, static_cast<std::int64_t>(h.size()));
        // A first byte of 0 reads as the end of the archive, so a built header must never start
        // with one.
        EXPECT_NE(h[0], '\0');
    }
}

}  // namespace
