// kvarc and LHA archives against the real programs: what kvarc writes
// (store, -lh5-, -lh6-) from random trees passes lhasa's test and comes out
// of lhasa and jlha byte for byte (lhasa with its times); what jlha writes at
// header levels 0, 1 and 2 with -lh5-, -lh6-, -lh7- and store, kvarc lists
// and extracts exactly; updates keep the archive readable; the options LHA
// cannot honour are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <set>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

struct TreeFile {
    std::string content;
    std::int64_t mtime = 0;
};
using Tree = std::map<std::string, TreeFile>;  // relative name -> file

std::int64_t MTime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : -1;
}

// Folders a few levels deep, empty, tiny, text and incompressible files, a
// name of 240 bytes and (unless asciiOnly) names in other scripts; every
// file dated on an even second.
Tree RandomTree(const fs::path& root, unsigned seed, bool asciiOnly) {
    std::mt19937 rng(seed);
    Tree t;
    const std::vector<std::string> dirs = {"", "docs/", "docs/old/", "bin/", "a/b/c/"};
    const std::vector<std::string> words = asciiOnly ? std::vector<std::string>{"alpha", "beta", "gamma", "delta"}
                                                     : std::vector<std::string>{"alpha", "b\xC3\xA9ta",
                                                                                "\xCE\xB3\xCE\xAC\xCE\xBC\xCE\xBC\xCE\xB1",
                                                                                "\xE6\x97\xA5\xE6\x9C\xAC"};
    auto text = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) s += words[rng() % words.size()] + " " + std::to_string(rng() % 1000) + "\n";
        s.resize(n);
        return s;
    };
    const int count = 10 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
        const std::string name =
            dirs[rng() % dirs.size()] + words[rng() % words.size()] + "-" + std::to_string(i) + ".dat";
        std::string content;
        switch (rng() % 4) {
            case 0: content = ""; break;
            case 1: content = text(1 + rng() % 300); break;
            case 2: content = text(20000 + rng() % 300000); break;
            default: content = Noise(1 + rng() % 100000, seed + static_cast<unsigned>(i)); break;
        }
        t[name] = {content, 0};
    }
    t[std::string(236, 'L') + ".txt"] = {text(5000), 0};
    int sec = 0;
    for (auto& [name, f] : t) {
        WriteFile(root / name, f.content);
        SetMTime(root / name, 2021, 6, 7, 8, 9, (sec += 2) % 60);
        f.mtime = MTime(root / name);
    }
    return t;
}

// Files below dir, relative name -> file.
Tree Read(const fs::path& dir) {
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) t[fs::relative(e.path(), dir).string()] = {ReadFile(e.path()), MTime(e.path())};
    return t;
}

void ExpectSame(const Tree& want, const Tree& got, bool times) {
    EXPECT_EQ(want.size(), got.size());
    for (const auto& [name, f] : want) {
        auto it = got.find(name);
        if (it == got.end()) {
            ADD_FAILURE() << "missing " << name;
            continue;
        }
        EXPECT_TRUE(it->second.content == f.content) << name << " differs";
        if (times) {
            EXPECT_EQ(it->second.mtime, f.mtime) << name;
        }
    }
}

// jlha takes every name byte for a Latin-1 character and writes that
// character out in UTF-8: its names are ours encoded twice.
Tree AsJlhaNamesThem(const Tree& t) {
    Tree out;
    for (const auto& [name, f] : t) {
        std::string twice;
        for (unsigned char c : name) {
            if (c < 0x80) {
                twice += static_cast<char>(c);
            } else {
                twice += static_cast<char>(0xC0 | (c >> 6));
                twice += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        out[twice] = f;
    }
    return out;
}

class LhaInterop : public ::testing::Test {
protected:
    TempDir dir;

    RunResult Kvarc(std::vector<std::string> args, const fs::path& cwd = {}) {
        args.insert(args.begin(), KvarcPath());
        return kvtest::Run(args, cwd);
    }
};

TEST_F(LhaInterop, WhatKvarcWritesLhasaAndJlhaRead) {
    KV_REQUIRE_PROGRAM("lha");
    for (unsigned seed : {1u, 2u}) {
        const fs::path src = dir / ("src" + std::to_string(seed));
        const Tree tree = RandomTree(src, seed, false);
        for (const char* level : {"-m0", "-m1", "-m6"}) {
            SCOPED_TRACE(std::string(level) + " seed " + std::to_string(seed));
            const fs::path archive = dir / ("k" + std::to_string(seed) + level + ".lzh");
            RunResult r = Kvarc({"a", "-r", level, archive.string(), "."}, src);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            r = kvtest::Run({"lha", "-t", archive.string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            const fs::path out = dir / ("lhasa" + std::to_string(seed) + level);
            fs::create_directories(out);
            r = kvtest::Run({"lha", "-xw=" + out.string(), archive.string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            ExpectSame(tree, Read(out), true);
            // kvarc's listing shows the CRC-16 lhasa shows.
            const Listing ours = KvarcList(archive);
            const RunResult v = kvtest::Run({"lha", "-v", archive.string()});
            for (const auto& [name, row] : ours) {
                if (name == "total") continue;
                EXPECT_EQ(row.crc.size(), 4u);
                EXPECT_NE(v.out.find(" " + row.crc + " "), std::string::npos) << name;
            }
            if (HaveProgram("jlha")) {
                const fs::path jout = dir / ("jlha" + std::to_string(seed) + level);
                fs::create_directories(jout);
                r = kvtest::Run({"jlha", "x", archive.string()}, jout);
                EXPECT_EQ(r.err.find("Exception"), std::string::npos) << r.err;
                ExpectSame(AsJlhaNamesThem(tree), Read(jout), false);
            }
        }
    }
}

TEST_F(LhaInterop, WhatJlhaWritesKvarcExtractsExactly) {
    KV_REQUIRE_PROGRAM("jlha");
    const fs::path src = dir / "src";
    const Tree tree = RandomTree(src, 7, true);
    const std::string longName = std::string(236, 'L') + ".txt";
    for (const char* level : {"0", "1", "2"}) {
        // jlha cannot put the long name into a level-0 or level-1 header.
        Tree want = tree;
        if (level[0] != '2') want.erase(longName);
        std::vector<std::string> top;
        for (const auto& e : fs::directory_iterator(src))
            if (want.count(e.path().filename().string()) || fs::is_directory(e.path()))
                top.push_back(e.path().filename().string());
        for (const char* method : {"o5", "o6", "o7", "z"}) {
            SCOPED_TRACE(std::string("level ") + level + " " + method);
            const fs::path archive = dir / (std::string("j") + level + method + ".lzh");
            std::vector<std::string> argv = {"jlha", std::string("c") + level + method, archive.string()};
            argv.insert(argv.end(), top.begin(), top.end());
            RunResult r = kvtest::Run(argv, src);
            ASSERT_TRUE(fs::exists(archive)) << r.out << r.err;
            const Listing l = KvarcList(archive, &r.exitCode);
            EXPECT_EQ(r.exitCode, 0);
            for (const auto& [name, f] : want) {
                auto it = l.find(name);
                ASSERT_NE(it, l.end()) << name;
                EXPECT_EQ(it->second.size, f.content.size()) << name;
            }
            const fs::path out = dir / (std::string("x") + level + method);
            r = Kvarc({"x", "-y", "-o", out.string(), archive.string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            ExpectSame(want, Read(out), true);
            r = Kvarc({"t", archive.string()});
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        }
    }
}

TEST_F(LhaInterop, UpdatesKeepTheArchiveReadable) {
    KV_REQUIRE_PROGRAM("lha");
    const fs::path src = dir / "src";
    WriteFile(src / "one.txt", std::string(5000, 'o'));
    WriteFile(src / "two.txt", std::string(7000, 't'));
    WriteFile(src / "three.txt", "3");
    const fs::path archive = dir / "U.LHA";
    ASSERT_EQ(Kvarc({"a", archive.string(), "one.txt", "two.txt"}, src).exitCode, 0);
    ASSERT_EQ(KvarcList(archive).count("one.txt"), 1u);
    WriteFile(src / "one.txt", std::string(6000, 'n'));
    SetMTime(src / "one.txt", 2031, 1, 1, 0, 0, 0);
    EXPECT_EQ(Kvarc({"u", archive.string(), "one.txt", "two.txt"}, src).exitCode, 0);
    EXPECT_EQ(Kvarc({"m", archive.string(), "three.txt"}, src).exitCode, 0);
    EXPECT_FALSE(fs::exists(src / "three.txt"));
    EXPECT_EQ(Kvarc({"d", archive.string(), "two.txt"}).exitCode, 0);
    const Listing l = KvarcList(archive);
    EXPECT_EQ(l.size(), 3u);  // one, three and the totals
    EXPECT_EQ(l.at("one.txt").size, 6000u);
    EXPECT_EQ(kvtest::Run({"lha", "-t", archive.string()}).exitCode, 0);
}

TEST_F(LhaInterop, OptionsLhaCannotHonourAreRefused) {
    WriteFile(dir / "f.txt", "f");
    const std::string archive = (dir / "r.lzh").string();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"a", "-p", "secret", archive, "f.txt"}, "encrypted"},
        {{"a", "-v", "1m", archive, "f.txt"}, "split"},
    };
    for (const auto& c : cases) {
        const RunResult r = Kvarc(c.args, dir.path());
        EXPECT_EQ(r.exitCode, 7);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(archive));
    }
    ASSERT_EQ(Kvarc({"a", archive, "f.txt"}, dir.path()).exitCode, 0);
    const RunResult r = Kvarc({"c", archive, "a comment"});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_NE(r.err.find("comment"), std::string::npos) << r.err;
}

TEST_F(LhaInterop, ListingOfFixturesMatchesLhasa) {
    KV_REQUIRE_FIXTURES();
    KV_REQUIRE_PROGRAM("lha");
    // The script form shows the CRC-16 in four digits.
    const fs::path f = FixturesDir() / "lzh" / "lhasa_lha213_lh5.lzh";
    const RunResult r = Kvarc({"l", "-s", f.string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("\ta33a\t"), std::string::npos) << r.out;
    const RunResult t = Kvarc({"t", (FixturesDir() / "lzh" / "lhasa_unlha32_lh2.lzh").string()});
    EXPECT_NE(t.exitCode, 0);
}

}  // namespace
