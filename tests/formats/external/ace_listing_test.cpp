// Listing ACE archives by our own walk of their headers (no library): the
// shared fixtures (stored, LZ77, blocked, solid, encrypted, a volume set),
// split files counted once, and damaged copies that must end with the right
// error and keep what came before.
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "formats/external/ace_headers.h"
#include "formats/external/external_test_util.h"

using namespace kvtest;
using namespace kvtest::ext;

namespace {

std::vector<Expected> Trio(const std::string& text) {
    return {{text, 15498, 0x9bd160fa}, {"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}};
}

std::vector<kv::ace::Entry> Headers(const std::string& bytes) {
    kv::ace::Walker w(
        [&](std::int64_t p, std::size_t n) -> const std::uint8_t* {
            if (p < 0 || p + static_cast<std::int64_t>(n) > static_cast<std::int64_t>(bytes.size())) return nullptr;
            return reinterpret_cast<const std::uint8_t*>(bytes.data() + p);
        },
        static_cast<std::int64_t>(bytes.size()));
    std::string why;
    std::vector<kv::ace::Entry> out;
    if (w.Begin(0, why) != kv::ace::Status::Ok) return out;
    kv::ace::Entry e;
    while (w.Next(e, why) == kv::ace::Status::Ok) out.push_back(e);
    return out;
}

// An ACE block at `at`: its header CRC made right after a patch.
void FixAceHeaderCrc(std::string& b, std::size_t at) {
    const std::uint16_t size = Get16(b, at + 2);
    Put16(b, at, static_cast<std::uint16_t>(~Crc32Of(b, at + 4, size) & 0xFFFF));
}

TEST(AceListing, SharedFixtures) {
    KV_REQUIRE_FIXTURES();
    struct Case {
        const char* file;
        std::vector<Expected> entries;
        bool encrypted = false;
    } cases[] = {
        {"ace/Ace.store.ace", Trio("Tect.txt.txt")},
        {"ace/Ace.method1.ace", Trio("Tect.txt.txt")},
        {"ace/Ace.method1-solid.ace", Trio("Tect.txt.txt")},
        {"ace/Ace.method2.ace", Trio("Tect.txt.txt")},
        {"ace/Ace.method2-solid.ace", Trio("Tect.txt.txt")},
        {"ace/Ace.encrypted.ace", Trio("Tect.txt"), true},
        {"ace/Ace.store.split.ace", Trio("Tect.txt")},
        {"ace/patool_t.ace", {{"t/t.txt", 2, 0x3224b088}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Listing l = List(Fixture(c.file));
        EXPECT_EQ(l.type, kv::atAce);
        EXPECT_TRUE(l.ok);
        EXPECT_TRUE(l.errors.empty());
        ASSERT_EQ(l.entries.size(), c.entries.size());
        for (const auto& x : c.entries) {
            SCOPED_TRACE(x.name);
            const Listed* e = l.Find(x.name);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->size, x.size);
            EXPECT_EQ(e->crc, x.crc);
            EXPECT_EQ(e->encrypted, c.encrypted);
        }
    }
    // The folder of patool_t.ace with ShowEmptyDirs.
    const Listing dirs = List(Fixture("ace/patool_t.ace"), true);
    ASSERT_NE(dirs.Find("t/"), nullptr);
    EXPECT_TRUE(dirs.Find("t/")->attr & kv::faDirectory);
}

TEST(AceListing, SplitFilesAreListedOnceWithAllTheirPieces) {
    KV_REQUIRE_FIXTURES();
    const Listing whole = List(Fixture("ace/Ace.store.split.ace"));
    ASSERT_EQ(whole.entries.size(), 3u);
    const Listed* jpg = whole.Find("jpg/test.jpg");
    ASSERT_NE(jpg, nullptr);
    // Stored: the pieces' packed sizes add up to the file.
    EXPECT_EQ(jpg->packed, 40372u);
    EXPECT_EQ(whole.totalUnpack, 15498u + 45056u + 40372u);

    // Opened at the second volume: the file continued from the first is not
    // listed.
    const Listing part = List(Fixture("ace/Ace.store.split.c00"));
    EXPECT_TRUE(part.ok);
    EXPECT_EQ(part.Find("jpg/test.jpg"), nullptr);

    // The second volume missing: the split file is reported.
    TempDir dir;
    fs::copy_file(Fixture("ace/Ace.store.split.ace"), dir / "set.ace");
    const Listing cut = List(dir / "set.ace");
    EXPECT_FALSE(cut.ok);
    EXPECT_TRUE(cut.HasError(kv::E_FILENOTFOUND));
    EXPECT_NE(cut.Find("exe/test.exe"), nullptr);
}

TEST(AceListing, DamagedArchives) {
    KV_REQUIRE_FIXTURES();
    struct Case {
        const char* what;
        std::function<void(std::string&, const std::vector<kv::ace::Entry>&)> damage;
        int code;
        std::size_t listed;
    } cases[] = {
        {"a file header fails its CRC",
         [](std::string& b, const auto& h) { b[static_cast<std::size_t>(h[2].HeaderPos) + 16] ^= 0x10; },
         kv::E_BADHEADER, 1},
        {"cut inside a file header",
         [](std::string& b, const auto& h) { b.resize(static_cast<std::size_t>(h[2].HeaderPos) + 20); },
         kv::E_UNEXPECTEDEOF, 1},
        {"cut inside a file's data",
         [](std::string& b, const auto& h) { b.resize(static_cast<std::size_t>(h[1].DataPos) + 10); },
         kv::E_UNEXPECTEDEOF, 1},
        {"a block type this reader does not know",
         [](std::string& b, const auto& h) {
             const std::size_t at = static_cast<std::size_t>(h[2].HeaderPos);
             b[at + 4] = 9;
             FixAceHeaderCrc(b, at);
         },
         kv::E_BADHEADER, 1},
        {"a name longer than its header",
         [](std::string& b, const auto& h) {
             const std::size_t at = static_cast<std::size_t>(h[2].HeaderPos);
             Put16(b, at + 33, 0x4000);
             FixAceHeaderCrc(b, at);
         },
         kv::E_BADHEADER, 1},
        {"the archive header fails its CRC", [](std::string& b, const auto&) { b[20] ^= 1; }, kv::E_BADHEADER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = ReadFile(Fixture("ace/Ace.method1.ace"));
        const auto headers = Headers(bytes);
        ASSERT_GE(headers.size(), 4u);  // folders and files, in archive order
        c.damage(bytes, headers);
        TempDir dir;
        WriteFile(dir / "damaged.ace", bytes);
        const Listing l = List(dir / "damaged.ace");
        EXPECT_FALSE(l.ok);
        EXPECT_TRUE(l.HasError(c.code)) << (l.errors.empty() ? 0 : l.errors[0]);
        EXPECT_EQ(l.entries.size(), c.listed);
    }
}

TEST(AceHeaders, NextVolumeNames) {
    struct Case {
        const char* current;
        const char* next;
    } cases[] = {{"/a/x.ace", "/a/x.c00"}, {"/a/x.c00", "/a/x.c01"}, {"/a/x.c99", "/a/x.d00"},
                 {"/a/X.ACE", "/a/X.C00"}, {"/a.b/x", "/a.b/x.c00"}};
    for (const auto& c : cases) EXPECT_EQ(kv::ace::NextVolumeName(c.current), c.next) << c.current;
}

}  // namespace
