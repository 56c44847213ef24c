// Shared helpers whose results users see: dates of entries, ratios,
// attribute strings, encryption and file type names.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/helpers.h"

using namespace kv;

namespace {

TEST(Helpers, DosDates) {
    struct Row { std::uint32_t dos; const char* text; };
    const Row rows[] = {
        {0, "1980-01-01 00:01:00"},
        {0x00210020, "1980-01-01 00:01:00"},
        {0x58A16C83, "2024-05-01 13:36:06"},
        {0x00000000 | (2u << 21) | (29u << 16) | (44u << 25), "2024-02-29 00:00:00"},  // leap day
        {(2u << 21) | (29u << 16) | (43u << 25), "1980-01-01 00:01:00"},                // no leap day in 2023
        {(13u << 21) | (1u << 16), "1980-01-01 00:01:00"},                               // month 13
        {(1u << 21) | (0u << 16), "1980-01-01 00:01:00"},                                // day 0
        {(1u << 21) | (1u << 16) | (24u << 11), "1980-01-01 00:01:00"},                 // hour 24
        {(1u << 21) | (1u << 16) | 30u, "1980-01-01 00:01:00"},                         // second 60
        {(127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u, "2107-12-31 23:59:58"},
    };
    for (const auto& r : rows) EXPECT_EQ(FormatDateTime(DosDateToDateTime(r.dos)), r.text) << std::hex << r.dos;
    // The day number counts from 1899-12-30, as stored dates always have.
    EXPECT_DOUBLE_EQ(DosDateToDateTime(0), 29221.0 + 60.0 / 86400.0);
    EXPECT_EQ(DateTimeToDosDate(DosDateToDateTime(0x58A16C83)), 0x58A16C83u);
}

TEST(Helpers, UnixTimesInLocalTime) {
    setenv("TZ", "Europe/Budapest", 1);
    tzset();
    EXPECT_EQ(UnixToDosDate(1714563366), 0x58A16C83u);  // 2024-05-01 11:36:06 UTC = 13:36:06 CEST
    EXPECT_EQ(DosDateToUnix(0x58A16C83), 1714563366);
    EXPECT_EQ(UnixToDosDate(0), 0x00210000u);  // before 1980: the earliest DOS date
    unsetenv("TZ");
    tzset();
}

TEST(Helpers, Ratio) {
    const std::tuple<std::uint64_t, std::uint64_t, int> rows[] = {
        {0, 0, 0}, {100, 150, 0}, {100, 100, 0}, {1000, 250, 75}, {3, 1, 67}, {1000, 0, 100},
        {~0ull, 1, 100},
    };
    for (auto [u, p, r] : rows) EXPECT_EQ(RatioOf(u, p), r) << u << "/" << p;
}

TEST(Helpers, AttrStrings) {
    struct Row { std::uint32_t attr; bool unixStyle; const char* text; };
    const Row rows[] = {
        {0x21, false, "ar..."},
        {0x10, false, "d...."},
        {0x30, false, "d...."},
        {0x07, false, ".rsh."},
        {0x4002, false, "...e."},
        {0x41ED, true, "drwxr-xr-x"},
        {0x81A4, true, ".rw-r--r--"},
        {0x09ED, true, ".rwsr-xr-x"},
        {0x0DA4, true, ".rwSr-Sr--"},
    };
    for (const auto& r : rows) {
        std::string want = r.text;
        if (r.unixStyle)
            for (char& c : want) c = c == '-' ? '.' : c;
        EXPECT_EQ(AttrString(r.attr, '.', atZip, r.unixStyle), want) << std::hex << r.attr;
    }
    EXPECT_EQ(AttrString(0x21, '_'), "ar___");
    EXPECT_EQ(AttrString(0x21, '.', atUnknown), "");
}

TEST(Helpers, EncryptionTypes) {
    struct Row { bool enc; std::uint16_t lastId, ver; std::uint8_t strength; int index; const char* name; };
    const Row rows[] = {
        {false, 0x9901, 2, 3, 0, "none"},
        {true, 0, 0, 0, 2, "Zip_V2"},
        {true, 0x0017, 0, 0, 9, "unsupported"},
        {true, 0x9901, 1, 1, 3, "Aes1_128"},
        {true, 0x9901, 1, 3, 5, "Aes1_256"},
        {true, 0x9901, 2, 2, 7, "Aes2_192"},
        {true, 0x9901, 3, 1, 0, "none"},
        {true, 0x9901, 2, 4, 0, "none"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(EncryptionTypeOf(r.enc, r.lastId, r.ver, r.strength), r.index);
        EXPECT_EQ(EncryptionTypeName(r.index), r.name);
    }
    EXPECT_EQ(EncryptionTypeName(1), "unknown");
    EXPECT_EQ(EncryptionTypeName(10), "");
}

TEST(Helpers, FileTypeNames) {
    EXPECT_EQ(FileTypeName("dir/readme.txt"), "TXT File");
    EXPECT_EQ(FileTypeName("a.tar.gz"), "GZ File");
    EXPECT_EQ(FileTypeName("dir.d/README"), "File");
    EXPECT_EQ(FileTypeName("x."), "File");
}

}  // namespace
