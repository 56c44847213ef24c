/*
 * Reads ZIP headers through ChunkReader, which keeps one window of the stream cached and refills
 * it on a miss. WalkCentralDirectory and WalkLocalHeaders fill one reused DirEntry per header and
 * hand it to the callback. Header-encrypted records are copied out of the window and deciphered
 * with a fresh HeaderCipher, whose stream runs on into the name. ReadLocalAt serves both the local
 * walk (lenient) and ReadLocalEntry (strict), and calls FindDescriptor for entries whose sizes
 * follow their data. Stream exceptions end a walk with ReadError, or make ReadLocalEntry return
 * false.
 */
#include "formats/zip/zip_directory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/crc32.h"
#include "engine/enums.h"
#include "engine/stream32.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_methods.h"

namespace kv::zip {

namespace {

// Serves byte ranges of the file from one buffer, refilling it from the
// stream on a miss. A directory read with a chunk as large as itself costs a
// single read.
class ChunkReader {
public:
    // chunk is the smallest amount read on a miss; len_ starts at 0, so the first Get always
    // reads.
    ChunkReader(TStream32& s, std::int64_t fileSize, std::size_t chunk) : s_(s), fileSize_(fileSize), chunk_(chunk) {}

    // n bytes at pos, or null when they are not all inside the file.
    const std::uint8_t* Get(std::int64_t pos, std::size_t n) {
        // Fails before any read when the range leaves the file; pos <= fileSize keeps fileSize -
        // pos non-negative for the unsigned compare.
        if (pos < 0 || pos > fileSize_ || static_cast<std::uint64_t>(fileSize_ - pos) < n) return nullptr;
        // A hit needs the whole range inside the cached window [start_, start_ + len_).
        if (pos >= start_ && pos - start_ + static_cast<std::int64_t>(n) <= static_cast<std::int64_t>(len_))
            return buf_.get() + (pos - start_);
        // Reads at least chunk bytes, clipped to the file's end: with a 65536 chunk, n = 46 and
        // only 100 bytes left, 100 bytes are read.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(std::max(n, chunk_)), fileSize_ - pos));
        // The buffer only grows; any miss may replace or overwrite it, so a pointer from an
        // earlier Get is stale after a later Get that misses.
        if (cap_ < want) {
            // Not a vector: zero-filling megabytes only to overwrite them is
            // a measurable part of listing a big directory.
            buf_.reset(new std::uint8_t[want]);
            cap_ = want;
        }
        s_.Seek(pos, SeekOrigin::Begin);
        std::size_t got = 0;
        // Short reads are retried until the stream returns 0 or less, so len_ may end up smaller
        // than want.
        while (got < want) {
            const std::int64_t r = s_.Read(buf_.get() + got, static_cast<std::int64_t>(want - got));
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        start_ = pos;
        len_ = got;
        // The window is recorded even when it is too short, and the caller gets null.
        return got >= n ? buf_.get() : nullptr;
    }

private:
    TStream32& s_;
    std::int64_t fileSize_;
    std::size_t chunk_;
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::int64_t start_ = 0;
    std::size_t len_ = 0;
};

// Minimum read size of every reader in this file.
constexpr std::size_t kSmallChunk = 65536;
// Upper bound for reading a whole central directory at once, 64 MiB.
constexpr std::uint64_t kMaxChunk = 64u << 20;  // one read up to this size

// The Unicode path is used only when its stored CRC matches the CRC-32 of the raw (already
// deciphered) name bytes; otherwise UnicodeName stays empty.
void FinishNames(DirEntry& e) {
    e.UnicodeName.clear();
    if (e.Extras.HasUnicodePath && e.Extras.UnicodePathNameCrc == Crc32(e.RawName.data(), e.RawName.size()))
        e.UnicodeName = e.Extras.UnicodePath;
}

}  // namespace

bool DirEntry::HasUnixMode() const {
    // The host is the high byte of VersionMadeBy; a mode is only believed from a central header,
    // for host 3 or 19, and when the high 16 bits are nonzero.
    const unsigned host = VersionMadeBy >> 8;
    return Central && (host == 3 || host == 19) && (ExternalAttr >> 16) != 0;
}

bool DirEntry::IsDirectory() const {
    // A trailing '/' or '\' decides first; local entries have no attributes, so only the name
    // counts for them.
    if (!RawName.empty() && (RawName.back() == '/' || RawName.back() == '\\')) return true;
    if (!Central) return false;
    // The low byte of a Unix entry is whatever the writer left there (0xFF
    // has been seen); its mode is what the file was.
    if (HasUnixMode()) return ((ExternalAttr >> 16) & 0170000) == 0040000;
    return ExternalAttr & faDirectory;
}

// Directories and entries with a Unix mode never count as volume labels, even if the DOS bit is
// set.
bool DirEntry::IsVolumeLabel() const {
    return Central && !HasUnixMode() && (ExternalAttr & faVolumeID) && !IsDirectory();
}

WalkResult WalkCentralDirectory(TStream32& s, std::int64_t fileSize, std::int64_t start, std::uint64_t centralSize,
                                const EntryCallback& onEntry, std::size_t commentBufSize) {
    WalkResult res;
    res.NextPos = start;
    // A start outside the file gives zero entries and End left at its default, EndOfData.
    if (start < 0 || start >= fileSize) return res;
    const std::uint64_t room = static_cast<std::uint64_t>(fileSize - start);
    // For example, centralSize 1,000,000 within room gives a chunk of 1,000,000 plus
    // kLargeEndRecordSize; an unknown or oversized directory size keeps 64 KiB.
    std::size_t chunk = kSmallChunk;
    // The record that ends the directory comes in with the same read.
    if (centralSize > 0 && centralSize <= room)
        chunk = static_cast<std::size_t>(std::min(centralSize + kLargeEndRecordSize, kMaxChunk));
    ChunkReader rd(s, fileSize, std::max(chunk, kSmallChunk));

    // One object serves every callback; FromDescriptor and SizesUnknown are never set here, so
    // they stay false.
    DirEntry e;
    std::int64_t pos = start;
    try {
        for (;;) {
            // Set before each attempt so a break reports the start of the record that ended the
            // walk.
            res.NextPos = pos;
            const std::uint8_t* p = rd.Get(pos, 4);
            if (!p) {
                res.End = WalkEnd::EndOfData;
                break;
            }
            const SigInfo sig = ClassifySignature(p);
            if (sig.Kind != SigKind::Central) {
                res.End = WalkEnd::OtherRecord;
                break;
            }
            p = rd.Get(pos, kCentralHeaderSize);
            if (!p) {
                res.End = WalkEnd::Truncated;
                break;
            }
            // Deciphering a copy keeps the cached window intact, and the copy survives the next
            // Get moving the buffer.
            std::uint8_t rec[kCentralHeaderSize];
            std::memcpy(rec, p, sizeof rec);
            // Each record restarts the fixed key; the same stream must go on into the name, so the
            // name is deciphered next, before hc is used for anything else.
            ZipCipher hc = HeaderCipher();
            if (sig.Encrypted) hc.Decipher(rec + 4, sizeof rec - 4);
            CentralHeader h;
            ParseCentralHeader(rec, sizeof rec, h);

            const std::size_t tail = static_cast<std::size_t>(h.NameLength) + h.ExtraLength;
            // This Get may refill the buffer, which is why the fixed part was copied into rec
            // first.
            const std::uint8_t* t = rd.Get(pos + static_cast<std::int64_t>(kCentralHeaderSize), tail);
            if (!t) {
                res.End = WalkEnd::Truncated;
                break;
            }
            e.HeaderPos = pos;
            e.Central = true;
            e.HeaderEncrypted = sig.Encrypted;
            e.VersionMadeBy = h.VersionMadeBy;
            e.VersionNeeded = h.VersionNeeded;
            e.Flags = h.Flags;
            e.Method = h.Method;
            e.DosDate = h.DosDate;
            e.Crc = h.Crc;
            e.DiskStart = h.DiskStart;
            e.InternalAttr = h.InternalAttr;
            e.ExternalAttr = h.ExternalAttr;
            e.RawName.assign(reinterpret_cast<const char*>(t), h.NameLength);
            if (sig.Encrypted) hc.Decipher(reinterpret_cast<std::uint8_t*>(e.RawName.data()), e.RawName.size());
            e.Extra.assign(reinterpret_cast<const char*>(t) + h.NameLength, h.ExtraLength);
            EntrySizes sz{h.CompressedSize, h.UncompressedSize, h.LocalOffset};
            e.Extras = WalkExtraField(reinterpret_cast<const std::uint8_t*>(e.Extra.data()), e.Extra.size(), true, sz);
            e.CompressedSize = sz.CompressedSize;
            e.UncompressedSize = sz.UncompressedSize;
            e.LocalOffset = sz.LocalOffset;
            FinishNames(e);

            const std::int64_t commentPos = pos + static_cast<std::int64_t>(kCentralHeaderSize + tail);
            e.CommentLength = h.CommentLength;
            e.Comment.clear();
            // keep is the smallest of the stored length, the buffer size and the bytes left in the
            // file; when that Get fails, Comment stays empty.
            if (h.CommentLength > 0) {
                // Whatever of the comment the file still holds, up to the buffer.
                const std::size_t keep = static_cast<std::size_t>(std::min<std::int64_t>(
                    {static_cast<std::int64_t>(h.CommentLength), static_cast<std::int64_t>(commentBufSize),
                     std::max<std::int64_t>(0, fileSize - commentPos)}));
                if (const std::uint8_t* c = rd.Get(commentPos, keep))
                    e.Comment.assign(reinterpret_cast<const char*>(c), keep);
            }
            // The stored comment length is always skipped, even if only part was kept, so a
            // comment running past the file leads to EndOfData on the next pass.
            e.NextPos = commentPos + h.CommentLength;
            pos = e.NextPos;
            res.NextPos = pos;
            // Counted before the callback, so a Stopped result includes the entry that stopped the
            // walk.
            ++res.Entries;
            if (!onEntry(e)) {
                res.End = WalkEnd::Stopped;
                break;
            }
        }
    } catch (const EStreamError&) {
        // NextPos keeps the last position assigned before the exception.
        res.End = WalkEnd::ReadError;
    }
    return res;
}

namespace {

// Strict reads turn a truncated name or extra into NotLocal, so only the lenient walk sees
// Truncated.
enum class LocalRead { Ok, NotLocal, Truncated };

// A data descriptor: "PK\7\8" (or nothing), CRC, compressed and uncompressed
// size in 4 or 8 bytes each.
struct Descriptor {
    std::uint32_t Crc = 0;
    std::uint64_t CompressedSize = 0;
    std::uint64_t UncompressedSize = 0;
    // Stays -1 until a descriptor is accepted.
    std::int64_t End = -1;  // first byte after it
};

// Finds the descriptor of data starting at dataPos: the first place before
// limit holding a signed descriptor whose compressed size is its distance from
// dataPos, or an unsigned one right in front of the next header. Reads the
// data once, in chunks.
bool FindDescriptor(ChunkReader& rd, std::int64_t dataPos, std::int64_t limit, Descriptor& d) {
    // Each window reads kStep + kTail bytes but only scans kStep starts, so a 24-byte descriptor
    // starting at the last scanned byte still lies wholly inside it.
    constexpr std::size_t kStep = 65536;
    constexpr std::size_t kTail = 24;  // the longest descriptor
    for (std::int64_t at = dataPos; at < limit;) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(kStep + kTail, limit - at));
        const std::uint8_t* p = rd.Get(at, len);
        // Fewer than 4 bytes before limit cannot hold any signature.
        if (!p || len < 4) return false;
        const std::size_t scan = std::min(len - 3, kStep);
        for (std::size_t i = 0; i < scan; ++i) {
            if (p[i] != 'P' || p[i + 1] != 'K') continue;
            const std::int64_t q = at + static_cast<std::int64_t>(i);
            const std::uint64_t dist = static_cast<std::uint64_t>(q - dataPos);
            if (p[i + 2] == 7 && p[i + 3] == 8) {
                // 32-bit form: data of 1000 bytes at 200 puts the signature at 1200 with 1000 at
                // offset 8, and the entry ends at 1216; a distance above 4 GiB can only match the
                // 64-bit form below.
                if (i + 16 <= len && dist <= 0xFFFFFFFFu && Get32(p + i + 8) == dist) {
                    d = {Get32(p + i + 4), dist, Get32(p + i + 12), q + 16};
                    return true;
                }
                if (i + 24 <= len && Get64(p + i + 8) == dist) {
                    d = {Get32(p + i + 4), dist, Get64(p + i + 16), q + 24};
                    return true;
                }
                continue;
            }
            // An unsigned descriptor ends where the next header begins.
            const SigKind k = ClassifySignature(p + i).Kind;
            if (k != SigKind::Local && k != SigKind::Central && k != SigKind::End) continue;
            const std::int64_t back = q - dataPos;
            if (back >= 12) {
                std::uint8_t b[12];
                const std::uint8_t* r = rd.Get(q - 12, 12);
                if (!r) return false;
                std::memcpy(b, r, 12);
                // With data at 200 and the next header at 1212, back is 1012 and the 12 bytes at
                // 1200 must hold compressed size 1000.
                if (Get32(b + 4) == static_cast<std::uint64_t>(back - 12)) {
                    d = {Get32(b), static_cast<std::uint64_t>(back - 12), Get32(b + 8), q};
                    return true;
                }
            }
            // The chunk may have moved; take the window again.
            p = rd.Get(at, len);
            if (!p) return false;
        }
        // Windows start scan bytes apart, so each position is scanned once.
        at += static_cast<std::int64_t>(scan);
    }
    return false;
}

// Methods outside 0..20 and 93..99 make a strict read reject the header.
bool KnownMethod(std::uint16_t m) { return m <= 20 || (m >= 93 && m <= 99); }

// The local header at pos. strict: only a plausible one (see ReadLocalEntry).
LocalRead ReadLocalAt(ChunkReader& rd, std::int64_t fileSize, std::int64_t pos, std::int64_t limit, bool strict,
                      DirEntry& e) {
    const std::uint8_t* p = rd.Get(pos, 4);
    if (!p) return LocalRead::NotLocal;
    const SigInfo sig = ClassifySignature(p);
    if (sig.Kind != SigKind::Local) return LocalRead::NotLocal;
    p = rd.Get(pos, kLocalHeaderSize);
    if (!p) return LocalRead::Truncated;
    std::uint8_t rec[kLocalHeaderSize];
    std::memcpy(rec, p, sizeof rec);
    ZipCipher hc = HeaderCipher();
    if (sig.Encrypted) hc.Decipher(rec + 4, sizeof rec - 4);
    LocalHeader h;
    ParseLocalHeader(rec, sizeof rec, h);
    // Strict checks that need only the fixed part run before the name is read.
    if (strict && (!KnownMethod(h.Method) || h.NameLength == 0)) return LocalRead::NotLocal;

    const std::size_t tail = static_cast<std::size_t>(h.NameLength) + h.ExtraLength;
    const std::int64_t dataPos = pos + static_cast<std::int64_t>(kLocalHeaderSize + tail);
    if (strict && dataPos > limit) return LocalRead::NotLocal;
    const std::uint8_t* t = rd.Get(pos + static_cast<std::int64_t>(kLocalHeaderSize), tail);
    // Lenient reads report a cut-off name or extra as Truncated; strict ones as not a header.
    if (!t) return strict ? LocalRead::NotLocal : LocalRead::Truncated;
    e.HeaderPos = pos;
    e.Central = false;
    e.HeaderEncrypted = sig.Encrypted;
    // A local header has no version-made-by, so VersionNeeded stands in; with Central false,
    // HasUnixMode is false anyway.
    e.VersionMadeBy = h.VersionNeeded;
    e.VersionNeeded = h.VersionNeeded;
    e.Flags = h.Flags;
    e.Method = h.Method;
    e.DosDate = h.DosDate;
    e.Crc = h.Crc;
    // These fields are zeroed because the entry object is reused and local headers do not carry
    // them.
    e.DiskStart = 0;
    e.InternalAttr = 0;
    e.ExternalAttr = 0;
    e.RawName.assign(reinterpret_cast<const char*>(t), h.NameLength);
    if (sig.Encrypted) hc.Decipher(reinterpret_cast<std::uint8_t*>(e.RawName.data()), e.RawName.size());
    // Checked on the deciphered name, so an encrypted header with a wrong key tends to be rejected
    // here.
    if (strict && e.RawName.find('\0') != std::string::npos) return LocalRead::NotLocal;
    e.Extra.assign(reinterpret_cast<const char*>(t) + h.NameLength, h.ExtraLength);
    EntrySizes sz{h.CompressedSize, h.UncompressedSize, static_cast<std::uint64_t>(pos)};
    e.Extras = WalkExtraField(reinterpret_cast<const std::uint8_t*>(e.Extra.data()), e.Extra.size(), false, sz);
    e.CompressedSize = sz.CompressedSize;
    e.UncompressedSize = sz.UncompressedSize;
    // Always the header's own position, whatever the extra field held.
    e.LocalOffset = static_cast<std::uint64_t>(pos);
    e.CommentLength = 0;
    e.Comment.clear();
    e.FromDescriptor = false;
    e.SizesUnknown = false;
    FinishNames(e);

    // Only a zero compressed size sends the entry to the descriptor search; a nonzero header size
    // is used even with bit 3 set.
    if ((h.Flags & kFlagDescriptor) && e.CompressedSize == 0) {
        // Written as a stream: the sizes follow the data.
        Descriptor d;
        if (FindDescriptor(rd, dataPos, limit, d)) {
            e.Crc = d.Crc;
            e.CompressedSize = d.CompressedSize;
            e.UncompressedSize = d.UncompressedSize;
            e.FromDescriptor = true;
            e.NextPos = d.End;
        } else {
            // NextPos at limit makes the local walk stop after reporting this entry.
            e.SizesUnknown = true;
            e.NextPos = limit;
        }
        return LocalRead::Ok;
    }
    // Bytes from the data start to limit, 0 when the name and extra already pass it.
    const std::uint64_t left = static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit - dataPos));
    if (strict && e.CompressedSize > left) return LocalRead::NotLocal;
    // Sizes beyond the file cannot be followed; the walk ends after this entry.
    e.NextPos = e.CompressedSize <= left ? dataPos + static_cast<std::int64_t>(e.CompressedSize) : limit;
    (void)fileSize;
    return LocalRead::Ok;
}

}  // namespace

WalkResult WalkLocalHeaders(TStream32& s, std::int64_t fileSize, std::int64_t start, const EntryCallback& onEntry) {
    WalkResult res;
    res.NextPos = start;
    if (start < 0 || start >= fileSize) return res;
    ChunkReader rd(s, fileSize, kSmallChunk);
    DirEntry e;
    std::int64_t pos = start;
    try {
        // A split marker is skipped only at the very start, never between entries.
        if (const std::uint8_t* p = rd.Get(pos, 4); p && ClassifySignature(p).Kind == SigKind::SplitMarker) pos += 4;
        for (;;) {
            res.NextPos = pos;
            if (!rd.Get(pos, 4)) {
                res.End = WalkEnd::EndOfData;
                break;
            }
            const LocalRead r = ReadLocalAt(rd, fileSize, pos, fileSize, false, e);
            if (r != LocalRead::Ok) {
                // NotLocal, for instance when the central directory is reached, ends the walk as
                // OtherRecord.
                res.End = r == LocalRead::Truncated ? WalkEnd::Truncated : WalkEnd::OtherRecord;
                break;
            }
            pos = e.NextPos;
            res.NextPos = pos;
            ++res.Entries;
            // Stopped takes precedence: Descriptor is reported only when the callback lets the
            // walk go on.
            const bool unknown = e.SizesUnknown;
            if (!onEntry(e)) {
                res.End = WalkEnd::Stopped;
                break;
            }
            if (unknown) {
                res.End = WalkEnd::Descriptor;
                break;
            }
        }
    } catch (const EStreamError&) {
        res.End = WalkEnd::ReadError;
    }
    return res;
}

bool ReadLocalEntry(TStream32& s, std::int64_t fileSize, std::int64_t pos, std::int64_t limit, DirEntry& e) {
    // Rejects a negative position, a limit past the file and an empty range before anything is
    // read.
    if (pos < 0 || limit > fileSize || pos >= limit) return false;
    ChunkReader rd(s, fileSize, kSmallChunk);
    try {
        return ReadLocalAt(rd, fileSize, pos, limit, true, e) == LocalRead::Ok;
    } catch (const EStreamError&) {
        return false;
    }
}

bool HostUsesOemNames(std::uint16_t versionMadeBy) {
    const unsigned host = versionMadeBy >> 8;
    return host == 0 || host == 6 || host == 11 || host == 14;  // FAT, OS/2 HPFS, NTFS, VFAT
}

std::string EntryDisplayName(const DirEntry& e, bool translateOem, OemCodePage cp) {
    std::string name;
    // Each candidate needs to be valid UTF-8; the first that passes wins.
    if (!e.UnicodeName.empty() && IsValidUtf8(e.UnicodeName)) name = e.UnicodeName;
    else if (e.Utf8() && IsValidUtf8(e.RawName)) name = e.RawName;
    else if (e.Central && !HostUsesOemNames(e.VersionMadeBy) && IsValidUtf8(e.RawName)) name = e.RawName;
    else if (translateOem) name = OemToUtf8(e.RawName, cp);
    else {
        // As stored, one character per byte.
        for (unsigned char ch : e.RawName) {
            // Bytes 0x80 and above become two UTF-8 bytes: 0xE9 gives 0xC0|3 = 0xC3, then
            // 0x80|0x29 = 0xA9.
            if (ch < 0x80) name += static_cast<char>(ch);
            else name += static_cast<char>(0xC0 | (ch >> 6)), name += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    // Applied after every branch, so even a UTF-8 name gets "/" separators.
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::string EntryMethodName(const DirEntry& e) {
    const bool dir = e.IsDirectory();
    // Method 99 without a parsed AES extra falls back to the plain method name.
    if (e.Method == kMethodAes && e.Extras.HasAes)
        return MethodName(e.Method, e.Flags, dir, AesMethodName(e.Extras.AesMethod, e.Flags, e.Extras.AesStrength));
    return MethodName(e.Method, e.Flags, dir);
}

std::string SplitVolumeName(std::string_view archiveName, int volume, int diskCount) {
    if (volume >= diskCount) return std::string(archiveName);
    // Only '/' counts as a separator; a dot before it is ignored, so "dir.v2/archive" with volume
    // 3 becomes "dir.v2/archive.z03", and "a/b.zip" becomes "a/b.z03".
    const std::size_t slash = archiveName.find_last_of('/');
    const std::size_t dot = archiveName.find_last_of('.');
    const std::size_t stem = (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
                                 ? dot
                                 : archiveName.size();
    char ext[16];
    std::snprintf(ext, sizeof ext, ".z%02d", volume);
    return std::string(archiveName.substr(0, stem)) + ext;
}

std::string SpannedVolumeLabel(int disk) {
    char buf[24];
    // The disk number is shifted to 1-based and padded to three digits: disk 0 gives "PKBACK#
    // 001", disk 999 gives "PKBACK# 1000".
    std::snprintf(buf, sizeof buf, "PKBACK# %.3d", disk + 1);
    return buf;
}

}  // namespace kv::zip
