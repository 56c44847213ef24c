// kvarc's command line and its answers to bad input: exit codes and the
// error codes it prints.
#include <gtest/gtest.h>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

TEST(KvarcCommandLine, ExitCodes) {
    TempDir dir;
    WriteFile(dir / "text.txt", std::string(5000, 'x'));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* stderrHas;
    };
    const Case cases[] = {
        {{"--help"}, 0, ""},
        {{}, 7, "usage"},
        {{"q"}, 7, "unknown command"},
        {{"l"}, 7, "needs an archive"},
        {{"l", "-z", "a.zip"}, 7, "unknown option"},
        {{"l", (dir / "missing.zip").string()}, 2, "25192 File not found"},
        {{"l", (dir / "text.txt").string()}, 2, "25244"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{KvarcPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = kvtest::Run(argv);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
    }
    EXPECT_NE(kvtest::Run({KvarcPath(), "--help"}).out.find("l [-s] ARCHIVE"), std::string::npos);
}

// Every prefix of a real archive, and the archive with bytes flipped, is
// listed or refused with an error: never a crash or a hang.
TEST(KvarcBadInput, TruncatedAndCorruptArchives) {
    KV_REQUIRE_PROGRAM("zip");
    TempDir dir;
    for (int i = 0; i < 5; ++i) WriteFile(dir / ("src/f" + std::to_string(i) + ".txt"), std::string(300 + i, 'a' + i));
    kvtest::Run({"zip", "-q", "-r", (dir / "a.zip").string(), "src"}, dir.path());
    const std::string good = ReadFile(dir / "a.zip");
    ASSERT_GT(good.size(), 200u);
    fs::path bad = dir / "bad.zip";
    for (std::size_t len = 20; len < good.size(); len += 37) {
        WriteFile(bad, good.substr(0, len));
        auto r = kvtest::Run({KvarcPath(), "l", "-s", bad.string()});
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1 || r.exitCode == 2) << "length " << len << ": " << r.err;
    }
    for (std::size_t pos = 0; pos < good.size(); pos += 11) {
        std::string s = good;
        s[pos] = static_cast<char>(s[pos] ^ 0x5a);
        WriteFile(bad, s);
        auto r = kvtest::Run({KvarcPath(), "l", "-s", bad.string()});
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1 || r.exitCode == 2) << "flip at " << pos << ": " << r.err;
    }
}

// Without its central directory the archive is still listed from its local
// headers, with a warning.
TEST(KvarcBadInput, MissingCentralDirectoryFallsBackToLocalHeaders) {
    KV_REQUIRE_PROGRAM("zip");
    TempDir dir;
    WriteFile(dir / "src/one.txt", "first");
    WriteFile(dir / "src/two.txt", "second");
    kvtest::Run({"zip", "-q", "-r", (dir / "a.zip").string(), "src"}, dir.path());
    std::string s = ReadFile(dir / "a.zip");
    auto central = s.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    WriteFile(dir / "cut.zip", s.substr(0, central));
    int code = -1;
    Listing l = KvarcList(dir / "cut.zip", &code);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(l.count("src/one.txt"));
    EXPECT_TRUE(l.count("src/two.txt"));
}

}  // namespace

namespace {

// A format we recognise but cannot list yet is an error, not an empty listing.
TEST(KvarcBadInput, RecognisedFormatWithoutReaderIsNotAnEmptyListing) {
    TempDir dir;
    // An HA archive: its signature and a file count, no reader for it.
    WriteFile(dir / "a.ha", std::string("HA\x01\x00", 4) + std::string(60, '\0'));
    auto r = kvtest::Run({KvarcPath(), "l", (dir / "a.ha").string()});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("HA archives cannot be listed yet"), std::string::npos) << r.err;
}

}  // namespace
