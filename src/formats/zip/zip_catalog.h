// The entries of a ZIP archive as every reader sees them. The lister, the
// tester and the extractor all take their entries from a Catalog, so they
// agree on what an entry is, which entries there are and which are refused.
//
// Central mode (the directory was found):
//  * The directory is walked to its end. A record that is not one (a damaged
//    signature, lengths that lead nowhere) does not end the walk when more
//    records follow inside the directory: the walk picks them up again and
//    counts the damaged stretch (DamagedStretches).
//  * The directory is incomplete when stretches were skipped or it holds
//    fewer records than the end record counts. Only then the data area is
//    searched for local headers no record points at; those whose name no
//    record carries are the lost entries, listed and extracted from their
//    local headers (Recovered). Complete directories are trusted: stale
//    headers left by an update are not entries.
//  * Entries whose data cannot be where the directory says without sharing
//    bytes with an earlier entry, or running into the directory itself, are
//    refused (Overlaps): many records pointing at one header, or headers
//    nested in each other's data, expand a small file without end. Of
//    entries that share bytes the first (lowest offset, then directory
//    order) is kept. The test uses each entry's smallest possible extent
//    (header, data, no name), so a sound archive never trips it.
//
// Local mode (no usable directory): the local headers are walked; sizes only
// in a data descriptor are taken from it; a damaged header does not end the
// walk when further local headers follow (DamagedStretches again).
//
// Split and spanned sets are walked as before, without these checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "formats/zip/zip_directory.h"

namespace kv {
class TDuvAvimon;
class TStream32;
}  // namespace kv

namespace kv::zip {

struct CatalogSource {
    std::int64_t FileSize = 0;
    std::int64_t Start = -1;          // central directory, or first local header
    bool Central = true;              // walk the directory (else the local headers)
    std::uint64_t CentralSize = 0;
    std::int64_t DirectoryEnd = -1;   // where the directory ends (-1 unknown)
    std::uint64_t TotalEntries = 0;   // records the end record counts
    bool SingleFile = true;           // not a split or spanned set
    std::int64_t SfxAdjustment = 0;
    std::size_t CommentBufSize = 32000;
};

// The source as a component's detection left it. central: the caller's
// choice of walk.
CatalogSource SourceOf(const TDuvAvimon& c, std::int64_t fileSize, bool central, std::size_t commentBufSize);

class Catalog {
public:
    Catalog(TStream32& s, const CatalogSource& src) : s_(s), src_(src) {}

    // Every entry, in directory (or file) order; then, after the walk, the
    // recovered entries. Returns false when the callback stopped it.
    bool Walk(const EntryCallback& onEntry);

    // After Walk:
    std::size_t Entries() const { return entries_; }
    std::size_t DamagedStretches() const { return damaged_; }
    bool Incomplete() const { return incomplete_; }
    std::size_t RecoveredCount() const { return recovered_.size(); }
    // The directory record at headerPos refers to data that overlaps.
    bool Overlaps(std::int64_t headerPos) const { return overlapping_.count(headerPos) != 0; }
    const std::vector<std::int64_t>& OverlappingRecords() const { return overlapList_; }
    // Re-reads the directory record at headerPos (names of refused entries).
    bool ReadCentralAt(std::int64_t headerPos, DirEntry& e);
    // A local header no directory record points at, carrying rawName; -1 when
    // there is none. For records whose offset is wrong. The data area is
    // searched once, on first use.
    std::int64_t FindLooseLocal(const std::string& rawName);

private:
    struct Span {
        std::int64_t header;    // position of the directory record
        std::int64_t local;     // local header position, adjusted
        std::int64_t minEnd;    // local + 30 + compressed size (saturated)
        std::uint32_t nameLen;  // what the local header's name most likely takes
    };
    // record: count the entries and keep their spans (the first walk).
    bool WalkCentral(const EntryCallback& onEntry, bool record);
    bool WalkLocal(const EntryCallback& onEntry);
    void FindOverlaps();
    void ScanLoose();
    std::int64_t FindCentralRecord(std::int64_t from, std::int64_t end);
    std::int64_t FindLocalHeader(std::int64_t from, std::int64_t end);

    TStream32& s_;
    CatalogSource src_;
    std::size_t entries_ = 0;
    std::size_t damaged_ = 0;
    bool incomplete_ = false;
    std::vector<Span> spans_;
    std::unordered_set<std::int64_t> overlapping_;
    std::vector<std::int64_t> overlapList_;
    bool looseScanned_ = false;
    std::vector<DirEntry> loose_;      // unreferenced local headers
    std::vector<DirEntry> recovered_;  // those of them no record names
};

// Fills the current-entry record of c from e (FileName aside): dates, CRC,
// sizes (the traditional cipher's 12-byte header left out of PackSize),
// method name, attributes, comment, extra-field facts.
void FillEntryRecord(TDuvAvimon& c, const DirEntry& e, std::size_t commentBufSize);

}  // namespace kv::zip
