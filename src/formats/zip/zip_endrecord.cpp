#include "formats/zip/zip_endrecord.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/component.h"
#include "engine/errors.h"
#include "engine/stream32.h"
#include "formats/zip/zip_crypt.h"

namespace kv::zip {

namespace {

// Offsets beyond this are hostile; keeps the signed arithmetic far from overflow.
constexpr std::uint64_t kMaxOffset = std::uint64_t{1} << 56;

// Reads up to n bytes at pos, never past fileSize; returns the count read.
std::size_t ReadAt(TStream32& s, std::int64_t fileSize, std::int64_t pos, std::uint8_t* buf, std::size_t n) {
    if (pos < 0 || pos >= fileSize) return 0;
    n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), fileSize - pos));
    s.Seek(pos, SeekOrigin::Begin);
    std::size_t got = 0;
    while (got < n) {
        const std::int64_t r = s.Read(buf + got, static_cast<std::int64_t>(n - got));
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

bool ReadExact(TStream32& s, std::int64_t fileSize, std::int64_t pos, std::uint8_t* buf, std::size_t n) {
    return ReadAt(s, fileSize, pos, buf, n) == n;
}

bool SigAt(TStream32& s, std::int64_t fileSize, std::int64_t pos, SigKind kind) {
    std::uint8_t b[4];
    return ReadExact(s, fileSize, pos, b, 4) && ClassifySignature(b).Kind == kind;
}

// A deciphered central header whose lengths and offset point outside the
// file was deciphered with the wrong key (or is not one at all).
bool PlausibleCentral(const CentralHeader& h, std::int64_t pos, std::int64_t fileSize, std::int64_t adjustment) {
    const std::int64_t tail = static_cast<std::int64_t>(kCentralHeaderSize) + h.NameLength + h.ExtraLength +
                              h.CommentLength;
    const std::int64_t local = static_cast<std::int64_t>(h.LocalOffset) - adjustment;
    return h.NameLength > 0 && pos + tail <= fileSize && local >= 0 && local < fileSize && h.Method <= 0xFF;
}

// First local header signature (any variant) in the first windows of the file.
std::int64_t ScanForLocalHeader(TStream32& s, std::int64_t fileSize) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(kLocalScanWindow) + 3);
    for (int w = 0; w < kLocalScanWindows; ++w) {
        const std::int64_t base = w * kLocalScanWindow;
        if (base >= fileSize) break;
        // Three bytes of overlap so a signature across the window edge is seen.
        const std::size_t got = ReadAt(s, fileSize, base, buf.data(), buf.size());
        for (std::size_t i = 0; i + 4 <= got && i < static_cast<std::size_t>(kLocalScanWindow); ++i)
            if (buf[i] == 'P' && ClassifySignature(&buf[i]).Kind == SigKind::Local)
                return base + static_cast<std::int64_t>(i);
    }
    return -1;
}

// Completes the end record from the ZIP64 records in front of it; returns
// the position of the ZIP64 end record, or -1.
std::int64_t ReadZip64(TStream32& s, std::int64_t fileSize, EndSearch& r, Zip64End& z) {
    const std::int64_t endPos = r.End.Position;
    Zip64Locator loc;
    std::uint8_t b[kZip64EndSize];
    bool haveLocator = false;
    if (endPos >= 20 && ReadExact(s, fileSize, endPos - 20, b, kZip64LocatorSize) &&
        ParseZip64Locator(b, kZip64LocatorSize, loc)) {
        r.HeaderState |= hsZip64Loc;
        haveLocator = true;
    }
    std::int64_t zpos = -1;
    // The record right in front of the locator is found by its real position,
    // which stays right when the archive was moved behind a stub; the offset
    // in the locator is only needed when the record carries extensible data.
    if (endPos >= 76 && ReadExact(s, fileSize, endPos - 76, b, kZip64EndSize) && ParseZip64End(b, kZip64EndSize, z)) {
        zpos = endPos - 76;
    } else if (haveLocator && endPos >= static_cast<std::int64_t>(kZip64EndSize) &&
               loc.EndOffset <= static_cast<std::uint64_t>(endPos) - kZip64EndSize &&
               ReadExact(s, fileSize, static_cast<std::int64_t>(loc.EndOffset), b, kZip64EndSize) &&
               ParseZip64End(b, kZip64EndSize, z)) {
        zpos = static_cast<std::int64_t>(loc.EndOffset);
    }
    if (zpos < 0) return -1;
    r.HeaderState |= hsZip64End;
    EndRecord& e = r.End;
    e.Zip64 = true;
    e.Zip64EndPosition = zpos;
    if (e.ThisDisk == 0xFFFF) e.ThisDisk = static_cast<std::uint16_t>(std::min<std::uint32_t>(z.Disk, 0xFFFF));
    if (e.CentralDisk == 0xFFFF)
        e.CentralDisk = static_cast<std::uint16_t>(std::min<std::uint32_t>(z.CentralDisk, 0xFFFF));
    if (e.EntriesThisDisk == 0xFFFF) e.EntriesThisDisk = z.EntriesThisDisk;
    if (e.TotalEntries == 0xFFFF) e.TotalEntries = z.TotalEntries;
    if (e.CentralSize == 0xFFFFFFFF) e.CentralSize = z.CentralSize;
    if (!e.Large && e.CentralOffset == 0xFFFFFFFF) e.CentralOffset = z.CentralOffset;
    return zpos;
}

}  // namespace

EndSearch SearchEndRecord(TStream32& s, std::int64_t fileSize) {
    EndSearch r;
    if (fileSize <= 0) return r;

    const std::int64_t window = std::min(kEndSearchWindow, fileSize);
    const std::int64_t wstart = fileSize - window;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(window));
    const std::size_t got = ReadAt(s, fileSize, wstart, buf.data(), buf.size());

    // The last record wins, unless an earlier one's comment length reaches
    // exactly to the end of the file: then the later one is comment text
    // (a comment may hold anything, an end record too).
    std::int64_t found = -1;
    SigInfo sig;
    for (std::int64_t p = static_cast<std::int64_t>(got) - 4; p >= 0; --p) {
        if (buf[p] != 'P') continue;
        const SigInfo here = ClassifySignature(&buf[p]);
        if (here.Kind != SigKind::End) continue;
        // A record cut off by the end of the file is comment text, not a record.
        const std::size_t need = here.Large ? kLargeEndRecordSize : kEndRecordSize;
        if (static_cast<std::size_t>(p) + need > got) continue;
        if (found < 0) {
            found = p;
            sig = here;
        }
        if (here.Encrypted) {
            if (found == p) break;
            continue;
        }
        const std::size_t commentLen = Get16(&buf[p + need - 2]);
        if (static_cast<std::size_t>(p) + need + commentLen == got) {
            found = p;
            sig = here;
            break;
        }
    }

    if (found >= 0) {
        r.HeaderState = hsEnd;
        std::uint8_t rec[kLargeEndRecordSize];
        const std::size_t recSize = sig.Large ? kLargeEndRecordSize : kEndRecordSize;
        std::memcpy(rec, &buf[found], recSize);
        if (sig.Encrypted) DecipherHeaderRecord(rec, recSize);
        ParseEndRecord(rec, recSize, r.End);
        r.End.Position = wstart + found;

        Zip64End z;
        const std::int64_t zpos = ReadZip64(s, fileSize, r, z);

        // Where the central directory really is, and where the archive says it is.
        std::int64_t central;
        std::uint64_t recorded;
        if (r.End.Large) {
            central = r.End.CentralOffset <= static_cast<std::uint64_t>(fileSize)
                          ? static_cast<std::int64_t>(r.End.CentralOffset)
                          : -1;
            recorded = r.End.CentralOffset;
        } else if (zpos >= 0) {
            central = z.CentralSize <= static_cast<std::uint64_t>(zpos) ? zpos - static_cast<std::int64_t>(z.CentralSize) : -1;
            recorded = z.CentralOffset;
        } else {
            central = r.End.CentralSize <= static_cast<std::uint64_t>(r.End.Position)
                          ? r.End.Position - static_cast<std::int64_t>(r.End.CentralSize)
                          : -1;
            recorded = r.End.CentralOffset;
        }

        std::uint8_t ch[kCentralHeaderSize];
        CentralHeader h;
        if (central >= 0 && ReadExact(s, fileSize, central, ch, sizeof ch) &&
            ClassifySignature(ch).Kind == SigKind::Central) {
            const bool headerEncrypted = ClassifySignature(ch).Encrypted;
            // The 0xFFFFFFFF placeholder (and anything beyond reason) is not an
            // offset to compare with.
            const bool usable = !(recorded == 0xFFFFFFFFu && zpos < 0) && recorded <= kMaxOffset;
            std::int64_t adjust = usable ? static_cast<std::int64_t>(recorded) - central : 0;
            if (headerEncrypted) DecipherHeaderRecord(ch, sizeof ch);
            ParseCentralHeader(ch, sizeof ch, h);
            if (headerEncrypted && !PlausibleCentral(h, central, fileSize, adjust) &&
                !PlausibleCentral(h, central, fileSize, 0)) {
                r.BadEncryptedHeader = true;
                r.ArchiveStart = -1;
                return r;
            }
            r.HeaderState |= hsCentral;
            r.ArchiveStart = central;
            std::memcpy(r.FirstCentral, ch, sizeof ch);

            // The first entry's local header confirms the adjustment: where the
            // recorded offsets already point at it, nothing needs adjusting.
            EntrySizes sz{h.CompressedSize, h.UncompressedSize, h.LocalOffset};
            if (h.LocalOffset == 0xFFFFFFFFu && h.ExtraLength > 0) {
                std::vector<std::uint8_t> tail(static_cast<std::size_t>(h.NameLength) + h.ExtraLength);
                if (ReadExact(s, fileSize, central + static_cast<std::int64_t>(kCentralHeaderSize), tail.data(),
                              tail.size()))
                    WalkExtraField(tail.data() + h.NameLength, h.ExtraLength, true, sz);
            }
            const auto localAt = [&](std::int64_t adj) {
                if (sz.LocalOffset > kMaxOffset) return false;
                const std::int64_t pos = static_cast<std::int64_t>(sz.LocalOffset) - adj;
                return pos >= 0 && pos + static_cast<std::int64_t>(kLocalHeaderSize) <= fileSize &&
                       SigAt(s, fileSize, pos, SigKind::Local);
            };
            if (localAt(adjust)) {
                r.HeaderState |= hsLocal;
            } else if (adjust != 0 && localAt(0)) {
                adjust = 0;
                r.HeaderState |= hsLocal;
            }
            r.SfxAdjustment = adjust;
            return r;
        }
        // An archive with every entry deleted is only its end record; its
        // (empty) directory is readable and lists nothing.
        if (r.End.TotalEntries == 0 && r.End.CentralSize == 0) {
            r.HeaderState |= hsCentral;
            r.ArchiveStart = central >= 0 ? central : r.End.Position;
            return r;
        }
    }

    // No usable central directory: walk local headers from the first one.
    const std::int64_t local = ScanForLocalHeader(s, fileSize);
    if (local >= 0) {
        r.ArchiveStart = local;
        r.HeaderState = hsLocal;
    }
    return r;
}

bool FindEndRecord(TStream32& s, std::int64_t fileSize, TDuvAvimon& c) {
    const EndSearch r = SearchEndRecord(s, fileSize);
    c.ArchiveStart = r.ArchiveStart;
    c.HeaderState = r.HeaderState;
    c.EndRecord = r.End;
    std::memcpy(c.FirstCentral, r.FirstCentral, sizeof r.FirstCentral);
    c.SfxAdjustment = r.SfxAdjustment;
    if (r.BadEncryptedHeader) c.DoError(c.ArchiveFile(), "", E_BADHEADER);
    return r.ArchiveStart >= 0;
}

}  // namespace kv::zip
