// BH archives made byte by byte: the listing shows each field as stored
// (sizes without the cipher header, the method's name), the walk ends where
// it must, and TUnBh gives back every method, enciphered or not, in the two
// cipher generations; hostile and damaged archives give their error, write
// nothing outside the target and never hang.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/errors.h"
#include "engine/format_registry.h"
#include "formats/bh/bh_test_util.h"
#include "formats/codec/lzh_block.h"

using namespace kvtest;
using namespace kvtest::bh;

namespace {

// Deterministic text whose lines repeat every 997 numbers, so it packs well; the cut makes it
// exactly n bytes.
std::string Text(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 997) + " of some text that packs well\n";
    s.resize(n);
    return s;
}

// Raw deflate by zlib itself.
std::string RawDeflate(const std::string& in, int level = 6) {
    // -15 makes zlib write raw deflate with no header, as stored entries carry it.
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // The output buffer goes beyond deflateBound, so the single Z_FINISH call below can end the
    // stream.
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Keeps only the bytes deflate wrote.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// LZH blocks from the shared coder, with the window of the method.
std::string LzhBlocks(const std::string& in, int dictBits, int posBits) {
    // Runs the shared LZH coder over in: the read callback gives at most m bytes per call and 0 at
    // the end, and the write callback appends every block.
    kv::TLzhEncoder enc;
    std::size_t at = 0;
    std::string out;
    // Only the dictionary and position bit counts vary here: 13 and 4 for method 1, 15 and 5 for
    // method 3.
    const kv::TLzhParams p{32, static_cast<std::uint8_t>(dictBits), static_cast<std::uint8_t>(posBits), 0};
    enc.Encode(
        p,
        [&](std::uint8_t* b, std::size_t m) {
            // Clamps to what is left of in; once at reaches the end, this returns 0.
            const std::size_t n = std::min(m, in.size() - at);
            std::memcpy(b, in.data() + at, n);
            at += n;
            return n;
        },
        [&](const std::uint8_t* d, std::size_t n) {
            out.append(reinterpret_cast<const char*>(d), n);
            return true;
        },
        false);
    return out;
}

// Starts from the stored entry for the content, then swaps in the method and packed data; callers
// pass data that match content or deliberately do not.
Entry Packed(const std::string& name, const std::string& content, std::uint8_t method, const std::string& data) {
    Entry e = Stored(name, content);
    e.method = method;
    e.data = data;
    return e;
}

// Maps each regular file below dir to its content, by path relative to dir; symlink_status keeps
// links from being followed, and a missing dir gives an empty map.
std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (fs::is_regular_file(fs::symlink_status(e.path())))
            out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    return out;
}

}  // namespace

TEST(BhListing, FieldsNamesAndTotals) {
    TempDir dir;
    const std::string text = Text(5000);
    std::vector<Entry> entries;
    // Stored with '\', this name must list with '/'.
    entries.push_back(Stored("docs\\read me.txt", "hello"));
    entries.push_back(Packed("m1", text, 1, LzhBlocks(text, 13, 4)));
    entries.push_back(Packed("m2", text, 2, RawDeflate(text)));
    entries.push_back(Packed("m3", text, 3, LzhBlocks(text, 15, 5)));
    // Flag values 0, 2, 4 and 6 must list as DeflateN, DeflateX, DeflateF and DeflateS.
    for (std::uint8_t flags : {0, 2, 4, 6}) {
        Entry e = Packed("m8-" + std::to_string(flags), text, 8, RawDeflate(text));
        e.flags = flags;
        entries.push_back(e);
    }
    // Enciphered, so the listing must show the packed size without the cipher header.
    Entry enc = Packed("secret.txt", text, 8, RawDeflate(text));
    enc.password = "pw";
    entries.push_back(enc);
    // An unknown method still lists, under the name Unsupported, with its 8 data bytes.
    entries.push_back(Packed("m5", text, 5, "whatever"));
    entries.push_back(Stored("d\xC3\xA9j\xC3\xA0.txt", "utf-8"));  // valid UTF-8: as it is
    entries.push_back(Stored("caf\x82.txt", "oem"));               // not UTF-8: code page 437
    Entry folder = Stored("docs", "");
    // Attribute 0x10 marks a folder, which is listed only when folders are asked for.
    folder.attr = 0x10;
    entries.push_back(folder);
    Entry extra = Stored("after-extra.txt", "x");
    // Nine extra bytes lie between the name and the data, and must be skipped to reach the data.
    extra.extra = std::string(9, '\x01');
    entries.push_back(extra);
    WriteFile(dir / "a.bh", Build(entries));

    const Listing l = List(dir / "a.bh");
    EXPECT_EQ(l.type, kv::atBh);
    EXPECT_TRUE(l.ok);
    EXPECT_TRUE(l.errors.empty());
    struct Want {
        const char* name;
        const char* method;
        std::uint64_t pack;
        bool encrypted;
    };
    // RawDeflate is deterministic, so every deflate entry has this same packed size.
    const std::uint64_t d = RawDeflate(text).size();
    const std::vector<Want> want = {
        {"docs/read me.txt", "Stored", 5, false},
        {"m1", "Fused1", LzhBlocks(text, 13, 4).size(), false},
        {"m2", "Deflate", d, false},
        {"m3", "Fused3", LzhBlocks(text, 15, 5).size(), false},
        {"m8-0", "DeflateN", d, false},
        {"m8-2", "DeflateX", d, false},
        {"m8-4", "DeflateF", d, false},
        {"m8-6", "DeflateS", d, false},
        {"secret.txt", "DeflateN", d, true},  // the listed size leaves the cipher header out
        {"m5", "Unsupported", 8, false},
        {"d\xC3\xA9j\xC3\xA0.txt", "Stored", 5, false},
        {"caf\xC3\xA9.txt", "Stored", 3, false},
        {"after-extra.txt", "Stored", 1, false},
    };
    // The folder is left out, so 13 rows are expected.
    ASSERT_EQ(l.rows.size(), want.size());
    std::uint64_t pack = 0, unpack = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(l.rows[i].name, want[i].name);
        EXPECT_EQ(l.rows[i].method, want[i].method);
        EXPECT_EQ(l.rows[i].pack, want[i].pack);
        EXPECT_EQ(l.rows[i].encrypted, want[i].encrypted);
        // The packed total is summed from the expected sizes, and the unpacked total from the
        // listed rows.
        pack += want[i].pack;
        unpack += l.rows[i].unpack;
    }
    EXPECT_EQ(l.totalPack, pack);
    EXPECT_EQ(l.totalUnpack, unpack);
    // Folders only when asked for.
    const Listing withDirs = List(dir / "a.bh", true);
    ASSERT_EQ(withDirs.rows.size(), want.size() + 1);
    // With folders, the folder row keeps its place in the archive, just before after-extra.txt, at
    // index 12.
    EXPECT_EQ(withDirs.rows[want.size() - 1].name, "docs/");
}

// Where the walk ends, and what it says about it.
TEST(BhListing, WhereTheWalkEnds) {
    TempDir dir;
    const std::string one = Build(Stored("one", "1")), two = Build(Stored("two", "22"));
    Entry end = Stored("end", "");
    // zeroTotal gives a header whose total size is zero, which ends the walk however many entries
    // follow.
    end.zeroTotal = true;
    // 300 bytes is more than any listed name may hold.
    Entry longName = Stored(std::string(300, 'n'), "long");
    Entry pastEnd = Stored("past", "data");
    pastEnd.packFix = 100;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> names;
        int error;  // 0: none
        bool ok;    // the listing as a whole succeeded
    } cases[] = {
        {"a zero total size ends it, signature or not", one + Build(end) + two, {"one"}, 0, true},
        {"nothing after the last entry", one + two, {"one", "two"}, 0, true},
        {"a header cut off", one + two.substr(0, 20), {"one"}, kv::E_UNEXPECTEDEOF, false},
        {"a name cut off", one + two.substr(0, 38), {"one"}, kv::E_UNEXPECTEDEOF, false},
        {"a signature cut off", one + two.substr(0, 3), {"one"}, kv::E_UNEXPECTEDEOF, false},
        {"foreign bytes behind", one + "this is no header at all, just text", {"one"}, kv::E_BADHEADER, true},
        {"a name of 300 bytes is left out, the walk goes on", one + Build(longName) + two, {"one", "two"},
         kv::E_INVALIDNAME, true},
        {"data past the end", one + Build(pastEnd), {"one", "past"}, kv::E_UNEXPECTEDEOF, false},
    };
    // Cut points fall inside entry two: 3 bytes cuts its signature, 20 its header, and 38 leaves 1
    // of its 3 name bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "w.bh", c.bytes);
        const Listing l = List(dir / "w.bh");
        std::vector<std::string> names;
        for (const auto& r : l.rows) names.push_back(r.name);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(l.ok, c.ok);
        // The error list must hold exactly the one error expected, and no other.
        if (c.error)
            EXPECT_EQ(l.errors, std::vector<int>{c.error});
        else
            EXPECT_TRUE(l.errors.empty());
    }
}

// Every method, in clear and enciphered in both cipher generations, as a
// table of entries in one archive.
TEST(UnBh, EveryMethodEncipheredOrNot) {
    TempDir dir;
    // The stored entries use the short text, and every packed method uses the long one.
    const std::string text = Text(70000), small = Text(300);
    struct Method {
        const char* tag;
        std::uint8_t method;
        std::string data;
        std::string content;
    };
    // Five methods in four modes each give 20 entries in one archive.
    const std::vector<Method> methods = {
        {"stored", 0, small, small},
        {"fused1", 1, LzhBlocks(text, 13, 4), text},
        {"deflate2", 2, RawDeflate(text), text},
        {"fused3", 3, LzhBlocks(text, 15, 5), text},
        {"deflate8", 8, RawDeflate(text, 9), text},
    };
    std::vector<Entry> entries;
    std::map<std::string, std::string> want;
    for (const auto& m : methods) {
        for (int mode = 0; mode < 4; ++mode) {
            // 0 clear, 1 enciphered, 2 enciphered before version 3, 3 the
            // check byte from the time (flag bit 3)
            Entry e = Packed(std::string(m.tag) + "-" + std::to_string(mode), m.content, m.method, m.data);
            // Every enciphered mode uses the same password, so one answer opens them all.
            if (mode > 0) e.password = "secret";
            if (mode == 2) {
                // Major version 2 selects the older cipher generation.
                e.major = 2;
                // Stored data of those archives were left in clear.
                e.cipherData = m.method != 0;
            }
            if (mode == 3) e.flags = 8;
            entries.push_back(e);
            // Names hold no folders, so they match the keys FilesBelow gives.
            want[e.name] = m.content;
        }
    }
    WriteFile(dir / "all.bh", Build(entries));
    const Outcome o = RunUnBh(dir / "all.bh", dir / "out", {"secret"});
    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
    EXPECT_EQ(o.Failed(), 0);
    EXPECT_EQ(o.extracted, static_cast<int>(want.size()));
    // Comparing whole maps also shows that nothing beyond the expected files was written.
    EXPECT_EQ(FilesBelow(dir / "out"), want);
    // Testing decodes the same without writing.
    const Outcome t = RunUnBh(dir / "all.bh", {}, {"secret"});
    EXPECT_EQ(t.Failed(), 0);
    EXPECT_EQ(t.extracted, static_cast<int>(want.size()));
}

// Method-1 and method-3 data are the LZH blocks other LHA programs write
// with the same windows: jlha's -lh5- and -lh6- data under a BH header.
TEST(UnBh, LzhBlocksOfAnotherProgram) {
    // The test is skipped where no jlha program is installed.
    KV_REQUIRE_PROGRAM("jlha");
    TempDir dir;
    const std::string text = Text(200000);
    WriteFile(dir / "f.txt", text);
    for (const char* m : {"5", "6"}) {
        SCOPED_TRACE(m);
        const std::string arc = std::string("a") + m + ".lzh";
        // Runs in dir, so the file is stored as f.txt.
        ASSERT_EQ(kvtest::Run({"jlha", std::string("c0o") + m, arc, "f.txt"}, dir.path()).exitCode, 0);
        const std::string lzh = ReadFile(dir / arc);
        // The method id sits at offsets 2 to 6 of the header.
        ASSERT_EQ(lzh.substr(2, 5), std::string("-lh") + m + "-");
        // The first byte is the header length; the data start after it and the checksum byte.
        const std::size_t at = 2 + static_cast<unsigned char>(lzh[0]);
        std::uint32_t packed = 0;
        // The packed size is the little-endian word at offset 7.
        for (int i = 0; i < 4; ++i) packed |= static_cast<std::uint32_t>(static_cast<unsigned char>(lzh[7 + i])) << (8 * i);
        // -lh5- data go into method 1 and -lh6- data into method 3.
        Entry e = Packed("f.txt", text, m[0] == '5' ? 1 : 3, lzh.substr(at, packed));
        WriteFile(dir / "j.bh", Build(e));
        fs::remove_all(dir / "out");
        const Outcome o = RunUnBh(dir / "j.bh", dir / "out");
        EXPECT_TRUE(o.errors.empty());
        EXPECT_EQ(o.extracted, 1);
        EXPECT_TRUE(ReadFile(dir / "out" / "f.txt") == text);
    }
}

TEST(UnBh, PasswordsAskedRefusedAndNeverShown) {
    TempDir dir;
    const std::string text = Text(4000);
    Entry e = Packed("a.txt", text, 8, RawDeflate(text));
    e.password = "right";
    // The enciphered entry comes first, so the plain entry after it shows that a refusal stops
    // nothing else.
    WriteFile(dir / "p.bh", Build({e, Stored("plain.txt", "plain")}));
    struct Case {
        const char* what;
        std::vector<std::string> answers;
        int extracted;
        int refusals;  // 26517 reports
    } cases[] = {
        {"the right one", {"right"}, 2, 0},
        {"wrong, then right", {"wrong", "right"}, 2, 1},
        {"wrong as often as it is asked", {"a", "b", "c", "right"}, 1, 3},
        {"the prompt cancelled", {}, 1, 1},
    };
    // refusals counts the wrong answers given, and with 3 wrong answers the fourth answer is never
    // used.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "out");
        const Outcome o = RunUnBh(dir / "p.bh", dir / "out", c.answers);
        EXPECT_EQ(o.extracted, c.extracted);
        EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), kv::E_INVALIDPASSWORD), c.refusals);
        // a.txt must exist only when it was decoded with the right password.
        EXPECT_EQ(fs::exists(dir / "out" / "a.txt"), c.extracted == 2);
        if (c.extracted == 2) {
            EXPECT_TRUE(ReadFile(dir / "out" / "a.txt") == text);
        } else {
            // When the password fails, that entry is the only one to fail.
            EXPECT_TRUE(o.HasError(kv::E_PASSWORDFAILED));
            EXPECT_EQ(o.Failed(), 1);
        }
        // The plain entry comes out in every case.
        EXPECT_EQ(ReadFile(dir / "out" / "plain.txt"), "plain");
    }
    // A refused password is not part of any message.
    kv::TUnBh un;
    un.SetArchiveFile((dir / "p.bh").string());
    un.SetExtractDir((dir / "out2").string());
    un.FileSpec = {"*"};
    std::string said;
    int asked = 0;
    // Every answer is wrong and different, and the last flag is left as it is passed in.
    un.OnGetPassword = [&](kv::TDuvAvimon*, const std::string&, std::string& pw, bool&) { pw = "Hunter2-" + std::to_string(++asked); };
    un.OnError = [&](kv::TDuvAvimon*, const std::string& f, const std::string& m, const std::string&, int) { said += f + m; };
    un.Extract();
    // None of the wrong answers may appear in any file name or message that OnError receives.
    EXPECT_EQ(said.find("Hunter2"), std::string::npos) << said;
}

TEST(UnBh, HostileNamesStayInsideTheTarget) {
    TempDir dir;
    struct Case {
        std::string stored;
        const char* lands;  // below the target, or null when refused
    } cases[] = {
        {"..\\..\\evil.txt", nullptr},
        {"a\\..\\..\\evil2.txt", nullptr},
        {"\\rooted.txt", "rooted.txt"},
        {"/slashed/x.txt", "slashed/x.txt"},
        {"C:\\drive.txt", "drive.txt"},
        {"ok\\fine.txt", "ok/fine.txt"},
    };
    std::vector<Entry> entries;
    for (const auto& c : cases) entries.push_back(Stored(c.stored, "data of " + c.stored));
    WriteFile(dir / "h.bh", Build(entries));
    // The target is two levels deep, so a name that climbed two levels would land in dir, where
    // the walk below would find it.
    const fs::path target = dir / "deep" / "target";
    const Outcome o = RunUnBh(dir / "h.bh", target);
    // Each refused name gives this error; the test checks only that one appears.
    EXPECT_TRUE(o.HasError(kv::E_INVALIDNAME));
    std::size_t landed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        if (!c.lands) continue;
        ++landed;
        EXPECT_EQ(ReadFile(target / c.lands), "data of " + c.stored);
    }
    // Exactly the names that land below the target count as extracted.
    EXPECT_EQ(o.extracted, static_cast<int>(landed));
    // Nothing anywhere but in the target.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
        if (!fs::is_regular_file(e.path())) continue;
        const std::string rel = fs::relative(e.path(), dir.path()).string();
        EXPECT_TRUE(rel == "h.bh" || rel.rfind("deep/target/", 0) == 0) << rel;
    }
}

// Damaged archives: the entry fails and leaves nothing, the rest comes out,
// nothing hangs.
TEST(UnBh, DamagedEntriesFailClearly) {
    TempDir dir;
    const std::string text = Text(30000);
    const std::string good = Build(Stored("good.txt", "good"));
    // XOR with 0x5A changes one byte and leaves the length as it is.
    auto flip = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x5A);
        return s;
    };
    Entry badDeflate = Packed("bad.txt", text, 8, flip(RawDeflate(text), 0));
    // The third byte of the LZH data is changed.
    Entry badLzh = Packed("bad.txt", text, 3, flip(LzhBlocks(text, 15, 5), 2));
    Entry cutDeflate = Packed("bad.txt", text, 8, RawDeflate(text));
    cutDeflate.packFix = 0;
    Entry badCrc = Stored("bad.txt", text);
    // Only the lowest bit of the CRC changes.
    badCrc.crc ^= 1;
    Entry method5 = Packed("bad.txt", text, 5, "abc");
    Entry shortStored = Stored("bad.txt", text);
    // Ten bytes more are announced than the data hold.
    shortStored.unpack += 10;
    Entry longName = Stored(std::string(300, 'x') + ".txt", "long");
    Entry zero = Stored("after-end.txt", "x");
    zero.zeroTotal = true;
    // An enciphered entry with no data; cutting its last 5 bytes leaves the cipher header short.
    Entry cipherCut = Packed("bad.txt", text, 8, "");
    cipherCut.password = "pw";
    std::string cipherCutBytes = Build(cipherCut);
    cipherCutBytes.resize(cipherCutBytes.size() - 5);
    // Nothing after the header (or after the cipher header): no stream.
    const Entry noDeflate = Packed("bad.txt", text, 8, "");
    Entry noDeflateEnciphered = noDeflate;
    noDeflateEnciphered.password = "pw";
    struct Case {
        const char* what;
        std::string bytes;
        int error;
        int failed;
        int extracted;
    } cases[] = {
        {"corrupt deflate data", good + Build(badDeflate), 0, 1, 1},
        {"corrupt LZH data", good + Build(badLzh), 0, 1, 1},
        {"deflate data cut off", good + Build(cutDeflate).substr(0, Build(cutDeflate).size() - 100),
         kv::E_UNEXPECTEDEOF, 1, 1},
        {"a CRC that does not match", good + Build(badCrc), 0, 1, 1},
        {"an unknown method", good + Build(method5), kv::E_UNSUPPORTEDMETHOD, 1, 1},
        {"stored data shorter than their size", good + Build(shortStored), kv::E_UNEXPECTEDEOF, 1, 1},
        {"a name of 300 bytes", Build(longName) + good, kv::E_INVALIDNAME, 0, 1},
        {"a zero total size before the end", good + Build(zero) + Build(Stored("late.txt", "late")), 0, 0, 1},
        {"a cipher header cut off", good + cipherCutBytes, kv::E_UNEXPECTEDEOF, 1, 1},
        {"deflate without data", good + Build(noDeflate), kv::E_UNEXPECTEDEOF, 1, 1},
        {"deflate without data behind its cipher header", good + Build(noDeflateEnciphered), kv::E_UNEXPECTEDEOF, 1, 1},
    };
    // good.txt must come out whatever is damaged; in the long-name case it follows the skipped
    // entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(dir / "d.bh", c.bytes);
        fs::remove_all(dir / "out");
        const Outcome o = RunUnBh(dir / "d.bh", dir / "out", {"pw"});
        EXPECT_EQ(o.extracted, c.extracted);
        EXPECT_EQ(o.Failed(), c.failed);
        if (c.error) {
            // Shows the first error, or 0 when there is none, if the expected one is missing.
            EXPECT_TRUE(o.HasError(c.error)) << (o.errors.empty() ? 0 : o.errors.front());
        }
        EXPECT_EQ(ReadFile(dir / "out" / "good.txt"), "good");
        // A failed entry leaves no file that looks good.
        EXPECT_FALSE(fs::exists(dir / "out" / "bad.txt"));
        // No entry after a zero total size is extracted.
        EXPECT_FALSE(fs::exists(dir / "out" / "late.txt"));
    }
}

// BH data behind a program: found, listed and extracted.
TEST(UnBh, BehindAStub) {
    TempDir dir;
    // A DOS image of 9000 bytes: 18 pages, 296 bytes used in the last.
    std::string stub = "MZ";
    // Bytes in the last page, then the number of pages: 17 full pages of 512 bytes plus 296 makes
    // 9000.
    Le(stub, 296, 2);
    Le(stub, 18, 2);
    // Zero bytes pad the image to its full 9000 bytes, so the archive begins right where the image
    // ends.
    stub.resize(9000, '\0');
    WriteFile(dir / "sfx.exe", stub + Build({Stored("a.txt", "alpha"), Stored("b\\c.txt", "gamma")}));
    const Listing l = List(dir / "sfx.exe");
    // The archive is recognised as BH behind an executable, not as plain BH.
    EXPECT_EQ(l.type, kv::atBhExe);
    ASSERT_EQ(l.rows.size(), 2u);
    const Outcome o = RunUnBh(dir / "sfx.exe", dir / "out");
    EXPECT_EQ(o.extracted, 2);
    // The '\' in the stored name becomes a folder on extraction.
    EXPECT_EQ(ReadFile(dir / "out" / "b" / "c.txt"), "gamma");
}
