// kvarc and the Linux tar and GZIP programs: archives they write list as
// they list them and extract byte-identical with times, modes and links;
// what kvarc writes passes their tests and extracts identically with them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

// A random tree: long and UTF-8 names, an executable, an empty file, a
// symbolic link, nested folders; odd-second times.
void MakeTree(const fs::path& root, unsigned seed, bool longNames) {
    std::mt19937 rng(seed);
    auto text = [&](std::size_t n) {
        std::string s;
        while (s.size() < n) s += "word" + std::to_string(rng() % 1000) + (rng() % 9 ? " " : "\n");
        s.resize(n);
        return s;
    };
    WriteFile(root / "readme.txt", text(20000));
    // The size falls between 70000 and 74999 bytes, since rng() % 5000 adds 0 to 4999.
    WriteFile(root / "noise.bin", Noise(70000 + rng() % 5000, seed));
    WriteFile(root / "empty", "");
    WriteFile(root / "bin/run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((root / "bin/run.sh").c_str(), 0755);
    WriteFile(root / "\xc3\xa1rv\xc3\xadzt\xc5\xb1r\xc5\x91 t\xc3\xbck\xc3\xb6rf\xc3\xbar\xc3\xb3g\xc3\xa9p.txt", text(333));
    WriteFile(root / "a/b/c/deep.txt", text(1500));
    if (longNames) {
        // The 120-character name plus ".dat" is a single 124-byte component with no slash to split
        // at, which is more than the 100-byte ustar name field holds; such names are made only for
        // the "src" tree, which the tests pair with gnu, posix and bsdtar formats.
        WriteFile(root / (std::string(60, 'p') + "/" + std::string(80, 'q') + "/" + std::string(90, 'r') + ".txt"), "long");
        WriteFile(root / (std::string(120, 'w') + ".dat"), text(10));
    }
    ::symlink("readme.txt", (root / "link").c_str());
    // Each stamped entry gets its own time, 3 seconds after the previous one (1600000001,
    // 1600000004, ...), so a time swapped between entries would be noticed.
    std::int64_t t = 1600000001;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        // utimensat with flag 0 follows links, so stamping the link would change readme.txt again
        // instead of the link.
        if (e.is_symlink()) continue;
        // Access and modification times are both set, with zero nanoseconds, so whole-second
        // archive formats can reproduce them exactly.
        struct timespec ts[2] = {{t, 0}, {t, 0}};
        t += 3;
        ::utimensat(AT_FDCWD, e.path().c_str(), ts, 0);
    }
}

// Regular files and links below root: relative name -> content (links as
// "-> target"), mode and time.
struct Node {
    std::string content;
    unsigned mode = 0;
    std::int64_t mtime = 0;
    // All three fields must match, so a wrong mode or time fails a tree comparison just as wrong
    // bytes do.
    bool operator==(const Node& o) const { return content == o.content && mode == o.mode && mtime == o.mtime; }
};
// Folders are left out, so their times, which change when files are created inside them, never
// affect a comparison; times can be ignored with times = false.
std::map<std::string, Node> Snapshot(const fs::path& root, bool times = true) {
    std::map<std::string, Node> m;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        if (S_ISLNK(st.st_mode))
            m[rel] = {"-> " + fs::read_symlink(e.path()).string(), 0, 0};
        else if (S_ISREG(st.st_mode))
            m[rel] = {ReadFile(e.path()), st.st_mode & 07777, times ? static_cast<std::int64_t>(st.st_mtime) : 0};
    }
    return m;
}

std::string Kvarc() { return KvarcPath(); }

class TarInterop : public ::testing::Test {
protected:
    void SetUp() override {
        ::umask(022);
        MakeTree(dir_ / "src", 7, true);
        // The "short" tree, made without long names, serves the ustar and v7 cases, whose name
        // fields cannot hold the long paths.
        MakeTree(dir_ / "short", 8, false);
    }
    void ExpectExtractsSame(const fs::path& archive, const fs::path& tree) {
        // Each archive gets its own output folder named after it, for example x_gnu.tar, so the
        // cases cannot mix their results.
        const fs::path out = dir_ / ("x_" + archive.filename().string());
        fs::create_directories(out);
        const auto r = kvtest::Run({Kvarc(), "x", "-y", "-o", out.string(), archive.string()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        // Times and modes are compared as well as contents, so this checks metadata restoration as
        // well as data.
        EXPECT_EQ(Snapshot(out), Snapshot(tree)) << archive;
    }
    TempDir dir_;
};

TEST_F(TarInterop, ArchivesOfLinuxProgramsListAndExtract) {
    KV_REQUIRE_PROGRAM("tar");
    struct Case {
        const char* name;
        const char* tree;
        std::string shell;  // run in the tree's folder; OUT is the archive
    } cases[] = {
        {"gnu.tar", "src", "tar --format=gnu -cf OUT ."},
        {"posix.tar", "src", "tar --format=posix -cf OUT ."},
        {"ustar.tar", "short", "tar --format=ustar -cf OUT ."},
        {"v7.tar", "short", "tar --format=v7 -cf OUT ."},
        {"bsd.tar", "src", "bsdtar -cf OUT ."},
        {"z.tar.gz", "src", "tar -czf OUT ."},
        {"pigz.tgz", "src", "tar -cf - . | pigz -6 > OUT"},
        {"lzw.tar.Z", "src", "tar -cf - . | compress -c > OUT"},
        {"bsd.tgz", "src", "bsdtar -czf OUT ."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first word is the program the case needs; for piped cases this is "tar", so pigz and
        // compress are checked separately below.
        const std::string prog = c.shell.substr(0, c.shell.find(' '));
        if (!HaveProgram(prog) || (c.shell.find("pigz") != std::string::npos && !HaveProgram("pigz")) ||
            (c.shell.find("compress") != std::string::npos && !HaveProgram("compress"))) {
            std::printf("skipped %s: program missing\n", c.name);
            continue;
        }
        const fs::path archive = dir_ / c.name;
        std::string cmd = c.shell;
        // The archive path is single-quoted because the command goes through sh -c.
        cmd.replace(cmd.find("OUT"), 3, "'" + archive.string() + "'");
        // Running in the tree's folder makes the archive store names relative to ".", usually with
        // a "./" prefix.
        ASSERT_EQ(kvtest::Run({"sh", "-c", cmd}, dir_ / c.tree).exitCode, 0);
        // Listing: the files and links tar shows, with their sizes.
        int code = -1;
        Listing ours = KvarcList(archive, &code);
        EXPECT_EQ(code, 0);
        // The listing holds a summary row under "total", which is not an entry and would spoil the
        // count.
        ours.erase("total");
        const auto tv = kvtest::Run({"tar", "-tvf", archive.string()});
        std::size_t refFiles = 0;
        std::istringstream lines(tv.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != 'd') ++refFiles;
        EXPECT_EQ(ours.size(), refFiles);
        for (const auto& [name, row] : ours) {
            // Names stored as "./readme.txt" are mapped back to "readme.txt" to find the source
            // file.
            const std::string plain = name.rfind("./", 0) == 0 ? name.substr(2) : name;
            const fs::path p = dir_ / c.tree / plain;
            // fs::file_size follows a link to its target, so links are not size-checked.
            if (fs::is_symlink(p)) continue;
            EXPECT_EQ(row.size, fs::file_size(p)) << name;
        }
        ExpectExtractsSame(archive, dir_ / c.tree);
        // kvarc's own t command must also accept the foreign archive, with exit code 0.
        const auto t = kvtest::Run({Kvarc(), "t", archive.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out;
    }
}

TEST_F(TarInterop, WhatKvarcWritesOthersRead) {
    KV_REQUIRE_PROGRAM("tar");
    for (const char* name : {"ours.tar", "ours.tar.gz", "ours.tgz"}) {
        SCOPED_TRACE(name);
        const fs::path archive = dir_ / name;
        // The archive is made inside the source folder with ".", so extracting it elsewhere
        // rebuilds the tree at the top of the output folder.
        const auto a = kvtest::Run({Kvarc(), "a", "-r", archive.string(), "."}, dir_ / "src");
        ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
        // Both compressed names are gzip-wrapped, so GNU tar lists them with -z.
        const bool gz = std::string(name) != "ours.tar";
        EXPECT_EQ(kvtest::Run({"tar", gz ? "-tzf" : "-tf", archive.string()}).exitCode, 0);
        if (HaveProgram("bsdtar")) EXPECT_EQ(kvtest::Run({"bsdtar", "-tf", archive.string()}).exitCode, 0);
        if (gz) {
            EXPECT_EQ(kvtest::Run({"gzip", "-t", archive.string()}).exitCode, 0);
            // gzip -l shows the true size of the tar inside.
            const auto l = kvtest::Run({"gzip", "-l", archive.string()});
            // Decompressing and counting with wc gives the real size of the tar inside the
            // archive.
            const std::string tarSize = kvtest::Run({"sh", "-c", "gzip -dc '" + archive.string() + "' | wc -c"}).out;
            // stoull skips the padding that wc may print, and to_string turns the count back into
            // plain digits that can be searched for in gzip -l's table.
            EXPECT_NE(l.out.find(std::to_string(std::stoull(tarSize))), std::string::npos) << l.out;
        }
        if (HaveProgram("7z")) EXPECT_EQ(kvtest::Run({"7z", "t", archive.string()}).exitCode, 0);
        if (HaveProgram("python3")) {
            // tarfile.open detects the compression by itself; reading every member makes truncated
            // or corrupt data raise an error and a nonzero exit code.
            const auto py = kvtest::Run({"python3", "-c",
                                 "import tarfile,sys\nt=tarfile.open(sys.argv[1])\nn=0\nfor m in t:\n"
                                 "  n+=1\n  if m.isfile(): t.extractfile(m).read()\nprint(n)",
                                 archive.string()});
            EXPECT_EQ(py.exitCode, 0) << py.err;
        }
        // GNU tar extracts what was put in, times, modes and links included.
        const fs::path out = dir_ / ("gnu_" + std::string(name));
        fs::create_directories(out);
        EXPECT_EQ(kvtest::Run({"tar", "-xf", archive.string(), "-C", out.string()}).exitCode, 0);
        // The GNU tar extraction must reproduce the source exactly, including times and modes,
        // just as kvarc's own extraction below must.
        EXPECT_EQ(Snapshot(out), Snapshot(dir_ / "src"));
        ExpectExtractsSame(archive, dir_ / "src");
    }
    // One file into .gz; more than one is refused and changes nothing.
    const fs::path one = dir_ / "readme.txt.gz";
    EXPECT_EQ(kvtest::Run({Kvarc(), "a", "-m9", one.string(), "readme.txt"}, dir_ / "src").exitCode, 0);
    // cmp reads the decompressed stream from "-" and compares it with the source byte for byte.
    EXPECT_EQ(kvtest::Run({"sh", "-c", "gzip -dc '" + one.string() + "' | cmp - readme.txt"}, dir_ / "src").exitCode, 0);
    const std::string before = ReadFile(one);
    // A second file into the single-member .gz must be refused, and the following check shows the
    // existing file keeps its bytes.
    EXPECT_NE(kvtest::Run({Kvarc(), "a", one.string(), "empty"}, dir_ / "src").exitCode, 0);
    EXPECT_EQ(ReadFile(one), before);
    // Options the family cannot honour.
    EXPECT_EQ(kvtest::Run({Kvarc(), "a", "-p", "pw", (dir_ / "p.tar").string(), "empty"}, dir_ / "src").exitCode, 7);
    EXPECT_EQ(kvtest::Run({Kvarc(), "a", "-v", "1m", (dir_ / "v.tgz").string(), "empty"}, dir_ / "src").exitCode, 7);
    // The refused run must not leave a new archive behind.
    EXPECT_FALSE(fs::exists(dir_ / "p.tar"));
}

TEST_F(TarInterop, RefreshAndMoveKeepTheRest) {
    KV_REQUIRE_PROGRAM("tar");
    const fs::path work = dir_ / "rm";
    WriteFile(work / "a.txt", "first a\n");
    WriteFile(work / "b.txt", "first b\n");
    // The old timestamp makes any later rewrite of a file look newer than its archived copy.
    struct timespec old[2] = {{1500000001, 0}, {1500000001, 0}};
    ::utimensat(AT_FDCWD, (work / "a.txt").c_str(), old, 0);
    ::utimensat(AT_FDCWD, (work / "b.txt").c_str(), old, 0);
    for (const char* name : {"r.tar", "r.tgz"}) {
        SCOPED_TRACE(name);
        const fs::path archive = dir_ / name;
        ASSERT_EQ(kvtest::Run({Kvarc(), "a", archive.string(), "a.txt", "b.txt"}, work).exitCode, 0);
        // u: only the changed file is written again.
        WriteFile(work / "b.txt", "second b, longer\n");
        const auto u = kvtest::Run({Kvarc(), "u", archive.string(), "a.txt", "b.txt"}, work);
        EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
        // The report must count exactly one refreshed entry.
        EXPECT_NE(u.out.find("1 refreshed"), std::string::npos) << u.out;
        const fs::path out = dir_ / (std::string("u_") + name);
        fs::create_directories(out);
        EXPECT_EQ(kvtest::Run({"tar", "-xf", archive.string(), "-C", out.string()}).exitCode, 0);
        // a.txt still holds its first content, which shows it was not replaced.
        EXPECT_EQ(ReadFile(out / "a.txt"), "first a\n");
        EXPECT_EQ(ReadFile(out / "b.txt"), "second b, longer\n");
        // m: the source goes once the archive holds it.
        WriteFile(work / "c.txt", "moved\n");
        const auto m = kvtest::Run({Kvarc(), "m", archive.string(), "c.txt"}, work);
        EXPECT_EQ(m.exitCode, 0) << m.out << m.err;
        // m removes the source file once it is in the archive.
        EXPECT_FALSE(fs::exists(work / "c.txt"));
        const auto t = kvtest::Run({"tar", "-tf", archive.string()});
        EXPECT_NE(t.out.find("c.txt"), std::string::npos);
        // b.txt goes back to its first content and old time, so the next archive type starts from
        // the same state; c.txt is written again at the start of that pass.
        WriteFile(work / "b.txt", "first b\n");
        ::utimensat(AT_FDCWD, (work / "b.txt").c_str(), old, 0);
    }
}

}  // namespace
