// The extraction driver's decisions: overwrite modes and OnFileExists,
// OnBegin/OnRenameFile, selection masks, ExtractDir and stored folders, the
// CRC check with OnEnd or 25151, dates and attributes, and the other output
// targets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/zip/unzip.h"
#include "support/test_support.h"
#include "zip_maker.h"

using namespace kvtest;

namespace {

struct Fixture {
    TempDir dir;
    kv::TUnZip u;
    std::vector<int> codes;
    std::vector<std::pair<std::string, bool>> ends;

    explicit Fixture(const std::vector<ZipItem>& items) {
        WriteFile(dir / "a.zip", MakeZip(items));
        u.SetArchiveFile((dir / "a.zip").string());
        u.FileSpec = {"*"};
        u.SetExtractDir((dir / "out").string());
        u.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
            codes.push_back(code);
        };
    }
    void TrackEnds() {
        u.OnEnd = [this](kv::TDuvAvimon*, const std::string& name, bool pass) {
            ends.emplace_back(fs::path(name).filename().string(), pass);
        };
    }
    std::string Out(const std::string& rel) { return ReadFile(dir / "out" / rel); }
    int Count(int code) const { return static_cast<int>(std::count(codes.begin(), codes.end(), code)); }
};

TEST(ExtractDriver, OverwriteDecisions) {
    enum Handler { None, AnswerSkip, AnswerOverwrite };
    struct Case {
        const char* what;
        bool confirm;
        kv::TOverwriteMode mode;
        Handler handler;
        int count;
        const char* old;     // content of the file that existed
        int handlerCalls;
        int missingHandler;  // 25270 reports
    } cases[] = {
        {"replace silently", false, kv::omOverwrite, None, 2, "new-old", 0, 0},
        {"skip existing, new ones still come", false, kv::omSkip, None, 1, "before", 0, 0},
        {"ask: skip", true, kv::omOverwrite, AnswerSkip, 1, "before", 1, 0},
        {"ask: overwrite", true, kv::omSkip, AnswerOverwrite, 2, "new-old", 1, 0},
        {"ask without a handler", true, kv::omOverwrite, None, 1, "before", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f({{"old.txt", "new-old"}, {"fresh.txt", "fresh"}});
        WriteFile(f.dir / "out/old.txt", "before");
        f.u.ConfirmOverwrites = c.confirm;
        f.u.OverwriteMode = c.mode;
        int calls = 0;
        if (c.handler != None)
            f.u.OnFileExists = [&](kv::TDuvAvimon*, const std::string& name, std::string& newName,
                                   kv::TOverwriteMode& mode) {
                ++calls;
                EXPECT_EQ(fs::path(name).filename(), "old.txt");
                EXPECT_TRUE(newName.empty());
                mode = c.handler == AnswerSkip ? kv::omSkip : kv::omOverwrite;
            };
        EXPECT_EQ(f.u.Extract(), c.count);
        EXPECT_EQ(f.Out("old.txt"), c.old);
        EXPECT_EQ(f.Out("fresh.txt"), "fresh");
        EXPECT_EQ(calls, c.handlerCalls);
        EXPECT_EQ(f.Count(kv::E_REQUIREDEVENT), c.missingHandler);
    }
}

TEST(ExtractDriver, RenamedTargetThatAlsoExistsIsAskedAgain) {
    Fixture f(std::vector<ZipItem>{{"a.txt", "archive"}});
    WriteFile(f.dir / "out/a.txt", "one");
    WriteFile(f.dir / "out/b.txt", "two");
    f.u.ConfirmOverwrites = true;
    std::vector<std::string> asked;
    f.u.OnFileExists = [&](kv::TDuvAvimon*, const std::string& name, std::string& newName, kv::TOverwriteMode& mode) {
        asked.push_back(fs::path(name).filename().string());
        if (asked.size() == 1) newName = (f.dir / "out/b.txt").string();
        if (asked.size() == 2) newName = (f.dir / "out/c.txt").string();
        mode = kv::omOverwrite;
    };
    EXPECT_EQ(f.u.Extract(), 1);
    EXPECT_EQ(asked, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(f.Out("a.txt"), "one");
    EXPECT_EQ(f.Out("b.txt"), "two");
    EXPECT_EQ(f.Out("c.txt"), "archive");
}

TEST(ExtractDriver, ReadOnlyFileInTheWayIsReplaced) {
    Fixture f(std::vector<ZipItem>{{"ro.txt", "new"}});
    WriteFile(f.dir / "out/ro.txt", "old");
    fs::permissions(f.dir / "out/ro.txt", fs::perms::owner_read);
    EXPECT_EQ(f.u.Extract(), 1);
    EXPECT_EQ(f.Out("ro.txt"), "new");
}

TEST(ExtractDriver, OnBeginSkipsAndOnRenameFileMoves) {
    Fixture f({{"keep.txt", "k"}, {"skip.txt", "s"}, {"move.txt", "m"}});
    std::vector<int> counts;
    f.u.OnBegin = [&](kv::TDuvAvimon*, const std::string& name, int count, bool& extract) {
        counts.push_back(count);
        if (fs::path(name).filename() == "skip.txt") extract = false;
    };
    f.u.OnRenameFile = [&](kv::TDuvAvimon*, const std::string& name, std::string& newName) {
        if (fs::path(name).filename() == "move.txt") newName = (f.dir / "out/elsewhere/moved.txt").string();
    };
    EXPECT_EQ(f.u.Extract(), 2);
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(f.Out("keep.txt"), "k");
    EXPECT_FALSE(fs::exists(f.dir / "out/skip.txt"));
    EXPECT_EQ(f.Out("elsewhere/moved.txt"), "m");
    EXPECT_FALSE(fs::exists(f.dir / "out/move.txt"));
}

TEST(ExtractDriver, SelectionMasks) {
    struct Case {
        std::vector<std::string> spec;
        std::vector<std::string> exclude;
        std::vector<std::string> expect;
    } cases[] = {
        {{"*"}, {}, {"README", "a.txt", "d/b.TXT", "d/c.bin"}},
        {{"*.*"}, {}, {"README", "a.txt", "d/b.TXT", "d/c.bin"}},
        {{"*.txt"}, {}, {"a.txt", "d/b.TXT"}},
        {{"d/*"}, {"*.bin"}, {"d/b.TXT"}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.empty() ? "(empty)" : c.spec[0]);
        Fixture f({{"README", "r"}, {"a.txt", "a"}, {"d/b.TXT", "b"}, {"d/c.bin", "c"}});
        f.u.FileSpec = c.spec;
        f.u.ExcludeSpec = c.exclude;
        f.u.Extract();
        std::vector<std::string> got;
        if (fs::exists(f.dir / "out"))
            for (auto& e : fs::recursive_directory_iterator(f.dir / "out"))
                if (e.is_regular_file()) got.push_back(fs::relative(e.path(), f.dir / "out").string());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expect);
    }
}

TEST(ExtractDriver, ExtractDirAndStoredFolders) {
    kv::TUnZip u;
    u.SetExtractDir("some/dir");
    EXPECT_EQ(u.ExtractDir(), "some/dir/");
    u.SetExtractDir("*");
    EXPECT_EQ(u.ExtractDir(), "*");

    Fixture f({{"d/e/file.txt", "deep"}, {"d/folder/", ""}});
    f.u.SetExtractDir("");
    EXPECT_EQ(f.u.ExtractDir(), f.dir.path().string() + "/");  // the archive's folder
    f.u.UseStoredDirs = false;
    EXPECT_EQ(f.u.Extract(), 1);
    EXPECT_EQ(ReadFile(f.dir / "file.txt"), "deep");
    EXPECT_FALSE(fs::exists(f.dir / "folder"));

    // Folder entries are made (and counted) only with CreateStoredDirs.
    for (bool create : {false, true}) {
        Fixture g({{"d/e/file.txt", "deep"}, {"d/folder/", ""}});
        g.u.CreateStoredDirs = create;
        EXPECT_EQ(g.u.Extract(), create ? 2 : 1);
        EXPECT_EQ(g.Out("d/e/file.txt"), "deep");
        EXPECT_EQ(fs::is_directory(g.dir / "out/d/folder"), create);
    }
}

TEST(ExtractDriver, CrcCheckThroughOnEndOrError) {
    ZipItem bad{"bad.txt", "damaged"};
    bad.badCrc = true;
    ZipItem empty{"empty.txt", ""};
    ZipItem strong{"strong.txt", "xxxxxxxxxxxxxxxxxxxxxxx"};
    strong.flags = 0x41;  // encrypted with strong encryption
    {
        Fixture f({bad, {"good.txt", "fine"}, empty, strong});
        f.TrackEnds();
        // Only what came out whole counts, and a failed entry leaves no
        // file that could pass for a good one.
        EXPECT_EQ(f.u.Extract(), 2);
        EXPECT_EQ(f.ends, (std::vector<std::pair<std::string, bool>>{
                              {"bad.txt", false}, {"good.txt", true}, {"empty.txt", true}, {"strong.txt", false}}));
        EXPECT_FALSE(fs::exists(f.dir / "out/bad.txt"));
        EXPECT_EQ(f.Out("empty.txt"), "");
        EXPECT_FALSE(fs::exists(f.dir / "out/strong.txt"));
        EXPECT_EQ(f.Count(kv::E_CRCERROR), 0);
    }
    {
        Fixture f({bad, {"good.txt", "fine"}});
        f.u.Extract();
        EXPECT_EQ(f.codes, std::vector<int>{kv::E_CRCERROR});
    }
    {
        // Asked to keep broken files: kept under a name that says so, beside
        // the file that was there, which stays as it was.
        Fixture f({bad, {"good.txt", "fine"}});
        WriteFile(f.dir / "out/bad.txt", "older");
        WriteFile(f.dir / "out/bad.txt.broken", "taken");
        f.u.KeepBrokenFiles = true;
        std::string kept;
        f.u.OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool pass) {
            if (!pass) kept = f.u.BrokenKeptAs();
        };
        EXPECT_EQ(f.u.Extract(), 1);
        EXPECT_EQ(f.Out("bad.txt"), "older");
        EXPECT_EQ(f.Out("bad.txt.broken"), "taken");
        EXPECT_EQ(f.Out("bad.txt.broken-2"), "damaged");
        EXPECT_EQ(kept, (f.dir / "out/bad.txt.broken-2").string());
    }
}

// An entry cut short, by a cancel or a write the file system refuses,
// leaves no file, and a file it was to replace stays as it was.
TEST(ExtractDriver, InterruptedEntryLeavesNothing) {
    const std::string big = Noise(3 << 20, 5);
    enum How { Cancel, FileSizeLimit };
    struct Case {
        How how;
        bool existing;
    } cases[] = {{Cancel, false}, {Cancel, true}, {FileSizeLimit, false}, {FileSizeLimit, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.how) + (c.existing ? " over an existing file" : " new file"));
        Fixture f({{"big.bin", big}});
        if (c.existing) WriteFile(f.dir / "out/big.bin", "older");
        f.TrackEnds();
        if (c.how == Cancel) {
            f.u.OnProgress = [&](kv::TDuvAvimon* s, int byFile, int) {
                if (byFile > 0) s->SetCancel(true);
            };
            EXPECT_EQ(f.u.Extract(), 0);
        } else {
            // In a child: the limit and its signal must not reach the others.
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit rl{1 << 20, 1 << 20};
                setrlimit(RLIMIT_FSIZE, &rl);
                const int n = f.u.Extract();
                _exit(n == 0 && f.ends.size() == 1 && !f.ends[0].second && f.Count(kv::E_WRITE) == 1 ? 0 : 1);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::set<std::string> left;
        for (auto& e : fs::directory_iterator(f.dir / "out")) left.insert(e.path().filename().string());
        if (c.existing) {
            EXPECT_EQ(left, std::set<std::string>{"big.bin"});
            EXPECT_EQ(f.Out("big.bin"), "older");
        } else {
            EXPECT_TRUE(left.empty());
        }
    }
}

TEST(ExtractDriver, DatesAndAttributesRestored) {
    ZipItem ro{"ro.txt", "r"};
    ro.externalAttr = 0x21;
    ZipItem unixExec{"tool", "#!/bin/sh\n"};
    unixExec.madeBy = 0x0314;
    unixExec.externalAttr = (0104755u << 16);  // set-user-id must not survive
    ZipItem plain{"plain.txt", "p"};
    struct Case {
        kv::TDateAttribute da;
        bool restore;
    } cases[] = {{kv::daFileDate, true}, {kv::daMaxFileDate, false}};
    for (const auto& c : cases) {
        ZipItem older = plain;
        older.dosDate = 0x4A210000;  // 2017-01-01
        Fixture f({ro, unixExec, older});
        f.u.DateAttribute = c.da;
        f.u.RestoreFileAttr = c.restore;
        EXPECT_EQ(f.u.Extract(), 3);
        struct stat st {};
        ASSERT_EQ(stat((f.dir / "out/plain.txt").c_str(), &st), 0);
        const std::uint32_t wanted = c.da == kv::daFileDate ? older.dosDate : ro.dosDate;
        EXPECT_EQ(st.st_mtime, kv::DosDateToUnix(wanted));
        ASSERT_EQ(stat((f.dir / "out/tool").c_str(), &st), 0);
        if (c.restore) {
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            ASSERT_EQ(stat((f.dir / "out/ro.txt").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0222, 0u);
        } else {
            EXPECT_EQ(st.st_mode & 04000, 0u);
        }
    }
}

TEST(ExtractDriver, OtherTargets) {
    ZipItem bad{"bad.txt", "damaged"};
    bad.badCrc = true;
    Fixture f({{"a.txt", "alpha"}, {"b.txt", "beta"}, bad});
    kv::TDecompMemoryStream mem;
    f.u.FileSpec = {"?.txt"};
    EXPECT_EQ(f.u.ExtractToMemory(mem), 2);
    EXPECT_EQ(std::string(mem.Data().begin(), mem.Data().end()), "alphabeta");

    EXPECT_EQ(f.u.ExtractAppend((f.dir / "joined").string()), 2);
    EXPECT_EQ(f.u.ExtractAppend((f.dir / "joined").string()), 2);
    EXPECT_EQ(ReadFile(f.dir / "joined"), "alphabetaalphabeta");

    f.u.FileSpec = {"*"};
    f.TrackEnds();
    f.u.Test();
    EXPECT_EQ(f.ends, (std::vector<std::pair<std::string, bool>>{{"a.txt", true}, {"b.txt", true}, {"bad.txt", false}}));
    EXPECT_FALSE(fs::exists(f.dir / "out"));
}

TEST(ExtractDriver, MissingArchiveAndCancel) {
    kv::TUnZip u;
    std::vector<int> codes;
    u.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int c) {
        codes.push_back(c);
    };
    EXPECT_EQ(u.Extract(), 0);
    EXPECT_EQ(codes, std::vector<int>{kv::E_FILENOTFOUND});

    Fixture f({{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}});
    f.u.OnBegin = [&](kv::TDuvAvimon* s, const std::string&, int count, bool&) {
        if (count == 2) s->SetCancel(true);
    };
    EXPECT_EQ(f.u.Extract(), 1);
    EXPECT_EQ(f.codes, std::vector<int>{kv::E_USERCANCEL});
    EXPECT_FALSE(fs::exists(f.dir / "out/3.txt"));
}

}  // namespace
