// Wildcard masks shared by every reader, extractor and writer, and the one
// rule that decides whether an archive entry is selected by FileSpec and
// ExcludeSpec.
//
// Matching ignores ASCII case; "?" takes one character, "*" any run
// (including "/", so "*.txt" also matches "doc/a.txt"). A mask that ends
// with "." matches names without any "." as if they ended with one, which is
// how "*." selects names that have no extension. Archive names use "/" as
// the folder separator.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// A compiled mask: literal characters kept in upper case, '?' and '*' as
// wildcards (runs of '*' collapsed).
class TInternalMask {
public:
    TInternalMask() = default;
    explicit TInternalMask(std::string_view mask) { Compile(mask); }

    void Compile(std::string_view mask);
    bool Matches(std::string_view name) const;

    const std::string& Text() const { return text_; }
    bool EndsWithDot() const { return endsWithDot_; }
    bool MatchesEverything() const { return elements_ == "*"; }

private:
    std::string text_;      // as given
    std::string elements_;  // upper-cased, '*' runs collapsed
    bool endsWithDot_ = false;
};

// Case-insensitive wildcard match of one name against one mask text.
bool MatchMask(std::string_view name, std::string_view mask);

// A list of masks that matches a name when any of its masks does.
class TMultiMask {
public:
    TMultiMask() = default;
    explicit TMultiMask(const std::vector<std::string>& masks) { Assign(masks); }
    // Blank masks are dropped.
    void Assign(const std::vector<std::string>& masks);
    bool Matches(std::string_view name) const;
    bool Empty() const { return masks_.empty(); }
    std::size_t Count() const { return masks_.size(); }

private:
    std::vector<TInternalMask> masks_;
};

// The entry-selection rule. Compile it once per run from FileSpec,
// ExcludeSpec and RecurseDirs, then ask Select for every entry name.
//
// For the masks of FileSpec (blank ones ignored; none at all selects
// nothing): an entry that any ExcludeSpec mask matches is left out and
// onExclude is told its name. Otherwise a mask selects the entry when it
// equals the name, or when its wildcard matches: without RecurseDirs the
// folder parts must be equal and the file-name parts match; with
// RecurseDirs a mask without a folder is matched against the file-name part
// and a mask with a folder against the whole name. A mask or name without
// "." also gets a second chance with a "." appended ("*.*" selects
// "README"); the caller's FileSpec is never changed by this.
class TEntrySelector {
public:
    using ExcludeHandler = std::function<void(const std::string& name)>;

    TEntrySelector() = default;
    TEntrySelector(const std::vector<std::string>& fileSpec, const std::vector<std::string>& excludeSpec,
                   bool recurseDirs) {
        Assign(fileSpec, excludeSpec, recurseDirs);
    }
    void Assign(const std::vector<std::string>& fileSpec, const std::vector<std::string>& excludeSpec,
                bool recurseDirs);

    bool Select(std::string_view name, const ExcludeHandler& onExclude = {}) const;
    bool SelectsNothing() const { return masks_.empty(); }

private:
    struct Spec {
        std::string text;          // whole mask as given
        std::string dir;           // folder part with its trailing "/", or empty
        TInternalMask file;        // file-name part
        TInternalMask fileDotted;  // file-name part with "." appended when it has none
        TInternalMask whole;
        TInternalMask wholeDotted;
    };
    std::vector<Spec> masks_;
    TMultiMask exclude_;
    bool recurse_ = true;
    bool all_ = false;  // some mask is "*" (with RecurseDirs): every name is selected
};

// One-shot form of TEntrySelector for callers that test a single name.
bool SelectEntry(std::string_view name, const std::vector<std::string>& fileSpec,
                 const std::vector<std::string>& excludeSpec, bool recurseDirs,
                 const TEntrySelector::ExcludeHandler& onExclude = {});

}  // namespace kv
