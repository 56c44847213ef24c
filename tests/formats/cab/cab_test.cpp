// Cabinets: listing, extraction through the cabinet layer, the writer's
// round trips, the compression codes, damaged and hostile cabinets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/ziptv.h"
#include "formats/cab/cab_format.h"
#include "formats/cab/cab_file_handler.h"
#include "formats/cab/cabinet_layer.h"
#include "formats/cab/makecab.h"
#include "formats/cab/uncab.h"
#include "support/test_support.h"

namespace {

using namespace kvtest;

struct Listed {
    std::uint64_t size = 0;
    std::string method;
    std::uint32_t dosDate = 0;
    std::uint32_t attr = 0;
};

std::map<std::string, Listed> List(const fs::path& cab, std::vector<int>* errors = nullptr, bool dirs = false) {
    std::map<std::string, Listed> out;
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.ShowEmptyDirs = dirs;
    tv.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        out[s->FileName] = {s->UnpackSize, s->MethodName, s->DosFileDate, s->ExternalAttr};
    };
    tv.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        if (errors) errors->push_back(code);
    };
    tv.SetArchiveFile(cab.string());
    tv.Activate();
    return out;
}

struct Outcome {
    int count = 0;
    std::vector<int> errors;
    std::map<std::string, bool> ended;  // OnEnd per file (path relative to the target)
};

Outcome Extract(const fs::path& cab, const fs::path& target, bool confirmNext = true,
                std::vector<std::string>* asked = nullptr, bool test = false) {
    Outcome o;
    kv::TUnCab u;
    u.SetArchiveFile(cab.string());
    u.SetExtractDir(target.string());
    u.FileSpec = {"*"};
    u.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        o.errors.push_back(code);
    };
    const std::string root = target.string() + "/";
    u.OnEnd = [&](kv::TDuvAvimon*, const std::string& name, bool pass) {
        o.ended[name.rfind(root, 0) == 0 ? name.substr(root.size()) : name] = pass;
    };
    u.OnNextVolume = [&](kv::TDuvAvimon*, std::string& name, int, bool, bool& cancel) {
        if (asked) asked->push_back(fs::path(name).filename().string());
        cancel = !confirmNext;
    };
    o.count = test ? u.Test() : u.Extract();
    return o;
}

std::string Crc(const std::string& bytes) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x",
                  static_cast<unsigned>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size())));
    return buf;
}

// --- hand-made cabinets for the damaged and hostile cases --------------------

struct HandFile {
    std::string name;
    std::string data;
    std::uint16_t folder = 0;
    std::uint16_t attribs = 0x20;
};

// One stored folder, one data block per file, checksums filled.
std::string HandCab(const std::vector<HandFile>& files, int claimedFiles = -1) {
    std::string table;
    std::string data;
    std::uint32_t offset = 0;
    for (const auto& f : files) {
        std::string rec(16, '\0');
        auto* p = reinterpret_cast<std::uint8_t*>(rec.data());
        kv::cab::Put32(p, static_cast<std::uint32_t>(f.data.size()));
        kv::cab::Put32(p + 4, offset);
        kv::cab::Put16(p + 8, f.folder);
        kv::cab::Put16(p + 10, 0x5A21);  // 2025-01-01
        kv::cab::Put16(p + 12, 0x6000);  // 12:00:00
        kv::cab::Put16(p + 14, f.attribs);
        table += rec + f.name + '\0';
        offset += static_cast<std::uint32_t>(f.data.size());
    }
    std::string all;
    for (const auto& f : files) all += f.data;
    int blocks = 0;
    for (std::size_t at = 0; at < all.size(); at += 32768) {
        const std::string piece = all.substr(at, 32768);
        std::string h(8, '\0');
        auto* p = reinterpret_cast<std::uint8_t*>(h.data());
        kv::cab::Put16(p + 4, static_cast<std::uint16_t>(piece.size()));
        kv::cab::Put16(p + 6, static_cast<std::uint16_t>(piece.size()));
        kv::cab::Put32(p, kv::cab::BlockChecksum(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                                 static_cast<std::uint16_t>(piece.size()),
                                                 static_cast<std::uint16_t>(piece.size())));
        data += h + piece;
        ++blocks;
    }
    const std::uint32_t filesOffset = 36 + 8;
    const std::uint32_t dataOffset = filesOffset + static_cast<std::uint32_t>(table.size());
    std::string head(44, '\0');
    auto* h = reinterpret_cast<std::uint8_t*>(head.data());
    std::memcpy(h, "MSCF", 4);
    kv::cab::Put32(h + 8, dataOffset + static_cast<std::uint32_t>(data.size()));
    kv::cab::Put32(h + 16, filesOffset);
    h[24] = 3;
    h[25] = 1;
    kv::cab::Put16(h + 26, 1);
    kv::cab::Put16(h + 28, static_cast<std::uint16_t>(claimedFiles < 0 ? files.size() : claimedFiles));
    kv::cab::Put32(h + 36, dataOffset);
    kv::cab::Put16(h + 40, static_cast<std::uint16_t>(blocks));
    kv::cab::Put16(h + 42, 0);
    return head + table + data;
}

// Everything below root, as relative paths.
std::vector<std::string> Tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

class Cabinet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kv::cabinet::Available()) GTEST_SKIP() << "built without libmspack";
    }
};

// --- fixtures from other programs -----------------------------------------------

struct FixtureCase {
    const char* file;
    std::vector<std::tuple<const char*, std::uint64_t, const char*, const char*>> entries;  // name, size, crc, method
};

TEST_F(Cabinet, FixturesListAndExtractToTheirSizesAndCrcs) {
    KV_REQUIRE_FIXTURES();
    const std::vector<FixtureCase> cases = {
        {"cab/libmspack_mszip_lzx_qtm.cab",
         {{"lzx.txt", 187, "1b19678c", "Lzx"}, {"mszip.txt", 57, "23ae717c", "MsZIP"}, {"qtm.txt", 59, "e4cf865d", "Quantum"}}},
        {"cab/libmspack_normal_2files_1folder.cab",
         {{"hello.c", 77, "7ccf384b", "Stored"}, {"welcome.c", 74, "5559fa01", "Stored"}}},
        {"cab/libarchive_test_read_format_cab_1.cab",
         {{"dir1/file1", 60, "0fde1daa", "Stored"}, {"dir2/file2", 78, "82049b62", "Stored"}, {"empty", 0, "00000000", "Stored"}}},
        {"cab/libarchive_test_read_format_cab_2.cab",
         {{"dir1/file1", 60, "0fde1daa", "MsZIP"}, {"dir2/file2", 78, "82049b62", "MsZIP"},
          {"empty", 0, "00000000", "MsZIP"}, {"zero", 33000, "23b8cfb6", "MsZIP"}}},
        {"cab/libarchive_test_read_format_cab_3.cab",
         {{"dir1/file1", 60, "0fde1daa", "Lzx"}, {"dir2/file2", 78, "82049b62", "Lzx"},
          {"empty", 0, "00000000", "Lzx"}, {"zero", 33000, "23b8cfb6", "Lzx"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path cab = FixturesDir() / c.file;
        const auto listed = List(cab);
        ASSERT_EQ(listed.size(), c.entries.size());
        TempDir out;
        const Outcome o = Extract(cab, out.path());
        EXPECT_TRUE(o.errors.empty());
        EXPECT_EQ(o.count, static_cast<int>(c.entries.size()));
        for (const auto& [name, size, crc, method] : c.entries) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(listed.count(name));
            EXPECT_EQ(listed.at(name).size, size);
            EXPECT_EQ(listed.at(name).method, method);
            EXPECT_EQ(Crc(ReadFile(out / name)), crc);
        }
    }
}

// A set extracts in one run when each next cabinet is confirmed, and stops
// after the first cabinet when it is refused (a file running into the
// refused cabinet fails and is counted so).
TEST_F(Cabinet, SetsFollowConfirmedCabinetsAndStopWhenRefused) {
    KV_REQUIRE_FIXTURES();
    struct Case {
        const char* first;
        bool confirm;
        std::map<std::string, std::string> wanted;  // name -> crc
        std::vector<std::string> failed;
    };
    const std::vector<Case> cases = {
        {"cab/cabextract_split/split-1.cab", true,
         {{"small1.bin", "12d67cbd"}, {"small2.bin", "7ae7cac3"}, {"medium1.bin", "6194fa6f"},
          {"medium2.bin", "c761e509"}, {"small3.bin", "b224feb2"}, {"medium3.bin", "18844346"}},
         {}},
        // small2.bin already runs on into the second cabinet: refused there,
        // it fails and the run ends.
        {"cab/cabextract_split/split-1.cab", false, {{"small1.bin", "12d67cbd"}}, {"small2.bin"}},
        {"cab/libarchive_multi/test_read_format_cab_multi.p1.cab", true, {{"ones", "83e5c6ff"}}, {}},
        {"cab/libarchive_multi/test_read_format_cab_multi.p1.cab", false, {}, {"ones"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + (c.confirm ? " confirmed" : " refused"));
        TempDir out;
        std::vector<std::string> asked;
        const Outcome o = Extract(FixturesDir() / c.first, out.path(), c.confirm, &asked);
        EXPECT_FALSE(asked.empty());
        EXPECT_EQ(o.count, static_cast<int>(c.wanted.size()));
        for (const auto& [name, crc] : c.wanted) EXPECT_EQ(Crc(ReadFile(out / name)), crc) << name;
        std::vector<std::string> failed;
        for (const auto& [name, pass] : o.ended)
            if (!pass) failed.push_back(name);
        EXPECT_EQ(failed, c.failed);
        if (!c.confirm) EXPECT_EQ(asked.size(), 1u);  // asked once, then stopped
    }
}

// --- the compression code table -------------------------------------------------

TEST(CabCompressionCode, SettingsAreClampedIntoTheCode) {
    struct Case {
        const char* what;
        std::function<void(kv::TMakeCab&)> set;
        std::uint16_t code;
    };
    const std::vector<Case> cases = {
        {"default method (MSZIP)", [](kv::TMakeCab&) {}, 1},
        {"store", [](kv::TMakeCab& m) { m.CompressMethod = kv::cmStore; }, 0},
        {"LZX default level 21", [](kv::TMakeCab& m) { m.CompressMethod = kv::cmLzx; }, 3 | (21 << 8)},
        {"LZX level 30 clamps to 21", [](kv::TMakeCab& m) { m.CompressMethod = kv::cmLzx; m.SetLzxLevel(30); }, 3 | (21 << 8)},
        {"LZX level 3 gives window 15", [](kv::TMakeCab& m) { m.CompressMethod = kv::cmLzx; m.SetLzxLevel(3); }, 3 | (15 << 8)},
        {"Quantum defaults", [](kv::TMakeCab& m) { m.CompressMethod = kv::cmQuantum; }, 1 | (7 << 4) | (21 << 8)},
        {"Quantum memory 5 stored as 10",
         [](kv::TMakeCab& m) { m.CompressMethod = kv::cmQuantum; m.SetQuantumMemory(5); }, 1 | (7 << 4) | (10 << 8)},
        {"Quantum level 0 stored as 1",
         [](kv::TMakeCab& m) { m.CompressMethod = kv::cmQuantum; m.SetQuantumLevel(0); }, 1 | (1 << 4) | (21 << 8)},
        {"Quantum type LZX gives 3",
         [](kv::TMakeCab& m) { m.CompressMethod = kv::cmQuantum; m.QuantumType = kv::ctLzx; }, 3 | (7 << 4) | (21 << 8)},
        {"Quantum type store gives 0",
         [](kv::TMakeCab& m) { m.CompressMethod = kv::cmQuantum; m.QuantumType = kv::ctStore; }, 0 | (7 << 4) | (21 << 8)},
        {"a method of another family", [](kv::TMakeCab& m) { m.CompressMethod = kv::cmDeflate; }, 0},
    };
    for (const auto& c : cases) {
        kv::TMakeCab m;
        c.set(m);
        EXPECT_EQ(m.CompressionCode(), c.code) << c.what;
    }
}

// --- the handle table's open modes ------------------------------------------------

TEST(CabFileHandler, OpenFlagsMapToStreamModes) {
    using namespace kv::cabinet;
    struct Case {
        int oflag;
        std::uint32_t mode;
    };
    const std::vector<Case> cases = {
        {kOpenRead | kOpenBinary, kv::fmOpenRead | kv::fmShareDenyNone},
        {kOpenWrite, kv::fmOpenWrite | kv::fmShareDenyNone},
        {kOpenReadWrite, kv::fmOpenReadWrite | kv::fmShareDenyNone},
        {kOpenReadWrite | kOpenWrite, kv::fmOpenReadWrite | kv::fmShareDenyNone},  // read/write wins
        {kOpenRead | kOpenExclusive, kv::fmOpenRead | 0x0010},
        {kOpenCreate | kOpenReadWrite | kOpenExclusive, kv::fmCreate},  // create wins over everything
    };
    for (const auto& c : cases)
        EXPECT_EQ(kv::TStreamCabinetFileHandler::StreamMode(c.oflag), c.mode) << std::hex << c.oflag;
}

// --- writing: round trips ---------------------------------------------------------

struct WriteResult {
    int added = 0;
    std::vector<int> errors;
};

WriteResult Write(const fs::path& cab, const fs::path& srcRoot, const std::vector<std::string>& spec,
                  std::function<void(kv::TMakeCab&)> setup = {}) {
    WriteResult r;
    kv::TMakeCab m;
    m.SetArchiveFile(cab.string());
    m.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.errors.push_back(code);
    };
    if (setup) setup(m);
    const fs::path cwd = fs::current_path();
    fs::current_path(srcRoot);
    m.FileSpec = spec;
    r.added = m.Compress();
    fs::current_path(cwd);
    return r;
}

// Sizes on both sides of the 32 KiB block, with text and noise, stored and
// MSZIP at several levels: what is written reads back byte for byte.
TEST_F(Cabinet, RoundTripsOverBlockBoundaries) {
    const std::vector<std::size_t> sizes = {0, 1, 32767, 32768, 32769, 65535, 65536, 65537, 3 * 32768 + 5, 1 << 20};
    struct Method {
        const char* name;
        kv::TCompressMethod method;
        int level;
        const char* label;
    };
    const std::vector<Method> methods = {{"store", kv::cmStore, 6, "Stored"},
                                         {"mszip-1", kv::cmMsZip, 1, "MsZIP"},
                                         {"mszip-9", kv::cmMsZip, 9, "MsZIP"},
                                         {"lzx request", kv::cmLzx, 6, "MsZIP"},
                                         {"quantum request", kv::cmQuantum, 6, "MsZIP"}};
    TempDir src;
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string text;
        while (text.size() < sizes[i]) text += "line " + std::to_string(text.size()) + " of some text\n";
        text.resize(sizes[i]);
        files["text/t" + std::to_string(sizes[i])] = text;
        files["noise/n" + std::to_string(sizes[i])] = Noise(sizes[i], static_cast<unsigned>(i + 1));
    }
    for (const auto& [name, data] : files) WriteFile(src / name, data);
    for (const auto& m : methods) {
        SCOPED_TRACE(m.name);
        TempDir work;
        const WriteResult w = Write(work / "out.cab", src.path(), {"*"}, [&](kv::TMakeCab& c) {
            c.CompressMethod = m.method;
            c.MszipLevel = m.level;
        });
        EXPECT_TRUE(w.errors.empty());
        EXPECT_EQ(w.added, static_cast<int>(files.size()));
        const auto listed = List(work / "out.cab");
        ASSERT_EQ(listed.size(), files.size());
        for (const auto& [name, l] : listed) EXPECT_EQ(l.method, m.label) << name;
        const Outcome o = Extract(work / "out.cab", work / "x");
        EXPECT_TRUE(o.errors.empty());
        for (const auto& [name, data] : files) EXPECT_TRUE(ReadFile(work / "x" / name) == data) << name;
    }
}

// An update keeps the files the cabinet had (decoded and written again),
// replaces those given anew, and never leaves a half-written cabinet.
TEST_F(Cabinet, UpdatesKeepOldFilesAndRefuseWhatCannotBeDone) {
    TempDir src, work;
    WriteFile(src / "a.txt", std::string(100000, 'a'));
    WriteFile(src / "b.bin", Noise(70000, 3));
    ASSERT_EQ(Write(work / "u.cab", src.path(), {"a.txt"}).added, 1);
    WriteFile(src / "c.txt", "third");
    const WriteResult w = Write(work / "u.cab", src.path(), {"b.bin", "c.txt"});
    EXPECT_TRUE(w.errors.empty());
    const Outcome o = Extract(work / "u.cab", work / "x");
    EXPECT_EQ(o.count, 3);
    EXPECT_EQ(ReadFile(work / "x/a.txt"), std::string(100000, 'a'));
    EXPECT_TRUE(ReadFile(work / "x/b.bin") == Noise(70000, 3));
    EXPECT_EQ(ReadFile(work / "x/c.txt"), "third");

    // Deleting from a cabinet is refused and the cabinet stays as it was.
    const std::string before = ReadFile(work / "u.cab");
    const WriteResult d = Write(work / "u.cab", src.path(), {"a.txt"}, [](kv::TMakeCab& m) { m.Switch = kv::swDelete; });
    EXPECT_EQ(d.errors, std::vector<int>{kv::E_INVALIDARC});
    EXPECT_EQ(d.added, 0);
    EXPECT_TRUE(ReadFile(work / "u.cab") == before);
}

// A file a cabinet cannot hold (2 GiB and more) is refused before anything
// is written: no cabinet appears, an existing one is untouched.
TEST_F(Cabinet, FilesPastTheFormatLimitAreRefused) {
    TempDir src, work;
    {
        const fs::path big = src / "big.bin";
        WriteFile(big, "");
        ASSERT_EQ(::truncate(big.c_str(), (std::int64_t{1} << 31)), 0);  // sparse: costs no disk
    }
    WriteFile(src / "small.txt", "small");
    const WriteResult w = Write(work / "new.cab", src.path(), {"*"});
    EXPECT_EQ(w.added, 0);
    EXPECT_NE(std::find(w.errors.begin(), w.errors.end(), 25299), w.errors.end());
    EXPECT_FALSE(fs::exists(work / "new.cab"));
    EXPECT_TRUE(Tree(work.path()).empty());
}

// UTF-8 names are stored with the UTF-8 attribute, folders with "\", and an
// executable keeps its execute bits through a round trip.
TEST_F(Cabinet, NamesAndExecuteBitsRoundTrip) {
    TempDir src, work;
    WriteFile(src / "dir/ünïcödé ñame.txt", "utf");
    WriteFile(src / "run.sh", "#!/bin/sh\n");
    ::chmod((src / "run.sh").c_str(), 0755);
    ASSERT_EQ(Write(work / "n.cab", src.path(), {"*"}).added, 2);
    const std::string raw = ReadFile(work / "n.cab");
    EXPECT_NE(raw.find("dir\\\xC3\xBCn"), std::string::npos);
    const auto listed = List(work / "n.cab");
    ASSERT_TRUE(listed.count("dir/ünïcödé ñame.txt"));
    EXPECT_TRUE(listed.at("dir/ünïcödé ñame.txt").attr & 0x80);
    Extract(work / "n.cab", work / "x");
    EXPECT_EQ(ReadFile(work / "x/dir/ünïcödé ñame.txt"), "utf");
    struct stat st {};
    ASSERT_EQ(::stat((work / "x/run.sh").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_EQ(::stat((work / "x/dir/ünïcödé ñame.txt").c_str(), &st), 0);
    EXPECT_FALSE(st.st_mode & S_IXUSR);
}

// --- the missing library ---------------------------------------------------------

TEST(CabWithoutLibrary, EveryOperationReports25261AndTouchesNothing) {
    TempDir src, work;
    WriteFile(src / "a.txt", "alpha");
    const std::string good = HandCab({{"a.txt", "alpha"}});
    WriteFile(work / "in.cab", good);
    kv::cabinet::SetAvailableForTesting(false);
    struct Restore {
        ~Restore() { kv::cabinet::SetAvailableForTesting(true); }
    } restore;

    const Outcome x = Extract(work / "in.cab", work / "target");
    EXPECT_EQ(x.errors, std::vector<int>{25261});
    EXPECT_EQ(x.count, 0);
    const Outcome t = Extract(work / "in.cab", work / "target", true, nullptr, true);
    EXPECT_EQ(t.errors, std::vector<int>{25261});
    const WriteResult w = Write(work / "new.cab", src.path(), {"*"});
    EXPECT_EQ(w.errors, std::vector<int>{25261});
    EXPECT_EQ(Tree(work.path()), std::vector<std::string>{"in.cab"});  // no target folder, no cabinet
    EXPECT_TRUE(ReadFile(work / "in.cab") == good);
    EXPECT_EQ(List(work / "in.cab").size(), 1u);  // listing is ours and still works
}

// --- damaged and hostile cabinets -------------------------------------------------

// Whatever the damage: the run ends, nothing lands outside the target, a
// file that did not decode is reported and never counted as extracted.
TEST_F(Cabinet, DamagedAndHostileCabinets) {
    const std::string good = HandCab({{"one.txt", std::string(32768, '1')}, {"two.txt", "second"}});
    std::string badSum = good;
    badSum[badSum.size() - 10] ^= 0x55;  // inside the last block: its checksum fails
    std::string badHeader = good;
    badHeader[25] = 7;  // unknown major version
    struct Case {
        const char* what;
        std::string bytes;
        int expectCount;                  // -1: don't care
        std::vector<int> mustReport;      // each of these codes is among the reported ones
        std::vector<std::string> inside;  // what the target may hold afterwards (a superset check)
    };
    std::vector<Case> cases = {
        {"intact", good, 2, {}, {"one.txt", "two.txt"}},
        {"a block fails its checksum", badSum, 1, {25140}, {"one.txt", "two.txt"}},
        {"unknown header version", badHeader, 0, {25140}, {}},
        {"cut inside the header", good.substr(0, 20), 0, {}, {}},
        {"cut inside the file table", good.substr(0, 50), 0, {}, {}},
        {"cut inside the data", good.substr(0, good.size() / 2), 0, {}, {"one.txt", "two.txt"}},
        {"count promises more files than there are", HandCab({{"a.txt", "A"}}, 40), 0, {25140}, {}},
        {"folder index past the folders", HandCab({{"a.txt", "A", 3}}), 0, {25140}, {}},
        {"dot-dot name", HandCab({{"../escape.txt", "x"}, {"ok.txt", "ok"}}), 1, {kv::E_INVALIDNAME}, {"ok.txt"}},
        {"backslash dot-dot name", HandCab({{"..\\..\\escape.txt", "x"}, {"ok.txt", "ok"}}), 1, {kv::E_INVALIDNAME},
         {"ok.txt"}},
        {"absolute name", HandCab({{"/tmp/abs-escape.txt", "x"}}), 1, {}, {"tmp", "tmp/abs-escape.txt"}},
        {"drive name", HandCab({{"C:\\abs.txt", "x"}}), 1, {}, {"abs.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work;
        WriteFile(work / "in.cab", c.bytes);
        const Outcome o = Extract(work / "in.cab", work / "t");
        if (c.expectCount >= 0) EXPECT_EQ(o.count, c.expectCount);
        for (int code : c.mustReport)
            EXPECT_NE(std::find(o.errors.begin(), o.errors.end(), code), o.errors.end()) << code;
        for (const auto& p : Tree(work / "t"))
            EXPECT_NE(std::find(c.inside.begin(), c.inside.end(), p), c.inside.end()) << "unexpected " << p;
        std::vector<std::string> top = Tree(work.path());
        for (const auto& p : top) EXPECT_TRUE(p == "in.cab" || p.rfind("t", 0) == 0) << "outside the target: " << p;
        EXPECT_FALSE(fs::exists("/tmp/abs-escape.txt"));
        int failedEnds = 0;
        for (const auto& [name, pass] : o.ended) failedEnds += pass ? 0 : 1;
        // Every file that failed said so through OnEnd; every count is a pass.
        int passes = 0;
        for (const auto& [name, pass] : o.ended) passes += pass ? 1 : 0;
        EXPECT_EQ(passes, o.count);
        // Listing the same bytes never crashes or loops.
        List(work / "in.cab");
    }
}

// Testing decodes without writing: a damaged file fails, the rest pass.
TEST_F(Cabinet, TestingReportsTheDamagedFileOnly) {
    std::string bytes = HandCab({{"one.txt", std::string(32768, '1')}, {"two.txt", "second"}});
    bytes[bytes.size() - 10] ^= 0x55;
    TempDir work;
    WriteFile(work / "in.cab", bytes);
    const Outcome o = Extract(work / "in.cab", work / "t", true, nullptr, true);
    EXPECT_EQ(o.count, 1);
    EXPECT_EQ(o.ended.size(), 2u);
    EXPECT_TRUE(o.ended.at("one.txt"));
    EXPECT_FALSE(o.ended.at("two.txt"));
    EXPECT_FALSE(fs::exists(work / "t"));
}

// Folder entries (attribute 0x10) are listed only when empty folders are shown.
TEST(CabListing, FolderEntriesFollowShowEmptyDirs) {
    TempDir work;
    WriteFile(work / "d.cab", HandCab({{"folder", "", 0, 0x10}, {"file.txt", "x"}}));
    EXPECT_EQ(List(work / "d.cab").size(), 1u);
    const auto all = List(work / "d.cab", nullptr, true);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.count("folder/"));
}

}  // namespace
