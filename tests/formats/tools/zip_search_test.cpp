// TZipSearch and its matching engine: search-text tokens, case folding,
// matches across blocks of every size, and whole searches over plain files
// and archives made by real archivers, compared with a naive scan.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "engine/errors.h"
#include "formats/tools/search_match.h"
#include "formats/tools/zip_search.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// 1-based offsets of every (overlapping) match, ASCII case-blind or not.
std::vector<std::int64_t> Naive(const std::string& hay, const std::string& needle, bool caseSensitive,
                                bool firstOnly = false) {
    std::vector<std::int64_t> out;
    const std::string h = caseSensitive ? hay : Lower(hay);
    const std::string n = caseSensitive ? needle : Lower(needle);
    if (n.empty() || h.size() < n.size()) return out;
    for (std::size_t i = 0; i + n.size() <= h.size(); ++i)
        if (h.compare(i, n.size(), n) == 0) {
            out.push_back(static_cast<std::int64_t>(i) + 1);
            if (firstOnly) break;
        }
    return out;
}

TEST(SearchText, TokensOfEveryMode) {
    struct Case {
        const char* text;
        kv::TztvSearchMode mode;
        std::string bytes;
    } cases[] = {
        {"Hello", kv::smAsc, "Hello"},
        {"41 42", kv::smHex, "AB"},
        {"41  42", kv::smHex, "A \x42"},
        {"4G1", kv::smHex, "A"},
        {"6a 6B", kv::smHex, "jk"},
        {"   ", kv::smHex, "   "},
        {"65 66", kv::smDec, "AB"},
        {"321", kv::smDec, "A"},  // 321 = 0x141: the low eight bits
        {"1000001 1000010", kv::smBin, "AB"},
        {"101 102", kv::smOct, "AB"},
        {"109 8", kv::smOct, "\x08"},  // 9 is no octal digit: "10" is 8, "8" is dropped
        {"x y", kv::smDec, ""},
        {"99999999999", kv::smDec, ""},  // does not convert: nothing is searched
        {"41 FFFFFFFFF", kv::smHex, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kv::SearchTextToPattern(c.text, c.mode), c.bytes) << c.text << " mode " << int(c.mode);
}

TEST(SearchMatch, CaseFoldingCoversTheDosPage) {
    std::uint8_t map[256];
    kv::MakeSearchCaseMap(false, kv::OemCodePage::Cp437, map);
    EXPECT_EQ(map['Q'], 'q');
    EXPECT_EQ(map[0x80], 0x87);  // Ç -> ç
    EXPECT_EQ(map[0x9A], 0x81);  // Ü -> ü
    EXPECT_EQ(map[0x8E], 0x84);  // Ä -> ä
    EXPECT_EQ(map[0xE4], 0xE5);  // Σ -> σ
    EXPECT_EQ(map[0x87], 0x87);
    kv::MakeSearchCaseMap(false, kv::OemCodePage::Cp852, map);
    EXPECT_EQ(map[0x8A], 0x8B);  // Ő -> ő
    EXPECT_EQ(map[0xEB], 0xFB);  // Ű -> ű
    kv::MakeSearchCaseMap(true, kv::OemCodePage::Cp437, map);
    EXPECT_EQ(map['Q'], 'Q');
}

// Every way of cutting a stream into blocks finds the same matches as one
// naive pass, each once, at its offset in the whole stream.
TEST(SearchMatch, BlocksOfAnySizeFindTheNaiveMatches) {
    std::mt19937 rng(7);
    const std::string needles[] = {"a", "ab", "aba", "abcab", std::string(60, 'a'), "aB", "xyzzy"};
    for (const auto& needle : needles) {
        for (int round = 0; round < 40; ++round) {
            std::string hay;
            const std::size_t len = rng() % 400;
            for (std::size_t i = 0; i < len; ++i) hay += "abAByz"[rng() % 6];
            for (bool cs : {true, false}) {
                for (bool first : {false, true}) {
                    const auto want = Naive(hay, needle, cs, first);
                    std::unique_ptr<kv::TSearchObj> f;
                    if (first)
                        f = std::make_unique<kv::TSingleFindSearchObj>();
                    else
                        f = std::make_unique<kv::TTurboSearchObj>();
                    f->Prepare(needle, cs);
                    kv::TSFileObj s(*f, first);
                    s.Reset();
                    std::vector<std::int64_t> got;
                    std::size_t pos = 0;
                    while (pos < hay.size()) {
                        const std::size_t n = std::min<std::size_t>(hay.size() - pos, 1 + rng() % 70);
                        if (!s.Feed(reinterpret_cast<const std::uint8_t*>(hay.data() + pos), n,
                                    [&](std::int64_t o) { got.push_back(o); }))
                            break;
                        pos += n;
                    }
                    ASSERT_EQ(got, want) << "needle " << needle << " cs " << cs << " first " << first << " in "
                                         << hay;
                }
            }
        }
    }
}

TEST(SearchMatch, LongPatternIsCutToSixtyBytes) {
    const std::string hay = std::string(60, 'q') + "X";
    kv::TSingleFindSearchObj f;
    ASSERT_TRUE(f.Prepare(std::string(60, 'q') + "Y", true));
    EXPECT_EQ(f.Pattern().Length, 60u);
    EXPECT_EQ(f.Scan(reinterpret_cast<const std::uint8_t*>(hay.data()), hay.size()), 1);
}

struct Hit {
    std::string file, entry;
    std::int64_t offset;
    bool operator<(const Hit& o) const {
        return std::tie(file, entry, offset) < std::tie(o.file, o.entry, o.offset);
    }
    bool operator==(const Hit& o) const { return !(*this < o) && !(o < *this); }
};

void PrintTo(const Hit& h, std::ostream* os) { *os << h.file << "|" << h.entry << "|" << h.offset; }

struct Result {
    std::vector<Hit> hits;
    std::vector<int> errors;
    int files = 0;
    std::uint64_t matches = 0;
};

Result Search(const fs::path& mask, const std::string& text, bool cs, kv::TztvSearchFind find,
           kv::TztvSearchTypes types, kv::TztvSearchMode mode = kv::smAsc,
           const std::vector<std::string>& exclude = {}) {
    Result r;
    kv::TZipSearch s;
    s.SetArchiveFile(mask.string());
    s.SearchText = text;
    s.SearchMode = mode;
    s.CaseSensitive = cs;
    s.SearchFind = find;
    s.SearchType = types;
    s.RecurseDirs = true;
    s.SetExcludeExts(exclude);
    s.OnMatch = [&](kv::TDuvAvimon*, const std::string&, std::int64_t off) {
        r.hits.push_back({fs::path(s.CurrentFile()).filename().string(), s.CurrentEntry(), off});
    };
    s.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.errors.push_back(code);
    };
    s.OnFinish = [&](kv::TDuvAvimon*, int files, std::uint64_t matches, std::uint64_t) {
        r.files = files;
        r.matches = matches;
    };
    s.Activate();
    std::sort(r.hits.begin(), r.hits.end());
    return r;
}

// Contents with matches at the edges of the plain files' read blocks
// (1 000 001 bytes) and of the decoders' blocks, and at the last byte.
std::map<std::string, std::string> SampleFiles() {
    std::map<std::string, std::string> files;
    std::string big = Noise(2600000, 3);
    for (char& c : big)
        if (c == 'N' || c == 'n') c = '.';  // no stray matches in the noise
    auto plant = [&](std::size_t at, const char* what) { big.replace(at, std::strlen(what), what); };
    plant(0, "needle");
    plant(1000001 - 3, "NEEDLE");  // across the first read block
    plant(2000002 - 1, "Needle");
    plant(65536 - 2, "needle");
    plant(big.size() - 6, "neEdle");
    files["big.bin"] = big;
    files["text.txt"] = "a needle, a Needle and a needleneedle\n";
    files["exact.txt"] = "needle";
    files["none.txt"] = "nothing to see";
    files["sub/deep.txt"] = "deep down a NEEDLE";
    files["skip.log"] = "needle in an excluded file";
    return files;
}

class SearchArchives : public ::testing::Test {
protected:
    void SetUp() override {
        files_ = SampleFiles();
        for (const auto& [name, data] : files_) WriteFile(dir_ / "src" / name, data);
        fs::create_directories(dir_ / "in");
    }
    // The naive scan's hits of the sample in a file (plain) or archive.
    void Expect(std::vector<Hit>& out, const std::string& container, bool plain, const std::string& needle, bool cs,
                bool first, const std::set<std::string>& names) {
        for (const auto& [name, data] : files_) {
            if (!names.count(name)) continue;
            for (auto off : Naive(data, needle, cs, first))
                out.push_back({plain ? fs::path(name).filename().string() : container, plain ? "" : name, off});
        }
    }
    TempDir dir_;
    std::map<std::string, std::string> files_;
};

TEST_F(SearchArchives, PlainFilesAndArchivesMatchTheNaiveScan) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("tar");
    std::set<std::string> all;
    for (const auto& [n, d] : files_) all.insert(n);
    const fs::path src = dir_ / "src";
    ASSERT_EQ(kvtest::Run({"zip", "-q", "-r", (dir_ / "in" / "a.zip").string(), "."}, src).exitCode, 0);
    std::vector<std::string> tarArgv = {"tar", "-czf", (dir_ / "in" / "a.tgz").string()};
    for (const auto& n : all) tarArgv.push_back(n);
    ASSERT_EQ(kvtest::Run(tarArgv, src).exitCode, 0);
    std::vector<std::string> kinds = {"a.zip", "a.tgz"};
    if (HaveProgram("gcab")) {
        std::vector<std::string> argv = {"gcab", "-cz", (dir_ / "in" / "a.cab").string()};
        for (const auto& n : all) argv.push_back(n);
        ASSERT_EQ(kvtest::Run(argv, src).exitCode, 0);
        kinds.push_back("a.cab");
    }
    if (HaveProgram("jlha")) {
        std::vector<std::string> argv = {"jlha", "a", (dir_ / "in" / "a.lzh").string()};
        for (const auto& n : all) argv.push_back(n);
        ASSERT_EQ(kvtest::Run(argv, src).exitCode, 0);
        kinds.push_back("a.lzh");
    }
    // Plain copies beside the archives.
    for (const auto& [name, data] : files_) WriteFile(dir_ / "in" / "plain" / name, data);

    for (bool cs : {false, true}) {
        for (auto find : {kv::sfAll, kv::sfFirst}) {
            const bool first = find == kv::sfFirst;
            std::vector<Hit> want;
            for (const auto& k : kinds) Expect(want, k, false, "needle", cs, first, all);
            Expect(want, "", true, "needle", cs, first, all);
            std::sort(want.begin(), want.end());
            const Result r = Search(dir_ / "in" / "*", "needle", cs, find, kv::stDecompress | kv::stNonArchive);
            EXPECT_TRUE(r.errors.empty()) << r.errors.front();
            EXPECT_EQ(r.hits, want) << "case-sensitive " << cs << " first " << first;
            EXPECT_EQ(r.matches, want.size());
        }
    }
}

TEST_F(SearchArchives, HexTextAndExcludedExtensions) {
    KV_REQUIRE_PROGRAM("zip");
    const fs::path src = dir_ / "src";
    ASSERT_EQ(kvtest::Run({"zip", "-q", "-r", (dir_ / "in" / "a.zip").string(), "."}, src).exitCode, 0);
    for (const auto& [name, data] : files_) WriteFile(dir_ / "in" / name, data);
    std::set<std::string> kept;
    for (const auto& [n, d] : files_)
        if (fs::path(n).extension() != ".log" && fs::path(n).extension() != ".bin") kept.insert(n);
    std::vector<Hit> want;
    Expect(want, "a.zip", false, "needle", true, false, kept);
    Expect(want, "", true, "needle", true, false, kept);
    std::sort(want.begin(), want.end());
    // "LOG" and "bin" name the same extensions as .log and .bin files.
    const Result r = Search(dir_ / "in" / "*", "6e 65 65 64 6C 65", true, kv::sfAll,
                         kv::stDecompress | kv::stNonArchive, kv::smHex, {"LOG", ".Bin"});
    EXPECT_EQ(r.hits, want);
}

TEST_F(SearchArchives, WhatIsSearchedByKind) {
    KV_REQUIRE_PROGRAM("zip");
    const fs::path src = dir_ / "src";
    ASSERT_EQ(kvtest::Run({"zip", "-q", (dir_ / "in" / "a.zip").string(), "exact.txt"}, src).exitCode, 0);
    WriteFile(dir_ / "in" / "b.txt", "needle");
    ASSERT_EQ(mkfifo((dir_ / "in" / "pipe.txt").c_str(), 0600), 0);  // never opened: it would wait
    WriteFile(dir_ / "in" / "fake.zip", "needle but no archive");  // an archive's extension: never read as bytes
    struct Case {
        kv::TztvSearchTypes types;
        std::vector<Hit> hits;
    } cases[] = {
        {kv::stDecompress, {{"a.zip", "exact.txt", 1}}},
        {kv::stNonArchive, {{"b.txt", "", 1}}},
        {kv::stDecompress | kv::stNonArchive, {{"a.zip", "exact.txt", 1}, {"b.txt", "", 1}}},
    };
    for (const auto& c : cases) {
        const Result r = Search(dir_ / "in" / "*", "needle", false, kv::sfAll, c.types);
        EXPECT_EQ(r.hits, c.hits) << int(c.types);
    }
}

TEST_F(SearchArchives, DamagedEntryAndMissingHandler) {
    KV_REQUIRE_PROGRAM("zip");
    const fs::path src = dir_ / "src";
    ASSERT_EQ(kvtest::Run({"zip", "-q", "-0", (dir_ / "in" / "a.zip").string(), "text.txt"}, src).exitCode, 0);
    std::string z = ReadFile(dir_ / "in" / "a.zip");
    const auto at = z.find("and a");
    ASSERT_NE(at, std::string::npos);
    z[at] = 'A';  // stored data no longer matches its CRC
    WriteFile(dir_ / "in" / "a.zip", z);
    const Result all = Search(dir_ / "in" / "a.zip", "needle", true, kv::sfAll, kv::stDecompress);
    EXPECT_EQ(all.matches, 3u);
    EXPECT_EQ(std::count(all.errors.begin(), all.errors.end(), kv::E_CRCERROR), 1);
    const Result first = Search(dir_ / "in" / "a.zip", "needle", true, kv::sfFirst, kv::stDecompress);
    EXPECT_EQ(first.matches, 1u);
    EXPECT_TRUE(first.errors.empty());

    kv::TZipSearch s;
    s.SetArchiveFile((dir_ / "in" / "*").string());
    s.SearchText = "needle";
    std::vector<std::string> what;
    s.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string& m, const std::string&, int code) {
        what.push_back(std::to_string(code) + " " + m);
    };
    EXPECT_EQ(s.Activate(), 0u);
    EXPECT_EQ(what, std::vector<std::string>{"25270 OnMatch"});
}

TEST_F(SearchArchives, EncryptedEntries) {
    KV_REQUIRE_PROGRAM("zip");
    const fs::path src = dir_ / "src";
    ASSERT_EQ(kvtest::Run({"zip", "-q", "-P", "secret", (dir_ / "in" / "e.zip").string(), "text.txt", "exact.txt"},
                          src)
                  .exitCode,
              0);
    const struct {
        const char* password;
        bool askable;  // an OnGetPassword handler (that gives up)
        std::uint64_t matches;
        int passwordErrors;  // 26522, once per archive
        int noHandler;       // 25270, per entry
    } cases[] = {{"secret", false, 4, 0, 0}, {"wrong", true, 0, 1, 0}, {"wrong", false, 0, 0, 2}};
    for (const auto& c : cases) {
        kv::TZipSearch s;
        s.SetArchiveFile((dir_ / "in" / "e.zip").string());
        s.SearchText = "needle";
        s.CaseSensitive = true;
        s.Passwords = {c.password};
        if (c.askable)
            s.OnGetPassword = [](kv::TDuvAvimon*, const std::string&, std::string&, bool& again) { again = false; };
        std::vector<int> errors;
        s.OnMatch = [](kv::TDuvAvimon*, const std::string&, std::int64_t) {};
        s.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        EXPECT_EQ(s.Activate(), c.matches) << c.password;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), kv::E_PASSWORDFAILED), c.passwordErrors) << c.password;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), kv::E_REQUIREDEVENT), c.noHandler) << c.password;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), kv::E_CRCERROR), 0) << c.password;
    }
}

TEST_F(SearchArchives, OffsetWindowLimitsPlainFiles) {
    WriteFile(dir_ / "in" / "w.txt", "needle..needle..needle");
    kv::TZipSearch s;
    s.SetArchiveFile((dir_ / "in" / "w.txt").string());
    s.SearchText = "needle";
    s.SearchType = kv::stNonArchive;
    s.OffsetBegin = 1;
    s.OffsetEnd = 16;
    std::vector<std::int64_t> got;
    s.OnMatch = [&](kv::TDuvAvimon*, const std::string&, std::int64_t off) { got.push_back(off); };
    s.Activate();
    EXPECT_EQ(got, std::vector<std::int64_t>{9});
}

}  // namespace
