// TUnACE through the decoder library: the real archives of another program
// extract and test to their manifest (ACE 1.0 compression, solid, stored,
// ACE 2.0 with its executable filter, a volume set); what the library
// cannot decode (enciphered files) fails with the reason and leaves
// nothing; hostile names stay inside the target; damaged data fail without
// touching the file they were to replace; without the library nothing is
// touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "engine/errors.h"
#include "formats/external/ace_headers.h"
#include "formats/external/external_test_util.h"
#include "formats/external/unace.h"

using namespace kvtest;
using namespace kvtest::ext;

namespace {

struct Outcome {
    int extracted = 0;
    std::vector<int> errors;
    std::vector<std::pair<std::string, bool>> ends;
    bool Has(int code) const { return std::find(errors.begin(), errors.end(), code) != errors.end(); }
    int Count(bool pass) const {
        int n = 0;
        for (const auto& e : ends) n += e.second == pass;
        return n;
    }
};

Outcome RunAce(const fs::path& archive, const fs::path& out, bool test = false, const std::string& libDir = {},
               std::vector<std::string> spec = {"*"}) {
    Outcome r;
    kv::TUnACE un;
    un.LibraryDir = libDir;
    un.SetArchiveFile(archive.string());
    un.SetExtractDir(out.string());
    un.FileSpec = std::move(spec);
    un.CreateStoredDirs = true;
    un.OnError = [&r](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.errors.push_back(code);
    };
    un.OnEnd = [&r](kv::TDuvAvimon*, const std::string& name, bool pass) { r.ends.emplace_back(name, pass); };
    un.OnNextVolume = [](kv::TDuvAvimon*, std::string&, int, bool exists, bool& cancel) { cancel = !exists; };
    r.extracted = test ? un.Test() : un.Extract();
    return r;
}

// Regular files below dir: name -> "size crc".
std::map<std::string, std::string> Digests(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!fs::is_regular_file(fs::symlink_status(e.path()))) continue;
        const std::string b = ReadFile(e.path());
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", Crc32Of(b, 0, b.size()));
        out[e.path().lexically_relative(dir).string()] = std::to_string(b.size()) + " " + crc;
    }
    return out;
}

std::map<std::string, std::string> Three(const std::string& text) {
    return {{"exe/test.exe", "45056 cfb109c8"}, {"jpg/test.jpg", "40372 088814e3"}, {text, "15498 9bd160fa"}};
}

// --- hand-made archives of stored files -------------------------------------

std::uint16_t HeaderCrc(const std::string& h) {
    return static_cast<std::uint16_t>(kv::ace::AceCrc(0xFFFFFFFFu, h.data() + 4, h.size() - 4) & 0xFFFF);
}

struct Stored {
    std::string name;
    std::string data;
    bool badCrc = false;
};

std::string AceArchive(const std::vector<Stored>& files) {
    std::string main(31, '\0');
    Put16(main, 2, 27);
    main.replace(7, 7, "**ACE**");
    main[14] = 20;
    main[15] = 20;
    main[16] = 3;
    Put16(main, 0, HeaderCrc(main));
    std::string a = main;
    for (const Stored& f : files) {
        std::string h(35, '\0');
        Put16(h, 2, static_cast<std::uint16_t>(31 + f.name.size()));
        h[4] = 1;
        Put16(h, 5, 0x0001);
        Put32(h, 7, static_cast<std::uint32_t>(f.data.size()));
        Put32(h, 11, static_cast<std::uint32_t>(f.data.size()));
        Put32(h, 15, 0x5A2E5C21);
        Put32(h, 19, 0x20);
        Put32(h, 23, ~(Crc32Of(f.data, 0, f.data.size()) ^ (f.badCrc ? 1u : 0u)));
        Put16(h, 33, static_cast<std::uint16_t>(f.name.size()));
        h += f.name;
        Put16(h, 0, HeaderCrc(h));
        a += h + f.data;
    }
    return a;
}

TEST(UnAce, FixturesExtractAndTestToTheirManifest) {
    KV_REQUIRE_FIXTURES();
    const std::vector<std::pair<const char*, std::map<std::string, std::string>>> table = {
        {"ace/Ace.method1.ace", Three("Tect.txt.txt")},
        {"ace/Ace.method1-solid.ace", Three("Tect.txt.txt")},
        {"ace/Ace.method2.ace", Three("Tect.txt.txt")},
        {"ace/Ace.method2-solid.ace", Three("Tect.txt.txt")},
        {"ace/Ace.store.ace", Three("Tect.txt.txt")},
        {"ace/Ace.store.split.ace", Three("Tect.txt")},
        {"ace/patool_t.ace", {{"t/t.txt", "2 3224b088"}}},
    };
    TempDir dir;
    int n = 0;
    for (const auto& [rel, manifest] : table) {
        SCOPED_TRACE(rel);
        const fs::path out = dir / ("x" + std::to_string(n++));
        const Outcome r = RunAce(Fixture(rel), out);
        EXPECT_TRUE(r.errors.empty()) << r.errors.front();
        EXPECT_EQ(Digests(out), manifest);
        EXPECT_EQ(r.Count(false), 0);
        const Outcome t = RunAce(Fixture(rel), out / "unused", true);
        EXPECT_TRUE(t.errors.empty());
        EXPECT_EQ(t.Count(false), 0);
        EXPECT_GE(t.Count(true), static_cast<int>(manifest.size()));
        EXPECT_FALSE(fs::exists(out / "unused"));
    }
}

// A file passed over in a solid archive is still decoded for the files
// after it, in both compressions (the executable one needs its filter).
TEST(UnAce, OneFileOfASolidArchiveComesOutAlone) {
    KV_REQUIRE_FIXTURES();
    TempDir dir;
    for (const char* rel : {"ace/Ace.method1-solid.ace", "ace/Ace.method2-solid.ace"}) {
        SCOPED_TRACE(rel);
        const fs::path out = dir / fs::path(rel).filename();
        for (const char* spec : {"*.txt", "*.jpg"}) {
            const Outcome r = RunAce(Fixture(rel), out, false, {}, {spec});
            EXPECT_TRUE(r.errors.empty());
            EXPECT_EQ(r.extracted, 1);
        }
        EXPECT_EQ(Digests(out), (std::map<std::string, std::string>{{"Tect.txt.txt", "15498 9bd160fa"},
                                                                   {"jpg/test.jpg", "40372 088814e3"}}));
    }
}

// Enciphered files fail before anything is written.
TEST(UnAce, UndecodableFilesFailWithTheirReason) {
    KV_REQUIRE_FIXTURES();
    TempDir dir;
    const Outcome r = RunAce(Fixture("ace/Ace.encrypted.ace"), dir / "out");
    EXPECT_TRUE(r.Has(kv::E_UNSUPPORTEDMETHOD));
    EXPECT_EQ(Digests(dir / "out"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(r.Count(false), 3);
}

TEST(UnAce, WithoutTheLibraryNothingIsTouched) {
    KV_REQUIRE_FIXTURES();
    TempDir dir;
    fs::create_directories(dir / "nolib");
    for (bool test : {false, true}) {
        const Outcome r = RunAce(Fixture("ace/Ace.store.ace"), dir / "out", test, (dir / "nolib").string());
        EXPECT_EQ(r.errors, std::vector<int>{25103});
        EXPECT_EQ(r.extracted, 0);
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    EXPECT_EQ(List(Fixture("ace/Ace.store.ace")).entries.size(), 3u);
}

TEST(UnAce, HostileNamesStayInsideAndDamagedDataKeepTheOldFile) {
    TempDir dir;
    WriteFile(dir / "a.ace", AceArchive({{"..\\up.txt", "climbing"},
                                         {"/abs.txt", "absolute"},
                                         {"d\\..\\..\\up2.txt", "climbing too"},
                                         {"bad.txt", "new but damaged", true},
                                         {"ok.txt", "fine"}}));
    const fs::path target = dir / "deep" / "target";
    WriteFile(target / "bad.txt", "the user's file");
    const Outcome r = RunAce(dir / "a.ace", target);
    EXPECT_TRUE(r.Has(kv::E_INVALIDNAME));
    EXPECT_TRUE(r.Has(kv::E_CRCERROR) || r.Count(false) >= 3);
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        const std::string rel = e.path().lexically_relative(target).string();
        if (e.path() == dir / "a.ace" || e.path() == dir / "deep") continue;
        EXPECT_NE(rel.rfind("..", 0), 0u) << e.path();
    }
    EXPECT_EQ(ReadFile(target / "bad.txt"), "the user's file");
    EXPECT_EQ(ReadFile(target / "ok.txt"), "fine");
}

TEST(UnAce, DamagedAndCutFixturesFailWithoutAFileThatLooksGood) {
    KV_REQUIRE_FIXTURES();
    const std::string whole = ReadFile(Fixture("ace/Ace.method1.ace"));
    std::vector<std::string> cases;
    for (std::size_t at : {whole.size() / 3, whole.size() / 2, whole.size() - 100}) {
        std::string b = whole;
        b[at] = static_cast<char>(b[at] ^ 0x5A);
        cases.push_back(b);
    }
    for (std::size_t cut : {std::size_t{40}, whole.size() / 2, whole.size() - 7}) cases.push_back(whole.substr(0, cut));
    TempDir dir;
    const auto three = Three("Tect.txt.txt");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const fs::path a = dir / ("a" + std::to_string(i) + ".ace");
        WriteFile(a, cases[i]);
        const Outcome r = RunAce(a, dir / ("out" + std::to_string(i)));
        EXPECT_TRUE(!r.errors.empty() || r.Count(false) > 0);
        for (const auto& [name, digest] : Digests(dir / ("out" + std::to_string(i)))) {
            ASSERT_TRUE(three.count(name)) << name;
            EXPECT_EQ(digest, three.at(name));
        }
    }
}

TEST(UnAce, AMissingVolumeFailsTheSplitFile) {
    KV_REQUIRE_FIXTURES();
    TempDir dir;
    fs::copy_file(Fixture("ace/Ace.store.split.ace"), dir / "set.ace");
    const Outcome r = RunAce(dir / "set.ace", dir / "out");
    EXPECT_FALSE(r.errors.empty());
    const auto three = Three("Tect.txt");
    for (const auto& [name, digest] : Digests(dir / "out")) EXPECT_EQ(digest, three.at(name)) << name;
    for (const auto& [name, pass] : r.ends) EXPECT_FALSE(pass && name.find("test.jpg") != std::string::npos);
}

}  // namespace
