// kvarc and RAR and ACE archives of other programs: what bsdtar and unar
// extract, kvarc extracts to the same files and links, and tests clean; ACE
// archives (no Debian tool reads these) extract to their manifest; what the
// decoder libraries cannot decode fails with the reason and leaves nothing;
// without the libraries, listing still works and extraction touches
// nothing.
#include <gtest/gtest.h>

#include <map>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

// Regular files and links below root: relative name -> bytes or "-> target".
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        if (e.is_symlink())
            out[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = ReadFile(e.path());
    }
    return out;
}

RunResult Kvarc(const std::vector<std::string>& args, const std::string& libDir = {}) {
    std::vector<std::string> argv;
    if (!libDir.empty()) argv = {"env", "KESTROVA_LIBDIR=" + libDir};
    argv.push_back(KvarcPath());
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::Run(argv, {}, "");
}

// Fixtures each reference tool extracts cleanly (see the fixtures' manifest).
const std::vector<std::string> kBsdtarReads = {
    "Rar.rar", "Rar4.rar", "Rar.none.rar", "Rar5.rar", "Rar5.none.rar", "Rar5.solid.rar",
    "libarchive_test_read_format_rar.rar", "libarchive_test_read_format_rar_compress_normal.rar",
    "libarchive_test_read_format_rar_unicode.rar", "libarchive_test_read_format_rar_windows.rar",
    "libarchive_test_read_format_rar_sfx.exe", "libarchive_test_read_format_rar5_stored.rar",
    "libarchive_test_read_format_rar5_compressed.rar", "libarchive_test_read_format_rar5_multiple_files_solid.rar",
};
const std::vector<std::string> kUnarReads = {
    "Rar.rar", "Rar4.rar", "Rar.none.rar", "Rar5.none.rar", "Rar5.multi.part01.rar",
    "libarchive_test_read_format_rar.rar", "libarchive_test_read_format_rar_compress_best.rar",
};

void AgreeWith(const std::string& tool, const std::vector<std::string>& archives,
               const std::function<std::vector<std::string>(const fs::path&, const fs::path&)>& command) {
    TempDir work;
    for (const std::string& name : archives) {
        SCOPED_TRACE(tool + " " + name);
        const fs::path archive = FixturesDir() / "rar" / name;
        const fs::path ours = work / ("k-" + name), theirs = work / ("r-" + name);
        fs::create_directories(theirs);
        const RunResult ref = kvtest::Run(command(archive, theirs));
        ASSERT_EQ(ref.exitCode, 0) << ref.err;
        const RunResult x = Kvarc({"x", "-y", "-o", ours.string(), archive.string()});
        EXPECT_EQ(x.exitCode, 0) << x.err;
        const auto a = Tree(ours), b = Tree(theirs);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a.size(), b.size());
        for (const auto& [n, content] : b) {
            ASSERT_TRUE(a.count(n)) << n;
            EXPECT_TRUE(a.at(n) == content) << n;
        }
        const RunResult t = Kvarc({"t", archive.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
    }
}

TEST(RarCli, ExtractsWhatBsdtarExtracts) {
    KV_REQUIRE_FIXTURES();
    KV_REQUIRE_PROGRAM("bsdtar");
    AgreeWith("bsdtar", kBsdtarReads, [](const fs::path& a, const fs::path& to) {
        return std::vector<std::string>{"bsdtar", "-xf", a.string(), "-C", to.string()};
    });
}

TEST(RarCli, ExtractsWhatUnarExtracts) {
    KV_REQUIRE_FIXTURES();
    KV_REQUIRE_PROGRAM("unar");
    AgreeWith("unar", kUnarReads, [](const fs::path& a, const fs::path& to) {
        return std::vector<std::string>{"unar", "-q", "-f", "-D", "-o", to.string(), a.string()};
    });
}

TEST(RarAceCli, WithoutTheLibrariesListingWorksAndExtractionTouchesNothing) {
    KV_REQUIRE_FIXTURES();
    TempDir work;
    fs::create_directories(work / "nolib");
    for (const auto& [rel, code] : std::vector<std::pair<std::string, std::string>>{{"rar/Rar5.rar", "25260"},
                                                                                    {"ace/Ace.store.ace", "25103"}}) {
        SCOPED_TRACE(rel);
        const std::string archive = (FixturesDir() / rel).string();
        const RunResult l = Kvarc({"l", archive}, (work / "nolib").string());
        EXPECT_EQ(l.exitCode, 0) << l.err;
        EXPECT_NE(l.out.find("test.jpg"), std::string::npos);
        const RunResult x = Kvarc({"x", "-o", (work / "out").string(), archive}, (work / "nolib").string());
        EXPECT_NE(x.exitCode, 0);
        EXPECT_NE((x.out + x.err).find(code), std::string::npos) << x.out << x.err;
        EXPECT_FALSE(fs::exists(work / "out"));
        const RunResult t = Kvarc({"t", archive}, (work / "nolib").string());
        EXPECT_NE(t.exitCode, 0);
        EXPECT_NE((t.out + t.err).find(code), std::string::npos);
    }
}

TEST(AceCli, ExtractsAndTestsToTheManifest) {
    KV_REQUIRE_FIXTURES();
    TempDir work;
    for (const char* name : {"Ace.method1.ace", "Ace.method1-solid.ace", "Ace.method2.ace", "Ace.method2-solid.ace",
                             "Ace.store.ace"}) {
        SCOPED_TRACE(name);
        const std::string archive = (FixturesDir() / "ace" / name).string();
        const fs::path out = work / name;
        const RunResult x = Kvarc({"x", "-o", out.string(), archive});
        EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
        const auto files = Tree(out);
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(files.at("exe/test.exe").size(), 45056u);
        EXPECT_EQ(files.at("jpg/test.jpg").size(), 40372u);
        EXPECT_EQ(files.at("Tect.txt.txt").size(), 15498u);
        EXPECT_EQ(Kvarc({"t", archive}).exitCode, 0);
    }
}

TEST(RarCli, EncipheredDataFailWithTheReasonAndLeaveNothing) {
    KV_REQUIRE_FIXTURES();
    TempDir work;
    const std::string archive = (FixturesDir() / "rar" / "Rar5.encrypted_filesOnly.rar").string();
    const RunResult x = Kvarc({"x", "-p", "test", "-o", (work / "out").string(), archive});
    EXPECT_NE(x.exitCode, 0);
    EXPECT_NE((x.out + x.err).find("encrypted"), std::string::npos) << x.out << x.err;
    EXPECT_TRUE(Tree(work / "out").empty());
    EXPECT_NE(Kvarc({"t", "-p", "test", archive}).exitCode, 0);
}

}  // namespace
