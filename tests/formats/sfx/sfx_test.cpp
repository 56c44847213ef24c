// Self-extractors: the ZIP offset slider on archives with comments, ZIP64
// records and damaged directories; TMakeSFX's refusals and its promise to
// leave an existing target alone; the stubs as built (their run-time
// needs, one for every type the registry lets us make one of) and as run:
// programs from zip-made archives pass unzip and 7z and extract themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "engine/crc32.h"
#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/format_registry.h"
#include "engine/ziptv.h"
#include "formats/sfx/makesfx.h"
#include "support/test_support.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Appends the low `bytes` bytes of v in little-endian order, lowest first; higher bits are
// dropped, so Put(s, 0x0201, 2) adds 0x01 then 0x02.
void Put(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Each field bends one record of the BuildZip archive, so that one test case reaches one path of
// the offset slider.
struct ZipSpec {
    int entries = 3;
    bool zip64 = false;        // ZIP64 end records, offsets only in 0x0001 extras
    std::string comment;
    // Only entry 0 takes the fake value, and only in the non-ZIP64 layout, because the ZIP64
    // layout writes 0xFFFFFFFF into every offset field.
    std::uint32_t fakeOffset = 0;  // > 0: the first record's local offset field holds this
    // Writes a signature other than the plain central record's into every directory record, so the
    // directory no longer reads as ordinary records.
    bool encryptedHeaders = false;
    // Added to the real entry count in every count field of the end records; with 3 entries and 2
    // here, the archive claims 5 entries.
    int countDelta = 0;        // the end record claims this many more entries
};

// A stored-entry archive built byte by byte, so each record the slider
// touches is exactly what the case needs.
std::string BuildZip(const ZipSpec& z) {
    // out collects the local headers and their data; central collects the directory records and is
    // appended only after all entries, so cdOffset equals the size of the local part.
    std::string out, central;
    for (int i = 0; i < z.entries; ++i) {
        const std::string name = "dir/file" + std::to_string(i) + ".txt";
        const std::string data = "content of entry " + std::to_string(i) + "\n";
        const std::uint32_t crc = kv::Crc32(data.data(), data.size());
        // Taken before the local header is written, so it is the entry's start counted from byte 0
        // of the archive, with nothing in front.
        const std::uint64_t offset = out.size();
        Put(out, 0x04034B50, 4);
        // Version 20, zero flags and method 0 (stored), then a fixed four-byte value that the
        // central record repeats.
        Put(out, 20, 2); Put(out, 0, 2); Put(out, 0, 2); Put(out, 0x58A16B2A, 4);
        // The data is stored, so the compressed and uncompressed sizes are both data.size().
        Put(out, crc, 4); Put(out, data.size(), 4); Put(out, data.size(), 4);
        Put(out, name.size(), 2); Put(out, 0, 2);
        out += name + data;
        Put(central, z.encryptedHeaders ? 0x02014C50 : 0x02014B50, 4);
        // The central record says version 45 is needed in the ZIP64 layout and 20 otherwise.
        Put(central, 20, 2); Put(central, z.zip64 ? 45 : 20, 2); Put(central, 0, 2); Put(central, 0, 2);
        Put(central, 0x58A16B2A, 4); Put(central, crc, 4); Put(central, data.size(), 4); Put(central, data.size(), 4);
        // The extra length of 12 is a 4-byte extra header plus the one 8-byte offset written
        // below; the comment length is 0.
        Put(central, name.size(), 2); Put(central, z.zip64 ? 12 : 0, 2); Put(central, 0, 2);
        Put(central, 0, 2); Put(central, 0, 2); Put(central, 0x20, 4);
        // In the ZIP64 layout the 32-bit field is saturated, so a reader has to take the offset
        // from the 0x0001 extra; otherwise the field holds the real offset, except that entry 0
        // takes fakeOffset when that is nonzero.
        Put(central, z.zip64 ? 0xFFFFFFFFu : (i == 0 && z.fakeOffset ? z.fakeOffset : offset), 4);
        central += name;
        if (z.zip64) {
            // The 0x0001 extra has size 8 and carries only the local header offset, because the
            // size fields in this record are not saturated.
            Put(central, 0x0001, 2); Put(central, 8, 2); Put(central, offset, 8);
        }
    }
    const std::uint64_t cdOffset = out.size();
    out += central;
    // The ZIP64 end record and the plain end record both report this count, so countDelta affects
    // whichever record a reader trusts.
    const std::uint64_t count = static_cast<std::uint64_t>(z.entries + z.countDelta);
    if (z.zip64) {
        // endPos is where the ZIP64 end record starts; the locator written after it points back to
        // this position.
        const std::uint64_t endPos = out.size();
        // The record size of 44 counts the bytes that follow the size field: two versions, two
        // disk numbers, two counts, the directory size and the directory offset, 2+2+4+4+8+8+8+8 =
        // 44.
        Put(out, 0x06064B50, 4); Put(out, 44, 8); Put(out, 45, 2); Put(out, 45, 2); Put(out, 0, 4); Put(out, 0, 4);
        Put(out, count, 8); Put(out, count, 8); Put(out, central.size(), 8); Put(out, cdOffset, 8);
        // Locator: disk 0, the offset of the ZIP64 end record, and 1 disk in total.
        Put(out, 0x07064B50, 4); Put(out, 0, 4); Put(out, endPos, 8); Put(out, 1, 4);
    }
    Put(out, 0x06054B50, 4); Put(out, 0, 2); Put(out, 0, 2);
    // In the ZIP64 layout the plain end record's counts, size and offset are saturated, so a
    // reader must follow the locator to find the real values.
    Put(out, z.zip64 ? 0xFFFF : count, 2); Put(out, z.zip64 ? 0xFFFF : count, 2);
    Put(out, z.zip64 ? 0xFFFFFFFFu : central.size(), 4); Put(out, z.zip64 ? 0xFFFFFFFFu : cdOffset, 4);
    // The comment comes last, after its length, so the plain end record starts comment.size() + 22
    // bytes before the file's end (4+2+2+2+2+4+4+2 = 22).
    Put(out, z.comment.size(), 2);
    return out + z.comment;
}

// A TSlideFile over a string the caller owns, so the slider reads and patches the bytes in place
// and the test can write them out afterwards; the string must outlive this object.
class TMemoryFile : public TSlideFile {
public:
    explicit TMemoryFile(std::string& s) : s_(s) {}
    std::int64_t Size() override { return static_cast<std::int64_t>(s_.size()); }
    bool ReadAt(std::int64_t pos, void* buf, std::size_t n) override {
        // A read that would run past the string's end returns false without touching buf, so a
        // slider that reads out of range sees a failure.
        if (pos < 0 || static_cast<std::uint64_t>(pos) + n > s_.size()) return false;
        std::memcpy(buf, s_.data() + pos, n);
        return true;
    }
    bool WriteAt(std::int64_t pos, const void* buf, std::size_t n) override {
        // A write is held to the same bounds as a read, so a write never grows the string; one
        // that would run past the end returns false and changes nothing.
        if (pos < 0 || static_cast<std::uint64_t>(pos) + n > s_.size()) return false;
        std::memcpy(s_.data() + pos, buf, n);
        return true;
    }

private:
    std::string& s_;
};

// What the engine's own reader makes of a file: the entries it tests whole,
// and whether it had to guess the offsets.
struct Verdict {
    // The number of entries whose OnEnd callback reported a pass.
    int passed = 0;
    // Stays -1 when no extractor exists for the detected type, which tells "not read as an
    // archive" apart from an adjustment of 0.
    std::int64_t adjustment = -1;
};
// A plain TUnBase only detects the type; the extractor for that type then opens the same file,
// records SfxAdjustment, and tests every entry through the "*" spec, counting passes as they end.
Verdict Check(const fs::path& file) {
    Verdict v;
    std::unique_ptr<TUnBase> probe = std::make_unique<TUnBase>();
    probe->SetArchiveFile(file.string());
    auto ex = CreateExtractor(probe->ArcType());
    if (!ex) return v;
    ex->SetArchiveFile(file.string());
    v.adjustment = ex->SfxAdjustment;
    ex->FileSpec = {"*"};
    // pass converts to 0 or 1, so the sum is the number of passed entries.
    ex->OnEnd = [&](TDuvAvimon*, const std::string&, bool pass) { v.passed += pass; };
    ex->Test();
    return v;
}

fs::path ProgramFolder() {
    char buf[4096];
    // readlink does not NUL-terminate, so the string is built from buf and n; on failure n is -1,
    // the path is empty, and every stub path built from it becomes relative.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return fs::path(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0)).parent_path();
}

// Stubs are expected next to the test executable, under Full/Lang/<lang>.
fs::path StubDir(const std::string& lang = "English") { return ProgramFolder() / "Full" / "Lang" / lang; }

// Skips rather than fails when the English Zip stub is missing, so every test that needs the stubs
// runs only after they have been built.
#define KV_REQUIRE_STUBS()                                                                   \
    do {                                                                                     \
        if (!fs::exists(StubDir() / "kestrova_Zip.SFX"))                                     \
            GTEST_SKIP() << "self-extractor stubs not built (target kestrova_sfx_stubs)";    \
    } while (0)

// A sanitizer build's stub carries the sanitizer runtime (tens of MB, more
// libraries): other programs' limits and the list of libraries are checked
// on the stub the program ships, in the plain build.
#if defined(__SANITIZE_ADDRESS__)
#define KV_REQUIRE_SHIPPED_STUB() GTEST_SKIP() << "sanitizer build: the shipped stub is checked in the plain build"
#else
// In a plain build, the checks on the shipped stub only require that the stubs exist.
#define KV_REQUIRE_SHIPPED_STUB() KV_REQUIRE_STUBS()
#endif

// ok holds Execute's result; errors and messages hold OnError's codes and texts in the order they
// were reported, index for index.
struct Made {
    bool ok = false;
    std::vector<int> errors;
    std::vector<std::string> messages;
};

// Runs one TMakeSFX: OnError is set first, so it is in place before SetArchiveFile and Execute
// run; an empty target keeps TMakeSFX's default name; setup runs last, so it can replace
// SfxStubDir or add OnFileExists.
Made MakeSfx(const fs::path& archive, const fs::path& target, const fs::path& stubDir,
             std::function<void(TMakeSFX&)> setup = {}) {
    TMakeSFX m;
    Made r;
    m.OnError = [&](TDuvAvimon*, const std::string&, const std::string& msg, const std::string&, int code) {
        r.errors.push_back(code);
        r.messages.push_back(msg);
    };
    m.SfxStubDir = stubDir.string();
    m.SetArchiveFile(archive.string());
    if (!target.empty()) m.SetTargetFile(target.string());
    if (setup) setup(m);
    r.ok = m.Execute();
    return r;
}

}  // namespace

// --- the offset slider -------------------------------------------------------------

TEST(SfxSlide, MovesEveryOffset) {
    // 40000 bytes is more than 32 KiB and still fits the 16-bit comment length field.
    std::string comment(40000, 'c');
    // A false end record inside the comment must not be taken for the real one.
    comment.replace(1000, 4, std::string("PK\x05\x06", 4));
    // Each case puts shift bytes of 'x' in front of an archive and asks the slider to add shift to
    // every offset it holds.
    const struct {
        const char* what;
        ZipSpec zip;
        std::size_t shift;
    } cases[] = {
        {"plain", {}, 1000},
        {"comment longer than 32 KiB with a false end record", {3, false, comment}, 70000},
        {"ZIP64 records and 0x0001 offsets", {5, true}, 100000},
        {"ZIP64 with a comment", {2, true, "hello"}, 65537},
        {"nothing in front", {}, 0},
    };
    kvtest::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The archive's own offsets still count from its first byte, so each one is shift bytes
        // too small until the slider runs.
        std::string file = std::string(c.shift, 'x') + BuildZip(c.zip);
        TMemoryFile mem(file);
        std::string why;
        ASSERT_TRUE(SlideZipOffsets(mem, static_cast<std::int64_t>(c.shift), &why)) << why;
        kvtest::WriteFile(dir / "moved.bin", file);
        const Verdict v = Check(dir / "moved.bin");
        EXPECT_EQ(v.passed, c.zip.entries);
        // An adjustment of 0 means the reader found every offset already right after the slide.
        EXPECT_EQ(v.adjustment, 0) << "the reader had to correct the offsets";
    }
}

TEST(SfxSlide, RefusesWhatItCannotMove) {
    // In the outgrowing case 0xFFFFF800 + 4096 = 0x100000800, a value that needs 33 bits; in the
    // count case the end record claims 5 records where the directory has 3.
    const struct {
        const char* what;
        std::string bytes;
        std::size_t shift;
    } cases[] = {
        {"no archive at all", std::string(5000, 'x'), 100},
        {"header-encrypted directory", std::string(10, 'x') + BuildZip({3, false, "", 0, true}), 10},
        {"an offset that outgrows its field", std::string(4096, 'x') + BuildZip({3, false, "", 0xFFFFF800u}), 4096},
        {"fewer records than the end record says", std::string(10, 'x') + BuildZip({3, false, "", 0, false, 2}), 10},
        {"directory cut short", [] {
             // Three entries without a comment, so the directory holds three records with the same
             // signature.
             std::string z = BuildZip({3});
             // The second record's signature is damaged.
             const std::size_t cd = z.find(std::string("PK\x01\x02", 4));
             // Starting the search at cd + 4 skips the first record's signature and finds the
             // second.
             const std::size_t second = z.find(std::string("PK\x01\x02", 4), cd + 4);
             // The fourth signature byte changes from 2 to 9.
             z[second + 3] = 9;
             return std::string(10, 'x') + z;
         }(), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = c.bytes;
        TMemoryFile mem(file);
        std::string why;
        // Only the refusal and the reason given are checked, not the bytes left in the file.
        EXPECT_FALSE(SlideZipOffsets(mem, static_cast<std::int64_t>(c.shift), &why));
        EXPECT_FALSE(why.empty());
    }
}

// --- TMakeSFX ------------------------------------------------------------------------

TEST(MakeSfx, RefusalsCreateNothingAndKeepTheTarget) {
    kvtest::TempDir dir;
    const fs::path stubs = dir / "stubs";
    // The stub sits in its own folder, so the set of names in dir stays fixed for the listing
    // checks below.
    kvtest::WriteFile(stubs / "kestrova_Zip.SFX", "#!/bin/sh\nexit 0\n");
    kvtest::WriteFile(dir / "a.zip", BuildZip({}));
    // The same damaged second directory record as in the slider test, so the slide fails inside
    // Execute.
    kvtest::WriteFile(dir / "bad.zip", [] {
        std::string z = BuildZip({3});
        const std::size_t cd = z.find(std::string("PK\x01\x02", 4));
        z[z.find(std::string("PK\x01\x02", 4), cd + 4) + 3] = 9;
        return z;
    }());
    // A tar archive: one header with a good checksum.
    std::string tar(512, '\0');
    // Name, mode, size and modification time as octal text, type '0' at 156, and the ustar magic
    // at 257.
    std::memcpy(tar.data(), "file.txt", 8);
    std::memcpy(tar.data() + 100, "0000644", 7);
    std::memcpy(tar.data() + 124, "00000000000", 11);
    std::memcpy(tar.data() + 136, "00000000000", 11);
    tar[156] = '0';
    std::memcpy(tar.data() + 257, "ustar", 5);
    unsigned sum = 0;
    // The checksum counts its own eight bytes as spaces, 8 × 32 = 256, and every other byte as
    // unsigned.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32u : static_cast<unsigned char>(tar[i]);
    // Six octal digits and snprintf's NUL fill bytes 148 to 154; byte 155 stays NUL.
    std::snprintf(tar.data() + 148, 8, "%06o", sum);
    // Two zero blocks after the header end the tar stream.
    kvtest::WriteFile(dir / "t.tar", tar + std::string(1024, '\0'));
    kvtest::WriteFile(dir / "o.arc", std::string("\x1a\x08name.txt", 10) + std::string(100, '\0'));
    // Every case checks this file afterwards, so a refusal that overwrote it would fail.
    kvtest::WriteFile(dir / "old.run", "old program");

    // errors lists every OnError code expected, in order; an empty list means the refusal is
    // silent.
    const struct {
        const char* what;
        std::string archive, target;
        std::vector<int> errors;
        std::function<void(TMakeSFX&)> setup;
    } cases[] = {
        {"missing archive", "none.zip", "x.run", {E_FILENOTFOUND}, {}},
        {"target is the archive", "a.zip", "a.zip", {25191}, {}},
        {"TAR has no self-extractor", "t.tar", "t.run", {E_INVALIDARC}, {}},
        {"ARC has no self-extractor", "o.arc", "o.run", {E_INVALIDARC}, {}},
        {"existing target, nobody asked", "a.zip", "old.run", {E_REQUIREDEVENT}, {}},
        {"existing target kept by the answer", "a.zip", "old.run", {},
         [](TMakeSFX& m) { m.OnFileExists = [](TDuvAvimon*, const std::string&, TDateTime, TOverwriteMode& o) { o = omSkip; }; }},
        {"a failed slide keeps the existing target", "bad.zip", "old.run", {E_BADLOCALOFFSET},
         [](TMakeSFX& m) { m.OnFileExists = [](TDuvAvimon*, const std::string&, TDateTime, TOverwriteMode&) {}; }},
        {"missing stub", "a.zip", "new.run", {E_FILENOTFOUND}, [](TMakeSFX& m) { m.SfxStubDir = "/"; }},
    };
    // Beyond its error codes, each case must leave dir with exactly the starting names, so no
    // partial or temporary output survives any refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Made r = MakeSfx(dir / c.archive, dir / c.target, stubs, c.setup);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(kvtest::ReadFile(dir / "old.run"), "old program");
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"stubs", "a.zip", "bad.zip", "t.tar", "o.arc", "old.run"}));
    }
    // A target that does not exist yet, so the slide failure is the first error reported and its
    // message can be checked.
    const Made bad = MakeSfx(dir / "bad.zip", dir / "x.run", stubs);
    ASSERT_FALSE(bad.messages.empty());
    // rfind with position 0 checks that the message begins with the text.
    EXPECT_EQ(bad.messages[0].rfind("SlideZipOffset error...", 0), 0u);
}

TEST(MakeSfx, DefaultTargetAndSuccess) {
    kvtest::TempDir dir;
    // A 70000-byte stub; the program made from it must be exactly 70000 bytes plus the archive's
    // size.
    kvtest::WriteFile(dir / "stubs" / "kestrova_Zip.SFX", std::string(70000, '\x7f'));
    kvtest::WriteFile(dir / "Data.Set.ZIP", BuildZip({4, false, "a comment"}));
    TMakeSFX m;
    m.SetArchiveFile((dir / "Data.Set.ZIP").string());
    // The default target replaces only the last extension: Data.Set.ZIP becomes Data.Set.run.
    EXPECT_EQ(m.TargetFile(), (dir / "Data.Set.run").string());
    m.SfxStubDir = (dir / "stubs").string();
    ASSERT_TRUE(m.Execute());
    struct stat st {};
    ASSERT_EQ(stat((dir / "Data.Set.run").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(st.st_size, 70000 + static_cast<off_t>(fs::file_size(dir / "Data.Set.ZIP")));
    const Verdict v = Check(dir / "Data.Set.run");
    EXPECT_EQ(v.passed, 4);
    // Zero means the archive's offsets were moved by exactly the stub's length, so the reader had
    // nothing to correct.
    EXPECT_EQ(v.adjustment, 0);
}

// --- the stubs ------------------------------------------------------------------------

TEST(SfxStub, OneForEveryTypeTheRegistryClaims) {
    KV_REQUIRE_STUBS();
    // Walks every type index; each type that FormatCan allows to be made into a self-extractor
    // must have a stem and a stub file in both language folders.
    for (int i = 0; i < kArcTypeCount; ++i) {
        const auto t = static_cast<TArcType>(i);
        if (!FormatCan(t, fcSfx)) continue;
        SCOPED_TRACE(std::string(ArcTypeName(t)));
        ASSERT_FALSE(TMakeSFX::StubStem(t).empty()) << "a self-extractor is claimed for a type without a stub";
        for (const char* lang : {"English", "Magyar"})
            EXPECT_TRUE(fs::exists(StubDir(lang) / ("kestrova_" + TMakeSFX::StubStem(t) + ".SFX"))) << lang;
    }
}

TEST(SfxStub, NeedsOnlyTheCLibraryAndZlib) {
    KV_REQUIRE_SHIPPED_STUB();
    KV_REQUIRE_PROGRAM("readelf");
    // readelf -d lists the dynamic section, where each needed library appears as "(NEEDED)"
    // followed by its name in brackets.
    const auto r = kvtest::Run({"readelf", "-d", (StubDir() / "kestrova_Zip.SFX").string()});
    ASSERT_EQ(r.exitCode, 0);
    std::set<std::string> needed;
    for (std::size_t at = r.out.find("(NEEDED)"); at != std::string::npos; at = r.out.find("(NEEDED)", at + 1)) {
        // The name is the text between the first '[' and the next ']' after each "(NEEDED)".
        const std::size_t open = r.out.find('[', at), close = r.out.find(']', open);
        needed.insert(r.out.substr(open + 1, close - open - 1));
    }
    // Prefix matches let any version suffix pass, for example libz.so.1.
    for (const auto& lib : needed)
        EXPECT_TRUE(lib.rfind("libc.so", 0) == 0 || lib.rfind("libm.so", 0) == 0 || lib.rfind("libz.so", 0) == 0 ||
                    lib.rfind("ld-linux", 0) == 0)
            << lib;
}

namespace {

// A zip-made archive turned into a program, checked by others and run
// alone in an empty folder.
void MadeFromZip(const fs::path& src, const std::vector<std::string>& zipArgs, const std::string& comment,
                 std::size_t files) {
    kvtest::TempDir dir;
    // -r recurses, and "." is taken with src as the working folder, so the stored paths are
    // relative to src.
    std::vector<std::string> argv = {"zip", "-q", "-r"};
    argv.insert(argv.end(), zipArgs.begin(), zipArgs.end());
    argv.push_back((dir / "made.zip").string());
    argv.push_back(".");
    auto r = kvtest::Run(argv, src);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (!comment.empty()) {
        // zip -z reads the comment from standard input up to a line holding only ".", hence the
        // trailing "\n.\n".
        r = kvtest::Run({"zip", "-z", (dir / "made.zip").string()}, {}, comment + "\n.\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    const Made m = MakeSfx(dir / "made.zip", dir / "made.run", StubDir());
    ASSERT_TRUE(m.ok) << ::testing::PrintToString(m.errors) << ::testing::PrintToString(m.messages);

    // -tqq tests without listing; any "warning" in either stream fails the case, even when the
    // exit code is 0.
    r = kvtest::Run({"unzip", "-tqq", (dir / "made.run").string()});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("warning"), std::string::npos) << r.out << r.err;
    if (kvtest::HaveProgram("7z")) {
        r = kvtest::Run({"7z", "t", (dir / "made.run").string()});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("Everything is Ok"), std::string::npos);
    }
    // Alone in an empty folder, run from there.
    fs::create_directories(dir / "empty");
    // The copy is then given read, write and execute for its owner before it is run.
    fs::copy_file(dir / "made.run", dir / "empty" / "made.run");
    fs::permissions(dir / "empty" / "made.run", fs::perms::owner_all);
    // Run with no arguments and the empty folder as its working folder, so whatever it extracts
    // lands there.
    r = kvtest::Run({"./made.run"}, dir / "empty");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::size_t compared = 0;
    // Every regular file under src must appear at the same relative path with the same bytes.
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        const fs::path out = dir / "empty" / fs::relative(e.path(), src);
        ASSERT_TRUE(fs::exists(out)) << out;
        EXPECT_TRUE(kvtest::ReadFile(out) == kvtest::ReadFile(e.path())) << out;
        ++compared;
    }
    // Comparing against the expected number catches a src that holds fewer files than the test set
    // up.
    EXPECT_EQ(compared, files);
}

}  // namespace

TEST(SfxStub, ProgramFromZipWithCommentExtractsItself) {
    KV_REQUIRE_SHIPPED_STUB();
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("unzip");
    kvtest::TempDir src;
    kvtest::WriteFile(src / "readme.txt", "hello\n");
    // 300000 bytes of noise two folders deep, plus a name with blanks below, give three files.
    kvtest::WriteFile(src / "sub" / "deeper" / "data.bin", kvtest::Noise(300000, 2));
    kvtest::WriteFile(src / "name with blanks.txt", std::string(5000, 'z'));
    MadeFromZip(src.path(), {}, "A comment for the archive", 3);
}

TEST(SfxStub, Zip64ProgramOfMoreThan65535Entries) {
    KV_REQUIRE_SHIPPED_STUB();
    KV_REQUIRE_PROGRAM("zip");
    KV_REQUIRE_PROGRAM("unzip");
    kvtest::TempDir src;
    // 65600 entries is more than the 65535 that a plain end record can count, so the archive needs
    // ZIP64 records; the files are spread over folders of 1000.
    const std::size_t n = 65600;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = "d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
        if (i % 1000 == 0) fs::create_directories(src / ("d" + std::to_string(i / 1000)));
        kvtest::WriteFile(src / name, std::to_string(i));
    }
    // -0 makes zip store the entries.
    MadeFromZip(src.path(), {"-0"}, "", n);
}

TEST(SfxStub, CommandLineAndBadInput) {
    KV_REQUIRE_STUBS();
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "a.zip", BuildZip({3}));
    // The same archive made twice, once with the English stub and once with the Magyar stub.
    ASSERT_TRUE(MakeSfx(dir / "a.zip", dir / "a.run", StubDir()).ok);
    ASSERT_TRUE(MakeSfx(dir / "a.zip", dir / "hu.run", StubDir("Magyar")).ok);
    const std::string prog = (dir / "a.run").string();

    auto r = kvtest::Run({prog, "-l"});
    EXPECT_EQ(r.exitCode, 0);
    // -l lists the entries; the last of the three names must appear.
    EXPECT_NE(r.out.find("dir/file2.txt"), std::string::npos);
    r = kvtest::Run({prog, "-t"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("3 file(s) tested"), std::string::npos);
    // -o picks the folder to extract into.
    r = kvtest::Run({prog, "-o", (dir / "out").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kvtest::ReadFile(dir / "out" / "dir" / "file1.txt"), "content of entry 1\n");
    // Asked about the existing files with nobody to answer: they are kept.
    kvtest::WriteFile(dir / "out" / "dir" / "file1.txt", "mine");
    // Neither a run with no answer given nor -n may replace the file; only -y overwrites it.
    r = kvtest::Run({prog, "-o", (dir / "out").string()});
    EXPECT_EQ(kvtest::ReadFile(dir / "out" / "dir" / "file1.txt"), "mine");
    r = kvtest::Run({prog, "-n", "-o", (dir / "out").string()});
    EXPECT_EQ(kvtest::ReadFile(dir / "out" / "dir" / "file1.txt"), "mine");
    r = kvtest::Run({prog, "-y", "-o", (dir / "out").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(kvtest::ReadFile(dir / "out" / "dir" / "file1.txt"), "content of entry 1\n");
    r = kvtest::Run({prog, "-q"});
    EXPECT_EQ(r.exitCode, 7);
    r = kvtest::Run({(dir / "hu.run").string(), "-t"});
    EXPECT_NE(r.out.find("3 f\xc3\xa1jl tesztelve"), std::string::npos) << r.out;

    // A stub alone, and one whose archive was cut: fatal, nothing written,
    // no crash.
    kvtest::WriteFile(dir / "bare.run", kvtest::ReadFile(StubDir() / "kestrova_Zip.SFX"));
    // Dropping the last 40 bytes removes the 22-byte end record and the last 18 bytes of the
    // directory, so the cut program holds no readable archive.
    const std::string whole = kvtest::ReadFile(dir / "a.run");
    kvtest::WriteFile(dir / "cut.run", whole.substr(0, whole.size() - 40));
    for (const char* name : {"bare.run", "cut.run"}) {
        SCOPED_TRACE(name);
        fs::permissions(dir / name, fs::perms::owner_all);
        // Both runs share the cut folder, since each one must leave it empty.
        fs::create_directories(dir / "cut");
        r = kvtest::Run({(dir / name).string(), "-o", (dir / "cut").string()});
        // The bare stub and the cut program must both exit with 2.
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_TRUE(fs::is_empty(dir / "cut"));
    }
}
