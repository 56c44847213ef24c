/*
 * Parses ARJ headers through a TReadWindow and reads meaning out of their fields. ReadHeader
 * checks the id, the basic header's size bounds and CRC-32, copies the fixed fields, turns name
 * and comment into UTF-8 with "/" separators, skips the extended headers, and sets DataPos and
 * Next so a caller steps from header to header. MethodName, MethodKnown, TimeOf and AttrOf read
 * only a filled Header; NextVolumeName works on file names alone.
 */
#include "formats/arj/arj_header.h"

#include <cstdio>

#include "engine/crc32.h"
#include "engine/enums.h"
#include "engine/helpers.h"
#include "engine/ziptv.h"

namespace kv::arj {

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Each byte from 0x80 up becomes two bytes: 0xE9 gives 0xC3 0xA9.
std::string Latin1ToUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Valid UTF-8 is kept as it is; otherwise the OEM code page is used when translation is on,
// Latin-1 when it is off.
std::string ShownName(std::string_view raw, OemCodePage cp, bool translateOem) {
    std::string name;
    if (IsValidUtf8(raw))
        name.assign(raw);
    else if (translateOem)
        name = OemToUtf8(raw, cp);
    else
        name = Latin1ToUtf8(raw);
    // DOS writers separate folders with "\"; shown, like every name, with "/".
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

}  // namespace

Parse ReadHeader(TReadWindow& win, std::int64_t pos, OemCodePage cp, bool translateOem, Header& h, std::string* why) {
    auto bad = [why](const char* reason) {
        if (why) *why = reason;
        return Parse::Bad;
    };
    auto truncated = [why](const char* reason) {
        if (why) *why = reason;
        return Parse::Truncated;
    };
    const std::int64_t fileSize = win.FileSize();
    // A walk that reaches the end of the file here never met the end marker, so this counts as cut
    // off rather than ended.
    if (pos >= fileSize) return truncated("the archive ends without its end marker");
    const std::uint8_t* p = win.Get(pos, 4);
    if (!p) return truncated("header cut off");
    if (p[0] != 0x60 || p[1] != 0xEA) return bad("no header here");
    const std::uint16_t basic = Get16(p + 2);
    if (basic == 0) return Parse::End;
    if (basic > kMaxBasicHeader) return bad("header size out of range");
    if (basic < kFixedPart) return bad("header too small for its fields");

    // Id and size (4 bytes), the basic header, and its CRC (4 bytes): a basic size of 40 needs 48
    // bytes.
    const std::size_t withCrc = 4 + std::size_t{basic} + 4;
    p = win.Get(pos, withCrc);
    if (!p) return truncated("header cut off");
    const std::uint8_t* b = p + 4;
    // The CRC covers only the B bytes, not the id or the size.
    if (Crc32(b, basic) != Get32(b + basic)) return bad("header CRC does not match");
    const std::uint8_t first = b[0];
    // The first header size must hold the fixed fields and fit inside the basic header.
    if (first < kFixedPart || first > basic) return bad("first header size out of range");

    h = Header{};
    h.Pos = pos;
    h.BasicSize = basic;
    h.FirstSize = first;
    h.Version = b[1];
    h.MinVersion = b[2];
    h.HostOs = b[3];
    h.Flags = b[4];
    h.Method = b[5];
    h.Type = b[6];
    h.PasswordModifier = b[7];
    h.Time = Get32(b + 8);
    h.PackSize = Get32(b + 12);
    h.UnpackSize = Get32(b + 16);
    h.Crc = Get32(b + 20);
    h.Mode = Get16(b + 26);
    // A first header size of 34 or more has room for the piece position at offset 30.
    if (first >= kFixedPart + 4) {
        h.HasPiecePos = true;
        h.PiecePos = Get32(b + 30);
    }

    // The name and the comment, each up to its NUL (or the end of the
    // header when a writer left it out).
    std::size_t at = first;
    std::size_t end = at;
    while (end < basic && b[end] != 0) ++end;
    const std::string_view rawName(reinterpret_cast<const char*>(b + at), end - at);
    // The NUL is stepped over only when one was found; a name running to the end of the header
    // leaves the comment empty.
    at = end < basic ? end + 1 : end;
    end = at;
    while (end < basic && b[end] != 0) ++end;
    const std::string_view rawComment(reinterpret_cast<const char*>(b + at), end - at);
    h.Name = ShownName(rawName, cp, translateOem);
    h.Comment = ShownName(rawComment, cp, translateOem);

    // Extended headers: skipped, each with its size, data and CRC-32.
    std::int64_t q = pos + static_cast<std::int64_t>(withCrc);
    // Each extended header counts its size plus 6 (the size field and the CRC); their CRCs are not
    // checked, only stepped over.
    std::size_t chain = 0;
    for (;;) {
        const std::uint8_t* s = win.Get(q, 2);
        if (!s) return truncated("extended header cut off");
        const std::uint16_t size = Get16(s);
        q += 2;
        if (size == 0) break;
        chain += std::size_t{size} + 6;
        if (chain > kMaxExtendedChain) return bad("extended headers too long");
        q += std::int64_t{size} + 4;
        if (q > fileSize) return truncated("extended header cut off");
    }
    h.DataPos = q;
    // A main header has no data, so the next header follows its extended headers; a file header's
    // PackSize data bytes lie in between.
    h.Next = h.IsMain() ? q : q + static_cast<std::int64_t>(h.PackSize);
    return Parse::Ok;
}

std::string_view MethodName(const Header& h) {
    if (h.IsDir()) return "<Dir>";
    switch (h.Method) {
        case 0: return "Stored";
        case 1: return "Most";
        case 2: return "2nd Most";
        case 3: return "2nd Fast";
        case 4: return h.Version == 1 ? "Unsupported" : "Fastest";
        default: return "Unsupported";
    }
}

bool MethodKnown(const Header& h) { return h.Method <= 3 || (h.Method == 4 && h.Version != 1); }

Times TimeOf(const Header& h) {
    Times t;
    // A Unix writer stores Unix seconds; the DOS date-time is derived from them.
    if (h.HostOs == hostUnix) {
        t.HasUnix = true;
        t.Unix = h.Time;
        t.Dos = UnixToDosDate(h.Time);
    } else {
        t.Dos = h.Time;
    }
    return t;
}

Attributes AttrOf(const Header& h) {
    Attributes a;
    switch (h.HostOs) {
        case hostUnix: {
            // Only the permission bits are taken; the file type follows the
            // entry's own type, whatever the writer put beside them.
            const std::uint32_t perm = h.Mode & 07777u;
            const std::uint32_t type = h.IsDir() ? 0040000u : 0100000u;
            a.Unix = true;
            // Mode 0644 on a file gives 0100644 in the high half with no read-only bit; 0444 gets
            // faReadOnly since 0200 is clear.
            a.External = ((type | perm) << 16) | (h.IsDir() ? faDirectory : 0u) | ((perm & 0200u) ? 0u : faReadOnly);
            break;
        }
        case hostDos:
        case hostOs2:
        case hostWin95:
        case hostWin32:
            // Only the low byte, the DOS attribute byte, is kept.
            a.External = h.Mode & 0xFFu;
            if (h.IsDir()) a.External |= faDirectory;
            break;
        default:
            a.External = h.IsDir() ? faDirectory : 0u;
            break;
    }
    return a;
}

std::string NextVolumeName(const std::string& current) {
    const std::size_t slash = current.rfind('/');
    const std::size_t dot = current.rfind('.');
    // A dot counts only after the last slash and with something after it, so "a.b/x" and "x." have
    // no extension.
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < current.size();
    const std::string base = hasExt ? current.substr(0, dot) : current;
    const std::string ext = hasExt ? current.substr(dot + 1) : std::string();
    // The number of the current volume: the digits that end its extension
    // (none: the first volume, 0).
    std::size_t digits = 0;
    // At most three trailing digits are read: "x.a07" gives 7, "x.100" gives 100.
    while (digits < ext.size() && digits < 3 && ext[ext.size() - 1 - digits] >= '0' &&
           ext[ext.size() - 1 - digits] <= '9')
        ++digits;
    int n = digits ? std::stoi(ext.substr(ext.size() - digits)) : 0;
    ++n;
    // The volumes keep the first character of the extension: x.arj, x.a01;
    // X.ARJ, X.A01.
    const char letter = !ext.empty() && !(ext[0] >= '0' && ext[0] <= '9') ? ext[0] : 'a';
    char buf[16];
    // From 100 on the letter is dropped: "x.a99" gives "x.100".
    if (n <= 99)
        std::snprintf(buf, sizeof buf, "%c%02d", letter, n);
    else
        std::snprintf(buf, sizeof buf, "%d", n);
    return base + "." + buf;
}

}  // namespace kv::arj
