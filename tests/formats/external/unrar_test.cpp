// TUnRar through the decoder library: the real archives of other programs
// extract and test to their manifest (RAR 2.9 and RAR 5, solid, stored,
// volume sets, a self-extractor, Unicode names, links); what the library
// cannot decode fails with its reason and leaves nothing; hostile names and
// links stay inside the target; damaged and cut archives fail without
// touching the file they were to replace; without the library nothing is
// touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "engine/errors.h"
#include "formats/external/external_test_util.h"
#include "formats/external/library_loader.h"
#include "formats/external/unrar.h"

using namespace kvtest;
using namespace kvtest::ext;

namespace {

// Collects what one TUnRar run reported through its handlers: the count Extract or Test returned,
// each error code in the order it came, each OnEnd name with its pass flag, and how many times a
// next volume was asked for.
struct Outcome {
    int extracted = 0;
    std::vector<int> errors;
    std::vector<std::pair<std::string, bool>> ends;
    int volumesAsked = 0;
    // True when the code appears anywhere in errors. Order and repeats don't matter.
    bool Has(int code) const { return std::find(errors.begin(), errors.end(), code) != errors.end(); }
    // Counts the OnEnd reports whose flag is false. An entry reported twice counts twice, and
    // Passed below counts the true ones the same way.
    int Failed() const {
        int n = 0;
        for (const auto& e : ends) n += !e.second;
        return n;
    }
    int Passed() const {
        int n = 0;
        for (const auto& e : ends) n += e.second;
        return n;
    }
};

// Builds a fresh TUnRar for one archive with every name matched by default, stored folders created
// and all handlers writing into the returned Outcome. The library is replaced only when lib is
// non-null. When test is true, Test runs instead of Extract, and its result goes into extracted.
Outcome RunRar(const fs::path& archive, const fs::path& out, bool test = false, kv::TRarLibrary* lib = nullptr,
            std::vector<std::string> spec = {"*"}) {
    Outcome r;
    kv::TUnRar un;
    if (lib) un.SetLibrary(lib);
    un.SetArchiveFile(archive.string());
    un.SetExtractDir(out.string());
    un.FileSpec = std::move(spec);
    un.CreateStoredDirs = true;
    // The handlers capture r by reference, which holds only because un and its handlers end inside
    // this call.
    un.OnError = [&r](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.errors.push_back(code);
    };
    un.OnEnd = [&r](kv::TDuvAvimon*, const std::string& name, bool pass) { r.ends.emplace_back(name, pass); };
    // A volume that is not on disk cancels the request, so a missing part ends the run with an
    // error instead of waiting. volumesAsked counts every request, found or not.
    un.OnNextVolume = [&r](kv::TDuvAvimon*, std::string&, int, bool exists, bool& cancel) {
        ++r.volumesAsked;
        if (!exists) cancel = true;
    };
    r.extracted = test ? un.Test() : un.Extract();
    return r;
}

// Everything below dir: name -> content (links as "-> target").
std::map<std::string, std::string> Below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    // symlink_status looks at the link itself, so a link is recorded by its text and is never read
    // through. Entries that are neither links nor regular files, such as folders, are skipped, so
    // empty folders leave no trace in the map.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto st = fs::symlink_status(e.path());
        const std::string rel = e.path().lexically_relative(dir).string();  // links not followed
        if (fs::is_symlink(st))
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (fs::is_regular_file(st))
            out[rel] = ReadFile(e.path());
    }
    return out;
}

// Always eight lowercase hex digits, zero padded, so 0x88814e3 gives "088814e3". The 9-byte buffer
// holds them and the terminator.
std::string Hex(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Reduces content to the manifest form "size crc", so 20 bytes give "20 bec8a242". Text that
// starts with "-> " passes unchanged because Below writes links that way.
std::string Digest(const std::string& content) {
    if (content.rfind("-> ", 0) == 0) return content;
    return std::to_string(content.size()) + " " + Hex(Crc32Of(content, 0, content.size()));
}

using Manifest = std::map<std::string, std::string>;

// The three files held by most of the fixtures, by size and CRC-32. The Cyrillic name checks that
// a non-ASCII name comes out under its own path.
const Manifest kThree = {
    {"exe/test.exe", "45056 cfb109c8"},
    {"jpg/test.jpg", "40372 088814e3"},
    {"тест.txt", "15498 9bd160fa"},
};

// --- hand-made RAR 1.5-4.x archives of stored entries ------------------------

struct Block {
    // host fills the host byte and attr the attribute word, where 0100644 makes a regular file and
    // 0120777 a link whose target is data. flags are ORed into the header flags. badCrc flips the
    // lowest bit of the stored data CRC, so only the data check fails while the header stays
    // valid.
    std::string name;
    std::string data;
    std::uint8_t host = 3;
    std::uint32_t attr = 0100644;
    std::uint16_t flags = 0;
    bool badCrc = false;
};

// Writes the signature, a 13-byte main header, then one stored file header per block followed by
// its data (packed size equals unpacked size), then a 7-byte end block. Each header's first two
// bytes hold the low 16 bits of a CRC-32 over the rest of that header.
std::string Rar4(const std::vector<Block>& blocks) {
    std::string a("Rar!\x1A\x07\x00", 7);
    std::string main(13, '\0');
    main[2] = 0x73;
    Put16(main, 5, 13);
    // The CRC spans bytes 2 to 12, 11 bytes, because bytes 0 and 1 hold the CRC itself.
    Put16(main, 0, static_cast<std::uint16_t>(Crc32Of(main, 2, 11) & 0xFFFF));
    a += main;
    for (const Block& b : blocks) {
        std::string h(32, '\0');
        h[2] = 0x74;
        Put16(h, 3, static_cast<std::uint16_t>(0x8000 | b.flags));
        // The header size counts the 32 fixed bytes plus the name, so "ok.txt" gives 38.
        Put16(h, 5, static_cast<std::uint16_t>(32 + b.name.size()));
        Put32(h, 7, static_cast<std::uint32_t>(b.data.size()));
        Put32(h, 11, static_cast<std::uint32_t>(b.data.size()));
        h[15] = static_cast<char>(b.host);
        Put32(h, 16, Crc32Of(b.data, 0, b.data.size()) ^ (b.badCrc ? 1u : 0u));
        Put32(h, 20, 0x5A2E5C21);  // 2025-01-14 11:33:02
        h[24] = 29;
        h[25] = 0x30;
        Put16(h, 26, static_cast<std::uint16_t>(b.name.size()));
        Put32(h, 28, b.attr);
        h += b.name;
        // The CRC is written last, after the name was appended, because it covers the name too.
        Put16(h, 0, static_cast<std::uint16_t>(Crc32Of(h, 2, h.size() - 2) & 0xFFFF));
        a += h + b.data;
    }
    std::string end(7, '\0');
    end[2] = 0x7B;
    Put16(end, 3, 0x4000);
    Put16(end, 5, 7);
    Put16(end, 0, static_cast<std::uint16_t>(Crc32Of(end, 2, 5) & 0xFFFF));
    return a + end;
}

// Each fixture is extracted into a folder of its own and must yield exactly its manifest with no
// failed entry. Test on the same archive must then report no error and no failure, at least one
// pass per manifest file, and must not create the folder it was given.
TEST(UnRar, FixturesExtractAndTestToTheirManifest) {
    KV_REQUIRE_FIXTURES();
    // Puts p in front of every name, for the fixture whose files sit inside a folder.
    auto prefixed = [](const std::string& p, const Manifest& m) {
        Manifest out;
        for (const auto& [k, v] : m) out[p + k] = v;
        return out;
    };
    const std::vector<std::pair<const char*, Manifest>> table = {
        {"rar/Rar.rar", kThree},
        {"rar/Rar4.rar", kThree},
        {"rar/Rar.none.rar", kThree},
        {"rar/Rar5.rar", kThree},
        {"rar/Rar5.none.rar", kThree},
        {"rar/Rar5.solid.rar", kThree},
        {"rar/Rar5.multi.part01.rar", kThree},
        {"rar/Rar.multi.solid.part01.rar", prefixed("Rar.multi.solid/", kThree)},
        {"rar/libarchive_test_read_format_rar.rar",
         {{"test.txt", "20 bec8a242"}, {"testdir/test.txt", "20 bec8a242"}, {"testlink", "-> test.txt"}}},
        {"rar/libarchive_test_read_format_rar_compress_best.rar",
         {{"LibarchiveAddingTest.html", "20111 5e05a663"},
          {"testdir/LibarchiveAddingTest.html", "20111 5e05a663"},
          {"testdir/test.txt", "20 bec8a242"},
          {"testlink", "-> LibarchiveAddingTest.html"}}},
        {"rar/libarchive_test_read_format_rar_sfx.exe",
         {{"test.txt", "16 97d612f1"}, {"testdir/test.txt", "16 97d612f1"}, {"testshortcut.lnk", "441 5b5cd737"}}},
        {"rar/libarchive_test_read_format_rar_unicode.rar",
         {{"abcdefghijklmnopqrsテスト.txt", "16 15b6d005"},
          {"表だよ/ファイル", "-> 漢字長いファイル名long-filename-in-漢字.txt"},
          {"表だよ/新しいフォルダ/新規テキスト ドキュメント.txt", "0 00000000"},
          {"表だよ/漢字長いファイル名long-filename-in-漢字.txt", "5 426f9ddc"}}},
        {"rar/libarchive_test_read_format_rar5_multiple_files_solid.rar",
         {{"test1.bin", "4096 7e13b2c6"},
          {"test2.bin", "4096 f166afcb"},
          {"test3.bin", "4096 9fb123d9"},
          {"test4.bin", "4096 10c43ed4"}}},
        {"rar/libarchive_test_read_format_rar5_stored.rar", {{"helloworld.txt", "29 95a043b4"}}},
    };
    TempDir dir;
    int n = 0;
    for (const auto& [rel, manifest] : table) {
        SCOPED_TRACE(rel);
        // A separate folder per fixture (x0, x1, ...) keeps one archive's files out of the next
        // one's manifest.
        const fs::path out = dir / ("x" + std::to_string(n++));
        const Outcome r = RunRar(Fixture(rel), out);
        // gtest builds the message only when the check fails, that is when errors holds a code, so
        // front() always has an element.
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        Manifest got;
        for (const auto& [name, content] : Below(out)) got[name] = Digest(content);
        EXPECT_EQ(got, manifest);
        for (const auto& e : r.ends) EXPECT_TRUE(e.second) << e.first;

        const Outcome t = RunRar(Fixture(rel), out / "unused", true);
        EXPECT_TRUE(t.errors.empty());
        EXPECT_EQ(t.Failed(), 0);
        EXPECT_GE(t.Passed(), static_cast<int>(manifest.size()));
        EXPECT_FALSE(fs::exists(out / "unused"));
    }
}

// Only test3.bin is selected from a solid archive. Exactly that one file must appear, the count
// must be 1 and the digest must be right.
TEST(UnRar, SelectedEntriesOfASolidArchiveComeOutAlone) {
    KV_REQUIRE_FIXTURES();
    TempDir dir;
    const Outcome r = RunRar(Fixture("rar/libarchive_test_read_format_rar5_multiple_files_solid.rar"), dir / "out", false,
                          nullptr, {"test3.bin"});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.extracted, 1);
    const auto files = Below(dir / "out");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(Digest(files.at("test3.bin")), "4096 9fb123d9");
}

// What the library cannot decode is failed with the reason, and nothing of
// it is written.
TEST(UnRar, UndecodableEntriesFailWithTheirReason) {
    KV_REQUIRE_FIXTURES();
    struct Case {
        const char* rel;
        int code;
        int failed;
    };
    // Each case gives an error code that must appear and how many OnEnd reports must fail. The
    // case with enciphered headers expects 0 failures, so none of its entries reaches an end
    // report.
    const std::vector<Case> table = {
        {"rar/Rar5.encrypted_filesOnly.rar", kv::E_UNSUPPORTEDMETHOD, 3},  // no RAR deciphering
        {"rar/Rar2.rar", kv::E_INVALIDARC, 3},                             // RAR 2.0 compression
        {"rar/Rar15.rar", kv::E_INVALIDARC, 3},                            // RAR 1.5 compression
        {"rar/Rar.Encrypted.rar", kv::E_INVALIDARC, 0},                    // headers enciphered
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : table) {
        SCOPED_TRACE(c.rel);
        const fs::path out = dir / ("x" + std::to_string(n++));
        const Outcome r = RunRar(Fixture(c.rel), out);
        EXPECT_TRUE(r.Has(c.code));
        // Nothing may be left in the folder, not even an empty or partial file.
        EXPECT_TRUE(Below(out).empty());
        EXPECT_EQ(r.Failed(), c.failed);
    }
}

TEST(UnRar, WithoutTheLibraryNothingIsTouched) {
    KV_REQUIRE_FIXTURES();
    TempDir dir;
    fs::create_directories(dir / "nolib");
    // A library pointed at an empty folder must report itself absent. Both Extract and Test must
    // then give exactly the one error 25260, extract nothing and not create out.
    kv::TRarLibrary none((dir / "nolib").string());
    ASSERT_FALSE(none.Present());
    for (bool test : {false, true}) {
        const Outcome r = RunRar(Fixture("rar/Rar5.rar"), dir / "out", test, &none);
        EXPECT_EQ(r.errors, std::vector<int>{25260});
        EXPECT_EQ(r.extracted, 0);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    // The directory reader needs no library.
    EXPECT_EQ(List(Fixture("rar/Rar5.rar")).entries.size(), 3u);
}

TEST(UnRar, HostileNamesAndLinksStayInsideTheTarget) {
    TempDir dir;
    // Seven stored entries: three names that climb up or are absolute, two links that point
    // outside, and a good file with a link to it. The target is two folders deep, so a climb of
    // one or two ".." still lands inside dir, where the scan below sees it.
    WriteFile(dir / "a.rar", Rar4({
                                 {"../up.txt", "climbing"},
                                 {"/abs.txt", "absolute"},
                                 {"d/../../up2.txt", "climbing too"},
                                 {"out", "../../outside", 3, 0120777},
                                 {"abs", "/etc/passwd", 3, 0120777},
                                 {"ok.txt", "fine"},
                                 {"in", "ok.txt", 3, 0120777},
                             }));
    const fs::path target = dir / "deep" / "target";
    const Outcome r = RunRar(dir / "a.rar", target);
    EXPECT_TRUE(r.Has(kv::E_INVALIDNAME));
    // Outside the target only the archive is there.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        const fs::path p = e.path();
        if (p == dir / "a.rar" || p == dir / "deep") continue;
        const std::string rel = p.lexically_relative(target).string();
        EXPECT_NE(rel.rfind("..", 0), 0u) << p;
    }
    const auto files = Below(target);
    // at() throws when the name is absent, and gtest counts that as a failure.
    EXPECT_EQ(files.at("ok.txt"), "fine");
    EXPECT_EQ(files.at("in"), "-> ok.txt");
    // Links that lead out of the target, whether relative or absolute, are not created at all,
    // while the link to ok.txt is.
    EXPECT_EQ(files.count("out"), 0u);
    EXPECT_EQ(files.count("abs"), 0u);
    // Names that the gate cleans come out below the target, nowhere else.
    for (const auto& [name, content] : files) EXPECT_TRUE(name.find("..") == std::string::npos) << name;
}

// A damaged entry fails, leaves nothing that looks good and keeps the file
// it was to replace; the good entries beside it come out.
TEST(UnRar, DamagedDataKeepTheFileTheyWereToReplace) {
    TempDir dir;
    // bad.txt carries a wrong data CRC, and a file of that name already holds other text. The run
    // must report 25116 and extract only good.txt. The old bad.txt must stay as it was and no
    // third file may appear.
    WriteFile(dir / "a.rar", Rar4({{"bad.txt", "new but damaged", 3, 0100644, 0, true}, {"good.txt", "good"}}));
    WriteFile(dir / "out" / "bad.txt", "the user's file");
    const Outcome r = RunRar(dir / "a.rar", dir / "out");
    EXPECT_TRUE(r.Has(25116));
    EXPECT_EQ(r.extracted, 1);
    const auto files = Below(dir / "out");
    EXPECT_EQ(files.size(), 2u);
    EXPECT_EQ(files.at("bad.txt"), "the user's file");
    EXPECT_EQ(files.at("good.txt"), "good");
}

TEST(UnRar, DamagedAndCutFixturesFailWithoutAFileThatLooksGood) {
    KV_REQUIRE_FIXTURES();
    const std::string whole = ReadFile(Fixture("rar/Rar5.rar"));
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // One byte in the middle is XORed with 0x55. The other cases are the first half and cuts at 20
    // bytes, 100 bytes and the size minus 1000, which needs a fixture longer than 1000 bytes.
    std::string flipped = whole;
    flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x55);
    std::vector<Case> cases = {{"flipped", flipped}, {"half", whole.substr(0, whole.size() / 2)}};
    for (std::size_t cut : {std::size_t{20}, std::size_t{100}, whole.size() - 1000}) cases.push_back({"cut", whole.substr(0, cut)});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bytes.size()));
        // Each case gets its own archive and output folder. n grows once per case, on the next
        // line.
        const fs::path a = dir / ("a" + std::to_string(n) + ".rar");
        const fs::path out = dir / ("out" + std::to_string(n++));
        WriteFile(a, c.bytes);
        const Outcome r = RunRar(a, out);
        EXPECT_FALSE(r.errors.empty());
        // Whatever is there is one of the archive's files, whole.
        for (const auto& [name, content] : Below(out)) {
            // The ASSERT ends the test at the first unknown name, so at() on the next line only
            // sees names in kThree.
            ASSERT_TRUE(kThree.count(name)) << name;
            EXPECT_EQ(Digest(content), kThree.at(name)) << name;
        }
    }
}

TEST(UnRar, AMissingVolumeFailsTheFileThatNeedsIt) {
    KV_REQUIRE_FIXTURES();
    TempDir dir;
    // Parts 1, 2, 3, 5 and 6 are copied and part 4 is left out. Extracting from part01 must ask
    // for at least one volume and report an error, and any file that appears must be whole.
    for (int i : {1, 2, 3, 5, 6}) {
        const std::string n = "Rar5.multi.part0" + std::to_string(i) + ".rar";
        fs::copy_file(Fixture("rar/" + n), dir / n);
    }
    const Outcome r = RunRar(dir / "Rar5.multi.part01.rar", dir / "out");
    EXPECT_FALSE(r.errors.empty());
    EXPECT_GE(r.volumesAsked, 1);
    for (const auto& [name, content] : Below(dir / "out")) {
        ASSERT_TRUE(kThree.count(name)) << name;
        EXPECT_EQ(Digest(content), kThree.at(name)) << name;
    }
    // The split file is never reported whole.
    for (const auto& e : r.ends) EXPECT_FALSE(e.second && e.first.find("test.exe") != std::string::npos);
}

}  // namespace
