// The type table is stored and shown as it stands: names padded to fixed
// widths and capability sets that enable the window's commands.
#include <gtest/gtest.h>

#include "engine/arctype.h"
#include "engine/errors.h"

using namespace kv;

// Every name is 10 characters long except two: atNA ("Not avail. ", 11 characters) and atMsGZ,
// whose padding ends in a tab.
TEST(ArcType, DisplayNamesKeepTheirPadding) {
    for (int t = 0; t < kArcTypeCount; ++t) {
        auto n = ArcTypeName(static_cast<TArcType>(t));
        if (t == atNA)
            EXPECT_EQ(n, "Not avail. ");
        else if (t == atMsGZ)
            EXPECT_EQ(n, "MsGZ     \t");
        else
            EXPECT_EQ(n.size(), 10u) << t;
    }
    EXPECT_EQ(ArcTypeName(atBhExe), "BH  SFX   ");
    EXPECT_EQ(ArcTypeName(atZipMV), "Zip MVol  ");
}

TEST(ArcType, CapabilitySets) {
    struct Case {
        TArcType t;
        bool valid, compress, extract, test, search, zip, library, encrypt;
    };
    // Each row holds the eight expected answers for one type. For example, atZipExe belongs to the
    // zip family and can be extracted but not compressed or encrypted, and atCab and atRar go
    // through a library.
    const Case cases[] = {
        {atNA, false, false, false, false, false, false, false, false},
        {atUnknown, false, false, false, false, false, false, false, false},
        {atZip, true, true, true, true, true, true, false, true},
        {atZipExe, true, false, true, true, true, true, false, false},
        {atZipDS, true, false, true, true, true, false, false, false},
        {atZipMV, true, true, true, true, true, true, false, true},
        {atJarExe, true, false, false, true, true, true, false, false},
        {atCab, true, true, true, false, true, false, true, false},
        {atCabExe, true, false, true, false, true, false, true, false},
        {atRar, true, false, true, true, true, false, true, false},
        {atBh, true, true, true, true, true, false, false, true},
        {atHA, true, false, false, false, false, false, false, false},
        {atTarGZip, true, false, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.t));
        EXPECT_EQ(ArcTypeIsValid(c.t), c.valid);
        EXPECT_EQ(ArcTypeCanCompress(c.t), c.compress);
        EXPECT_EQ(ArcTypeCanExtract(c.t), c.extract);
        EXPECT_EQ(ArcTypeCanTest(c.t), c.test);
        EXPECT_EQ(ArcTypeCanSearch(c.t), c.search);
        EXPECT_EQ(ArcTypeIsZipFamily(c.t), c.zip);
        EXPECT_EQ(ArcTypeUsesLibrary(c.t), c.library);
        EXPECT_EQ(ArcTypeCanEncrypt(c.t), c.encrypt);
    }
}

// Texts are compared exactly as stored; code 25105 has no text and gives an empty string, and
// E_RAISE reports the text of its code through what().
TEST(ErrorTable, TextsAreExact) {
    EXPECT_EQ(ErrorText(25101), "64 bit hearder");
    EXPECT_EQ(ErrorText(25151), "File fails CRC check");
    EXPECT_EQ(ErrorText(25443), "User canceled");
    EXPECT_EQ(ErrorText(26899), "Directory does not exist... Create?");
    EXPECT_EQ(ErrorText(25105), "");
    EXPECT_STREQ(E_RAISE(25270).what(), "Required event not assigned");
}
