// kvarc on damaged and unusual ZIP archives, one hand-built archive per
// class: exit codes of l, t and x, what x leaves, and the reference
// archivers as controls where they agree that the archive is (or is not)
// sound.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "cli/cli_support.h"
#include "formats/zip/zip_raw_builder.h"

using namespace kvtest;
using namespace kvtest::zipraw;
namespace zf = kvtest::zipfix;

namespace {

// Builds exactly n bytes from 41-byte lines of 40 c's plus a newline. For n = 3000 that is 73 full
// lines (2993 bytes) and a last line cut to 7 characters.
std::string Lines(std::size_t n, char c) {
    std::string s;
    while (s.size() < n) s += std::string(40, c) + "\n";
    s.resize(n);
    return s;
}

const std::string kA = Lines(3000, 'a');
const std::string kB = Lines(5000, 'b');

// The peers' own verdicts: true when the tool accepts the archive.
bool UnzipAccepts(const fs::path& a) { return kvtest::Run({"unzip", "-tq", a.string()}).exitCode == 0; }
bool SevenZipAccepts(const fs::path& a) { return kvtest::Run({"7z", "t", a.string()}).exitCode == 0; }
// The target folder is created first, since bsdtar -C needs it to exist.
bool BsdtarExtracts(const fs::path& a, const fs::path& dir) {
    fs::create_directories(dir);
    return kvtest::Run({"bsdtar", "-xf", a.string(), "-C", dir.string()}).exitCode == 0;
}

// Maps each regular file below dir to its bytes, keyed by forward-slash relative path; a folder
// that does not exist gives an empty map.
std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> m;
    if (!fs::exists(dir)) return m;
    for (auto& p : fs::recursive_directory_iterator(dir))
        if (p.is_regular_file()) m[fs::relative(p.path(), dir).generic_string()] = ReadFile(p.path());
    return m;
}

// One damaged-archive class. make builds the bytes; list, test and extract are kvarc's expected
// exit codes for l, t and x; files is exactly what x leaves.
struct Case {
    const char* what;
    std::function<std::string()> make;
    int list, test, extract;                   // kvarc exit codes
    std::map<std::string, std::string> files;  // what x leaves
    // Controls: the tools that agree with kvarc on whether the archive is
    // sound (exit 0 of t/x) here.
    bool unzipAgrees, sevenZipAgrees, bsdtarAgrees;
};

TEST(KvarcDamagedZip, ExitCodesAndWhatIsLeft) {
    KV_REQUIRE_PROGRAM("unzip");
    KV_REQUIRE_PROGRAM("7z");
    KV_REQUIRE_PROGRAM("bsdtar");
    const Case cases[] = {
        {"sound", [] { return BuildRaw({Stored("a.txt", kA), Deflated("b.txt", kB)}).bytes; }, 0, 0, 0,
         {{"a.txt", kA}, {"b.txt", kB}}, true, true, true},
        {"stored data longer than recorded",
         [] {
             Raw r = Stored("long.txt", kA);
             // The header records 1000 bytes although 3000 are stored. The entry fails, b.txt
             // still comes out, and t and x exit 1.
             r.usize = 1000;
             return BuildRaw({r, Stored("b.txt", kB)}).bytes;
         },
         0, 1, 1, {{"b.txt", kB}}, true, true, true},
        {"the only entry shorter than recorded",
         [] {
             Raw r = Stored("short.txt", kA);
             // The header records 4000 bytes although only 3000 are stored. With no other entry
             // nothing comes out, and t and x exit 2.
             r.usize = 4000;
             return BuildRaw({r}).bytes;
         },
         0, 2, 2, {}, true, true, true},
        {"deflate stream without its final block",
         [] { return BuildRaw({Deflated("open.txt", kB, false), Stored("a.txt", kA)}).bytes; }, 0, 1, 1,
         {{"a.txt", kA}}, true, true, true},
        {"declares 2^64-1 bytes",
         [] {
             Raw r = Deflated("huge.txt", kB);
             // The 32-bit size 0xFFFFFFFF sends readers to the Zip64 field (ID 0x0001), which
             // declares ~0, that is 2^64-1 bytes; unzip is not used as a control for this case.
             r.usize = 0xFFFFFFFF;
             r.centralExtra = zf::Field(0x0001, zf::U64(~0ull));
             return BuildRaw({r}).bytes;
         },
         0, 2, 2, {}, false, true, true},
        {"CRC mismatch",
         [] {
             Raw r = Stored("bad.txt", kA);
             r.crc = 0x12345678;
             return BuildRaw({r, Stored("b.txt", kB)}).bytes;
         },
         0, 1, 1, {{"b.txt", kB}}, true, true, true},
        {"PPMd entry",
         [] {
             Raw r = Stored("x.ppmd", kA);
             // Method 98 is set on data that is still stored. That entry fails, but b.txt is
             // extracted.
             r.method = 98;
             return BuildRaw({r, Stored("b.txt", kB)}).bytes;
         },
         0, 1, 1, {{"b.txt", kB}}, true, true, true},
        {"ten records on one local header",
         [] {
             std::vector<Raw> v{Deflated("bomb0", std::string(20000, 'z'))};
             // first lays out only bomb0's local record; all adds nine central records that each
             // point at offset 0.
             Layout first = BuildRaw(v);
             for (int i = 1; i < 10; ++i) {
                 Raw r = Deflated("bomb" + std::to_string(i), std::string(20000, 'z'));
                 r.offset = 0;
                 v.push_back(r);
             }
             Layout all = BuildRaw(v);
             std::string bytes = first.bytes.substr(0, static_cast<std::size_t>(first.centralStart));
             std::string dir = all.bytes.substr(static_cast<std::size_t>(all.centralStart));
             const std::uint32_t cd = static_cast<std::uint32_t>(bytes.size());
             // Only the local bytes of first are kept, so the directory now starts earlier.
             // dir.size() - 6 is where the end record's 4-byte directory offset sits when only the
             // 2-byte comment length follows it, so this writes the directory's real start there.
             std::memcpy(&dir[dir.size() - 6], &cd, 4);
             return bytes + dir;
         },
         1, 1, 1, {{"bomb0", std::string(20000, 'z')}}, true, true, false},
        {"damaged record in the middle of the directory",
         [] {
             Layout l = BuildRaw({Stored("a.txt", kA), Stored("mid.txt", "middle"), Stored("b.txt", kB)});
             // Byte 2 of the second central record's signature is overwritten. l, t and x exit 1,
             // yet all three files come out.
             l.bytes[static_cast<std::size_t>(l.centralPos[1]) + 2] = 'X';
             return l.bytes;
         },
         1, 1, 1, {{"a.txt", kA}, {"mid.txt", "middle"}, {"b.txt", kB}}, true, true, true},
        {"wrong offsets, local headers gone",
         [] {
             Raw a = Stored("a.txt", kA), b = Stored("b.txt", kB);
             a.offset = 7;
             b.offset = 9;
             Layout l = BuildRaw({a, b});
             // The offsets point nowhere, and byte 3 of each local signature is broken as well, so
             // no entry can be found and t and x exit 2.
             for (std::int64_t p : l.localPos) l.bytes[static_cast<std::size_t>(p) + 3] = 'Z';
             return l.bytes;
         },
         0, 2, 2, {}, true, true, true},
        {"Unix file whose DOS byte is 0xFF",
         [] {
             Raw r = Stored("tool.sh", "#!/bin/sh\n");
             // A high byte of 3 in madeBy marks a Unix host, so the upper 16 bits of attr carry
             // mode 0100755.
             r.madeBy = 0x031E;
             // The DOS low byte 0xFF sets every DOS attribute bit; the entry must still extract as
             // the plain file tool.sh.
             r.attr = (0100755u << 16) | 0xFF;
             return BuildRaw({r}).bytes;
         },
         0, 0, 0, {{"tool.sh", "#!/bin/sh\n"}}, true, true, true},
        {"comment of 65,535 bytes",
         [] { return BuildRaw({Stored("a.txt", kA)}, true, -1, std::string(65535, 'c')).bytes; }, 0, 0, 0,
         {{"a.txt", kA}}, true, true, true},
        {"written as a stream, directory lost",
         [] {
             Raw a = Deflated("a.txt", kA), b = Stored("b.txt", kB);
             // Both entries are marked streamed and built with false; l, t and x exit 1, yet x
             // recovers both files.
             a.streamed = b.streamed = true;
             return BuildRaw({a, b}, false).bytes;
         },
         1, 1, 1, {{"a.txt", kA}, {"b.txt", kB}}, true, true, true},
        {"leading separators",
         [] { return BuildRaw({Stored("//a/x", "two"), Stored("/b/y", "one")}).bytes; }, 0, 0, 0,
         {{"a/x", "two"}, {"b/y", "one"}}, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, so leftovers from one case cannot reach the next case's
        // checks.
        TempDir dir;
        const fs::path arc = dir / "a.zip";
        WriteFile(arc, c.make());
        EXPECT_EQ(kvtest::Run({KvarcPath(), "l", arc.string()}).exitCode, c.list);
        EXPECT_EQ(kvtest::Run({KvarcPath(), "t", arc.string()}).exitCode, c.test);
        const auto x = kvtest::Run({KvarcPath(), "x", "-y", "-o", (dir / "out").string(), arc.string()});
        EXPECT_EQ(x.exitCode, c.extract) << x.err;
        EXPECT_EQ(FilesBelow(dir / "out"), c.files);
        // kvarc's t verdict is the reference that every control tool must match.
        const bool sound = c.test == 0;
        if (c.unzipAgrees) EXPECT_EQ(UnzipAccepts(arc), sound) << "unzip";
        if (c.sevenZipAgrees) EXPECT_EQ(SevenZipAccepts(arc), sound) << "7z";
        if (c.bsdtarAgrees) EXPECT_EQ(BsdtarExtracts(arc, dir / "bsd"), sound) << "bsdtar";
    }
}

// A failed entry over an existing file: the file stays as it was; with -k
// the broken data is kept beside it under a name that says so.
TEST(KvarcDamagedZip, FailedOverwriteKeepsTheOldFile) {
    TempDir dir;
    Raw r = Stored("doc.txt", kA);
    // The wrong CRC makes the only entry fail over a file the user already has.
    r.crc = 0x12345678;
    WriteFile(dir / "a.zip", BuildRaw({r}).bytes);
    WriteFile(dir / "out/doc.txt", "the user's own");
    auto x = kvtest::Run({KvarcPath(), "x", "-y", "-o", (dir / "out").string(), (dir / "a.zip").string()});
    EXPECT_EQ(x.exitCode, 2);
    // With no entry written, x exits 2 and the summary reports 0 extracted and 1 failed, while
    // doc.txt keeps its old text.
    EXPECT_NE(x.err.find("0 entries extracted, 1 failed"), std::string::npos) << x.err;
    EXPECT_EQ(FilesBelow(dir / "out"), (std::map<std::string, std::string>{{"doc.txt", "the user's own"}}));
    // -k keeps the failed data beside the old file as doc.txt.broken, holding all 3000 stored
    // bytes.
    x = kvtest::Run({KvarcPath(), "x", "-y", "-k", "-o", (dir / "out").string(), (dir / "a.zip").string()});
    EXPECT_EQ(x.exitCode, 2);
    EXPECT_EQ(FilesBelow(dir / "out"),
              (std::map<std::string, std::string>{{"doc.txt", "the user's own"}, {"doc.txt.broken", kA}}));
}

// 2,000 nested folders under a limit of 256 open files: the gate keeps only
// a bounded part of the chain open.
TEST(KvarcDamagedZip, DeepFoldersUnderAFileLimit) {
    KV_REQUIRE_PROGRAM("prlimit");
    TempDir dir;
    std::string deep;
    // The chains are 2000 and 1000 folders deep, far more than the 256 open files that prlimit
    // allows.
    for (int i = 0; i < 2000; ++i) deep += "d/";
    std::string half;
    for (int i = 0; i < 1000; ++i) half += "d/";
    WriteFile(dir / "a.zip", BuildRaw({Stored(deep + "f.txt", "deep"), Stored(half + "g.txt", "half")}).bytes);
    // The open-file limit applies to kvarc itself, so holding one descriptor per folder in the
    // chain would exceed it.
    const auto x = kvtest::Run({"prlimit", "--nofile=256", KvarcPath(), "x", "-y", "-o", (dir / "out").string(),
                        (dir / "a.zip").string()});
    EXPECT_EQ(x.exitCode, 0) << x.err;
    EXPECT_EQ(FilesBelow(dir / "out"),
              (std::map<std::string, std::string>{{deep + "f.txt", "deep"}, {half + "g.txt", "half"}}));
}

// A disk that fills up: what came out whole is counted and stays, the entry
// that did not fit leaves nothing. Needs a small file system of its own
// (a private mount namespace, so root).
TEST(KvarcDamagedZip, FullDiskCountsWhatWasWritten) {
    KV_REQUIRE_PROGRAM("unshare");
    TempDir dir;
    std::vector<Raw> entries;
    // Six 300,000-byte entries, 1.8 MB in all, are extracted into a 1 MiB tmpfs.
    for (int i = 0; i < 6; ++i) entries.push_back(Stored("f" + std::to_string(i), Noise(300000, i)));
    WriteFile(dir / "a.zip", BuildRaw(entries).bytes);
    fs::create_directories(dir / "mnt");
    // Exit 99 marks a failed mount. "rc=" then prints kvarc's exit code, and ls lists what stayed
    // on the file system.
    const std::string script = "mount -t tmpfs -o size=1m kvtest " + (dir / "mnt").string() + " || exit 99; " +
                               KvarcPath() + " x -y -o " + (dir / "mnt").string() + " " + (dir / "a.zip").string() +
                               "; echo \"rc=$?\"; ls " + (dir / "mnt").string();
    const auto r = kvtest::Run({"unshare", "-m", "sh", "-c", script});
    // The test is skipped when the mount failed, when the run itself failed, or when the script
    // never reached the echo.
    if (r.exitCode == 99 || r.exitCode < 0 || r.out.find("rc=") == std::string::npos)
        GTEST_SKIP() << "no private tmpfs here: " << r.err;
    // 1 MiB holds three 300,000-byte files; the fourth fails and goes.
    EXPECT_NE(r.out.find("rc=1"), std::string::npos) << r.out << r.err;
    // Stderr must carry the code 25160 along with the count of what was written.
    EXPECT_NE(r.err.find("25160"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 entries extracted, 1 failed"), std::string::npos) << r.err;
    // f2, the third file, stays in the listing, while f3, the one that did not fit, leaves
    // nothing.
    EXPECT_NE(r.out.find("f2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("f3"), std::string::npos) << r.out;
}

}  // namespace
