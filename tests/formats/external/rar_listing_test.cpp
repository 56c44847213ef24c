// Listing RAR archives by our own walk of their headers (no library): the
// shared fixtures of every layout (RAR 1.5, 2.x, 2.9 and 5, solid, volume
// sets of both naming rules, a self-extractor, Unicode names, Unix writers),
// agreement with lsar, split files counted once, and damaged copies that
// must end with the right error and keep what came before.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "engine/errors.h"
#include "formats/external/external_test_util.h"
#include "formats/external/rar_headers.h"

using namespace kvtest;
using namespace kvtest::ext;

namespace {

const std::vector<Expected> kTrio = {
    {"тест.txt", 15498, 0x9bd160fa}, {"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}};

std::vector<Expected> Prefixed(const std::string& prefix, std::vector<Expected> v) {
    for (auto& e : v) e.name = prefix + e.name;
    return v;
}

// Header positions of a RAR archive in memory, by the walk under test.
std::vector<kv::rar::Entry> Headers(const std::string& bytes, std::int64_t start = 0) {
    kv::rar::Walker w(
        [&](std::int64_t p, std::size_t n) -> const std::uint8_t* {
            if (p < 0 || p + static_cast<std::int64_t>(n) > static_cast<std::int64_t>(bytes.size())) return nullptr;
            return reinterpret_cast<const std::uint8_t*>(bytes.data() + p);
        },
        static_cast<std::int64_t>(bytes.size()));
    std::string why;
    std::vector<kv::rar::Entry> out;
    if (w.Begin(start, why) != kv::rar::Status::Ok) return out;
    kv::rar::Entry e;
    while (w.Next(e, why) == kv::rar::Status::Ok) out.push_back(e);
    return out;
}

TEST(RarListing, SharedFixtures) {
    KV_REQUIRE_FIXTURES();
    struct Case {
        const char* file;
        kv::TArcType type;
        std::vector<Expected> entries;  // links: the CRC of their target text
    } cases[] = {
        {"rar/Rar.none.rar", kv::atRar, kTrio},
        {"rar/Rar.rar", kv::atRar, kTrio},
        {"rar/Rar4.rar", kv::atRar, kTrio},
        {"rar/Rar.solid.rar", kv::atRar, kTrio},
        {"rar/Rar2.rar", kv::atRar, kTrio},
        {"rar/Rar2.multi.rar", kv::atRar, kTrio},
        {"rar/Rar15.rar", kv::atRar,
         {{"TECT.TXT", 15498, 0x9bd160fa}, {"EXE/TEST.EXE", 45056, 0xcfb109c8}, {"JPG/TEST.JPG", 40372, 0x088814e3}}},
        {"rar/Rar5.rar", kv::atRar, kTrio},
        {"rar/Rar5.none.rar", kv::atRar, kTrio},
        {"rar/Rar5.solid.rar", kv::atRar, kTrio},
        {"rar/Rar5.multi.part01.rar", kv::atRar, kTrio},
        {"rar/Rar.multi.solid.part01.rar", kv::atRar, Prefixed("Rar.multi.solid/", kTrio)},
        // Its checksums are MACs of the key, not the data's CRC: none shown.
        {"rar/Rar5.encrypted_filesOnly.rar", kv::atRar,
         {{"тест.txt", 15498, 0}, {"exe/test.exe", 45056, 0}, {"jpg/test.jpg", 40372, 0}}},
        {"rar/libarchive_test_read_format_rar.rar", kv::atRar,
         {{"test.txt", 20, 0xbec8a242}, {"testdir/test.txt", 20, 0xbec8a242}, {"testlink", 8, 0xb6c9447b}}},
        {"rar/libarchive_test_read_format_rar5_compressed.rar", kv::atRar, {{"test.bin", 1200, 0x7cca70cd}}},
        {"rar/libarchive_test_read_format_rar5_multiple_files_solid.rar", kv::atRar,
         {{"test1.bin", 4096, 0x7e13b2c6},
          {"test2.bin", 4096, 0xf166afcb},
          {"test3.bin", 4096, 0x9fb123d9},
          {"test4.bin", 4096, 0x10c43ed4}}},
        {"rar/libarchive_test_read_format_rar5_stored.rar", kv::atRar, {{"helloworld.txt", 29, 0x95a043b4}}},
        {"rar/libarchive_test_read_format_rar_compress_best.rar", kv::atRar,
         {{"LibarchiveAddingTest.html", 20111, 0x5e05a663},
          {"testdir/LibarchiveAddingTest.html", 20111, 0x5e05a663},
          {"testdir/test.txt", 20, 0xbec8a242},
          {"testlink", 25, 0x11fcd3f1}}},
        {"rar/libarchive_test_read_format_rar_sfx.exe", kv::atRarExe,
         {{"test.txt", 16, 0x97d612f1}, {"testdir/test.txt", 16, 0x97d612f1}, {"testshortcut.lnk", 441, 0x5b5cd737}}},
        {"rar/libarchive_test_read_format_rar_unicode.rar", kv::atRar,
         {{"abcdefghijklmnopqrsテスト.txt", 16, 0x15b6d005},
          {"表だよ/新しいフォルダ/新規テキスト ドキュメント.txt", 0, 0},
          {"表だよ/漢字長いファイル名long-filename-in-漢字.txt", 5, 0x426f9ddc},
          {"表だよ/ファイル", 54, 0x5dfb8225}}},
        {"rar/libarchive_test_read_format_rar_windows.rar", kv::atRar,
         {{"test.txt", 16, 0x97d612f1}, {"testdir/test.txt", 16, 0x97d612f1}, {"testshortcut.lnk", 441, 0x5b5cd737}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Listing l = List(Fixture(c.file));
        EXPECT_EQ(l.type, c.type);
        EXPECT_TRUE(l.ok);
        EXPECT_TRUE(l.errors.empty());
        ASSERT_EQ(l.entries.size(), c.entries.size());
        std::uint64_t total = 0;
        for (const auto& x : c.entries) {
            SCOPED_TRACE(x.name);
            const Listed* e = l.Find(x.name);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->size, x.size);
            EXPECT_EQ(e->crc, x.crc);
            total += x.size;
        }
        EXPECT_EQ(l.totalUnpack, total);
        EXPECT_EQ(l.numFiles, static_cast<int>(c.entries.size()));
    }
}

// lsar -l rows: "  N. FLAGS  SIZE  RATIO  MODE  DATE TIME  NAME[ -> TARGET]".
std::map<std::string, std::string> LsarListing(const fs::path& archive) {
    const RunResult r = Run({"lsar", "-l", archive.string()});
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string idx, flags, size, ratio, mode, date, time;
        if (!(row >> idx >> flags >> size >> ratio >> mode >> date >> time)) continue;
        if (idx.empty() || idx.back() != '.' || !std::all_of(idx.begin(), idx.end() - 1, ::isdigit)) continue;
        const std::size_t at = line.find(time) + time.size() + 2;
        std::string name = line.substr(at);
        if (flags.find('L') != std::string::npos) name = name.substr(0, name.find(" -> "));
        if (flags.find('D') != std::string::npos) size = "dir";
        out[name] = size;
    }
    return out;
}

TEST(RarListing, AgreesWithLsar) {
    KV_REQUIRE_FIXTURES();
    KV_REQUIRE_PROGRAM("lsar");
    int compared = 0;
    for (const auto& f : fs::directory_iterator(Fixture("rar"))) {
        const std::string name = f.path().filename().string();
        // Later volumes of a set are read through its first one.
        const bool laterVolume = (name.find(".part") != std::string::npos && name.find(".part01.") == std::string::npos) ||
                                 f.path().extension().string().rfind(".r0", 0) == 0;
        if (laterVolume) continue;
        SCOPED_TRACE(name);
        const auto theirs = LsarListing(f.path());
        if (theirs.empty()) continue;  // lsar cannot read it
        const Listing ours = List(f.path(), true);
        std::map<std::string, std::string> mine;
        for (const auto& e : ours.entries) {
            const bool dir = !e.name.empty() && e.name.back() == '/';
            mine[e.name] = dir ? "dir" : std::to_string(e.size);
        }
        EXPECT_EQ(mine, theirs);
        ++compared;
    }
    EXPECT_GE(compared, 20);
}

// Headers enciphered with the data: nothing can be listed without
// deciphering them, which is said rather than showing an empty archive.
TEST(RarListing, EncryptedHeadersAreAnErrorNotAnEmptyArchive) {
    KV_REQUIRE_FIXTURES();
    const Listing l = List(Fixture("rar/Rar.Encrypted.rar"));
    EXPECT_EQ(l.type, kv::atRar);
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(l.HasError(kv::E_INVALIDARC));
    EXPECT_TRUE(l.entries.empty());
}

TEST(RarListing, SplitFilesAreListedOnceWithAllTheirPieces) {
    KV_REQUIRE_FIXTURES();
    struct Case {
        const char* first;
        const char* later;  // a volume that begins inside a file
    } cases[] = {
        {"Rar5.multi.part01.rar", "Rar5.multi.part02.rar"},
        {"Rar2.multi.rar", "Rar2.multi.r00"},
        {"Rar.multi.solid.part01.rar", "Rar.multi.solid.part03.rar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const Listing whole = List(Fixture(std::string("rar/") + c.first));
        ASSERT_EQ(whole.entries.size(), 3u);
        std::uint64_t packed = 0, setSize = 0;
        for (const auto& e : whole.entries) packed += e.packed;
        for (const auto& v : fs::directory_iterator(Fixture("rar"))) {
            const std::string n = v.path().filename().string();
            const std::string stem = std::string(c.first).substr(0, std::string(c.first).find('.', 4));
            if (n.rfind(stem + ".", 0) == 0 && n.find("multi") != std::string::npos &&
                (n.find("solid") != std::string::npos) == (std::string(c.first).find("solid") != std::string::npos))
                setSize += fs::file_size(v.path());
        }
        // The pieces' packed sizes, nearly all of the set's bytes.
        EXPECT_LT(packed, setSize);
        EXPECT_GT(packed, setSize * 9 / 10);

        // Opened at a later volume: the file whose beginning is missing is
        // not listed; the files after it are.
        const Listing part = List(Fixture(std::string("rar/") + c.later));
        EXPECT_TRUE(part.ok);
        EXPECT_LT(part.entries.size(), 3u);
        for (const auto& e : part.entries) EXPECT_NE(whole.Find(e.name), nullptr) << e.name;
    }
}

TEST(RarListing, MissingVolumeOfASplitFile) {
    KV_REQUIRE_FIXTURES();
    TempDir dir;
    for (const char* v : {"Rar5.multi.part01.rar", "Rar5.multi.part02.rar"})
        fs::copy_file(Fixture(std::string("rar/") + v), dir / v);
    const Listing l = List(dir / "Rar5.multi.part01.rar");
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(l.HasError(kv::E_FILENOTFOUND));
}

// Damaged copies: the error, and the entries before the damage still listed.
TEST(RarListing, DamagedArchives) {
    KV_REQUIRE_FIXTURES();
    struct Case {
        const char* what;
        const char* file;
        std::function<void(std::string&, const std::vector<kv::rar::Entry>&)> damage;
        int code;
        std::size_t listed;
    } cases[] = {
        {"RAR 4: second file header fails its CRC", "rar/Rar4.rar",
         [](std::string& b, const auto& h) { b[static_cast<std::size_t>(h[1].HeaderPos) + 20] ^= 0x40; },
         kv::E_BADHEADER, 1},
        {"RAR 4: cut inside the second file header", "rar/Rar4.rar",
         [](std::string& b, const auto& h) { b.resize(static_cast<std::size_t>(h[1].HeaderPos) + 12); },
         kv::E_UNEXPECTEDEOF, 1},
        {"RAR 4: cut inside the first file's data", "rar/Rar4.rar",
         [](std::string& b, const auto& h) { b.resize(static_cast<std::size_t>(h[0].DataPos) + 100); },
         kv::E_UNEXPECTEDEOF, 1},
        {"RAR 4: a block type that does not exist", "rar/Rar4.rar",
         [](std::string& b, const auto& h) { b[static_cast<std::size_t>(h[2].HeaderPos) + 2] = 0x10; },
         kv::E_BADHEADER, 2},
        {"RAR 4: headers encrypted", "rar/Rar4.rar",
         [](std::string& b, const auto&) {
             Put16(b, 7 + 3, static_cast<std::uint16_t>(Get16(b, 7 + 3) | 0x0080));
             FixRar4HeaderCrc(b, 7);
         },
         kv::E_INVALIDARC, 0},
        {"RAR 5: second file header fails its CRC", "rar/Rar5.rar",
         [](std::string& b, const auto& h) { b[static_cast<std::size_t>(h[1].HeaderPos) + 9] ^= 0x01; },
         kv::E_BADHEADER, 1},
        {"RAR 5: cut inside the second file header", "rar/Rar5.rar",
         [](std::string& b, const auto& h) { b.resize(static_cast<std::size_t>(h[1].HeaderPos) + 10); },
         kv::E_UNEXPECTEDEOF, 1},
        {"RAR 5: cut inside the first file's data", "rar/Rar5.rar",
         [](std::string& b, const auto& h) { b.resize(static_cast<std::size_t>(h[0].DataPos) + 3); },
         kv::E_UNEXPECTEDEOF, 1},
        {"RAR 5: header size beyond any header", "rar/Rar5.rar",
         [](std::string& b, const auto& h) {
             const std::size_t at = static_cast<std::size_t>(h[1].HeaderPos) + 4;
             b.replace(at, 1, "\xff\xff\xff\x7f");
         },
         kv::E_BADHEADER, 1},
        {"RAR 5: headers encrypted", "rar/Rar5.rar",
         [](std::string& b, const auto&) {
             // The archive header becomes a header-encryption header.
             b[8 + 4 + 1] = 4;
             Put32(b, 8, Crc32Of(b, 12, 1 + 12));
         },
         kv::E_INVALIDARC, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = ReadFile(Fixture(c.file));
        const auto headers = Headers(bytes);
        ASSERT_GE(headers.size(), 3u);
        c.damage(bytes, headers);
        TempDir dir;
        WriteFile(dir / "damaged.rar", bytes);
        const Listing l = List(dir / "damaged.rar");
        EXPECT_FALSE(l.ok);
        EXPECT_TRUE(l.HasError(c.code)) << (l.errors.empty() ? 0 : l.errors[0]);
        EXPECT_EQ(l.entries.size(), c.listed);
    }
}

TEST(RarListing, FoldersOfUnixWritersByTheirMode) {
    KV_REQUIRE_FIXTURES();
    std::string bytes = ReadFile(Fixture("rar/libarchive_test_read_format_rar_compress_best.rar"));
    // A folder known only by its mode: the folder bits of the block flags
    // are cleared.
    for (const auto& h : Headers(bytes)) {
        if (!h.Directory) continue;
        const std::size_t at = static_cast<std::size_t>(h.HeaderPos);
        Put16(bytes, at + 3, static_cast<std::uint16_t>(Get16(bytes, at + 3) & ~0x00E0));
        FixRar4HeaderCrc(bytes, at);
    }
    TempDir dir;
    WriteFile(dir / "unix.rar", bytes);
    const Listing l = List(dir / "unix.rar", true);
    EXPECT_TRUE(l.ok);
    const Listed* d = l.Find("testdir/");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->attr & kv::faDirectory);
    EXPECT_EQ((d->attr >> 16) & 0xF000, 0x4000u);
    const Listed* f = l.Find("testdir/test.txt");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->attr & kv::faDirectory);
    EXPECT_EQ((f->attr >> 16) & 0xF000, 0x8000u);
    // Without ShowEmptyDirs the folder is not an entry of its own.
    EXPECT_EQ(List(dir / "unix.rar").Find("testdir/"), nullptr);
}

TEST(RarHeaders, PackedUnicodeNames) {
    struct Case {
        const char* what;
        std::string oem;
        std::string packed;
        std::string expect;
    } cases[] = {
        {"low bytes with the shared high byte", "????", std::string("\x04\x55\x42\x35\x41\x42", 6), "тест"},
        {"a run copied from the OEM name", "ab.txt", std::string("\x00\xC0\x04", 3), "ab.txt"},
        {"a run with a correction", "AB", std::string("\x04\xC0\x80\x01", 4), "ту"},
        {"a whole 16-bit character, then a plain byte", "x?", std::string("\x00\x80\x3A\x30\x41", 5), "\xE3\x80\xBA" "A"},
        {"a surrogate pair", "??", std::string("\x00\xA0\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
        {"nothing after the high byte", "a", std::string("\x00", 1), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kv::rar::DecodeUnicodeName(c.oem, c.packed), c.expect);
    }
}

TEST(RarHeaders, NextVolumeNames) {
    struct Case {
        const char* current;
        const char* next;
    } cases[] = {
        {"/a/x.rar", "/a/x.r00"},       {"/a/x.r00", "/a/x.r01"},           {"/a/x.r99", "/a/x.s00"},
        {"/a/X.RAR", "/a/X.R00"},       {"/a/x.part1.rar", "/a/x.part2.rar"}, {"/a/x.part09.rar", "/a/x.part10.rar"},
        {"/a/x.part99.rar", "/a/x.part100.rar"}, {"/a/x.exe", "/a/x.r00"},   {"/a.b/x", "/a.b/x.r00"},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::rar::NextVolumeName(c.current), c.next) << c.current;
}

}  // namespace
