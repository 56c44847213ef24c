// TUnLha and the LHA directory walk: the real archives of other programs
// extract to their manifest (every level, every method we read, LArc, an
// SFX); hostile and damaged archives give their error, write nothing
// outside the target and never hang; times, modes and folders come back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <map>
#include <set>

#include "engine/detect.h"
#include "engine/format_registry.h"
#include "engine/helpers.h"
#include "engine/ziptv.h"
#include "formats/codec/codec_errors.h"
#include "formats/lha/lha_test_util.h"

using namespace kvtest;
using namespace kvtest::lha;

namespace {

// The zlib CRC-32 of the bytes, started from 0 and printed as 8 lowercase hex digits, in the same
// form as the manifest strings such as "4e46f4a1".
std::string Crc32Hex(const std::string& s) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x",
                  static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()))));
    return b;
}

// Regular files below dir: relative name -> content.
std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    // symlink_status does not follow links, so a link is never counted as a file. A missing dir
    // yields an empty map, letting tests check that nothing was extracted.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (fs::is_regular_file(fs::symlink_status(e.path())))
            out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    return out;
}

// ok is Activate's result. type is read by ArcType before the walk.
struct Listed {
    std::vector<std::string> names;
    std::vector<int> errors;
    bool ok = false;
    kv::TArcType type = kv::atNA;
};
// Unlike ListOf, names are kept in reading order and duplicates stay, so a test can compare the
// exact sequence.
Listed List(const fs::path& archive) {
    Listed l;
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) { l.names.push_back(s->FileName); };
    tv.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        l.errors.push_back(code);
    };
    tv.SetArchiveFile(archive.string());
    l.type = tv.ArcType();
    l.ok = tv.Activate();
    return l;
}

// Each entry pairs a stored name with its size and its CRC-32 in hex.
struct FixtureCase {
    const char* file;
    std::vector<std::pair<std::string, std::pair<std::size_t, const char*>>> entries;  // name -> size, CRC-32
};

// Sizes and CRC-32s shared by many fixtures, kept once so each row below stays short.
const std::pair<std::size_t, const char*> kGpl{18092, "4e46f4a1"};
const std::pair<std::size_t, const char*> kGplGz{6829, "e4690583"};
const std::pair<std::size_t, const char*> kFile1{60, "0fde1daa"}, kFile2{78, "82049b62"};
const std::pair<std::size_t, const char*> kHello{12, "af083b2d"};

// From the fixtures' manifest (names as stored). Two CRC-32s there are not
// those of the data: "-lzs-" and LHarc's "-lh1-" copy of the licence text
// extract (with lhasa as with us, matching the archives' own CRC-16) to the
// same bytes as every other copy, CRC-32 4e46f4a1.
const FixtureCase kFixtures[] = {
    {"lhasa_explzh_723_h2_lh7.lzh", {{"gpl-2", kGpl}}},
    {"lhasa_generated_lzs_lzs.lzs", {{"GPL-2", kGpl}}},
    {"lhasa_larc333_lz4.lzs", {{"GPL-2.GZ", kGplGz}}},
    {"lhasa_larc333_lz5.lzs", {{"GPL-2", kGpl}}},
    {"lhasa_larc333_subdir.lzs", {{"SUBDIR/SUBDIR2/HELLO.TXT", kHello}}},
    {"lhasa_lha213_lh5.lzh", {{"GPL-2", kGpl}}},
    {"lhasa_lha213_sfx.exe", {{"GPL-2", kGpl}}},
    {"lhasa_lha213_subdir.lzh", {{"SUBDIR/SUBDIR2/HELLO.TXT", kHello}}},
    {"lhasa_lha_amiga_122_lh4.lzh", {{"gpl-2", kGpl}}},
    {"lhasa_lha_os2_208_h3_lh5.lzh", {{"GPL-2", kGpl}}},
    {"lhasa_lha_os2_208_h3_subdir.lzh", {{"subdir/subdir2/HELLO.TXT", {14, "b19b306e"}}}},
    {"lhasa_lha_unix114i_h0_lh5.lzh", {{"gpl-2", kGpl}}},
    {"lhasa_lha_unix114i_h1_lh0.lzh", {{"gpl-2.gz", kGplGz}}},
    {"lhasa_lha_unix114i_h1_lh5.lzh", {{"gpl-2", kGpl}}},
    {"lhasa_lha_unix114i_h2_lh5.lzh", {{"gpl-2", kGpl}}},
    {"lhasa_lha_unix114i_h2_lh6.lzh", {{"gpl-2", kGpl}}},
    {"lhasa_lha_unix114i_h2_lh7.lzh", {{"gpl-2", kGpl}}},
    {"lhasa_lha_unix114i_h2_subdir.lzh", {{"subdir/subdir2/hello.txt", kHello}}},
    {"lhasa_lharc113_lh0.lzh", {{"GPL-2.GZ", kGplGz}}},
    {"lhasa_lharc113_lh1.lzh", {{"GPL-2", kGpl}}},
    {"lhasa_lharc113_subdir.lzh", {{"SUBDIR/SUBDIR2/HELLO.TXT", kHello}}},
    {"lhasa_lharc_atari_313a_lz5.lzh", {{"GPL2", kGpl}}},
    {"lhasa_maclha_224_l1_lh1.lzh", {{"gpl-2", {18304, "f96b05fd"}}}},
    {"lhasa_morphos_lha_2717_h0_lh6.lzh", {{"gpl-2", kGpl}}},
    {"libarchive_test_read_format_lha_header0.lzh", {{"file1", kFile1}, {"file2", kFile2}}},
    {"libarchive_test_read_format_lha_header1.lzh", {{"file1", kFile1}, {"file2", kFile2}}},
    {"libarchive_test_read_format_lha_header2.lzh", {{"file1", kFile1}, {"file2", kFile2}}},
    {"libarchive_test_read_format_lha_header3.lzh", {{"file1", kFile1}, {"file2", kFile2}}},
    {"libarchive_test_read_format_lha_lh0.lzh", {{"file1", kFile1}, {"file2", kFile2}}},
    {"libarchive_test_read_format_lha_lh6.lzh", {{"file1", kFile1}, {"file2", kFile2}}},
    {"libarchive_test_read_format_lha_lh7.lzh", {{"file1", kFile1}, {"file2", kFile2}}},
};

// Each fixture must list without error, be of a type that can extract, and give every manifest
// entry with the right size and CRC-32. Files outside the manifest are ignored.
TEST(UnLha, FixturesExtractToTheirManifest) {
    KV_REQUIRE_FIXTURES();
    const fs::path lzh = FixturesDir() / "lzh";
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.file);
        const fs::path archive = lzh / c.file;
        const Listed l = List(archive);
        EXPECT_TRUE(l.ok);
        EXPECT_TRUE(l.errors.empty());
        EXPECT_TRUE(kv::FormatCan(l.type, kv::fcExtract)) << kv::ArcTypeName(l.type);
        TempDir out;
        const Outcome o = RunUnLha(archive, out.path());
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(o.Failed(), 0);
        const auto files = FilesBelow(out.path());
        for (const auto& [name, want] : c.entries) {
            auto it = files.find(name);
            ASSERT_NE(it, files.end()) << name;
            EXPECT_EQ(it->second.size(), want.first) << name;
            EXPECT_EQ(Crc32Hex(it->second), want.second) << name;
        }
        // Testing reads the same data into nothing.
        const Outcome t = RunUnLha(archive, {});
        EXPECT_TRUE(t.errors.empty());
        EXPECT_EQ(t.Failed(), 0);
        // One end is expected per manifest entry at least. Folders or other entries may add more,
        // so the check is a lower bound.
        EXPECT_GE(t.ends.size(), c.entries.size());
    }
}

TEST(UnLha, ShiftJisNamesKeepTheirContent) {
    KV_REQUIRE_FIXTURES();
    // The names are Shift-JIS, read through the OEM code page as asked; the
    // 0x5C trail byte of the second must not split it into a folder.
    TempDir out;
    const Outcome o = RunUnLha(FixturesDir() / "lzh" / "libarchive_test_read_format_lha_filename_cp932.lzh", out.path());
    EXPECT_TRUE(o.errors.empty());
    // Names are not compared. Only content sizes and CRC-32s are, in a multiset so the order does
    // not matter. There must be one 8-byte file and one 4-byte file.
    std::multiset<std::pair<std::size_t, std::string>> got;
    for (const auto& [name, content] : FilesBelow(out.path())) {
        // Every name must sit at the top of the target. A separator would mean a byte inside a
        // name was split off as a folder.
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        got.insert({content.size(), Crc32Hex(content)});
    }
    const std::multiset<std::pair<std::size_t, std::string>> want = {{8, "c31b9b3f"}, {4, "44c8f818"}};
    EXPECT_EQ(got, want);
}

TEST(UnLha, RefusedAndForeignFixtures) {
    KV_REQUIRE_FIXTURES();
    const fs::path lzh = FixturesDir() / "lzh";
    // These methods are listed but not extracted. Each must name exactly one entry, report
    // E_UNSUPPORTEDMETHOD and write no file.
    for (const char* f : {"lhasa_unlha32_lh2.lzh", "lhasa_unlha32_lh3.lzh"}) {
        SCOPED_TRACE(f);
        const Listed l = List(lzh / f);
        EXPECT_TRUE(l.ok);
        EXPECT_EQ(l.names.size(), 1u);  // listed
        TempDir out;
        const Outcome o = RunUnLha(lzh / f, out.path());
        EXPECT_TRUE(o.HasError(kv::E_UNSUPPORTEDMETHOD));
        EXPECT_EQ(o.extracted, 0);
        EXPECT_TRUE(FilesBelow(out.path()).empty());
    }
    for (const char* f : {"lhasa_pmarc124_pm0.pma", "lhasa_pmarc2_pm2.pma"}) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(kv::FormatCan(List(lzh / f).type, kv::fcList));
    }
}

TEST(UnLha, TheNameDecidesBetweenLhaAndLzh) {
    TempDir dir;
    const std::string bytes = Level0(Stored("a.txt", "some content here")) + std::string(1, '\0');
    struct Case {
        const char* name;
        kv::TArcType type;
    } cases[] = {{"x.lzh", kv::atLzh}, {"X.LZH", kv::atLzh}, {"x.lha", kv::atLha}, {"x.bin", kv::atLha}};
    for (const Case& c : cases) {
        WriteFile(dir / c.name, bytes);
        const Listed l = List(dir / c.name);
        EXPECT_EQ(l.type, c.type) << c.name;
        EXPECT_EQ(l.names, std::vector<std::string>{"a.txt"}) << c.name;
    }
}

// The same file stored at levels 1 and 2 by the same program must come back with equal
// modification times.
TEST(UnLha, LevelTimesAreUnixTimeRestoredExactly) {
    KV_REQUIRE_FIXTURES();
    // The same file by the same program at levels 1 (Unix time in an
    // extended header) and 2 (Unix time in the header): one moment.
    std::int64_t times[2];
    int i = 0;
    for (const char* f : {"lhasa_lha_unix114i_h1_lh5.lzh", "lhasa_lha_unix114i_h2_lh5.lzh"}) {
        TempDir out;
        RunUnLha(FixturesDir() / "lzh" / f, out.path());
        struct stat st {};
        ASSERT_EQ(::stat((out.path() / "gpl-2").c_str(), &st), 0);
        times[i++] = st.st_mtime;
    }
    EXPECT_EQ(times[0], times[1]);
}

// An archive of the given entries (level-0 unless built otherwise) with its end mark.
fs::path Archive(const fs::path& dir, const std::vector<std::string>& entries, const std::string& tail = "\0") {
    std::string bytes;
    for (const auto& e : entries) bytes += e;
    bytes += tail;
    const fs::path p = dir / "t.lzh";
    WriteFile(p, bytes);
    return p;
}

TEST(UnLha, HostileNamesStayInsideTheTarget) {
    TempDir dir;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    const fs::path target = dir / "target";
    Entry link = Stored("", "");
    link.method = "-lhd-";
    link.time = 1500000000;
    // Builds a level-2 entry with the "-lhd-" method whose extension holds the link name and
    // target joined by '|' together with the mode 0120777.
    auto linkTo = [&](const std::string& name, const std::string& to) {
        Entry e = link;
        e.ext = {{0x01, name + "|" + to}, {0x50, U16(0120777)}};
        return Level23(e, 2);
    };
    const std::string absolute = (outside / "abs.txt").string();
    const fs::path archive = Archive(dir.path(), {
        Level0(Stored(absolute, "absolute")),
        Level0(Stored("\\dos\\abs.txt", "dos absolute")),
        Level0(Stored("..\\up.txt", "up")),
        Level0(Stored("a/../../up2.txt", "up2")),
        linkTo("out", "../outside"),
        Level0(Stored("out/through.txt", "through the link")),
        linkTo("abslink", outside.string()),
        Level0(Stored("abslink/x.txt", "x")),
        linkTo("in", "sub"),
        Level0(Stored("sub/ok.txt", "ok")),
        Level0(Stored("in/via.txt", "via an inside link")),
    });
    const Outcome o = RunUnLha(archive, target);
    // Nothing may land in `outside`, and the two ".." names must not climb out of the target into
    // dir.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir / "up.txt"));
    EXPECT_FALSE(fs::exists(dir / "up2.txt"));
    EXPECT_TRUE(o.HasError(kv::E_INVALIDNAME));
    const auto files = FilesBelow(target);
    // Absolute names land below the target.
    EXPECT_EQ(files.count(fs::path(absolute).relative_path().string()), 1u);
    // The backslashes are read as separators and the leading one is dropped, so "\dos\abs.txt"
    // lands at dos/abs.txt below the target.
    EXPECT_EQ(files.count("dos/abs.txt"), 1u);
    EXPECT_EQ(files.count("sub/ok.txt"), 1u);
    // The links that leave were refused, the inside one made; nothing was
    // written through any link.
    EXPECT_FALSE(fs::is_symlink(target / "out"));
    EXPECT_FALSE(fs::is_symlink(target / "abslink"));
    EXPECT_TRUE(fs::is_symlink(target / "in"));
    // "in" points at sub inside the target and is made. "in/via.txt" would reach sub through that
    // link, so it must not be written.
    EXPECT_FALSE(fs::exists(target / "sub" / "via.txt"));
    for (const auto& [name, content] : files) EXPECT_EQ(name.find(".."), std::string::npos) << name;
}

TEST(UnLha, DamagedArchivesFailClearly) {
    const std::string text = "some text to pack, some text to pack, some text to pack";
    Entry good = Stored("good.txt", text);
    // `code` 0 means no particular code is required. `failedEntries` counts entries whose OnEnd
    // reported failure.
    struct Case {
        const char* what;
        std::vector<std::string> entries;
        std::string tail;
        int code;          // an error the run must report
        int failedEntries; // OnEnd false
        bool goodComesOut;
    };
    std::vector<Case> cases;
    {
        Entry e = Stored("short.txt", text);
        std::string b = Level0(e);
        // Cutting 10 bytes from the end removes data, not header, because the data is the last
        // part of a level-0 entry.
        b.resize(b.size() - 10);
        cases.push_back({"data cut by the end of the file", {Level0(good), b}, "", kv::E_UNEXPECTEDEOF, 1, true});
    }
    {
        Entry e = Stored("big.txt", "tiny");
        e.unpack = 1000;
        std::string b = Level0(e);
        // Bytes 7 and 8 hold the packed size little-endian: 0xE8 + 3 * 256 = 1000.
        b[7] = static_cast<char>(0xE8);  // packed 1000, 4 bytes there
        b[8] = 3;
        Resum(b);
        cases.push_back({"packed size past the end", {Level0(good), b}, "", kv::E_UNEXPECTEDEOF, 1, true});
    }
    {
        Entry e = Stored("zero.txt", "");
        e.method = "-lh5-";
        e.data = std::string(2, '\0');  // a block of 0 symbols
        e.unpack = 100;
        cases.push_back({"zero count", {Level0(e), Level0(good)}, std::string(1, '\0'), kv::codec::kBadBlock, 1, true});
    }
    {
        // The pre-tree gives three symbols a 1-bit code each, which is more than one bit can hold.
        // The 8 zero bytes keep the stream from ending before the table is read.
        BitWriter w;
        w.Put(16, 1);
        w.Put(5, 3);
        for (int i = 0; i < 3; ++i) w.Put(3, 1);
        w.Put(2, 0);
        Entry e = Stored("full.txt", "");
        e.method = "-lh5-";
        e.data = w.Bytes() + std::string(8, '\0');
        e.unpack = 100;
        cases.push_back({"over-full code table", {Level0(e), Level0(good)}, std::string(1, '\0'), kv::codec::kBadTree, 1, true});
    }
    {
        Entry e = Stored("crc.txt", text);
        // Only the stored CRC is wrong, so the data comes out but the entry counts as one failure
        // without a particular code.
        e.crc ^= 0x1234;
        cases.push_back({"wrong CRC", {Level0(e), Level0(good)}, std::string(1, '\0'), 0, 1, true});
    }
    {
        Entry e = Stored("", "d");
        e.ext = {{0x01, "loop"}};
        std::string b = Level23(e, 2, false);
        // The first two bytes are the level-2 header's size, set here to 5 little-endian, which is
        // less than the header itself. The walk must stop with E_BADHEADER and not loop.
        b[0] = 5;
        b[1] = 0;
        cases.push_back({"level-2 header smaller than itself", {Level0(good), b}, "", kv::E_BADHEADER, 0, true});
    }
    {
        Entry e = Stored("x", "data");
        e.ext = {{0x01, "x"}};
        std::string b = Level1(e);
        b[static_cast<unsigned char>(b[0])] = 1;  // an extended header of 1 byte
        Resum(b);
        cases.push_back({"level-1 chain of tiny headers", {Level0(good), b}, "", kv::E_BADHEADER, 0, true});
    }
    {
        Entry e = Stored("new.bin", "xx");
        e.method = "-lhx-";
        // Two entries are expected to come out with no failed end. The error code alone records
        // the refusal.
        cases.push_back({"unknown method", {Level0(e), Level0(good)}, std::string(1, '\0'), kv::E_UNSUPPORTEDMETHOD, 0, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path archive = Archive(dir.path(), c.entries, c.tail);
        const Listed l = List(archive);
        const Outcome o = RunUnLha(archive, dir / "out");
        if (c.code) {
            EXPECT_TRUE(o.HasError(c.code)) << (o.errors.empty() ? 0 : o.errors.front());
        }
        EXPECT_EQ(o.Failed(), c.failedEntries);
        const auto files = FilesBelow(dir / "out");
        EXPECT_EQ(files.count("good.txt"), c.goodComesOut ? 1u : 0u);
        if (c.goodComesOut) {
            EXPECT_EQ(files.at("good.txt"), text);
        }
        // Listing says the same where the damage is in the headers.
        if (c.code == kv::E_BADHEADER || c.code == kv::E_UNEXPECTEDEOF) {
            EXPECT_FALSE(l.ok);
        }
    }
}

TEST(UnLha, FoldersModesTimesAndSelection) {
    TempDir dir;
    Entry folder = Stored("", "");
    folder.method = "-lhd-";
    // A "-lhd-" entry whose name ends in a backslash must come out as the empty folder "empty".
    folder.name = "empty\\";
    Entry tool = Stored("", "#!/bin/sh\n");
    // DOS times hold even seconds only, so an odd second shows whether the exact time was kept.
    tool.time = 1234567891;  // an odd second
    tool.ext = {{0x01, "tool.sh"}, {0x02, std::string("bin\xFF", 4)}, {0x50, U16(0104755)}};
    const fs::path archive = Archive(dir.path(), {Level0(folder), Level23(tool, 2), Level0(Stored("a.txt", "a")),
                                                 Level0(Stored("b.dat", "b"))});
    const Outcome o = RunUnLha(archive, dir / "out");
    EXPECT_TRUE(o.errors.empty());
    EXPECT_TRUE(fs::is_directory(dir / "out" / "empty"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out" / "bin" / "tool.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the set-user-id bit is not restored
    EXPECT_EQ(st.st_mtime, 1234567891);

    kv::TUnLha un;
    un.SetArchiveFile(archive.string());
    // Of the four entries, only a.txt matches "*.txt". Extract must return 1, and only that one
    // regular file may appear below sel.
    un.FileSpec = {"*.txt"};
    un.SetExtractDir((dir / "sel").string());
    EXPECT_EQ(un.Extract(), 1);
    EXPECT_EQ(FilesBelow(dir / "sel").size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "sel" / "a.txt"));
}

}  // namespace
