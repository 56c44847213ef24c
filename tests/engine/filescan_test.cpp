// The disk scanner: masks of one folder merged into one walk, recursion and
// hidden folders, the attribute filter as it maps onto Linux files.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/filescan.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

struct Tree {
    TempDir dir;
    Tree() {
        WriteFile(dir / "a.txt", "a");
        WriteFile(dir / "b.bin", "bb");
        WriteFile(dir / "README", "r");
        WriteFile(dir / ".hidden.txt", "h");
        WriteFile(dir / "sub/c.txt", "ccc");
        WriteFile(dir / ".git/d.txt", "d");
        fs::create_symlink(dir.path(), dir / "sub/loop");
    }
    std::string Root() const { return dir.path().string() + "/"; }
};

std::vector<std::string> Scan(kv::TztvFileScan& s, const std::string& root, int* walks = nullptr) {
    std::vector<std::string> got;
    int roots = 0;
    s.OnScanFile = [&](kv::TztvFileScan*, const std::string& name, int, std::uint64_t) {
        got.push_back(name.substr(root.size()));
    };
    s.OnRootDirChange = [&](kv::TztvFileScan*, const std::string&) { ++roots; };
    s.Scan();
    if (walks) *walks = roots;
    std::sort(got.begin(), got.end());
    return got;
}

TEST(FileScan, MasksOfOneFolderMergeIntoOneWalk) {
    Tree t;
    kv::TztvFileScan s;
    s.FileSpec = {t.Root() + "*.*", t.Root() + "*.txt", "  "};
    int walks = 0;
    auto got = Scan(s, t.Root(), &walks);
    EXPECT_EQ(walks, 1);
    // "*.*" takes names without a dot too; the link back up is not walked.
    EXPECT_EQ(got, (std::vector<std::string>{".hidden.txt", "README", "a.txt", "b.bin", "sub/c.txt"}));
    EXPECT_EQ(s.FilesCount, 5);
    EXPECT_EQ(s.FilesSize, 8u);
    EXPECT_TRUE(s.FileSpec.empty());
}

TEST(FileScan, RecursionHiddenFoldersAndAttributeFilter) {
    struct Case {
        const char* what;
        bool recurse, hiddenDirs;
        kv::TztvFileAttributes ex;
        std::vector<std::string> expect;
    } cases[] = {
        {"flat", false, false, 0, {".hidden.txt", "a.txt"}},
        {"hidden folders too", true, true, 0, {".git/d.txt", ".hidden.txt", "a.txt", "sub/c.txt"}},
        {"hidden files dropped", true, false, kv::AttrBit(kv::fsHidden), {"a.txt", "sub/c.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        kv::TztvFileScan s;
        s.FileSpec = {t.Root() + "*.txt"};
        s.RecurseDirs = c.recurse;
        s.IncludeHiddenDirs = c.hiddenDirs;
        s.AttributesEx = c.ex;
        EXPECT_EQ(Scan(s, t.Root()), c.expect);
    }
}

TEST(FileScan, AttributeMapping) {
    using S = kv::TztvFileScan;
    EXPECT_EQ(S::AttributesOf("x", false, true), 0x20u);
    EXPECT_EQ(S::AttributesOf(".x", false, false), 0x23u);
    EXPECT_EQ(S::AttributesOf("d", true, true), 0x10u);
    EXPECT_TRUE(S::Passes(0x00, S::kDefaultAttributes, 0));
    EXPECT_TRUE(S::Passes(0x80, S::kDefaultAttributes, 0));
    EXPECT_FALSE(S::Passes(0x02, S::kDefaultAttributes, 0));  // hidden without the archive bit
    EXPECT_TRUE(S::Passes(0x2002, S::kDefaultAttributes, 0));  // not content-indexed
    EXPECT_FALSE(S::Passes(0x21, S::kDefaultAttributes, kv::AttrBit(kv::fsReadOnly)));
}

TEST(FileScan, CollectedAndSortedWithoutUpdateList) {
    Tree t;
    kv::TztvFileScan s;
    s.FileSpec = {t.Root() + "*"};
    s.RecurseDirs = false;
    s.UpdateList = false;
    s.Sorted = kv::soBySize;
    s.Attributes |= kv::AttrBit(kv::fsDirectory);
    s.Scan();
    std::vector<std::string> names;
    for (const auto& f : s.Files) names.push_back(f.Name);
    ASSERT_EQ(names.size(), 6u);  // 4 files and the .git and sub folders, in size order
    EXPECT_EQ(s.Files.back().Name, "b.bin");
    EXPECT_EQ(std::count_if(s.Files.begin(), s.Files.end(), [](const kv::TFileObject& f) { return f.Attr & 0x10; }), 2);
}

}  // namespace

// Big folders are looked up by two threads: every file still comes once, in
// name order within its folder, with its size, links taken as their targets
// (or as links with ReportLinks) and dangling ones left out; a second scan
// by the same object starts afresh.
TEST(FileScan, BigFoldersSharedBetweenThreads) {
    TempDir dir;
    std::vector<std::string> expect;
    std::uint64_t bytes = 0;
    for (int d = 0; d < 3; ++d)
        for (int i = 0; i < 257; ++i) {
            const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(1000 + i) + ".txt";
            WriteFile(dir / name, std::string(static_cast<std::size_t>(i % 7), 'x'));
            expect.push_back(name);
            bytes += static_cast<std::uint64_t>(i % 7);
        }
    WriteFile(dir / "target.bin", "12345");
    fs::create_symlink(dir / "target.bin", dir / "d1/link-to-file.txt");
    fs::create_symlink(dir / "nowhere", dir / "d1/dangling.txt");
    fs::create_symlink(dir / "d2", dir / "d1/link-to-folder");
    expect.push_back("d1/link-to-file.txt");
    std::sort(expect.begin(), expect.end());
    const std::string root = dir.path().string() + "/";

    kv::TztvFileScan s;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        s.FileSpec = {root + "*.txt"};
        std::vector<std::string> order;
        s.OnScanFile = [&](kv::TztvFileScan*, const std::string& name, int, std::uint64_t) {
            order.push_back(name.substr(root.size()));
        };
        s.Scan();
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_EQ(order, expect);
        EXPECT_EQ(s.FilesCount, static_cast<int>(expect.size()));
        EXPECT_EQ(s.FilesSize, bytes + 5);
    }

    // Stored as links: the dangling one and the one to a folder come too.
    s.FileSpec = {root + "d1/*"};
    s.ReportLinks = true;
    s.RecurseDirs = false;
    s.UpdateList = false;
    s.Scan();
    int links = 0;
    for (const auto& f : s.Files) links += f.Link;
    EXPECT_EQ(s.FilesCount, 257 + 3);
    EXPECT_EQ(links, 2);  // the link to a file still counts as its file
}
