// Type detection decides on content: every classifier signature, in plain
// files and behind executable stubs, the probes of self-extractor stubs, and
// the fall-backs (UU, TAR, end record, scan). One table; each row builds its
// bytes in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "engine/component.h"
#include "engine/detect.h"
#include "engine/stream32.h"
#include "support/test_support.h"
#include "zip_fixture.h"

using namespace kv;

namespace {

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

std::string Pad(std::string s, std::size_t size, char fill = '\x55') {
    if (s.size() < size) s.append(size - s.size(), fill);
    return s;
}

void Place(std::string& s, std::size_t at, const std::string& what) {
    if (s.size() < at + what.size()) s.resize(at + what.size(), '\x55');
    s.replace(at, what.size(), what);
}

// A DOS executable whose image is `image` bytes long as the detector
// counts it (pages x 512 + bytes in the last page - 512), filled with 0x55 up to `size`, then `tail` right behind the image.
std::string DosExe(std::size_t image, const std::string& tail, std::size_t size = 0) {
    std::string s(std::max<std::size_t>(image, 64), '\x55');
    s[0] = 'M', s[1] = 'Z';
    const std::size_t pages = image / 512 + 1, last = image % 512;
    s[2] = static_cast<char>(last & 0xFF), s[3] = static_cast<char>(last >> 8);
    s[4] = static_cast<char>(pages & 0xFF), s[5] = static_cast<char>(pages >> 8);
    std::memset(&s[0x3C], 0, 4);  // no PE header
    s.resize(image);
    s += tail;
    return Pad(s, size);
}

// MZ stub with no usable image length (everything found by probes or scan).
std::string BareExe(std::size_t size) {
    std::string s(size, '\x55');
    s[0] = 'M', s[1] = 'Z';
    std::memset(&s[2], 0, 4);
    std::memset(&s[0x3C], 0, 4);
    return s;
}

// A minimal PE file whose string table (block 1) holds `strings` as
// resources 1, 2, ... (resource 0 left empty).
std::string PeWithStrings(const std::vector<std::string>& strings, std::size_t size) {
    std::string s(size, '\0');
    s[0] = 'M', s[1] = 'Z';
    auto put16 = [&](std::size_t at, std::uint32_t v) { s[at] = static_cast<char>(v), s[at + 1] = static_cast<char>(v >> 8); };
    auto put32 = [&](std::size_t at, std::uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    put32(0x3C, 0x40);
    std::memcpy(&s[0x40], "PE\0\0", 4);
    put16(0x44, 0x14C);
    put16(0x46, 1);      // one section
    put16(0x54, 0xE0);   // optional header size
    const std::size_t opt = 0x58;
    put16(opt, 0x10B);
    put32(opt + 92, 16);
    put32(opt + 96 + 16, 0x1000);  // resource directory RVA
    put32(opt + 96 + 20, 0x200);
    const std::size_t sec = opt + 0xE0;
    std::memcpy(&s[sec], ".rsrc\0\0\0", 8);
    put32(sec + 8, 0x200);
    put32(sec + 12, 0x1000);
    put32(sec + 16, 0x200);
    put32(sec + 20, 0x200);
    const std::size_t r = 0x200;
    put16(r + 14, 1), put32(r + 16, 6), put32(r + 20, 0x80000018);           // RT_STRING
    put16(r + 0x18 + 14, 1), put32(r + 0x28, 1), put32(r + 0x2C, 0x80000030);  // block 1
    put16(r + 0x30 + 14, 1), put32(r + 0x40, 0x409), put32(r + 0x44, 0x48);  // language
    put32(r + 0x48, 0x1058), put32(r + 0x4C, 0x100);
    std::size_t p = r + 0x58;
    put16(p, 0), p += 2;  // string 0
    for (const auto& str : strings) {
        put16(p, static_cast<std::uint32_t>(str.size())), p += 2;
        for (char c : str) put16(p, static_cast<unsigned char>(c)), p += 2;
    }
    return s;
}

// A 64-bit little-endian ELF header whose section table ends at imageEnd.
std::string Elf(std::size_t imageEnd, const std::string& tail) {
    std::string s(imageEnd, '\x55');
    std::memset(&s[0], 0, 64);
    std::memcpy(&s[0], "\x7F" "ELF", 4);
    s[4] = 2, s[5] = 1;
    const std::uint64_t shoff = imageEnd - 64;
    for (int i = 0; i < 8; ++i) s[0x28 + i] = static_cast<char>(shoff >> (8 * i));
    s[0x3A] = 64, s[0x3C] = 1;  // one 64-byte section header
    return s + tail;
}

// A level-0 LHA header of a stored entry, checksum and all.
std::string LhaHeader0(const std::string& name) {
    std::string h = Bytes({0, 0}) + "-lh0-" + std::string(12, '\0') + Bytes({0x20, 0, static_cast<int>(name.size())}) +
                    name + Bytes({0, 0});
    h[0] = static_cast<char>(h.size() - 2);
    unsigned sum = 0;
    for (std::size_t i = 2; i < h.size(); ++i) sum += static_cast<std::uint8_t>(h[i]);
    h[1] = static_cast<char>(sum & 0xFF);
    return h;
}

std::string TarHeader(char type, const std::string& name) {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), name.size());
    std::memcpy(&h[100], "0000644", 7);
    std::memcpy(&h[124], "00000000000", 11);
    h[156] = type;
    std::memcpy(&h[257], "ustar", 5);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", sum);
    std::memcpy(&h[148], buf, 7);
    return h;
}

std::string SmallZip(const std::string& prefix = {}) {
    return kvtest::BuildZip({{"a.txt", "hello"}, {"b.txt", "world!"}}, prefix).bytes;
}

struct Case {
    const char* what;
    std::function<std::string()> bytes;
    TArcType type;
    std::int64_t start;  // expected ArchiveStart; kAny: not checked
    const char* fileName = "archive.bin";
    bool removablePkBack = false;
};
constexpr std::int64_t kAny = -2;

std::vector<Case> Cases() {
    auto plain = [](std::string sig) { return [sig] { return Pad(sig, 64); }; };
    // Behind a DOS image of 1024 bytes: the embedded classification.
    auto embedded = [](std::string sig) { return [sig] { return DosExe(1024, Pad(sig, 64)); }; };
    return {
        // --- the classifier, plain ---------------------------------------------
        {"PKG5 is unknown", plain("PKG5"), atUnknown, kAny},
        {"MS compress", plain(Bytes({0x13, 0x5D, 0x65, 0x8C})), atMsGZ, 0},
        {"BH", plain(Bytes({'B', 'H', 5, 7})), atBh, 0},
        {"RAR", plain("Rar!"), atRar, 0},
        {"CAB", plain("MSCF"), atCab, 0},
        {"ARC B7DF5457", plain(Bytes({0xB7, 0xDF, 0x54, 0x57})), atArc, 0},
        {"LHA -l at bytes 3-4", plain(Bytes({0x20, 0x11, '-', 'l', 'h', '5', '-'})), atLha, 0},
        {"ARC 1A02", plain(Bytes({0x1A, 0x02})), atArc, 0},
        {"ARC 1A1E", plain(Bytes({0x1A, 0x1E})), atArc, 0},
        {"ARC 1A08", plain(Bytes({0x1A, 0x08})), atArc, 0},
        {"ARC 1A09", plain(Bytes({0x1A, 0x09})), atArc, 0},
        {"PAK 1A0A", plain(Bytes({0x1A, 0x0A})), atPak, 0},
        {"PAK 1A0B", plain(Bytes({0x1A, 0x0B})), atPak, 0},
        {"GZIP 1F8B", plain(Bytes({0x1F, 0x8B, 8, 0})), atGZip, 0},
        {"GZIP 1F1E", plain(Bytes({0x1F, 0x1E})), atGZip, 0},
        {"GZIP 2521", plain(Bytes({0x25, 0x21})), atGZip, 0},
        {"GZIP 1F9D", plain(Bytes({0x1F, 0x9D})), atGZip, 0},
        {"GZIP 1F9E", plain(Bytes({0x1F, 0x9E})), atGZip, 0},
        {"GZIP 1FA0", plain(Bytes({0x1F, 0xA0})), atGZip, 0},
        {"HA", plain("HA\x02\x00"), atHA, 0},
        {"ZOO", plain("ZOO 2.10 Archive.\x1A"), atZoo, 0},
        {"ARC stub signature B792", plain(Bytes({0xB7, 0x92})), atArcExe, 7716},
        {"ARJ", plain(Bytes({0x60, 0xEA, 0x20, 0x00})), atArj, 0},
        {"PKG4 is nothing, scan finds nothing", plain("PKG4"), atNA, kAny},
        {"PKCI is nothing", plain("PKCI"), atNA, kAny},
        {"ACE header", [] { return Pad(std::string("\x12\x34\x00\x00\x00\x00\x00**ACE**", 14), 64); }, atAce, 0},
        // --- the classifier, embedded (behind the DOS image) ---------------------
        {"exe PKG5 is not a valid type", embedded("PKG5"), atNA, kAny},
        {"exe MS compress is unsupported", embedded(Bytes({0x13, 0x5D, 0x65, 0x8C})), atNA, kAny},
        {"exe GZIP is unsupported", embedded(Bytes({0x1F, 0x8B, 8, 0})), atNA, kAny},
        {"exe ZOO is unsupported", embedded("ZOO "), atNA, kAny},
        {"exe HA is unsupported", embedded("HA\x02\x00"), atNA, kAny},
        {"exe ARC 1A02 is unsupported", embedded(Bytes({0x1A, 0x02})), atNA, kAny},
        {"exe BH", embedded(Bytes({'B', 'H', 5, 7})), atBhExe, 1024},
        {"exe RAR", embedded("Rar!"), atRarExe, 1024},
        {"exe CAB", embedded("MSCF"), atCabExe, 1024},
        {"exe ARC B7DF5457", embedded(Bytes({0xB7, 0xDF, 0x54, 0x57})), atArcExe, 7716},
        {"exe LHA", embedded(Bytes({0x20, 0x11, '-', 'l', 'h', '5', '-'})), atLhaExe, 1024},
        {"exe ARC 1A08", embedded(Bytes({0x1A, 0x08})), atArcExe, 1024},
        {"exe PAK 1A0B", embedded(Bytes({0x1A, 0x0B})), atPakExe, 1024},
        {"exe ARJ right behind the image +2", [] { return DosExe(1024, Pad(Bytes({0, 0, 0x60, 0xEA, 0x20, 0}), 64)); }, atArjExe, 1026},
        {"exe ARJ", embedded(Bytes({0x60, 0xEA, 0x20, 0x00})), atArjExe, 1024},
        // --- executable probes -------------------------------------------------------
        {"known stub: ARC at 7716", [] { auto s = BareExe(9000); Place(s, 7716, Bytes({0x1A, 0x08})); return s; }, atArcExe, 7716},
        {"known stub: PAK at 6674", [] { auto s = BareExe(9000); Place(s, 6674, Bytes({0x1A, 0x0A})); return s; }, atPakExe, 6674},
        {"known stub: LHA at 1947", [] { auto s = BareExe(4000); Place(s, 1947, "-lh5-"); return s; }, atLhaExe, 1945},
        {"known stub: ZIP at 7612", [] { auto s = BareExe(7612); return s + SmallZip(); }, atZipExe, kAny},
        {"string table names a RAR start", [] { auto s = PeWithStrings({"4096"}, 5000); Place(s, 4096, "Rar!"); return s; }, atRarExe, 4096},
        {"string table names an ACE start", [] { auto s = PeWithStrings({"12", "4000"}, 5000); Place(s, 4000 + 7, "**ACE**"); return s; }, atAceExe, 4000},
        {"ZIP appended to an executable", [] { return SmallZip(BareExe(3000)); }, atZipExe, kAny},
        {"executable scan starts at 17000", [] { auto s = BareExe(40000); Place(s, 9000, "Rar!"); Place(s, 20000, Bytes({'B', 'H', 5, 7, 0, 0, 0, 0})); return s; }, atBhExe, 20000},
        {"ELF: archive right behind the image", [] { return Elf(4096, Pad("Rar!", 64)); }, atRarExe, 4096},
        {"ELF: appended ZIP", [] { return Elf(4096, SmallZip()); }, atZipExe, kAny},
        // --- plain-file rules ---------------------------------------------------------
        {"19 bytes are too short", [] { return std::string(19, 'R'); }, atNA, -1},
        {"20 zero bytes: nothing", [] { return std::string(20, '\0'); }, atNA, kAny},
        {"ZIP", [] { return SmallZip(); }, atZip, kAny},
        {"ZIP behind 100 zero bytes", [] { return SmallZip(std::string(100, '\0')); }, atZip, kAny},
        {"ZIP behind junk", [] { return SmallZip(std::string(300, 'x')); }, atZip, kAny},
        {".jar extension", [] { return SmallZip(); }, atJar, kAny, "lib.jar"},
        {".JAR stays ZIP", [] { return SmallZip(); }, atZip, kAny, "lib.JAR"},
        {"local header without end record: local walk", [] { return Pad("PK\x03\x04", 200, '\0'); }, atZip, 0},
        {"PK signature, no end record, no local header", [] { return Pad("PK\x11\x22", 200, '\0'); }, atUnsupported, -1},
        {"split marker on a fixed disk", [] { return Pad("PK\x07\x08", 64) + SmallZip().substr(0); }, atZipMV, kAny},
        {"split marker on a PKBACK# floppy", [] { return Pad("PK\x07\x08", 64) + SmallZip(); }, atZipDS, kAny, "archive.bin", true},
        {"LHA behind a 128-byte prefix", [] { auto s = std::string(128, '\0'); s[5] = 1; return s + Pad(Bytes({0x20, 0x11, '-', 'l', 'h', '5', '-'}), 64); }, atLha, 128},
        {"UU: begin 6", [] { return std::string("begin 644 file.txt\nM86)C\n`\nend\n"); }, atUUE, 0},
        {"UU: begin, then an M line", [] { return std::string("header text\nbegin\nM86)C9&5F\n"); }, atUUE, kAny},
        {"UU: short file, mode 444", [] { return std::string("x\nbegin 444 f.txt\n#86)C\n`\nend\n"); }, atUUE, 2},
        {"UU: begin-base64", [] { return std::string("begin-base64 600 f\nYWJj\n====\n"); }, atUUE, 0},
        {"no begin line: begin in prose", [] { return std::string("begin 12 times\nand more text here\n"); }, atNA, kAny},
        {"TAR", [] { return TarHeader('0', "file.txt") + std::string(1024, '\0'); }, atTar, 0},
        {"TAR behind a volume label", [] { return TarHeader('V', "LABEL") + TarHeader('0', "f") + std::string(1024, '\0'); }, atTar, 512},
        {"TAR with a bad checksum", [] { auto h = TarHeader('0', "f"); h[0] = 'g'; return h + std::string(1024, '\0'); }, atNA, -1},
        {"scan: RAR inside a plain file", [] { auto s = std::string(5000, 'x'); Place(s, 3000, "Rar!\x1A\x07"); return s; }, atRarExe, 3000},
        {"scan: prose naming Rar! and **ACE**", [] { return std::string("Both Rar! files and **ACE** files are listed too.\n") + std::string(3000, 'x'); }, atNA, kAny},
        {"scan: signature across two blocks", [] { auto s = std::string(70000, 'x'); Place(s, 32766, "Rar!\x1A\x07"); return s; }, atRarExe, 32766},
        {"scan: ARJ with a matching second header", [] { auto s = std::string(5000, 'x'); Place(s, 100, Bytes({0x60, 0xEA, 0x10, 0})); Place(s, 126, Bytes({0x60, 0xEA})); return s; }, atArjExe, 100},
        {"scan: CAB in a plain file gives up on the block", [] { auto s = std::string(5000, 'x'); Place(s, 100, std::string("MSCF\0\0\0\0", 8)); Place(s, 200, "Rar!\x1A\x07"); return s; }, atNA, kAny},
        {"scan: LHA inside a plain file", [] { auto s = std::string(5000, 'x'); Place(s, 10, LhaHeader0("a.txt")); return s; }, atLhaExe, 10},
        {"scan: LHA header with a wrong checksum", [] { auto s = std::string(5000, 'x'); auto h = LhaHeader0("a.txt"); h[1] ^= 1; Place(s, 10, h); return s; }, atNA, kAny},
        {"scan: prose naming -lh5-", [] { return std::string("Archives packed with -lh5- and -lh7- methods are listed below.\n") + std::string(3000, 'x'); }, atNA, kAny},
        {"scan: a hit at 0 gives the plain type", [] { auto s = std::string(5000, 'x'); Place(s, 4, std::string("\0\0\0**ACE-", 9)); return s; }, atAce, 0},
        {"scan gives up after 11 blocks", [] { auto s = std::string(11 * 32768 + 100, 'x'); Place(s, 11 * 32768 + 10, "Rar!"); return s; }, atNA, kAny},
    };
}

TEST(Detect, SignatureTable) {
    kvtest::TempDir dir;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const auto path = dir / c.fileName;
        kvtest::WriteFile(path, c.bytes());
        TDuvAvimon comp;
        if (c.removablePkBack)
            comp.DriveProbe = [](const std::string&) { return TDriveInfo{true, true, "PKBACK# 001"}; };
        else
            comp.DriveProbe = [](const std::string&) { return TDriveInfo{true, false, ""}; };
        comp.SetArchiveFile(path.string());
        EXPECT_EQ(int(comp.ArcType()), int(c.type));
        if (c.start != kAny) EXPECT_EQ(comp.ArchiveStart, c.start);
    }
}

TEST(Detect, ZipFoundThroughItsEndRecord) {
    kvtest::TempDir dir;
    const auto z = kvtest::BuildZip({{"a.txt", "hello"}}, std::string(100, '\0'));
    kvtest::WriteFile(dir / "z.zip", z.bytes);
    TDuvAvimon comp;
    comp.SetArchiveFile((dir / "z.zip").string());
    ASSERT_EQ(comp.ArcType(), atZip);
    EXPECT_EQ(comp.ArchiveStart, z.centralOffset);
    EXPECT_TRUE(comp.HeaderState & hsCentral);
    EXPECT_TRUE(comp.HeaderState & hsEnd);
    EXPECT_EQ(comp.FileSize, static_cast<std::int64_t>(z.bytes.size()));
}

TEST(Detect, ReadsOnlyTheHeadAndTailOfALargeFile) {
    // 8 MiB of nothing in particular: detection must not read it all.
    struct CountingStream : TMemoryStream32 {
        std::int64_t read = 0;
        std::int64_t Read(void* b, std::int64_t n) override {
            const auto got = TMemoryStream32::Read(b, n);
            read += got;
            return got;
        }
    } s;
    s.SetSize(8 << 20);
    std::memset(s.Data().data(), 'x', s.Data().size());
    TDuvAvimon comp;
    EXPECT_EQ(DetectArchiveType(s, "big.bin", comp), atNA);
    // Head, TAR test, the end-record window (the longest comment behind the
    // longest end record) and its local-header fall-back (4 windows), and
    // the 11-block scan.
    EXPECT_LE(s.read, 32767 + 1024 + (65535 + 26) + 32768 * 4 + 11 * 32768);
}

TEST(Detect, SpannedOrSplitFollowsTheDrive) {
    struct Row { TDriveInfo drive; TArcType type; };
    const Row rows[] = {
        {{false, false, ""}, atNA},
        {{true, false, "PKBACK# 001"}, atZipMV},
        {{true, true, "pkback# 002"}, atZipDS},
        {{true, true, "PKBACK#X"}, atZipMV},
        {{true, true, ""}, atZipMV},
    };
    for (const auto& r : rows)
        EXPECT_EQ(SpannedOrSplit("x.zip", [&](const std::string&) { return r.drive; }), r.type) << r.drive.label;
}

TEST(Detect, RealDriveProbeOfATempFolderIsFixed) {
    kvtest::TempDir dir;
    const TDriveInfo d = ProbeDrive((dir / "x.zip").string());
    EXPECT_TRUE(d.examined);
    EXPECT_FALSE(d.removable);
    EXPECT_FALSE(ProbeDrive("/no/such/folder/x.zip").examined);
}

TEST(Detect, DamagedExecutableHeadersDoNotCrash) {
    // PE headers pointing anywhere: the resource reader must stay in bounds.
    kvtest::TempDir dir;
    for (std::uint32_t lfanew : {0u, 0x3Cu, 0x40u, 0xFFFFFFF0u, 4990u}) {
        std::string s = PeWithStrings({"99999"}, 5000);
        for (int i = 0; i < 4; ++i) s[0x3C + i] = static_cast<char>(lfanew >> (8 * i));
        kvtest::WriteFile(dir / "x.exe", s);
        TDuvAvimon comp;
        comp.SetArchiveFile((dir / "x.exe").string());
        EXPECT_FALSE(ArcTypeIsValid(comp.ArcType())) << lfanew;
    }
    std::string s = PeWithStrings({"4096"}, 5000);
    s[0x200 + 14] = '\xFF', s[0x200 + 15] = '\xFF';  // 65535 resource entries claimed
    s[0x200 + 16] = 7;                                // and the string table is not the first
    kvtest::WriteFile(dir / "y.exe", s);
    TDuvAvimon comp;
    comp.SetArchiveFile((dir / "y.exe").string());
    EXPECT_EQ(comp.ArcType(), atNA);
}

}  // namespace
