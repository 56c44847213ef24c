/*
 * Walks a tar stream from a TByteSource one entry at a time. Each call to TTarWalker::Next first
 * skips whatever data and padding of the previous entry went unread. It then gathers GNU long-name
 * and long-link blocks and pax per-entry and global headers until it reaches a real entry header,
 * which it merges into a TTarEntry. The entry's data is then left to Read. pos_ counts every byte
 * consumed, and headerPos, dataPos and endPos are taken from it. end_ keeps the first reason the
 * walk stopped, and once it is set Next returns false. Global pax records stay in global_ for all
 * later entries; per-entry records last for one entry only.
 */
#include "formats/tar_gzip/tar_walk.h"

#include <algorithm>
#include <cstring>

namespace kv::tar {

namespace {

// The limits are 1 MiB of long-name text, 16 MiB of pax text, and 1,048,576 sparse segments.
// kUnsupported is the code stored in TTarEntry::problem for a sparse map that cannot be used; the
// entry is still returned.
constexpr std::uint64_t kLongNameLimit = 1u << 20;
constexpr std::uint64_t kPaxLimit = 16u << 20;
constexpr std::size_t kSegmentLimit = 1u << 20;
constexpr int kUnsupported = 25326;

// The bytes needed to reach the next 512-byte boundary. For example, size 1000 gives 24 (1000 %
// 512 = 488, and 512 - 488 = 24), while sizes 1024 and 0 give 0.
std::uint64_t Padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// Keeps the text up to its first NUL, since long-name data may carry a trailing NUL.
std::string StripNuls(std::string s) {
    const std::size_t n = s.find('\0');
    if (n != std::string::npos) s.resize(n);
    return s;
}

}  // namespace

// The fallback skip reads and discards bytes through Fetch in steps of at most 1 MiB. It returns
// fewer than n when the source ends.
std::uint64_t TByteSource::Skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        const std::uint8_t* p;
        const std::size_t got = Fetch(p, static_cast<std::size_t>(std::min<std::uint64_t>(n - done, 1u << 20)));
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Copies nothing: p points straight into the memory being walked.
std::size_t TMemorySource::Fetch(const std::uint8_t*& p, std::size_t max) {
    const std::size_t n = std::min(max, left_);
    p = p_;
    p_ += n;
    left_ -= n;
    return n;
}

std::uint64_t TMemorySource::Skip(std::uint64_t n) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    p_ += k;
    left_ -= k;
    return k;
}

// The first recorded reason wins. A source failure overrides the reason given, so a read error
// shows as Failed rather than Truncated. Clearing dataLeft_ and padLeft_ makes Read return 0 and
// keeps Next from skipping more.
void TTarWalker::Fail(TWalkEnd why) {
    if (end_ == TWalkEnd::None) end_ = src_.Failure() ? TWalkEnd::Failed : why;
    dataLeft_ = padLeft_ = 0;
}

// pos_ advances by the bytes actually skipped, even when the skip falls short.
bool TTarWalker::SkipBytes(std::uint64_t n) {
    if (n == 0) return true;
    const std::uint64_t got = src_.Skip(n);
    pos_ += got;
    if (got < n) {
        Fail(TWalkEnd::Truncated);
        return false;
    }
    return true;
}

// Collects exactly 512 bytes across Fetch calls, because a source may hand out less per call. For
// example, a stream that ends 300 bytes into a header, with no zero block seen before, ends as
// Truncated.
bool TTarWalker::ReadBlock(std::uint8_t* out, bool atEntryStart) {
    std::size_t have = 0;
    while (have < kBlock) {
        const std::uint8_t* p;
        const std::size_t n = src_.Fetch(p, kBlock - have);
        if (n == 0) break;
        std::memcpy(out + have, p, n);
        have += n;
    }
    pos_ += have;
    if (have == kBlock) return true;
    // Ending between entries is the normal end (some writers leave out the
    // end marker); ending inside a header is not, unless the archive had
    // already ended.
    if (src_.Failure())
        Fail(TWalkEnd::Failed);
    else
        Fail((have == 0 && atEntryStart) || sawZero_ ? TWalkEnd::Clean : TWalkEnd::Truncated);
    return false;
}

// Text longer than limit is skipped with its padding and out stays empty. The result then only
// says whether that skip succeeded, so callers must check the size themselves.
bool TTarWalker::ReadAll(std::uint64_t size, std::uint64_t limit, std::string& out) {
    out.clear();
    if (size > limit) {
        // Too large to be what it claims: skipped, not kept.
        return SkipBytes(size + Padding(size));
    }
    out.reserve(static_cast<std::size_t>(size));
    std::uint64_t left = size;
    while (left > 0) {
        const std::uint8_t* p;
        const std::size_t n = src_.Fetch(p, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 20)));
        if (n == 0) {
            Fail(TWalkEnd::Truncated);
            return false;
        }
        out.append(reinterpret_cast<const char*>(p), n);
        left -= n;
        pos_ += n;
    }
    return SkipBytes(Padding(size));
}

// Reads never go past the entry's data. A source that runs dry inside the data ends the walk as
// Truncated.
std::size_t TTarWalker::Read(const std::uint8_t*& p, std::size_t max) {
    if (dataLeft_ == 0 || max == 0) return 0;
    const std::size_t n = src_.Fetch(p, static_cast<std::size_t>(std::min<std::uint64_t>(max, dataLeft_)));
    if (n == 0) {
        Fail(TWalkEnd::Truncated);
        return 0;
    }
    pos_ += n;
    dataLeft_ -= n;
    return n;
}

bool TTarWalker::Next(TTarEntry& e) {
    if (end_ != TWalkEnd::None) return false;
    // Drops the rest of the previous entry, meaning its unread data plus padding, so this call
    // starts on a header boundary.
    if (!SkipBytes(dataLeft_ + padLeft_)) return false;
    dataLeft_ = padLeft_ = 0;

    std::string longName, longLink;
    bool haveLongName = false, haveLongLink = false;
    PaxRecords pax;
    bool havePax = false;
    // Points at the first block belonging to the entry, including any L, K or x blocks in front of
    // it. It moves past filler blocks and volume labels.
    std::uint64_t headerPos = pos_;
    std::uint8_t h[kBlock];
    for (;;) {
        // Once an extension header has been read, the input ending is a cut-off entry rather than
        // a clean end.
        const bool atStart = !haveLongName && !haveLongLink && !havePax;
        if (!ReadBlock(h, atStart)) return false;
        // Blocks that are all zero, or whose checksum field reads as zero, are passed over. Only a
        // true zero block sets sawZero_. After that, a block that fails its checksum ends the walk
        // cleanly, so anything after the end marker is ignored.
        if (IsZeroBlock(h) || ChecksumIsZero(h)) {
            if (IsZeroBlock(h)) sawZero_ = true;
            if (atStart) headerPos = pos_;
            continue;
        }
        if (!ChecksumMatches(h)) {
            Fail(sawZero_ ? TWalkEnd::Clean : TWalkEnd::BadHeader);
            return false;
        }
        // An empty size field (blanks and NULs, as some labels have) is 0.
        auto size = ParseNumber(h + kSize, kSizeLen);
        if (!size && std::all_of(h + kSize, h + kSize + kSizeLen, [](std::uint8_t c) { return c == 0 || c == ' '; }))
            size = 0;
        if (!size || *size < 0) {
            Fail(TWalkEnd::BadHeader);
            return false;
        }
        const auto usize = static_cast<std::uint64_t>(*size);
        const char type = static_cast<char>(h[kType]);
        std::string data;
        switch (type) {
            case 'L':
            case 'K':
                if (!ReadAll(usize, kLongNameLimit, data)) return false;
                // An oversized long name was skipped without being kept, so the entry it names is
                // rejected as a bad header.
                if (usize > kLongNameLimit) {
                    Fail(TWalkEnd::BadHeader);
                    return false;
                }
                if (type == 'L') {
                    longName = StripNuls(std::move(data));
                    haveLongName = true;
                } else {
                    longLink = StripNuls(std::move(data));
                    haveLongLink = true;
                }
                continue;
            case 'x':
            case 'X':
            case 'g':
                if (!ReadAll(usize, kPaxLimit, data)) return false;
                // Global records go into global_, where the lookup below finds them for every
                // later entry. x and X records apply to this entry only. Records parsed before a
                // malformed one are kept.
                if (type == 'g') {
                    PaxRecords g;
                    ParsePax(data, g);
                    for (auto& kv : g.items) global_.items.push_back(std::move(kv));
                } else {
                    ParsePax(data, pax);
                    havePax = true;
                }
                continue;
            case 'V':
                // A volume label names the tape, not a file.
                if (!SkipBytes(usize + Padding(usize))) return false;
                headerPos = pos_;
                continue;
            default:
                break;
        }

        // The entry itself.
        e = TTarEntry{};
        e.headerPos = headerPos;
        // Only the POSIX magic "ustar\0" enables the prefix field. GNU headers use that area for
        // other fields, such as the sparse map at 386 and the real size at 483.
        const bool posix = std::memcmp(h + kMagic, "ustar\0", 6) == 0;
        const std::string* paxPath = pax.Find("path");
        const std::string* sparseName = pax.Find("GNU.sparse.name");
        // Order of precedence: GNU.sparse.name, then the pax path, then a GNU long name, then the
        // header name. For example, prefix "usr/share" with name "doc/x" gives "usr/share/doc/x".
        if (sparseName)
            e.name = *sparseName;
        else if (paxPath)
            e.name = *paxPath;
        else if (haveLongName)
            e.name = longName;
        else {
            e.name = FieldText(h + kName, kNameLen);
            if (posix && h[kPrefix]) e.name = FieldText(h + kPrefix, kPrefixLen) + "/" + e.name;
        }
        if (const std::string* lp = pax.Find("linkpath"))
            e.linkName = *lp;
        else if (haveLongLink)
            e.linkName = longLink;
        else
            e.linkName = FieldText(h + kLinkName, kLinkNameLen);

        // Per-entry records come before global ones. path, linkpath and size are looked up per
        // entry only, because they call pax.Find directly.
        auto lookup = [&](std::string_view key) -> const std::string* {
            if (const std::string* v = pax.Find(key)) return v;
            return global_.Find(key);
        };
        std::uint64_t dataSize = usize;
        // A pax size replaces the header's size field and must fit in int64; any other value
        // rejects the header.
        if (const std::string* s = pax.Find("size")) {
            const auto v = ParseDecimal(*s);
            if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) {
                Fail(TWalkEnd::BadHeader);
                return false;
            }
            dataSize = *v;
        }
        // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops
        // any file-type bits.
        e.mode = static_cast<std::uint32_t>(ParseNumber(h + kMode, 8).value_or(0) & 07777);
        e.mtime = ParseNumber(h + kMtime, kMtimeLen).value_or(0);
        // A pax time in whole seconds replaces the header's time; text that cannot be parsed
        // leaves the header's time in place.
        if (const std::string* t = lookup("mtime"))
            if (auto v = ParsePaxTime(*t)) e.mtime = *v;
        e.uid = ParseNumber(h + kUid, 8).value_or(0);
        e.gid = ParseNumber(h + kGid, 8).value_or(0);
        if (const std::string* v = lookup("uid"))
            if (auto d = ParseDecimal(*v)) e.uid = static_cast<std::int64_t>(*d);
        if (const std::string* v = lookup("gid"))
            if (auto d = ParseDecimal(*v)) e.gid = static_cast<std::int64_t>(*d);
        e.uname = FieldText(h + kUname, kOwnerLen);
        e.gname = FieldText(h + kGname, kOwnerLen);
        if (const std::string* v = lookup("uname")) e.uname = *v;
        if (const std::string* v = lookup("gname")) e.gname = *v;

        e.type = type;
        switch (type) {
            case '\0':
            case '7':
                e.type = '0';
                break;
            case 'D':
                e.type = '5';  // a folder with a listing of its contents as data
                break;
            case '5':
                // Some writers put a size on folders without storing data.
                dataSize = 0;
                break;
            case '1':
                // Hard links carry data only when a pax record says so; old
                // writers put the linked file's size here and store nothing.
                if (!pax.Find("size")) dataSize = 0;
                break;
            default:
                break;
        }
        // A regular entry whose name ends in "/" is listed as a folder.
        if ((e.type == '0') && !e.name.empty() && e.name.back() == '/') e.type = '5';
        e.size = dataSize;
        e.fileSize = dataSize;

        // Sparse files.
        if (type == 'S') {
            e.type = '0';
            if (!ReadGnuSparse(h, e)) return false;
        }
        // Data starts right after the header and any sparse extension blocks. For pax sparse 1.0,
        // ReadSparseMapInData moves dataPos past the map. endPos includes the padding.
        e.dataPos = pos_;
        e.headerEnd = pos_;
        e.endPos = pos_ + dataSize + Padding(dataSize);
        dataLeft_ = dataSize;
        padLeft_ = Padding(dataSize);
        const std::string* major = pax.Find("GNU.sparse.major");
        const std::string* realSize = pax.Find("GNU.sparse.realsize");
        if (!realSize) realSize = pax.Find("GNU.sparse.size");
        // In pax sparse 1.0 the map is stored at the start of the data; 0.1 uses a comma list in
        // GNU.sparse.map, and 0.0 uses offset and numbytes pairs in order.
        if (e.type == '0' && major && *major == "1") {
            e.sparse = true;
            if (!ReadSparseMapInData(e)) return false;
        } else if (e.type == '0' && (pax.Find("GNU.sparse.map") || !pax.sparsePairs.empty())) {
            e.sparse = true;
            std::vector<std::uint64_t> nums;
            if (const std::string* m = pax.Find("GNU.sparse.map")) {
                std::size_t at = 0;
                // For example, a map of "0,512,4096,100" gives the segments (0,512) and
                // (4096,100). An odd count of numbers, or one that does not parse, marks the entry
                // unsupported.
                while (at <= m->size() && nums.size() <= 2 * kSegmentLimit) {
                    std::size_t comma = m->find(',', at);
                    if (comma == std::string::npos) comma = m->size();
                    const auto v = ParseDecimal(std::string_view(*m).substr(at, comma - at));
                    if (!v) {
                        e.problem = kUnsupported;
                        break;
                    }
                    nums.push_back(*v);
                    at = comma + 1;
                }
            } else {
                for (const auto& [k, v] : pax.sparsePairs) {
                    const auto d = ParseDecimal(v);
                    if (!d || nums.size() > 2 * kSegmentLimit) {
                        e.problem = kUnsupported;
                        break;
                    }
                    nums.push_back(*d);
                }
            }
            if (!e.problem && nums.size() % 2 == 0 && nums.size() <= 2 * kSegmentLimit)
                for (std::size_t i = 0; i < nums.size(); i += 2) e.segments.emplace_back(nums[i], nums[i + 1]);
            else
                e.problem = kUnsupported;
        }
        if (e.sparse) {
            // The real size replaces fileSize. For 1.0, dataLeft_ has already had the map and its
            // padding removed, so the segments are checked against the file bytes that follow the
            // map.
            if (realSize) {
                const auto v = ParseDecimal(*realSize);
                if (v)
                    e.fileSize = *v;
                else
                    e.problem = kUnsupported;
            }
            if (!e.problem) CheckSegments(e, dataLeft_);
        }
        return true;
    }
}

// Each map slot is 24 bytes: a 12-byte octal offset, then a 12-byte length. The header holds 4
// slots at 386; each extension block holds 21 slots (504 bytes) followed by its continuation flag
// at byte 504. A slot starting with NUL ends its group, and the real size is read from 483.
bool TTarWalker::ReadGnuSparse(const std::uint8_t* h, TTarEntry& e) {
    e.sparse = true;
    auto takeMap = [&](const std::uint8_t* p, int count) {
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* s = p + 24 * i;
            if (s[0] == 0) break;
            const auto off = ParseNumber(s, 12), len = ParseNumber(s + 12, 12);
            if (!off || !len || *off < 0 || *len < 0 || e.segments.size() >= kSegmentLimit) {
                e.problem = kUnsupported;
                return;
            }
            e.segments.emplace_back(static_cast<std::uint64_t>(*off), static_cast<std::uint64_t>(*len));
        }
    };
    takeMap(h + kGnuSparse, 4);
    const auto real = ParseNumber(h + kGnuRealSize, 12);
    if (real && *real >= 0)
        e.fileSize = static_cast<std::uint64_t>(*real);
    else
        e.problem = kUnsupported;
    bool more = h[kGnuIsExtended] != 0;
    std::uint8_t x[kBlock];
    while (more) {
        if (!ReadBlock(x, false)) {
            // Running out inside the extension blocks is a cut-off entry, even where ReadBlock
            // would have called the end clean.
            if (end_ == TWalkEnd::Clean) end_ = TWalkEnd::Truncated;
            return false;
        }
        takeMap(x, 21);
        more = x[504] != 0;
    }
    return true;
}

// pax sparse 1.0: the map opens the data, as decimal lines (count, then
// offset and length pairs), padded to a block.
bool TTarWalker::ReadSparseMapInData(TTarEntry& e) {
    // Lines are read one byte at a time through Read, so dataLeft_ shrinks and consumed counts the
    // bytes. A line longer than 20 characters is rejected; 20 digits is the width of the largest
    // 64-bit number. For example, "2\n0\n512\n4096\n100\n" is 17 bytes, which leaves 495 bytes of
    // padding.
    std::string line;
    std::uint64_t consumed = 0;
    auto number = [&](std::uint64_t& v) {
        line.clear();
        for (;;) {
            const std::uint8_t* p;
            if (Read(p, 1) != 1) return false;
            ++consumed;
            if (*p == '\n') break;
            if (line.size() > 20) return false;
            line.push_back(static_cast<char>(*p));
        }
        const auto d = ParseDecimal(line);
        if (!d) return false;
        v = *d;
        return true;
    };
    std::uint64_t count = 0;
    // If the data ran out, the walk stops. Otherwise only this entry is marked unsupported, and
    // its data is still skipped by the next call.
    if (!number(count) || count > kSegmentLimit) {
        if (end_ != TWalkEnd::None) return false;
        e.problem = kUnsupported;
        return true;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t off = 0, len = 0;
        if (!number(off) || !number(len)) {
            if (end_ != TWalkEnd::None) return false;
            e.problem = kUnsupported;
            return true;
        }
        e.segments.emplace_back(off, len);
    }
    const std::uint64_t pad = Padding(consumed);
    if (pad > dataLeft_) {
        e.problem = kUnsupported;
        return true;
    }
    const std::uint8_t* p;
    for (std::uint64_t left = pad; left > 0;) {
        const std::size_t n = Read(p, static_cast<std::size_t>(left));
        if (n == 0) return false;
        left -= n;
    }
    // The file's data begins after the map and its padding.
    e.dataPos = pos_;
    return true;
}

// Segments must come in ascending order without overlap, and each must lie within fileSize. The
// check uses off > fileSize - len so that adding off + len cannot overflow. For example, with
// fileSize 5000, (0,512) and (4096,100) pass, and their 612 bytes must equal the stored data
// bytes.
void TTarWalker::CheckSegments(TTarEntry& e, std::uint64_t dataBytes) {
    std::uint64_t end = 0, sum = 0;
    for (const auto& [off, len] : e.segments) {
        if (off < end || len > e.fileSize || off > e.fileSize - len) {
            e.problem = kUnsupported;
            return;
        }
        end = off + len;
        sum += len;
    }
    if (sum != dataBytes) e.problem = kUnsupported;
}

}  // namespace kv::tar
