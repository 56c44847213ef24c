// Reading tar, GZIP and compress files: header numbers and checksums, the
// walk's rules, the records Linux tar programs write, GZIP header fields and
// members, the compress decoder, and hostile or damaged input (nothing may
// land outside the target folder, every failure is reported, nothing hangs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats/codec/unlzw.h"
#include "formats/tar_gzip/gzip_stream.h"
#include "formats/tar_gzip/tar_walk.h"
#include "tar_test_util.h"

using namespace kvtest;
using namespace tartest;
namespace tar = kv::tar;

namespace {

// Views a string's bytes as uint8_t for the byte-pointer APIs; the string must outlive the
// pointer.
const std::uint8_t* U(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(TarFormat, Numbers) {
    struct Case {
        std::string field;
        std::int64_t want;  // -999: no number
    } cases[] = {
        {std::string("0000644\0", 8), 0644},
        {std::string("  644 \0\0", 8), 0644},
        {std::string("\0\0\0\0\0\0\0\0", 8), -999},
        {std::string("0012345\0", 8), 012345},
        {std::string("00000001234 ", 12), 01234},
        {std::string("9\0\0\0\0\0\0\0", 8), -999},
        // base-256: 8 GiB, and -1 as an mtime
        {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), std::int64_t{2} << 32},
        {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), -1},
        // does not fit 63 bits
        {std::string("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), -999},
        {std::string("77777777777777777777777", 23), -999},
    };
    // In base-256 the first byte's 0x80 flag is dropped and the rest is read big-endian: 0x02
    // followed by four zero bytes gives 2 << 32, 8 GiB, and all 0xFF bytes give -1; 0x80 followed
    // by eleven 0xFF bytes needs 88 bits, and 23 octal sevens need 69, so both are rejected.
    for (const auto& c : cases) {
        auto v = tar::ParseNumber(U(c.field), c.field.size());
        if (c.want == -999)
            EXPECT_FALSE(v.has_value()) << c.field;
        else
            EXPECT_EQ(v.value_or(-12345), c.want) << c.field;
    }
}

TEST(TarFormat, ChecksumForms) {
    // Header's checksum is accepted as written; the forms below are then written over it.
    std::string h = Header("a.txt", '0', 5);
    EXPECT_TRUE(tar::ChecksumMatches(U(h)));
    // Seven digits and a NUL, as this program's own older archives wrote it.
    unsigned sum = 0;
    // The checksum bytes count as eight spaces, 8 × 32 = 256, in every form.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32 : static_cast<std::uint8_t>(h[i]);
    char buf[9];
    // Seven digits and snprintf's NUL fill all eight bytes of the field.
    std::snprintf(buf, sizeof buf, "%07o", sum);
    std::memcpy(&h[148], buf, 8);
    EXPECT_TRUE(tar::ChecksumMatches(U(h)));
    // Signed sums of old programs, for a name with bytes above 127.
    std::string s = Header("\xe9t\xe9.txt", '0', 0);
    int ssum = 0;
    for (int i = 0; i < 512; ++i) ssum += (i >= 148 && i < 156) ? 32 : static_cast<std::int8_t>(s[i]);
    // Only six digits are copied; bytes 154 and 155 keep what Header wrote there.
    std::snprintf(buf, sizeof buf, "%06o", ssum);
    std::memcpy(&s[148], buf, 6);
    EXPECT_TRUE(tar::ChecksumMatches(U(s)));
    // Turning 'a' (0x61) into 0x60 lowers the sum by 1, so the stored sum no longer matches.
    h[0] ^= 1;
    EXPECT_FALSE(tar::ChecksumMatches(U(h)));
}

// What the walk reports for hand-made streams.
struct WalkResult {
    // Each entry as name:type:size, with >link appended when the entry has a link name.
    std::vector<std::string> names;
    std::vector<std::uint64_t> headerPos;
    tar::TWalkEnd end;
};
// Calls Next until it returns false, then End() tells why the walk stopped.
WalkResult Walk(const std::string& bytes) {
    tar::TMemorySource src(U(bytes), bytes.size());
    tar::TTarWalker w(src);
    tar::TTarEntry e;
    WalkResult r;
    while (w.Next(e)) {
        r.names.push_back(e.name + ":" + e.type + ":" + std::to_string(e.fileSize) + (e.linkName.empty() ? "" : ">" + e.linkName));
        r.headerPos.push_back(e.headerPos);
    }
    r.end = w.End();
    return r;
}

// Each pax record reads "<len> key=value\n", where len counts its own digits; the loop raises len
// until its digits plus the rest equal it: " path=x\n" is 8 bytes, len 9 gives "9" plus 8 = 9, so
// the record is "9 path=x\n".
std::string Pax(const std::vector<std::pair<std::string, std::string>>& recs, char type = 'x') {
    std::string body;
    for (const auto& [k, v] : recs) {
        std::string rec = " " + k + "=" + v + "\n";
        std::size_t len = rec.size() + 1;
        while (std::to_string(len).size() + rec.size() != len) ++len;
        body += std::to_string(len) + rec;
    }
    // The type picks the scope: 'x' applies to the next entry, 'g' to the whole archive.
    return Header("PaxHeader/x", type, body.size()) + Padded(body);
}

TEST(TarWalk, RecordsOfLinuxTarPrograms) {
    // 300 bytes is more than the 100-byte name field plus the 155-byte ustar prefix, so only a
    // long-name record can carry the name.
    const std::string longName(300, 'n');
    // The long-name ('L') and long-link ('K') records carry the name as data with its NUL, hence
    // the size of 300 + 1.
    std::string gnuLong = Header("././@LongLink", 'L', longName.size() + 1) + Padded(longName + '\0');
    std::string gnuLink = Header("././@LongLink", 'K', longName.size() + 1) + Padded(longName + '\0');
    std::string prefixed = Header("file.txt", '0', 0);
    // Offset 345 is the ustar prefix field; Reseal runs because the header was changed after
    // Header built it.
    std::memcpy(&prefixed[345], "some/prefix", 11);
    Reseal(prefixed);
    // Type NUL with a trailing slash; the expected listing shows it as type 5.
    std::string v7dir = Header("olddir/", '\0', 0);
    std::string dev = Header("dev/null", '3', 0), fifo = Header("pipe", '6', 0), label = Header("LABEL", 'V', 0);
    // Header's arguments as used here: name, type, size, mtime, mode, link. The 4096 bytes claimed
    // are not present, so the walker must not skip them: "next" follows at once.
    std::string staleHard = Header("h", '1', 4096, 1, 0644, "target");  // size of the target, no data
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> want;
    } cases[] = {
        {"ustar", Entry("a", "abc") + End(), {"a:0:3"}},
        {"GNU long name", gnuLong + Entry("short", "xy") + End(), {longName + ":0:2"}},
        {"GNU long link", gnuLink + Header("l", '2', 0, 1, 0777, "x") + End(), {"l:2:0>" + longName}},
        {"ustar prefix", prefixed + End(), {"some/prefix/file.txt:0:0"}},
        {"pax path, size, linkpath", Pax({{"path", longName}, {"size", "3"}}) + Header("cut", '0', 0) + Padded("xyz") + End(),
         {longName + ":0:3"}},
        {"pax global then local", Pax({{"mtime", "5"}}, 'g') + Entry("b", "") + End(), {"b:0:0"}},
        {"v7 folder by its slash", v7dir + End(), {"olddir/:5:0"}},
        {"devices, FIFOs listed by type, labels skipped", dev + fifo + label + End(), {"dev/null:3:0", "pipe:6:0"}},
        {"old hard link with a size and no data", staleHard + Entry("next", "1") + End(), {"h:1:0>target", "next:0:1"}},
        {"first block all zeros", std::string(10240, '\0'), {}},
        {"entry after the end marker (concatenated archives)", Entry("a", "1") + End() + Entry("b", "2") + End(),
         {"a:0:1", "b:0:1"}},
        {"no end marker", Entry("a", "1"), {"a:0:1"}},
    };
    // Every case, including the zeros-only stream and the one without an end marker, must end
    // Clean.
    for (const auto& c : cases) {
        const WalkResult r = Walk(c.bytes);
        EXPECT_EQ(r.names, c.want) << c.what;
        EXPECT_EQ(r.end, tar::TWalkEnd::Clean) << c.what;
    }
    // A 513-byte entry takes a header and two data blocks.
    const WalkResult r = Walk(Entry("big", std::string(513, 'x')) + Entry("next", "") + End());
    ASSERT_EQ(r.headerPos.size(), 2u);
    EXPECT_EQ(r.headerPos[1], 1536u);
    // pax times: fractions and negative values.
    tar::TMemorySource src(U(Pax({{"mtime", "-1.5"}}) + Entry("t", "") + End()), 0);
    (void)src;
    // Negative fractions round toward minus infinity, -1.5 to -2, while positive fractions are
    // dropped, 1700000000.999 to 1700000000.
    auto t = tar::ParsePaxTime("-1.5");
    EXPECT_EQ(t.value_or(0), -2);
    EXPECT_EQ(tar::ParsePaxTime("1700000000.999").value_or(0), 1700000000);
}

TEST(TarWalk, DamagedStreamsEndAndSayWhy) {
    std::string bad = Entry("a", "1") + Header("b", '0', 0);
    // The first header takes 512 bytes and its one data byte is padded to 512, so byte 1024 is the
    // first name byte of the second header.
    bad[512 + 512] ^= 0x55;  // second header's name: checksum wrong
    std::string garbageAfterEnd = Entry("a", "1") + End() + std::string(512, 'G');
    // A long-name record that claims 4 MiB and has only 512 bytes behind it.
    std::string hugeLongName = Header("././@LongLink", 'L', 4u << 20) + std::string(512, 'x');
    std::string hugeSize = Header("big", '0', 0);
    // Eleven octal sevens are 8^11 - 1 = 2^33 - 1 bytes, about 8 GiB, with one block of data
    // behind the header.
    std::memcpy(&hugeSize[124], "77777777777", 11);
    Reseal(hugeSize);
    struct Case {
        const char* what;
        std::string bytes;
        tar::TWalkEnd end;
        std::size_t entries;
    } cases[] = {
        {"bad checksum before any end marker", bad, tar::TWalkEnd::BadHeader, 1},
        {"garbage after the end marker", garbageAfterEnd, tar::TWalkEnd::Clean, 1},
        {"header cut in half", Entry("a", "1") + std::string(200, 'x'), tar::TWalkEnd::Truncated, 1},
        {"long name beyond any sense", hugeLongName, tar::TWalkEnd::Truncated, 0},
        {"size far beyond the data", hugeSize + std::string(512, 'd'), tar::TWalkEnd::Truncated, 1},
    };
    for (const auto& c : cases) {
        const WalkResult r = Walk(c.bytes);
        EXPECT_EQ(r.end, c.end) << c.what;
        // entries counts the names the walk returned before it stopped.
        EXPECT_EQ(r.names.size(), c.entries) << c.what;
    }
}

class TarExtract : public ::testing::Test {
protected:
    // Writes the bytes into the test's own TempDir and returns the path; a repeated name
    // overwrites the earlier file.
    fs::path Write(const std::string& name, const std::string& bytes) {
        WriteFile(dir_ / name, bytes);
        return dir_ / name;
    }
    TempDir dir_;
};

TEST_F(TarExtract, HostileNamesAndLinksStayInside) {
    // "outside" and "secret" sit beside the targets, and after every case neither may have
    // changed.
    fs::create_directories(dir_ / "outside");
    WriteFile(dir_ / "secret", "do not copy");
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> inside;  // what must exist below the target
        // A value below 0 means at least one error, of any code.
        int error;                        // expected among the errors (0: none)
    } cases[] = {
        {"climbing name", Entry("../../evil", "x") + Entry("ok", "1") + End(), {"ok"}, kv::E_INVALIDNAME},
        {"absolute name lands below", Entry("/etc/abs", "x") + End(), {"etc", "etc/abs"}, 0},
        {"link out of the folder", Header("up", '2', 0, 1, 0777, "../../outside") + End(), {}, kv::E_INVALIDNAME},
        {"absolute link refused, its name becomes a real folder",
         Header("d", '2', 0, 1, 0777, (dir_ / "outside").string()) + Entry("d/x", "through") + End(), {"d", "d/x"},
         kv::E_INVALIDNAME},
        {"write through a planted inner link",
         Entry("sub/keep", "k") + Header("d", '2', 0, 1, 0777, "sub") + Entry("d/x", "through") + End(),
         {"d", "sub", "sub/keep"}, -1},
        {"hard link to a file outside", Header("h", '1', 0, 1, 0644, (dir_ / "secret").string()) + End(), {},
         kv::E_FILENOTFOUND},
        {"hard link to a climbing name", Header("h", '1', 0, 1, 0644, "../secret") + End(), {}, kv::E_INVALIDNAME},
        {"inner link kept", Entry("f", "1") + Header("l", '2', 0, 1, 0777, "f") + End(), {"f", "l"}, 0},
    };
    // Each case gets its own t<n> target, while c.tar is written over for every case.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir_ / ("t" + std::to_string(n++));
        const fs::path a = Write("c.tar", c.bytes);
        const Outcome o = Extract(a, target);
        std::vector<std::string> got;
        for (const auto& p : FilesBelow(target)) got.push_back(p.string());
        EXPECT_EQ(got, c.inside);
        if (c.error > 0) EXPECT_TRUE(o.HasError(c.error));
        else if (c.error < 0) EXPECT_FALSE(o.errors.empty());
        else EXPECT_TRUE(o.errors.empty());
        // Checked after every case, so a later case cannot hide damage done by an earlier one.
        EXPECT_TRUE(FilesBelow(dir_ / "outside").empty());
        EXPECT_EQ(ReadFile(dir_ / "secret"), "do not copy");
    }
}

TEST_F(TarExtract, FailedEntriesLeaveNoFileAndAreReported) {
    struct Case {
        const char* what;
        std::string bytes;
        int error;
        std::vector<std::string> inside;
    } cases[] = {
        {"data cut short", Entry("whole", "1") + Header("cut", '0', 5000) + std::string(1000, 'c'), kv::E_UNEXPECTEDEOF,
         {"whole"}},
        {"bad header after an entry", Entry("whole", "1") + std::string(512, 'Z'), kv::E_BADHEADER, {"whole"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case text serves as the target folder's name.
        const fs::path target = dir_ / c.what;
        const Outcome o = Extract(Write("f.tar", c.bytes), target);
        EXPECT_TRUE(o.HasError(c.error));
        std::vector<std::string> got;
        for (const auto& p : FilesBelow(target)) got.push_back(p.string());
        EXPECT_EQ(got, c.inside);
        // In both streams only the entry named "whole" is counted.
        EXPECT_EQ(o.count, 1);
    }
}

TEST_F(TarExtract, ModesTimesAndHardLinks) {
    // Entry's arguments as used here: name, data, type, mtime, mode.
    const std::string bytes = Entry("run.sh", "#!/bin/sh\n", '0', 1234567891, 04755) +
                              Entry("ro.txt", "r", '0', 1000000001, 0444) +
                              Header("copy", '1', 0, 1234567891, 04755, "run.sh") +
                              // Folders take their time and mode after their files are in;
                              // the owner keeps the way in even where the archive says 0.
                              Header("dir/", '5', 0, 1111111111, 02755) + Header("dir/deep/", '5', 0, 1222222222, 0) +
                              Entry("dir/deep/f.txt", "f", '0', 1000000001, 0644) + End();
    const fs::path target = dir_ / "out";
    // umask 027 clears group write and every bit for others; it is restored straight after the
    // extraction so later tests keep the old mask.
    const mode_t old = ::umask(027);
    const Outcome o = Extract(Write("m.tar", bytes), target);
    ::umask(old);
    EXPECT_TRUE(o.errors.empty());
    struct stat st {};
    ASSERT_EQ(::stat((target / "run.sh").c_str(), &st), 0);
    // 04755 loses its set-user-ID bit and is masked: 0755 & ~027 = 0750.
    EXPECT_EQ(st.st_mode & 07777, 0750u);  // set-id bits dropped, umask applied
    EXPECT_EQ(st.st_mtime, 1234567891);     // odd seconds kept
    ASSERT_EQ(::stat((target / "ro.txt").c_str(), &st), 0);
    // 0444 & ~027 = 0440.
    EXPECT_EQ(st.st_mode & 0777, 0440u);
    EXPECT_EQ(st.st_mtime, 1000000001);
    EXPECT_EQ(ReadFile(target / "copy"), "#!/bin/sh\n");
    ASSERT_EQ(::stat((target / "dir").c_str(), &st), 0);
    // 02755 loses its set-group-ID bit and is masked: 0755 & ~027 = 0750.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1111111111);
    ASSERT_EQ(::stat((target / "dir" / "deep").c_str(), &st), 0);
    // Mode 0 in the archive still comes out as 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtime, 1222222222);
    EXPECT_EQ(ReadFile(target / "dir" / "deep" / "f.txt"), "f");
}

TEST_F(TarExtract, SparseFilesFromGnuTar) {
    KV_REQUIRE_PROGRAM("tar");
    const fs::path src = dir_ / "src";
    fs::create_directories(src);
    {
        // Data at 0, a hole, data at 1 MiB + 7, a hole at the end.
        const int fd = ::open((src / "sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // pwrite leaves the bytes between the two writes unwritten.
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "middle", 6, (1 << 20) + 7), 6);
        // Extending the file to 3 MiB leaves a hole after "middle" up to the end.
        ASSERT_EQ(::ftruncate(fd, 3 << 20), 0);
        ::close(fd);
    }
    const std::string want = ReadFile(src / "sparse.bin");
    for (const char* format : {"gnu", "posix"}) {
        for (const char* version : {"", "--sparse-version=0.0", "--sparse-version=0.1", "--sparse-version=1.0"}) {
            // The gnu format takes no sparse-version option, so those are tried with posix only;
            // the empty version leaves tar's default.
            if (std::string(format) == "gnu" && *version) continue;
            SCOPED_TRACE(std::string(format) + " " + version);
            std::vector<std::string> argv = {"tar", "--sparse", std::string("--format=") + format, "-cf",
                                             (dir_ / "s.tar").string(), "-C", src.string(), "sparse.bin"};
            // The version option goes in right after "--sparse".
            if (*version) argv.insert(argv.begin() + 2, version);
            ASSERT_EQ(kvtest::Run(argv).exitCode, 0);
            const fs::path target = dir_ / (std::string("o_") + format + version);
            const Outcome o = Extract(dir_ / "s.tar", target);
            EXPECT_TRUE(o.errors.empty());
            EXPECT_EQ(ReadFile(target / "sparse.bin"), want);
            // The listed size is the whole logical size, 3 MiB, not just the data stored.
            EXPECT_EQ(List(dir_ / "s.tar").sizes["sparse.bin"], want.size());
        }
    }
}

TEST_F(TarExtract, DetectedAsTarWhateverTheyHold) {
    struct Case {
        const char* what;
        std::string bytes;
        // The contents or labels must not pull detection away from tar, and the listing must
        // report no errors.
        std::vector<std::string> names;
    } cases[] = {
        {"a text with a uuencode begin line", Entry("notes.txt", "hello\nbegin 644 x.bin\nM86)C\n`\nend\n") + End(),
         {"notes.txt"}},
        {"a volume label and nothing else", Header("LABEL", 'V', 0) + std::string(10240 - 512, '\0'), {}},
        {"a volume label, then a file", Header("LABEL", 'V', 0) + Entry("f", "1") + End(), {"f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed l = List(Write("d.tar", c.bytes));
        EXPECT_EQ(l.type, kv::atTar);
        EXPECT_EQ(l.names, c.names);
        EXPECT_TRUE(l.errors.empty());
    }
}

// --- GZIP and compress ------------------------------------------------------------------

std::string GzipWithHeader(const std::string& data, std::uint8_t flags, const std::string& fields,
                           std::uint8_t magic2 = 0x8B, std::uint8_t method = 8) {
    // Builds a GZIP member by hand: magic, method, flags, four mtime bytes, extra flags and OS
    // byte, then the optional fields, the optional header CRC, and the deflate data and trailer of
    // Gzip's member.
    const std::string member = Gzip(data);
    std::string h = std::string("\x1f") + static_cast<char>(magic2) + static_cast<char>(method) +
                    static_cast<char>(flags) + std::string("\x01\x02\x03\x04\x00\x03", 6) + fields;
    // Flag 0x02 appends the low 16 bits of the CRC-32 of every header byte so far, low byte first.
    if (flags & 0x02) {
        const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, U(h), static_cast<uInt>(h.size())));
        h += static_cast<char>(crc & 0xFF);
        h += static_cast<char>((crc >> 8) & 0xFF);
    }
    return h + member.substr(10);  // zlib's member without a name
}

TEST_F(TarExtract, GzipHeaderFieldsAndMembers) {
    const std::string text = "line one\r\nline two\r\n";
    std::string badHcrc = GzipWithHeader(text, 0x02, "");
    // Byte 10 is the first byte of the header CRC.
    badHcrc[10] ^= 1;
    std::string badCrc = Gzip(text);
    // The last 8 bytes are the CRC-32 and then the size, so size() - 6 is the CRC's third byte.
    badCrc[badCrc.size() - 6] ^= 1;
    std::string corruptSecond = Gzip("first\n") + Gzip("second\n");
    // 12 bytes from the end falls 4 bytes before the second member's 8-byte trailer.
    corruptSecond[corruptSecond.size() - 12] ^= 0x5A;
    struct Case {
        const char* what;
        std::string bytes;
        std::string name;      // file expected below the target ("" none)
        std::string content;
        // 0 means no error, a value below 0 means some error, and any other value must be among
        // the codes reported.
        int error;
    } cases[] = {
        {"no name: the archive's name less .gz", Gzip(text), "case.txt", text, 0},
        {"header CRC checked and accepted", GzipWithHeader(text, 0x02, ""), "case.txt", text, 0},
        {"header CRC wrong", badHcrc, "", "", kv::E_BADHEADER},
        {"extra and comment skipped, name taken",
         GzipWithHeader(text, 0x04 | 0x08 | 0x10, std::string("\x04\x00KV\x00\x00", 6) + "inner.txt" + '\0' + "note" + '\0'),
         "inner.txt", text, 0},
        {"stored path: last component only", GzipWithHeader(text, 0x08, std::string("../../etc/passwd") + '\0'), "passwd",
         text, 0},
        {"concatenated members", Gzip("first\n") + Gzip("second\n"), "case.txt", "first\nsecond\n", 0},
        {"trailing zeros ignored", Gzip(text) + std::string(100, '\0'), "case.txt", text, 0},
        {"CRC mismatch", badCrc, "", "", kv::E_CRCERROR},
        {"second member damaged", corruptSecond, "", "", -1},
        {"old magic, multi-part flag", GzipWithHeader(text, 0x02, "", 0x9E), "", "", 25264},
        {"encrypted flag", GzipWithHeader(text, 0x20, ""), "", "", 25290},
        {"method other than Deflate", GzipWithHeader(text, 0, "", 0x8B, 7), "", "", kv::E_UNSUPPORTEDMETHOD},
        {"cut inside the data", Gzip(std::string(5000, 'x') + text).substr(0, 20), "", "", kv::E_UNEXPECTEDEOF},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = dir_ / ("g" + std::to_string(n++));
        // Every archive is named case.txt.gz, so a member without a stored name comes out as
        // case.txt.
        const Outcome o = Extract(Write("case.txt.gz", c.bytes), target);
        std::vector<std::string> got;
        for (const auto& p : FilesBelow(target)) got.push_back(p.string());
        // When no file is expected, at least one error must be reported as well.
        if (c.name.empty()) {
            EXPECT_TRUE(got.empty());
            EXPECT_FALSE(o.errors.empty());
            if (c.error > 0) EXPECT_TRUE(o.HasError(c.error));
        } else {
            EXPECT_EQ(got, std::vector<std::string>{c.name});
            EXPECT_EQ(ReadFile(target / c.name), c.content);
            EXPECT_TRUE(o.errors.empty());
        }
    }
    // Text members with AsciiTranslation: CR LF becomes LF.
    const Outcome o = Extract(Write("t.gz", GzipWithHeader(text, 0x01, "")), dir_ / "ascii", false, [](kv::TUnBase& x) {
        // The cast relies on Extract handing a TUnGZip to this callback for a .gz file.
        static_cast<kv::TUnGZip&>(x).AsciiTranslation = true;
    });
    EXPECT_TRUE(o.errors.empty());
    EXPECT_EQ(ReadFile(dir_ / "ascii" / "t"), "line one\nline two\n");
}

TEST_F(TarExtract, TarInsideGzip) {
    const std::string tarBytes = Entry("dir/a.txt", "alpha") + Entry("b.txt", "beta") + End();
    const fs::path a = Write("x.tgz", Gzip(tarBytes));
    const Listed l = List(a);
    EXPECT_EQ(l.names, (std::vector<std::string>{"dir/a.txt", "b.txt"}));
    bool changed = false;
    const Outcome o = Extract(a, dir_ / "in", false, [&](kv::TUnBase& x) {
        // changed keeps only the latest call's result.
        x.OnChangeArchive = [&](kv::TDuvAvimon*, const std::string&, kv::TArcType t) { changed = t == kv::atTar; };
    });
    EXPECT_TRUE(changed);
    EXPECT_EQ(o.count, 2);
    EXPECT_EQ(ReadFile(dir_ / "in" / "dir" / "a.txt"), "alpha");
    // Declined in OnNestedTarFile: the tar itself comes out.
    const Outcome whole = Extract(a, dir_ / "whole", false, [](kv::TUnBase& x) {
        static_cast<kv::TUnGZip&>(x).OnNestedTarFile = [](kv::TDuvAvimon*, const std::string&, bool& doUnTar) {
            doUnTar = false;
        };
    });
    EXPECT_EQ(whole.count, 1);
    // The inner file takes its name from x.tgz, as x.tar.
    EXPECT_EQ(ReadFile(dir_ / "whole" / "x.tar"), tarBytes);
}

// Builds a compress stream with the given third byte and codes (9 bits).
std::string LzwStream(std::uint8_t flags, const std::vector<unsigned>& codes) {
    // Packs 9-bit codes LSB-first after the two magic bytes and the flags byte: 'a' then 'b' gives
    // 0x61, then 0xC4 ('b' shifted left by the one bit left over).
    std::string s = std::string("\x1f\x9d", 2) + static_cast<char>(flags);
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (unsigned c : codes) {
        acc |= c << bits;
        bits += 9;
        while (bits >= 8) {
            s += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    }
    // Any leftover bits go out in one last partial byte.
    if (bits) s += static_cast<char>(acc);
    return s;
}

// Decode pulls input through the first callback until it returns 0 and pushes output through the
// second; the result is 0 on success or an error code.
int Unlzw(const std::string& in, std::string& out) {
    kv::TUnLzw d;
    std::size_t at = 0;
    out.clear();
    return d.Decode(
        [&](std::uint8_t* b, std::size_t m) {
            // at never passes in.size(), so the subtraction cannot wrap.
            const std::size_t n = std::min(m, in.size() - at);
            std::memcpy(b, in.data() + at, n);
            at += n;
            return n;
        },
        [&](const std::uint8_t* p, std::size_t n) {
            out.append(reinterpret_cast<const char*>(p), n);
            return true;
        });
}

// The flags byte carries the block-mode bit 0x80 and the largest code width in its low 5 bits:
// 0x90 allows 16, 0x91 asks for 17, 0x88 for 8, and 0xF0 sets reserved bits. In the first case 257
// is "ab" and 259 is the code not yet defined, which decodes as "ab" plus 'a': a, b, ab, aba.
TEST(Unlzw, HandMadeStreams) {
    struct Case {
        const char* what;
        std::string in;
        int rc;
        std::string out;
    } cases[] = {
        {"bytes and a KwKwK code", LzwStream(0x90, {'a', 'b', 257, 259}), 0, "abababa"},
        {"reserved bits", LzwStream(0xF0, {'a'}), 25139, ""},
        {"first code not a byte", LzwStream(0x90, {300}), 25140, ""},
        {"code beyond the next free one", LzwStream(0x90, {'a', 300}), 25140, "a"},
        {"widths above 16 bits", LzwStream(0x91, {'a'}), 25140, ""},
        {"widths below 9 bits", LzwStream(0x88, {'a'}), 25140, ""},
        {"header only", std::string("\x1f\x9d\x90", 3), 0, ""},
        {"not compress", std::string("\x1f\x8b\x08", 3), kv::E_BADHEADER, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(Unlzw(c.in, out), c.rc) << c.what;
        // Output is compared only for streams that decode without an error.
        if (c.rc == 0) EXPECT_EQ(out, c.out) << c.what;
    }
}

TEST(Unlzw, MatchesCompressOverWidthChangesAndClears) {
    KV_REQUIRE_PROGRAM("compress");
    TempDir d;
    // Sizes that pass the 9..16-bit width steps and, with noise, the table
    // filling up and clearing.
    for (std::size_t n : {1u, 2u, 1000u, 70000u, 600000u}) {
        for (int bits : {10, 12, 16}) {  // -b9 output is read by no decoder
            SCOPED_TRACE(std::to_string(n) + " bytes, -b" + std::to_string(bits));
            // The first half is noise and the second half one repeated letter; then every 97th
            // byte is overwritten with a letter from 'a' to 'g'.
            std::string data = Noise(n / 2, static_cast<unsigned>(n)) + std::string(n - n / 2, 'q');
            for (std::size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>('a' + i % 7);
            WriteFile(d / "in", data);
            const auto r = kvtest::Run({"sh", "-c", "compress -f -c -b" + std::to_string(bits) + " in > in.Z"}, d.path());
            // Exit code 2 is accepted along with 0.
            ASSERT_EQ(r.exitCode == 0 || r.exitCode == 2, true) << r.err;
            std::string out;
            // The whole decode must succeed and give back every byte.
            EXPECT_EQ(Unlzw(ReadFile(d / "in.Z"), out), 0);
            EXPECT_TRUE(out == data);
        }
    }
}

// Concatenates n copies of s; zero or a negative n gives an empty string.
std::string Rep(const std::string& s, int n) {
    std::string r;
    while (n-- > 0) r += s;
    return r;
}

// The shared fixtures: real archives, extracted sizes and CRCs as listed.
TEST(TarFixtures, ExtractAsTheManifestSays) {
    KV_REQUIRE_FIXTURES();
    struct Want {
        const char* file;
        // Each entry lists a name, its size and its CRC-32; empty files list 0 for both.
        std::vector<std::tuple<std::string, std::uint64_t, std::uint32_t>> entries;
        // Set for the .tgz fixtures whose tar file is expected as it is, instead of its contents.
        bool declineTar = false;
    } fixtures[] = {
        {"tar/libarchive_test_compat_gtar_1.tar", {{Rep("1234567890", 20), 0, 0}}},
        {"tar/libarchive_test_compat_perl_archive_tar.tar", {{"file1", 5, 0x588aa4ac}}},
        {"tar/libarchive_test_compat_plexus_archiver_tar.tar", {{"commons-logging-1.2/NOTICE.txt", 177, 0x8d3535f6}}},
        {"tar/libarchive_test_compat_solaris_tar_acl.tar", {{"file-with-nfsv4-acls", 0, 0}, {"file-with-posix-acls", 0, 0}}},
        {"tar/libarchive_test_compat_tar_hardlink_1.tar",
         {{"xmcd-3.3.2/README", 321, 0xc53eecac}, {"xmcd-3.3.2/docs_d/READMf", 321, 0xc53eecac}}},
        {"tar/libarchive_test_read_format_tar_empty_with_gnulabel.tar", {}},
        {"tar/sharpcompress_Tar.tar", {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}}},
        {"tar/sharpcompress_ustar_with_long_names.tar",
         {{"Directory/Some file with veeeeeeeeeery loooooooooong name", 13, 0xb0171083}}},
        {"gzip/libarchive_cat_test_empty.gz", {{"libarchive_cat_test_empty", 0, 0}}},
        {"gzip/libarchive_cat_test_expand.gz", {{"libarchive_cat_test_expand", 28, 0x471dc33a}}},
        {"gzip/libarchive_test_compat_gzip_1.tgz", {{"libarchive_test_compat_gzip_1.tar", 7168, 0x29928c33}}, true},
        {"gzip/libarchive_test_compat_gzip_2.tgz", {{"d1/f1", 3, 0x9593802c}, {"f3", 3, 0xa7a5e2ae}}},
        {"gzip/libarchive_test_read_format_raw.data.gz", {{"libarchive_test_read_format_raw.data", 4, 0x7e3265a8}}},
        {"gzip/sharpcompress_Tar.tar.gz", {{"sharpcompress_Tar.tar", 105472, 0x8e2e1275}}, true},
    };
    TempDir out;
    int n = 0;
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.file);
        const fs::path target = out / std::to_string(n++);
        // Each fixture extracts into its own numbered folder.
        const Outcome o = Extract(FixturesDir() / f.file, target, false, [&](kv::TUnBase& x) {
            if (f.declineTar)
                static_cast<kv::TUnGZip&>(x).OnNestedTarFile = [](kv::TDuvAvimon*, const std::string&, bool& d) {
                    d = false;
                };
        });
        EXPECT_TRUE(o.errors.empty());
        const auto got = FilesBelow(target);
        for (const auto& [name, size, crc] : f.entries) {
            // A GZIP file's one entry takes the stored name: the only file.
            const fs::path file = std::string(f.file).rfind("gzip/", 0) == 0 && f.entries.size() == 1 && got.size() == 1
                                      ? target / got[0]
                                      : target / name;
            const std::string data = ReadFile(file);
            EXPECT_EQ(data.size(), size) << name;
            // zlib's crc32 seeded with 0 gives the standard CRC-32 that the list expects.
            EXPECT_EQ(static_cast<std::uint32_t>(::crc32(0, U(data), static_cast<uInt>(data.size()))), crc) << name;
        }
        // Whatever it lists, it extracts and tests without a failure.
        const Listed l = List(FixturesDir() / f.file);
        EXPECT_TRUE(l.errors.empty());
        // Every entry ended in the run with true as the third argument must report a pass.
        const Outcome t = Extract(FixturesDir() / f.file, target, true);
        for (const auto& [name, pass] : t.ends) EXPECT_TRUE(pass) << name;
    }
}

}  // namespace
