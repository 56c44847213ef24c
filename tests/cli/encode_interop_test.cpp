// kvarc's encode and self-extractor commands against the reference tools:
// what kvarc a -t writes, uudecode and base64 read; what uuencode writes,
// kvarc l, t and x read; kvarc sfx makes programs unzip accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/cli_support.h"

namespace fs = std::filesystem;
using kvtest::KvarcPath;


namespace {

kvtest::RunResult Kvarc(const std::vector<std::string>& args, const fs::path& cwd = {}, const std::string& input = {}) {
    std::vector<std::string> argv{KvarcPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::Run(argv, cwd, input);
}

}  // namespace

TEST(EncodeCli, KindsAndReferenceDecoders) {
    KV_REQUIRE_PROGRAM("uudecode");
    KV_REQUIRE_PROGRAM("base64");
    kvtest::TempDir dir;
    const std::string data = kvtest::Noise(100000, 9);
    kvtest::WriteFile(dir / "data.bin", data);
    const struct {
        std::vector<std::string> args;
        const char* out;
        const char* firstData;  // the begin line
    } cases[] = {
        {{"a", "-t", "uu", "o1.txt", "data.bin"}, "o1.txt", "begin 644 data.bin"},
        {{"a", "o2.uue", "data.bin"}, "o2.uue", "begin 644 data.bin"},
        {{"a", "o3.XX", "data.bin"}, "o3.XX", "begin 644 data.bin"},
        {{"a", "o4.b64", "data.bin"}, "o4.b64", "begin-base64 664 data.bin"},
        {{"a", "-t", "b64", "o5", "data.bin"}, "o5.b64", "begin-base64 664 data.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto r = Kvarc(c.args, dir.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string text = kvtest::ReadFile(dir / c.out);
        EXPECT_NE(text.find(std::string("\r\n") + c.firstData + "\r\n"), std::string::npos);
        // kvarc reads it back.
        r = Kvarc({"t", c.out}, dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        fs::remove_all(dir / "x");
        r = Kvarc({"x", "-o", "x", c.out}, dir.path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(kvtest::ReadFile(dir / "x" / "data.bin") == data);
    }
    auto r = kvtest::Run({"uudecode", "-o", (dir / "back.bin").string(), (dir / "o2.uue").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(kvtest::ReadFile(dir / "back.bin") == data);

    // The wrong command line and an output to keep.
    EXPECT_EQ(Kvarc({"a", "-t", "zz", "o.txt", "data.bin"}, dir.path()).exitCode, 7);
    EXPECT_EQ(Kvarc({"a", "-t", "uu", "o.txt", "data.bin", "more.bin"}, dir.path()).exitCode, 7);
    kvtest::WriteFile(dir / "keep.uue", "mine");
    r = Kvarc({"a", "-n", "keep.uue", "data.bin"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(kvtest::ReadFile(dir / "keep.uue"), "mine");
    r = Kvarc({"a", "keep.uue", "data.bin"}, dir.path(), "n\n");
    EXPECT_EQ(kvtest::ReadFile(dir / "keep.uue"), "mine");
    r = Kvarc({"a", "-y", "keep.uue", "data.bin"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(kvtest::ReadFile(dir / "keep.uue"), "mine");
    // A missing source is fatal and writes nothing.
    r = Kvarc({"a", "none.uue", "none.bin"}, dir.path());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(fs::exists(dir / "none.uue"));
}

TEST(EncodeCli, VolumesListAndExtract) {
    kvtest::TempDir dir;
    const std::string data = kvtest::Noise(45 * 100, 4);
    kvtest::WriteFile(dir / "v.bin", data);
    auto r = Kvarc({"a", "-v", "2k", "v.uue", "v.bin"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // 2 KiB: 32 lines a volume, 29 of them data.
    EXPECT_TRUE(fs::exists(dir / "v.uu3"));
    EXPECT_FALSE(fs::exists(dir / "v.uu4"));
    r = Kvarc({"x", "-o", "out", "v.uue"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(kvtest::ReadFile(dir / "out" / "v.bin") == data);
    // A set with its last part missing: fatal, nothing left behind.
    fs::remove(dir / "v.uu3");
    r = Kvarc({"x", "-o", "out2", "v.uue"}, dir.path());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("25178"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out2" / "v.bin"));
}

TEST(EncodeCli, ListingOfOtherEncoders) {
    KV_REQUIRE_PROGRAM("uuencode");
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "my file.txt", "abc");
    auto r = kvtest::Run({"uuencode", "-m", (dir / "my file.txt").string(), "my file.txt"});
    ASSERT_EQ(r.exitCode, 0);
    kvtest::WriteFile(dir / "m.uu", r.out);
    int code = -1;
    const auto rows = kvtest::KvarcList(dir / "m.uu", &code);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(rows.count("my file.txt"));
    EXPECT_EQ(rows.at("my file.txt").size, 3u);
    EXPECT_EQ(rows.at("my file.txt").crc, "352441c2");
}

TEST(SfxCli, MakesProgramsAndRefuses) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("unzip");
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "src" / "a.txt", "hello");
    auto r = kvtest::Run({"zip", "-q", "-r", (dir / "a.zip").string(), "."}, dir / "src");
    ASSERT_EQ(r.exitCode, 0);
    r = Kvarc({"sfx", "a.zip"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((dir / "a.run").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    r = kvtest::Run({"unzip", "-tqq", (dir / "a.run").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = kvtest::Run({(dir / "a.run").string(), "-o", (dir / "out").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kvtest::ReadFile(dir / "out" / "a.txt"), "hello");

    // The Magyar stub to a target of our own; an existing one kept with -n.
    r = Kvarc({"sfx", "-l", "Magyar", "a.zip", "hu.run"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = kvtest::Run({(dir / "hu.run").string(), "-t"});
    EXPECT_NE(r.out.find("tesztelve"), std::string::npos) << r.out;
    kvtest::WriteFile(dir / "kept.run", "old");
    r = Kvarc({"sfx", "-n", "a.zip", "kept.run"}, dir.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(kvtest::ReadFile(dir / "kept.run"), "old");

    // No self-extractor for a UU file, nor for a missing archive; bad options.
    kvtest::WriteFile(dir / "f.uue", "begin 644 f\n#86)C\n`\nend\n");
    r = Kvarc({"sfx", "f.uue"}, dir.path());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("25244"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "f.run"));
    EXPECT_EQ(Kvarc({"sfx", "none.zip"}, dir.path()).exitCode, 2);
    EXPECT_EQ(Kvarc({"sfx", "-l", "Klingon", "a.zip"}, dir.path()).exitCode, 7);
}
