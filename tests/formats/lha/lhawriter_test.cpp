// TLha: what it writes, TUnLha gives back byte for byte with its CRC-16
// checked, over file sizes straddling every buffer of the write path (the
// 256 KiB read and copy chunk, the encoder's code buffer and output piece,
// the driver's 1 MiB output buffer and its half), with the method each file
// must get (stored when empty, incompressible or of a store-only type);
// updates keep what they do not touch, and an archive that cannot be walked
// to its end is never rewritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/errors.h"
#include "engine/ziptv.h"
#include "formats/lha/lha_test_util.h"
#include "formats/lha/lhawriter.h"

using namespace kvtest;
using namespace kvtest::lha;

namespace {

constexpr std::size_t K = 1024, M = 1024 * 1024;

// Returns the sorted, distinct sizes 0, 1 and 2, plus b-1, b and b+1 for each bound b. For
// example, Around({64 * K}) gives {0, 1, 2, 65535, 65536, 65537}. A bound of 0 would make b - 1
// wrap to the largest size_t.
std::vector<std::size_t> Around(std::initializer_list<std::size_t> bounds) {
    std::vector<std::size_t> v{0, 1, 2};
    for (std::size_t b : bounds) v.insert(v.end(), {b - 1, b, b + 1});
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Builds n bytes from repeated lines, each holding a number drawn from mt19937. The same seed
// always gives the same bytes. The repetition makes the text pack well. The resize cuts the last
// line wherever n falls, so a tiny n such as 2 gives "re".
std::string Text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += "record " + std::to_string(rng() % 4000) + " of a list that packs\n";
    s.resize(n);
    return s;
}

// One listed entry: the method name, the unpacked size and the CRC exactly as the walker reports
// them.
struct Row {
    std::string method;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// Lists the archive through the generic walker rather than TLha, so it checks what another reader
// sees. Rows are keyed by stored name, so a repeated name keeps only its last row and the map's
// size counts distinct names. Errors are collected only when a vector is passed.
std::map<std::string, Row> ListOf(const fs::path& archive, std::vector<int>* errors = nullptr) {
    std::map<std::string, Row> rows;
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.ShowEmptyDirs = true;
    tv.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        rows[s->FileName] = {s->MethodName, s->UnpackSize, s->CRC};
    };
    // Only the numeric code is kept, and only when the caller asked for errors.
    tv.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        if (errors) errors->push_back(code);
    };
    tv.SetArchiveFile(archive.string());
    tv.Activate();
    return rows;
}

// The map `files` mirrors what the archive should hold after each step. Put writes to disk and to
// the map together. A test that removes entries from the archive must erase them from `files`
// itself, or Verify will expect them back.
class LhaWriter : public ::testing::Test {
protected:
    TempDir dir;
    std::map<std::string, std::string> files;  // stored name -> content
    std::vector<int> errors;

    fs::path src() const { return dir / "src"; }
    void Put(const std::string& name, std::string content) {
        WriteFile(src() / name, content);
        files[name] = std::move(content);
    }

    // Returns whatever Compress returns, which the tests compare with the number of files added,
    // replaced or deleted. Stored names are taken relative to src(), so an added file appears as
    // "noise/65536.bin". OnReplaceFile always sets its flag to true, so an update replaces
    // matching entries without asking.
    int Write(const fs::path& archive, kv::TCompressMethod method, std::vector<std::string> masks,
              kv::TSwitch sw = kv::swAdd, bool storeDirs = false) {
        kv::TLha w;
        w.SetArchiveFile(archive.string());
        w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        w.DefaultDir = src().string();
        w.TempDir = (dir / "tmp").string();
        w.CompressMethod = method;
        w.Switch = sw;
        w.StoreEmptySubDirs = storeDirs;
        w.DeleteOptions = kv::doFinal;
        w.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        w.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                             std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = true; };
        // For swDelete the masks are names as stored in the archive. For every other switch they
        // become paths below src().
        for (auto& m : masks) w.FileSpec.push_back(sw == kv::swDelete ? m : (src() / m).string());
        return w.Compress();
    }

    // Every file comes back; nothing else is in the archive.
    void Verify(const fs::path& archive) {
        SCOPED_TRACE(archive.filename().string());
        const fs::path out = dir / "out";
        fs::remove_all(out);
        const Outcome o = RunUnLha(archive, out);
        // A clean extraction must report no error and no failed entry.
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(o.Failed(), 0);
        EXPECT_EQ(o.extracted, static_cast<int>(files.size()));
        for (const auto& [name, content] : files) {
            ASSERT_TRUE(fs::exists(out / name)) << name;
            EXPECT_TRUE(ReadFile(out / name) == content) << name << " differs";
        }
        // The walker must list exactly as many distinct names as were put in, so the archive holds
        // no stray or duplicated entry.
        EXPECT_EQ(ListOf(archive).size(), files.size());
    }
};

TEST_F(LhaWriter, EverySizeAtEveryMethod) {
    // Four bounds give 3 + 12 = 15 sizes. Each size gets one noise file and one text file, so 30
    // files go through every method. The noise seed is n + 1 and the text seed is n, so no two
    // files share content.
    for (std::size_t n : Around({64 * K, 256 * K, 512 * K, M})) {
        Put("noise/" + std::to_string(n) + ".bin", Noise(n, static_cast<unsigned>(n) + 1));
        Put("text/" + std::to_string(n) + ".txt", Text(n, static_cast<unsigned>(n)));
    }
    struct Level {
        kv::TCompressMethod method;
        const char* packedName;
    } levels[] = {{kv::cmStore, "Stored"}, {kv::cmFrozen5, "Frozen-5"}, {kv::cmFrozen6, "Frozen-6"}};
    for (const Level& l : levels) {
        SCOPED_TRACE(l.packedName);
        const fs::path a = dir / (std::string(l.packedName) + ".lzh");
        EXPECT_EQ(Write(a, l.method, {"*"}), static_cast<int>(files.size()));
        ASSERT_TRUE(errors.empty()) << errors.front();
        Verify(a);
        for (const auto& [name, row] : ListOf(a)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(row.crc, RefCrc16(files[name]));
            // Empty and incompressible files are stored, with their true CRC.
            const bool packs = name.rfind("text/", 0) == 0 && row.size > 16;
            EXPECT_EQ(row.method, packs ? l.packedName : "Stored");
        }
    }
}

TEST_F(LhaWriter, NamesTypesAndFolders) {
    Put("archive.ZIP", Text(5000, 1));            // a store-only type, whatever the method
    Put(std::string(240, 'n') + ".txt", Text(3000, 2));  // too long for a level-0 header
    // A name given as raw UTF-8 bytes with a folder part. It must extract to the same path and
    // content.
    Put("d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.txt", Text(2000, 3));
    fs::create_directories(src() / "empty" / "inner");
    fs::create_directories(src() / "full");
    Put("full/f.txt", "f");
    const fs::path a = dir / "t.lha";
    // storeDirs is true, so a folder with no file at any depth gets its own entry. "full" holds
    // f.txt and so gets none.
    Write(a, kv::cmFrozen5, {"*"}, kv::swAdd, true);
    ASSERT_TRUE(errors.empty());
    const auto rows = ListOf(a);
    EXPECT_EQ(rows.at("archive.ZIP").method, "Stored");
    EXPECT_EQ(rows.at(std::string(240, 'n') + ".txt").method, "Frozen-5");
    // Only folders without files at any depth are stored.
    EXPECT_EQ(rows.count("empty/inner/"), 1u);
    EXPECT_EQ(rows.count("full/"), 0u);
    const fs::path out = dir / "out";
    // The outcome is not checked here. Only the contents and the empty folder on disk are checked.
    RunUnLha(a, out);
    for (const auto& [name, content] : files) EXPECT_TRUE(ReadFile(out / name) == content) << name;
    EXPECT_TRUE(fs::is_directory(out / "empty" / "inner"));
}

TEST_F(LhaWriter, UpdatesKeepWhatTheyDoNotTouch) {
    Put("a.txt", Text(10 * K, 1));
    Put("b.txt", Text(20 * K, 2));
    const fs::path a = dir / "u.lzh";
    ASSERT_EQ(Write(a, kv::cmFrozen6, {"a.txt"}), 1);
    ASSERT_EQ(Write(a, kv::cmFrozen6, {"b.txt"}), 1);  // add
    Verify(a);

    // Refresh: only the newer file is replaced.
    Put("a.txt", Text(12 * K, 3));
    // The time is set well ahead, so a.txt is newer than its stored copy. b.txt is unchanged and
    // must be skipped, which is why Compress must return 1 for the "*" mask.
    SetMTime(src() / "a.txt", 2030, 1, 2, 3, 4, 6);
    EXPECT_EQ(Write(a, kv::cmFrozen6, {"*"}, kv::swRefresh), 1);
    Verify(a);

    // Delete.
    EXPECT_EQ(Write(a, kv::cmFrozen6, {"b.txt"}, kv::swDelete), 1);
    // The delete reported one entry, so the expected set drops b.txt before Verify.
    files.erase("b.txt");
    Verify(a);

    // Move: stored, then the source is gone.
    Put("c.txt", "move me");
    // Moving with cmStore adds c.txt. doFinal removes the source after the archive is written, so
    // `files` still holds c.txt for Verify to find inside the archive.
    EXPECT_EQ(Write(a, kv::cmStore, {"c.txt"}, kv::swMove), 1);
    EXPECT_FALSE(fs::exists(src() / "c.txt"));
    Verify(a);
    ASSERT_TRUE(errors.empty()) << errors.front();

    // Read lists what is there.
    kv::TLha r;
    r.SetArchiveFile(a.string());
    r.Switch = kv::swRead;
    std::vector<std::string> seen;
    r.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) { seen.push_back(s->FileName); };
    // With swRead, Compress only walks the archive and reports each entry through OnRead.
    r.Compress();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "c.txt"}));

    // Deleting the last entries removes the archive: a lone end mark would
    // not be recognised as one again.
    EXPECT_EQ(Write(a, kv::cmFrozen6, {"*"}, kv::swDelete), 2);
    EXPECT_FALSE(fs::exists(a));
    ASSERT_TRUE(errors.empty()) << errors.front();
    files.clear();
    Put("b.txt", Text(20 * K, 2));
    // The archive path no longer exists, so this write starts a fresh archive holding only b.txt.
    EXPECT_EQ(Write(a, kv::cmFrozen6, {"b.txt"}), 1);
    Verify(a);
}

// Every image starts with one good level-0 entry, "k.txt", so the damage always lies behind a
// readable header. "cut" is a whole entry less its last 3 bytes. "bad" flips bit 0x40 of the
// second header's byte at offset 1.
TEST_F(LhaWriter, DamagedArchiveIsNotRewritten) {
    Put("a.txt", "alpha");
    Put("b.txt", "beta");
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::string first = Level0(Stored("k.txt", "kept"));
    const std::string cut = Level0(Stored("old.txt", "old data"));
    std::string bad = first + Level0(Stored("m.txt", "more")) + std::string(1, '\0');
    bad[first.size() + 1] ^= 0x40;  // the second header's checksum
    const Case cases[] = {
        {"data cut off", first + cut.substr(0, cut.size() - 3)},
        {"bad header behind the first", first + std::string(30, 'j')},
        {"checksum", bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path a = dir / "bad.lzh";
        WriteFile(a, c.bytes);
        // errors is shared across cases and calls, so it is cleared before each write whose errors
        // are checked.
        errors.clear();
        // Adding must do nothing, report code 25350 and leave every byte of the file as it was.
        EXPECT_EQ(Write(a, kv::cmFrozen5, {"a.txt"}), 0);
        EXPECT_NE(std::find(errors.begin(), errors.end(), 25350), errors.end());
        EXPECT_EQ(ReadFile(a), c.bytes);
        errors.clear();
        // Deleting k.txt, which is readable, must still be refused, because the rest of the
        // archive cannot be walked.
        EXPECT_EQ(Write(a, kv::cmFrozen5, {"k.txt"}, kv::swDelete), 0);
        EXPECT_EQ(ReadFile(a), c.bytes);
    }
}

TEST_F(LhaWriter, SourcesThatCannotBeWritten) {
    Put("ok.txt", "fine");
    Put("gone.txt", "vanishes");
    // A file of 4 GiB (sparse) cannot be described by the headers written here.
    {
        std::FILE* f = std::fopen((src() / "huge.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 4ull << 30 is 4 294 967 296 bytes, one past the largest 32-bit value. ftruncate makes
        // the file without writing data. If that fails, the test is skipped rather than failed.
        const bool sized = ::ftruncate(fileno(f), static_cast<off_t>(4ull << 30)) == 0;
        std::fclose(f);
        if (!sized) GTEST_SKIP() << "no room for a sparse 4 GiB file";
    }
    kv::TLha w;
    const fs::path a = dir / "s.lzh";
    w.SetArchiveFile(a.string());
    w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
    w.DefaultDir = src().string();
    w.TempDir = (dir / "tmp").string();
    w.FileSpec = {(src() / "*").string()};
    w.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    // Removes gone.txt after it was found but before it is opened, so opening it fails with
    // E_OPEN. TLha is set up by hand because the Write helper has no OnBegin.
    w.OnBegin = [&](kv::TDuvAvimon*, const std::string& name, int, bool&) {
        if (name.find("gone.txt") != std::string::npos) fs::remove(name);
    };
    // Only ok.txt is written. huge.bin is expected to be the source of code 25299, and neither of
    // the two failures may leave an entry behind.
    EXPECT_EQ(w.Compress(), 1);
    EXPECT_NE(std::find(errors.begin(), errors.end(), kv::E_OPEN), errors.end());
    EXPECT_NE(std::find(errors.begin(), errors.end(), 25299), errors.end());
    const auto rows = ListOf(a);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.count("ok.txt"), 1u);
}

}  // namespace
