// ARC, PAK and ZOO archives as wholes: the real archives of other programs
// list and extract to their manifest; archives built here byte by byte show
// each rule of the walks (folders and their ends, old 25-byte headers, PAK
// names, deleted ZOO entries, long names and folders, comments) and each
// damage (a wrong mark or tag, a chain that loops or leaves the file, cut
// headers and data, hostile names, a bad CRC): the expected code, the
// entries before the damage still there, nothing outside the target and
// no file of a failed entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "engine/format_registry.h"
#include "engine/ziptv.h"
#include "formats/arc_zoo/arc_zoo_test_util.h"
#include "formats/arc_zoo/zoo_header.h"
#include "formats/codec/codec_errors.h"

using namespace kvtest;
using namespace kvtest::arczoo;

namespace {

// Formats zlib's CRC-32 (seeded with 0) as eight lowercase hex digits, the form the manifest
// strings use; an empty string gives "00000000", as the empty.txt rows expect. The buffer holds
// the eight digits and the terminator.
std::string Crc32Hex(const std::string& s) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x",
                  static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()))));
    return b;
}

// Maps each regular file under dir, by its path relative to dir, to its bytes. A missing dir gives
// an empty map, so an extraction that made nothing compares equal to an empty expectation.
// symlink_status keeps links out of the map, and folders never appear, so an empty folder leaves
// no trace here.
std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (fs::is_regular_file(fs::symlink_status(e.path())))
            out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    return out;
}

// The vectors stay parallel: index i holds the i-th entry in the order OnRead reported it. errors
// gathers OnError codes, and ok is Activate's result.
struct Listed {
    std::vector<std::string> names, methods, comments;
    std::vector<std::uint32_t> crcs;
    std::vector<int> errors;
    bool ok = false;
    kv::TArcType type = kv::atNA;
};
// Lists every name ("*") with TZipTV. The type is read after SetArchiveFile and before Activate,
// so it is the type detected from the file itself. showDirs goes to ShowEmptyDirs, which makes
// folder entries appear as names ending in '/'.
Listed List(const fs::path& archive, bool showDirs = false) {
    Listed l;
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.ShowEmptyDirs = showDirs;
    // Both lambdas capture l by reference and run only inside Activate, while l is still alive.
    tv.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        l.names.push_back(s->FileName);
        l.methods.push_back(s->MethodName);
        l.comments.push_back(s->FileComment);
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

using Want = std::vector<std::tuple<std::string, std::size_t, const char*, const char*>>;  // name, size, CRC-32, method

struct FixtureCase {
    const char* file;
    kv::TArcType type;
    Want entries;
};

// The four Arc.* fixtures hold the same three files packed different ways, so each file's CRC-32
// must come out the same whatever the method.
const char* const kTect = "9bd160fa";
const char* const kExe = "cfb109c8";
const char* const kJpg = "088814e3";

// For each fixture, checks names and methods by position in the listing, and sizes and CRC-32 by
// the extracted file's relative path, so "sub/nested.txt" must land in a sub folder. A second run
// with an empty target must also give no errors and one end per entry.
TEST(ArcZooArchives, FixturesExtractToTheirManifest) {
    KV_REQUIRE_FIXTURES();
    const FixtureCase cases[] = {
        {"arc/Arc.crunched.arc", kv::atArc,
         {{"TECT.TXT", 15498, kTect, "Pack10"}, {"TEST.EXE", 45056, kExe, "Squeezed"}, {"TEST.JPG", 40372, kJpg, "Packed"}}},
        {"arc/Arc.squashed.arc", kv::atArc,
         {{"TECT.TXT", 15498, kTect, "Pack11"}, {"TEST.EXE", 45056, kExe, "Pack10"}, {"TEST.JPG", 40372, kJpg, "Packed"}}},
        {"arc/Arc.squeezed.arc", kv::atArc,
         {{"TECT.TXT", 15498, kTect, "Squeezed"}, {"TEST.EXE", 45056, kExe, "Squeezed"}, {"TEST.JPG", 40372, kJpg, "Packed"}}},
        {"arc/Arc.uncompressed.arc", kv::atArc,
         {{"TECT.TXT", 15498, kTect, "Stored"}, {"TEST.EXE", 45056, kExe, "Stored"}, {"TEST.JPG", 40372, kJpg, "Stored"}}},
        {"arc/arc521q_mixed.arc", kv::atArc,
         {{"data.bin", 12000, "383176ee", "Pack10"},
          {"empty.txt", 0, "00000000", "Stored"},
          {"nested.txt", 50, "50d5de92", "Stored"},
          {"readme.txt", 9395, "53c980ee", "Pack10"}}},
        {"zoo/patool_t.zoo", kv::atZoo, {{"t.txt", 2, "3224b088", "Stored"}, {"t2.txt", 2, "3224b088", "Stored"}}},
        {"zoo/zoo210_stored.zoo", kv::atZoo,
         {{"data.bin", 12000, "383176ee", "Stored"},
          {"empty.txt", 0, "00000000", "Stored"},
          {"readme.txt", 9395, "53c980ee", "Stored"},
          {"sub/nested.txt", 50, "50d5de92", "Stored"}}},
        {"zoo/zoo210_lzw.zoo", kv::atZoo,
         {{"data.bin", 12000, "383176ee", "Fastest"},
          {"empty.txt", 0, "00000000", "Stored"},
          {"readme.txt", 9395, "53c980ee", "Fastest"},
          {"sub/nested.txt", 50, "50d5de92", "Stored"}}},
        {"zoo/zoo210_lh5.zoo", kv::atZoo,
         {{"data.bin", 12000, "383176ee", "Greatest"},
          {"empty.txt", 0, "00000000", "Stored"},
          {"readme.txt", 9395, "53c980ee", "Greatest"},
          {"sub/nested.txt", 50, "50d5de92", "Stored"}}},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path archive = FixturesDir() / c.file;
        const Listed l = List(archive);
        EXPECT_EQ(l.type, c.type);
        EXPECT_TRUE(l.ok);
        EXPECT_TRUE(l.errors.empty());
        // ASSERT returns from the whole test body, so a wrong count also skips the fixtures after
        // this one, but it keeps l.names[i] in range below.
        ASSERT_EQ(l.names.size(), c.entries.size());
        TempDir out;
        const Outcome o = RunExtract(archive, out.path());
        // The streamed message is evaluated only when the check fails, that is when errors holds a
        // code, so front() has an element to read.
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(o.Failed(), 0);
        EXPECT_EQ(o.extracted, static_cast<int>(c.entries.size()));
        const auto files = FilesBelow(out.path());
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            const auto& [name, size, crc, method] = c.entries[i];
            EXPECT_EQ(l.names[i], name);
            EXPECT_EQ(l.methods[i], method) << name;
            auto it = files.find(name);
            ASSERT_NE(it, files.end()) << name;
            EXPECT_EQ(it->second.size(), size) << name;
            EXPECT_EQ(Crc32Hex(it->second), crc) << name;
            // The listing reports the archive's 16-bit CRC, while the CRC-32 above ties the bytes
            // to the manifest. Together they require the stored CRC to match the data that was
            // really written.
            EXPECT_EQ(l.crcs[i], RefCrc16(it->second)) << name;
        }
        const Outcome t = RunExtract(archive, {});
        EXPECT_TRUE(t.errors.empty());
        EXPECT_EQ(t.Failed(), 0);
        EXPECT_EQ(t.ends.size(), c.entries.size());
    }
}

// localtime_r breaks mtime down in the local zone, so these checks require the extractor to apply
// the entry's stored time as local time.
TEST(ArcZooArchives, ZooEntriesCarryTheirTimeAndUnixMode) {
    KV_REQUIRE_FIXTURES();
    // All four files were dated 2024-01-02 03:04:06 and made 0644 on Unix.
    TempDir out;
    RunExtract(FixturesDir() / "zoo" / "zoo210_lzw.zoo", out.path());
    struct stat st {};
    ASSERT_EQ(::stat((out.path() / "sub" / "nested.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    struct tm tm {};
    localtime_r(&st.st_mtime, &tm);
    EXPECT_EQ(tm.tm_year + 1900, 2024);
    EXPECT_EQ(tm.tm_mon + 1, 1);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 3);
    EXPECT_EQ(tm.tm_min, 4);
    EXPECT_EQ(tm.tm_sec, 6);
}

// --- archives built here ----------------------------------------------------

struct BuiltCase {
    // The case label, shown through SCOPED_TRACE when a check fails.
    const char* what;
    // The whole archive, written verbatim under fileName in a fresh temp dir.
    std::string bytes;
    const char* fileName;
    std::vector<std::string> listed;  // names (ShowEmptyDirs off)
    int listError;                    // 0: the listing is clean
    std::map<std::string, std::string> files;  // what extraction leaves
    std::vector<int> errors;          // codes extraction reports (any order)
    int failed = 0;                   // entries ended with CRC_PASS false
};

// Drops the last n bytes. Callers keep n no larger than s.size(). For example, Cut(good, 50)
// removes the last 50 bytes of the one-entry ZOO archive, which lie inside the 56 bytes from the
// end entry on, so a's data stays whole.
std::string Cut(const std::string& s, std::size_t n) { return s.substr(0, s.size() - n); }

std::vector<BuiltCase> ArcCases() {
    // The 400 "row N\r\n" lines come to 10*7 + 90*8 + 300*9 = 3490 bytes of repetitive text for
    // the packing methods to work on.
    const std::string hello = "hello, world\r\n";
    const std::string text = [] {
        std::string t;
        for (int i = 0; i < 400; ++i) t += "row " + std::to_string(i) + "\r\n";
        return t;
    }();
    const ArcEntry a = ArcPacked(2, "A.TXT", hello);
    const ArcEntry b = ArcPacked(6, "B.TXT", text);
    // The data stays intact and only the CRC is off by one bit, so extraction must end BAD.TXT as
    // failed and leave no file for it.
    ArcEntry bad = a;
    bad.name = "BAD.TXT";
    bad.crc ^= 1;
    // Packed as method 2 and then relabelled, so the header claims methods 10 and 11 for data no
    // such method produced. In the .pak case both entries are refused with one code each.
    ArcEntry pak10 = ArcPacked(2, "C.DAT", "crushed?");
    pak10.method = 10;
    ArcEntry pak11 = pak10;
    pak11.method = 11;
    pak11.name = "D.DAT";
    ArcEntry unknown = a;
    unknown.method = 20;
    unknown.name = "U.DAT";
    // The two-byte end mark. The first case shows that headers after it are neither listed nor
    // extracted.
    const std::string end("\x1A\x00", 2);
    // ArcHeader returns the header followed by the packed data, with no end mark. That is why the
    // cut cases below differ: dropping packed.size()+3 bytes leaves a header three bytes short,
    // while dropping 10 keeps the header whole and cuts only the data.
    auto entries = [](std::initializer_list<ArcEntry> es) {
        std::string s;
        for (const auto& e : es) s += ArcHeader(e);
        return s;
    };
    // In the folder case, each end record closes the innermost open folder: A.TXT sits under
    // DIR/SUB, B.TXT under DIR, and BAD.TXT at the top after the second end. A stray end record
    // with no folder open is passed over. When only the data is cut, B.TXT is still listed but
    // ends failed with no file.
    return {
        {"nothing after the end mark", entries({a}) + end + entries({b}) + end, "t.arc", {"A.TXT"}, 0,
         {{"A.TXT", hello}}, {}},
        {"methods 1 to 7 side by side", ArcArchive({ArcPacked(1, "M1", text), ArcPacked(3, "M3", text),
                                                     ArcPacked(5, "M5", text), ArcPacked(6, "M6", text),
                                                     ArcPacked(7, "M7", text), a}),
         "t.arc", {"M1", "M3", "M5", "M6", "M7", "A.TXT"}, 0,
         {{"M1", text}, {"M3", text}, {"M5", text}, {"M6", text}, {"M7", text}, {"A.TXT", hello}}, {}},
        {"folders name their entries and end where 31 says", ArcFolder("DIR") + ArcFolder("SUB") + entries({a}) +
                                                                  ArcEndFolder() + entries({b}) + ArcEndFolder() +
                                                                  entries({bad}) + end,
         "t.arc", {"DIR/SUB/A.TXT", "DIR/B.TXT", "BAD.TXT"}, 0, {{"DIR/SUB/A.TXT", hello}, {"DIR/B.TXT", text}},
         {}, 1},
        {"an end of folder with no folder open", entries({a}) + ArcEndFolder() + entries({b}) + end, "t.arc",
         {"A.TXT", "B.TXT"}, 0, {{"A.TXT", hello}, {"B.TXT", text}}, {}},
        {"the file ends right behind an entry", entries({a, b}), "t.arc", {"A.TXT", "B.TXT"}, 0,
         {{"A.TXT", hello}, {"B.TXT", text}}, {}},
        {"a header without its mark", entries({a}) + "garbage here" + entries({b}) + end, "t.arc", {"A.TXT"}, 25114,
         {{"A.TXT", hello}}, {25114}},
        {"an unknown header type", entries({a}) + std::string("\x1A\x40", 2) + std::string(40, 'x'), "t.arc",
         {"A.TXT"}, 25114, {{"A.TXT", hello}}, {25114}},
        {"a header cut off", entries({a}) + Cut(ArcHeader(b), b.packed.size() + 3), "t.arc", {"A.TXT"}, 25176,
         {{"A.TXT", hello}}, {25176}},
        {"data cut off", entries({a}) + Cut(ArcHeader(b), 10), "t.arc", {"A.TXT", "B.TXT"}, 25176, {{"A.TXT", hello}},
         {25176}, 1},
        {"an unknown method is listed and refused", entries({a, unknown}) + end, "t.arc", {"A.TXT", "U.DAT"}, 0,
         {{"A.TXT", hello}}, {25326}},
        {"a bad CRC leaves no file", entries({bad, a}) + end, "t.arc", {"BAD.TXT", "A.TXT"}, 0, {{"A.TXT", hello}},
         {}, 1},
        {"PAK: methods 10 and 11 refused, the rest extracted", ArcArchive({pak10, a, pak11}), "t.pak",
         {"C.DAT", "A.TXT", "D.DAT"}, 0, {{"A.TXT", hello}}, {25326, 25326}},
    };
}

// Extracts with the third argument false, the same setting under which the folder test makes no
// empty folders. Error codes are compared as sorted lists, so their order is free but duplicates
// count; the PAK case needs its code twice. extracted must equal the number of files left, so
// failed entries never count as extracted.
void RunBuilt(const BuiltCase& c) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path archive = dir / c.fileName;
    WriteFile(archive, c.bytes);
    const Listed l = List(archive);
    // However badly damaged, the bytes must still be detected as a type that supports extraction,
    // so the damage is reported by that format's walk.
    EXPECT_TRUE(kv::FormatCan(l.type, kv::fcExtract)) << kv::ArcTypeName(l.type);
    EXPECT_EQ(l.names, c.listed);
    // A damaged listing must fail with exactly one code, after naming every entry it read before
    // the damage.
    if (c.listError) {
        EXPECT_FALSE(l.ok);
        EXPECT_EQ(l.errors, std::vector<int>{c.listError});
    } else {
        EXPECT_TRUE(l.ok);
        EXPECT_TRUE(l.errors.empty()) << l.errors.front();
    }
    const fs::path out = dir / "out";
    const Outcome o = RunExtract(archive, out, false);
    EXPECT_EQ(FilesBelow(out), c.files);
    auto errors = o.errors;
    std::sort(errors.begin(), errors.end());
    auto want = c.errors;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(errors, want);
    EXPECT_EQ(o.Failed(), c.failed);
    EXPECT_EQ(o.extracted, static_cast<int>(c.files.size()));
}

TEST(ArcZooArchives, ArcWalksAndDamage) {
    for (const BuiltCase& c : ArcCases()) RunBuilt(c);
}

// All ten entries carry the method-2 data of "x" and are then relabelled 2 to 11, so only the
// header byte differs. Rotating by 8 gives the order 10, 11, 2, ..., 9.
TEST(ArcZooArchives, PakShowsItsOwnMethodNames) {
    TempDir dir;
    std::vector<ArcEntry> es;
    for (int m : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) {
        ArcEntry e = ArcPacked(2, "F" + std::to_string(m), "x");
        e.method = m;
        es.push_back(e);
    }
    const std::vector<std::string> pak = {"Stored",  "RLE",     "Squeezed", "FixedLen", "FixedLen",
                                          "FixedLen", "Varible", "Varible",  "Crushed",  "Distill"};
    const std::vector<std::string> arc = {"Stored",   "Packed", "Squeezed", "Crunched", "Crunched",
                                          "Squashed", "Pack10", "Pack11",   "Pack12",   "Stored"};
    // The first header decides: 1A 0A is PAK.
    std::rotate(es.begin(), es.begin() + 8, es.end());
    WriteFile(dir / "x.pak", ArcArchive(es));
    Listed l = List(dir / "x.pak");
    EXPECT_EQ(l.type, kv::atPak);
    // The expected names follow the same rotation: Crushed, Distill, then Stored through Varible.
    std::vector<std::string> want(pak.begin() + 8, pak.end());
    want.insert(want.end(), pak.begin(), pak.begin() + 8);
    EXPECT_EQ(l.methods, want);
    // The same headers after a stored entry are ARC.
    es.insert(es.begin(), ArcPacked(2, "FIRST", "y"));
    WriteFile(dir / "x.arc", ArcArchive(es));
    l = List(dir / "x.arc");
    EXPECT_EQ(l.type, kv::atArc);
    // With FIRST in front, the eleven expected names are Stored, Pack12, Stored, Stored, Packed,
    // Squeezed, Crunched, Crunched, Squashed, Pack10, Pack11.
    want.assign(arc.begin() + 8, arc.end());
    want.insert(want.end(), arc.begin(), arc.begin() + 8);
    want.insert(want.begin(), "Stored");
    EXPECT_EQ(l.methods, want);
}

// EMPTY is opened and closed at once, so DIR is a top-level folder and its entry lists as
// DIR/A.TXT. Each folder is listed ahead of its entries with the method "<Dir>".
TEST(ArcZooArchives, FoldersShowWithShowEmptyDirsAndAreMadeOnRequest) {
    TempDir dir;
    const std::string bytes = ArcFolder("EMPTY") + ArcEndFolder() + ArcFolder("DIR") +
                              ArcHeader(ArcPacked(2, "A.TXT", "a")) + ArcEndFolder() + std::string("\x1A\x00", 2);
    WriteFile(dir / "f.arc", bytes);
    const Listed l = List(dir / "f.arc", true);
    EXPECT_EQ(l.names, (std::vector<std::string>{"EMPTY/", "DIR/", "DIR/A.TXT"}));
    EXPECT_EQ(l.methods[0], "<Dir>");
    const Outcome o = RunExtract(dir / "f.arc", dir / "out", true);
    EXPECT_TRUE(fs::is_directory(dir / "out" / "EMPTY"));
    EXPECT_EQ(ReadFile(dir / "out" / "DIR" / "A.TXT"), "a");
    // With false, no folder without files is made, and only A.TXT counts as extracted.
    const Outcome flat = RunExtract(dir / "f.arc", dir / "flat", false);
    EXPECT_FALSE(fs::exists(dir / "flat" / "EMPTY"));
    EXPECT_EQ(flat.extracted, 1);
}

// The deleted old a.txt comes first, so passing over it is what makes the listed and extracted
// a.txt hold hello. The climbing folders are listed as given, with backslashes shown as '/', but
// refused at extraction with one code and one failure each. a.txt after them is still written.
std::vector<BuiltCase> ZooCases() {
    const std::string hello = "hello, zoo\n";
    const ZooEntry a = ZooStored("a.txt", hello);
    ZooEntry old = ZooStored("a.txt", "old version\n");
    old.deleted = true;
    ZooEntry nested = ZooStored("nested.txt", "deep\n");
    nested.folder = "sub/deeper";
    ZooEntry longName = ZooStored("longna~1.txt", "long\n");
    longName.longName = "a rather long name.text";
    ZooEntry typeOne = ZooStored("one.txt", "type one\n");
    typeOne.type = 1;
    ZooEntry up = ZooStored("evil.txt", "evil\n");
    up.folder = "../..";
    ZooEntry dosUp = ZooStored("evil2.txt", "evil\n");
    dosUp.folder = "..\\..\\x";
    ZooEntry m3 = ZooStored("m3.bin", "x");
    m3.method = 3;
    ZooEntry bad = ZooStored("bad.txt", hello);
    bad.crc ^= 0x100;
    const std::string good = ZooArchive({a});
    // Offsets in the one-entry archive: its entry at 42, the end entry after its data.
    const std::size_t endEntry = good.size() - 56;
    std::string minus = good;
    // Flipping the low bit of byte 28 must leave the listing empty with a single code, and nothing
    // extracted.
    minus[28] ^= 1;
    std::string loop = ZooArchive({a, nested});
    {
        // The second entry's next offset points back at the first.
        const std::size_t second = loop.find("nested.txt") - 38;
        // Writes 42, the first entry's offset, as four little-endian bytes into the second entry's
        // next offset. The walk must list each entry once and then stop with a code rather than go
        // round again; extraction still writes both files.
        loop[second + 6] = 42;
        loop[second + 7] = loop[second + 8] = loop[second + 9] = 0;
    }
    std::string past = good;
    // Sets the two low bytes of the first entry's next offset to F0 FF, sending the chain beyond
    // the file's end after a.txt.
    past[42 + 6] = '\xF0';
    past[42 + 7] = '\xFF';
    std::string noTag = good;
    // Inverting the first byte of the end entry destroys its tag, so the walk fails after listing
    // a.txt.
    noTag[endEntry] ^= 0xFF;
    // The first of two entries points at data past the end; the chain goes on.
    std::string dataPast = ZooArchive({a, nested});
    dataPast[42 + 13] = '\x7F';
    return {
        {"deleted entries are passed over", ZooArchive({old, a}), "t.zoo", {"a.txt"}, 0, {{"a.txt", hello}}, {}},
        {"a folder and a long name", ZooArchive({nested, longName, typeOne}), "t.zoo",
         {"sub/deeper/nested.txt", "a rather long name.text", "one.txt"}, 0,
         {{"sub/deeper/nested.txt", "deep\n"}, {"a rather long name.text", "long\n"}, {"one.txt", "type one\n"}}, {}},
        {"folders that climb out", ZooArchive({up, dosUp, a}), "t.zoo", {"../../evil.txt", "../../x/evil2.txt", "a.txt"},
         0, {{"a.txt", hello}}, {25245, 25245}, 2},
        {"offsets that do not agree", minus, "t.zoo", {}, 25114, {}, {25114}},
        {"a chain that comes back", loop, "t.zoo", {"a.txt", "sub/deeper/nested.txt"}, 25114,
         {{"a.txt", hello}, {"sub/deeper/nested.txt", "deep\n"}}, {25114}},
        {"a chain that leaves the file", past, "t.zoo", {"a.txt"}, 25176, {{"a.txt", hello}}, {25176}},
        {"an entry without its tag", noTag, "t.zoo", {"a.txt"}, 25114, {{"a.txt", hello}}, {25114}},
        {"data past the end", dataPast, "t.zoo", {"a.txt", "sub/deeper/nested.txt"}, 25176,
         {{"sub/deeper/nested.txt", "deep\n"}}, {25176}, 1},
        {"the chain's end cut off", Cut(good, 50), "t.zoo", {"a.txt"}, 25176, {{"a.txt", hello}}, {25176}},
        {"a method above 2", ZooArchive({m3, a}), "t.zoo", {"m3.bin", "a.txt"}, 0, {{"a.txt", hello}}, {25326}},
        {"a bad CRC leaves no file", ZooArchive({bad, a}), "t.zoo", {"bad.txt", "a.txt"}, 0, {{"a.txt", hello}}, {},
         1},
    };
}

TEST(ArcZooArchives, ZooWalksAndDamage) {
    for (const BuiltCase& c : ZooCases()) RunBuilt(c);
}

// An entry without a comment must list as "", not as the file's opening bytes. The second
// ReadArchiveComment reuses the string that still holds the first comment, so a true result with
// no archive comment must overwrite it with "".
TEST(ArcZooArchives, ZooComments) {
    TempDir dir;
    ZooEntry a = ZooStored("a.txt", "a");
    a.comment = "about a";
    const ZooEntry b = ZooStored("b.txt", "b");
    WriteFile(dir / "c.zoo", ZooArchive({a, b}, "the archive's comment"));
    const Listed l = List(dir / "c.zoo");
    // Position 0 is no comment: b's must not be the file's first bytes.
    EXPECT_EQ(l.comments, (std::vector<std::string>{"about a", ""}));
    std::string comment;
    ASSERT_TRUE(kv::zoo::ReadArchiveComment((dir / "c.zoo").string(), comment));
    EXPECT_EQ(comment, "the archive's comment");
    WriteFile(dir / "none.zoo", ZooArchive({b}));
    ASSERT_TRUE(kv::zoo::ReadArchiveComment((dir / "none.zoo").string(), comment));
    EXPECT_EQ(comment, "");
}

// The target sits two levels below dir, so a path climbing one or two levels would still land
// where FilesBelow(dir / "a") or the UP.TXT check sees it. Each entry's content is its own name.
// ROOT.TXT therefore proves that the leading backslash was dropped and the file kept inside the
// target, while the two climbing names and UP3.TXT under ".." make up the three failures.
TEST(ArcZooArchives, HostileArcNamesStayInsideTheTarget) {
    TempDir dir;
    const fs::path target = dir / "a" / "target";
    std::string bytes;
    for (const char* name : {"..\\UP.TXT", "../UP2.TXT", "\\ROOT.TXT"}) bytes += ArcHeader(ArcPacked(2, name, name));
    // A folder named ".." puts its entries above the target.
    bytes += ArcFolder("..") + ArcHeader(ArcPacked(2, "UP3.TXT", "3")) + ArcEndFolder();
    bytes += ArcHeader(ArcPacked(2, "OK.TXT", "ok")) + std::string("\x1A\x00", 2);
    WriteFile(dir / "h.arc", bytes);
    const Outcome o = RunExtract(dir / "h.arc", target);
    EXPECT_TRUE(o.HasError(kv::E_INVALIDNAME));
    EXPECT_EQ(o.Failed(), 3);
    const std::map<std::string, std::string> want = {{"ROOT.TXT", "\\ROOT.TXT"}, {"OK.TXT", "ok"}};
    EXPECT_EQ(FilesBelow(target), want);
    EXPECT_EQ(FilesBelow(dir / "a").size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "UP.TXT"));
}

}  // namespace
