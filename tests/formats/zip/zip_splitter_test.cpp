// TZipSplitter: the writer's commit into a split set, into one file when no
// split is due, and what a refused, too small or cancelled split leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/errors.h"
#include "formats/zip/unzip.h"
#include "formats/zip/zipsplitter.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

// A missing root yields an empty map, so an extraction that wrote nothing compares as an empty
// tree.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> m;
    if (fs::exists(root))
        for (auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) m[fs::relative(e.path(), root).generic_string()] = ReadFile(e.path());
    return m;
}

// Only top-level regular files with their sizes, so comparing two listings catches a leftover,
// missing or resized volume.
std::map<std::string, std::uintmax_t> Listing(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = e.file_size();
    return out;
}

// Collects the error codes and the split events of one compression so that the tests can assert on
// them afterwards. splitEnd stays -1 until OnSplitEnd fires.
struct Writer {
    TempDir dir;
    kv::TZipSplitter z;
    std::vector<int> codes;
    std::vector<std::string> events;
    int splitEnd = -1;

    // src/ holds `bytes` of incompressible data in a few files.
    explicit Writer(std::size_t bytes) {
        fs::create_directories(dir / "out");
        WriteFile(dir / "src/a.bin", Noise(bytes / 2, 1));
        WriteFile(dir / "src/sub/b.bin", Noise(bytes - bytes / 2, 2));
        WriteFile(dir / "src/c.txt", "text\n");
        z.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int c) {
            codes.push_back(c);
        };
        z.OnSplitBegin = [this](kv::TDuvAvimon*, const std::string&, const std::string&, bool&) {
            events.push_back("begin");
        };
        z.OnSplitNewVolume = [this](kv::TDuvAvimon*, int i, const std::string& n) {
            // Each new volume is recorded as "index:filename", for example "1:new.z01".
            events.push_back(std::to_string(i) + ":" + fs::path(n).filename().string());
        };
        z.OnSplitEnd = [this](kv::TDuvAvimon*, int n) { splitEnd = n; };
        z.DeleteOptions = kv::doFinal;
    }
    // The tests expect 3 here, which matches the three files the constructor places under src.
    int Add() {
        z.SetArchiveFile((dir / "out/new.zip").string());
        z.FileSpec = {(dir / "src/*").string()};
        z.RecurseDirs = true;
        z.StoredDirNames = kv::sdRelative;
        return z.Compress();
    }
    std::map<std::string, std::string> ReadBack() {
        kv::TUnZip u;
        u.SetArchiveFile((dir / "out/new.zip").string());
        u.FileSpec = {"*"};
        u.SetExtractDir((dir / "x").string());
        // Extraction is cancelled when the next volume file does not exist, so a missing part ends
        // the read instead of waiting. Its errors go into the same codes list.
        u.OnNextVolume = [](kv::TDuvAvimon*, std::string&, int, bool exists, bool& cancel) { cancel = !exists; };
        u.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int c) {
            codes.push_back(c);
        };
        u.Extract();
        return Tree(dir / "x");
    }
};

TEST(ZipSplitter, Defaults) {
    kv::TZipSplitter z;
    EXPECT_EQ(z.ArcType(), kv::atZipMV);
    // The splitter keeps atZipMV even when asked for plain ZIP.
    z.SetArcType(kv::atZip);
    EXPECT_EQ(z.ArcType(), kv::atZipMV);
    EXPECT_EQ(z.PartType(), kv::ptNoSplit);
    EXPECT_EQ(z.PartSize(), 0u);
    const auto names = z.PartTypeNames();
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.back(), "No split");
    z.SetCustomPartSize(100000);
    EXPECT_EQ(z.PartType(), kv::ptOtherSize);
    EXPECT_EQ(z.PartSize(), 100000u);
    z.SetCustomSizeType(kv::stMB);
    // 100000 times 1 024 000 is 102 400 000 000, so with stMB one MB counts as 1 024 000 bytes.
    EXPECT_EQ(z.PartSize(), 102400000000u);
}

TEST(ZipSplitter, NewArchiveComesOutAsSet) {
    Writer w(400000);
    // 400 000 incompressible bytes in parts of 100 000 need four full volumes plus one for the
    // remaining data and directory, hence at least five.
    w.z.SetCustomPartSize(100000);
    EXPECT_EQ(w.Add(), 3);
    EXPECT_TRUE(w.codes.empty());
    const int volumes = w.z.GetVolumeCount();
    ASSERT_GE(volumes, 5);
    // OnSplitEnd reports one less than GetVolumeCount.
    EXPECT_EQ(w.splitEnd, volumes - 1);
    ASSERT_FALSE(w.events.empty());
    EXPECT_EQ(w.events.front(), "begin");
    EXPECT_EQ(w.events[1], "1:new.z01");
    const auto files = Listing(w.dir / "out");
    EXPECT_EQ(static_cast<int>(files.size()), volumes);  // no temporary files
    for (const auto& [name, size] : files) {
        if (name == "new.zip") continue;
        // Each .zNN volume may exceed the part size by at most 100 bytes.
        EXPECT_LE(size, 100000u + 100u) << name;
    }
    EXPECT_EQ(w.ReadBack(), Tree(w.dir / "src"));
    EXPECT_TRUE(w.codes.empty());
}

TEST(ZipSplitter, OneFileWhenNoSplitIsDue) {
    struct Case { const char* what; std::size_t bytes; std::int64_t part; };
    const Case cases[] = {{"no split set", 300000, 0},
                          {"archive of 65 536 bytes or less", 60000, 65536},
                          {"part size not below the archive", 120000, 200000}};
    for (const auto& c : cases) {
        Writer w(c.bytes);
        if (c.part) w.z.SetCustomPartSize(c.part);
        // Volumes of an earlier set: from .z02 on they go.
        WriteFile(w.dir / "out/new.z02", "old");
        WriteFile(w.dir / "out/new.z03", "old");
        EXPECT_EQ(w.Add(), 3) << c.what;
        EXPECT_TRUE(w.codes.empty()) << c.what;
        EXPECT_EQ(w.z.GetVolumeCount(), 0) << c.what;
        // "begin" fires only in the case whose part size is above 65 536.
        EXPECT_EQ(std::count(w.events.begin(), w.events.end(), "begin"), c.part > 65536 ? 1 : 0) << c.what;
        EXPECT_EQ(Listing(w.dir / "out").size(), 1u) << c.what;
        kv::TUnZip u;
        u.SetArchiveFile((w.dir / "out/new.zip").string());
        EXPECT_EQ(u.ArcType(), kv::atZip) << c.what;
        EXPECT_EQ(w.ReadBack(), Tree(w.dir / "src")) << c.what;
    }
}

TEST(ZipSplitter, RefusedTooSmallOrCancelledSplitKeepsTheArchive) {
    enum How { Refuse, TooSmall, CancelAtVolume3 };
    for (How how : {Refuse, TooSmall, CancelAtVolume3}) {
        Writer w(300000);
        // The first run with no split yields one archive, which is then saved with a stale .z01
        // beside it.
        ASSERT_EQ(w.Add(), 3);  // the archive as it was, one file
        WriteFile(w.dir / "out/new.z01", "a volume of an earlier set");
        const auto before = Listing(w.dir / "out");
        const std::string old = ReadFile(w.dir / "out/new.zip");

        WriteFile(w.dir / "src/d.bin", Noise(50000, 3));
        // 65 535 is refused with error 25298, while 65 536 is accepted as a part size.
        w.z.SetCustomPartSize(how == TooSmall ? 65535 : 65536);
        if (how == Refuse)
            w.z.OnSplitBegin = [](kv::TDuvAvimon*, const std::string&, const std::string&, bool& c) { c = true; };
        if (how == CancelAtVolume3)
            w.z.OnSplitNewVolume = [](kv::TDuvAvimon* s, int i, const std::string&) {
                if (i == 3) s->SetCancel(true);
            };
        w.codes.clear();
        // Every replace query is answered yes, so the run does not stop to ask about existing
        // entries.
        w.z.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime,
                               kv::TDateTime, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                               bool& replace) { replace = true; };
        w.Add();
        if (how == TooSmall) EXPECT_EQ(w.codes, std::vector<int>{25298});
        if (how == CancelAtVolume3) EXPECT_NE(std::find(w.codes.begin(), w.codes.end(), kv::E_USERCANCEL), w.codes.end());
        EXPECT_EQ(w.z.GetVolumeCount(), 0) << how;
        // In all three cases the folder listing, including the stale .z01, and the archive's bytes
        // stay as they were, even though d.bin was added to the source.
        EXPECT_EQ(Listing(w.dir / "out"), before) << how;
        EXPECT_EQ(ReadFile(w.dir / "out/new.zip"), old) << how;
    }
}

}  // namespace
