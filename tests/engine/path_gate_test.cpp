// Hostile entry names and links never lead a write outside the target
// folder: names are cleaned or refused, links are neither followed nor
// created when they point outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/errors.h"
#include "engine/pathgate.h"
#include "formats/zip/unzip.h"
#include "support/test_support.h"
#include "zip_maker.h"

using namespace kvtest;

namespace {

TEST(PathGate, CleanEntryNameTable) {
    struct Case {
        const char* stored;
        kv::NameVerdict verdict;
        const char* clean;
    } cases[] = {
        {"a/b.txt", kv::NameVerdict::Ok, "a/b.txt"},
        {"../x", kv::NameVerdict::Climbs, ""},
        {"a/../../x", kv::NameVerdict::Climbs, ""},
        {"..\\..\\win.ini", kv::NameVerdict::Climbs, ""},
        {"a/./b/../c.txt", kv::NameVerdict::Ok, "a/c.txt"},
        {"/etc/passwd", kv::NameVerdict::Ok, "etc/passwd"},
        {"C:\\x", kv::NameVerdict::Ok, "x"},
        {"c:../x", kv::NameVerdict::Climbs, ""},
        // Leading separators, however many, are one: "//a/x" is not refused
        // where "/a/x" lands.
        {"\\\\server\\share\\x", kv::NameVerdict::Ok, "server/share/x"},
        {"//server/share/d/x", kv::NameVerdict::Ok, "server/share/d/x"},
        {"//a/x", kv::NameVerdict::Ok, "a/x"},
        {"///a//x", kv::NameVerdict::Ok, "a/x"},
        {"C:\\\\a\\x", kv::NameVerdict::Ok, "a/x"},
        {"dir/", kv::NameVerdict::Ok, "dir/"},
        {"a/..", kv::NameVerdict::Empty, ""},
        {"/", kv::NameVerdict::Empty, ""},
        {"..", kv::NameVerdict::Climbs, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(kv::CleanEntryName(c.stored, out), c.verdict) << c.stored;
        if (c.verdict == kv::NameVerdict::Ok) EXPECT_EQ(out, c.clean) << c.stored;
    }
    std::string out;
    EXPECT_EQ(kv::CleanEntryName(std::string("a\0b", 3), out), kv::NameVerdict::Invalid);
}

// Links are checked and made with their target resolved by name, so a ".."
// after a folder that is itself a link cannot climb further than it seems.
TEST(PathGate, LinkTargetsTable) {
    struct Case {
        const char* link;
        const char* target;
        const char* made;  // nullptr: refused
    } cases[] = {
        {"l", "sub/file", "sub/file"},
        {"d/l", "../file", "../file"},
        {"l", "../file", nullptr},
        {"l", "/etc/passwd", nullptr},
        {"d/e/l", "../../x", "../../x"},
        {"d/l", "x/../../y", "../y"},
        {"l", "", nullptr},
        {"d/l", "./../d/x", "x"},
        {"l", "a/../b", "b"},
        {"l", "a/..", "."},
        {"d/l", "..", ".."},
        // Down and up again, ending inside: from a folder two deep.
        {"p/q/l", "../X/./a/b/../../../g", "../g"},
        {"p/q/l", "../X/./a/b/../../../../../g", nullptr},
        {"p/q/l", "X/../../../g", "../../g"},
        {"p/q/l", "X/../../../../g", nullptr},
    };
    for (const auto& c : cases) {
        std::string made;
        EXPECT_EQ(kv::ResolveLinkTarget(c.link, c.target, made), c.made != nullptr) << c.link << " -> " << c.target;
        EXPECT_EQ(kv::LinkStaysInside(c.link, c.target), c.made != nullptr) << c.link << " -> " << c.target;
        if (c.made) EXPECT_EQ(made, c.made) << c.link << " -> " << c.target;
    }
}

// Extracts zip bytes into dir/out with every error recorded.
struct Run {
    std::vector<int> codes;
    int count = 0;
};

Run ExtractInto(const TempDir& dir, const std::string& zip) {
    WriteFile(dir / "a.zip", zip);
    kv::TUnZip u;
    u.SetArchiveFile((dir / "a.zip").string());
    u.FileSpec = {"*"};
    u.SetExtractDir((dir / "out").string());
    u.CreateStoredDirs = true;
    Run r;
    u.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.codes.push_back(code);
    };
    r.count = u.Extract();
    return r;
}

// Every file below dir, relative, with folders marked.
std::set<std::string> Tree(const fs::path& dir) {
    std::set<std::string> s;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).string();
        if (it->is_symlink()) rel += "@";
        s.insert(rel);
    }
    return s;
}

TEST(PathGate, HostileNamesStayInsideOrAreRefused) {
    TempDir dir;
    auto r = ExtractInto(dir, MakeZip({{"../escape1", "x"},
                                       {"a/../../escape2", "x"},
                                       {"..\\escape3", "x"},
                                       {"/abs/file", "abs"},
                                       {"C:\\drive.txt", "drive"},
                                       {"\\\\server\\share\\unc.txt", "unc"},
                                       {"ok/./b/../c.txt", "c"}}));
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), kv::E_INVALIDNAME), 3);
    EXPECT_EQ(Tree(dir.path()),
              (std::set<std::string>{"a.zip", "out", "out/abs", "out/abs/file", "out/drive.txt", "out/server",
                                     "out/server/share", "out/server/share/unc.txt", "out/ok", "out/ok/c.txt"}));
    EXPECT_EQ(ReadFile(dir / "out/abs/file"), "abs");
}

TEST(PathGate, LinksNeverLeadWritesOutside) {
    TempDir dir;
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "out");
    // A link that was already in the target folder, pointing out of it.
    fs::create_directory_symlink(dir / "outside", dir / "out/pre");
    fs::create_symlink(dir / "outside/victim", dir / "out/prefile");
    WriteFile(dir / "outside/victim", "untouched");

    auto r = ExtractInto(dir, MakeZip({LinkItem("abs", (dir / "outside").string()),
                                       LinkItem("up", ".."),
                                       LinkItem("sub/in", "../data.txt"),
                                       {"data.txt", "data"},
                                       LinkItem("dirlink", "sub"),
                                       {"abs/through-abs", "x"},
                                       {"up/through-up", "x"},
                                       {"dirlink/through-inside-link", "x"},
                                       {"pre/through-pre", "x"},
                                       {"prefile", "replaced"}}));
    // Nothing reached the outside folder; the planted file link was replaced
    // by a plain file instead of being written through.
    EXPECT_EQ(Tree(dir / "outside"), (std::set<std::string>{"victim"}));
    EXPECT_EQ(ReadFile(dir / "outside/victim"), "untouched");
    EXPECT_FALSE(fs::is_symlink(dir / "out/prefile"));
    EXPECT_EQ(ReadFile(dir / "out/prefile"), "replaced");
    // Links that stay inside are made; the others are refused.
    EXPECT_TRUE(fs::is_symlink(dir / "out/sub/in"));
    EXPECT_EQ(fs::read_symlink(dir / "out/sub/in").string(), "../data.txt");
    EXPECT_TRUE(fs::is_symlink(dir / "out/dirlink"));
    EXPECT_FALSE(fs::exists(dir / "out/sub/through-inside-link"));
    EXPECT_FALSE(fs::is_symlink(dir / "out/abs"));
    EXPECT_FALSE(fs::is_symlink(dir / "out/up"));
    EXPECT_EQ(ReadFile(dir / "out/abs/through-abs"), "x");
    EXPECT_EQ(ReadFile(dir / "out/up/through-up"), "x");
    EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), kv::E_INVALIDNAME), 2);  // abs, up
    EXPECT_EQ(std::count(r.codes.begin(), r.codes.end(), kv::E_OPEN), 2);         // dirlink/..., pre/...
}

TEST(PathGate, StarWritesWhereTheArchiveSays) {
    TempDir dir;
    const std::string target = (dir / "chosen/abs.txt").string();
    WriteFile(dir / "a.zip", MakeZip({{target, "there"}}));
    kv::TUnZip u;
    u.SetArchiveFile((dir / "a.zip").string());
    u.FileSpec = {"*"};
    u.SetExtractDir("*");
    EXPECT_EQ(u.ExtractDir(), "*");
    EXPECT_EQ(u.Extract(), 1);
    EXPECT_EQ(ReadFile(target), "there");
}

}  // namespace

namespace {

int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A chain thousands of folders deep holds a bounded number of descriptors;
// a folder of it that is swapped for a link after it was entered is caught
// when the gate has to enter it again, never followed.
TEST(PathGate, DeepChainsStayBoundedAndAreEnteredAgainWithoutLinks) {
    TempDir dir;
    fs::create_directories(dir / "outside");
    kv::TOutputGate gate;
    gate.SetRoot((dir / "out").string());
    std::string path = (dir / "out").string();
    std::vector<std::string> levels;
    for (int i = 0; i < 2000; ++i) {
        path += "/d" + std::to_string(i);
        levels.push_back(path);
    }
    const int before = OpenDescriptors();
    ASSERT_EQ(gate.MakeDirs(levels.back()), 0);
    EXPECT_LT(OpenDescriptors() - before, 64);
    // Going back up to a level whose descriptor was let go, and down again.
    int fd = gate.OpenForWrite(levels[600] + "/mid.txt", false);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(fs::exists(levels[600] + "/mid.txt"));
    EXPECT_EQ(gate.MakeDirs(levels.back()), 0);
    EXPECT_LT(OpenDescriptors() - before, 64);

    // Level 10 becomes a link to the outside while the gate holds the deep end.
    fs::rename(levels[10], dir / "moved");
    fs::create_directory_symlink(dir / "outside", levels[10]);
    fd = gate.OpenForWrite(levels[100] + "/x.txt", false);
    EXPECT_EQ(fd, -ELOOP);
    if (fd >= 0) close(fd);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

}  // namespace
