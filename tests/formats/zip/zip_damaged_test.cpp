// Damaged and unusual archives, hand-built one class each: the lister, the
// tester and the extractor must agree on which entries there are, which
// fail, and what is written; a failed entry leaves no file.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include <sys/stat.h>

#include "engine/errors.h"
#include "engine/zipcheck.h"
#include "engine/ziptv.h"
#include "formats/zip/unzip.h"
#include "support/test_support.h"
#include "zip_raw_builder.h"
#include "zip_test_util.h"

using namespace kvtest;
namespace zf = kvtest::zipfix;
using namespace kvtest::zipraw;

namespace {

// What the three readers made of one archive.
struct Seen {
    std::vector<std::string> listed;  // names, folders with "/"
    std::vector<int> listWarnings;
    bool listOk = false;
    std::map<std::string, bool> tested;
    std::vector<int> testErrors;
    std::map<std::string, bool> ended;  // extraction OnEnd, by stored name
    std::vector<int> extractErrors;
    int count = -1;
    std::map<std::string, std::string> files;  // what the target folder holds
};

// Writes the bytes to a.zip in a fresh temporary folder, then runs the lister, the tester and the
// extractor on that one file in this order. It gathers everything they report into one Seen. The
// extracted tree is read before returning, while the folder still exists.
Seen ReadAllThreeWays(const std::string& bytes) {
    Seen s;
    TempDir dir;
    const std::string arc = (dir / "a.zip").string();
    WriteFile(arc, bytes);
    // Answers every corrupt-header prompt with cancel set to false, so each reader is told to
    // carry on past damage rather than stop at the first bad header.
    auto onCorrupt = [](kv::TDuvAvimon*, std::uint8_t, bool& cancel) { cancel = false; };

    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    // Without this, folder entries such as "dir/" would be missing from listed, and the cases that
    // expect them would fail.
    tv.ShowEmptyDirs = true;
    tv.OnCorruptZipHeader = onCorrupt;
    // Names are appended in callback order, and the case compares them in that exact order, so the
    // order the lister reports entries in is part of the expectation.
    tv.OnRead = [&](kv::TDuvAvimon* c, std::int64_t, int) { s.listed.push_back(c->FileName); };
    tv.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        s.listWarnings.push_back(code);
    };
    tv.SetArchiveFile(arc);
    s.listOk = tv.Activate();

    kv::TZipCheck t;
    t.FileSpec = {"*"};
    t.OnCorruptZipHeader = onCorrupt;
    // Keyed by name; a second status for the same name overwrites the first rather than adding an
    // entry.
    t.OnStatus = [&](kv::TDuvAvimon*, const std::string& n, bool pass) { s.tested[n] = pass; };
    t.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        s.testErrors.push_back(code);
    };
    t.SetArchiveFile(arc);
    t.Test();

    kv::TUnZip u;
    u.FileSpec = {"*"};
    // Folder entries are created on disk, but only regular files are collected below, so a folder
    // shows up in count and ended but never in files.
    u.CreateStoredDirs = true;
    u.OnCorruptZipHeader = onCorrupt;
    const fs::path out = dir / "out";
    u.SetExtractDir(out.string());
    u.OnEnd = [&](kv::TDuvAvimon*, const std::string& n, bool pass) {
        // Entries that never got an output path end with their stored name.
        const std::string prefix = out.string() + "/";
        // Example: with out at "/tmp/x/out", an ended name "/tmp/x/out/b.txt" is stored as
        // "b.txt", while a bare "bad.txt" that never got a path is kept as it is.
        s.ended[n.rfind(prefix, 0) == 0 ? n.substr(prefix.size()) : n] = pass;
    };
    u.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        s.extractErrors.push_back(code);
    };
    u.SetArchiveFile(arc);
    // The returned count is checked against the passing files plus all folder entries.
    s.count = u.Extract();
    // Nothing may have been extracted, in which case out was never created and iterating it would
    // throw.
    if (fs::exists(out))
        for (auto& p : fs::recursive_directory_iterator(out))
            if (p.is_regular_file()) s.files[fs::relative(p.path(), out).generic_string()] = ReadFile(p.path());
    return s;
}

bool Has(const std::vector<int>& v, int code) { return std::find(v.begin(), v.end(), code) != v.end(); }

// Repeats 26-byte lines whose sixth character cycles through 20 letters starting at seed, then
// cuts to exactly n bytes. Example: n = 3000 takes 116 lines (3016 bytes) and drops the last 16.
std::string Text(std::size_t n, char seed = 'a') {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += std::string("line ") + static_cast<char>(seed + i % 20) + " of the sample text\n";
    s.resize(n);
    return s;
}

// Built during static initialisation; the different seeds make the two payloads differ in content
// as well as length.
const std::string kA = Text(3000, 'a');
const std::string kB = Text(5000, 'k');

struct Case {
    const char* what;
    std::function<std::string()> make;
    std::vector<std::string> listed;     // in listing order
    // Only whether any warning came is compared, not which code.
    bool listWarns;                      // the listing reports damage (and still succeeds)
    std::map<std::string, bool> results; // per entry, the same for test and extraction
    // Checked in both the tester's and the extractor's error lists; the lister's warnings are
    // never searched for it.
    int errorCode;                       // among the tester's and extractor's errors (0: none needed)
    // Compared for equality, so an extra file, a missing file or a different content all fail the
    // case.
    std::map<std::string, std::string> files;  // exactly what extraction leaves
};

TEST(ZipDamaged, ListTestAndExtractAgree) {
    const Case cases[] = {
        {"sound archive, stored and deflated",
         [] { return BuildRaw({Stored("a.txt", kA), Deflated("b.txt", kB)}).bytes; },
         {"a.txt", "b.txt"}, false, {{"a.txt", true}, {"b.txt", true}}, 0, {{"a.txt", kA}, {"b.txt", kB}}},
        {"stored data longer than its recorded size, CRC of all of it",
         [] {
             Raw r = Stored("long.txt", kA);
             // The stored bytes are 3000 long, but the header now records 1000.
             r.usize = 1000;
             return BuildRaw({r, Stored("b.txt", kB)}).bytes;
         },
         {"long.txt", "b.txt"}, false, {{"long.txt", false}, {"b.txt", true}}, 25193, {{"b.txt", kB}}},
        {"stored data shorter than its recorded size",
         [] {
             Raw r = Stored("short.txt", kA);
             // The header records 1000 bytes more than the 3000 that are actually stored.
             r.usize = 4000;
             return BuildRaw({r}).bytes;
         },
         {"short.txt"}, false, {{"short.txt", false}}, 25193, {}},
        {"recorded size 4 GiB more than the data",
         [] {
             Raw r = Stored("big.txt", kA);
             // 0xFFFFFFFF in the 32-bit field sends readers to the 0x0001 extra, whose 64-bit size
             // is 4294967296 + 3000 = 4294970296, 4 GiB more than the stored data.
             r.usize = 0xFFFFFFFF;
             r.centralExtra = zf::Field(0x0001, zf::U64((1ull << 32) + kA.size()));
             return BuildRaw({r}).bytes;
         },
         {"big.txt"}, false, {{"big.txt", false}}, 25193, {}},
        {"deflate stream without its final block",
         [] { return BuildRaw({Deflated("open.txt", kB, false), Stored("a.txt", kA)}).bytes; },
         {"open.txt", "a.txt"}, false, {{"open.txt", false}, {"a.txt", true}}, 25176, {{"a.txt", kA}}},
        {"deflated entry declaring 2^64-1 bytes",
         [] {
             Raw r = Deflated("huge.txt", kB);
             r.usize = 0xFFFFFFFF;
             // The 64-bit size becomes 18446744073709551615; the entry is still expected to fail
             // cleanly and leave no file.
             r.centralExtra = zf::Field(0x0001, zf::U64(~0ull));
             return BuildRaw({r}).bytes;
         },
         {"huge.txt"}, false, {{"huge.txt", false}}, 25193, {}},
        {"CRC mismatch leaves no file",
         [] {
             Raw r = Stored("bad.txt", kA);
             // No error code is required here (0); what the case checks is that bad.txt ends as a
             // failure and no bad.txt is left on disk.
             r.crc = 0x12345678;
             return BuildRaw({r, Stored("b.txt", kB)}).bytes;
         },
         {"bad.txt", "b.txt"}, false, {{"bad.txt", false}, {"b.txt", true}}, 0, {{"b.txt", kB}}},
        {"method nobody here decodes",
         [] {
             Raw r = Stored("x.ppmd", kA);
             r.method = 98;
             return BuildRaw({r, Stored("b.txt", kB)}).bytes;
         },
         {"x.ppmd", "b.txt"}, false, {{"x.ppmd", false}, {"b.txt", true}}, 25326, {{"b.txt", kB}}},
        {"ten records pointing at one local header",
         [] {
             // All ten records carry equal payloads. The first layout is built alone so that its
             // data area holds only bomb0's local header and data.
             std::vector<Raw> v{Deflated("bomb0", std::string(20000, 'z'))};
             Layout first = BuildRaw(v);
             for (int i = 1; i < 10; ++i) {
                 Raw r = Deflated("bomb" + std::to_string(i), std::string(20000, 'z'));
                 // Offset 0 makes bomb1 to bomb9 all point at bomb0's local header.
                 r.offset = 0;
                 v.push_back(r);
             }
             // One local header and its data; ten records.
             Layout all = BuildRaw(v);
             // Data area of the one-entry build, ending where its directory started.
             std::string bytes = first.bytes.substr(0, static_cast<std::size_t>(first.centralStart));
             std::string dir = all.bytes.substr(static_cast<std::size_t>(all.centralStart));
             // Directory offset in the end record: where it now starts.
             const std::uint32_t cd = static_cast<std::uint32_t>(bytes.size());
             // With no archive comment, the 22-byte end record ends the file, and its
             // central-offset field at byte 16 sits 6 bytes from the end. The copied directory
             // still holds the ten-entry build's offset, so it is overwritten with the length of
             // the shorter data area.
             std::memcpy(&dir[dir.size() - 6], &cd, 4);
             return bytes + dir;
         },
         {"bomb0", "bomb1", "bomb2", "bomb3", "bomb4", "bomb5", "bomb6", "bomb7", "bomb8", "bomb9"}, true,
         {{"bomb0", true}, {"bomb1", false}, {"bomb2", false}, {"bomb3", false}, {"bomb4", false}, {"bomb5", false},
          {"bomb6", false}, {"bomb7", false}, {"bomb8", false}, {"bomb9", false}},
         kv::E_BADHEADER, {{"bomb0", std::string(20000, 'z')}}},
        {"a record whose signature is damaged, in the middle",
         [] {
             Layout l = BuildRaw({Stored("a.txt", kA), Stored("mid.txt", "middle"), Stored("b.txt", kB)});
             // Replaces the third signature byte of the second central record. The expected
             // listing then moves mid.txt to the end and warns, yet all three entries still
             // extract.
             l.bytes[static_cast<std::size_t>(l.centralPos[1]) + 2] = 'X';
             return l.bytes;
         },
         {"a.txt", "b.txt", "mid.txt"}, true, {{"a.txt", true}, {"mid.txt", true}, {"b.txt", true}}, kv::E_BADHEADER,
         {{"a.txt", kA}, {"mid.txt", "middle"}, {"b.txt", kB}}},
        {"every recorded offset wrong, local headers intact",
         [] {
             Raw a = Stored("a.txt", kA), b = Stored("b.txt", kB);
             // 7 and 9 point into the middle of a.txt's local header; the headers themselves stay
             // where they were written. Every entry is still expected to pass, with
             // E_BADLOCALOFFSET reported.
             a.offset = 7;
             b.offset = 9;
             return BuildRaw({a, b}).bytes;
         },
         {"a.txt", "b.txt"}, false, {{"a.txt", true}, {"b.txt", true}}, kv::E_BADLOCALOFFSET,
         {{"a.txt", kA}, {"b.txt", kB}}},
        {"every recorded offset wrong, no local header left",
         [] {
             Raw a = Stored("a.txt", kA), b = Stored("b.txt", kB);
             a.offset = 7;
             b.offset = 9;
             Layout l = BuildRaw({a, b});
             // Changing the fourth byte of every local signature leaves no local header to fall
             // back on, so both entries fail and nothing is written.
             for (std::int64_t p : l.localPos) l.bytes[static_cast<std::size_t>(p) + 3] = 'Z';
             return l.bytes;
         },
         {"a.txt", "b.txt"}, false, {{"a.txt", false}, {"b.txt", false}}, kv::E_BADLOCALOFFSET, {}},
        {"a record missing, the count says so",
         [] {
             Layout whole = BuildRaw({Stored("a.txt", kA), Stored("lost.txt", "lost"), Stored("b.txt", kB)});
             // Two-record layout whose end record states three entries; only its end record is
             // used below.
             Layout cut = BuildRaw({Stored("a.txt", kA), Stored("b.txt", kB)}, true, 3);
             // Same data area; the directory of two records with the recorded
             // offsets of the three-entry layout, saying there are three.
             std::string bytes = whole.bytes.substr(0, static_cast<std::size_t>(whole.centralStart));
             // Records 0 and 2 of the three-entry build, keeping their original offsets. The slice
             // stops 22 bytes before the end, which leaves out that build's end record.
             std::string dir = whole.bytes.substr(static_cast<std::size_t>(whole.centralPos[0]),
                                                  static_cast<std::size_t>(whole.centralPos[1] - whole.centralPos[0])) +
                               whole.bytes.substr(static_cast<std::size_t>(whole.centralPos[2]),
                                                  whole.bytes.size() - 22 - static_cast<std::size_t>(whole.centralPos[2]));
             std::string end = cut.bytes.substr(cut.bytes.size() - 22);
             const std::uint32_t size = static_cast<std::uint32_t>(dir.size()), at = static_cast<std::uint32_t>(bytes.size());
             // Offsets 12 and 16 of the end record hold the directory size and its start. Here
             // they become the two-record size and the length of the data area.
             std::memcpy(&end[12], &size, 4);
             std::memcpy(&end[16], &at, 4);
             return bytes + dir + end;
         },
         {"a.txt", "b.txt", "lost.txt"}, true, {{"a.txt", true}, {"lost.txt", true}, {"b.txt", true}}, kv::E_BADHEADER,
         {{"a.txt", kA}, {"lost.txt", "lost"}, {"b.txt", kB}}},
        {"Unix file whose DOS byte is 0xFF",
         [] {
             Raw r = Stored("tool.sh", "#!/bin/sh\n");
             // High byte 3 is the Unix host in the version-made-by field. The upper 16 bits of
             // attr carry the mode 0100644, and the low byte sets every DOS attribute bit, the
             // directory bit included.
             r.madeBy = 0x031E;
             r.attr = (0100644u << 16) | 0xFF;
             Raw d = Stored("dir/", "");
             d.madeBy = 0x031E;
             // Mode 040755 marks a Unix folder; the DOS byte is left zero.
             d.attr = (040755u << 16);
             return BuildRaw({r, d}).bytes;
         },
         {"tool.sh", "dir/"}, false, {{"tool.sh", true}, {"dir/", true}}, 0, {{"tool.sh", "#!/bin/sh\n"}}},
        {"archive comment of the longest length",
         [] { return BuildRaw({Stored("a.txt", kA)}, true, -1, std::string(65535, 'c')).bytes; },
         {"a.txt"}, false, {{"a.txt", true}}, 0, {{"a.txt", kA}}},
        {"comment holding another archive's end record",
         [] {
             // A complete one-entry archive, end record included, placed near the tail of the
             // outer comment. Scanning backwards from the end of the file reaches its end
             // signature before the real one, and the listing must still show only a.txt.
             const std::string inner = BuildRaw({Stored("decoy", "d")}).bytes;
             return BuildRaw({Stored("a.txt", kA)}, true, -1, std::string(40000, 'c') + inner + std::string(100, 'c'))
                 .bytes;
         },
         {"a.txt"}, false, {{"a.txt", true}}, 0, {{"a.txt", kA}}},
        {"written as a stream, directory lost",
         [] {
             Raw a = Deflated("a.txt", kA), b = Stored("b.txt", kB), e = Stored("empty", "");
             // Together with the false passed to BuildRaw, no central directory is written. All
             // three entries, the empty one included, must still be found from their local headers
             // in data order.
             a.streamed = b.streamed = e.streamed = true;
             return BuildRaw({a, e, b}, false).bytes;
         },
         {"a.txt", "empty", "b.txt"}, false, {{"a.txt", true}, {"empty", true}, {"b.txt", true}}, 0,
         {{"a.txt", kA}, {"empty", ""}, {"b.txt", kB}}},
        {"directory lost and one local header damaged",
         [] {
             Layout l = BuildRaw({Stored("a.txt", kA), Stored("mid.txt", "middle"), Stored("b.txt", kB)}, false);
             // With no directory to list from, the broken local signature removes mid.txt
             // completely: it is not listed, has no result and leaves no file, and the listing
             // warns.
             l.bytes[static_cast<std::size_t>(l.localPos[1]) + 2] = 'X';
             return l.bytes;
         },
         {"a.txt", "b.txt"}, true, {{"a.txt", true}, {"b.txt", true}}, kv::E_BADHEADER,
         {{"a.txt", kA}, {"b.txt", kB}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Seen s = ReadAllThreeWays(c.make());
        EXPECT_TRUE(s.listOk);
        EXPECT_EQ(s.listed, c.listed);
        // On a mismatch, prints the first warning code, or 0 when there was none.
        EXPECT_EQ(!s.listWarnings.empty(), c.listWarns) << (s.listWarnings.empty() ? 0 : s.listWarnings[0]);
        std::map<std::string, bool> ended;
        for (const auto& [name, pass] : s.ended) ended[name] = pass;
        // Folders end without a result of their own in the test run.
        std::map<std::string, bool> files;
        for (const auto& [name, pass] : c.results) files[name] = pass;
        // The tester must report exactly the entries the case names, no more and no fewer.
        EXPECT_EQ(s.tested, c.results);
        EXPECT_EQ(ended, files);
        int passed = 0;
        // Counts passing non-folder entries. Folders are added below whatever their result,
        // matching what Extract is expected to return. Example: the Unix case gives 1 file + 1
        // folder = 2.
        for (const auto& [name, pass] : c.results) passed += pass && name.back() != '/';
        int dirs = 0;
        for (const auto& [name, pass] : c.results) dirs += name.back() == '/';
        EXPECT_EQ(s.count, passed + dirs);
        // Only the cases with a nonzero code require one; every other error code is allowed.
        if (c.errorCode) {
            EXPECT_TRUE(Has(s.testErrors, c.errorCode)) << c.errorCode;
            EXPECT_TRUE(Has(s.extractErrors, c.errorCode)) << c.errorCode;
        }
        EXPECT_EQ(s.files, c.files);
    }
}

}  // namespace
