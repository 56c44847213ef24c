// The ZIP writer through its engine interface: what it chooses to write per
// file, the switches, the comment operations, and that failures leave the
// existing archive as it was with no temporary file behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <random>

#include "engine/crc32.h"
#include "engine/errors.h"
#include "engine/stream32.h"
#include "engine/trash.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_endrecord.h"
#include "formats/zip/zipwriter.h"
#include "support/test_support.h"

using namespace kvtest;
namespace zip = kv::zip;

namespace {

struct Entry {
    zip::DirEntry e;
    std::string data;     // plain, after decryption and inflation
    std::string raw;      // local header + name + extra + stored data
    std::int64_t localPos = 0;
};
using Entries = std::map<std::string, Entry>;

// Inflates a raw deflate stream (window bits -15, no zlib header or trailer, as ZIP entries carry
// it) through a 64 KiB buffer until inflate stops returning Z_OK. Anything but Z_STREAM_END at the
// end fails the test, so a truncated or corrupt stream is caught, while the bytes produced so far
// are still returned.
std::string Inflate(const std::string& in) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Only the part of the buffer that inflate filled is appended, which is sizeof buf minus
        // what is left in avail_out.
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

// Reads an archive back independently of the writer: end record, central
// directory, each entry's data (deciphered, inflated).
Entries ReadZip(const fs::path& p, const std::string& password = "") {
    Entries out;
    kv::TFileStream32 s(p.string(), kv::fmOpenRead);
    const std::int64_t size = s.Size();
    // The end record is found by searching back from the end of the file; ArchiveStart and
    // SfxAdjustment taken from it are used below to place the central directory and local headers.
    zip::EndSearch es = zip::SearchEndRecord(s, size);
    EXPECT_TRUE(es.HeaderState & kv::hsEnd) << p;
    // An archive whose entries were all deleted reads back as an empty map.
    if (es.End.TotalEntries == 0) return out;
    std::vector<zip::DirEntry> list;
    zip::WalkCentralDirectory(s, size, es.ArchiveStart, es.End.CentralSize, [&](const zip::DirEntry& e) {
        list.push_back(e);
        return true;
    });
    // The number of central records walked must equal the count the end record claims.
    EXPECT_EQ(list.size(), es.End.TotalEntries);
    for (const auto& e : list) {
        Entry en;
        en.e = e;
        // Local offsets from the central directory are corrected by the adjustment the end search
        // found for bytes in front of the archive.
        en.localPos = static_cast<std::int64_t>(e.LocalOffset) - es.SfxAdjustment;
        std::uint8_t h[30];
        s.SetPosition(en.localPos);
        s.ReadBuffer(h, 30);
        // With encrypted headers the 30-byte fixed local header is deciphered in place before its
        // signature and length fields are read.
        if (zip::ClassifySignature(h).Encrypted) zip::DecipherHeaderRecord(h, 30);
        EXPECT_EQ(zip::ClassifySignature(h).Kind, zip::SigKind::Local) << e.RawName;
        // Data follows the fixed header, the name and the extra field. For example, the name
        // "a.txt" with no extra field puts the data at localPos + 30 + 5 + 0 = localPos + 35.
        const std::int64_t dataPos = en.localPos + 30 + zip::Get16(h + 26) + zip::Get16(h + 28);
        // The compressed size comes from the central record and, for an encrypted entry, includes
        // the 12-byte encryption header that is stripped below.
        std::string data(e.CompressedSize, '\0');
        s.SetPosition(dataPos);
        if (!data.empty()) s.ReadBuffer(data.data(), static_cast<std::int64_t>(data.size()));
        // raw is read again from the file rather than taken from h, so it holds the header as
        // stored (still enciphered if it was) plus the still-enciphered data; tests compare it to
        // see that kept entries were copied byte for byte.
        en.raw.resize(static_cast<std::size_t>(dataPos - en.localPos));
        s.SetPosition(en.localPos);
        s.ReadBuffer(en.raw.data(), static_cast<std::int64_t>(en.raw.size()));
        en.raw += data;
        if (e.Encrypted()) {
            zip::ZipCipher keys;
            // CheckPassword reads the first 12 bytes of the data and sets up keys for the rest,
            // which are then deciphered in place once those 12 bytes are dropped.
            EXPECT_TRUE(zip::CheckPassword(password, reinterpret_cast<const std::uint8_t*>(data.data()), e.Flags,
                                           e.DosDate, e.Crc, keys))
                << e.RawName;
            data.erase(0, 12);
            keys.Decipher(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
        }
        // Method 8 is deflate; every other method is taken to be stored data.
        en.data = e.Method == 8 ? Inflate(data) : data;
        // Each entry's CRC is checked against its plain data, so a wrong password or a bad inflate
        // also shows up here.
        EXPECT_EQ(kv::Crc32(en.data.data(), en.data.size()), e.Crc) << e.RawName;
        out[e.RawName] = std::move(en);
    }
    return out;
}

// Incompressible bytes that depend only on n and seed, so a test can rebuild the expected content,
// e.g. Random(300, 2) at the check after encryption.
std::string Random(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Compressible numbered lines cut to exactly n bytes; the same n always gives the same string.
std::string Text(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of some text\n";
    s.resize(n);
    return s;
}

// Names of the files in a folder (to see that nothing was left behind).
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> v;
    // Sorted so the comparison with an expected list does not depend on the order the directory is
    // read in.
    for (auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// Each test gets a fresh temporary directory; errors collects every code passed to OnError by the
// writers set up through Setup.
class ZipWriter : public ::testing::Test {
protected:
    TempDir dir;
    fs::path src() const { return dir / "src"; }
    fs::path arc() const { return dir / "out" / "a.zip"; }
    fs::path tmp() const { return dir / "tmp"; }
    std::vector<int> errors;

    // out and tmp must exist up front: arc() lives in out, and ExpectUntouched lists both folders.
    void SetUp() override {
        fs::create_directories(dir / "out");
        fs::create_directories(tmp());
    }
    // A writer on arc() that stores names relative to src().
    void Setup(kv::TZip& z, std::vector<std::string> masks, kv::TSwitch sw = kv::swAdd) {
        z.SetArchiveFile(arc().string());
        z.Switch = sw;
        z.StoredDirNames = kv::sdRelative;
        z.TempDir = tmp().string();
        // Masks are joined to src(); the delete tests replace FileSpec afterwards with plain
        // archive names.
        for (auto& m : masks) z.FileSpec.push_back((src() / m).string());
        z.OnError = [this](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
            errors.push_back(code);
        };
        // Every replace question is answered yes, so existing entries are overwritten without a
        // rename.
        z.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                             std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = true; };
    }
    int Add(std::vector<std::string> masks, kv::TSwitch sw = kv::swAdd) {
        kv::TZip z;
        Setup(z, masks, sw);
        // Returns the count Compress reports, compared by the tests with the number of files
        // expected to change.
        return z.Compress();
    }
};

TEST_F(ZipWriter, ChoosesMethodPerFileAndLevel) {
    WriteFile(src() / "text.txt", Text(100));
    WriteFile(src() / "noise.bin", Random(100, 1));
    WriteFile(src() / "inner.zip", Text(5000));
    WriteFile(src() / "big.txt", Text(300000));
    WriteFile(src() / "empty", "");
    struct Case {
        kv::TDeflateType type;
        std::uint16_t flagBits;
    } cases[] = {{kv::dtDeflateS, 0}, {kv::dtDeflateF, 4}, {kv::dtDeflateN, 0}, {kv::dtDeflateX, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        fs::remove(arc());
        kv::TZip z;
        Setup(z, {"*"});
        z.DeflateType = c.type;
        ASSERT_EQ(z.Compress(), 5);
        Entries got = ReadZip(arc());
        ASSERT_EQ(got.size(), 5u);
        const bool deflating = c.type != kv::dtDeflateS;
        EXPECT_EQ(got["text.txt"].e.Method, deflating ? 8 : 0);
        EXPECT_EQ(got["big.txt"].e.Method, deflating ? 8 : 0);
        // Only big.txt is checked for flag bits, since its 300000 bytes are certain to be deflated
        // at every deflating level.
        if (deflating) EXPECT_EQ(got["big.txt"].e.Flags & 6, c.flagBits);
        EXPECT_EQ(got["noise.bin"].e.Method, 0);  // deflating would not make it smaller
        EXPECT_EQ(got["inner.zip"].e.Method, 0);  // StoreFilesOfType
        EXPECT_EQ(got["empty"].e.Method, 0);
        EXPECT_EQ(got["empty"].e.Crc, 0u);
        EXPECT_EQ(got["big.txt"].data, Text(300000));
        EXPECT_EQ(got["big.txt"].e.VersionMadeBy >> 8, 3);  // Unix: the mode is kept
        struct stat st;
        ::stat((src() / "big.txt").c_str(), &st);
        // The upper 16 bits of the external attributes must hold the file's full st_mode.
        EXPECT_EQ(got["big.txt"].e.ExternalAttr >> 16, st.st_mode);
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(ZipWriter, StreamsBigFilesInPiecesThatFormOneStream) {
    // Above the in-memory limit the file is deflated in parallel pieces.
    std::string data = Text(3 << 20) + Random(1 << 20, 5) + Text(2 << 20);
    WriteFile(src() / "big.txt", data);
    for (const char* pw : {"", "secret"}) {
        fs::remove(arc());
        kv::TZip z;
        Setup(z, {"big.txt"});
        z.InMemoryLimit = 1 << 20;
        if (*pw) {
            z.EncryptionMethod = kv::emZIP_v2;
            z.Password = pw;
        }
        ASSERT_EQ(z.Compress(), 1);
        Entries got = ReadZip(arc(), pw);
        EXPECT_EQ(got["big.txt"].data, data);
        // The whole entry must still shrink: the text parts deflate well enough to outweigh the
        // incompressible MiB.
        EXPECT_LT(got["big.txt"].e.CompressedSize, data.size());
    }
}

TEST_F(ZipWriter, EncryptsWithCheckByteAndHeaderCipher) {
    WriteFile(src() / "a.txt", Text(5000));
    WriteFile(src() / "b.bin", Random(300, 2));
    WriteFile(src() / "e", "");
    kv::TZip z;
    Setup(z, {"*"});
    z.EncryptionMethod = kv::emZIP_v2;
    z.Password = "pw";
    // With EncryptHeaders the local header is enciphered too, which ReadZip undoes before reading
    // it.
    z.EncryptHeaders = true;
    ASSERT_EQ(z.Compress(), 3);
    // ReadZip checks the password against byte 11 = CRC >> 24 of each entry.
    Entries got = ReadZip(arc(), "pw");
    EXPECT_EQ(got["a.txt"].data, Text(5000));
    EXPECT_EQ(got["b.bin"].data, Random(300, 2));
    EXPECT_TRUE(got["a.txt"].e.Encrypted());
    EXPECT_TRUE(got["a.txt"].e.HeaderEncrypted);
    EXPECT_FALSE(got["e"].e.Encrypted());  // empty files are never enciphered
    EXPECT_EQ(kvtest::ReadFile(arc()).find("a.txt"), std::string::npos);  // names hidden
}

TEST_F(ZipWriter, RefreshReplacesOlderEntriesInPlaceAndAddsNothing) {
    WriteFile(src() / "a.txt", "old a");
    WriteFile(src() / "b.txt", "old b");
    WriteFile(src() / "c.txt", "old c");
    ASSERT_EQ(Add({"*"}), 3);
    const auto before = ReadZip(arc());
    WriteFile(src() / "b.txt", "new b, longer");
    // b.txt is made one hour newer than a.txt so the refresh sees it as changed; d.txt is not in
    // the archive, so a refresh must not add it, and the count stays 1.
    fs::last_write_time(src() / "b.txt", fs::last_write_time(src() / "a.txt") + std::chrono::hours(1));
    WriteFile(src() / "d.txt", "not in the archive");
    ASSERT_EQ(Add({"*"}, kv::swRefresh), 1);
    auto after = ReadZip(arc());
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after["b.txt"].data, "new b, longer");
    // Equal raw bytes show that the entries left alone were copied unchanged, header included.
    EXPECT_EQ(after["a.txt"].raw, before.at("a.txt").raw);
    EXPECT_EQ(after["c.txt"].raw, before.at("c.txt").raw);
    EXPECT_LT(after["b.txt"].localPos, after["c.txt"].localPos);  // same place in the order
}

TEST_F(ZipWriter, ReplaceRenameAndKeepAnswers) {
    WriteFile(src() / "a.txt", "first");
    ASSERT_EQ(Add({"a.txt"}), 1);
    WriteFile(src() / "a.txt", "second version");
    kv::TZip z;
    Setup(z, {"a.txt"});
    // Answering no to the replace question leads to the rename question, whose handler supplies a
    // new name and accepts it.
    z.OnReplaceFile = [](kv::TDuvAvimon*, const std::string&, const std::string&, kv::TDateTime, kv::TDateTime,
                         std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool& r) { r = false; };
    z.OnRenameDupeFile = [](kv::TDuvAvimon*, const std::string&, std::string& n, bool& r) {
        n = "a (2).txt";
        r = true;
    };
    ASSERT_EQ(z.Compress(), 1);
    auto got = ReadZip(arc());
    EXPECT_EQ(got["a.txt"].data, "first");
    EXPECT_EQ(got["a (2).txt"].data, "second version");
    // No handler for the rename question: the old entry stays, nothing changes.
    WriteFile(src() / "a.txt", "third");
    const std::string bytes = ReadFile(arc());
    kv::TZip k;
    Setup(k, {"a.txt"});
    k.OnReplaceFile = z.OnReplaceFile;
    EXPECT_EQ(k.Compress(), 0);
    EXPECT_EQ(ReadFile(arc()), bytes);
}

TEST_F(ZipWriter, DeleteKeepsOthersAndDeletingAllLeavesAnEmptyArchive) {
    WriteFile(src() / "a.txt", Text(1000));
    WriteFile(src() / "sub/b.txt", Text(2000));
    WriteFile(src() / "c.dat", "c");
    kv::TZip add;
    Setup(add, {"*"});
    add.RecurseDirs = true;
    ASSERT_EQ(add.Compress(), 3);
    auto before = ReadZip(arc());
    kv::TZip del;
    Setup(del, {}, kv::swDelete);
    del.FileSpec = {"*.txt"};
    int deleteEvents = 0;
    // count must run 1, 2 in order against a total of 2 matched entries.
    del.OnDeleteFile = [&](kv::TDuvAvimon*, const std::string&, int count, int total) {
        ++deleteEvents;
        EXPECT_EQ(total, 2);
        EXPECT_EQ(count, deleteEvents);
    };
    EXPECT_EQ(del.Compress(), 2);
    auto after = ReadZip(arc());
    ASSERT_EQ(after.size(), 1u);
    // Skipping the 30-byte fixed header compares the name, extra field and data of the entry that
    // was kept.
    EXPECT_EQ(after["c.dat"].raw.substr(30), before["c.dat"].raw.substr(30));
    del.FileSpec = {"*"};
    del.OnDeleteFile = nullptr;
    EXPECT_EQ(del.Compress(), 1);
    // With everything deleted only an end record without a comment remains, which is 22 bytes.
    EXPECT_EQ(fs::file_size(arc()), 22u);
    EXPECT_TRUE(ReadZip(arc()).empty());
}

TEST_F(ZipWriter, MoveDeletesStoredSourcesOnlyToTrashWhenAsked) {
    WriteFile(src() / "a.txt", "a");
    WriteFile(src() / "b.txt", "b");
    // Points the trash at a folder inside the test directory; it is unset again right after the
    // run.
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    kv::TZip z;
    Setup(z, {"*.txt"}, kv::swMove);
    z.DeleteOptions = kv::doAllowUndo;
    z.VerifyBeforeDelete = true;
    // b.txt is skipped by the OnBegin handler: it must stay on disk.
    z.OnBegin = [](kv::TDuvAvimon*, const std::string& name, int, bool& go) {
        // Answering go = false for b.txt leaves it out of the archive, so it must not be deleted
        // either.
        go = name.find("b.txt") == std::string::npos;
    };
    EXPECT_EQ(z.Compress(), 1);
    unsetenv("XDG_DATA_HOME");
    EXPECT_FALSE(fs::exists(src() / "a.txt"));
    EXPECT_TRUE(fs::exists(src() / "b.txt"));
    EXPECT_EQ(ReadFile(dir / "xdg/Trash/files/a.txt"), "a");
    const std::string info = ReadFile(dir / "xdg/Trash/info/a.txt.trashinfo");
    // The .trashinfo record must give the original path of the file that was moved.
    EXPECT_NE(info.find("Path=" + (src() / "a.txt").string()), std::string::npos) << info;
    EXPECT_EQ(ReadZip(arc()).count("b.txt"), 0u);
}

TEST_F(ZipWriter, MoveKeepsSourcesThatChangedAfterTheyWereStored) {
    WriteFile(src() / "a.txt", "a");
    WriteFile(src() / "b.txt", "b");
    kv::TZip z;
    Setup(z, {"*.txt"}, kv::swMove);
    z.DeleteOptions = kv::doFinal;
    z.VerifyBeforeDelete = true;
    // b.txt grows after it was stored: deleting it would lose the change.
    z.OnEnd = [this](kv::TDuvAvimon*, const std::string& name, bool) {
        // b.txt is rewritten after it was stored, so the check before deletion finds it changed.
        if (name.find("b.txt") != std::string::npos) WriteFile(src() / "b.txt", "b, and more");
    };
    EXPECT_EQ(z.Compress(), 2);
    // Both files were stored, but only a.txt was deleted; b.txt's new content stays on disk and
    // one error with the code checked below is reported.
    EXPECT_EQ(z.SourcesDeleted(), 1);
    EXPECT_FALSE(fs::exists(src() / "a.txt"));
    EXPECT_EQ(ReadFile(src() / "b.txt"), "b, and more");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 25180), 1);
}

TEST_F(ZipWriter, NamesDifferingInCaseAreTwoEntriesAndClashesAreSaid) {
    WriteFile(src() / "read.me", "lower");
    WriteFile(src() / "READ.ME", "upper");
    EXPECT_EQ(Add({"*"}), 2);
    const Entries e = ReadZip(arc());
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e.at("read.me").data, "lower");
    EXPECT_EQ(e.at("READ.ME").data, "upper");
    EXPECT_TRUE(errors.empty());

    // Two files that would be stored under one name: one is stored, the
    // other is reported, never silently dropped.
    WriteFile(dir / "one/same.txt", "one");
    WriteFile(dir / "two/same.txt", "two");
    kv::TZip z;
    Setup(z, {});
    z.SetArchiveFile((dir / "out" / "flat.zip").string());
    // With no directory names stored, both files map to same.txt, so the second cannot be stored
    // under its own name.
    z.StoredDirNames = kv::sdNone;
    z.FileSpec = {(dir / "one/same.txt").string(), (dir / "two/same.txt").string()};
    EXPECT_EQ(z.Compress(), 1);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 26800), 1);
}

TEST(Trash, NameCollisionsGetNumbers) {
    TempDir dir;
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    // The same file name is trashed three times; the first keeps its name and the later ones get a
    // number suffix.
    for (int i = 0; i < 3; ++i) {
        WriteFile(dir / "f x%.txt", std::to_string(i));
        ASSERT_TRUE(kv::MoveToTrash((dir / "f x%.txt").string()));
    }
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(ReadFile(dir / "xdg/Trash/files/f x%.txt"), "0");
    EXPECT_EQ(ReadFile(dir / "xdg/Trash/files/f x%.txt.3"), "2");
    // The trash info file holds the path with the space and the percent sign percent-encoded.
    EXPECT_NE(ReadFile(dir / "xdg/Trash/info/f x%.txt.2.trashinfo").find("f%20x%25.txt"), std::string::npos);
    // Trashing a file that does not exist reports failure.
    EXPECT_FALSE(kv::MoveToTrash((dir / "missing").string()));
}

TEST_F(ZipWriter, KeepsSelfExtractorStubAndComments) {
    WriteFile(src() / "a.txt", Text(3000));
    ASSERT_EQ(Add({"a.txt"}), 1);
    {
        kv::TZip c;
        c.SetArchiveFile(arc().string());
        c.SetArchiveComment("archive comment");
        // The archive comment is written into the end record without re-adding any entry.
        ASSERT_TRUE(c.RewriteComments());
        std::string got;
        ASSERT_TRUE(c.ReadArchiveComment(got));
        EXPECT_EQ(got, "archive comment");
    }
    // A stub glued in front, offsets left as they were (as copy /b does).
    const std::string stub = "MZ" + Random(5000, 3);
    WriteFile(arc(), stub + ReadFile(arc()));
    WriteFile(src() / "b.txt", "bee");
    ASSERT_EQ(Add({"b.txt"}), 1);
    const std::string bytes = ReadFile(arc());
    EXPECT_EQ(bytes.substr(0, stub.size()), stub);
    auto got = ReadZip(arc());  // offsets now point at the records themselves
    EXPECT_EQ(got["a.txt"].data, Text(3000));
    EXPECT_EQ(got["b.txt"].data, "bee");
    // a.txt's local header now starts right after the 5002-byte stub.
    EXPECT_EQ(got["a.txt"].localPos, static_cast<std::int64_t>(stub.size()));
    // The archive comment is still the last 15 bytes of the file, the length of "archive comment".
    EXPECT_EQ(bytes.substr(bytes.size() - 15), "archive comment");
}

// --- failures lose nothing ---------------------------------------------------------

class ZipWriterFailure : public ZipWriter {
protected:
    std::string original;
    // Each failure test starts from an archive holding keep.txt and two new sources: 200000 bytes
    // of text and 3 MiB of noise, both larger than the child's file size limit. errors is cleared
    // so only the failure's codes are seen.
    void SetUp() override {
        ZipWriter::SetUp();
        WriteFile(src() / "keep.txt", Text(10000));
        ASSERT_EQ(Add({"keep.txt"}), 1);
        original = ReadFile(arc());
        WriteFile(src() / "new1.txt", Text(200000));
        WriteFile(src() / "new2.bin", Random(3 << 20, 9));
        errors.clear();
    }
    // A failed run must leave the archive byte-identical, no file beside it in out, and nothing in
    // the temporary folder.
    void ExpectUntouched() {
        EXPECT_EQ(ReadFile(arc()), original);
        EXPECT_EQ(Listing(dir / "out"), std::vector<std::string>{"a.zip"});
        EXPECT_TRUE(Listing(tmp()).empty());
    }
};

TEST_F(ZipWriterFailure, WriteFailureInChildProcess) {
    // A file size limit makes the temporary archive's writes fail, as a full
    // disk does.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl{200000, 200000};
        setrlimit(RLIMIT_FSIZE, &rl);
        kv::TZip z;
        Setup(z, {"new*"});
        const int n = z.Compress();
        const bool reported = !errors.empty() && (errors[0] == kv::E_WRITE || errors[0] == kv::E_DISKFULL);
        // _exit ends the child without running the test framework's exit handlers; its status
        // carries the result to the parent.
        _exit(n == 0 && reported ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ExpectUntouched();
}

TEST_F(ZipWriterFailure, CancelMidRunAndInMemory) {
    for (auto method : {kv::cmTempFile, kv::cmInMemory}) {
        kv::TZip z;
        Setup(z, {"new*"});
        z.CompressionMethod = method;
        z.OnBegin = [](kv::TDuvAvimon* s, const std::string& name, int count, bool&) {
            // Cancelling from OnBegin of the second file aborts the run after some data was
            // already produced, with both the temp-file and the in-memory method.
            if (count == 2) s->SetCancel(true);
        };
        EXPECT_EQ(z.Compress(), 0);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), kv::E_USERCANCEL);
        ExpectUntouched();
    }
}

TEST_F(ZipWriterFailure, TempMoveRefusedAndNonZipTarget) {
    kv::TZip z;
    Setup(z, {"new*"});
    // Refusing the move of the temporary archive over the old one must leave the old archive in
    // place and the temporary file removed.
    z.OnTmpFileMoveBegin = [](kv::TDuvAvimon*, const std::string&, const std::string&, bool& cancel) {
        cancel = true;
    };
    EXPECT_EQ(z.Compress(), 0);
    ExpectUntouched();
    // A file that is not a ZIP archive is never replaced.
    original = Text(500);
    WriteFile(arc(), original);
    kv::TZip y;
    Setup(y, {"new*"});
    EXPECT_EQ(y.Compress(), 0);
    EXPECT_EQ(errors.back(), kv::E_INVALIDARC);
    ExpectUntouched();
}

TEST_F(ZipWriterFailure, VanishingSourcesAreLeftOut) {
    // A source that vanishes after the scan: that file is left out, the
    // rest is written; a refresh whose source vanished keeps the old entry.
    kv::TZip z;
    Setup(z, {"new*"});
    z.OnBegin = [this](kv::TDuvAvimon*, const std::string& name, int, bool&) {
        // new1.txt is removed after the scan found it, so opening it fails with E_OPEN while
        // new2.bin is still written.
        if (name.find("new1") != std::string::npos) fs::remove(src() / "new1.txt");
    };
    EXPECT_EQ(z.Compress(), 1);
    EXPECT_EQ(errors, std::vector<int>{kv::E_OPEN});
    auto got = ReadZip(arc());
    EXPECT_EQ(got.count("new1.txt"), 0u);
    EXPECT_EQ(got["new2.bin"].data, Random(3 << 20, 9));
    EXPECT_EQ(got["keep.txt"].data, Text(10000));

    // keep.txt is made two hours newer so the refresh selects it, then its source is removed from
    // OnBegin before it can be read.
    fs::last_write_time(src() / "keep.txt", fs::last_write_time(src() / "keep.txt") + std::chrono::hours(2));
    kv::TZip r;
    Setup(r, {"keep.txt"}, kv::swRefresh);
    r.OnBegin = [this](kv::TDuvAvimon*, const std::string&, int, bool&) { fs::remove(src() / "keep.txt"); };
    r.Compress();
    // The old entry survives with its content, and no temporary file is left behind.
    EXPECT_EQ(ReadZip(arc())["keep.txt"].data, Text(10000));
    EXPECT_TRUE(Listing(tmp()).empty());
}

}  // namespace
