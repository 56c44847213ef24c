/*
 * Matches names against case-insensitive wildcard masks and decides which archive entries a run
 * selects. TInternalMask compiles a mask into upper-case elements and matches by backtracking to
 * the latest star only. TMultiMask matches when any of its masks does and serves as the exclude
 * list. TEntrySelector compiles each FileSpec mask four ways: file part, whole text, and a dotted
 * variant of each. Select picks among them by RecurseDirs and the folder part.
 */
#include "engine/wildcard.h"

namespace kv {

namespace {

// Only ASCII letters are folded; other bytes compare as they are.
inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

bool HasDot(std::string_view s) { return s.find('.') != std::string_view::npos; }

}  // namespace

void TInternalMask::Compile(std::string_view mask) {
    text_.assign(mask);
    elements_.clear();
    elements_.reserve(mask.size());
    for (char c : mask) {
        // Star runs collapse: "a**b" compiles to "A*B".
        if (c == '*' && !elements_.empty() && elements_.back() == '*') continue;
        elements_.push_back(Upper(c));
    }
    endsWithDot_ = !mask.empty() && mask.back() == '.';
}

bool TInternalMask::Matches(std::string_view name) const {
    // A mask ending in "." sees a name without "." as ending with one.
    const bool addDot = endsWithDot_ && !HasDot(name);
    const std::size_t n = name.size() + (addDot ? 1 : 0);
    // Past the real name, at yields the virtual "."; for mask "*." and "README", n is 7 and
    // position 6 reads ".".
    auto at = [&](std::size_t i) { return i < name.size() ? Upper(name[i]) : '.'; };

    const std::string& m = elements_;
    std::size_t mi = 0, ni = 0;
    // Backtracking point: the last "*" seen and the name position it was
    // tried at. Returning to the latest "*" only is enough, because an
    // earlier "*" can never help once a later one matched (classic glob
    // argument), so the match stays linear in practice and never explodes.
    std::size_t starM = std::string::npos, starN = 0;
    while (ni < n) {
        if (mi < m.size() && m[mi] == '*') {
            starM = mi++;
            starN = ni;
        } else if (mi < m.size() && (m[mi] == '?' || m[mi] == at(ni))) {
            ++mi;
            ++ni;
        } else if (starM != std::string::npos) {
            // Mismatch after a star: the star absorbs one more character and matching resumes just
            // after it.
            mi = starM + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (mi < m.size() && m[mi] == '*') ++mi;
    return mi == m.size();
}

bool MatchMask(std::string_view name, std::string_view mask) { return TInternalMask(mask).Matches(name); }

void TMultiMask::Assign(const std::vector<std::string>& masks) {
    masks_.clear();
    for (const auto& m : masks)
        if (m.find_first_not_of(' ') != std::string::npos) masks_.emplace_back(m);
}

bool TMultiMask::Matches(std::string_view name) const {
    for (const auto& m : masks_)
        if (m.Matches(name)) return true;
    return false;
}

void TEntrySelector::Assign(const std::vector<std::string>& fileSpec, const std::vector<std::string>& excludeSpec,
                            bool recurseDirs) {
    masks_.clear();
    exclude_.Assign(excludeSpec);
    recurse_ = recurseDirs;
    all_ = false;
    for (const auto& text : fileSpec) {
        if (text.empty()) continue;
        Spec s;
        s.text = text;
        const auto slash = text.find_last_of('/');
        const std::string file = slash == std::string::npos ? text : text.substr(slash + 1);
        if (slash != std::string::npos) s.dir = text.substr(0, slash + 1);
        s.file.Compile(file);
        // "*" gets the dotted variant "*."; "a.txt" already has a dot and is kept as is.
        s.fileDotted.Compile(HasDot(file) ? file : file + ".");
        s.whole.Compile(text);
        s.wholeDotted.Compile(HasDot(text) ? text : text + ".");
        // Only a folder-less mask compiling to a single star sets all_; "*.*" does not.
        if (recurse_ && s.dir.empty() && s.file.MatchesEverything()) all_ = true;
        masks_.push_back(std::move(s));
    }
}

bool TEntrySelector::Select(std::string_view name, const ExcludeHandler& onExclude) const {
    // Returns before the exclude check, so onExclude is never called when FileSpec is empty.
    if (masks_.empty()) return false;
    if (!exclude_.Empty() && exclude_.Matches(name)) {
        if (onExclude) onExclude(std::string(name));
        return false;
    }
    if (all_) return true;

    const auto slash = name.find_last_of('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash + 1);
    const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);

    for (const auto& s : masks_) {
        // Exact case-insensitive equality selects even when the name holds wildcard characters.
        if (IEqual(s.text, name)) return true;
        std::string_view target;
        const TInternalMask* mask;
        const TInternalMask* dotted;
        if (!recurse_) {
            // Without recursion, "*.txt" has an empty dir and so selects only top-level names.
            if (!IEqual(s.dir, dir)) continue;
            target = file, mask = &s.file, dotted = &s.fileDotted;
        } else if (s.dir.empty()) {
            target = file, mask = &s.file, dotted = &s.fileDotted;
        } else {
            target = name, mask = &s.whole, dotted = &s.wholeDotted;
        }
        if (mask->Matches(target)) return true;
        // The second chance with "." appended to a dot-less name (and mask).
        if (!HasDot(target)) {
            std::string withDot;
            withDot.reserve(target.size() + 1);
            withDot.append(target).push_back('.');
            if (dotted->Matches(withDot)) return true;
        } else if (dotted->Matches(target)) {
            return true;
        }
    }
    return false;
}

bool SelectEntry(std::string_view name, const std::vector<std::string>& fileSpec,
                 const std::vector<std::string>& excludeSpec, bool recurseDirs,
                 const TEntrySelector::ExcludeHandler& onExclude) {
    // Compiles the masks afresh on every call.
    return TEntrySelector(fileSpec, excludeSpec, recurseDirs).Select(name, onExclude);
}

}  // namespace kv
