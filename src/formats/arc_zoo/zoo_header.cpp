/*
 * Reads ZOO structures through a TReadWindow. ReadArchive checks the archive header and yields the
 * first entry's offset and the archive comment's place; that offset seeds a TWalk, whose Next
 * follows the chain of next-offsets one listed entry per call, passing over deleted entries and
 * joining folder and long or short name into the shown name. A TWalk keeps its position and the
 * offsets it has visited between calls, so one object serves one pass over one archive.
 * ReadComment turns a comment's bytes into UTF-8, and ReadArchiveComment opens a file only to do
 * that for the archive comment.
 */
#include "formats/arc_zoo/zoo_header.h"

#include <algorithm>

#include "engine/stream32.h"
#include "engine/ziptv.h"
#include "formats/arc_zoo/arc_header.h"

namespace kv::zoo {

namespace {

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The reason is written only when the caller passed somewhere to put it.
void Say(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

// Stops at the first zero or after max bytes, so a 13-byte short name with no terminator comes
// back whole.
std::string_view CString(const std::uint8_t* p, std::size_t max) {
    std::size_t n = 0;
    while (n < max && p[n] != 0) ++n;
    return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

bool ReadArchive(TReadWindow& win, Archive& a, std::string* why) {
    const std::uint8_t* b = win.Get(0, kArchiveHeader);
    if (!b) {
        Say(why, "the file is too short for an archive header");
        return false;
    }
    if (U32(b + 20) != kTag) {
        Say(why, "the archive header has no tag");
        return false;
    }
    const std::uint32_t first = U32(b + 24), minus = U32(b + 28);
    // The sum wraps at 32 bits, so a first offset of 0x2A with 0xFFFFFFD6 stored beside it adds to
    // 0 and passes.
    if (static_cast<std::uint32_t>(first + minus) != 0) {
        Say(why, "the archive header's offsets do not agree");
        return false;
    }
    // Reset first, so fields from an archive read earlier into the same record never survive.
    a = Archive{};
    a.First = first;
    // The comment fields lie past the 34 bytes checked above; a file of 34 to 40 bytes is still an
    // archive, with type 0 and no comment.
    if (const std::uint8_t* x = win.Get(0, 41)) {
        a.Type = x[34];
        if (a.Type >= 1) {
            a.CommentPos = U32(x + 35);
            a.CommentLen = U16(x + 39);
        }
    }
    return true;
}

std::string_view MethodName(int method) {
    switch (method) {
        case 0: return "Stored";
        case 1: return "Fastest";
        case 2: return "Greatest";
        default: return "Unsupported";
    }
}

Parse TWalk::Next(TReadWindow& win, Entry& e, std::string* why) {
    for (;;) {
        // seen_ lasts across calls, so a chain that loops back over any number of entries ends as
        // Bad instead of running forever.
        if (!seen_.insert(pos_).second) {
            Say(why, "the directory chain comes back to the entry at offset " + std::to_string(pos_));
            return Parse::Bad;
        }
        // Ten bytes reach the tag, type, method and next offset; the full entry is fetched only
        // once its type gives its size.
        const std::uint8_t* b = win.Get(pos_, 10);
        if (!b) {
            Say(why, "a directory entry lies past the end of the file (offset " + std::to_string(pos_) + ")");
            return Parse::Truncated;
        }
        if (U32(b) != kTag) {
            Say(why, "no directory entry at offset " + std::to_string(pos_));
            return Parse::Bad;
        }
        const std::uint32_t next = U32(b + 6);
        // The terminating entry's other fields are never read.
        if (next == 0) return Parse::End;
        const std::uint8_t type = b[4];
        b = win.Get(pos_, type == 2 ? kEntry2 : kEntry);
        if (!b) {
            Say(why, "a directory entry is cut off by the end of the file");
            return Parse::Truncated;
        }
        e = Entry{};
        e.Pos = pos_;
        e.Next = next;
        e.Type = type;
        e.Method = b[5];
        e.DataPos = U32(b + 10);
        e.DosTime = (std::uint32_t{U16(b + 14)} << 16) | U16(b + 16);
        e.Crc = U16(b + 18);
        e.UnpackSize = U32(b + 20);
        e.PackSize = U32(b + 24);
        const bool deleted = b[30] != 0;
        e.CommentPos = U32(b + 32);
        e.CommentLen = U16(b + 36);
        std::string shortName(CString(b + 38, 13));
        std::string longName, folder;
        if (type == 2) {
            const std::size_t varLen = U16(b + 51);
            // The variable part starts right after the 56-byte fixed part.
            const std::uint8_t* v = varLen ? win.Get(pos_ + static_cast<std::int64_t>(kEntry2), varLen) : nullptr;
            if (varLen && !v) {
                Say(why, "a directory entry is cut off by the end of the file");
                return Parse::Truncated;
            }
            // Each field is there only as far as the variable part reaches.
            if (varLen >= 2) {
                // Example: varLen 12, nameLen 5, dirLen 3 gives the long name from byte 2 and the
                // folder from byte 7; the system and attributes would need bytes 10 to 14, so they
                // are left out.
                const std::size_t nameLen = v[0], dirLen = v[1];
                std::size_t at = 2;
                if (at + nameLen <= varLen) longName = CString(v + at, nameLen);
                at += nameLen;
                if (at + dirLen <= varLen) folder = CString(v + at, dirLen);
                at += dirLen;
                if (at + 5 <= varLen) {
                    const std::uint16_t system = U16(v + at);
                    const std::uint32_t attr = v[at + 2] | (std::uint32_t{v[at + 3]} << 8) | (std::uint32_t{v[at + 4]} << 16);
                    if (system == 0 && (attr & 0x400000)) {
                        e.HasUnixMode = true;
                        e.UnixMode = static_cast<std::uint16_t>(attr & 0xFFFF);
                    }
                }
            }
        }
        // The position moves on before the deleted check, so a deleted entry still advances the
        // chain and the loop reads the next one within this call.
        pos_ = next;
        if (deleted) continue;
        std::string raw = folder;
        const std::string& leaf = longName.empty() ? shortName : longName;
        // Folder "src" and leaf "x.c" give "src/x.c"; a folder already ending in a separator gets
        // none added.
        if (!raw.empty() && raw.back() != '/' && raw.back() != '\\') raw += '/';
        raw += leaf;
        e.Name = arc::DisplayName(raw, cp_, translate_);
        return Parse::Ok;
    }
}

std::string ReadComment(TReadWindow& win, std::uint32_t pos, std::uint16_t len) {
    // Position 0 means no comment; one at or past the end of the file gives an empty string too.
    if (pos == 0 || static_cast<std::int64_t>(pos) >= win.FileSize()) return {};
    const std::size_t avail = static_cast<std::size_t>(win.FileSize() - pos);
    // Both cases are capped by what is left of the file: length 0 with 100 bytes left reads 100
    // and then cuts at the first zero.
    const std::size_t want = std::min<std::size_t>(len ? len : kOpenComment, avail);
    const std::uint8_t* b = win.Get(pos, want);
    if (!b) return {};
    std::string_view text(reinterpret_cast<const char*>(b), want);
    if (len == 0) text = CString(b, want);
    return IsValidUtf8(text) ? std::string(text) : OemToUtf8(text, DefaultOemCodePage());
}

bool ReadArchiveComment(const std::string& fileName, std::string& comment) {
    comment.clear();
    try {
        // Any exception from opening or reading becomes a false result.
        TFileStream32 s(fileName, fmOpenRead | fmShareDenyWrite);
        TReadWindow win(s, s.Size(), 64 * 1024);
        Archive a;
        if (!ReadArchive(win, a)) return false;
        comment = ReadComment(win, a.CommentPos, a.CommentLen);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kv::zoo
