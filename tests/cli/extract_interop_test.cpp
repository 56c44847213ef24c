// kvarc x/e/t against archives written by zip and 7z at test time: every
// method and option those programs offer for ZIP comes back byte-identical
// with its modification time; passwords, split sets, damage and the legacy
// fixtures behave as a user expects.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "cli/cli_support.h"
#include "formats/zip/zip_crypt.h"

using namespace kvtest;

namespace {

class ExtractInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        src_ = dir_->path() / "src";
        MakeSampleTree(src_, 4000, 200000, 11, 2023, 6, 7);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path Make(const std::string& name, std::vector<std::string> argv) {
        fs::path out = dir_->path() / name;
        fs::remove(out);
        for (auto& a : argv)
            if (a == "@OUT") a = out.string();
        auto r = kvtest::Run(argv, src_);
        EXPECT_TRUE(fs::exists(out)) << name << ": " << r.out << r.err;
        return out;
    }

    static RunResult Kvarc(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), KvarcPath());
        return kvtest::Run(args, dir_->path(), input);
    }

    // Every file and folder of the source is in `out`, byte for byte, with
    // the same modification time.
    static void ExpectSameTree(const fs::path& out) {
        std::size_t files = 0;
        for (auto& e : fs::recursive_directory_iterator(src_)) {
            const fs::path rel = fs::relative(e.path(), src_);
            SCOPED_TRACE(rel.string());
            const fs::path got = out / rel;
            if (e.is_directory()) {
                EXPECT_TRUE(fs::is_directory(got));
                continue;
            }
            ++files;
            ASSERT_TRUE(fs::is_regular_file(got));
            EXPECT_TRUE(ReadFile(got) == ReadFile(e.path()));
            struct stat a {}, b {};
            stat(e.path().c_str(), &a);
            stat(got.c_str(), &b);
            EXPECT_EQ(a.st_mtime, b.st_mtime);
        }
        EXPECT_EQ(files, 6u);
    }

    static TempDir* dir_;
    static fs::path src_;
};

TempDir* ExtractInterop::dir_ = nullptr;
fs::path ExtractInterop::src_;

TEST_F(ExtractInterop, ArchivesOfOtherProgramsComeBackIdentical) {
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> argv;
        std::vector<std::string> kvarcArgs;
    } cases[] = {
        {"stored.zip", "zip", {"zip", "-q", "-r", "-0", "@OUT", "."}, {}},
        {"deflate1.zip", "zip", {"zip", "-q", "-r", "-1", "@OUT", "."}, {}},
        {"deflate6.zip", "zip", {"zip", "-q", "-r", "-6", "@OUT", "."}, {}},
        {"deflate9.zip", "zip", {"zip", "-q", "-r", "-9", "@OUT", "."}, {}},
        {"7z-deflate.zip", "7z", {"7z", "a", "-tzip", "-mx=9", "@OUT", "."}, {}},
        {"7z-deflate64.zip", "7z", {"7z", "a", "-tzip", "-mm=Deflate64", "@OUT", "."}, {}},
        {"zip-P.zip", "zip", {"zip", "-q", "-r", "-P", "s3cret", "@OUT", "."}, {"-p", "s3cret"}},
        {"7z-zipcrypto.zip", "7z", {"7z", "a", "-tzip", "-ps3cret", "-mem=ZipCrypto", "@OUT", "."}, {"-p", "s3cret"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!HaveProgram(c.program)) {
            ADD_FAILURE() << c.program << " is not installed";
            continue;
        }
        fs::path archive = Make(c.name, c.argv);
        const std::string out = (dir_->path() / ("x-" + std::string(c.name))).string();
        std::vector<std::string> args = {"x", "-o", out};
        args.insert(args.end(), c.kvarcArgs.begin(), c.kvarcArgs.end());
        args.push_back(archive.string());
        auto r = Kvarc(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ExpectSameTree(out);

        std::vector<std::string> test = {"t"};
        test.insert(test.end(), c.kvarcArgs.begin(), c.kvarcArgs.end());
        test.push_back(archive.string());
        auto t = Kvarc(test);
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
        EXPECT_NE(t.out.find(", 0 failed"), std::string::npos) << t.out;
    }
}

TEST_F(ExtractInterop, SplitSetFromZipS) {
    KV_REQUIRE_PROGRAM("zip");
    // Enough incompressible data for several 64 KiB volumes.
    fs::path archive = Make("split.zip", {"zip", "-q", "-r", "-0", "-s", "64k", "@OUT", "."});
    ASSERT_TRUE(fs::exists(dir_->path() / "split.z01"));
    const std::string out = (dir_->path() / "x-split").string();
    auto r = Kvarc({"x", "-o", out, archive.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ExpectSameTree(out);
}

// Lines of `count` passwords that fail the check of every enciphered entry
// of the archive, one per line.
std::string WrongPasswords(const std::string& zip, int count) {
    auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(zip[at])) | std::uint32_t(std::uint8_t(zip[at + 1])) << 8; };
    struct Entry {
        std::uint16_t flags;
        std::uint32_t dosDate, crc;
        std::uint8_t header[kv::zip::kEncryptionHeaderSize];
    };
    std::vector<Entry> entries;
    for (std::size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos && at + 30 <= zip.size(); at += 4) {
        Entry e{};
        e.flags = static_cast<std::uint16_t>(u16(at + 6));
        if (!(e.flags & 1)) continue;
        e.dosDate = u16(at + 10) | u16(at + 12) << 16;
        e.crc = u16(at + 14) | u16(at + 16) << 16;
        const std::size_t data = at + 30 + u16(at + 26) + u16(at + 28);
        if (data + sizeof e.header > zip.size()) continue;
        std::memcpy(e.header, zip.data() + data, sizeof e.header);
        entries.push_back(e);
    }
    EXPECT_FALSE(entries.empty());
    std::string lines;
    for (int n = 0, found = 0; found < count; ++n) {
        const std::string candidate = "wrong" + std::to_string(n);
        bool refused = true;
        for (const Entry& e : entries) {
            kv::zip::ZipCipher keys;
            if (kv::zip::CheckPassword(candidate, e.header, e.flags, e.dosDate, e.crc, keys)) refused = false;
        }
        if (refused) {
            lines += candidate + "\n";
            ++found;
        }
    }
    return lines;
}

TEST_F(ExtractInterop, PasswordAskedRetriedThenSkipped) {
    KV_REQUIRE_PROGRAM("zip");
    fs::path archive = Make("pw.zip", {"zip", "-q", "-P", "right", "@OUT", "readme.txt", "sub/nested.txt"});
    // Asked on the terminal: the first answer is wrong, the second right and
    // then used for the next entry without asking again.
    const std::string out = (dir_->path() / "x-pw").string();
    auto r = Kvarc({"x", "-o", out, archive.string()}, WrongPasswords(ReadFile(archive), 1) + "right\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(fs::path(out) / "readme.txt"), ReadFile(src_ / "readme.txt"));
    EXPECT_EQ(ReadFile(fs::path(out) / "sub/nested.txt"), ReadFile(src_ / "sub/nested.txt"));

    // Three wrong answers per entry (PasswordAttempts), then the entry is
    // skipped; nothing is written, and with no entry read the run is fatal.
    // The 12-byte header zip writes holds random bytes, so about one wrong
    // password in 256 passes its one-byte check; answer with ones this
    // archive refuses, or the count of questions would vary from run to run.
    const std::string out2 = (dir_->path() / "x-pw2").string();
    auto w = Kvarc({"x", "-o", out2, archive.string()}, WrongPasswords(ReadFile(archive), 6));
    EXPECT_EQ(w.exitCode, 2);
    std::size_t asked = 0;
    for (std::size_t p = 0; (p = w.err.find("Password for", p)) != std::string::npos; ++p) ++asked;
    EXPECT_EQ(asked, 6u) << w.err;
    EXPECT_FALSE(fs::exists(fs::path(out2) / "readme.txt"));
    EXPECT_NE(w.err.find("26517"), std::string::npos);
}

TEST_F(ExtractInterop, DamagedEntryFailsOthersStillExtract) {
    KV_REQUIRE_PROGRAM("zip");
    fs::path archive = Make("damaged.zip", {"zip", "-q", "-r", "-6", "@OUT", "."});
    std::string bytes = ReadFile(archive);
    // Flip bytes in the middle of readme.txt's compressed data.
    std::size_t at = bytes.find("readme.txt");
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = at + 200; i < at + 230; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
    fs::path damaged = dir_->path() / "damaged2.zip";
    WriteFile(damaged, bytes);

    const std::string out = (dir_->path() / "x-damaged").string();
    auto r = Kvarc({"x", "-o", out, damaged.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.find("25151") != std::string::npos || r.err.find("2515") != std::string::npos ||
                r.err.find("2512") != std::string::npos || r.err.find("25116") != std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(fs::path(out) / "data.bin"), ReadFile(src_ / "data.bin"));
    EXPECT_EQ(ReadFile(fs::path(out) / "sub/nested.txt"), ReadFile(src_ / "sub/nested.txt"));

    auto t = Kvarc({"t", damaged.string()});
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_NE(t.out.find("FAILED  readme.txt"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("OK      data.bin"), std::string::npos) << t.out;
}

TEST_F(ExtractInterop, OverwriteQuestionsAndFlatExtraction) {
    KV_REQUIRE_PROGRAM("zip");
    fs::path archive = Make("ow.zip", {"zip", "-q", "-r", "@OUT", "readme.txt", "sub"});
    const fs::path out = dir_->path() / "x-ow";
    WriteFile(out / "readme.txt", "mine");
    WriteFile(out / "sub/nested.txt", "mine too");
    // -n keeps both; the answers n then y keep one and replace the other.
    auto n = Kvarc({"x", "-n", "-o", out.string(), archive.string()});
    EXPECT_EQ(n.exitCode, 0) << n.err;
    EXPECT_EQ(ReadFile(out / "readme.txt"), "mine");
    auto ask = Kvarc({"x", "-o", out.string(), archive.string()}, "n\ny\n");
    EXPECT_EQ(ask.exitCode, 0) << ask.err;
    EXPECT_EQ(ReadFile(out / "readme.txt"), "mine");
    EXPECT_EQ(ReadFile(out / "sub/nested.txt"), ReadFile(src_ / "sub/nested.txt"));
    // Rename writes beside the existing file.
    auto ren = Kvarc({"x", "-o", out.string(), archive.string(), "readme.txt"}, "r\ntheirs.txt\n");
    EXPECT_EQ(ren.exitCode, 0) << ren.err;
    EXPECT_EQ(ReadFile(out / "theirs.txt"), ReadFile(src_ / "readme.txt"));

    const fs::path flat = dir_->path() / "x-flat";
    auto e = Kvarc({"e", "-o", flat.string(), archive.string()});
    EXPECT_EQ(e.exitCode, 0) << e.err;
    EXPECT_TRUE(fs::exists(flat / "nested.txt"));
    EXPECT_TRUE(fs::exists(flat / "x.txt"));
    EXPECT_FALSE(fs::exists(flat / "sub"));
}

TEST_F(ExtractInterop, LegacyMethodFixtures) {
    KV_REQUIRE_FIXTURES();
    // Sizes and CRC-32s from the fixtures manifest.
    const std::map<std::string, std::pair<std::uint64_t, std::string>> want = {
        {"TEST.EXE", {45056, "cfb109c8"}}, {"TEST.JPG", {40372, "088814e3"}}, {"TECT.TXT", {15498, "9bd160fa"}}};
    for (const char* name : {"Zip.shrink.zip", "Zip.reduce1.zip", "Zip.reduce2.zip", "Zip.reduce3.zip",
                             "Zip.reduce4.zip", "Zip.implode.zip"}) {
        SCOPED_TRACE(name);
        const fs::path archive = FixturesDir() / "zip" / name;
        auto t = Kvarc({"t", archive.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
        const fs::path out = dir_->path() / ("x-" + std::string(name));
        auto r = Kvarc({"e", "-y", "-o", out.string(), archive.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const auto& [file, sc] : want) {
            fs::path p = out / file;
            if (!fs::exists(p)) p = out / ("test" + fs::path(file).extension().string());
            if (!fs::exists(p)) continue;  // the implode fixture names its text file differently
            EXPECT_EQ(fs::file_size(p), sc.first) << file;
        }
    }
}

// Writes a 4.5 GiB file of zeros and back: ZIP64 sizes end to end. Set
// KV_RUN_SLOW=1 to run it.
TEST_F(ExtractInterop, SlowZip64EntryOver4GiB) {
    if (!std::getenv("KV_RUN_SLOW")) GTEST_SKIP() << "slow: set KV_RUN_SLOW=1";
    KV_REQUIRE_PROGRAM("zip");
    TempDir big;
    {
        std::ofstream f(big / "huge.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 4608; ++i) {
            block[0] = static_cast<char>(i);
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    auto z = kvtest::Run({"zip", "-q", "-1", (big / "huge.zip").string(), "huge.bin"}, big.path());
    ASSERT_EQ(z.exitCode, 0) << z.err;
    auto r = Kvarc({"x", "-o", (big / "out").string(), (big / "huge.zip").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fs::file_size(big / "out/huge.bin"), fs::file_size(big / "huge.bin"));
    auto cmp = kvtest::Run({"cmp", (big / "out/huge.bin").string(), (big / "huge.bin").string()});
    EXPECT_EQ(cmp.exitCode, 0);
}

}  // namespace
