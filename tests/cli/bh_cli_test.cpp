// kvarc and BH archives: random trees written at every level and method,
// with and without a password, list, test and come out byte for byte with
// their times; updates, moves and deletions keep the rest; BH behind a stub
// is read but not rewritten; what BH cannot do is refused with exit 7.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

struct TreeFile {
    std::string content;
    std::int64_t mtime = 0;
};
using Tree = std::map<std::string, TreeFile>;

std::int64_t MTime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

// Folders, empty, tiny, text and incompressible files, names with spaces
// and in other scripts; every file on an even second.
Tree RandomTree(const fs::path& root, unsigned seed) {
    std::mt19937 rng(seed);
    Tree t;
    const std::vector<std::string> dirs = {"", "docs/", "docs/old and new/", "a/b/c/", "\xCE\xB3\xCE\xAC/"};
    const std::vector<std::string> words = {"alpha", "b\xC3\xA9ta", "with space", "\xE6\x97\xA5\xE6\x9C\xAC"};
    auto text = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) s += words[rng() % words.size()] + " " + std::to_string(rng() % 1000) + "\n";
        s.resize(n);
        return s;
    };
    const int count = 10 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
        const std::string name = dirs[rng() % dirs.size()] + words[rng() % words.size()] + "-" + std::to_string(i);
        std::string content;
        switch (rng() % 4) {
            case 0: content = ""; break;
            case 1: content = text(1 + rng() % 300); break;
            case 2: content = text(20000 + rng() % 300000); break;
            default: content = Noise(1 + rng() % 100000, seed + static_cast<unsigned>(i)); break;
        }
        t[name] = {content, 0};
    }
    int sec = 0;
    for (auto& [name, f] : t) {
        WriteFile(root / name, f.content);
        SetMTime(root / name, 2020, 2, 29, 23, 58, (sec += 2) % 60);
        f.mtime = MTime(root / name);
    }
    return t;
}

Tree Read(const fs::path& dir) {
    Tree t;
    if (!fs::exists(dir)) return t;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) t[fs::relative(e.path(), dir).string()] = {ReadFile(e.path()), MTime(e.path())};
    return t;
}

void ExpectSame(const Tree& want, const Tree& got) {
    EXPECT_EQ(want.size(), got.size());
    for (const auto& [name, f] : want) {
        auto it = got.find(name);
        if (it == got.end()) {
            ADD_FAILURE() << "missing " << name;
            continue;
        }
        EXPECT_TRUE(it->second.content == f.content) << name << " differs";
        EXPECT_EQ(it->second.mtime, f.mtime) << name;
    }
}

class BhCli : public ::testing::Test {
protected:
    TempDir dir;
    RunResult Kvarc(std::vector<std::string> args, const fs::path& cwd = {}) {
        args.insert(args.begin(), KvarcPath());
        return kvtest::Run(args, cwd);
    }
};

TEST_F(BhCli, RandomTreesAtEveryLevelAndMethod) {
    const fs::path src = dir / "src";
    const Tree tree = RandomTree(src, 3);
    struct Level {
        std::vector<std::string> options;
        const char* packedName;  // what text files show
    } levels[] = {{{"-m0"}, "Stored"},
                  {{"-m1"}, "DeflateF"},
                  {{"-m6"}, "DeflateN"},
                  {{"-m9"}, "DeflateX"},
                  {{"-mfuse"}, "Fused3"},
                  {{"-m1", "-mm=fuse"}, "Fused3"}};
    int n = 0;
    for (const Level& l : levels) {
        for (const std::string password : {"", "pass word"}) {
            SCOPED_TRACE(::testing::PrintToString(l.options) + " " + password);
            const fs::path archive = dir / ("t" + std::to_string(++n) + ".bh");
            std::vector<std::string> args = {"a", "-r"};
            args.insert(args.end(), l.options.begin(), l.options.end());
            if (!password.empty()) args.insert(args.end(), {"-p", password});
            args.insert(args.end(), {archive.string(), "."});
            RunResult r = Kvarc(args, src);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

            int rc = -1;
            const Listing list = KvarcList(archive, &rc);
            EXPECT_EQ(rc, 0);
            for (const auto& [name, f] : tree) {
                auto it = list.find(name);
                ASSERT_NE(it, list.end()) << name;
                EXPECT_EQ(it->second.size, f.content.size());
                if (it->second.method != "Stored") {
                    EXPECT_EQ(it->second.method, password.empty() || std::string(l.packedName) == "Fused3"
                                                     ? l.packedName : "DeflateN") << name;
                }
            }

            std::vector<std::string> pw;
            if (!password.empty()) pw = {"-p", password};
            std::vector<std::string> test = {"t"};
            test.insert(test.end(), pw.begin(), pw.end());
            test.push_back(archive.string());
            r = Kvarc(test);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

            const fs::path out = dir / ("x" + std::to_string(n));
            std::vector<std::string> x = {"x", "-o", out.string()};
            x.insert(x.end(), pw.begin(), pw.end());
            x.push_back(archive.string());
            r = Kvarc(x);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            ExpectSame(tree, Read(out));
        }
    }
}

TEST_F(BhCli, WrongPasswordLeavesNothing) {
    const fs::path src = dir / "src";
    WriteFile(src / "secret.txt", std::string(20000, 's'));
    ASSERT_EQ(Kvarc({"a", "-p", "right", (dir / "p.bh").string(), "secret.txt"}, src).exitCode, 0);
    const RunResult r = Kvarc({"x", "-p", "wrong", "-o", (dir / "out").string(), (dir / "p.bh").string()});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("26522"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrong"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "secret.txt"));
}

TEST_F(BhCli, UpdatesMovesAndDeletions) {
    const fs::path src = dir / "src";
    WriteFile(src / "one.txt", std::string(5000, 'o'));
    WriteFile(src / "two.txt", std::string(7000, 't'));
    WriteFile(src / "sub" / "three.txt", "three");
    const fs::path a = dir / "NEW.BH";  // any case of the extension names a BH archive
    ASSERT_EQ(Kvarc({"a", "-r", "-mfuse", a.string(), "."}, src).exitCode, 0);
    EXPECT_NE(Kvarc({"l", a.string()}).out.find("\nBH "), std::string::npos);
    Listing l = KvarcList(a);
    EXPECT_EQ(l.size(), 4u);  // three files and the totals

    WriteFile(src / "two.txt", std::string(9000, 'T'));
    SetMTime(src / "two.txt", 2030, 1, 1, 0, 0, 0);
    ASSERT_EQ(Kvarc({"u", "-y", a.string(), "two.txt", "one.txt"}, src).exitCode, 0);
    l = KvarcList(a);
    EXPECT_EQ(l.at("two.txt").size, 9000u);
    EXPECT_EQ(l.at("one.txt").size, 5000u);

    WriteFile(src / "moved.txt", "going in");
    ASSERT_EQ(Kvarc({"m", a.string(), "moved.txt"}, src).exitCode, 0);
    EXPECT_FALSE(fs::exists(src / "moved.txt"));

    ASSERT_EQ(Kvarc({"d", a.string(), "one.txt"}).exitCode, 0);
    l = KvarcList(a);
    EXPECT_EQ(l.count("one.txt"), 0u);
    EXPECT_EQ(l.count("sub/three.txt"), 1u);
    EXPECT_EQ(l.count("moved.txt"), 1u);
    const RunResult x = Kvarc({"x", "-o", (dir / "out").string(), a.string()});
    EXPECT_EQ(x.exitCode, 0) << x.err;
    EXPECT_EQ(ReadFile(dir / "out" / "two.txt"), std::string(9000, 'T'));
    EXPECT_EQ(ReadFile(dir / "out" / "moved.txt"), "going in");
}

TEST_F(BhCli, WhatBhCannotDoIsRefused) {
    const fs::path src = dir / "src";
    WriteFile(src / "f.txt", "text\n");
    const fs::path a = dir / "a.bh";
    ASSERT_EQ(Kvarc({"a", a.string(), "f.txt"}, src).exitCode, 0);
    const std::string before = ReadFile(a);
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"a", "-v", "1m", a.string(), "f.txt"}, "-v"},
        {{"a", "-mm=lh5", a.string(), "f.txt"}, "-mm=lh5"},
        {{"c", a.string()}, "comment"},
        {{"c", a.string(), "a comment"}, "comment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = Kvarc(c.args, src);
        EXPECT_EQ(r.exitCode, 7);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFile(a), before);

    // Behind a stub: read, never rewritten.
    std::string stub = "MZ";
    stub += '\x28';  // 296 bytes in the last of 18 pages: a 9000-byte image
    stub += '\x01';
    stub += '\x12';
    stub += '\0';
    stub.resize(9000, '\0');
    const fs::path exe = dir / "sfx.exe";
    WriteFile(exe, stub + before);
    int rc = -1;
    const Listing l = KvarcList(exe, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(l.count("f.txt"), 1u);
    EXPECT_EQ(Kvarc({"t", exe.string()}).exitCode, 0);
    const RunResult r = Kvarc({"a", exe.string(), "f.txt"}, src);
    EXPECT_EQ(r.exitCode, 7) << r.err;
    EXPECT_EQ(ReadFile(exe), stub + before);
}

}  // namespace
