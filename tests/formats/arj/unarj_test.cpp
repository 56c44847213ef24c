// TUnARJ: the real archives of another program extract to their manifest
// (every method, garbled, a six-volume set); hostile and damaged archives
// give their error, leave nothing that looks good and nothing outside the
// target; garbled entries and the password questions; split files over
// volumes; times and modes by the writer's system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/ziptv.h"
#include "formats/arj/arj_test_util.h"
#include "formats/codec/codec_errors.h"
#include "formats/codec/lzh_block.h"

using namespace kvtest;
using namespace kvtest::arj;

namespace {

// Formats the CRC as exactly eight lowercase, zero-padded hex digits so it compares as text with
// the manifest strings; the buffer of 9 holds the digits and the terminating NUL.
std::string Crc32Hex(const std::string& s) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", Crc(s));
    return b;
}

// Method 1 (the block coder with the ARJ set).
std::string EncodeMost(const std::string& in) {
    // Feeds `in` to the encoder through a pull callback and collects its output through a sink.
    // Methods 1 to 3 in these tests all get this same output.
    kv::TLzhEncoder enc;
    std::size_t off = 0;
    std::string out;
    // Each pull hands out at most m bytes from `off` onward and returns 0 once the input is used
    // up. `off` only grows by what is still left, so `in.size() - off` never wraps.
    kv::TPullFn pull = [&](std::uint8_t* b, std::size_t m) {
        const std::size_t n = std::min(m, in.size() - off);
        std::memcpy(b, in.data() + off, n);
        off += n;
        return n;
    };
    // Appends every chunk and always returns true, so the encoder is never told to stop early.
    kv::TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
        out.append(reinterpret_cast<const char*>(p), n);
        return true;
    };
    enc.Encode(kv::kLzhArj, pull, sink, false);
    return out;
}

// Starts from a stored entry and replaces only its data. Method 4 gets the fastest coder, methods
// 1 to 3 get EncodeMost, and any other method keeps the stored bytes. For any other method the
// method field then names a coder the data were not made with.
Entry Packed(const std::string& name, const std::string& content, std::uint8_t method) {
    Entry e = Stored(name, content);
    e.method = method;
    if (method == 4) e.data = EncodeFastest(content);
    if (method >= 1 && method <= 3) e.data = EncodeMost(content);
    return e;
}

// Garbling works on the already packed bytes, so it must come after Packed. Setting bit 0x01 and
// the modifier marks the entry as garbled for the reader.
Entry Garbled(Entry e, const std::string& password, std::uint8_t modifier) {
    e.flags |= 0x01;
    e.modifier = modifier;
    e.data = Garble(e.data, password, modifier);
    return e;
}

// Builds 4000 lines of 35 characters plus the row number, 154,890 bytes in all (4000 × 35 + 14,890
// digits). That gives every coder a long, very repetitive input and leaves room for the `substr(m
// * 100)` cuts below.
const std::string kText = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "row " + std::to_string(i) + " of a text that repeats itself\n";
    return s;
}();

// Each fixture must hold exactly these three paths with this size and CRC. One password serves
// every archive, including the garbled one.
TEST(UnArj, FixturesExtractToTheirManifest) {
    KV_REQUIRE_FIXTURES();
    const std::map<std::string, std::pair<std::size_t, const char*>> manifest = {
        {"EXE/TEST.EXE", {45056, "cfb109c8"}},
        {"JPG/TEST.JPG", {40372, "088814e3"}},
        {"TECT.TXT", {15498, "9bd160fa"}},
    };
    TempDir dir;
    for (const char* name : {"Arj.method1.arj", "Arj.method2.arj", "Arj.method3.arj", "Arj.method4.arj",
                             "Arj.store.arj", "Arj.store.split.arj", "Arj.encrypted.arj"}) {
        SCOPED_TRACE(name);
        const fs::path out = dir / name;
        RunOptions o;
        o.password = "test";
        const Outcome r = Extract(FixturesDir() / "arj" / name, out, o);
        EXPECT_TRUE(r.errors.empty());
        EXPECT_EQ(r.Failed(), 0);
        const auto files = FilesBelow(out);
        // An ASSERT inside the loop ends the whole test, not just this archive, so a count
        // mismatch hides the results for the archives after it.
        ASSERT_EQ(files.size(), manifest.size());
        for (const auto& [file, expect] : manifest) {
            ASSERT_TRUE(files.count(file)) << file;
            EXPECT_EQ(files.at(file).size(), expect.first) << file;
            EXPECT_EQ(Crc32Hex(files.at(file)), expect.second) << file;
        }
    }
}

// Each case: an archive, what must come out, the error the run reports.
TEST(UnArj, BadInputFailsAndLeavesNothingThatLooksGood) {
    TempDir dir;
    const Entry ok = Stored("ok.txt", "fine\n");
    const std::string hello = "hello, hello, hello, hello\n";
    // The error field has three meanings: above 0, that code must be among the reported errors; 0,
    // no error and no failed entry; -1, exactly one OnEnd failure.
    struct Case {
        const char* what;
        std::function<std::string()> make;
        std::map<std::string, std::string> files;  // all that may be below the target
        int error;  // -1: the entry fails through OnEnd (its CRC, or the decoder's reason)
    } cases[] = {
        {"climbing name", [&] { return Archive({ok, Stored("../evil.txt", "x")}); }, {{"ok.txt", "fine\n"}},
         kv::E_INVALIDNAME},
        {"climbing name with backslashes", [&] { return Archive({Stored("a\\..\\..\\evil.txt", "x"), ok}); },
         {{"ok.txt", "fine\n"}}, kv::E_INVALIDNAME},
        // An absolute name lands below the target.
        {"absolute name", [&] { return Archive({Stored("/tmp/abs.txt", "y")}); }, {{"tmp/abs.txt", "y"}}, 0},
        {"wrong header CRC",
         [&] {
             // `at` is where the second entry's header starts. It lies after the main header and
             // ok's header, so ok is read whole before the damage.
             std::string a = Archive({ok, Stored("b.txt", "b")});
             const std::size_t at = Header(Main()).size() + Header(ok).size();
             // Flips one bit inside b.txt's header without recomputing its CRC, so only the header
             // check can catch it.
             a[at + 12] ^= 0x40;
             return a;
         },
         {{"ok.txt", "fine\n"}}, kv::E_BADHEADER},
        {"zero header size, then junk", [&] { return Archive({ok}) + "\x60\xEA\x00\x00 junk that is never read"; },
         {{"ok.txt", "fine\n"}}, 0},
        {"data cut off",
         [&] {
             // Cuts the last 1000 bytes, which fall inside big.bin's 5000 bytes of noise, so the
             // stream ends in the middle of that entry's data.
             const std::string a = Archive({ok, Stored("big.bin", Noise(5000, 1))});
             return a.substr(0, a.size() - 1000);
         },
         {{"ok.txt", "fine\n"}}, kv::E_UNEXPECTEDEOF},
        {"corrupt method-4 data",
         [&] {
             Entry e = Packed("f.txt", kText, 4);
             // Damages the middle of the method-4 stream. The decoder may reject it or produce
             // bytes whose CRC fails; either way one entry fails and ok, which comes after, must
             // still come out.
             e.data[e.data.size() / 2] ^= 0x21;
             return Archive({e, ok});
         },
         {{"ok.txt", "fine\n"}}, -1},
        {"corrupt method-1 data",
         [&] {
             Entry e = Packed("m.txt", kText, 1);
             // Damages byte 3, near the start of the method-1 stream, where the block tables are
             // read first.
             e.data[3] ^= 0x55;
             return Archive({e, ok});
         },
         {{"ok.txt", "fine\n"}}, -1},
        {"stored data shorter than the file", [&] {
             Entry e = Stored("s.txt", hello);
             // The header now promises 10 more bytes than the stored data hold.
             e.unpack += 10;
             return Archive({e, ok});
         },
         {{"ok.txt", "fine\n"}}, -1},
        {"method 5",
         [&] {
             Entry e = Stored("m5.bin", "zzz");
             e.method = 5;
             return Archive({e, ok});
         },
         {{"ok.txt", "fine\n"}}, kv::E_UNSUPPORTEDMETHOD},
        {"method 4 of archiver version 1",
         [&] {
             Entry e = Packed("v1.txt", hello, 4);
             // Method 4 paired with archiver version 1 is rejected even though the data are valid
             // method-4 output.
             e.version = 1;
             return Archive({e, ok});
         },
         {{"ok.txt", "fine\n"}}, kv::E_UNSUPPORTEDMETHOD},
        {"minimum version 4",
         [&] {
             Entry e = Stored("new.txt", "n");
             // A minimum version of 4 is reported as code 25402.
             e.minVersion = 4;
             return Archive({e, ok});
         },
         {{"ok.txt", "fine\n"}}, 25402},
        {"unknown file type",
         [&] {
             Entry e = Stored("chapter", "c");
             e.type = 5;
             return Archive({e, ok});
         },
         {{"ok.txt", "fine\n"}}, kv::E_UNKNOWNTYPE},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = dir / ("case" + std::to_string(++n));
        const fs::path arc = base / "a.arj";
        // The target sits two levels below `base`, so a file written beside it or above it is
        // still inside `base` and the scan below finds it.
        const fs::path out = base / "out" / "target";
        WriteFile(arc, c.make());
        const Outcome r = Extract(arc, out);
        // Compares the full map, so any extra file below the target fails the case, not just a
        // missing or wrong one.
        EXPECT_EQ(FilesBelow(out), c.files);
        // Nothing beside the target or the archive.
        for (const auto& e : fs::recursive_directory_iterator(base))
            if (fs::is_regular_file(e.path()) && e.path() != arc)
                EXPECT_EQ(e.path().string().rfind(out.string(), 0), 0u) << e.path();
        // Checks the real /tmp path for the absolute-name case. It tests the content "y" as well,
        // so an unrelated file already there does not fail the test.
        EXPECT_FALSE(fs::exists("/tmp/abs.txt") && ReadFile("/tmp/abs.txt") == "y");
        if (c.error > 0) {
            EXPECT_TRUE(r.HasError(c.error)) << ::testing::PrintToString(r.errors);
        } else if (c.error == 0) {
            EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
            EXPECT_EQ(r.Failed(), 0);
        } else {
            // For -1 cases the code of the error is left open; only the single failed entry is
            // required.
            EXPECT_EQ(r.Failed(), 1);  // the decoder's own reason, or the CRC
        }
    }
}

TEST(UnArj, EveryMethodAndFileTypeComesOutTheSame) {
    TempDir dir;
    std::vector<Entry> entries;
    // Five entries, methods 0 to 4, all with kText. A type-1 copy and an empty stored file make
    // seven.
    for (std::uint8_t m = 0; m <= 4; ++m) entries.push_back(Packed("m" + std::to_string(m) + ".txt", kText, m));
    Entry text = Packed("text4.txt", kText, 4);
    text.type = 1;
    entries.push_back(text);
    entries.push_back(Stored("empty", ""));
    WriteFile(dir / "m.arj", Archive(entries));
    const Outcome r = Extract(dir / "m.arj", dir / "out");
    EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.extracted, 7);
    const auto files = FilesBelow(dir / "out");
    ASSERT_EQ(files.size(), 7u);
    // Every file except "empty" must equal kText whatever its method or type.
    for (const auto& [name, content] : files) EXPECT_EQ(content, name == "empty" ? "" : kText) << name;
}

TEST(UnArj, GarbledEntriesAndThePasswordQuestions) {
    TempDir dir;
    const std::string pw = "k3y!";
    std::vector<Entry> entries;
    // Each entry gets a different tail of kText and a different modifier. For m = 4 the modifier
    // is 0x30 + 200 = 248, which still fits a byte.
    for (std::uint8_t m = 0; m <= 4; ++m)
        entries.push_back(Garbled(Packed("g" + std::to_string(m), kText.substr(m * 100), m), pw,
                                  static_cast<std::uint8_t>(0x30 + m * 50)));
    WriteFile(dir / "g.arj", Archive(entries, Main("g.arj", 0x11)));
    auto expectAll = [&](const fs::path& out) {
        const auto files = FilesBelow(out);
        ASSERT_EQ(files.size(), 5u);
        for (int m = 0; m <= 4; ++m) EXPECT_EQ(files.at("g" + std::to_string(m)), kText.substr(m * 100));
    };

    // The password given: no question.
    RunOptions given;
    // With the password set, the handler is present but must never be called.
    given.password = pw;
    given.handler = true;
    Outcome r = Extract(dir / "g.arj", dir / "given", given);
    EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.asked, 0);
    expectAll(dir / "given");

    // A wrong answer, then the right one, used for the rest without asking.
    RunOptions retry;
    retry.handler = true;
    // The first answer fails with one E_INVALIDPASSWORD. The second is then kept for the four
    // later garbled entries, so the count of questions stays at 2.
    retry.answers = {"wrong", pw};
    r = Extract(dir / "g.arj", dir / "retry", retry);
    EXPECT_EQ(r.asked, 2);
    EXPECT_EQ(r.errors, std::vector<int>{kv::E_INVALIDPASSWORD});
    expectAll(dir / "retry");

    // No way to get a password: 25270 for each entry, nothing written.
    r = Extract(dir / "g.arj", dir / "none");
    EXPECT_EQ(r.Count(kv::E_REQUIREDEVENT), 5);
    EXPECT_EQ(r.Failed(), 5);
    EXPECT_TRUE(FilesBelow(dir / "none").empty());

    // Wrong answers only: asked PasswordAttempts times (25 counts as 10),
    // then the other garbled entries fail without a question.
    for (int attempts : {3, 25}) {
        SCOPED_TRACE(attempts);
        RunOptions wrong;
        wrong.handler = true;
        // Forty wrong answers are more than either cap can use. For 3 attempts it asks 3 times,
        // and for 25 it asks 10 times. After that, all five entries fail with E_PASSWORDFAILED.
        wrong.answers = std::vector<std::string>(40, "nope");
        wrong.attempts = attempts;
        const fs::path out = dir / ("wrong" + std::to_string(attempts));
        r = Extract(dir / "g.arj", out, wrong);
        EXPECT_EQ(r.asked, std::min(attempts, 10));
        EXPECT_EQ(r.Count(kv::E_PASSWORDFAILED), 5);
        EXPECT_EQ(r.Failed(), 5);
        EXPECT_TRUE(FilesBelow(out).empty());
    }

    // The question cancelled: that entry fails, the next one asks again.
    RunOptions refused;
    // With the handler on and no answers given, every question is cancelled. Each of the five
    // entries asks once and fails.
    refused.handler = true;
    r = Extract(dir / "g.arj", dir / "refused", refused);
    EXPECT_EQ(r.asked, 5);
    EXPECT_EQ(r.Failed(), 5);

    // Testing and extracting into memory (which cannot take a wrong try
    // back) give the same bytes.
    RunOptions test = retry;
    // Copies `retry`, answers included, and only tests; all five entries must end with a passing
    // CRC.
    test.test = true;
    r = Extract(dir / "g.arj", dir / "unused", test);
    EXPECT_EQ(r.Failed(), 0);
    EXPECT_EQ(r.ends.size(), 5u);
    kv::TUnARJ un;
    un.SetArchiveFile((dir / "g.arj").string());
    // Selects only g4, the method-4 entry. The first password tried is wrong, so the in-memory
    // extraction must recover from a failed try.
    un.FileSpec = {"g4"};
    int asked = 0;
    un.OnGetPassword = [&](kv::TDuvAvimon*, const std::string&, std::string& p, bool&) {
        p = ++asked == 1 ? "bad" : pw;
    };
    kv::TDecompMemoryStream mem;
    EXPECT_EQ(un.ExtractToMemory(mem), 1);
    std::string got(static_cast<std::size_t>(mem.Size()), '\0');
    mem.Seek(0, kv::SeekOrigin::Begin);
    mem.ReadBuffer(got.data(), mem.Size());
    // g4 was built from kText.substr(4 * 100).
    EXPECT_EQ(got, kText.substr(400));
}

// Volumes of a set: x.arj, x.a01, x.a02, made of the pieces of `big`.
struct VolumeSet {
    // `big` is 50,000 bytes: 30,000 of noise, then 20,000 of text. The cuts are 0–14,000,
    // 14,000–35,000 and 35,000–50,000, which cover it once with no gap.
    std::string big = Noise(30000, 5) + kText.substr(0, 20000);
    std::vector<std::pair<std::size_t, std::size_t>> cuts = {{0, 14000}, {14000, 21000}, {35000, 15000}};
    std::uint8_t method = 4;
    std::string password;  // garbled when set

    Entry Piece(std::size_t i) const {
        Entry e = Packed("dir/big.bin", big.substr(cuts[i].first, cuts[i].second), method);
        // Replaces Packed's flags. 0x10 is always set, 0x08 is set on each piece after the first
        // and 0x04 on each piece before the last: piece 0 gets 0x14, piece 1 gets 0x1C, piece 2
        // gets 0x18. Garbled runs after this line, so its 0x01 is not overwritten.
        e.flags = static_cast<std::uint8_t>(0x10 | (i > 0 ? 0x08 : 0) | (i + 1 < cuts.size() ? 0x04 : 0));
        e.firstSize = 34;
        // The piece's offset within `big`, taken from its cut.
        e.piecePos = static_cast<std::uint32_t>(cuts[i].first);
        // Each piece gets its own modifier: 0, 77 and 154.
        if (!password.empty()) e = Garbled(e, password, static_cast<std::uint8_t>(i * 77));
        return e;
    }
    // The spoil hook sees each volume's finished bytes before they are written, so a case can
    // damage any one volume.
    void Write(const fs::path& dir, const std::function<void(std::size_t, std::string&)>& spoil = {}) const {
        const char* names[] = {"set.arj", "set.a01", "set.a02"};
        for (std::size_t i = 0; i < 3; ++i) {
            std::vector<Entry> entries;
            if (i == 0) entries.push_back(Stored("before.txt", "before\n"));
            entries.push_back(Piece(i));
            if (i == 2) entries.push_back(Stored("after.txt", "after\n"));
            std::string a = Archive(entries, Main("set.arj", static_cast<std::uint8_t>(i < 2 ? 0x14 : 0x10)));
            if (spoil) spoil(i, a);
            WriteFile(dir / names[i], a);
        }
    }
};

TEST(UnArj, SplitFilesAreJoinedAndEachPieceChecked) {
    TempDir dir;
    struct Case {
        const char* what;
        std::uint8_t method;
        std::string password;
        std::function<void(std::size_t, std::string&)> spoil;
        bool bigComesOut;
        int error;
    } cases[] = {
        {"stored", 0, "", {}, true, 0},
        {"method 4, garbled", 4, "pw", {}, true, 0},
        {"method 1", 1, "", {}, true, 0},
        {"second piece damaged", 0, "",
         [](std::size_t i, std::string& a) {
             // Flips a bit 100 bytes before the end of volume a01, which holds only the second
             // piece.
             if (i == 1) a[a.size() - 100] ^= 1;
         },
         false, kv::E_CRCERROR},
        {"second piece out of place", 0, "",
         [](std::size_t i, std::string& a) {
             if (i != 1) return;
             const std::size_t at = Header(Main("set.arj", 0x14)).size();
             // Flips a bit in the piece's position field. Recrc then rewrites the header CRC, so
             // the only fault left is the position.
             a[at + 4 + 30] ^= 1;  // the piece's position
             Recrc(a, at);
         },
         false, kv::E_BADHEADER},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = dir / ("c" + std::to_string(++n));
        VolumeSet set;
        set.method = c.method;
        set.password = c.password;
        set.Write(base, c.spoil);
        // The file is there already: one question for it, not one per piece.
        WriteFile(base / "out/dir/big.bin", "what was there");
        int questions = 0;
        RunOptions o;
        o.password = c.password;
        o.confirmOverwrites = true;
        o.fileExistsCalls = &questions;
        const Outcome r = Extract(base / "set.arj", base / "out", o);
        EXPECT_EQ(questions, 1);
        // Both later volumes, a01 and a02, are asked for.
        EXPECT_EQ(r.volumesAsked, 2);
        const auto files = FilesBelow(base / "out");
        EXPECT_EQ(files.at("before.txt"), "before\n");
        EXPECT_EQ(files.at("after.txt"), "after\n");
        EXPECT_EQ(files.at("dir/big.bin"), c.bigComesOut ? set.big : "what was there");
        EXPECT_EQ(r.ends.size(), 3u);  // the split file ends once
        if (c.error) {
            EXPECT_TRUE(r.HasError(c.error)) << ::testing::PrintToString(r.errors);
            EXPECT_EQ(r.Failed(), 1);
        } else {
            EXPECT_TRUE(r.errors.empty()) << ::testing::PrintToString(r.errors);
        }
    }
}

TEST(UnArj, MissingVolumes) {
    TempDir dir;
    VolumeSet set;
    set.Write(dir.path());
    // Removes the last volume, which holds the third piece and after.txt.
    fs::remove(dir / "set.a02");

    // Nobody to ask: the missing volume and the file that needed it.
    kv::TUnARJ un;
    un.SetArchiveFile((dir / "set.arj").string());
    un.SetExtractDir((dir / "a").string());
    un.FileSpec = {"*"};
    std::vector<int> errors;
    un.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        errors.push_back(code);
    };
    // Without a volume handler, before.txt is the only file extracted. The two errors must come in
    // this order.
    EXPECT_EQ(un.Extract(), 1);
    EXPECT_EQ(errors, (std::vector<int>{kv::E_REQUIREDEVENT, kv::E_FILENOTFOUND}));
    EXPECT_EQ(FilesBelow(dir / "a"), (std::map<std::string, std::string>{{"before.txt", "before\n"}}));

    // The question cancelled: the run ends, the file does not come out.
    const Outcome r = Extract(dir / "set.arj", dir / "b");
    EXPECT_EQ(r.volumesAsked, 2);
    EXPECT_EQ(r.Failed(), 1);
    EXPECT_EQ(FilesBelow(dir / "b"), (std::map<std::string, std::string>{{"before.txt", "before\n"}}));

    // Opened at a later volume: the piece begun before is skipped and said.
    const Outcome mid = Extract(dir / "set.a01", dir / "c");
    EXPECT_TRUE(mid.HasError(kv::E_SKIPPED));
    EXPECT_TRUE(FilesBelow(dir / "c").empty());
}

TEST(UnArj, TimesAndModesByTheWritersSystem) {
    TempDir dir;
    auto unixEntry = [](const std::string& name, std::uint16_t mode) {
        Entry e = Stored(name, name);
        e.host = 2;
        e.mode = mode;
        // Entries with host 2 carry Unix times.
        e.time = 1772600767;  // odd second: kept exactly
        return e;
    };
    Entry dosRo = Stored("dos-ro.txt", "r");
    // Attribute 0x21 is the DOS read-only bit plus the archive bit.
    dosRo.mode = 0x21;
    Entry dos = Stored("dos.txt", "d");
    dos.time = 0x5A8D7738;
    WriteFile(dir / "t.arj", Archive({unixEntry("run", 010755), unixEntry("suid", 014755),
                                      unixEntry("private", 010600), dosRo, dos}));
    const Outcome r = Extract(dir / "t.arj", dir / "out");
    EXPECT_TRUE(r.errors.empty());
    struct stat st {};
    // Fills the shared `st`, so the mtime checks after a call read the file just named.
    auto modeOf = [&](const char* n) {
        ::stat((dir / "out" / n).c_str(), &st);
        // The 07777 mask drops the file-type bits from the archived 010xxx modes but keeps the
        // set-id bits, so any set-id bit left behind would show.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(modeOf("run"), 0755u);
    // This reads the mtime of "run", the file last passed to modeOf.
    EXPECT_EQ(st.st_mtime, 1772600767);
    EXPECT_EQ(modeOf("suid"), 0755u);  // never a set-id bit from an archive
    EXPECT_EQ(modeOf("private"), 0600u);
    // The read-only DOS attribute must clear every write bit.
    EXPECT_EQ(modeOf("dos-ro.txt") & 0222u, 0u);
    // Called only to load dos.txt's times into `st`.
    modeOf("dos.txt");
    EXPECT_EQ(st.st_mtime, kv::DosDateToUnix(0x5A8D7738));
}

}  // namespace
