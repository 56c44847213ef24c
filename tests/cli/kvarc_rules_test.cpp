// Rules every kvarc command keeps: "--" ends the options, names reach the
// terminal without control characters, exit codes say what really happened
// (entries that cannot be read fail; nothing readable is fatal), updates of
// one archive do not overtake each other, an unusable target stops the run
// with one message, and refusals name the type in plain words.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

RunResult Kvarc(std::vector<std::string> args, const fs::path& cwd = {}, const std::string& input = {}) {
    args.insert(args.begin(), KvarcPath());
    return kvtest::Run(args, cwd, input);
}

// A ZIP written by Python's zipfile (names exactly as given, UTF-8 flag set
// for non-ASCII ones).
void PyZip(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
    std::vector<std::string> argv{"python3", "-c", "", archive.string()};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        script += "z.writestr(sys.argv[" + std::to_string(2 + 2 * i) + "], sys.argv[" + std::to_string(3 + 2 * i) +
                  "])\n";
        argv.push_back(entries[i].first);
        argv.push_back(entries[i].second);
    }
    script += "z.close()\n";
    argv[2] = script;
    auto r = kvtest::Run(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

class KvarcRules : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { KV_REQUIRE_PROGRAM("python3"); }
};

TEST_F(KvarcRules, DoubleDashEndsOptionsForEveryCommand) {
    PyZip(dir / "a.zip", {{"-dash.txt", "leading dash\n"}, {"plain.txt", "plain\n"}});
    WriteFile(dir / "-new.txt", "new\n");
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* out;  // expected in stdout or stderr
    } cases[] = {
        {{"l", "--", "a.zip"}, 0, "-dash.txt"},
        {{"l", "-s", "--", "a.zip", "-dash.txt"}, 0, "-dash.txt\t"},
        {{"t", "--", "a.zip"}, 0, "2 entries tested, 0 failed"},
        {{"x", "-o", "out", "--", "a.zip", "-dash.txt"}, 0, "1 entry extracted"},
        {{"c", "--", "a.zip"}, 0, ""},
        {{"a", "--", "a.zip", "-new.txt"}, 0, "1 added"},
        {{"d", "a.zip", "--", "-dash.txt"}, 0, "1 deleted"},
        {{"l", "-q", "a.zip"}, 7, "unknown option '-q'"},
        {{"d", "a.zip", "-dash.txt"}, 7, "unknown option '-dash.txt'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = Kvarc(c.args, dir.path());
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        EXPECT_NE((r.out + r.err).find(c.out), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(ReadFile(dir / "out" / "-dash.txt"), "leading dash\n");
    auto l = Kvarc({"l", "-s", "a.zip"}, dir.path());
    EXPECT_EQ(l.out.find("-dash.txt"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("-new.txt"), std::string::npos) << l.out;
}

TEST_F(KvarcRules, NamesReachTheTerminalWithoutControlCharacters) {
    // ESC, a C1 CSI (U+009B), a C1 NEL (U+0085), DEL, a tab, and a byte
    // that is not UTF-8 at all.
    const std::string c1 = "csi\xc2\x9b" "31m-nel\xc2\x85-esc\x1b[2J-del\x7f-tab\t.txt";
    PyZip(dir / "c.zip", {{c1, "x"}, {"bad__.txt", "y"}, {"caf\xc3\xa9.txt", "z"}});
    std::string bytes = ReadFile(dir / "c.zip");
    for (std::size_t p = 0; (p = bytes.find("bad__", p)) != std::string::npos;) bytes.replace(p, 5, "bad\xff\xfe");
    WriteFile(dir / "c.zip", bytes);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"l", "c.zip"}, {"l", "-s", "c.zip"}, {"t", "c.zip"}, {"x", "-o", "o", "c.zip"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = Kvarc(args, dir.path());
        const std::string all = r.out + r.err;
        EXPECT_EQ(all.find('\x1b'), std::string::npos);
        EXPECT_EQ(all.find("\xc2\x9b"), std::string::npos);
        EXPECT_EQ(all.find("\xc2\x85"), std::string::npos);
        EXPECT_EQ(all.find('\x7f'), std::string::npos);
        EXPECT_EQ(all.find('\xff'), std::string::npos);
        if (args[0] != "x") EXPECT_NE(all.find("caf\xc3\xa9.txt"), std::string::npos) << "printable UTF-8 stays";
        if (args[0] == "l") EXPECT_NE(all.find("csi?31m-nel?-esc?[2J-del?-tab?.txt"), std::string::npos) << all;
    }
}

TEST_F(KvarcRules, LongNamesPrintWholeOneEntryALine) {
    const std::string longName = std::string(600, 'n') + ".txt";
    PyZip(dir / "long.zip", {{longName, "a"}, {"after.txt", "b"}});
    auto r = Kvarc({"l", "-s", "long.zip"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind(longName + "\t", 0), 0u);
    EXPECT_NE(r.out.find("\nafter.txt\t"), std::string::npos) << r.out;
}

// Every local header of the archive made unrecognisable (but the central
// directory intact), or only the first.
void BreakLocalHeaders(const fs::path& archive, int howMany) {
    std::string bytes = ReadFile(archive);
    int broken = 0;
    for (std::size_t p = 0; (p = bytes.find("PK\x03\x04", p)) != std::string::npos && broken < howMany; ++p, ++broken)
        bytes[p + 3] = '\x07';
    WriteFile(archive, bytes);
}

TEST_F(KvarcRules, EntriesThatCannotBeReachedFailAndNothingReadableIsFatal) {
    struct Case {
        const char* what;
        int broken;
        int testExit, extractExit;
        const char* summary;
    } cases[] = {
        {"all entries unreachable", 99, 2, 2, "2 entries tested, 2 failed"},
        {"one of two unreachable", 1, 1, 1, "2 entries tested, 1 failed"},
        {"sound archive", 0, 0, 0, "2 entries tested, 0 failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path a = dir / (std::to_string(c.broken) + ".zip");
        PyZip(a, {{"one.txt", "first entry\n"}, {"two.txt", "second entry\n"}});
        BreakLocalHeaders(a, c.broken);
        auto t = Kvarc({"t", a.string()});
        EXPECT_EQ(t.exitCode, c.testExit) << t.out << t.err;
        EXPECT_NE(t.out.find(c.summary), std::string::npos) << t.out;
        const fs::path out = dir / ("x" + std::to_string(c.broken));
        auto x = Kvarc({"x", "-o", out.string(), a.string()});
        EXPECT_EQ(x.exitCode, c.extractExit) << x.err;
    }
}

TEST_F(KvarcRules, BigWritesKeepTheirPlaceInTheArchive) {
    // One write of the entry's data between half the output buffer and the
    // room left in it went out ahead of the local header still pending.
    KV_REQUIRE_PROGRAM("unzip");
    WriteFile(dir / "rand.bin", Noise(600000, 11));
    WriteFile(dir / "five.bin", Noise(5000000, 12));
    for (const char* level : {"-m0", "-m6"}) {
        SCOPED_TRACE(level);
        const std::string a = std::string("p") + level + ".zip";
        auto r = Kvarc({"a", level, a, "rand.bin", "five.bin"}, dir.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        auto u = kvtest::Run({"unzip", "-tqq", (dir / a).string()});
        EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
    }
}

// Holds the update lock of an archive as another kvarc would.
class HeldLock {
public:
    explicit HeldLock(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~HeldLock() { Release(); }
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST_F(KvarcRules, SecondUpdateWaitsOrFailsWhenAskedNotTo) {
    WriteFile(dir / "one.txt", "1\n");
    WriteFile(dir / "two.txt", "2\n");
    ASSERT_EQ(Kvarc({"a", "a.zip", "one.txt"}, dir.path()).exitCode, 0);
    const std::string before = ReadFile(dir / "a.zip");
    {
        HeldLock lock(dir / "a.zip");
        auto r = Kvarc({"a", "--no-wait", "a.zip", "two.txt"}, dir.path());
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("another update of this archive is running"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(dir / "a.zip"), before);

        // Waiting: the run goes on once the lock is given back.
        RunResult waited;
        std::thread t([&] { waited = Kvarc({"a", "a.zip", "two.txt"}, dir.path()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(ReadFile(dir / "a.zip"), before) << "the waiting run must not write yet";
        lock.Release();
        t.join();
        EXPECT_EQ(waited.exitCode, 0) << waited.err;
        EXPECT_NE(waited.err.find("waiting for another update"), std::string::npos) << waited.err;
    }
    auto l = Kvarc({"l", "-s", "a.zip"}, dir.path());
    EXPECT_NE(l.out.find("one.txt\t"), std::string::npos);
    EXPECT_NE(l.out.find("two.txt\t"), std::string::npos);
}

TEST_F(KvarcRules, ParallelUpdatesLoseNothing) {
    // New archive and existing one alike: every run's file ends up in it.
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "existing archive" : "new archive");
        const fs::path a = dir / (exists ? "old.zip" : "new.zip");
        if (exists) {
            WriteFile(dir / "seed.txt", "seed\n");
            ASSERT_EQ(Kvarc({"a", a.string(), "seed.txt"}, dir.path()).exitCode, 0);
        }
        constexpr int kRuns = 6;
        for (int i = 0; i < kRuns; ++i) WriteFile(dir / ("f" + std::to_string(i)), Noise(300000, i));
        std::vector<std::thread> runs;
        std::vector<int> codes(kRuns, -1);
        for (int i = 0; i < kRuns; ++i)
            runs.emplace_back([&, i] { codes[i] = Kvarc({"a", a.string(), "f" + std::to_string(i)}, dir.path()).exitCode; });
        for (auto& t : runs) t.join();
        for (int i = 0; i < kRuns; ++i) EXPECT_EQ(codes[i], 0) << i;
        auto l = Kvarc({"l", "-s", a.string()});
        for (int i = 0; i < kRuns; ++i)
            EXPECT_NE(l.out.find("f" + std::to_string(i) + "\t"), std::string::npos) << "f" << i << " lost\n" << l.out;
    }
}

TEST_F(KvarcRules, UnusableTargetStopsWithOneMessage) {
    PyZip(dir / "a.zip", {{"d1/a.txt", "a"}, {"d2/b.txt", "b"}, {"c.txt", "c"}});
    WriteFile(dir / "file", "a file, not a folder\n");
    struct Case {
        const char* what;
        std::vector<std::string> prefix;  // how kvarc is started
        fs::path target;
        const char* reason;
    };
    std::vector<Case> cases = {{"below a file", {}, dir / "file" / "sub", "Not a directory"}};
    fs::create_directories(dir / "ro");
    if (::geteuid() != 0) {
        fs::permissions(dir / "ro", fs::perms(0555));
        cases.push_back({"read-only folder", {}, dir / "ro", "Permission denied"});
    } else if (HaveProgram("setpriv")) {
        // Root writes anywhere: the check runs as an ordinary user instead.
        fs::permissions(dir.path(), fs::perms(0755));
        fs::permissions(dir / "a.zip", fs::perms(0644));
        cases.push_back({"read-only folder",
                         {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                         dir / "ro",
                         "Permission denied"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = c.prefix;
        argv.insert(argv.end(), {KvarcPath(), "x", "-o", c.target.string(), (dir / "a.zip").string()});
        auto r = kvtest::Run(argv);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        std::size_t lines = 0;
        for (char ch : r.err) lines += ch == '\n';
        EXPECT_LE(lines, 2u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.target.string()), std::string::npos) << r.err;
    }
    fs::permissions(dir / "ro", fs::perms(0755));
}

TEST_F(KvarcRules, RefusalsSayWhatTheFileIs) {
    WriteFile(dir / "notes.txt", "just some text, no archive at all\n");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"x", "notes.txt"}, "not an archive"},
        {{"t", "notes.txt"}, "not an archive"},
        {{"l", "notes.txt"}, "not an archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = Kvarc(c.args, dir.path());
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Not avail."), std::string::npos) << r.err;
    }
    if (!HaveProgram("arj")) GTEST_SKIP() << "program 'arj' is not installed";
    ASSERT_EQ(kvtest::Run({"arj", "a", "-y", (dir / "n.arj").string(), (dir / "notes.txt").string()}).exitCode, 0);
    // Whatever the engine does with ARJ, no padded type name leaks into a
    // sentence.
    for (const char* cmd : {"l", "x", "t"}) {
        auto r = Kvarc({cmd, "n.arj"}, dir.path());
        if (r.exitCode == 0) continue;
        EXPECT_EQ(r.err.find("ARJ       "), std::string::npos) << r.err;
        if (r.err.find("25244") != std::string::npos)
            EXPECT_NE(r.err.find("ARJ archives cannot be"), std::string::npos) << r.err;
    }
}

}  // namespace
