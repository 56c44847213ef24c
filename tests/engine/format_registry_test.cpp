// The format registry: every capability a family claims has its factory and
// the factory makes something; every registered type is one detection can
// report and belongs to one family only; new archives get their kind from
// the extension.
#include <gtest/gtest.h>

#include <set>

#include "engine/compress.h"
#include "engine/detect.h"
#include "engine/extract.h"
#include "engine/format_registry.h"
#include "engine/ziptv.h"

namespace {

TEST(FormatRegistry, ClaimsHaveFactoriesAndTypesAreDetectable) {
    std::set<kv::TArcType> seen;
    for (const auto& f : kv::FormatFamilies()) {
        SCOPED_TRACE(f.Name);
        ASSERT_FALSE(f.Types.empty());
        for (const auto& t : f.Types) {
            SCOPED_TRACE(std::string(kv::ArcTypeName(t.Type)));
            EXPECT_TRUE(seen.insert(t.Type).second) << "type served by two families";
            EXPECT_TRUE(kv::DetectionReports(t.Type)) << "detection never reports this type";
            EXPECT_EQ(kv::FamilyOf(t.Type), &f);
            if (t.Capabilities & kv::fcList) EXPECT_NE(kv::MakeHeaderReader(t.Type), nullptr);
            if (t.Capabilities & (kv::fcExtract | kv::fcTest)) EXPECT_NE(kv::CreateExtractor(t.Type), nullptr);
            if (t.Capabilities & kv::fcWrite) EXPECT_NE(kv::CreateWriter(t.Type), nullptr);
            // What the registry promises to extract stays within what the
            // type allows (testing may reach further: kvarc t tests cabinets).
            if (t.Capabilities & kv::fcExtract) EXPECT_TRUE(kv::ArcTypeCanExtract(t.Type));
            if (t.Capabilities & (kv::fcSplit | kv::fcEncrypt | kv::fcSfx)) EXPECT_TRUE(t.Capabilities & kv::fcWrite);
        }
        for (const auto& e : f.Extensions) {
            EXPECT_EQ(e.Extension[0], '.');
            EXPECT_TRUE(kv::FormatCan(e.Type, kv::fcWrite)) << e.Extension << " names a kind nobody writes";
        }
    }
    for (int i = 0; i < kv::kArcTypeCount; ++i) {
        const auto t = static_cast<kv::TArcType>(i);
        if (seen.count(t)) continue;
        EXPECT_EQ(kv::MakeHeaderReader(t), nullptr);
        EXPECT_EQ(kv::CreateExtractor(t), nullptr);
        EXPECT_EQ(kv::CreateWriter(t), nullptr);
        EXPECT_FALSE(kv::FormatCan(t, kv::fcList));
    }
}

TEST(FormatRegistry, NewArchiveKindFromExtension) {
    struct Case {
        const char* name;
        kv::TArcType type;
    } cases[] = {
        {"a.zip", kv::atZip},         {"/x/y/B.ZIP", kv::atZip}, {"lib.Jar", kv::atJar},
        {"noextension", kv::atNA},    {".zip", kv::atNA},        {"dir.zip/file", kv::atNA},
        {"archive.unknown", kv::atNA},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::TypeForNewArchive(c.name), c.type) << c.name;
}

}  // namespace
