/*
 * Builds the entry list of a ZIP archive. SourceOf turns a component's detection state into a
 * CatalogSource, and Catalog::Walk then walks either the central directory or the local headers,
 * resuming after damaged stretches by scanning for signatures with ScanForP. On a single-file
 * archive the first central walk records one Span per entry, and FindOverlaps refuses entries
 * whose smallest extent collides with an earlier entry or with the directory. Only when the
 * directory is incomplete does ScanLoose search the gaps between known entries for unreferenced
 * local headers; those whose names no record carries become recovered entries. Walk resets all
 * results, so the accessors hold only after it.
 */
#include "formats/zip/zip_catalog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "engine/component.h"
#include "engine/enums.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_methods.h"

namespace kv::zip {

namespace {

// Positions and sums are clamped to this quarter of the int64 range, which leaves room to add
// header sizes or a name length to a clamped value without overflow.
constexpr std::int64_t kFar = std::numeric_limits<std::int64_t>::max() / 4;
constexpr std::size_t kScanChunk = 65536;

// base + add, clamped to kFar instead of wrapping; for example base 100 with add 2^63 gives kFar,
// not a negative position.
std::int64_t Saturated(std::int64_t base, std::uint64_t add) {
    if (base >= kFar || add >= static_cast<std::uint64_t>(kFar - base)) return kFar;
    return base + static_cast<std::int64_t>(add);
}

// Calls found(pos, bytes at pos, bytes available) for every "P" between from
// and end, reading the range in chunks; found returns true to stop.
template <class F>
std::int64_t ScanForP(TStream32& s, std::int64_t fileSize, std::int64_t from, std::int64_t end, F found) {
    // The 64 bytes past a full chunk are lookahead only: a match near the chunk's end still has
    // following bytes for the callback to check.
    std::vector<std::uint8_t> buf(kScanChunk + 64);
    end = std::min(end, fileSize);
    for (std::int64_t at = std::max<std::int64_t>(from, 0); at < end;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(buf.size()), fileSize - at));
        // The stream is repositioned for every chunk because a callback may read from it and move
        // it.
        s.Seek(at, SeekOrigin::Begin);
        std::size_t got = 0;
        while (got < want) {
            const std::int64_t r = s.Read(buf.data() + got, static_cast<std::int64_t>(want - got));
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        // Fewer than 4 bytes cannot hold a signature, so a short read near the file's end stops
        // the scan.
        if (got < 4) break;
        // Stops 3 bytes before what was read so each candidate has 4 bytes, never passes end, and
        // the next chunk starts at the first unscanned position. With fileSize and end 100:
        // positions 0..96 are scanned, then at 97 only 3 bytes are read and the loop ends.
        const std::size_t scan = std::min<std::size_t>(
            {got - 3, kScanChunk, static_cast<std::size_t>(end - at)});
        for (std::size_t i = 0; i < scan; ++i) {
            if (buf[i] != 'P') continue;
            if (found(at + static_cast<std::int64_t>(i), buf.data() + i, got - i)) return at + static_cast<std::int64_t>(i);
        }
        at += static_cast<std::int64_t>(scan);
    }
    return -1;
}

}  // namespace

// DirectoryEnd stays -1 unless the walk is central and the end record was found; it then takes the
// Zip64 end position when one is known, but only if it lies between Start and the file's end.
CatalogSource SourceOf(const TDuvAvimon& c, std::int64_t fileSize, bool central, std::size_t commentBufSize) {
    CatalogSource src;
    src.FileSize = fileSize;
    src.Start = c.ArchiveStart;
    src.Central = central;
    src.CentralSize = c.EndRecord.CentralSize;
    src.TotalEntries = c.EndRecord.TotalEntries;
    src.SfxAdjustment = c.SfxAdjustment;
    src.CommentBufSize = commentBufSize;
    const TArcType t = c.ArcType();
    // SingleFile is false for the two arc types tested here or a nonzero disk number, and the
    // overlap and loose-header checks are then skipped.
    src.SingleFile = t != atZipMV && t != atZipDS && c.EndRecord.ThisDisk == 0;
    if (central && (c.HeaderState & hsEnd)) {
        const std::int64_t end = c.EndRecord.Zip64 && c.EndRecord.Zip64EndPosition >= 0 ? c.EndRecord.Zip64EndPosition
                                                                                       : c.EndRecord.Position;
        if (end >= src.Start && end <= fileSize) src.DirectoryEnd = end;
    }
    return src;
}

// Accepts a 'P' only where a whole central header fits before end, classifies as central, parses
// (deciphered on a copy when the signature says it is encrypted), has a non-empty name and ends,
// with name, extra and comment, at or before end.
std::int64_t Catalog::FindCentralRecord(std::int64_t from, std::int64_t end) {
    return ScanForP(s_, src_.FileSize, from, end, [&](std::int64_t pos, const std::uint8_t* p, std::size_t avail) {
        if (avail < kCentralHeaderSize || pos + static_cast<std::int64_t>(kCentralHeaderSize) > end) return false;
        const SigInfo sig = ClassifySignature(p);
        if (sig.Kind != SigKind::Central) return false;
        std::uint8_t rec[kCentralHeaderSize];
        std::memcpy(rec, p, sizeof rec);
        if (sig.Encrypted) DecipherHeaderRecord(rec, sizeof rec);
        CentralHeader h;
        if (!ParseCentralHeader(rec, sizeof rec, h)) return false;
        const std::int64_t len = static_cast<std::int64_t>(kCentralHeaderSize) + h.NameLength + h.ExtraLength +
                                 h.CommentLength;
        return h.NameLength > 0 && pos + len <= end;
    });
}

// In central mode a found entry may not reach into the directory; in local mode it may extend to
// the file's end. e is scratch space reused for each candidate.
std::int64_t Catalog::FindLocalHeader(std::int64_t from, std::int64_t end) {
    DirEntry e;
    const std::int64_t limit = src_.Central ? src_.Start : src_.FileSize;
    return ScanForP(s_, src_.FileSize, from, end, [&](std::int64_t pos, const std::uint8_t* p, std::size_t avail) {
        if (avail < 4 || ClassifySignature(p).Kind != SigKind::Local) return false;
        return ReadLocalEntry(s_, src_.FileSize, pos, limit, e);
    });
}

// With record set, entries are counted and their spans kept; the later naming walk passes false so
// nothing is counted twice. Resuming after damage needs a known directory end, so split sets stop
// at the first bad record.
bool Catalog::WalkCentral(const EntryCallback& onEntry, bool record) {
    const std::int64_t end = src_.SingleFile ? src_.DirectoryEnd : -1;
    auto take = [&](const DirEntry& e) {
        if (!record) return onEntry(e);
        ++entries_;
        if (src_.SingleFile) {
            Span sp;
            sp.header = e.HeaderPos;
            // Offsets beyond kFar become -1, which FindOverlaps and ScanLoose skip. A local offset
            // of 1000 with 500 compressed bytes gives minEnd 1000 + 30 + 500 = 1530.
            sp.local = e.LocalOffset <= static_cast<std::uint64_t>(kFar)
                           ? static_cast<std::int64_t>(e.LocalOffset) - src_.SfxAdjustment
                           : -1;
            sp.minEnd = sp.local < 0 ? -1 : Saturated(sp.local, kLocalHeaderSize + e.CompressedSize);
            sp.nameLen = static_cast<std::uint32_t>(e.RawName.size());
            spans_.push_back(sp);
        }
        return onEntry(e);
    };
    std::int64_t pos = src_.Start;
    for (;;) {
        // The size hint is the distance to the known directory end; without one it is the end
        // record's size on the first pass and 0 after a resumption.
        const std::uint64_t hint = end > pos ? static_cast<std::uint64_t>(end - pos)
                                             : (pos == src_.Start ? src_.CentralSize : 0);
        const WalkResult r = WalkCentralDirectory(s_, src_.FileSize, pos, hint, take, src_.CommentBufSize);
        if (r.End == WalkEnd::Stopped) return false;
        // A read failure is thrown, not counted as damage.
        if (r.End == WalkEnd::ReadError) throw EStreamError("read error", EIO);
        // More records after a damaged one: go on with them.
        if (end < 0 || r.NextPos >= end) break;
        // The search restarts one byte past where the walk stopped.
        const std::int64_t next = FindCentralRecord(r.NextPos + 1, end);
        if (next < 0) break;
        if (record) ++damaged_;
        pos = next;
    }
    // A short count only matters for single files, where TotalEntries describes this file's
    // directory.
    if (record) incomplete_ = damaged_ > 0 || (src_.SingleFile && entries_ < src_.TotalEntries);
    return true;
}

bool Catalog::WalkLocal(const EntryCallback& onEntry) {
    std::int64_t resume = -1;
    auto take = [&](const DirEntry& e) {
        ++entries_;
        // An entry whose end is unknown: the search goes on inside its data.
        resume = e.SizesUnknown
                     ? e.HeaderPos + static_cast<std::int64_t>(kLocalHeaderSize + e.RawName.size() + e.Extra.size())
                     : -1;
        return onEntry(e);
    };
    std::int64_t pos = src_.Start;
    for (;;) {
        const WalkResult r = WalkLocalHeaders(s_, src_.FileSize, pos, take);
        if (r.End == WalkEnd::Stopped) return false;
        if (r.End == WalkEnd::ReadError) throw EStreamError("read error", EIO);
        if (r.End == WalkEnd::EndOfData) break;
        // Stopping at the data descriptor of an entry with unknown sizes is expected, so the
        // search resumes at that entry's data start without counting damage; any other stop
        // searches from one byte on and counts a damaged stretch.
        const bool unknownEnd = r.End == WalkEnd::Descriptor && resume >= 0;
        const std::int64_t next = FindLocalHeader(unknownEnd ? resume : r.NextPos + 1, src_.FileSize);
        if (next < 0) break;
        if (!unknownEnd) ++damaged_;
        pos = next;
    }
    incomplete_ = damaged_ > 0;
    return true;
}

void Catalog::FindOverlaps() {
    const std::int64_t cdStart = src_.Start;
    // A stable sort keeps directory order among equal offsets, so the first record at a shared
    // header is the one kept.
    std::stable_sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.local < b.local; });
    // A record whose offset is simply wrong must neither count as an overlap
    // nor make its neighbours look like one: where a span would be refused,
    // it and the span it collides with must have their headers in place.
    // Sound archives never get here, so they cost no read.
    std::uint8_t sig[4];
    auto headerAt = [&](std::int64_t pos) {
        if (pos < 0 || pos + 4 > src_.FileSize) return false;
        s_.Seek(pos, SeekOrigin::Begin);
        return s_.Read(sig, 4) == 4 && ClassifySignature(sig).Kind == SigKind::Local;
    };
    std::vector<char> checked(spans_.size(), 0);  // 1 header there, 2 not
    auto real = [&](std::size_t i) {
        if (!checked[i]) checked[i] = headerAt(spans_[i].local) ? 1 : 2;
        return checked[i] == 1;
    };
    // reached is the furthest minEnd among accepted spans and reachedBy the span that set it;
    // refused spans never extend it.
    std::int64_t reached = std::numeric_limits<std::int64_t>::min();
    std::size_t reachedBy = 0;
    std::vector<std::size_t> counted;  // spans that set the extent so far
    for (std::size_t i = 0; i < spans_.size(); ++i) {
        const Span& sp = spans_[i];
        // Offsets outside the data area are wrong offsets, not overlaps.
        if (sp.local < 0 || sp.local >= cdStart) continue;
        // Example: span A at 0 claims minEnd 5000 but has no header there, and span B starts at
        // 100. A is dropped from counted and reached is rebuilt from the rest, so B is accepted.
        if (sp.local < reached && !real(reachedBy)) {
            // The span that seemed to cover this one is not there at all.
            counted.erase(std::remove(counted.begin(), counted.end(), reachedBy), counted.end());
            reached = std::numeric_limits<std::int64_t>::min();
            for (std::size_t k : counted)
                if (spans_[k].minEnd > reached) reached = spans_[k].minEnd, reachedBy = k;
        }
        // A span is refused when it starts inside the extent covered so far or its smallest extent
        // runs into the directory, but only if its own header is really at its offset. The set
        // keeps each record once, and the list is sorted afterwards.
        if (sp.local < reached || sp.minEnd > cdStart) {
            if (!real(i)) continue;
            if (overlapping_.insert(sp.header).second) overlapList_.push_back(sp.header);
            continue;
        }
        counted.push_back(i);
        if (sp.minEnd > reached) {
            reached = sp.minEnd;
            reachedBy = i;
        }
    }
    std::sort(overlapList_.begin(), overlapList_.end());
}

void Catalog::ScanLoose() {
    // The flag is set first, so this search runs at most once per walk even when nothing
    // qualifies.
    looseScanned_ = true;
    if (!src_.Central || !src_.SingleFile || src_.Start <= 0) return;
    const std::int64_t cdStart = src_.Start;
    // Stretches the directory accounts for: entries whose header is where
    // their record says (a wrong offset must not hide the real header).
    std::vector<std::pair<std::int64_t, std::int64_t>> taken;
    std::uint8_t sig[4];
    auto localAt = [&](std::int64_t pos) {
        if (pos < 0 || pos + 4 > src_.FileSize) return false;
        s_.Seek(pos, SeekOrigin::Begin);
        return s_.Read(sig, 4) == 4 && ClassifySignature(sig).Kind == SigKind::Local;
    };
    for (const Span& sp : spans_) {
        if (sp.local < 0 || sp.local >= cdStart || !localAt(sp.local)) continue;
        // The stretch claimed is the smallest extent plus the likely name length, capped at the
        // directory start.
        taken.emplace_back(sp.local, std::min(cdStart, Saturated(sp.minEnd, sp.nameLen)));
    }
    std::sort(taken.begin(), taken.end());
    // A plain archive starts with its first header; anything else (a stub)
    // is not searched below the first header the directory knows.
    std::int64_t pos = localAt(0) || taken.empty() ? 0 : taken.front().first;
    std::size_t k = 0;
    DirEntry e;
    while (pos < cdStart) {
        while (k < taken.size() && taken[k].second <= pos) ++k;
        if (k < taken.size() && taken[k].first <= pos) {
            pos = taken[k].second;
            continue;
        }
        const std::int64_t gapEnd = k < taken.size() ? taken[k].first : cdStart;
        const std::int64_t q = FindLocalHeader(pos, gapEnd);
        if (q < 0) {
            pos = gapEnd;
            continue;
        }
        ReadLocalEntry(s_, src_.FileSize, q, cdStart, e);
        const std::int64_t dataPos = q + static_cast<std::int64_t>(kLocalHeaderSize + e.RawName.size() + e.Extra.size());
        loose_.push_back(e);
        // With unknown sizes the scan continues inside the entry's data; otherwise it continues
        // after the entry, never before its data start.
        pos = e.SizesUnknown ? dataPos : std::max(dataPos, e.NextPos);
    }
}

// Returns the first loose header in file order whose raw name matches exactly.
std::int64_t Catalog::FindLooseLocal(const std::string& rawName) {
    if (!looseScanned_) ScanLoose();
    for (const auto& e : loose_)
        if (e.RawName == rawName) return e.HeaderPos;
    return -1;
}

bool Catalog::ReadCentralAt(std::int64_t headerPos, DirEntry& e) {
    // The callback copies the first record and stops at once, so exactly one delivered record
    // means success.
    const WalkResult r = WalkCentralDirectory(
        s_, src_.FileSize, headerPos, 0,
        [&](const DirEntry& d) {
            e = d;
            return false;
        },
        src_.CommentBufSize);
    return r.Entries == 1;
}

bool Catalog::Walk(const EntryCallback& onEntry) {
    entries_ = damaged_ = 0;
    incomplete_ = false;
    spans_.clear();
    overlapping_.clear();
    overlapList_.clear();
    looseScanned_ = false;
    loose_.clear();
    recovered_.clear();
    // A start outside the file gives an empty, successful walk.
    if (src_.Start < 0 || src_.Start >= src_.FileSize) return true;
    if (!src_.Central) return WalkLocal(onEntry);
    if (!WalkCentral(onEntry, true)) return false;
    if (!src_.SingleFile) return true;
    FindOverlaps();
    if (!incomplete_) return true;
    ScanLoose();
    // Local headers of entries the directory still names are where those
    // records should have pointed, not entries of their own.
    std::unordered_set<std::string> named;
    // A second walk, without recording, collects every name the directory carries; only loose
    // headers with none of these names become recovered entries, counted in Entries.
    WalkCentral(
        [&](const DirEntry& d) {
            named.insert(d.RawName);
            return true;
        },
        false);
    for (const auto& e : loose_)
        if (!named.count(e.RawName)) recovered_.push_back(e);
    for (const auto& e : recovered_) {
        ++entries_;
        if (!onEntry(e)) return false;
    }
    return true;
}

void FillEntryRecord(TDuvAvimon& c, const DirEntry& e, std::size_t commentBufSize) {
    const bool isDir = e.IsDirectory();
    c.DosFileDate = e.DosDate;
    c.FileDate = c.DosDateToDateTime(e.DosDate);
    c.VersionMadeBy = e.VersionMadeBy;
    c.VersionNeeded = e.VersionNeeded;
    c.CRC = e.Crc;
    c.Encrypted = e.Encrypted();
    c.MethodCode = e.Method;
    c.UnpackSize = e.UncompressedSize;
    c.PackSize = e.CompressedSize;
    // The 12-byte header of the traditional cipher is not part of the data.
    const bool traditional = c.Encrypted && e.Method != kMethodAes && !(e.Flags & kFlagStrong) && !e.Extras.HasStrong;
    // PackSize drops the 12-byte header and is floored at 0 when the stored size is smaller than
    // that.
    if (traditional) c.PackSize = c.PackSize >= kEncryptionHeaderSize ? c.PackSize - kEncryptionHeaderSize : 0;
    c.Ratio = RatioOf(c.UnpackSize, c.PackSize);
    c.InternalAttr = e.InternalAttr;
    c.ExternalAttr = e.ExternalAttr;
    c.LastExtraId = e.Extras.LastId;
    c.AesVendorVersion = e.Extras.AesVendorVersion;
    c.AesStrength = e.Extras.AesStrength;
    if (isDir || e.IsVolumeLabel())
        c.MethodName.clear();
    else
        c.MethodName = EntryMethodName(e);
    // The comment is cut to commentBufSize bytes.
    c.FileComment.assign(e.Comment, 0, std::min(e.Comment.size(), commentBufSize));
}

}  // namespace kv::zip
