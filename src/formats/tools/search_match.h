// The matching engine of the archive search: a pattern of up to 60 bytes
// looked for in buffers, case-blind or not, and the stream form that carries
// a match across the blocks a file is read in or an entry is decoded in.
//
//   TSPatternData         one prepared pattern: bytes, length, character
//                         map, skip table
//   TSearchObj            prepare / scan / release; Found() after a scan
//   TSingleFindSearchObj  stops at the first match (first-only searches)
//   TTurboSearchObj       collects every match in the buffer (read back with
//                         NextOffset, -1 after the last)
//   TListSaveObj          the collected offsets
//   TSFileObj             one file or entry as a stream of blocks: keeps the
//                         last m - 1 bytes seen, so a match that straddles
//                         blocks of any size is found once, at its offset in
//                         the whole stream
//
// A match is any position where the mapped pattern equals the mapped bytes;
// matches may overlap ("aa" is found twice in "aaa"). Case-blind matching
// maps ASCII letters and the letters of the DOS code page the entry names
// are read in (437, or 852 under a Hungarian locale: see engine/oem.h) to
// their lower-case forms; every other byte stands for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/oem.h"

namespace kv {

constexpr std::size_t kMaxSearchPattern = 60;

// The case map: identity, or lower case for ASCII and the page's letters.
void MakeSearchCaseMap(bool caseSensitive, OemCodePage page, std::uint8_t map[256]);

struct TSPatternData {
    std::uint8_t Pattern[kMaxSearchPattern] = {};  // as mapped
    std::size_t Length = 0;                        // m
    std::size_t Half = 0;                          // m div 2
    std::uint8_t Map[256] = {};
    std::size_t Skip[256] = {};
    bool CaseSensitive = true;
};

class TListSaveObj {
public:
    struct Item {
        std::int64_t Offset;  // 1-based
        int Slot;
    };
    void Clear() {
        items_.clear();
        cursor_ = 0;
    }
    void Add(std::int64_t offset, int slot) { items_.push_back({offset, slot}); }
    // -1 after the last.
    std::int64_t Next() { return cursor_ < items_.size() ? items_[cursor_++].Offset : -1; }
    std::int64_t First() const { return items_.empty() ? -1 : items_.front().Offset; }
    std::size_t Count() const { return items_.size(); }
    void Release() {
        Clear();
        items_.shrink_to_fit();
    }

private:
    std::vector<Item> items_;
    std::size_t cursor_ = 0;
};

class TSearchObj {
public:
    virtual ~TSearchObj() = default;

    // Prepares the pattern (cut to its first 60 bytes). False for an empty
    // one, which then matches nothing.
    bool Prepare(std::string_view pattern, bool caseSensitive, OemCodePage page = DefaultOemCodePage());
    const TSPatternData& Pattern() const { return pat_; }
    // Scans the buffer: the 1-based offset of its first match, or -1. The
    // collecting variant also keeps every match for NextOffset.
    virtual std::int64_t Scan(const std::uint8_t* buf, std::size_t len) = 0;
    bool Found() const { return found_; }
    virtual void Release() { pat_.Length = 0; }

protected:
    // Calls take(offset) for every match in ascending order until it
    // returns false.
    template <class Take>
    void ScanAll(const std::uint8_t* buf, std::size_t len, Take&& take);

    TSPatternData pat_;
    bool found_ = false;
};

class TSingleFindSearchObj : public TSearchObj {
public:
    std::int64_t Scan(const std::uint8_t* buf, std::size_t len) override;
};

class TTurboSearchObj : public TSearchObj {
public:
    std::int64_t Scan(const std::uint8_t* buf, std::size_t len) override;
    // The matches of the last scan, one after the other; -1 after the last.
    std::int64_t NextOffset() { return list_.Next(); }
    std::size_t MatchCount() const { return list_.Count(); }
    void Release() override {
        TSearchObj::Release();
        list_.Release();
    }

private:
    TListSaveObj list_;
};

class TSFileObj {
public:
    // firstOnly: the stream is done after its first match.
    TSFileObj(TSearchObj& finder, bool firstOnly);

    // A new file or entry whose first block starts at byte `base` (0-based)
    // of it; the tail is emptied.
    void Reset(std::uint64_t base = 0);
    // Scans the next block; onMatch gets each new match's 1-based offset in
    // the stream, in ascending order. False once a first-only stream has
    // its match (later blocks need not be read).
    bool Feed(const std::uint8_t* data, std::size_t size, const std::function<void(std::int64_t)>& onMatch);
    bool Done() const { return done_; }
    std::uint64_t Matches() const { return matches_; }

private:
    bool ScanPiece(const std::uint8_t* p, std::size_t n, std::int64_t start,
                   const std::function<void(std::int64_t)>& onMatch);

    TSearchObj& finder_;
    bool firstOnly_;
    TTurboSearchObj* turbo_;  // null: first match only
    std::uint64_t base_ = 0;  // stream offset of the next block's first byte
    std::vector<std::uint8_t> tail_;
    std::vector<std::uint8_t> joint_;
    bool done_ = false;
    std::uint64_t matches_ = 0;
};

// SearchText into pattern bytes (the search modes): smAsc as it is; the
// others are blank-separated numbers in base 2, 10, 16 or 8. Empty when the
// text does not convert.
enum TztvSearchMode : std::uint8_t { smAsc, smBin, smDec, smHex, smOct };
std::string SearchTextToPattern(const std::string& text, TztvSearchMode mode);

}  // namespace kv
