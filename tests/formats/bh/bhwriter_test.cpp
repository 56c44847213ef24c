// TBlakHole: what it writes, TUnBh gives back byte for byte with its time,
// over file sizes straddling every buffer of the write path (the 1 MiB read
// chunk, the workers' whole-file limit and piece size, the LZH coder's
// blocks), at every method, enciphered or not, with the method each file
// must get; updates keep what they do not touch, extra bytes included, and
// an archive that cannot be walked to its end is never rewritten. What is
// written is also read by other programs: the deflate data by zlib, an
// enciphered deflate entry by unzip, the LZH data by lhasa.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>

#include "engine/errors.h"
#include "formats/bh/bh_test_util.h"
#include "formats/bh/bhwriter.h"

using namespace kvtest;
using namespace kvtest::bh;

namespace {

// Sizes below are counted in binary units, so M is 1,048,576 bytes and the 1 MiB read chunk falls
// exactly on M.
constexpr std::size_t K = 1024, M = 1024 * 1024;

// Returns a sorted list of 0, 1 and 2, plus each bound with its two neighbours, all duplicates
// removed; for example, bounds {4} give {0,1,2,3,4,5}. The bounds passed here are all far above 2.
std::vector<std::size_t> Around(std::initializer_list<std::size_t> bounds) {
    std::vector<std::size_t> v{0, 1, 2};
    // Each bound yields the sizes one below, at and one above it, so every buffer edge is met from
    // both sides.
    for (std::size_t b : bounds) v.insert(v.end(), {b - 1, b, b + 1});
    std::sort(v.begin(), v.end());
    // unique only removes adjacent repeats, so it needs the sort before it; overlapping neighbours
    // of close bounds then appear once.
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Produces n bytes of repetitive, compressible text; the same seed always gives the same content,
// because mt19937 is fully determined by its seed.
std::string Text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += "record " + std::to_string(rng() % 4000) + " of a list that packs\n";
    // The cut may fall in the middle of a record so the length is exactly n; n of 0 gives an empty
    // string.
    s.resize(n);
    return s;
}

// Little-endian read of four bytes at offset at; the cast to unsigned char stops bytes of 0x80 and
// above from sign-extending into the high bits.
std::uint32_t Get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}
// Little-endian read of two bytes, with the same unsigned cast as Get32.
std::uint16_t Get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// The entries of a BH archive read by offsets alone.
struct Raw {
    std::string name;
    // Single bytes of the fixed header, at offsets 9 and 10.
    std::uint8_t flags, method;
    // Little-endian words at offsets 11, 15, 19 and 23: time, packed size, unpacked size, CRC.
    std::uint32_t dos, pack, unpack, crc;
    std::string header;  // header, name and extra bytes
    std::string data;    // packed bytes
    std::string whole;   // everything
};
// Walks entries by their offsets alone: a fixed 37-byte header, a name length at offset 33 and an
// extra length at offset 35, followed by the name, the extra bytes and pack bytes of data. The
// walk stops silently at the first point with fewer than 37 bytes left, no signature, or a zero
// 16-bit field at offset 4, and returns the entries read up to that point.
std::vector<Raw> Entries(const std::string& bh) {
    std::vector<Raw> out;
    std::size_t at = 0;
    // A zero 16-bit field at offset 4 ends the walk just as the end of the bytes does, so nothing
    // after such a header is returned.
    while (at + 37 <= bh.size() && bh.compare(at, 4, "BH\x05\x07") == 0 && Get16(bh, at + 4) != 0) {
        Raw r;
        r.flags = static_cast<std::uint8_t>(bh[at + 9]);
        r.method = static_cast<std::uint8_t>(bh[at + 10]);
        r.dos = Get32(bh, at + 11);
        r.pack = Get32(bh, at + 15);
        r.unpack = Get32(bh, at + 19);
        r.crc = Get32(bh, at + 23);
        // Both lengths are needed to find where the data begin; a 3-byte name with no extra bytes
        // puts the data at offset 40.
        const std::size_t name = Get16(bh, at + 33), extra = Get16(bh, at + 35);
        r.name = bh.substr(at + 37, name);
        r.header = bh.substr(at, 37 + name + extra);
        // If the file ends before pack bytes are present, substr returns what is left. at then
        // reaches the end of the string and the loop stops.
        r.data = bh.substr(at + 37 + name + extra, r.pack);
        r.whole = r.header + r.data;
        out.push_back(r);
        // Advancing by the actual bytes taken, not by pack, keeps at within the string.
        at += r.whole.size();
    }
    return out;
}

class BhWriter : public ::testing::Test {
protected:
    // Each test gets its own directory: src holds the inputs, tmp the writer's temporary files,
    // and out the extraction.
    TempDir dir;
    // The expected content of each file, keyed by its name with '/' separators, which is the form
    // the listing and extraction use.
    std::map<std::string, std::string> files;  // stored name -> content
    // Collects every OnError code across Write calls; tests clear it where they expect errors.
    std::vector<int> errors;

    fs::path src() const { return dir / "src"; }
    // A second Put with the same name overwrites both the file and its expected content.
    void Put(const std::string& name, std::string content) {
        WriteFile(src() / name, content);
        // The time is a whole, even second, which a DOS-style time field can hold exactly. This
        // lets Verify compare modification times for equality.
        SetMTime(src() / name, 2021, 6, 7, 8, 9, 10);
        files[name] = std::move(content);
    }

    // The defaults match a normal add at deflate level N, with a 16 MiB whole-file limit and 4 MiB
    // pieces.
    struct Options {
        kv::TCompressMethod method = kv::cmDeflate;
        kv::TDeflateType deflate = kv::dtDeflateN;
        std::string password;
        kv::TSwitch sw = kv::swAdd;
        bool storeDirs = false;
        std::uint64_t inMemoryLimit = 16 * M;
        std::size_t pieceSize = 4 * M;
    };
    // Configures a fresh TBlakHole and returns what Compress returns. The tests compare that value
    // with the number of files added, refreshed or deleted.
    int Write(const fs::path& archive, const Options& o, std::vector<std::string> masks = {"*"}) {
        kv::TBlakHole w;
        w.SetArchiveFile(archive.string());
        // With DefaultDir set to src, stored names are relative to src, for example
        // "noise/32768.bin".
        w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        w.DefaultDir = src().string();
        w.TempDir = (dir / "tmp").string();
        // The temporary directory is created before Compress runs, in case the writer uses it.
        fs::create_directories(dir / "tmp");
        w.CompressMethod = o.method;
        w.DeflateType = o.deflate;
        w.Password = o.password;
        w.Switch = o.sw;
        w.StoreEmptySubDirs = o.storeDirs;
        w.InMemoryLimit = o.inMemoryLimit;
        w.PieceSize = o.pieceSize;
        w.DeleteOptions = kv::doFinal;
        // Only the code is kept; the tests check codes, not messages.
        w.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        // Always answers yes, so a refresh replaces the stored entry without asking.
        w.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                             std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = true; };
        // Delete masks are matched against names in the archive, while add and refresh masks are
        // paths under src.
        for (auto& m : masks) w.FileSpec.push_back(o.sw == kv::swDelete ? m : (src() / m).string());
        return w.Compress();
    }

    // Every file comes back with its time; nothing else is in the archive.
    void Verify(const fs::path& archive, const std::string& password = {}, int folders = 0) {
        SCOPED_TRACE(archive.filename().string());
        const fs::path out = dir / "out";
        // Clears any earlier extraction so that files left from a previous archive cannot make
        // this check pass.
        fs::remove_all(out);
        const Outcome o = RunUnBh(archive, out, {password});
        // The streamed front() runs only when the expectation fails, which is when errors is not
        // empty.
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        EXPECT_EQ(o.Failed(), 0);
        // Folders extracted count toward the total, so callers pass how many folders they stored.
        EXPECT_EQ(o.extracted, static_cast<int>(files.size()) + folders);
        for (const auto& [name, content] : files) {
            ASSERT_TRUE(fs::exists(out / name)) << name;
            // EXPECT_TRUE on == avoids printing megabytes of content when a file differs.
            EXPECT_TRUE(ReadFile(out / name) == content) << name << " differs";
            struct stat a {}, b {};
            ::stat((src() / name).c_str(), &a);
            ::stat((out / name).c_str(), &b);
            // The extracted file's time must equal the source file's own time, as stat reads it.
            EXPECT_EQ(a.st_mtime, b.st_mtime) << name;
        }
        // The listing without folders must hold exactly the files Put, with nothing extra.
        EXPECT_EQ(List(archive).rows.size(), files.size());
    }
};

TEST_F(BhWriter, EverySizeAtEveryMethod) {
    // Small limits bring the whole-file jobs, the pieces and the streamed
    // path within reach of small files.
    constexpr std::uint64_t kLimit = 512 * K;
    constexpr std::size_t kPiece = 256 * K;
    // Four bounds give 15 sizes, from 0 to M + 1, and so 30 files: a noise file and a text file of
    // each size.
    for (std::size_t n : Around({32 * K, kPiece, kLimit, M})) {
        // The seed differs by size, so no two files share content by chance.
        Put("noise/" + std::to_string(n) + ".bin", Noise(n, static_cast<unsigned>(n) + 1));
        Put("text/" + std::to_string(n) + ".txt", Text(n, static_cast<unsigned>(n)));
    }
    struct Level {
        // The method and deflate level passed to the writer, and the name the lister must show for
        // packed entries; cmStore ignores the level.
        kv::TCompressMethod method;
        kv::TDeflateType deflate;
        const char* packedName;
    } levels[] = {{kv::cmStore, kv::dtDeflateS, "Stored"},
                  {kv::cmDeflate, kv::dtDeflateF, "DeflateF"},
                  {kv::cmDeflate, kv::dtDeflateN, "DeflateN"},
                  {kv::cmDeflate, kv::dtDeflateX, "DeflateX"},
                  {kv::cmFuse, kv::dtDeflateN, "Fused3"}};
    for (const Level& l : levels) {
        // Each level is written twice, once in clear and once enciphered.
        for (const std::string password : {"", "s3cret"}) {
            SCOPED_TRACE(std::string(l.packedName) + (password.empty() ? "" : " enciphered"));
            // Each run writes its own new archive, so no write updates an earlier one.
            const fs::path a = dir / (std::string(l.packedName) + (password.empty() ? "" : "-p") + ".bh");
            Options o;
            o.method = l.method;
            o.deflate = l.deflate;
            o.password = password;
            o.inMemoryLimit = kLimit;
            o.pieceSize = kPiece;
            EXPECT_EQ(Write(a, o), static_cast<int>(files.size()));
            // ASSERT stops the test at the first write that reported an error.
            ASSERT_TRUE(errors.empty()) << errors.front();
            Verify(a, password);
            for (const auto& r : List(a).rows) {
                SCOPED_TRACE(r.name);
                // Listing names use '/', so they index files directly.
                const std::string& content = files[r.name];
                EXPECT_EQ(r.crc, RefCrc32(content));
                // Empty files are never enciphered.
                EXPECT_EQ(r.encrypted, !password.empty() && !content.empty());
                // Text files longer than 64 bytes must pack; a text file of 2 bytes is expected to
                // be Stored.
                const bool text = r.name.rfind("text/", 0) == 0 && content.size() > 64;
                // Big files are deflated in pieces whatever they hold; the
                // LZH coder gives up on noise at once.
                const bool packed = text || (l.method == kv::cmDeflate && content.size() > kLimit);
                std::string name = packed ? l.packedName : "Stored";
                // An enciphered deflate entry lists as DeflateN whatever level wrote it.
                if (r.encrypted && name.rfind("Deflate", 0) == 0) name = "DeflateN";  // the flags byte says so
                EXPECT_EQ(r.method, name);
                // The listed packed size leaves out any cipher header, so a stored entry shows its
                // content size even when enciphered.
                if (name == "Stored") {
                    EXPECT_EQ(r.pack, content.size());
                }
            }
        }
    }
}

TEST_F(BhWriter, BigFilesAtEachMethod) {
    // Both files are larger than the default 16 MiB whole-file limit, and their sizes are not
    // multiples of the 4 MiB piece.
    Put("big.txt", Text(20 * M + 3, 7));
    Put("big.bin", Noise(20 * M - 5, 8));
    for (auto method : {kv::cmDeflate, kv::cmFuse}) {
        for (const std::string password : {"", "pw"}) {
            // The method enum prints as its integer value; together with the password, this also
            // gives each archive a distinct name.
            SCOPED_TRACE(std::to_string(method) + password);
            const fs::path a = dir / ("big" + std::to_string(method) + password + ".bh");
            Options o;
            o.method = method;
            o.password = password;
            // Both files must be written, at each method and with or without a password.
            EXPECT_EQ(Write(a, o), 2);
            ASSERT_TRUE(errors.empty()) << errors.front();
            Verify(a, password);
        }
    }
}

TEST_F(BhWriter, NamesTypesAndFolders) {
    Put("archive.ZIP", Text(5000, 1));  // a store-only type, whatever the method
    Put("with spaces/and more.txt", Text(3000, 2));
    // A folder and a file whose names are multi-byte UTF-8.
    Put("d\xC3\xA9j\xC3\xA0/\xE6\x97\xA5\xE6\x9C\xAC.txt", Text(2000, 3));
    Put(std::string(250, 'n') + ".txt", Text(100, 4));  // 254 bytes: the longest there is
    // Its path is too long to store, so it is not in files. It must cause the single E_INVALIDNAME
    // expected below.
    WriteFile(src() / "deep" / std::string(250, 'x') / "too-long.txt", "never stored");
    // Only empty/inner counts as an empty folder, since empty holds it; this is why Write must
    // report one entry more than the files.
    fs::create_directories(src() / "empty" / "inner");
    const fs::path a = dir / "t.bh";
    Options o;
    o.storeDirs = true;
    EXPECT_EQ(Write(a, o), static_cast<int>(files.size()) + 1);  // and the empty folder
    // Exactly one error, the name that was too long.
    EXPECT_EQ(errors, std::vector<int>{kv::E_INVALIDNAME});
    errors.clear();
    // The second argument asks for folders too, so the folder row can be checked.
    const auto l = List(a, true);
    std::map<std::string, std::string> methods;
    for (const auto& r : l.rows) methods[r.name] = r.method;
    EXPECT_EQ(methods.at("archive.ZIP"), "Stored");
    EXPECT_EQ(methods.at("with spaces/and more.txt"), "DeflateN");
    EXPECT_EQ(methods.count("empty/inner/"), 1u);
    // Stored with "\" between folders, in UTF-8.
    bool sawSeparator = false;
    // The raw walk shows the stored names, which the lister rewrites with '/'.
    for (const auto& r : Entries(ReadFile(a))) {
        EXPECT_EQ(r.name.find('/'), std::string::npos) << r.name;
        sawSeparator = sawSeparator || r.name == "with spaces\\and more.txt";
        // The folder is stored without a trailing separator and with method 0.
        if (r.name == "empty\\inner") {
            EXPECT_EQ(r.method, 0);
        }
    }
    EXPECT_TRUE(sawSeparator);
    // The one empty folder counts as an extraction.
    Verify(a, {}, 1);
    EXPECT_TRUE(fs::is_directory(dir / "out" / "empty" / "inner"));
}

// Kept entries go over byte for byte, extra bytes included, through adding,
// refreshing and deleting.
TEST_F(BhWriter, UpdatesKeepUntouchedEntries) {
    // The archive comes from Build, not from the writer, so the kept bytes are foreign to
    // TBlakHole. The entries carry extra bytes of different kinds, including zero bytes.
    std::vector<Entry> old;
    Entry withExtra = Stored("old\\extra.txt", "kept with its extra bytes");
    withExtra.extra = "EXTRA-BYTES";
    old.push_back(withExtra);
    Entry enc = Stored("old\\secret.txt", "enciphered by another writer");
    // This entry is enciphered with a password that no Write call here is given, so it can only be
    // copied as it stands.
    enc.password = "other";
    enc.extra = std::string(3, '\0');
    old.push_back(enc);
    Entry mid = Stored("old\\mid.txt", "in the middle");
    mid.extra = "x";
    old.push_back(mid);
    const fs::path a = dir / "u.bh";
    WriteFile(a, Build(old));
    // A snapshot of the three original entries, byte for byte, to compare against after each
    // update.
    const std::vector<Raw> before = Entries(ReadFile(a));
    ASSERT_EQ(before.size(), 3u);
    // Checks that each chosen original entry still appears, identical, somewhere in the archive,
    // and returns the current entries for further checks.
    auto kept = [&](std::initializer_list<int> which) {
        const std::vector<Raw> now = Entries(ReadFile(a));
        for (int i : which) {
            const bool found = std::any_of(now.begin(), now.end(), [&](const Raw& r) { return r.whole == before[i].whole; });
            EXPECT_TRUE(found) << before[i].name;
        }
        return now;
    };

    Put("new.txt", Text(4000, 9));
    // Adding only new.txt must touch nothing else, and the new entry must come last.
    EXPECT_EQ(Write(a, {}, {"new.txt"}), 1);
    auto now = kept({0, 1, 2});
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now.back().name, "new.txt");

    Options del;
    del.sw = kv::swDelete;
    // The mask uses '/' while the stored name uses '\'; deleting it must still leave the other two
    // entries unchanged.
    EXPECT_EQ(Write(a, del, {"old/mid.txt"}), 1);
    now = kept({0, 1});
    EXPECT_EQ(now.size(), 3u);

    // A refreshed file takes its old place; the others stay as they were.
    Put("new.txt", Text(6000, 10));
    // A time later than the stored one, so the refresh has a newer file to take in.
    SetMTime(src() / "new.txt", 2022, 1, 2, 3, 4, 6);
    Options refresh;
    refresh.sw = kv::swRefresh;
    EXPECT_EQ(Write(a, refresh, {"new.txt"}), 1);
    now = kept({0, 1});
    ASSERT_EQ(now.size(), 3u);
    // The last entry is still new.txt, now holding the 6000 bytes of its second content.
    EXPECT_EQ(now.back().unpack, 6000u);
    EXPECT_TRUE(errors.empty());

    // Everything the archive still holds comes out.
    const Outcome o = RunUnBh(a, dir / "out", {"other"});
    EXPECT_EQ(o.Failed(), 0);
    EXPECT_EQ(ReadFile(dir / "out" / "old" / "extra.txt"), "kept with its extra bytes");
    EXPECT_EQ(ReadFile(dir / "out" / "old" / "secret.txt"), "enciphered by another writer");

    // Deleting the rest leaves an archive that is empty, not broken.
    EXPECT_EQ(Write(a, del, {"*"}), 3);
    // 37 bytes is exactly one fixed header, as Entries reads it, with no entries behind it.
    EXPECT_EQ(fs::file_size(a), 37u);
    const Listing empty = List(a);
    EXPECT_EQ(empty.type, kv::atBh);
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.rows.empty());
    // Adding to the emptied archive must still work.
    EXPECT_EQ(Write(a, {}, {"new.txt"}), 1);
    EXPECT_EQ(List(a).rows.size(), 1u);
}

// swRead reports every old entry with the record the lister fills.
TEST_F(BhWriter, ReadingReportsWhatTheListerShows) {
    Put("a.txt", Text(9000, 21));
    Put("sub/b.bin", Noise(3000, 22));
    const fs::path a = dir / "r.bh";
    Options o;
    o.method = kv::cmFuse;
    o.password = "pw";
    ASSERT_EQ(Write(a, o), 2);
    // A bare TBlakHole with swRead needs no source folder; it only reports what the archive holds.
    kv::TBlakHole w;
    w.SetArchiveFile(a.string());
    w.Switch = kv::swRead;
    w.FileSpec = {"*"};
    std::vector<Row> read;
    // Called once for each entry; the record is copied at once into a Row.
    w.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        read.push_back({s->FileName, s->MethodName, s->PackSize, s->UnpackSize, s->CRC, s->Encrypted});
    };
    w.Compress();
    const Listing l = List(a);
    // OnRead must report the entries in the same number and order as the lister.
    ASSERT_EQ(read.size(), l.rows.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(read[i].name);
        EXPECT_EQ(read[i].name, l.rows[i].name);
        EXPECT_EQ(read[i].method, l.rows[i].method);
        EXPECT_EQ(read[i].pack, l.rows[i].pack);
        EXPECT_EQ(read[i].unpack, l.rows[i].unpack);
        EXPECT_EQ(read[i].crc, l.rows[i].crc);
        // Both files are non-empty, so both must be enciphered.
        EXPECT_TRUE(read[i].encrypted);
    }
    // The text packs with the LZH coder, while the noise falls back to Stored.
    EXPECT_EQ(read[0].method, "Fused3");
    EXPECT_EQ(read[1].method, "Stored");
}

// What cannot be walked to its end is not rewritten: the rest would be lost.
TEST_F(BhWriter, DamagedArchivesAreLeftAsTheyAre) {
    Put("add.txt", "to be added");
    // Single stored entries whose name lengths are known, so cut points can be placed within them.
    const std::string one = Build(Stored("one", "1")), two = Build(Stored("two", "22"));
    Entry past = Stored("past", "data");
    // packFix gives the entry for the "data past the end" case.
    past.packFix = 50;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a header cut off", one + two.substr(0, 30)},
        {"a name cut off", one + two.substr(0, 39)},
        {"bytes that are no header", one + "garbage behind the archive, not a header" + two},
        {"data past the end", one + Build(past)},
    };
    // Each case overwrites the same archive and clears errors before its own write.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path a = dir / "damaged.bh";
        WriteFile(a, c.bytes);
        errors.clear();
        // Nothing may be added to an archive that cannot be walked to its end.
        EXPECT_EQ(Write(a, {}, {"add.txt"}), 0);
        // Among the errors there must be the one the writer gives for this refusal.
        EXPECT_NE(std::find(errors.begin(), errors.end(), 25350), errors.end());
        // The file must be left exactly as it was written.
        EXPECT_TRUE(ReadFile(a) == c.bytes);
    }
    // A name too long to list is no damage: it is kept as it is.
    const fs::path a = dir / "long.bh";
    // A 300-byte name is longer than any stored name can be, so the lister leaves this entry out,
    // yet it is still a whole entry.
    const std::string longEntry = Build(Stored(std::string(300, 'L'), "long"));
    WriteFile(a, one + longEntry);
    errors.clear();
    // The add succeeds, and the long entry must remain in the rewritten archive byte for byte.
    EXPECT_EQ(Write(a, {}, {"add.txt"}), 1);
    EXPECT_NE(ReadFile(a).find(longEntry), std::string::npos);
}

// Deflate data are raw deflate: zlib inflates them as they stand.
TEST_F(BhWriter, DeflateDataAreRawDeflate) {
    Put("a.txt", Text(100 * K, 11));
    Put("b.txt", Text(M + 17, 12));  // streamed in pieces
    // Each deflate level gets its own archive and its own check.
    for (auto dt : {kv::dtDeflateF, kv::dtDeflateN, kv::dtDeflateX}) {
        SCOPED_TRACE(dt);
        const fs::path a = dir / ("z" + std::to_string(dt) + ".bh");
        Options o;
        o.deflate = dt;
        // The small limits put b.txt, at M + 17 bytes, above the whole-file limit and across nine
        // 128 KiB pieces.
        o.inMemoryLimit = 256 * K;
        o.pieceSize = 128 * K;
        ASSERT_EQ(Write(a, o), 2);
        for (const Raw& r : Entries(ReadFile(a))) {
            SCOPED_TRACE(r.name);
            // Every entry here is non-empty text, so each must be method 8.
            EXPECT_EQ(r.method, 8);
            // Flag bits 1 and 2 carry the level: F sets 4, X sets 2 and N sets neither.
            EXPECT_EQ(r.flags & 6, dt == kv::dtDeflateF ? 4 : dt == kv::dtDeflateX ? 2 : 0);
            // The output buffer is exactly the unpacked size from the header, so a stream that
            // decodes to more bytes cannot reach Z_STREAM_END.
            std::string out(r.unpack, '\0');
            z_stream z{};
            // A window of -15 tells zlib to expect raw deflate, with no zlib header or trailer.
            inflateInit2(&z, -15);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(r.data.data()));
            z.avail_in = static_cast<uInt>(r.data.size());
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            // With Z_FINISH, one call must inflate the whole stream.
            EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
            // No bytes may follow the end of the stream within the packed data.
            EXPECT_EQ(z.avail_in, 0u);
            inflateEnd(&z);
            EXPECT_TRUE(out == files[r.name]);
            // The header CRC must equal zlib's CRC-32 of the inflated bytes.
            EXPECT_EQ(r.crc, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data()),
                                                              static_cast<uInt>(out.size()))));
        }
    }
}

// A method-8 entry is a ZIP entry under another header: wrapped in ZIP
// records, unzip reads it, enciphered or not.
TEST_F(BhWriter, DeflateEntriesOpenWithUnzip) {
    KV_REQUIRE_PROGRAM("unzip");
    Put("doc.txt", Text(200 * K, 13));
    // 20 MiB goes beyond the default whole-file limit, so the piece path is also checked against
    // unzip.
    Put("big.txt", Text(20 * M, 14));
    for (const std::string password : {"", "Zip-Pass"}) {
        SCOPED_TRACE(password);
        const fs::path a = dir / ("w" + password + ".bh");
        Options o;
        o.password = password;
        ASSERT_EQ(Write(a, o), 2);
        for (const Raw& r : Entries(ReadFile(a))) {
            SCOPED_TRACE(r.name);
            ASSERT_EQ(r.method, 8);
            // Builds a ZIP of one entry around the BH data: a local header, a central header and
            // an end record, with Le appending each field at the width given.
            std::string local = "PK\x03\x04", central = "PK\x01\x02";
            Le(local, 20, 2);
            // The low three BH flag bits are taken as they are as the ZIP flag word, including the
            // bit unzip reads as enciphered.
            Le(local, r.flags & 7, 2);
            Le(local, 8, 2);
            Le(local, r.dos, 4);
            Le(local, r.crc, 4);
            Le(local, r.pack, 4);
            Le(local, r.unpack, 4);
            Le(local, r.name.size(), 2);
            // No extra field, so the data follow the name directly.
            Le(local, 0, 2);
            local += r.name + r.data;
            Le(central, 20, 2);
            // The 26 bytes after the local signature (version needed through extra length) are the
            // same fields the central header holds next.
            central += local.substr(4, 26);
            Le(central, 0, 2);  // comment
            Le(central, 0, 2);  // disk
            Le(central, 0, 2);  // internal
            Le(central, 0x20, 4);
            // The local header starts at offset 0 of the file.
            Le(central, 0, 4);  // offset
            central += r.name;
            std::string end = "PK\x05\x06";
            // Four zero bytes fill both disk-number fields; one entry is on this disk and one in
            // all.
            Le(end, 0, 4);
            Le(end, 1, 2);
            Le(end, 1, 2);
            Le(end, central.size(), 4);
            // The central directory begins right after the local record.
            Le(end, local.size(), 4);
            Le(end, 0, 2);
            WriteFile(dir / "w.zip", local + central + end);
            // -p writes the entry to standard output, so run.out can be compared with the content.
            std::vector<std::string> args = {"unzip", "-p"};
            if (!password.empty()) args.insert(args.end(), {"-P", password});
            args.insert(args.end(), {(dir / "w.zip").string(), r.name});
            const RunResult run = kvtest::Run(args);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_TRUE(run.out == files[r.name]);
        }
    }
}

// Method-3 data are the blocks of LHA's -lh6- method: under an LHA header
// with the CRC-16 lhasa wants, lhasa tests them good.
TEST_F(BhWriter, FusedDataPassLhasa) {
    // The test is skipped where no lha program is installed.
    KV_REQUIRE_PROGRAM("lha");
    Put("a.txt", Text(700 * K, 15));
    // Files of 700 KiB and 3 MiB give data of more than one coder block.
    Put("b.txt", Text(3 * M, 16));
    const fs::path a = dir / "f.bh";
    Options o;
    o.method = kv::cmFuse;
    ASSERT_EQ(Write(a, o), 2);
    std::string lzh;
    for (const Raw& r : Entries(ReadFile(a))) {
        ASSERT_EQ(r.method, 3) << r.name;
        // CRC-16 of the original content, computed bit by bit from 0, one byte at a time.
        std::uint16_t crc16 = 0;
        for (unsigned char b : files[r.name]) {
            crc16 ^= b;
            for (int k = 0; k < 8; ++k) crc16 = (crc16 & 1) ? static_cast<std::uint16_t>((crc16 >> 1) ^ 0xA001) : crc16 >> 1;
        }
        // A header for one entry: method id, packed size, original size, time, then three single
        // bytes. The name and the CRC-16 follow.
        std::string b = "-lh6-";
        Le(b, r.pack, 4);
        Le(b, r.unpack, 4);
        Le(b, r.dos, 4);
        b.push_back(0x20);
        b.push_back(0);
        b.push_back(static_cast<char>(r.name.size()));
        b += r.name;
        Le(b, crc16, 2);
        // The checksum is the sum of the header bytes after the size and checksum bytes, kept to
        // its low 8 bits.
        unsigned sum = 0;
        for (unsigned char c : b) sum += c;
        // The header length goes in a single byte, which holds here because the names are short.
        lzh.push_back(static_cast<char>(b.size()));
        lzh.push_back(static_cast<char>(sum & 0xFF));
        lzh += b + r.data;
    }
    // A zero byte where the next header length would be ends the archive.
    lzh.push_back('\0');
    WriteFile(dir / "f.lzh", lzh);
    const RunResult run = kvtest::Run({"lha", "-t", (dir / "f.lzh").string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

}  // namespace
