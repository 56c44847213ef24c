// kvarc s: the output lines and totals over plain files and archives made by
// zip and tar, the options that choose what is searched, and the command
// lines it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/cli_support.h"

namespace fs = std::filesystem;
using kvtest::KvarcPath;

namespace {

kvtest::RunResult Kvarc(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    std::vector<std::string> argv{KvarcPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::Run(argv, cwd);
}

// The match lines sorted, the totals line last.
std::vector<std::string> Lines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line, total;
    while (std::getline(in, line)) {
        if (line.rfind("total\t", 0) == 0)
            total = line;
        else
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    lines.push_back(total);
    return lines;
}

}  // namespace

TEST(SearchCli, MatchesInFilesAndArchives) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("tar");
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "src" / "a.txt", "Find me, find ME");
    kvtest::WriteFile(dir / "src" / "b.dat", std::string(5000, 'x') + "find me");
    fs::create_directories(dir / "in" / "sub");
    ASSERT_EQ(kvtest::Run({"zip", "-q", (dir / "in" / "z.zip").string(), "a.txt", "b.dat"}, dir / "src").exitCode, 0);
    ASSERT_EQ(kvtest::Run({"tar", "-czf", (dir / "in" / "sub" / "t.tgz").string(), "a.txt"}, dir / "src").exitCode,
              0);
    kvtest::WriteFile(dir / "in" / "plain.txt", "find me\nfind me");
    const std::string in = (dir / "in").string();
    const std::string z = in + "/z.zip", t = in + "/sub/t.tgz", p = in + "/plain.txt";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"s", "-r", "find me", in},
         {p + "\t\t1", p + "\t\t9", t + "\ta.txt\t1", t + "\ta.txt\t10", z + "\ta.txt\t1", z + "\ta.txt\t10",
          z + "\tb.dat\t5001", "total\t4\t7\t5054"}},
        {{"s", "-r", "-c", "find me", in}, {p + "\t\t1", p + "\t\t9", z + "\tb.dat\t5001", "total\t4\t3\t5054"}},
        {{"s", "-1", "find me", in}, {p + "\t\t1", z + "\ta.txt\t1", z + "\tb.dat\t5001", "total\t3\t3\t5038"}},
        {{"s", "-k", "p", "find me", in}, {p + "\t\t1", p + "\t\t9", "total\t1\t2\t15"}},
        {{"s", "-k", "a", "-m", "hex", "66 69 6e 64", in + "/*.zip", "b.*"}, {z + "\tb.dat\t5001", "total\t1\t1\t5007"}},
        {{"s", "-x", "dat", "-x", ".TXT", "find", in}, {"total\t0\t0\t0"}},
    };
    for (const auto& c : cases) {
        const auto r = Kvarc(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Lines(r.out), c.lines) << c.args[1];
    }
}

TEST(SearchCli, RefusedCommandLines) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "f.txt", "x");
    const struct {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"s", "x"}, 7},
        {{"s", "-m", "base3", "x", (dir / "f.txt").string()}, 7},
        {{"s", "-k", "q", "x", (dir / "f.txt").string()}, 7},
        {{"s", "-m", "dec", "zz", (dir / "f.txt").string()}, 7},  // converts to no bytes
        {{"s", "x", (dir / "missing.txt").string()}, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(Kvarc(c.args).exitCode, c.exitCode) << c.args.back();
}
