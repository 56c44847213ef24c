// Our split sets against other programs: sets cut by TArchiveSplitter from
// archives that zip and 7z wrote (with and without data descriptors), and
// sets that TZipSplitter wrote directly, are tested and extracted by 7z,
// joined by "zip -s 0" (the joined archive then passes unzip -t) and
// extracted by kvarc x, and read as one stream by bsdtar, always giving
// back the source tree byte for byte.
// (kvarc x on sets cut by "zip -s" is in extract_interop_test.cpp.)
//
// Part sizes here are not multiples of 32 KiB: "zip -s 0" of zip 3.0
// corrupts entries when joining such sets, its own "zip -s 64k" sets
// included. That our 64 KiB sets equal zip's own, byte for byte, is checked
// separately.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "cli/cli_support.h"
#include "formats/zip/zipsplitter.h"
#include "formats/tools/archive_splitter.h"

using namespace kvtest;

namespace {

class SplitInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        src_ = dir_->path() / "src";
        std::string text;
        for (int i = 0; i < 6000; ++i) text += "Line " + std::to_string(i) + " of a text that compresses well.\n";
        std::mt19937 rng(5);
        std::string noise(260000, '\0');
        for (auto& c : noise) c = static_cast<char>(rng());
        WriteFile(src_ / "readme.txt", text);
        WriteFile(src_ / "data.bin", noise);
        WriteFile(src_ / "empty.txt", "");
        WriteFile(src_ / "sub/nested.bin", noise.substr(1000, 70000));
        WriteFile(src_ / "\xc3\xbcn\xc3\xaf c\xc3\xb8" "d\xc3\xa9.txt", "unicode name\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static std::map<std::string, std::string> Tree(const fs::path& root) {
        std::map<std::string, std::string> m;
        if (fs::exists(root))
            for (auto& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file()) m[fs::relative(e.path(), root).generic_string()] = ReadFile(e.path());
        return m;
    }

    static std::string SplitName(const fs::path& last, int k) {
        char ext[16];
        std::snprintf(ext, sizeof ext, ".z%02d", k);
        return last.stem().string() + ext;
    }

    // The checks every set of ours must pass; `last` is the volume named
    // like the archive.
    static void ExpectReadableEverywhere(const fs::path& last, const std::string& tag) {
        SCOPED_TRACE(tag);
        const auto want = Tree(src_);
        const fs::path work = last.parent_path();
        ASSERT_TRUE(fs::exists(work / (last.stem().string() + ".z01")));

        auto t = kvtest::Run({"7z", "t", last.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
        const fs::path x7 = work / "x-7z";
        auto x = kvtest::Run({"7z", "x", "-y", "-o" + x7.string(), last.string()});
        EXPECT_EQ(x.exitCode, 0) << x.out << x.err;
        EXPECT_TRUE(Tree(x7) == want);

        const fs::path joined = work / "joined.zip";
        auto j = kvtest::Run({"zip", "-s", "0", last.string(), "--out", joined.string()});
        EXPECT_EQ(j.exitCode, 0) << j.out << j.err;
        auto u = kvtest::Run({"unzip", "-t", joined.string()});
        EXPECT_EQ(u.exitCode, 0) << u.out << u.err;
        const fs::path xu = work / "x-unzip";
        kvtest::Run({"unzip", "-q", "-o", joined.string(), "-d", xu.string()});
        EXPECT_TRUE(Tree(xu) == want);

        // The volumes in order are one ZIP stream: a reader that walks local
        // headers (bsdtar from a pipe) needs each entry's data descriptor.
        if (HaveProgram("bsdtar")) {
            std::string stream;
            for (int k = 1; fs::exists(work / SplitName(last, k)); ++k) stream += ReadFile(work / SplitName(last, k));
            stream += ReadFile(last);
            const fs::path xs = work / "x-stream";
            fs::create_directories(xs);
            auto b = kvtest::Run({"bsdtar", "-xf", "-", "-C", xs.string()}, {}, stream);
            EXPECT_EQ(b.exitCode, 0) << b.err;
            EXPECT_TRUE(Tree(xs) == want);
        }

        const fs::path xk = work / "x-kvarc";
        auto k = kvtest::Run({KvarcPath(), "x", "-o", xk.string(), last.string()});
        EXPECT_EQ(k.exitCode, 0) << k.out << k.err;
        EXPECT_TRUE(Tree(xk) == want);
    }

    static TempDir* dir_;
    static fs::path src_;
};

TempDir* SplitInterop::dir_ = nullptr;
fs::path SplitInterop::src_;

TEST_F(SplitInterop, SplitterOnArchivesOfOtherPrograms) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("unzip");
    KV_REQUIRE_PROGRAM("7z");
    struct Case { const char* name; std::vector<std::string> make; std::int64_t part; };
    const Case cases[] = {
        {"zip", {"zip", "-q", "-r", "@OUT", "."}, 65537},
        {"zip-descriptors", {"zip", "-q", "-r", "-fd", "@OUT", "."}, 100000},
        {"zip-stored", {"zip", "-q", "-r", "-0", "@OUT", "."}, 65537},
        {"7z", {"7z", "a", "-tzip", "-bd", "@OUT", "."}, 70000},
    };
    for (const auto& c : cases) {
        const fs::path work = dir_->path() / c.name;
        fs::create_directories(work / "set");
        const fs::path in = work / "in.zip";
        std::vector<std::string> argv = c.make;
        for (auto& a : argv)
            if (a == "@OUT") a = in.string();
        auto made = kvtest::Run(argv, src_);
        ASSERT_TRUE(fs::exists(in)) << c.name << made.out << made.err;

        kv::TArchiveSplitter s;
        std::vector<int> codes;
        s.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
            codes.push_back(code);
        };
        s.SetArchiveFile(in.string());
        s.SplitArchiveFile = (work / "set/out.zip").string();
        s.SetPartSize(c.part);
        EXPECT_GT(s.Activate(), 2) << c.name;
        EXPECT_TRUE(codes.empty()) << c.name;
        ExpectReadableEverywhere(work / "set/out.zip", c.name);
    }
}

TEST_F(SplitInterop, SameVolumesAsZipS) {
    KV_REQUIRE_PROGRAM("zip");
    const fs::path work = dir_->path() / "same";
    fs::create_directories(work / "ours");
    fs::create_directories(work / "theirs");
    const fs::path in = work / "in.zip";
    kvtest::Run({"zip", "-q", "-r", in.string(), "."}, src_);
    auto r = kvtest::Run({"zip", "-q", "-s", "64k", in.string(), "--out", (work / "theirs/out.zip").string()});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    kv::TArchiveSplitter s;
    s.SetArchiveFile(in.string());
    s.SplitArchiveFile = (work / "ours/out.zip").string();
    s.SetPartType(kv::ptOtherSize);
    s.CustomSizeType = kv::stKB;
    s.SetPartSize(64);
    const int volumes = s.Activate();
    ASSERT_GT(volumes, 3);
    std::size_t compared = 0;
    for (auto& e : fs::directory_iterator(work / "theirs")) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(ReadFile(work / "ours" / name) == ReadFile(e.path())) << name;
        ++compared;
    }
    EXPECT_EQ(compared, static_cast<std::size_t>(volumes));
}

TEST_F(SplitInterop, ZipSplitterWritesSetsOthersRead) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("unzip");
    KV_REQUIRE_PROGRAM("7z");
    const fs::path work = dir_->path() / "writer";
    fs::create_directories(work);
    kv::TZipSplitter z;
    std::vector<int> codes;
    z.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        codes.push_back(code);
    };
    z.SetCustomPartSize(70000);
    z.SetArchiveFile((work / "new.zip").string());
    z.FileSpec = {(src_ / "*").string()};
    z.RecurseDirs = true;
    z.StoredDirNames = kv::sdRelative;
    EXPECT_EQ(z.Compress(), 5);
    EXPECT_TRUE(codes.empty());
    EXPECT_GT(z.GetVolumeCount(), 2);
    ExpectReadableEverywhere(work / "new.zip", "TZipSplitter");
}

}  // namespace
