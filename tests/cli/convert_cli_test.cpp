// kvarc cv: conversions read back by the reference tools, the kind from -t
// or the extension, the existing-target answers, --add, and the exit codes
// of refused and failed conversions.
#include <gtest/gtest.h>

#include "cli/cli_support.h"

namespace fs = std::filesystem;
using kvtest::KvarcPath;

namespace {

kvtest::RunResult Kvarc(const std::vector<std::string>& args, const fs::path& cwd = {}, const std::string& input = {}) {
    std::vector<std::string> argv{KvarcPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::Run(argv, cwd, input);
}

}  // namespace

TEST(ConvertCli, KindsAndReferenceReaders) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("unzip");
    KV_REQUIRE_PROGRAM("tar");
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "src" / "a.txt", "alpha\n");
    kvtest::WriteFile(dir / "src" / "d" / "b.txt", "beta\n");
    ASSERT_EQ(kvtest::Run({"zip", "-qr", (dir / "s.zip").string(), "."}, dir / "src").exitCode, 0);
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> reader;  // prints b.txt's content
    } cases[] = {
        {{"cv", "s.zip", "o.tgz"}, {"tar", "-xOzf", "o.tar.gz", "d/b.txt"}},
        {{"cv", "s.zip", "o2.tar"}, {"tar", "-xOf", "o2.tar", "d/b.txt"}},
        {{"cv", "-t", "zip", "s.zip", "o.archive"}, {"unzip", "-p", "o.archive", "d/b.txt"}},
        {{"cv", "o.tar.gz", "back.zip", "d/*"}, {"unzip", "-p", "back.zip", "d/b.txt"}},
        {{"cv", "--no-test", "o2.tar", "o.cab"}, {"cabextract", "-q", "-p", "o.cab", "-F", "d/b.txt"}},
    };
    for (const auto& c : cases) {
        const auto r = Kvarc(c.args, dir.path());
        EXPECT_EQ(r.exitCode, 0) << c.args.back() << r.err;
        if (!kvtest::HaveProgram(c.reader[0])) continue;
        EXPECT_EQ(kvtest::Run(c.reader, dir.path()).out, "beta\n") << c.args.back();
    }
    // Only the masked entries went into back.zip.
    EXPECT_EQ(kvtest::Run({"unzip", "-Z1", "back.zip"}, dir.path()).out, "d/b.txt\n");
    EXPECT_TRUE(fs::exists(dir / "o.tar"));  // the tgz's tar stays beside it
}

TEST(ConvertCli, ExistingTargetAndFailures) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("unzip");
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "src" / "a.txt", "alpha\n");
    kvtest::WriteFile(dir / "src" / "b.txt", std::string(2000, 'b'));
    ASSERT_EQ(kvtest::Run({"zip", "-q", (dir / "s.zip").string(), "a.txt"}, dir / "src").exitCode, 0);
    ASSERT_EQ(kvtest::Run({"zip", "-q0", (dir / "bad.zip").string(), "b.txt"}, dir / "src").exitCode, 0);
    std::string bad = kvtest::ReadFile(dir / "bad.zip");
    bad[bad.find("bbbb") + 100] = 'X';
    kvtest::WriteFile(dir / "bad.zip", bad);
    ASSERT_EQ(kvtest::Run({"zip", "-q", (dir / "old.zip").string(), "b.txt"}, dir / "src").exitCode, 0);
    const std::string old = kvtest::ReadFile(dir / "old.zip");

    const struct {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        bool replaced;
    } cases[] = {
        {{"cv", "-n", "s.zip", "t.zip"}, "", 1, false},
        {{"cv", "s.zip", "t.zip"}, "n\n", 1, false},
        {{"cv", "s.zip", "t.zip"}, "", 1, false},  // nobody to ask: kept
        {{"cv", "bad.zip", "t.zip", "-y"}, "", 2, false},
        {{"cv", "s.zip", "t.zip"}, "y\n", 0, true},
    };
    for (const auto& c : cases) {
        kvtest::WriteFile(dir / "t.zip", old);
        const auto r = Kvarc(c.args, dir.path(), c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << " " << c.input << r.err;
        EXPECT_EQ(kvtest::ReadFile(dir / "t.zip") != old, c.replaced) << c.args[1] << " " << c.input;
    }
    // --add keeps what the target held.
    kvtest::WriteFile(dir / "t.zip", old);
    EXPECT_EQ(Kvarc({"cv", "--add", "s.zip", "t.zip"}, dir.path()).exitCode, 0);
    EXPECT_EQ(kvtest::Run({"unzip", "-Z1", "t.zip"}, dir.path()).out, "b.txt\na.txt\n");

    const struct {
        std::vector<std::string> args;
        int exitCode;
    } refused[] = {
        {{"cv", "s.zip"}, 7},
        {{"cv", "-t", "rar", "s.zip", "x.rar"}, 7},
        {{"cv", "s.zip", "x.unknown"}, 7},
        {{"cv", "missing.zip", "x.zip"}, 2},
        {{"cv", "-y", "s.zip", "s.zip"}, 2},
    };
    for (const auto& c : refused) EXPECT_EQ(Kvarc(c.args, dir.path()).exitCode, c.exitCode) << c.args.back();
    EXPECT_TRUE(fs::exists(dir / "s.zip"));
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind(".~kvcv", 0), std::string::npos) << e.path();
}
