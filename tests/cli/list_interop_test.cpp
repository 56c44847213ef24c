// kvarc l lists archives written by other programs with the names, sizes,
// CRCs and dates those programs report themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

class ListInterop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        src_ = dir_->path() / "src";
        MakeSampleTree(src_, 300, 12000, 7, 2024, 1, 2);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Builds ARCHIVE in the work folder by running argv inside the source folder.
    static fs::path Make(const std::string& name, std::vector<std::string> argv, const std::string& input = {}) {
        fs::path out = dir_->path() / name;
        fs::remove(out);
        for (auto& a : argv)
            if (a == "@OUT") a = out.string();
        auto r = kvtest::Run(argv, src_, input);
        EXPECT_TRUE(fs::exists(out)) << name << ": " << r.out << r.err;
        return out;
    }

    // Our listing must hold exactly the files the reference reports, with
    // the same sizes, CRCs and dates, and a totals line that adds up.
    static void ExpectSameAsReference(const fs::path& archive, const Listing& reference) {
        int code = -1;
        Listing ours = KvarcList(archive, &code);
        EXPECT_EQ(code, 0) << archive;
        ASSERT_TRUE(ours.count("total")) << archive;
        Row total = ours["total"];
        ours.erase("total");
        ASSERT_FALSE(reference.empty()) << "reference listed nothing for " << archive;
        EXPECT_EQ(ours.size(), reference.size()) << archive;
        std::uint64_t sumSize = 0, sumPacked = 0;
        for (const auto& [name, ref] : reference) {
            SCOPED_TRACE(archive.filename().string() + " / " + name);
            auto it = ours.find(name);
            ASSERT_NE(it, ours.end()) << "missing from our listing";
            EXPECT_EQ(it->second.size, ref.size);
            EXPECT_EQ(it->second.crc, ref.crc);
            EXPECT_EQ(it->second.date, ref.date);
            // The reference counts the 12-byte encryption header in the packed size; we do not.
            EXPECT_EQ(it->second.packed + (ref.encrypted ? 12 : 0), ref.packed);
            sumSize += it->second.size;
            sumPacked += it->second.packed;
        }
        EXPECT_EQ(total.size, sumSize);
        EXPECT_EQ(total.packed, sumPacked);
        EXPECT_EQ(total.method, std::to_string(reference.size()));
    }

    static TempDir* dir_;
    static fs::path src_;
};

TempDir* ListInterop::dir_ = nullptr;
fs::path ListInterop::src_;

TEST_F(ListInterop, ArchivesOfInfoZipAnd7Zip) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("7z");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
        const char* methodPrefix;
    };
    const Case cases[] = {
        {"zip-stored.zip", {"zip", "-q", "-r", "-0", "@OUT", "."}, "", "Stored"},
        {"zip-deflated.zip", {"zip", "-q", "-r", "-9", "@OUT", "."}, "", ""},
        {"zip-encrypted.zip", {"zip", "-q", "-r", "-P", "secret", "@OUT", "."}, "", ""},
        {"7z-deflated.zip", {"7z", "a", "-tzip", "-bd", "@OUT", "."}, "", ""},
        {"7z-stored.zip", {"7z", "a", "-tzip", "-mx=0", "-bd", "@OUT", "."}, "", "Stored"},
        {"7z-zipcrypto.zip", {"7z", "a", "-tzip", "-mem=ZipCrypto", "-psecret", "-bd", "@OUT", "."}, "", ""},
        {"7z-utf8.zip", {"7z", "a", "-tzip", "-mcu=on", "-bd", "@OUT", "."}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto archive = Make(c.name, c.argv, c.input);
        ExpectSameAsReference(archive, SevenZipList(archive));
        if (*c.methodPrefix) {
            for (const auto& [name, row] : KvarcList(archive))
                if (name != "total") EXPECT_EQ(row.method.rfind(c.methodPrefix, 0), 0u) << name << " " << row.method;
        }
    }
}

TEST_F(ListInterop, CommentsDoNotDisturbTheListing) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("7z");
    auto archive = Make("commented.zip", {"zip", "-q", "-r", "@OUT", "."});
    // An archive comment, then one comment per entry (zip reads them from standard input).
    kvtest::Run({"zip", "-z", archive.string()}, src_, "An archive comment\nof two lines\n.\n");
    std::string perEntry;
    for (int i = 0; i < 20; ++i) perEntry += "entry comment " + std::to_string(i) + "\n";
    kvtest::Run({"zip", "-c", archive.string(), "readme.txt", "data.bin"}, src_, perEntry);
    ExpectSameAsReference(archive, SevenZipList(archive));
}

TEST_F(ListInterop, ArchiveBehindAStubOrZeroBytes) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("7z");
    auto plain = Make("plain.zip", {"zip", "-q", "-r", "-6", "@OUT", "."});
    const std::string body = ReadFile(plain);
    auto reference = SevenZipList(plain);

    std::string stub = "MZ";
    stub.resize(30000, '\x90');
    struct Case {
        const char* name;
        std::string prefix;
        bool adjustOffsets;  // zip -A rewrites the offsets for the prefix
    };
    const Case cases[] = {
        {"stub-raw.exe", stub, false},
        {"stub-adjusted.exe", stub, true},
        {"zeros.zip", std::string(100, '\0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = plain.parent_path() / c.name;
        WriteFile(p, c.prefix + body);
        if (c.adjustOffsets) kvtest::Run({"zip", "-q", "-A", p.string()});
        ExpectSameAsReference(p, reference);
    }
}

TEST_F(ListInterop, Zip64ArchiveOfManyEntries) {
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("7z");
    TempDir many;
    const int kFiles = 65536 + 100;
    for (int d = 0; d < 100; ++d) {
        fs::path sub = many.path() / ("d" + std::to_string(d));
        fs::create_directories(sub);
        for (int i = 0; i < kFiles / 100 + 1; ++i) {
            FILE* f = std::fopen((sub / ("f" + std::to_string(i))).c_str(), "wb");
            if (f) std::fclose(f);
        }
    }
    fs::path archive = many.path() / "many.zip";
    auto r = kvtest::Run({"zip", "-q", "-r", "-0", archive.string(), "."}, many.path());
    ASSERT_TRUE(fs::exists(archive)) << r.err;
    int code = -1;
    Listing ours = KvarcList(archive, &code);
    EXPECT_EQ(code, 0);
    Listing ref = SevenZipList(archive);
    ASSERT_GT(ref.size(), 65535u);
    EXPECT_EQ(ours.size() - 1, ref.size());
    EXPECT_EQ(ours["total"].method, std::to_string(ref.size()));
    for (const char* name : {"d0/f0", "d57/f300", "d99/f656"}) EXPECT_TRUE(ours.count(name)) << name;
}

TEST(ListFixtures, ZipFixturesMatchTheReference) {
    KV_REQUIRE_FIXTURES();
    KV_REQUIRE_PROGRAM("7z");
    int checked = 0;
    for (auto& e : fs::directory_iterator(FixturesDir() / "zip")) {
        const auto name = e.path().filename().string();
        const auto ext = e.path().extension().string();
        if (ext != ".zip" && ext != ".zipx") continue;
        if (name.find(".multi.") != std::string::npos) continue;  // split sets: listed through their last volume
        SCOPED_TRACE(name);
        Listing ref = SevenZipList(e.path());
        if (ref.empty()) continue;
        Listing ours = KvarcList(e.path());
        ours.erase("total");
        EXPECT_EQ(ours.size(), ref.size());
        // Names in a DOS code page are shown converted, so only plain ASCII
        // names are compared as text; sizes and CRCs are compared for all.
        std::multiset<std::pair<std::uint64_t, std::string>> refData, ourData;
        for (const auto& [entry, row] : ref) {
            refData.insert({row.size, row.crc});
            bool ascii = std::all_of(entry.begin(), entry.end(), [](char c) { return c > 0 && c < 0x7f; });
            if (ascii) EXPECT_TRUE(ours.count(entry)) << entry;
        }
        for (const auto& [entry, row] : ours) ourData.insert({row.size, row.crc});
        EXPECT_EQ(ourData, refData);
        ++checked;
    }
    EXPECT_GT(checked, 10);
}

}  // namespace
