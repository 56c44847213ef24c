// kvarc and ARJ archives against the real program: random trees archived by
// arj at test time with every method, text mode, folders, a random garbling
// password and volumes list (names, sizes, CRC-32, dates; a split file once
// with all its size) and extract byte for byte with their times and modes;
// a wrong password gives nothing usable; 7z lists the same names, sizes and
// CRCs; the commands that would write ARJ are refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <map>
#include <random>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

// One expected file: its bytes, its mtime in seconds since the epoch, and the permission bits that
// RandomTree sets and ExpectExtracted checks.
struct TreeFile {
    std::string content;
    std::int64_t mtime = 0;
    unsigned mode = 0644;
};
using Tree = std::map<std::string, TreeFile>;  // relative name -> file

// zlib's CRC-32 as eight lower-case hex digits, the form the listing shows; the empty string gives
// "00000000".
std::string CrcHex(const std::string& s) {
    char b[9];
    std::snprintf(b, sizeof b, "%08lx",
                  crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    return b;
}

// Formats in the local time zone down to the second, the text the listing's date column is
// compared against at line level.
std::string LocalDate(std::int64_t t) {
    const time_t when = static_cast<time_t>(t);
    struct tm lt {};
    localtime_r(&when, &lt);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &lt);
    return b;
}

// Folders, empty, tiny, text (CRLF lines: the same bytes in text mode) and
// incompressible files, a UTF-8 name, modes of every kind and times on odd
// and even seconds.
Tree RandomTree(const fs::path& root, unsigned seed) {
    // Seeded, so a given seed always yields the same tree.
    std::mt19937 rng(seed);
    Tree t;
    // The empty entry puts files at the root, and the last entry is the UTF-8 folder name.
    const std::vector<std::string> dirs = {"", "docs/", "docs/old/", "bin/", "\xC3\xA9t\xC3\xA9/"};
    auto text = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) s += "line " + std::to_string(rng() % 100000) + " of plain text\r\n";
        s.resize(n);
        return s;
    };
    const unsigned modes[] = {0644, 0755, 0600, 0444, 0700};
    // 10 to 15 files.
    const int count = 10 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
        // The index makes every name unique, so no file replaces another; indices divisible by 3
        // get .bin whatever the content, for example f0.bin and f4.txt.
        const std::string name = dirs[rng() % dirs.size()] + "f" + std::to_string(i) + (i % 3 ? ".txt" : ".bin");
        TreeFile f;
        // Four kinds: empty, short text (1 to 400 bytes), long text (20000 to 169999 bytes) and 1
        // to 90000 bytes of Noise seeded per file.
        switch (rng() % 4) {
            case 0: f.content = ""; break;
            case 1: f.content = text(1 + rng() % 400); break;
            case 2: f.content = text(20000 + rng() % 150000); break;
            default: f.content = Noise(1 + rng() % 90000, seed + static_cast<unsigned>(i)); break;
        }
        f.mode = modes[rng() % 5];
        // Whole-second times from 1600000000 to 1699999999, so odd and even seconds both occur.
        f.mtime = 1600000000 + static_cast<std::int64_t>(rng() % 100000000);
        t[name] = f;
    }
    // Content is written first, then the times, because writing would move the mtime, and the mode
    // comes last, because 0444 would block the write.
    for (const auto& [name, f] : t) {
        WriteFile(root / name, f.content);
        struct timespec times[2] = {{static_cast<time_t>(f.mtime), 0}, {static_cast<time_t>(f.mtime), 0}};
        utimensat(AT_FDCWD, (root / name).c_str(), times, 0);
        fs::permissions(root / name, static_cast<fs::perms>(f.mode));
    }
    // Left out of the Tree, so listing totals do not count it; ExpectExtracted checks for it
    // separately.
    fs::create_directories(root / "emptydir");
    return t;
}

class ArjInterop : public ::testing::Test {
protected:
    // Every test here runs arj, so the whole fixture is skipped where arj is missing.
    void SetUp() override {
        if (!HaveProgram("arj")) GTEST_SKIP() << "program 'arj' is not installed";
    }
    TempDir dir_;

    // `input` is fed to kvarc's standard input, which is how password prompts get answered.
    RunResult Kvarc(std::vector<std::string> args, const fs::path& cwd = {}, const std::string& input = {}) {
        args.insert(args.begin(), KvarcPath());
        return kvtest::Run(args, cwd, input);
    }
    // arj run in folder `cwd`, never waiting for an answer.
    RunResult Arj(std::vector<std::string> args, const fs::path& cwd) {
        args.insert(args.begin(), "arj");
        args.insert(args.begin() + 2, "-y");
        return kvtest::Run(args, cwd);
    }

    // The listing against the tree: every file once, with its size, CRC
    // (none for a file split over volumes) and time.
    void ExpectListing(const fs::path& archive, const Tree& tree, bool volumes) {
        int rc = -1;
        const Listing l = KvarcList(archive, &rc);
        EXPECT_EQ(rc, 0);
        int split = 0;
        for (const auto& [name, f] : tree) {
            // arj is run from the case folder on "src", so each name is stored under src/.
            const std::string stored = "src/" + name;
            auto it = l.find(stored);
            ASSERT_NE(it, l.end()) << stored;
            EXPECT_EQ(it->second.size, f.content.size()) << stored;
            // In a volume set a split file shows CRC 00000000, but an empty file has that CRC too,
            // so only non-empty files count as split and empty ones fall through to the exact
            // check.
            if (volumes && it->second.crc == "00000000" && !f.content.empty())
                ++split;
            else
                EXPECT_EQ(it->second.crc, CrcHex(f.content)) << stored;
            EXPECT_EQ(it->second.date, LocalDate(f.mtime)) << stored;
        }
        // The count covers the files only, since emptydir is not in the tree.
        EXPECT_EQ(l.at("total").method, std::to_string(tree.size()));
        // At least one file must really span volumes, or the case would not exercise splitting.
        if (volumes) EXPECT_GT(split, 0);
    }

    void ExpectExtracted(const fs::path& out, const Tree& tree) {
        for (const auto& [name, f] : tree) {
            const fs::path p = out / "src" / name;
            ASSERT_TRUE(fs::exists(p)) << name;
            EXPECT_EQ(ReadFile(p), f.content) << name;
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            // The mtime to the second and the low nine permission bits must match what RandomTree
            // set.
            EXPECT_EQ(st.st_mtime, f.mtime) << name;
            EXPECT_EQ(st.st_mode & 0777, f.mode) << name;
        }
        EXPECT_TRUE(fs::is_directory(out / "src" / "emptydir"));
    }
};

TEST_F(ArjInterop, EveryMethodTextModeFoldersAndGarbling) {
    const bool have7z = HaveProgram("7z");
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        bool garbled;
    } cases[] = {
        {"-m0", {"-m0"}, false}, {"-m1", {"-m1"}, false}, {"-m2", {"-m2"}, false},
        {"-m3", {"-m3"}, false}, {"-m4", {"-m4"}, false}, {"-m4 -t1", {"-m4", "-t1"}, false},
        {"-m1 -t1", {"-m1", "-t1"}, false}, {"-m1 -g", {"-m1"}, true}, {"-m4 -g", {"-m4"}, true},
        {"-m0 -g", {"-m0"}, true},
    };
    // Fixed seed, so the passwords are the same on every run.
    std::mt19937 rng(20261213);
    unsigned seed = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases use seeds 101 to 110, each for both its folder name and its tree.
        const fs::path base = dir_ / ("c" + std::to_string(++seed));
        const Tree tree = RandomTree(base / "src", seed);
        std::string password;
        // Six to thirteen letters or digits; the bound is drawn anew each time the condition is
        // checked.
        for (int i = 0; i < 6 + static_cast<int>(rng() % 8); ++i)
            password += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[rng() % 62];
        std::vector<std::string> args = {"a", "a.arj", "-r", "-a1"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        // Only the garbled cases hand the password to arj, as -g<password>.
        if (c.garbled) args.push_back("-g" + password);
        args.push_back("src");
        ASSERT_EQ(Arj(args, base).exitCode, 0);

        ExpectListing(base / "a.arj", tree, false);
        // No -p here, so the garbled cases answer kvarc's prompt through standard input.
        const RunResult x = Kvarc({"x", "-o", (base / "out").string(), (base / "a.arj").string()}, {},
                                  c.garbled ? password + "\n" : "");
        EXPECT_EQ(x.exitCode, 0) << x.err;
        ExpectExtracted(base / "out", tree);
        // t always gets -p, even where nothing is garbled, and must still succeed.
        const RunResult t = Kvarc({"t", "-p", password, (base / "a.arj").string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;

        if (c.garbled) {
            // Three wrong answers for the first garbled file, then the rest
            // fail unasked: no file with data comes out.
            const fs::path bad = base / "bad";
            // Four wrong answers are offered, but exactly three prompts are expected, so the
            // fourth is never asked for.
            const RunResult w = Kvarc({"x", "-o", bad.string(), (base / "a.arj").string()}, {}, "x1\nx2\nx3\nx4\n");
            EXPECT_NE(w.exitCode, 0);
            std::size_t asked = 0;
            // Counts each "Password for" prompt in stderr, stepping one past every match.
            for (std::size_t p = 0; (p = w.err.find("Password for", p)) != std::string::npos; ++p) ++asked;
            EXPECT_EQ(asked, 3u) << w.err;
            // The output folder may not exist at all; if it does, every regular file in it must be
            // empty.
            if (fs::exists(bad))
                for (const auto& e : fs::recursive_directory_iterator(bad))
                    if (e.is_regular_file()) EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
        } else if (have7z) {
            // Reached only for unencrypted archives and only where 7z is installed.
            const Listing seven = SevenZipList(base / "a.arj");
            const Listing ours = KvarcList(base / "a.arj");
            // 7z must list as many entries as the tree has files, and kvarc must show the same
            // size and CRC for each.
            EXPECT_EQ(seven.size(), tree.size());
            for (const auto& [name, row] : seven) {
                auto it = ours.find(name);
                ASSERT_NE(it, ours.end()) << name;
                EXPECT_EQ(it->second.size, row.size) << name;
                EXPECT_EQ(it->second.crc, row.crc) << name;
            }
        }
    }
}

TEST_F(ArjInterop, VolumeSetsListOnceAndExtractWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> switches;
        bool garbled;
    } cases[] = {{"-m1 -v", {"-m1"}, false}, {"-m0 -v", {"-m0"}, false}, {"-m4 -v -g", {"-m4"}, true}};
    unsigned seed = 500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = dir_ / ("v" + std::to_string(++seed));
        const Tree tree = RandomTree(base / "src", seed);
        // -v40k sets the volume size; the check below requires at least set.arj, set.a01 and
        // set.a02.
        std::vector<std::string> args = {"a", "set.arj", "-r", "-a1", "-v40k"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        if (c.garbled) args.push_back("-gsecret");
        args.push_back("src");
        ASSERT_EQ(Arj(args, base).exitCode, 0);
        ASSERT_TRUE(fs::exists(base / "set.a02")) << "fewer than three volumes";

        ExpectListing(base / "set.arj", tree, true);
        // -p secret is passed in every case, and the unencrypted ones must still exit 0.
        const RunResult x = Kvarc({"x", "-p", "secret", "-o", (base / "out").string(), (base / "set.arj").string()});
        EXPECT_EQ(x.exitCode, 0) << x.err;
        ExpectExtracted(base / "out", tree);
        EXPECT_EQ(Kvarc({"t", "-p", "secret", (base / "set.arj").string()}).exitCode, 0);
    }
}

TEST_F(ArjInterop, MissingVolumeWithNobodyToAsk) {
    const fs::path base = dir_.path();
    RandomTree(base / "src", 77);
    // 30k volumes; set.a01 is then moved away, which leaves a gap in the set.
    ASSERT_EQ(Arj({"a", "set.arj", "-r", "-m0", "-v30k", "src"}, base).exitCode, 0);
    ASSERT_TRUE(fs::exists(base / "set.a02"));
    fs::rename(base / "set.a01", base / "moved");
    // With no input nobody can supply the missing volume, so stderr must name set.a01 with 25192.
    const RunResult x = Kvarc({"x", "-o", (base / "out").string(), (base / "set.arj").string()});
    EXPECT_NE(x.exitCode, 0);
    EXPECT_NE(x.err.find("set.a01: 25192"), std::string::npos) << x.err;
    // Listing reads the whole set too, so it fails the same way.
    const RunResult l = Kvarc({"l", (base / "set.arj").string()});
    EXPECT_NE(l.exitCode, 0);
    EXPECT_NE(l.err.find("25192"), std::string::npos) << l.err;
}

// arj's own archive with its stored name patched (and the header CRC made
// right again): a climbing name is refused, an absolute one lands inside.
TEST_F(ArjInterop, PatchedNamesStayInsideTheTarget) {
    struct Case {
        const char* patch;  // replaces "xx/pp/" in the stored name
        const char* lands;  // below the target; empty: refused
    } cases[] = {{"../../", ""}, {"xx/../", "victim.txt"}, {"/tmp//", "tmp/victim.txt"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const fs::path base = dir_ / ("p" + std::to_string(++n));
        // The stored name begins with xx/pp/, six bytes that each six-byte patch replaces:
        // "xx/../" resolves to victim.txt, and "/tmp//" leaves an absolute /tmp//victim.txt.
        WriteFile(base / "xx/pp/victim.txt", "planted\n");
        ASSERT_EQ(Arj({"a", "a.arj", "xx/pp/victim.txt"}, base).exitCode, 0);
        std::string a = ReadFile(base / "a.arj");
        const std::size_t at = a.find("xx/pp/victim.txt");
        ASSERT_NE(at, std::string::npos);
        a.replace(at, 6, c.patch);
        // The header holding the name: its CRC-32 follows the basic header.
        const std::size_t h = a.rfind("\x60\xEA", at);
        const std::size_t size = static_cast<unsigned char>(a[h + 2]) | (static_cast<unsigned char>(a[h + 3]) << 8);
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(a.data() + h + 4), static_cast<uInt>(size));
        for (int i = 0; i < 4; ++i) a[h + 4 + size + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
        WriteFile(base / "a.arj", a);
        // The planted source is removed, so any victim.txt found later came from extraction.
        fs::remove_all(base / "xx");

        const fs::path target = base / "deep/target";
        const RunResult x = Kvarc({"x", "-o", target.string(), (base / "a.arj").string()});
        // A non-empty `lands` means the name must resolve below target; the climbing "../../" must
        // instead be refused with 25245.
        if (*c.lands) {
            EXPECT_EQ(x.exitCode, 0) << x.err;
            EXPECT_EQ(ReadFile(target / c.lands), "planted\n");
        } else {
            EXPECT_NE(x.exitCode, 0);
            EXPECT_NE(x.err.find("25245"), std::string::npos) << x.err;
        }
        // Every victim.txt under the case folder must have a path that begins with target.
        for (const auto& e : fs::recursive_directory_iterator(base))
            if (e.is_regular_file() && e.path().filename() == "victim.txt")
                EXPECT_EQ(e.path().string().rfind(target.string(), 0), 0u) << e.path();
        // A /tmp/victim.txt that already exists is accepted, as long as it does not hold the
        // planted text.
        EXPECT_FALSE(fs::exists("/tmp/victim.txt") && ReadFile("/tmp/victim.txt") == "planted\n");
    }
}

TEST_F(ArjInterop, CommandsThatWouldWriteArjAreRefused) {
    const fs::path base = dir_.path();
    WriteFile(base / "f.txt", "text\n");
    ASSERT_EQ(Arj({"a", "a.arj", "f.txt"}, base).exitCode, 0);
    const std::string before = ReadFile(base / "a.arj");
    // Eight commands, including a comment with no text and an add to a new upper-case name, and
    // each must exit 7 with 25244.
    const std::vector<std::vector<std::string>> cases = {
        {"a", "a.arj", "f.txt"}, {"u", "a.arj", "f.txt"}, {"m", "a.arj", "f.txt"}, {"d", "a.arj", "f.txt"},
        {"c", "a.arj", "a comment"}, {"c", "a.arj"}, {"a", "new.arj", "f.txt"}, {"a", "NEW.ARJ", "f.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        const RunResult r = Kvarc(c, base);
        EXPECT_EQ(r.exitCode, 7);
        EXPECT_NE(r.err.find("25244"), std::string::npos) << r.err;
    }
    // The archive bytes must be unchanged, and no new archive may appear.
    EXPECT_EQ(ReadFile(base / "a.arj"), before);
    EXPECT_TRUE(fs::exists(base / "f.txt"));
    EXPECT_FALSE(fs::exists(base / "new.arj"));
    EXPECT_FALSE(fs::exists(base / "NEW.ARJ"));
}

}  // namespace
