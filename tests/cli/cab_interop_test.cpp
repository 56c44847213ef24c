// kvarc and cabinets of the Debian cabinet tools: what gcab writes lists
// with cabextract's names, sizes and dates and extracts byte for byte; what
// kvarc writes passes cabextract's test and extracts identically with
// cabextract and gcab.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

// Every regular file below root: relative name -> bytes.
std::map<std::string, std::string> Files(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path());
    return out;
}

// cabextract -l: name -> size and date (YYYY-MM-DD HH:MM:SS).
std::map<std::string, std::pair<std::uint64_t, std::string>> CabextractList(const fs::path& cab) {
    std::map<std::string, std::pair<std::uint64_t, std::string>> out;
    const auto r = kvtest::Run({"cabextract", "-l", cab.string()});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        const auto a = line.find(" | "), b = line.rfind(" | ");
        if (a == std::string::npos || a == b) continue;
        const std::string size = line.substr(0, a), when = line.substr(a + 3, b - a - 3);
        if (size.find_first_not_of(" 0123456789") != std::string::npos || when.size() != 19) continue;
        // "DD.MM.YYYY HH:MM:SS"
        const std::string date = when.substr(6, 4) + "-" + when.substr(3, 2) + "-" + when.substr(0, 2) + when.substr(10);
        out[line.substr(b + 3)] = {std::stoull(size), date};
    }
    return out;
}

// A tree with the sample files plus a few MB, and the list gcab is given.
std::vector<std::string> MakeTree(const fs::path& src) {
    MakeSampleTree(src, 3000, 200000, 7, 2021, 6, 15);
    WriteFile(src / "big/several-mb.bin", Noise(3 << 20, 11) + std::string(2 << 20, 'z'));
    SetMTime(src / "big/several-mb.bin", 2022, 2, 3, 4, 5, 6);
    std::vector<std::string> names;
    for (const auto& [name, data] : Files(src)) names.push_back(name);
    return names;
}

TEST(CabInterop, GcabCabinetsListAndExtractLikeCabextract) {
    KV_REQUIRE_PROGRAM("gcab");
    KV_REQUIRE_PROGRAM("cabextract");
    TempDir src, work;
    const std::vector<std::string> names = MakeTree(src.path());
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "gcab -c -z" : "gcab -c");
        const fs::path cab = work / (compress ? "z.cab" : "s.cab");
        std::vector<std::string> argv = {"gcab", compress ? "-cz" : "-c", cab.string()};
        argv.insert(argv.end(), names.begin(), names.end());
        ASSERT_EQ(kvtest::Run(argv, src.path()).exitCode, 0);

        const auto theirs = CabextractList(cab);
        const Listing ours = KvarcList(cab);
        ASSERT_EQ(theirs.size(), names.size());
        for (const auto& [name, row] : theirs) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(ours.count(name));
            EXPECT_EQ(ours.at(name).size, row.first);
            EXPECT_EQ(ours.at(name).date, row.second);
            EXPECT_EQ(ours.at(name).method, compress ? "MsZIP" : "Stored");
        }
        const fs::path out = work / (compress ? "xz" : "xs");
        ASSERT_EQ(kvtest::Run({KvarcPath(), "x", "-o", out.string(), cab.string()}).exitCode, 0);
        EXPECT_TRUE(Files(out) == Files(src.path()));
        EXPECT_EQ(kvtest::Run({KvarcPath(), "t", cab.string()}).exitCode, 0);
    }
}

TEST(CabInterop, KvarcCabinetsPassCabextractAndGcab) {
    KV_REQUIRE_PROGRAM("gcab");
    KV_REQUIRE_PROGRAM("cabextract");
    TempDir src, work;
    MakeTree(src.path());
    const auto want = Files(src.path());
    for (const char* level : {"-m0", "-m1", "-m6", "-m9"}) {
        SCOPED_TRACE(level);
        const fs::path cab = work / (std::string("k") + level + ".cab");
        ASSERT_EQ(kvtest::Run({KvarcPath(), "a", "-r", level, cab.string(), "."}, src.path()).exitCode, 0);
        const auto t = kvtest::Run({"cabextract", "-t", cab.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
        EXPECT_NE(t.out.find("All done, no errors"), std::string::npos) << t.out;
        const fs::path byCabextract = work / (std::string("c") + level);
        ASSERT_EQ(kvtest::Run({"cabextract", "-q", "-d", byCabextract.string(), cab.string()}).exitCode, 0);
        EXPECT_TRUE(Files(byCabextract) == want);
        const fs::path byGcab = work / (std::string("g") + level);
        fs::create_directories(byGcab);
        ASSERT_EQ(kvtest::Run({"gcab", "-x", "-C", byGcab.string(), cab.string()}).exitCode, 0);
        EXPECT_TRUE(Files(byGcab) == want);
        // Dates as stored: cabextract sees what kvarc lists.
        const auto theirs = CabextractList(cab);
        const Listing ours = KvarcList(cab);
        for (const auto& [name, row] : theirs) EXPECT_EQ(ours.at(name).date, row.second) << name;
    }
}

// MSZIP blocks of binary data: libmspack is stricter about the Huffman
// tables of a block than zlib's inflate, and some Deflate encoders write
// blocks it refuses for structured data (a table of 32-bit counters is one).
// Files of such data, of a real executable, of noise and of runs of both,
// cut on each side of the 32 KiB block, must pass cabextract and gcab at
// every level.
TEST(CabInterop, MszipBinaryDataAcrossBlocksReadsBackWithCabextractAndGcab) {
    KV_REQUIRE_PROGRAM("gcab");
    KV_REQUIRE_PROGRAM("cabextract");
    std::string counters;
    for (std::uint32_t i = 0; i < 60000; ++i)
        for (int b = 0; b < 4; ++b) counters += static_cast<char>(i >> (8 * b));
    std::string program = ReadFile(KvarcPath());
    program.resize(std::min<std::size_t>(program.size(), 1 << 20));
    ASSERT_GT(program.size(), 200000u);
    std::string text;
    while (text.size() < 70000) text += "row " + std::to_string(text.size()) + ", a line of text\n";

    const std::vector<std::size_t> cuts = {32767, 32768, 32769, 65535, 65537, 3 * 32768 + 5};
    TempDir src, work;
    std::map<std::string, std::string> files;
    for (std::size_t n : cuts) {
        const std::string tag = std::to_string(n);
        files["noise/" + tag] = Noise(n, static_cast<unsigned>(n));
        files["counters/" + tag] = counters.substr(0, n);
        files["program/" + tag] = program.substr(program.size() / 3, n);
        // Blocks that change kind part way: noise, then text, zeros and code.
        files["mixed/" + tag] = Noise(n / 2, 5) + text.substr(0, n / 4) + std::string(n / 8, '\0') + program.substr(0, n);
    }
    files["counters/all"] = counters;
    files["program/head"] = program;
    for (const auto& [name, data] : files) WriteFile(src / name, data);

    for (const char* level : {"-m1", "-m6", "-m9"}) {
        SCOPED_TRACE(level);
        const fs::path cab = work / (std::string("b") + level + ".cab");
        ASSERT_EQ(kvtest::Run({KvarcPath(), "a", "-r", level, cab.string(), "."}, src.path()).exitCode, 0);
        for (const auto& [name, row] : KvarcList(cab))
            if (name != "total") EXPECT_EQ(row.method, "MsZIP") << name;
        const auto t = kvtest::Run({"cabextract", "-t", cab.string()});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
        const fs::path byCabextract = work / (std::string("c") + level);
        EXPECT_EQ(kvtest::Run({"cabextract", "-q", "-d", byCabextract.string(), cab.string()}).exitCode, 0);
        const fs::path byGcab = work / (std::string("g") + level);
        fs::create_directories(byGcab);
        EXPECT_EQ(kvtest::Run({"gcab", "-x", "-C", byGcab.string(), cab.string()}).exitCode, 0);
        for (const fs::path& out : {byCabextract, byGcab}) {
            const auto got = Files(out);
            EXPECT_EQ(got.size(), files.size()) << out;
            for (const auto& [name, data] : files) {
                const auto it = got.find(name);
                EXPECT_TRUE(it != got.end() && it->second == data) << out.filename() << ": " << name;
            }
        }
    }
}

// kvarc's commands on cabinets: updates keep what the cabinet had, deleting
// is refused, options a cabinet cannot honour exit 7.
TEST(CabInterop, KvarcCommandsOnCabinets) {
    KV_REQUIRE_PROGRAM("cabextract");
    TempDir src, work;
    WriteFile(src / "one.txt", "one");
    WriteFile(src / "two.txt", "two");
    const fs::path cab = work / "c.cab";
    ASSERT_EQ(kvtest::Run({KvarcPath(), "a", cab.string(), "one.txt"}, src.path()).exitCode, 0);
    ASSERT_EQ(kvtest::Run({KvarcPath(), "a", cab.string(), "two.txt"}, src.path()).exitCode, 0);
    EXPECT_EQ(KvarcList(cab).count("one.txt"), 1u);
    EXPECT_EQ(KvarcList(cab).count("two.txt"), 1u);
    const std::string before = ReadFile(cab);
    const auto d = kvtest::Run({KvarcPath(), "d", cab.string(), "one.txt"});
    EXPECT_NE(d.exitCode, 0);
    EXPECT_NE((d.out + d.err).find("25244"), std::string::npos) << d.out << d.err;
    EXPECT_TRUE(ReadFile(cab) == before);
    EXPECT_EQ(kvtest::Run({KvarcPath(), "a", "-p", "secret", cab.string(), "one.txt"}, src.path()).exitCode, 7);
    EXPECT_EQ(kvtest::Run({KvarcPath(), "a", "-v", "1m", cab.string(), "one.txt"}, src.path()).exitCode, 7);
    EXPECT_TRUE(ReadFile(cab) == before);
    EXPECT_EQ(kvtest::Run({"cabextract", "-t", cab.string()}).exitCode, 0);
}

}  // namespace
