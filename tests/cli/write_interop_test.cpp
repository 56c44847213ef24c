// kvarc a/u/m/d/c against the real archivers: what kvarc writes is accepted
// and extracted identically by unzip, 7z, bsdtar and Python's zipfile;
// updating their archives leaves untouched entries byte-identical; and a
// failed, cancelled or killed run leaves the archive as it was with no
// temporary file behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "cli/cli_support.h"
#include "engine/stream32.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_endrecord.h"

extern char** environ;

using namespace kvtest;

namespace {

// Each entry's local header, name, extra and data as stored.
std::map<std::string, std::string> RawEntries(const fs::path& archive) {
    std::map<std::string, std::string> out;
    kv::TFileStream32 s(archive.string(), kv::fmOpenRead);
    const std::int64_t size = s.Size();
    // The end-record search gives the start of the archive, the central directory size and an
    // offset correction used below.
    kv::zip::EndSearch es = kv::zip::SearchEndRecord(s, size);
    std::vector<kv::zip::DirEntry> list;
    // Every central directory entry is gathered first, so the local headers can be read afterwards
    // in a separate pass over the stream.
    kv::zip::WalkCentralDirectory(s, size, es.ArchiveStart, es.End.CentralSize, [&](const kv::zip::DirEntry& e) {
        list.push_back(e);
        return true;
    });
    for (const auto& e : list) {
        std::uint8_t h[30];
        // The central directory offset is corrected by the end search's SfxAdjustment before the
        // local header is sought.
        const std::int64_t pos = static_cast<std::int64_t>(e.LocalOffset) - es.SfxAdjustment;
        s.SetPosition(pos);
        s.ReadBuffer(h, 30);
        // In the 30-byte local header, the name length is at offset 26 and the extra field length
        // at 28; for a 10-byte name, no extra field and 100 compressed bytes, 140 bytes are read.
        std::string raw(30 + kv::zip::Get16(h + 26) + kv::zip::Get16(h + 28) + e.CompressedSize, '\0');
        s.SetPosition(pos);
        s.ReadBuffer(raw.data(), static_cast<std::int64_t>(raw.size()));
        // Entries are keyed by raw name, so a later entry with the same name replaces an earlier
        // one in the map.
        out[e.RawName] = raw;
    }
    return out;
}

std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    // Sorting makes the listing comparable with an expected vector whatever order the folder is
    // read in.
    std::sort(v.begin(), v.end());
    return v;
}

class WriteInterop : public ::testing::Test {
protected:
    TempDir dir;
    fs::path src() const { return dir / "src"; }
    fs::path tmp() const { return dir / "tmp"; }

    void SetUp() override {
        std::string text;
        // 4000 similar lines give a file that deflates well, alongside the random data.bin that
        // does not.
        for (int i = 0; i < 4000; ++i) text += "Line " + std::to_string(i) + " of a text that compresses well.\n";
        WriteFile(src() / "readme.txt", text);
        WriteFile(src() / "data.bin", Noise(200000, 3));
        WriteFile(src() / "small.txt", "tiny\n");
        WriteFile(src() / "empty.txt", "");
        WriteFile(src() / "sub/nested.txt", "nested file\n");
        WriteFile(src() / "sub/deeper/x.txt", text.substr(0, 777));
        WriteFile(src() / "\xc3\xbcn\xc3\xaf c\xc3\xb8" "d\xc3\xa9.txt", "unicode name\n");
        // Modes that differ from the usual defaults let the tools' handling of permission bits be
        // checked.
        fs::permissions(src() / "readme.txt", fs::perms(0751));
        fs::permissions(src() / "sub/nested.txt", fs::perms(0600));
        int sec = 0;
        for (auto& e : fs::recursive_directory_iterator(src()))
            if (e.is_regular_file()) SetMTime(e.path(), 2023, 6, 7, 8, 9, (sec += 2) % 60);
        fs::create_directories(tmp());
    }

    RunResult Kvarc(std::vector<std::string> args, const std::string& input = {}) {
        // TMPDIR points kvarc's temporary files into tmp(), where the failure tests check that
        // nothing is left behind.
        std::vector<std::string> argv = {"env", "TMPDIR=" + tmp().string(), KvarcPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        // kvarc runs in the test folder, so the names it stores start with "src/"; input is fed to
        // its standard input for questions.
        return kvtest::Run(argv, dir.path(), input);
    }

    // Every source file is in `out` (extracted under "src/") with its bytes,
    // modification time and, when modes, its permission bits.
    void ExpectSameTree(const fs::path& out, bool modes) {
        std::size_t files = 0;
        for (auto& e : fs::recursive_directory_iterator(src())) {
            if (!e.is_regular_file()) continue;
            // The path relative to the test folder, such as "src/sub/nested.txt", is where an
            // extractor puts the file.
            const fs::path rel = fs::relative(e.path(), dir.path());
            SCOPED_TRACE(rel.string());
            const fs::path got = out / rel;
            ++files;
            ASSERT_TRUE(fs::is_regular_file(got));
            EXPECT_TRUE(ReadFile(got) == ReadFile(e.path()));
            struct stat a {}, b {};
            stat(e.path().c_str(), &a);
            stat(got.c_str(), &b);
            EXPECT_EQ(a.st_mtime, b.st_mtime);
            // Permission bits are compared only for extractors that are expected to restore them.
            if (modes) EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777);
        }
        // SetUp creates exactly 7 regular files.
        EXPECT_EQ(files, 7u);
    }
};

TEST_F(WriteInterop, EveryToolReadsWhatWeWrite) {
    KV_REQUIRE_PROGRAM("unzip");
    KV_REQUIRE_PROGRAM("7z");
    KV_REQUIRE_PROGRAM("bsdtar");
    KV_REQUIRE_PROGRAM("python3");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string password;
    } cases[] = {
        {"m0", {"-m0"}, ""}, {"m1", {"-m1"}, ""}, {"m6", {"-m6"}, ""}, {"m9", {"-m9"}, ""}, {"pw", {"-p", "s3cret"}, "s3cret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = dir / (std::string(c.name) + ".zip");
        std::vector<std::string> args = {"a", "-r"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(archive.string());
        args.push_back("src");
        auto r = Kvarc(args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

        const std::string pw = c.password;
        // With no password this passes an empty -P value.
        auto u = kvtest::Run({"unzip", "-t", "-P", pw, archive.string()});
        EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
        // 7z takes the password glued to -p; for the unencrypted cases this is just "-p".
        auto s = kvtest::Run({"7z", "t", "-p" + pw, archive.string()});
        EXPECT_EQ(s.exitCode, 0) << s.out << s.err;

        const fs::path ux = dir / ("unzip-" + std::string(c.name));
        auto ue = kvtest::Run({"unzip", "-q", "-P", pw, archive.string(), "-d", ux.string()});
        EXPECT_EQ(ue.exitCode, 0) << ue.err;
        ExpectSameTree(ux, true);
        const fs::path sx = dir / ("7z-" + std::string(c.name));
        auto se = kvtest::Run({"7z", "x", "-p" + pw, "-o" + sx.string(), archive.string()});
        EXPECT_EQ(se.exitCode, 0) << se.err;
        // The 7z extraction is compared without modes.
        ExpectSameTree(sx, false);
        // bsdtar is only run on the unencrypted archives.
        if (pw.empty()) {
            const fs::path bx = dir / ("bsdtar-" + std::string(c.name));
            fs::create_directories(bx);
            auto be = kvtest::Run({"bsdtar", "-xf", archive.string(), "-C", bx.string()});
            EXPECT_EQ(be.exitCode, 0) << be.err;
            ExpectSameTree(bx, true);
        }
        // zipfile: names, bytes and DOS times of every entry.
        auto p = kvtest::Run({"python3", "-c",
                      "import sys,zipfile,os,time\n"
                      "z=zipfile.ZipFile(sys.argv[1])\n"
                      "pw=sys.argv[2].encode() or None\n"
                      "bad=0\n"
                      "for i in z.infolist():\n"
                      "  f=os.path.join(sys.argv[3],i.filename)\n"
                      "  if z.read(i,pwd=pw)!=open(f,'rb').read(): bad+=1; print('data',i.filename)\n"
                      "  if time.localtime(os.stat(f).st_mtime)[:6]!=i.date_time: bad+=1; print('time',i.filename)\n"
                      "  if (i.external_attr>>16)&0o777!=os.stat(f).st_mode&0o777: bad+=1; print('mode',i.filename)\n"
                      "print(len(z.infolist()),bad)\n",
                      archive.string(), pw, dir.path().string()});
        // Every check in the script prints a line and raises bad, so exactly "7 0" means seven
        // entries and no mismatch.
        EXPECT_EQ(p.out, "7 0\n") << p.err;
    }
}

TEST_F(WriteInterop, UpdatingForeignArchivesKeepsUntouchedEntriesByteIdentical) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("7z");
    KV_REQUIRE_PROGRAM("unzip");
    struct Maker {
        const char* name;
        std::vector<std::string> argv;
    } makers[] = {{"zip", {"zip", "-q", "-r", "@OUT", "src"}}, {"7z", {"7z", "a", "-tzip", "@OUT", "src"}}};
    for (const auto& m : makers) {
        SCOPED_TRACE(m.name);
        const fs::path archive = dir / (std::string(m.name) + ".zip");
        auto argv = m.argv;
        for (auto& a : argv)
            if (a == "@OUT") a = archive.string();
        ASSERT_EQ(kvtest::Run(argv, dir.path()).exitCode, 0);
        WriteFile(dir / "extra/new.txt", "new file\n");
        WriteFile(dir / "extra/moved.txt", "moved file\n");
        // add, refresh one (newer on disk), move one in, delete one.
        struct Step {
            std::vector<std::string> args;
            // Entries listed here may differ after the step; every other entry from before must
            // keep its exact bytes.
            std::vector<std::string> changed;  // entries this step may change
        } steps[] = {
            {{"a", "-r", archive.string(), "extra/new.txt"}, {}},
            {{"u", "-r", archive.string(), "src"}, {"src/small.txt"}},
            {{"m", archive.string(), "extra/moved.txt"}, {}},
            {{"d", archive.string(), "src/sub/nested.txt"}, {"src/sub/nested.txt"}},
        };
        for (auto& st : steps) {
            SCOPED_TRACE(st.args[0]);
            if (st.args[0] == "u") {
                WriteFile(src() / "small.txt", "changed\n");
                // The 2024 time is newer than the archived 2023 times, so u should rewrite only
                // small.txt among the sources.
                SetMTime(src() / "small.txt", 2024, 1, 2, 3, 4, 6);
            }
            // Raw entries are taken around each step, so a change can be traced to that step.
            auto before = RawEntries(archive);
            auto r = Kvarc(st.args);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            auto after = RawEntries(archive);
            for (const auto& [name, raw] : before) {
                if (std::find(st.changed.begin(), st.changed.end(), name) != st.changed.end()) continue;
                ASSERT_TRUE(after.count(name)) << name;
                // Local header, name, extra field and data must all be unchanged, not just the
                // contents.
                EXPECT_TRUE(after[name] == raw) << name;
            }
            // After every step the archive must still pass unzip's test.
            EXPECT_EQ(kvtest::Run({"unzip", "-tq", archive.string()}).exitCode, 0);
        }
        auto final = RawEntries(archive);
        EXPECT_TRUE(final.count("extra/new.txt"));
        EXPECT_TRUE(final.count("extra/moved.txt"));
        EXPECT_FALSE(fs::exists(dir / "extra/moved.txt"));
        EXPECT_FALSE(final.count("src/sub/nested.txt"));
        // small.txt must still be present at the end, after its refresh.
        EXPECT_TRUE(final["src/small.txt"] != "");
        // Restore for the next maker.
        WriteFile(src() / "small.txt", "tiny\n");
        WriteFile(src() / "sub/nested.txt", "nested file\n");
    }
}

TEST_F(WriteInterop, CommentAndQuestions) {
    KV_REQUIRE_PROGRAM("unzip");
    const std::string archive = (dir / "c.zip").string();
    ASSERT_EQ(Kvarc({"a", archive, "src/small.txt"}).exitCode, 0);
    ASSERT_EQ(Kvarc({"c", archive, "a comment"}).exitCode, 0);
    // c without text prints the stored comment.
    EXPECT_EQ(Kvarc({"c", archive}).out, "a comment\n");
    // unzip must also read the comment from the end record.
    EXPECT_NE(kvtest::Run({"unzip", "-z", archive}).out.find("a comment"), std::string::npos);
    // A changed file of the same name: asked; "r" and a new name keep both.
    WriteFile(src() / "small.txt", "other\n");
    // The two answer lines reply to the question about the changed file: "r" and then the new name
    // under which the new file is stored.
    auto r = Kvarc({"a", archive, "src/small.txt"}, "r\nsrc/small2.txt\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto raw = RawEntries(archive);
    // Both entries are kept: the original small.txt and the new small2.txt.
    EXPECT_EQ(raw.size(), 2u);
    EXPECT_TRUE(raw.count("src/small2.txt"));
    // -n keeps, -y replaces, without asking.
    WriteFile(src() / "small.txt", "third\n");
    EXPECT_EQ(Kvarc({"a", "-n", archive, "src/small.txt"}).exitCode, 0);
    // -n kept the archived "tiny" version.
    EXPECT_EQ(kvtest::Run({"unzip", "-p", archive, "src/small.txt"}).out, "tiny\n");
    EXPECT_EQ(Kvarc({"a", "-y", archive, "src/small.txt"}).exitCode, 0);
    EXPECT_EQ(kvtest::Run({"unzip", "-p", archive, "src/small.txt"}).out, "third\n");
    // The comment must survive the rewrites of the archive.
    EXPECT_NE(kvtest::Run({"unzip", "-z", archive}).out.find("a comment"), std::string::npos);
}

TEST_F(WriteInterop, SplitVolumesComeBackThrough7z) {
    // (zip -s 0 is no judge here: it also mis-joins its own sets when a
    // stored entry spans more than two volumes.)
    KV_REQUIRE_PROGRAM("7z");
    const std::string archive = (dir / "split.zip").string();
    // With -m0 data.bin is stored uncompressed; its 200000 bytes are more than three 64 KiB
    // volumes (196608 bytes), so one entry spans several volumes.
    auto r = Kvarc({"a", "-r", "-m0", "-v", "64k", archive, "src"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The first volume has to exist beside the final split.zip.
    EXPECT_TRUE(fs::exists(dir / "split.z01"));
    EXPECT_EQ(kvtest::Run({"7z", "t", archive}).exitCode, 0);
    const fs::path out = dir / "from7z";
    ASSERT_EQ(kvtest::Run({"7z", "x", "-o" + out.string(), archive}).exitCode, 0);
    ExpectSameTree(out, false);
}

// --- failures lose nothing ----------------------------------------------------------

class WriteFailure : public WriteInterop {
protected:
    // The archive sits in a folder of its own, so any file left beside it is visible to
    // ExpectUntouched.
    fs::path archive() const { return dir / "out" / "a.zip"; }
    std::string original;
    void SetUp() override {
        WriteInterop::SetUp();
        fs::create_directories(dir / "out");
        auto r = Kvarc({"a", "-r", archive().string(), "src"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The original bytes are kept so every failure case can be compared with them.
        original = ReadFile(archive());
        // Text of four letters at random: slow to deflate at -m9 (long
        // searches, little found), so the run lasts well past the signal.
        std::string big(8 << 20, 'a');
        std::minstd_rand rng(4);
        for (char& c : big) c = static_cast<char>('a' + rng() % 4);
        for (int i = 0; i < 12; ++i) WriteFile(dir / "big" / ("f" + std::to_string(i) + ".bin"), big);
    }
    void ExpectUntouched() {
        EXPECT_TRUE(ReadFile(archive()) == original);
        // Nothing besides a.zip may remain in its folder, and tmp() must be empty.
        EXPECT_EQ(Names(dir / "out"), std::vector<std::string>{"a.zip"});
        EXPECT_TRUE(Names(tmp()).empty());
    }
    // Starts kvarc a on the big input and sends sig once it is under way.
    int RunAndSignal(int sig) {
        const std::string tmpdir = "TMPDIR=" + tmp().string();
        std::vector<std::string> args = {KvarcPath(), "a", "-r", "-m9", archive().string(), (dir / "big").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The child's environment holds only TMPDIR, and posix_spawn does not search PATH, so
        // argv[0] is kvarc's full path.
        std::vector<char*> env = {const_cast<char*>(tmpdir.c_str()), nullptr};
        pid_t pid;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Output goes to /dev/null because nothing reads it.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The signal goes once the new archive is being written (an unnamed
        // file beside the old one or in TMPDIR, "#N (deleted)"), not at a
        // guessed moment.
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        const std::string beside = (dir / "out").string() + "/#", inTmp = tmp().string() + "/#";
        const auto writing = [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fds, ec)) {
                char to[4096];
                // readlink does not add a terminating zero, so its return value is used as the
                // length; a failed call gives an empty target.
                const ssize_t n = ::readlink(e.path().c_str(), to, sizeof to - 1);
                const std::string target(to, n > 0 ? static_cast<std::size_t>(n) : 0);
                if ((target.rfind(beside, 0) == 0 || target.rfind(inTmp, 0) == 0) && target.ends_with("(deleted)"))
                    return true;
            }
            return false;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        bool caught = false;
        // Polling stops once writing is seen, after 60 seconds, or when the child has exited
        // (waitpid with WNOHANG returns 0 only while it runs).
        while (!caught && std::chrono::steady_clock::now() < until && waitpid(pid, &status, WNOHANG) == 0) {
            caught = writing();
            if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(caught) << "the new archive was never seen being written";
        if (!caught) {
            // A child that is still running is killed and reaped, so no process outlives the test.
            if (waitpid(pid, &status, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            return status;
        }
        // The signal is sent only after the new archive was seen being written, and the status is
        // reaped for the caller.
        kill(pid, sig);
        waitpid(pid, &status, 0);
        return status;
    }
};

TEST_F(WriteFailure, KilledMidUpdate) {
    const int status = RunAndSignal(SIGKILL);
    // A SIGKILL cannot be handled, so the archive must be intact without any cleanup by kvarc.
    ASSERT_TRUE(WIFSIGNALED(status)) << "kvarc finished before it was killed";
    ExpectUntouched();
}

TEST_F(WriteFailure, InterruptedMidUpdate) {
    const int status = RunAndSignal(SIGINT);
    // SIGINT must end in a normal exit with status 255, not in death by the signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    ExpectUntouched();
}

TEST_F(WriteFailure, FileSizeLimitActsAsFullDisk) {
    // The script's own arguments arrive as $1 to $4 ("sh" fills $0), so paths need no quoting
    // inside the script; ulimit -f caps the size of written files so the archive cannot grow past
    // the limit.
    auto r = kvtest::Run({"sh", "-c", "ulimit -f 2000; exec env TMPDIR=\"$1\" \"$2\" a -r \"$3\" \"$4\"", "sh",
                          tmp().string(), KvarcPath(), archive().string(), (dir / "big").string()},
                         dir.path());
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("25136"), std::string::npos) << r.err;
    ExpectUntouched();
}

TEST_F(WriteFailure, ReadOnlyFolder) {
    // Root ignores the folder's write permission, so the test cannot fail the write as root.
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    fs::permissions(dir / "out", fs::perms(0555));
    auto r = Kvarc({"a", archive().string(), "src/small.txt"});
    // The folder is made writable again right after the run, before the checks.
    fs::permissions(dir / "out", fs::perms(0755));
    EXPECT_NE(r.exitCode, 0);
    ExpectUntouched();
}

TEST_F(WriteInterop, MoreThan65535EntriesOpenEverywhere) {
    KV_REQUIRE_PROGRAM("unzip");
    KV_REQUIRE_PROGRAM("7z");
    KV_REQUIRE_PROGRAM("bsdtar");
    KV_REQUIRE_PROGRAM("python3");
    const fs::path many = dir / "many";
    // 70 folders of 1000 empty files each give 70000 entries, more than the 65535 that fit in the
    // 16-bit counts of the ZIP end record.
    auto made = kvtest::Run({"python3", "-c",
                     "import os,sys\n"
                     "for d in range(70):\n"
                     "  p=os.path.join(sys.argv[1],'d%02d'%d); os.makedirs(p)\n"
                     "  for i in range(1000): open(os.path.join(p,'%d'%i),'w').close()\n",
                     many.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string archive = (dir / "many.zip").string();
    ASSERT_EQ(Kvarc({"a", "-r", archive, "many"}).exitCode, 0);
    EXPECT_EQ(kvtest::Run({"unzip", "-tq", archive}).exitCode, 0);
    EXPECT_EQ(kvtest::Run({"7z", "t", archive}).exitCode, 0);
    auto b = kvtest::Run({"sh", "-c", "bsdtar -tf \"$1\" | wc -l", "sh", archive});
    // Exactly 70000 lines means only the files are counted, with no lines for folders.
    EXPECT_EQ(b.out, "70000\n");
    auto p = kvtest::Run({"python3", "-c", "import zipfile,sys;z=zipfile.ZipFile(sys.argv[1]);print(len(z.infolist()))", archive});
    EXPECT_EQ(p.out, "70000\n");
}

TEST_F(WriteInterop, Over4GiBArchiveSlow) {
    if (!std::getenv("KV_RUN_SLOW") || std::string(std::getenv("KV_RUN_SLOW")) != "1")
        GTEST_SKIP() << "slow: set KV_RUN_SLOW=1";
    KV_REQUIRE_PROGRAM("unzip");
    KV_REQUIRE_PROGRAM("7z");
    KV_REQUIRE_PROGRAM("python3");
    // A stored 4.5 GiB file (sizes and the next offset need ZIP64) and a
    // small file behind it.
    const fs::path big = dir / "huge" / "big.bin";
    fs::create_directories(big.parent_path());
    // WriteFile creates the file and the comma expression passes its path to truncate, which
    // extends it to 9 << 29 = 4831838208 bytes, 4.5 GiB.
    ASSERT_EQ(truncate((WriteFile(big, "x"), big).c_str(), (9ll << 29)), 0);
    WriteFile(dir / "huge" / "after.txt", "after the big one\n");
    const std::string archive = (dir / "huge.zip").string();
    auto r = Kvarc({"a", "-m0", archive, "huge"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The archive is larger than 4 << 30 = 4294967296 bytes, so after.txt starts beyond any 32-bit
    // offset.
    EXPECT_GT(fs::file_size(archive), 4ull << 30);
    EXPECT_EQ(kvtest::Run({"unzip", "-tq", archive}).exitCode, 0);
    EXPECT_EQ(kvtest::Run({"7z", "t", archive}).exitCode, 0);
    EXPECT_EQ(kvtest::Run({"unzip", "-p", archive, "huge/after.txt"}).out, "after the big one\n");
    auto b = kvtest::Run({"sh", "-c", "bsdtar -tvf \"$1\"", "sh", archive});
    // bsdtar's verbose listing must show the full 64-bit size of big.bin.
    EXPECT_NE(b.out.find("4831838208"), std::string::npos) << b.out;
    auto p = kvtest::Run({"python3", "-c",
                  "import zipfile,sys;z=zipfile.ZipFile(sys.argv[1]);print(z.getinfo('huge/big.bin').file_size,"
                  "z.read('huge/after.txt').decode(),end='')",
                  archive});
    EXPECT_EQ(p.out, "4831838208 after the big one\n");
}

}  // namespace
