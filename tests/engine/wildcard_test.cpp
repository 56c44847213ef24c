// Masks and the entry-selection rule: which names a mask takes, and which
// entries FileSpec/ExcludeSpec/RecurseDirs select.
#include <gtest/gtest.h>

#include "engine/wildcard.h"

using namespace kv;

namespace {

TEST(Wildcard, MaskMatching) {
    struct Row { const char* name; const char* mask; bool match; };
    const Row rows[] = {
        {"readme.txt", "*", true},
        {"", "*", true},
        {"", "?", false},
        {"README.TXT", "readme.txt", true},      // case-insensitive
        {"readme.txt", "*.TXT", true},
        {"readme.txt", "*.tx", false},
        {"readme.txt", "r?adme.*", true},
        {"readme.txt", "r?dme.txt", false},       // "?" takes exactly one
        {"a.b.c", "*.c", true},
        {"abcabcabd", "*abd", true},             // "*" has to give back what it took
        {"abcabcabd", "a*c*d", true},
        {"abcabcabe", "a*c*d", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*x", false},
        {"dir/file.txt", "*.txt", true},         // "*" crosses folders
        {"dir/file.txt", "dir/*", true},
        {"README", "*.", true},                  // trailing dot: names without extension
        {"readme.txt", "*.", false},
        {"README", "README.", true},
        {"README", "*.*", false},                // plain matching; the selection rule adds the dot
        {"\xC3\xA9t\xC3\xA9.txt", "*.TXT", true},  // UTF-8 bytes pass through
    };
    for (const auto& r : rows) EXPECT_EQ(MatchMask(r.name, r.mask), r.match) << r.name << " ~ " << r.mask;
}

TEST(Wildcard, ManyStarsStayFast) {
    // A hostile mask must not make matching exponential.
    const std::string name(5000, 'a');
    EXPECT_FALSE(MatchMask(name, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(Wildcard, MultiMaskDropsBlanks) {
    TMultiMask m({"", "  ", "*.c", "*.h"});
    EXPECT_EQ(m.Count(), 2u);
    EXPECT_TRUE(m.Matches("x.h"));
    EXPECT_FALSE(m.Matches("x.cpp"));
    EXPECT_FALSE(TMultiMask(std::vector<std::string>{}).Matches("x"));
}

TEST(Selection, Rule) {
    using V = std::vector<std::string>;
    struct Row {
        const char* name;
        V fileSpec, excludeSpec;
        bool recurse, selected;
    };
    const Row rows[] = {
        {"a.txt", {}, {}, true, false},                   // empty FileSpec selects nothing
        {"a.txt", {""}, {}, true, false},
        {"a.txt", {"*"}, {}, true, true},
        {"sub/a.txt", {"*.txt"}, {}, true, true},        // folder-less mask: file-name part
        {"sub/a.txt", {"*.txt"}, {}, false, false},      // without recursion folders must be equal
        {"sub/a.txt", {"sub/*.txt"}, {}, false, true},
        {"SUB/a.txt", {"sub/*.txt"}, {}, false, true},
        {"sub/deep/a.txt", {"sub/*.txt"}, {}, false, false},
        {"sub/deep/a.txt", {"sub/*.txt"}, {}, true, true},  // with recursion: whole name
        {"other/a.txt", {"sub/*.txt"}, {}, true, false},
        {"Sub/A.TXT", {"sub/a.txt"}, {}, false, true},   // equal names
        {"README", {"*.*"}, {}, true, true},             // "." appended to a dot-less name
        {"README", {"readme"}, {}, true, true},
        {"readme.txt", {"readme"}, {}, true, false},
        {"a.txt", {"*.c", "*.txt"}, {}, true, true},     // any mask
        {"a.txt", {"*"}, {"*.txt"}, true, false},        // excluded
        {"a.txt", {"*"}, {"*.c", ""}, true, true},
        {"dir/", {"*"}, {}, true, true},                 // folder entries
    };
    for (const auto& r : rows)
        EXPECT_EQ(SelectEntry(r.name, r.fileSpec, r.excludeSpec, r.recurse), r.selected)
            << r.name << " spec " << (r.fileSpec.empty() ? "-" : r.fileSpec[0]) << " recurse " << r.recurse;
}

TEST(Selection, ExclusionIsReportedAndFileSpecIsLeftAlone) {
    const std::vector<std::string> spec = {"*t"};
    TEntrySelector sel(spec, {"*.bak"}, true);
    std::vector<std::string> excluded;
    auto onExclude = [&](const std::string& n) { excluded.push_back(n); };
    // A failed dot-less match must not change how later names are matched.
    EXPECT_FALSE(sel.Select("abc", onExclude));
    EXPECT_TRUE(sel.Select("a.t", onExclude));
    EXPECT_FALSE(sel.Select("old.bak", onExclude));
    EXPECT_EQ(excluded, std::vector<std::string>{"old.bak"});
    EXPECT_EQ(spec, std::vector<std::string>{"*t"});
}

}  // namespace
