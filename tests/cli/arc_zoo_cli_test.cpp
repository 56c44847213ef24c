// kvarc and the five ARC, PAK and ZOO types: l shows the CRC-16 as four hex
// digits, x, e and t work for plain archives and those behind a stub, PAK's
// own methods are refused while the rest comes out, c shows a ZOO comment,
// and every command that would write these kinds ends with 25244 and exit 7
// leaving the files as they were.
#include <gtest/gtest.h>

#include "cli_support.h"
#include "formats/arc_zoo/arc_zoo_test_util.h"

using namespace kvtest;
using namespace kvtest::arczoo;

namespace {

class ArcZooCli : public ::testing::Test {
protected:
    // Scratch folder for this test; every archive and output folder below lives under it.
    TempDir dir_;

    // Prepends the kvarc path to `args` and runs it, passing `cwd` through to kvtest::Run as it
    // stands, empty or not.
    RunResult Kvarc(std::vector<std::string> args, const fs::path& cwd = {}) {
        args.insert(args.begin(), KvarcPath());
        return kvtest::Run(args, cwd);
    }
};

// An executable of `size` bytes with the archive placed at `at`.
std::string BehindStub(const std::string& archive, std::size_t at) {
    std::string s = "MZ";
    // Zero-fills up to `at` bytes, so the archive starts exactly at offset `at`: with 6674, "MZ"
    // plus 6672 zero bytes come before it, and an `at` below 2 would cut the "MZ" short.
    s.resize(at, '\0');
    return s + archive;
}

// 2000 CRLF-ended lines, the first being "a line of text, number 0\r\n" (26 bytes), which gives a
// large text file that compresses well.
const std::string kText = [] {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "a line of text, number " + std::to_string(i) + "\r\n";
    return t;
}();

TEST_F(ArcZooCli, EveryTypeListsExtractsAndTests) {
    // The map is ordered by name, so iteration always yields A.TXT, B.TXT, C.BIN; C.BIN is 70000
    // bytes of Noise.
    const std::map<std::string, std::string> files = {{"A.TXT", kText}, {"B.TXT", "short\n"}, {"C.BIN", Noise(70000, 3)}};
    const std::string arc =
        ArcArchive({ArcPacked(3, "A.TXT", files.at("A.TXT")), ArcPacked(7, "B.TXT", files.at("B.TXT")),
                    ArcPacked(5, "C.BIN", files.at("C.BIN"))});
    // D.DAT is packed normally and then has its method overwritten with 10; the PAK cases expect
    // kvarc to refuse that one entry while the three real files still come out.
    ArcEntry crushed = ArcPacked(2, "D.DAT", "not for us");
    crushed.method = 10;
    const std::string pak = ArcArchive({crushed, ArcPacked(6, "A.TXT", files.at("A.TXT")),
                                        ArcPacked(1, "B.TXT", files.at("B.TXT")), ArcPacked(2, "C.BIN", files.at("C.BIN"))});
    std::vector<ZooEntry> zoo;
    // Built in map order, so zoo[0] is A.TXT, which is why the checks below look for docs/A.TXT in
    // the ZOO case only.
    for (const auto& [name, content] : files) zoo.push_back(ZooStored(name, content));
    zoo[0].folder = "docs";

    struct Case {
        const char* what;
        std::string bytes;
        const char* fileName;
        const char* type;  // as the listing's totals line names it
        bool refused;      // one PAK entry is not extracted
    } cases[] = {
        {"ARC", arc, "x.arc", "ARC", false},
        {"PAK", pak, "x.pak", "PAK", true},
        {"PAK behind a stub", BehindStub(pak, 6674), "x.exe", "PAK SFX", true},
        {"ZOO", ZooArchive(zoo), "x.zoo", "ZOO", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder named after `what`, so the x and e outputs of one case
        // never mix with another's.
        const fs::path base = dir_ / c.what;
        const fs::path archive = base / c.fileName;
        WriteFile(archive, c.bytes);

        int rc = -1;
        const Listing l = KvarcList(archive, &rc);
        EXPECT_EQ(rc, 0);
        // The totals line's method column carries the entry count: 3 for ARC and ZOO, and 4 for
        // PAK, where the refused D.DAT is still listed.
        EXPECT_EQ(l.at("total").method, std::to_string(files.size() + (c.refused ? 1 : 0)));
        for (const auto& [name, content] : files) {
            const std::string listed = (c.type == std::string("ZOO") && name == "A.TXT") ? "docs/A.TXT" : name;
            auto it = l.find(listed);
            ASSERT_NE(it, l.end()) << listed;
            // Four hex digits plus the terminating NUL; %04x pads, so a CRC of 0x2e4 reads "02e4".
            char crc[5];
            std::snprintf(crc, sizeof crc, "%04x", RefCrc16(content));
            EXPECT_EQ(it->second.crc, crc) << listed;
            EXPECT_EQ(it->second.size, content.size()) << listed;
        }
        const RunResult plain = Kvarc({"l", archive.string()});
        // The plain listing must name the type followed by a space, for example "PAK SFX " for the
        // stubbed case.
        EXPECT_NE(plain.out.find(std::string(c.type) + " "), std::string::npos) << plain.out;

        const RunResult x = Kvarc({"x", "-o", (base / "x").string(), archive.string()});
        const RunResult e = Kvarc({"e", "-o", (base / "e").string(), archive.string()});
        const RunResult t = Kvarc({"t", archive.string()});
        // x, e and t must all fail and mention 25326 when an entry is refused, yet the loop below
        // still expects every other file to come out in full.
        for (const RunResult* r : {&x, &e, &t}) {
            if (c.refused) {
                EXPECT_NE(r->exitCode, 0);
                EXPECT_NE(r->err.find("25326"), std::string::npos) << r->err;
            } else {
                EXPECT_EQ(r->exitCode, 0) << r->err;
            }
        }
        for (const auto& [name, content] : files) {
            const bool inFolder = c.type == std::string("ZOO") && name == "A.TXT";
            // x keeps stored folders and e flattens them, so the ZOO A.TXT is at x/docs/A.TXT but
            // at e/A.TXT.
            EXPECT_EQ(ReadFile(base / "x" / (inFolder ? "docs/" + name : name)), content) << name;
            EXPECT_EQ(ReadFile(base / "e" / name), content) << name;
        }
        // The refused entry must leave no file behind, not even an empty one.
        EXPECT_FALSE(fs::exists(base / "x" / "D.DAT"));
    }
}

TEST_F(ArcZooCli, ArcBehindAStub) {
    KV_REQUIRE_FIXTURES();
    // arc's own archive (its first entry crunched, 1A 08) at the offset a
    // known self-extractor leaves.
    const fs::path exe = dir_ / "sfx.exe";
    // The fixture follows a 7716-byte stub, so kvarc has to find it past the executable header.
    WriteFile(exe, BehindStub(ReadFile(FixturesDir() / "arc" / "arc521q_mixed.arc"), 7716));
    int rc = -1;
    const Listing l = KvarcList(exe, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(l.at("readme.txt").crc, "2e43");
    const RunResult x = Kvarc({"x", "-o", (dir_ / "out").string(), exe.string()});
    EXPECT_EQ(x.exitCode, 0) << x.err;
    // Only sizes are compared for the extracted files: 9395 bytes for readme.txt and 12000 for
    // data.bin.
    EXPECT_EQ(ReadFile(dir_ / "out" / "readme.txt").size(), 9395u);
    EXPECT_EQ(ReadFile(dir_ / "out" / "data.bin").size(), 12000u);
}

TEST_F(ArcZooCli, ZooCommentIsShown) {
    WriteFile(dir_ / "c.zoo", ZooArchive({ZooStored("a.txt", "a")}, "line one\r\nline two\x1b[31m"));
    const RunResult r = Kvarc({"c", (dir_ / "c.zoo").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Line ends as on Unix; no escape reaches the terminal.
    EXPECT_EQ(r.out.find("line one\nline two"), 0u) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // An archive with no comment must give empty output and still exit 0.
    WriteFile(dir_ / "none.zoo", ZooArchive({ZooStored("a.txt", "a")}));
    const RunResult none = Kvarc({"c", (dir_ / "none.zoo").string()});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "");
}

TEST_F(ArcZooCli, CommandsThatWouldWriteAreRefused) {
    const fs::path base = dir_.path();
    WriteFile(base / "f.txt", "text\n");
    WriteFile(base / "a.arc", ArcArchive({ArcPacked(2, "F.TXT", "old\n")}));
    WriteFile(base / "a.pak", ArcArchive({ArcPacked(2, "F.TXT", "old\n")}));
    WriteFile(base / "a.zoo", ZooArchive({ZooStored("f.txt", "old\n")}));
    std::map<std::string, std::string> before;
    // Snapshot of each archive's bytes, compared after all commands have run.
    for (const char* f : {"a.arc", "a.pak", "a.zoo"}) before[f] = ReadFile(base / f);
    std::vector<std::vector<std::string>> cases;
    for (const char* f : {"a.arc", "a.pak", "a.zoo"}) {
        // Per archive: add, update, move and delete with f.txt, then a comment; 5 commands for
        // each of 3 archives make 15 cases, and the 3 adds below bring it to 18.
        for (const char* cmd : {"a", "u", "m", "d"}) cases.push_back({cmd, f, "f.txt"});
        cases.push_back({"c", f, "a comment"});
    }
    // Adds to archives that do not exist yet, one of them with an upper-case name, must create
    // nothing.
    for (const char* f : {"new.arc", "NEW.PAK", "new.zoo"}) cases.push_back({"a", f, "f.txt"});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c));
        // Runs in `base`, so the archive and f.txt names resolve relative to it.
        const RunResult r = Kvarc(c, base);
        EXPECT_EQ(r.exitCode, 7);
        EXPECT_NE(r.err.find("25244"), std::string::npos) << r.err;
    }
    for (const auto& [f, bytes] : before) EXPECT_EQ(ReadFile(base / f), bytes) << f;
    // A refused m must not have taken f.txt away.
    EXPECT_TRUE(fs::exists(base / "f.txt"));
    for (const char* f : {"new.arc", "NEW.PAK", "new.zoo"}) EXPECT_FALSE(fs::exists(base / f)) << f;
}

}  // namespace
