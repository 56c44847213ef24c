// TArchiveSplitter: part sizes, the refusals that write nothing, the layout
// of a split set (marker, names, disk numbers, offsets) read back by our own
// extractor across many part sizes, and what a refused, cancelled or
// repeated split leaves on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/crc32.h"
#include "engine/errors.h"
#include "formats/zip/unzip.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_records.h"
#include "formats/tools/archive_splitter.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

struct Item {
    std::string name;
    std::string data;
    bool descriptor = false;  // sizes and CRC only in a signed data descriptor
};

void Put(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Layout {
    std::string comment;
    std::string stub;           // bytes before the first entry (offsets count them)
    bool encryptHeaders = false;  // "PL" local and central records
    bool zip64End = false;        // ZIP64 end record and locator before the end record
};

void Encipher(std::string& out, std::size_t at, std::size_t recordSize, std::size_t nameLength) {
    auto* p = reinterpret_cast<std::uint8_t*>(out.data()) + at;
    p[1] = 'L';
    kv::zip::EncipherHeaderRecord(p, recordSize, p + recordSize, nameLength);
}

// Stored entries.
std::string BuildZip(const std::vector<Item>& items, const Layout& l = {}) {
    std::string out = l.stub, central;
    for (const auto& it : items) {
        const std::uint32_t crc = kv::Crc32(it.data.data(), it.data.size());
        const std::uint64_t offset = out.size();
        const std::uint16_t flags = it.descriptor ? 8 : 0;
        Put(out, 0x04034B50, 4);
        Put(out, 20, 2);
        Put(out, flags, 2);
        Put(out, 0, 2);
        Put(out, 0x58A16B2A, 4);
        Put(out, it.descriptor ? 0 : crc, 4);
        Put(out, it.descriptor ? 0 : it.data.size(), 4);
        Put(out, it.descriptor ? 0 : it.data.size(), 4);
        Put(out, it.name.size(), 2);
        Put(out, 0, 2);
        out += it.name;
        if (l.encryptHeaders) Encipher(out, offset, 30, it.name.size());
        out += it.data;
        if (it.descriptor) {
            Put(out, 0x08074B50, 4);
            Put(out, crc, 4);
            Put(out, it.data.size(), 4);
            Put(out, it.data.size(), 4);
        }
        const std::size_t rec = central.size();
        Put(central, 0x02014B50, 4);
        Put(central, 0x0314, 2);
        Put(central, 20, 2);
        Put(central, flags, 2);
        Put(central, 0, 2);
        Put(central, 0x58A16B2A, 4);
        Put(central, crc, 4);
        Put(central, it.data.size(), 4);
        Put(central, it.data.size(), 4);
        Put(central, it.name.size(), 2);
        Put(central, 0, 2);
        Put(central, 0, 2);
        Put(central, 0, 2);
        Put(central, 0, 2);
        Put(central, 0x81A40000u, 4);
        Put(central, offset, 4);
        central += it.name;
        if (l.encryptHeaders) Encipher(central, rec, 46, it.name.size());
    }
    const std::uint64_t cdOffset = out.size();
    out += central;
    if (l.zip64End) {
        const std::uint64_t at = out.size();
        Put(out, 0x06064B50, 4);
        Put(out, 44, 8);
        Put(out, 45, 2);
        Put(out, 45, 2);
        Put(out, 0, 8);
        Put(out, items.size(), 8);
        Put(out, items.size(), 8);
        Put(out, central.size(), 8);
        Put(out, cdOffset, 8);
        Put(out, 0x07064B50, 4);
        Put(out, 0, 4);
        Put(out, at, 8);
        Put(out, 1, 4);
    }
    Put(out, 0x06054B50, 4);
    Put(out, 0, 4);
    Put(out, l.zip64End ? 0xFFFF : items.size(), 2);
    Put(out, l.zip64End ? 0xFFFF : items.size(), 2);
    Put(out, l.zip64End ? 0xFFFFFFFF : central.size(), 4);
    Put(out, l.zip64End ? 0xFFFFFFFF : cdOffset, 4);
    Put(out, l.comment.size(), 2);
    return out + l.comment;
}

std::vector<Item> SampleItems() {
    return {{"a.bin", Noise(150000, 1)},
            {"dir/empty.txt", ""},
            {"dir/small.txt", "small file\n"},
            {"b.bin", Noise(90000, 2), true},
            {"c.bin", Noise(70000, 3)}};
}

struct Splitter {
    kv::TArchiveSplitter s;
    std::vector<int> codes;
    std::vector<std::pair<int, std::string>> opened;
    std::vector<std::string> deleted;
    int ended = -1;

    Splitter() {
        s.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int c) {
            codes.push_back(c);
        };
        s.OnSplitNewVolume = [this](kv::TDuvAvimon*, int i, const std::string& n) { opened.emplace_back(i, n); };
        s.OnSplitDeleteVolume = [this](kv::TDuvAvimon*, const std::string& n, bool&) {
            deleted.push_back(fs::path(n).filename().string());
        };
        s.OnEnd = [this](kv::TDuvAvimon*, int created) { ended = created; };
    }
    int Split(const fs::path& src, const fs::path& target, std::int64_t bytes) {
        s.SetArchiveFile(src.string());
        s.SplitArchiveFile = target.string();
        s.SetPartType(kv::ptOtherSize);
        s.CustomSizeType = kv::stBytes;
        s.SetPartSize(bytes);
        return s.Activate();
    }
};

// Files of a folder and their sizes, by name.
std::map<std::string, std::uintmax_t> Listing(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file()) out[e.path().filename().string()] = e.file_size();
    return out;
}

struct ReadBack {
    std::map<std::string, std::string> files;
    std::vector<int> codes;
    int volumesAsked = 0;
};

// Extracts a set with our extractor, following the volumes.
ReadBack Extract(const fs::path& last, const fs::path& out) {
    ReadBack r;
    kv::TUnZip u;
    u.SetArchiveFile(last.string());
    EXPECT_EQ(u.ArcType(), kv::atZipMV);
    u.FileSpec = {"*"};
    u.SetExtractDir(out.string());
    u.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int c) {
        r.codes.push_back(c);
    };
    u.OnNextVolume = [&](kv::TDuvAvimon*, std::string&, int, bool exists, bool& cancel) {
        ++r.volumesAsked;
        cancel = !exists;
    };
    u.Extract();
    if (fs::exists(out))
        for (auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) r.files[fs::relative(e.path(), out).generic_string()] = ReadFile(e.path());
    return r;
}

std::map<std::string, std::string> Expected(const std::vector<Item>& items) {
    std::map<std::string, std::string> m;
    for (const auto& it : items) m[it.name] = it.data;
    return m;
}

TEST(ArchiveSplitter, PartSizes) {
    kv::TArchiveSplitter s;
    EXPECT_EQ(s.PartType(), kv::ptOtherSize);
    EXPECT_EQ(s.PartSize(), 65536);
    EXPECT_EQ(s.PartTypeNames.size(), 9u);
    EXPECT_EQ(s.PartTypeNames[1], "1.2mb floppy");

    const std::pair<kv::TPartType, std::int64_t> table[] = {
        {kv::pt1mb, 1024000},           {kv::ptFloppy_120mb, 1213952}, {kv::ptFloppy_144mb, 1457664},
        {kv::ptFloppy_288mb, 2915328},  {kv::ptZipDisk_100mb, 102400000}, {kv::ptZipDisk_250mb, 256000000},
        {kv::ptCDRom_650mb, 665600000}, {kv::ptCDRom_700mb, 716800000}, {kv::ptNoSplit, 0}};
    for (auto [type, bytes] : table) EXPECT_EQ(s.PartTypeBytes(type), bytes) << int(type);

    // PartSize written under a fixed type stores that type's size.
    s.SetPartType(kv::pt1mb);
    s.SetPartSize(5);
    EXPECT_EQ(s.PartSize(), 1024000);
    EXPECT_EQ(s.PartSizeText(), "1,024,000");

    struct Custom { std::int64_t size; kv::TCustomSizeType unit; std::int64_t bytes; };
    const Custom custom[] = {{64, kv::stKB, 65536},      {65535, kv::stBytes, 0}, {65536, kv::stBytes, 65536},
                             {2, kv::stMB, 2048000},     {63, kv::stKB, 0},       {0, kv::stKB, 0}};
    s.SetPartType(kv::ptOtherSize);
    for (const auto& c : custom) {
        s.SetPartSize(c.size);
        s.CustomSizeType = c.unit;
        EXPECT_EQ(s.PartTypeBytes(kv::ptOtherSize), c.bytes) << c.size << " unit " << int(c.unit);
    }
}

TEST(ArchiveSplitter, RefusalsWriteNothing) {
    TempDir dir;
    WriteFile(dir / "big.zip", BuildZip(SampleItems()));
    WriteFile(dir / "small.zip", BuildZip({{"x.txt", "tiny"}}));
    WriteFile(dir / "plain.txt", Noise(200000, 9));
    const auto before = Listing(dir.path());

    struct Case { const char* what; std::string src, target; std::int64_t size; kv::TCustomSizeType unit; int code; };
    const std::string big = (dir / "big.zip").string(), out = (dir / "out.zip").string();
    const Case cases[] = {
        {"no source", "", out, 65536, kv::stBytes, kv::E_INVALIDARC},
        {"not an archive", (dir / "plain.txt").string(), out, 65536, kv::stBytes, kv::E_INVALIDARC},
        {"no target", big, "", 65536, kv::stBytes, kv::E_NOTHINGTODO},
        {"target is source", big, big, 65536, kv::stBytes, 25191},
        {"size counts as 0: the archive size", big, out, 65535, kv::stBytes, kv::E_NOTHINGTODO},
        {"part not below the archive", big, out, 1, kv::stMB, kv::E_NOTHINGTODO},
        {"archive below the minimum", (dir / "small.zip").string(), out, 65535, kv::stBytes, 25298},
    };
    for (const auto& c : cases) {
        Splitter sp;
        sp.s.SetArchiveFile(c.src);
        sp.s.SplitArchiveFile = c.target;
        sp.s.CustomSizeType = c.unit;
        sp.s.SetPartSize(c.size);
        EXPECT_EQ(sp.s.Activate(), 0) << c.what;
        EXPECT_EQ(sp.codes, std::vector<int>{c.code}) << c.what;
        EXPECT_EQ(Listing(dir.path()), before) << c.what;
    }
}

TEST(ArchiveSplitter, SetLayoutAndReadBack) {
    TempDir dir;
    const auto items = SampleItems();
    const std::string comment = "archive comment kept";
    WriteFile(dir / "src.zip", BuildZip(items, {comment}));
    Splitter sp;
    const std::int64_t P = 65536;
    ASSERT_EQ(sp.Split(dir / "src.zip", dir / "set/out.zip", P), 0) << "no target folder";
    EXPECT_EQ(sp.codes.back(), kv::E_OPEN);
    fs::create_directories(dir / "set");
    sp.codes.clear();
    const int volumes = sp.Split(dir / "src.zip", dir / "set/out.zip", P);
    EXPECT_TRUE(sp.codes.empty());
    ASSERT_GE(volumes, 5);
    EXPECT_EQ(sp.ended, volumes - 1);

    // Names .z01 .. and out.zip; nothing else (no temporary files) left.
    const auto files = Listing(dir / "set");
    ASSERT_EQ(static_cast<int>(files.size()), volumes);
    for (int k = 1; k < volumes; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "out.z%02d", k);
        ASSERT_TRUE(files.count(name)) << name;
        // Only a header may run past the part size.
        EXPECT_LE(files.at(name), static_cast<std::uintmax_t>(P + 30 + 20)) << name;
    }
    ASSERT_TRUE(files.count("out.zip"));
    EXPECT_EQ(sp.opened.size(), static_cast<std::size_t>(volumes));
    EXPECT_EQ(sp.opened.front().second, (dir / "set/out.z01").string());

    const std::string first = ReadFile(dir / "set/out.z01");
    EXPECT_EQ(first.substr(0, 4), std::string("PK\x07\x08", 4));
    EXPECT_EQ(first.substr(4, 4), std::string("PK\x03\x04", 4));

    // End record: both disk numbers name the last volume; comment kept.
    const std::string last = ReadFile(dir / "set/out.zip");
    const std::size_t end = last.size() - 22 - comment.size();
    const auto* e = reinterpret_cast<const std::uint8_t*>(last.data()) + end;
    ASSERT_EQ(kv::zip::Get32(e), 0x06054B50u);
    EXPECT_EQ(kv::zip::Get16(e + 4), volumes - 1);
    EXPECT_EQ(kv::zip::Get16(e + 6), volumes - 1);
    EXPECT_EQ(kv::zip::Get16(e + 10), items.size());
    EXPECT_EQ(last.substr(end + 22), comment);

    auto r = Extract(dir / "set/out.zip", dir / "x");
    EXPECT_TRUE(r.codes.empty());
    EXPECT_EQ(r.files, Expected(items));
    EXPECT_GE(r.volumesAsked, volumes - 1);
}

TEST(ArchiveSplitter, OneMegabytePartsOfThreeMegabytes) {
    TempDir dir;
    // One stored entry: the archive is 3 000 000 bytes exactly.
    std::vector<Item> items = {{"a.bin", Noise(3000000 - (30 + 5 + 46 + 5 + 22), 11)}};
    WriteFile(dir / "src.zip", BuildZip(items));
    ASSERT_EQ(fs::file_size(dir / "src.zip"), 3000000u);
    Splitter sp;
    std::vector<int> progress;
    sp.s.OnProgress = [&](kv::TDuvAvimon*, int byFile, int byArchive) {
        EXPECT_EQ(byFile, byArchive);
        progress.push_back(byArchive);
    };
    sp.s.SetArchiveFile((dir / "src.zip").string());
    sp.s.SplitArchiveFile = (dir / "out.zip").string();
    sp.s.SetPartType(kv::pt1mb);
    EXPECT_EQ(sp.s.VolumeEstimate(), 2);
    ASSERT_EQ(sp.s.Activate(), 3);
    EXPECT_EQ(progress, (std::vector<int>{0, 50, 100}));
    EXPECT_EQ(fs::file_size(dir / "out.z01"), 1024000u);
    EXPECT_EQ(fs::file_size(dir / "out.z02"), 1024000u);
    // Every source byte is copied, plus the 4-byte split marker.
    EXPECT_EQ(fs::file_size(dir / "out.zip"), 3000000u + 4 - 2 * 1024000u);
    const std::string last = ReadFile(dir / "out.zip");
    const auto* e = reinterpret_cast<const std::uint8_t*>(last.data()) + last.size() - 22;
    EXPECT_EQ(kv::zip::Get16(e + 4), 2);
    EXPECT_EQ(kv::zip::Get16(e + 6), 2);
    EXPECT_EQ(Extract(dir / "out.zip", dir / "x").files, Expected(items));
}

TEST(ArchiveSplitter, BoundariesAcrossPartSizes) {
    // Part sizes that put a volume end inside a local header, exactly after
    // one, exactly at the end of an entry's data and inside a descriptor.
    TempDir dir;
    const std::vector<Item> items = {{"one.bin", Noise(65536 - 4 - 30 - 7, 4)},  // fills volume 1 exactly
                                     {"two.bin", Noise(40000, 5), true},
                                     {"three.bin", Noise(100000, 6)},
                                     {"four.txt", "x"}};
    WriteFile(dir / "src.zip", BuildZip(items));
    const std::int64_t sizes[] = {65536, 65537, 65536 + 10, 65536 + 30 + 8 + 40000 + 8, 70000, 100003, 150000};
    for (std::int64_t P : sizes) {
        const fs::path set = dir / ("p" + std::to_string(P));
        fs::create_directories(set);
        Splitter sp;
        const int volumes = sp.Split(dir / "src.zip", set / "s.zip", P);
        ASSERT_GT(volumes, 1) << P;
        EXPECT_TRUE(sp.codes.empty()) << P;
        for (const auto& [name, size] : Listing(set)) {
            if (name == "s.zip") continue;
            EXPECT_LE(size, static_cast<std::uintmax_t>(P + 30 + 9)) << P << " " << name;
        }
        auto r = Extract(set / "s.zip", set / "x");
        EXPECT_TRUE(r.codes.empty()) << P;
        EXPECT_EQ(r.files, Expected(items)) << P;
    }
}

TEST(ArchiveSplitter, ExistingTargetAndStaleVolumes) {
    TempDir dir;
    const auto items = SampleItems();
    WriteFile(dir / "src.zip", BuildZip(items));
    // An earlier, longer set of the same name.
    {
        Splitter sp;
        ASSERT_GT(sp.Split(dir / "src.zip", dir / "out.zip", 65536), 4);
    }
    const auto earlier = Listing(dir.path());

    // Refused: 25443, the earlier set untouched.
    {
        Splitter sp;
        sp.s.OnFileExists = [](kv::TDuvAvimon*, const std::string&, bool& overwrite) { overwrite = false; };
        EXPECT_EQ(sp.Split(dir / "src.zip", dir / "out.zip", 150000), 0);
        EXPECT_EQ(sp.codes, std::vector<int>{kv::E_USERCANCEL});
        EXPECT_EQ(Listing(dir.path()), earlier);
    }
    // No handler: 25270 "OnFileExists", replaced; the surplus volumes of the
    // earlier set are offered for deletion and gone.
    Splitter sp;
    const int volumes = sp.Split(dir / "src.zip", dir / "out.zip", 150000);
    ASSERT_EQ(volumes, 3);
    EXPECT_EQ(sp.codes, std::vector<int>{kv::E_REQUIREDEVENT});
    EXPECT_FALSE(sp.deleted.empty());
    EXPECT_EQ(sp.deleted.front(), "out.z03");
    for (const auto& n : sp.deleted) EXPECT_FALSE(fs::exists(dir / n)) << n;
    EXPECT_EQ(Listing(dir.path()).size(), 1u + 3u);
    EXPECT_EQ(Extract(dir / "out.zip", dir / "x").files, Expected(items));
}

TEST(ArchiveSplitter, CancelLeavesNothingAndKeepsEarlierSet) {
    TempDir dir;
    const auto items = SampleItems();
    WriteFile(dir / "src.zip", BuildZip(items));
    {
        Splitter sp;
        ASSERT_GT(sp.Split(dir / "src.zip", dir / "out.zip", 100000), 1);
    }
    const auto earlier = Listing(dir.path());
    const std::string earlierFirst = ReadFile(dir / "out.z01");

    Splitter sp;
    sp.s.OnFileExists = [](kv::TDuvAvimon*, const std::string&, bool& overwrite) { overwrite = true; };
    sp.s.OnSplitNewVolume = [&](kv::TDuvAvimon* s, int index, const std::string&) {
        if (index == 3) s->SetCancel(true);
    };
    EXPECT_EQ(sp.Split(dir / "src.zip", dir / "out.zip", 65536), 0);
    EXPECT_NE(std::find(sp.codes.begin(), sp.codes.end(), kv::E_USERCANCEL), sp.codes.end());
    EXPECT_EQ(sp.ended, 0);
    EXPECT_EQ(Listing(dir.path()), earlier);
    EXPECT_EQ(ReadFile(dir / "out.z01"), earlierFirst);

    // Volumes a killed split left under their temporary names go with the
    // next split; those of a running process (pid 1) stay.
    WriteFile(dir / ".~out.zip.2147480000-1", "orphan");
    WriteFile(dir / ".~out.zip.1-1", "busy");
    Splitter again;
    EXPECT_GT(again.Split(dir / "src.zip", dir / "out.zip", 100000), 1);
    EXPECT_FALSE(fs::exists(dir / ".~out.zip.2147480000-1"));
    EXPECT_TRUE(fs::exists(dir / ".~out.zip.1-1"));
}

TEST(ArchiveSplitter, MissingVolumeIsReportedThroughOnNextVolume) {
    TempDir dir;
    WriteFile(dir / "src.zip", BuildZip(SampleItems()));
    Splitter sp;
    ASSERT_GT(sp.Split(dir / "src.zip", dir / "out.zip", 65536), 3);
    fs::remove(dir / "out.z02");
    auto r = Extract(dir / "out.zip", dir / "x");
    EXPECT_NE(std::find(r.codes.begin(), r.codes.end(), kv::E_USERCANCEL), r.codes.end());
    EXPECT_FALSE(r.files.count("a.bin") && r.files.at("a.bin") == SampleItems()[0].data);
}

TEST(ArchiveSplitter, StubIsLeftOutAndOffsetsFollowTheEntries) {
    TempDir dir;
    const std::vector<Item> items = {{"a.bin", Noise(120000, 7)}, {"b.txt", "bee"}};
    WriteFile(dir / "src.zip", BuildZip(items, {{}, Noise(5000, 8)}));
    Splitter sp;
    ASSERT_EQ(sp.Split(dir / "src.zip", dir / "out.zip", 65536), 2);
    EXPECT_TRUE(sp.codes.empty());
    EXPECT_EQ(ReadFile(dir / "out.z01").substr(0, 8), std::string("PK\x07\x08PK\x03\x04", 8));
    EXPECT_EQ(Extract(dir / "out.zip", dir / "x").files, Expected(items));
}

TEST(ArchiveSplitter, RecordsSharingOneEntryAreRefused) {
    // 200 central records naming the same 100 KB entry would make a 20 MB
    // set out of a 100 KB archive.
    TempDir dir;
    const std::string one = BuildZip({{"a.bin", Noise(100000, 13)}});
    const std::size_t cdAt = one.size() - 22 - (46 + 5);
    std::string z = one.substr(0, cdAt);
    for (int i = 0; i < 200; ++i) z += one.substr(cdAt, 46 + 5);
    std::string end = one.substr(one.size() - 22);
    auto* e = reinterpret_cast<std::uint8_t*>(end.data());
    kv::zip::Put16(e + 8, 200);
    kv::zip::Put16(e + 10, 200);
    kv::zip::Put32(e + 12, 200 * (46 + 5));
    WriteFile(dir / "src.zip", z + end);
    Splitter sp;
    EXPECT_EQ(sp.Split(dir / "src.zip", dir / "out.zip", 65536), 0);
    EXPECT_EQ(sp.codes, std::vector<int>{kv::E_BADHEADER});
    EXPECT_EQ(Listing(dir.path()).size(), 1u);
}

TEST(ArchiveSplitter, RecordWithoutLocalHeaderIsReportedTheRestCopied) {
    TempDir dir;
    const std::vector<Item> items = {{"a.bin", Noise(90000, 14)}, {"b.bin", Noise(60000, 15)}};
    std::string z = BuildZip(items);
    // b.bin's record points into a.bin's data.
    const std::size_t cdAt = z.size() - 22 - 2 * (46 + 5);
    kv::zip::Put32(reinterpret_cast<std::uint8_t*>(z.data()) + cdAt + 46 + 5 + 42, 1000);
    WriteFile(dir / "src.zip", z);
    Splitter sp;
    EXPECT_EQ(sp.Split(dir / "src.zip", dir / "out.zip", 65536), 2);
    EXPECT_EQ(sp.codes, std::vector<int>{kv::E_BADLOCALOFFSET});
    const auto r = Extract(dir / "out.zip", dir / "x");
    EXPECT_EQ(r.files.at("a.bin"), items[0].data);
    EXPECT_FALSE(r.files.count("b.bin") && r.files.at("b.bin") == items[1].data);
}

TEST(ArchiveSplitter, OemTranslationOfLocalNames) {
    TempDir dir;
    const std::vector<Item> items = {{"\xc3\xa9t\xc3\xa9.bin", Noise(100000, 12)}};
    WriteFile(dir / "src.zip", BuildZip(items));
    Splitter sp;
    sp.s.TranslateOemChar = true;
    ASSERT_EQ(sp.Split(dir / "src.zip", dir / "out.zip", 65536), 2);
    const std::string first = ReadFile(dir / "out.z01");
    EXPECT_EQ(kv::zip::Get16(reinterpret_cast<const std::uint8_t*>(first.data()) + 4 + 26), 7);
    EXPECT_EQ(first.substr(4 + 30, 7), "\x82t\x82.bin");
    // The data still follow the (shorter) name.
    EXPECT_EQ(Extract(dir / "out.zip", dir / "x").files.begin()->second, items[0].data);
}

TEST(ArchiveSplitter, EncryptedHeadersAndZip64EndRecords) {
    // Central records rewritten for their new place must be enciphered
    // again; a ZIP64 source gets ZIP64 end records naming the last volume.
    for (const bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "ZIP64 end" : "encrypted headers");
        TempDir dir;
        const auto items = SampleItems();
        Layout l;
        l.encryptHeaders = !zip64;
        l.zip64End = zip64;
        WriteFile(dir / "src.zip", BuildZip(items, l));
        Splitter sp;
        const int volumes = sp.Split(dir / "src.zip", dir / "out.zip", 65536);
        ASSERT_GT(volumes, 3);
        EXPECT_TRUE(sp.codes.empty());
        EXPECT_EQ(Extract(dir / "out.zip", dir / "x").files, Expected(items));
        const std::string last = ReadFile(dir / "out.zip");
        const auto* end = reinterpret_cast<const std::uint8_t*>(last.data()) + last.size() - 22;
        EXPECT_EQ(kv::zip::Get16(end + 4), volumes - 1);
        if (!zip64) continue;
        const auto* loc = end - 20;
        const auto* z = loc - 56;
        ASSERT_EQ(kv::zip::Get32(loc), 0x07064B50u);
        ASSERT_EQ(kv::zip::Get32(z), 0x06064B50u);
        EXPECT_EQ(kv::zip::Get32(loc + 4), static_cast<std::uint32_t>(volumes - 1));
        EXPECT_EQ(kv::zip::Get32(loc + 16), static_cast<std::uint32_t>(volumes));
        EXPECT_EQ(kv::zip::Get64(loc + 8), last.size() - 22 - 20 - 56);
        EXPECT_EQ(kv::zip::Get32(z + 16), static_cast<std::uint32_t>(volumes - 1));
        EXPECT_EQ(kv::zip::Get32(z + 20), static_cast<std::uint32_t>(volumes - 1));
        EXPECT_EQ(kv::zip::Get64(z + 32), items.size());
    }
}

}  // namespace
