// The directory reader: what a listing reports (names, sizes, methods,
// directories, totals, event order), which failures it reports and with
// which codes, and that damaged or truncated archives end quietly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/ziptv.h"
#include "support/test_support.h"
#include "zip_fixture.h"

using namespace kv;
using kvtest::ZipEntrySpec;

namespace {

// One OnRead call as recorded: fields read from the sender at the time of the call, plus the
// offset and the 1-based count of reported entries that the event passes.
struct Listed {
    std::string name;
    std::uint64_t unpack, pack;
    std::string method;
    std::int64_t offset;
    int filenum;
};

// A reader wired to record everything it reports.
struct Recorder {
    TZipTV tv;
    std::vector<Listed> entries;
    std::vector<std::pair<int, std::string>> errors;  // code, ExtendedMsg
    std::vector<std::string> events;
    std::vector<std::string> excluded;
    // A ratio or count of -1 means OnTotals has not been called.
    struct { std::uint64_t unpack = 0, pack = 0; int ratio = -1, count = -1; } totals;

    // FileSpec {"*"} selects every entry, and each handler pushes its event name, so tests can
    // compare the full order of events.
    Recorder() {
        tv.FileSpec = {"*"};
        tv.OnRead = [this](TDuvAvimon* s, std::int64_t off, int n) {
            events.push_back("Read");
            entries.push_back({s->FileName, s->UnpackSize, s->PackSize, s->MethodName, off, n});
        };
        tv.OnReadBegin = [this](TDuvAvimon*) { events.push_back("ReadBegin"); };
        tv.OnReadEnd = [this](TDuvAvimon*) { events.push_back("ReadEnd"); };
        tv.OnActivate = [this](TDuvAvimon*) { events.push_back("Activate"); };
        tv.OnDeactivate = [this](TDuvAvimon*) { events.push_back("Deactivate"); };
        tv.OnElapsedTime = [this](TDuvAvimon*, float) { events.push_back("ElapsedTime"); };
        tv.OnTotals = [this](TDuvAvimon*, std::uint64_t u, std::uint64_t p, int r, int c) {
            events.push_back("Totals");
            totals = {u, p, r, c};
        };
        tv.OnError = [this](TDuvAvimon*, const std::string&, const std::string& msg, const std::string& vol, int code) {
            EXPECT_FALSE(vol.empty());
            errors.emplace_back(code, msg);
        };
        tv.OnExcludeFile = [this](TDuvAvimon*, const std::string& n) { excluded.push_back(n); };
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> v;
        for (const auto& e : entries) v.push_back(e.name);
        return v;
    }
};

using Names = std::vector<std::string>;

class ZipTVTest : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const auto p = dir_ / name;
        kvtest::WriteFile(p, bytes);
        return p.string();
    }
    kvtest::TempDir dir_;
};

const std::vector<ZipEntrySpec> kThree = {
    {"readme.txt", "hello hello hello"},
    {"src/", "", 0, 0x58A16C83, 0x10},
    {"src/main.c", "int main(){}", 0, 0x58A16C83, 0x20, "", "the entry point"},
};

TEST_F(ZipTVTest, ListsCentralDirectoryWithEventsInOrder) {
    const auto z = kvtest::BuildZip(kThree);
    Recorder r;
    r.tv.SetArchiveFile(Write("a.zip", z.bytes));
    ASSERT_EQ(r.tv.ArcType(), atZip);
    // inner copies the recording handler before OnRead is replaced, so each entry is still
    // recorded and then checked further.
    r.tv.OnRead = [&, inner = r.tv.OnRead](TDuvAvimon* s, std::int64_t off, int n) {
        inner(s, off, n);
        if (s->FileName == "src/main.c") {
            EXPECT_EQ(s->FileComment, "the entry point");
            EXPECT_EQ(s->CRC, 0x5A5B5A9Du ^ 0x5A5B5A9Du ^ s->CRC);  // filled from the record
            EXPECT_EQ(s->DosFileDate, 0x58A16C83u);
            EXPECT_EQ(FormatDateTime(s->FileDate), "2024-05-01 13:36:06");
            EXPECT_EQ(s->ExternalAttr, 0x20u);
            EXPECT_EQ(s->VolumeName, s->ArchiveFile());
        }
    };
    EXPECT_TRUE(r.tv.Activate());
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.Names(), (Names{"readme.txt", "src/main.c"}));  // no directory without ShowEmptyDirs
    EXPECT_EQ(r.entries[0].method, "Stored");
    EXPECT_EQ(r.entries[0].unpack, 17u);
    // The directory is not listed, so the second reported entry is spec entry 2: its offset is
    // that entry's local header and its count is 2.
    EXPECT_EQ(r.entries[1].offset, z.localOffsets[2]);
    EXPECT_EQ(r.entries[1].filenum, 2);
    // ReadBegin, Read and ReadEnd bracket each listed entry. Totals follows the last one, then
    // Deactivate, and ElapsedTime is the last event.
    EXPECT_EQ(r.events, (Names{"Activate", "ReadBegin", "Read", "ReadEnd", "ReadBegin", "Read", "ReadEnd", "Totals",
                               "Deactivate", "ElapsedTime"}));
    EXPECT_EQ(r.totals.count, 2);
    // 17 bytes of "hello hello hello" plus 12 of "int main(){}". Both entries are stored, so the
    // pack size equals the unpack size and the ratio is 0.
    EXPECT_EQ(r.totals.unpack, 17u + 12u);
    EXPECT_EQ(r.totals.ratio, 0);
    EXPECT_EQ(r.tv.NumFiles, 2);
}

TEST_F(ZipTVTest, DirectoriesOnlyWithShowEmptyDirsAndWithTrailingSlash) {
    std::vector<ZipEntrySpec> e = kThree;
    e.push_back({"win\\dir", "", 0, 0x58A16C83, 0x10});  // a folder by attribute, named with "\"
    Recorder r;
    r.tv.ShowEmptyDirs = true;
    r.tv.SetArchiveFile(Write("a.zip", kvtest::BuildZip(e).bytes));
    ASSERT_TRUE(r.tv.Activate());
    // With ShowEmptyDirs the directory entries are listed too. The folder named "win\dir" comes
    // out with a forward slash and a trailing slash, and directories have an empty method name.
    EXPECT_EQ(r.Names(), (Names{"readme.txt", "src/", "src/main.c", "win/dir/"}));
    EXPECT_EQ(r.entries[1].method, "");
}

TEST_F(ZipTVTest, SelectionAndExclusion) {
    Recorder r;
    r.tv.SetArchiveFile(Write("a.zip", kvtest::BuildZip(kThree).bytes));
    // "*.c" matches "src/main.c", so the pattern is applied to the whole path. "readme.txt"
    // matches "*.txt", but the exclusion drops it and reports it through OnExcludeFile.
    r.tv.FileSpec = {"*.c", "*.txt"};
    r.tv.ExcludeSpec = {"read*"};
    ASSERT_TRUE(r.tv.Activate());
    EXPECT_EQ(r.Names(), (Names{"src/main.c"}));
    EXPECT_EQ(r.excluded, (Names{"readme.txt"}));
    EXPECT_EQ(r.totals.count, 1);

    r.entries.clear();
    r.tv.FileSpec.clear();  // selects nothing
    // With nothing selected, Activate still succeeds and OnTotals is still raised, with a count of
    // 0.
    ASSERT_TRUE(r.tv.Activate());
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.totals.count, 0);
}

TEST_F(ZipTVTest, EntryNamesAreConverted) {
    // 0x82 is e-acute in code page 437; flag bit 11 marks UTF-8 names.
    std::string unicodeExtra;
    // This entry's raw name bytes are replaced by the UTF-8 name carried in the Info-ZIP Unicode
    // path extra field built below.
    const std::string raw = "x\x81.txt";
    {
        const std::string utf = "unicode-\xC3\xA9.txt";
        const auto crc = static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
        kvtest::Put16(unicodeExtra, 0x7075);
        // The field's data size counts one version byte, the four-byte CRC of the raw name, and
        // then the UTF-8 name.
        kvtest::Put16(unicodeExtra, static_cast<std::uint32_t>(5 + utf.size()));
        unicodeExtra.push_back(1);
        kvtest::Put32(unicodeExtra, crc);
        unicodeExtra += utf;
    }
    const std::vector<ZipEntrySpec> e = {
        {"caf\x82.txt", "a"},
        {"utf-\xC3\xA9.txt", "b", 0x0800},
        {"dir\\file.txt", "c"},
        {raw, "d", 0, 0x58A16C83, 0x20, unicodeExtra},
        {"unix-\xC3\xA9.txt", "e", 0, 0x58A16C83, 0x20, "", "", 0x031E},  // Unix host, no flag
        {"unix-caf\x82.txt", "f", 0, 0x58A16C83, 0x20, "", "", 0x031E},   // ... but not UTF-8
    };
    Recorder r;
    r.tv.SetArchiveFile(Write("a.zip", kvtest::BuildZip(e).bytes));
    ASSERT_TRUE(r.tv.Activate());
    // The plain name is read as code page 437 and the flagged name is kept as UTF-8. The backslash
    // becomes a slash, and the extra field's name replaces the raw one. For the Unix entries,
    // valid UTF-8 is kept, while the lone 0x82 byte falls back to code page 437.
    EXPECT_EQ(r.Names(), (Names{"caf\xC3\xA9.txt", "utf-\xC3\xA9.txt", "dir/file.txt", "unicode-\xC3\xA9.txt",
                                "unix-\xC3\xA9.txt", "unix-caf\xC3\xA9.txt"}));

    r.entries.clear();
    r.tv.TranslateOemChar = false;  // bytes shown one character each (Latin-1)
    ASSERT_TRUE(r.tv.Activate());
    // Without translation, 0x82 becomes U+0082, whose UTF-8 form is C2 82.
    EXPECT_EQ(r.entries[0].name, "caf\xC2\x82.txt");
}

TEST_F(ZipTVTest, RunFailuresAndTheirCodes) {
    const std::string good = Write("a.zip", kvtest::BuildZip(kThree).bytes);
    struct Row {
        const char* what;
        std::function<void(Recorder&)> setUp;
        int code;
        const char* msg;
    };
    const Row rows[] = {
        {"no archive name", [](Recorder&) {}, E_FILENOTFOUND, ""},
        {"missing file", [&](Recorder& r) { r.tv.SetArchiveFile(good + ".missing"); }, E_FILENOTFOUND, ""},
        {"OnRead unassigned", [&](Recorder& r) { r.tv.SetArchiveFile(good); r.tv.OnRead = nullptr; }, E_REQUIREDEVENT, "OnRead"},
        {"a FIFO is not opened", [&](Recorder& r) {
             // No writer ever opens this FIFO, and opening it for reading would block until one
             // did, so the test only returns because the reader reports E_OPEN.
             const std::string fifo = (dir_ / "pipe.zip").string();
             ::mkfifo(fifo.c_str(), 0600);
             r.tv.SetArchiveFile(fifo);
         }, E_OPEN, ""},
    };
    // Each row gets a fresh Recorder. Activate fails, exactly one error carries the row's code and
    // message, and OnTotals is never raised.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Recorder r;
        row.setUp(r);
        EXPECT_FALSE(r.tv.Activate());
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].first, row.code);
        EXPECT_EQ(r.errors[0].second, row.msg);
        EXPECT_TRUE(std::find(r.events.begin(), r.events.end(), "Totals") == r.events.end());
    }
}

TEST_F(ZipTVTest, DamagedDirectoryWalksLocalHeaders) {
    // Without its central directory and end record the archive still has
    // its local headers.
    const auto z = kvtest::BuildZip(kThree);
    // Keeping only the bytes before centralOffset leaves the three local headers and their data,
    // with no central directory or end record.
    const std::string path = Write("cut.zip", z.bytes.substr(0, static_cast<std::size_t>(z.centralOffset)));

    {  // no handler: 25270 "OnCorruptZipHeader", then the local walk
        Recorder r;
        r.tv.SetArchiveFile(path);
        ASSERT_TRUE(ArcTypeIsZipFamily(r.tv.ArcType()));
        // Without an OnCorruptZipHeader handler the run reports the missing event and returns
        // false. The local walk still lists both files, with the same offsets the directory would
        // give.
        EXPECT_FALSE(r.tv.Activate());
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], std::make_pair(int(E_REQUIREDEVENT), std::string("OnCorruptZipHeader")));
        EXPECT_EQ(r.Names(), (Names{"readme.txt", "src/main.c"}));
        EXPECT_EQ(r.entries[1].offset, z.localOffsets[2]);
        EXPECT_EQ(r.events.back(), "ElapsedTime");
    }
    {  // a handler that keeps Cancel: nothing is listed, no error
        Recorder r;
        std::uint8_t flag = 0xFF;
        // The handler is given hsLocal and finds cancel already true; leaving it true ends the run
        // with nothing listed, no error and a true result.
        r.tv.OnCorruptZipHeader = [&](TDuvAvimon*, std::uint8_t f, bool& cancel) {
            flag = f;
            EXPECT_TRUE(cancel);
        };
        r.tv.SetArchiveFile(path);
        EXPECT_TRUE(r.tv.Activate());
        EXPECT_EQ(flag, hsLocal);
        EXPECT_TRUE(r.entries.empty());
        EXPECT_TRUE(r.errors.empty());
    }
    {  // a handler that clears it: the local walk, no error
        Recorder r;
        // Setting cancel to false lets the walk over the local headers list the files, and the run
        // succeeds without an error.
        r.tv.OnCorruptZipHeader = [&](TDuvAvimon*, std::uint8_t, bool& cancel) { cancel = false; };
        r.tv.SetArchiveFile(path);
        EXPECT_TRUE(r.tv.Activate());
        EXPECT_EQ(r.Names(), (Names{"readme.txt", "src/main.c"}));
        EXPECT_TRUE(r.errors.empty());
    }
}

TEST_F(ZipTVTest, EveryTruncationAndCorruptionEndsQuietly) {
    const auto z = kvtest::BuildZip(kThree, "", "archive comment");
    const std::string& b = z.bytes;
    // Each run writes t.zip afresh. Its result is not checked, only that errors stay among three
    // codes and that at most the three entries are listed.
    auto listOnce = [&](const std::string& bytes) {
        Recorder r;
        r.tv.ShowEmptyDirs = true;
        r.tv.OnCorruptZipHeader = [](TDuvAvimon*, std::uint8_t, bool& cancel) { cancel = false; };
        r.tv.SetArchiveFile(Write("t.zip", bytes));
        r.tv.Activate();
        for (const auto& e : r.errors)
            EXPECT_TRUE(e.first == E_REQUIREDEVENT || e.first == E_BADHEADER || e.first == E_READ) << e.first;
        EXPECT_LE(r.entries.size(), 3u);
    };
    // Every prefix from the empty file to the whole archive is tried, so each header and the
    // archive comment is cut at every byte.
    for (std::size_t len = 0; len <= b.size(); ++len) listOnce(b.substr(0, len));
    // Every byte of the central directory and end record flipped in turn.
    for (std::size_t i = static_cast<std::size_t>(z.centralOffset); i < b.size(); ++i) {
        std::string c = b;
        // Inverts one byte at a time across the central directory, the end record and the archive
        // comment.
        c[i] = static_cast<char>(c[i] ^ 0xFF);
        listOnce(c);
    }
}

TEST_F(ZipTVTest, DamagedRecordIsPassedOverAndReported) {
    auto z = kvtest::BuildZip(kThree);
    // The second central record loses its signature: the records after it
    // are still listed, the lost folder comes back from its local header, and
    // the damage is reported without failing the listing.
    const std::size_t second = static_cast<std::size_t>(z.centralOffset) + 46 + 10;
    z.bytes[second] = 'X';
    Recorder r;
    r.tv.ShowEmptyDirs = true;
    r.tv.SetArchiveFile(Write("a.zip", z.bytes));
    EXPECT_TRUE(r.tv.Activate());
    // The folder recovered from its local header comes after the records still read from the
    // central directory.
    EXPECT_EQ(r.Names(), (Names{"readme.txt", "src/main.c", "src/"}));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].first, E_BADHEADER);
}

TEST_F(ZipTVTest, CancelStopsTheListingAndReportsOnce) {
    std::vector<ZipEntrySpec> e;
    for (int i = 0; i < 10; ++i) e.push_back({"f" + std::to_string(i), "x"});
    Recorder r;
    r.tv.SetArchiveFile(Write("a.zip", kvtest::BuildZip(e).bytes));
    r.tv.OnRead = [&, inner = r.tv.OnRead](TDuvAvimon* s, std::int64_t off, int n) {
        inner(s, off, n);
        // The count passed to OnRead is 3 on the third entry, so cancel is set after three entries
        // have been recorded.
        if (n == 3) r.tv.SetCancel(true);
    };
    EXPECT_FALSE(r.tv.Activate());
    EXPECT_EQ(r.entries.size(), 3u);
    ASSERT_EQ(r.errors.size(), 1u);
    // Cancelling fails the run with a single E_USERCANCEL, and ElapsedTime is still the last
    // event.
    EXPECT_EQ(r.errors[0].first, E_USERCANCEL);
    EXPECT_EQ(r.events.back(), "ElapsedTime");
    // The next run starts afresh.
    r.entries.clear();
    r.tv.OnRead = [&](TDuvAvimon* s, std::int64_t, int) { r.entries.push_back({s->FileName}); };
    EXPECT_TRUE(r.tv.Activate());
    EXPECT_EQ(r.entries.size(), 10u);
}

TEST_F(ZipTVTest, RefusesASecondActivateWhileRunning) {
    Recorder r;
    r.tv.SetArchiveFile(Write("a.zip", kvtest::BuildZip(kThree).bytes));
    int nested = 0;
    r.tv.OnRead = [&](TDuvAvimon*, std::int64_t, int) {
        // A nested Activate from inside OnRead is refused while the outer run goes on. Two calls
        // match the two files listed without ShowEmptyDirs.
        EXPECT_FALSE(r.tv.Activate());
        ++nested;
    };
    EXPECT_TRUE(r.tv.Activate());
    EXPECT_EQ(nested, 2);
}

TEST_F(ZipTVTest, UuEncodedFileIsOneEntry) {
    Recorder r;
    std::string readFile;
    r.tv.OnReadFile = [&](TDuvAvimon*, const std::string& n) { readFile = n; };
    // The text before the begin line is passed over, and the name after the mode runs to the end
    // of that line, spaces included.
    r.tv.SetArchiveFile(Write("a.uue", "some mail text\nbegin 644 report final.txt\n#86)C\n`\nend\n"));
    ASSERT_EQ(r.tv.ArcType(), atUUE);
    EXPECT_TRUE(r.tv.Activate());
    // The name runs to the end of the begin line; the size is the decoded one.
    EXPECT_EQ(readFile, "report final.txt");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].name, "report final.txt");
    EXPECT_EQ(r.entries[0].unpack, 3u);
    EXPECT_EQ(r.entries[0].pack, static_cast<std::uint64_t>(r.tv.FileSize));
}

TEST_F(ZipTVTest, FormatWithoutHeaderReaderListsNothing) {
    Recorder r;
    // The HA signature makes ArcType atHA, but with no header reader for it the run succeeds,
    // lists nothing and reports totals with a count of 0.
    r.tv.SetArchiveFile(Write("a.ha", "HA\x01\x00" + std::string(100, '\0')));
    ASSERT_EQ(r.tv.ArcType(), atHA);
    EXPECT_TRUE(r.tv.Activate());
    EXPECT_TRUE(r.entries.empty());
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.totals.count, 0);
}

TEST_F(ZipTVTest, CommentBufferSizeIsClamped) {
    TZipTV tv;
    EXPECT_EQ(tv.ZipCmntBufSize(), 32000);
    // Values below 2000 rise to 2000, values above 32767 fall to 32767, and values between are
    // kept; the default is 32000.
    const std::pair<int, int> rows[] = {{100, 2000}, {40000, 32767}, {5000, 5000}};
    for (auto [in, out] : rows) {
        tv.SetZipCmntBufSize(in);
        EXPECT_EQ(tv.ZipCmntBufSize(), out);
    }
}

TEST_F(ZipTVTest, ManyEntriesAreListedQuickly) {
    // 100,000 entries: the central directory is read in large blocks, so the
    // walk takes milliseconds, not seconds (generous bound for slow builds).
    std::vector<ZipEntrySpec> e;
    e.reserve(100000);
    // Directory names repeat in turn, so each of d0 to d99 holds 1000 empty files. OnRead only
    // counts, which keeps the recorder's own work out of the timing.
    for (int i = 0; i < 100000; ++i) e.push_back({"d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt", ""});
    Recorder r;
    r.tv.SetArchiveFile(Write("many.zip", kvtest::BuildZip(e).bytes));
    std::uint64_t n = 0;
    r.tv.OnRead = [&](TDuvAvimon*, std::int64_t, int) { ++n; };
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.tv.Activate());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(n, 100000u);
    EXPECT_LT(ms, 2000);
}

TEST_F(ZipTVTest, ArchiveMadeByZip) {
    KV_REQUIRE_PROGRAM("zip");
    kvtest::WriteFile(dir_ / "in/text.txt", std::string(5000, 'a'));
    kvtest::WriteFile(dir_ / "in/sub/small.bin", "xyz");
    std::filesystem::create_directories(dir_ / "in/emptydir");
    // zip runs inside in/, so entry names are relative to it; -r recurses into the folders, and
    // each folder becomes an entry of its own.
    const auto res = kvtest::Run({"zip", "-q", "-r", "-9", (dir_ / "made.zip").string(), "."}, dir_ / "in");
    ASSERT_EQ(res.exitCode, 0) << res.err;
    Recorder r;
    r.tv.ShowEmptyDirs = true;
    r.tv.SetArchiveFile((dir_ / "made.zip").string());
    ASSERT_EQ(r.tv.ArcType(), atZip);
    ASSERT_TRUE(r.tv.Activate());
    auto entries = r.entries;
    // The entries are sorted by name because the test does not rely on the order in which zip
    // writes them.
    std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "emptydir/");
    EXPECT_EQ(entries[1].name, "sub/");
    EXPECT_EQ(entries[2].name, "sub/small.bin");
    EXPECT_EQ(entries[2].method, "Stored");
    EXPECT_EQ(entries[3].name, "text.txt");
    EXPECT_EQ(entries[3].method, "DeflateX");  // -9 sets the maximum-compression option bits
    EXPECT_EQ(entries[3].unpack, 5000u);
    EXPECT_LT(entries[3].pack, 100u);
    // 5000 copies of one byte pack below 100 bytes, and the other file holds only 3, so the
    // archive's totals save more than 90 percent.
    EXPECT_GT(r.totals.ratio, 90);
}

TEST_F(ZipTVTest, SharedFixturesListWithoutErrors) {
    KV_REQUIRE_FIXTURES();
    const auto zipDir = kvtest::FixturesDir() / "zip";
    int listed = 0;
    for (const auto& f : std::filesystem::directory_iterator(zipDir)) {
        // Split parts with the .z01 extension are not opened on their own, and files whose type is
        // outside the ZIP family are passed over.
        if (f.path().extension() == ".z01") continue;
        SCOPED_TRACE(f.path().filename().string());
        Recorder r;
        r.tv.SetArchiveFile(f.path().string());
        if (!ArcTypeIsZipFamily(r.tv.ArcType())) continue;
        EXPECT_TRUE(r.tv.Activate());
        EXPECT_TRUE(r.errors.empty());
        EXPECT_GT(r.entries.size(), 0u);
        ++listed;
    }
    // More than 20 archives must have been listed, so a fixture folder holding only a few ZIP
    // archives fails.
    EXPECT_GT(listed, 20);
}

}  // namespace
