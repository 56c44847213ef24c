#include "formats/lha/lha_header.h"

#include <cstring>
#include <vector>

#include "engine/crc32.h"
#include "engine/helpers.h"
#include "engine/ziptv.h"

namespace kv::lha {

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t Get64(const std::uint8_t* p) { return Get32(p) | (std::uint64_t{Get32(p + 4)} << 32); }
void Put16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
    Put16(s, at, v & 0xFFFF);
    Put16(s, at + 2, v >> 16);
}

// FILETIME (100 ns since 1601) to Unix seconds.
std::int64_t FileTimeToUnix(std::uint64_t ft) {
    return static_cast<std::int64_t>(ft / 10000000ull) - 11644473600ll;
}

bool IsSjisLead(std::uint8_t b) { return (b >= 0x80 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFD); }

// What the extended headers said.
struct Extended {
    std::string name, folder, comment;
    bool haveName = false, haveFolder = false;
    bool haveAttr = false;
    std::uint8_t attr = 0;
    bool haveMode = false;
    std::uint16_t mode = 0;
    bool haveUnixTime = false;
    std::int64_t unixTime = 0;
    bool haveFileTime = false;
    std::int64_t fileTime = 0;
    bool haveSizes = false;
    std::uint64_t pack = 0, unpack = 0;
    bool haveCrc = false;
    std::uint16_t headerCrc = 0;
    std::size_t crcOffset = 0;  // of the CRC value inside the header bytes
};

// One extended header's data (type byte excluded, next-size field excluded).
void TakeExtended(std::uint8_t type, const std::uint8_t* d, std::size_t n, std::size_t dataOffset, Extended& x) {
    switch (type) {
        case 0x00:
            if (n >= 2) {
                x.haveCrc = true;
                x.headerCrc = Get16(d);
                x.crcOffset = dataOffset;
            }
            break;
        case 0x01:
            x.haveName = true;
            x.name.assign(reinterpret_cast<const char*>(d), n);
            break;
        case 0x02:
            x.haveFolder = true;
            x.folder.assign(reinterpret_cast<const char*>(d), n);
            break;
        case 0x3F:
            x.comment.assign(reinterpret_cast<const char*>(d), n);
            break;
        case 0x40:
            if (n >= 1) {
                x.haveAttr = true;
                x.attr = d[0];
            }
            break;
        case 0x41:
            if (n >= 16) {
                x.haveFileTime = true;
                x.fileTime = FileTimeToUnix(Get64(d + 8));  // creation, modification, access
            }
            break;
        case 0x42:
            if (n >= 16) {
                x.haveSizes = true;
                x.pack = Get64(d);
                x.unpack = Get64(d + 8);
            }
            break;
        case 0x50:
            if (n >= 2) {
                x.haveMode = true;
                x.mode = Get16(d);
            }
            break;
        case 0x54:
            if (n >= 4) {
                x.haveUnixTime = true;
                x.unixTime = static_cast<std::int64_t>(Get32(d));
            }
            break;
        default:
            break;
    }
}

// Walks a chain of extended headers held in bytes [from, end) of `hdr`
// (levels 2 and 3) whose first size is `first`; sizeBytes is 2 or 4.
bool WalkInside(const std::uint8_t* hdr, std::size_t from, std::size_t end, std::uint32_t first, unsigned sizeBytes,
                Extended& x, std::string* why) {
    std::size_t at = from;
    std::uint32_t size = first;
    while (size != 0) {
        if (size < 1 + sizeBytes || at + size > end) {
            if (why) *why = "extended header runs past its header";
            return false;
        }
        const std::uint8_t* e = hdr + at;
        TakeExtended(e[0], e + 1, size - 1 - sizeBytes, at + 1, x);
        const std::uint8_t* nx = e + size - sizeBytes;
        at += size;
        size = sizeBytes == 2 ? Get16(nx) : Get32(nx);
    }
    return true;
}

bool Padding(TReadWindow& win, std::int64_t pos) {
    const std::int64_t left = win.FileSize() - pos;
    if (left > 4096) return false;
    const std::uint8_t* p = win.Get(pos, static_cast<std::size_t>(left));
    if (!p) return false;
    for (std::int64_t i = 0; i < left; ++i)
        if (p[i] != 0 && p[i] != 0x1A) return false;
    return true;
}

std::string Converted(std::string_view raw, bool utf8, OemCodePage cp, bool translateOem) {
    if (utf8) return std::string(raw);
    if (translateOem) return OemToUtf8(raw, cp);
    // As stored, one character per byte.
    std::string out;
    for (unsigned char ch : raw) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

}  // namespace

Method MethodOf(const char* id) {
    if (id[0] != '-' || id[4] != '-' || id[1] != 'l') return Method::Unknown;
    if (id[2] == 'h') {
        switch (id[3]) {
            case '0': return Method::Stored;
            case '1': return Method::Lh1;
            case '2': return Method::Lh2;
            case '3': return Method::Lh3;
            case '4': return Method::Lh4;
            case '5': return Method::Lh5;
            case '6': return Method::Lh6;
            case '7': return Method::Lh7;
            case 'd': return Method::Dir;
            default: return Method::Unknown;
        }
    }
    if (id[2] == 'z') {
        switch (id[3]) {
            case '4': return Method::Lz4;
            case 's': return Method::Lzs;
            case '5': return Method::Lz5;
            default: return Method::Unknown;
        }
    }
    return Method::Unknown;
}

std::string_view MethodName(Method m) {
    switch (m) {
        case Method::Stored: return "Stored";
        case Method::Lh1: return "Frozen-1";
        case Method::Lh2: return "Frozen-2";
        case Method::Lh3: return "Frozen-3";
        case Method::Lh4: return "Frozen-4";
        case Method::Lh5: return "Frozen-5";
        case Method::Lh6: return "Frozen-6";
        case Method::Lh7: return "Frozen-7";
        case Method::Dir: return "<Dir>";
        case Method::Lz4: return "LArc-4";
        case Method::Lzs: return "LArc-S";
        case Method::Lz5: return "LArc-5";
        case Method::Unknown: break;
    }
    return "Unsupported";
}

bool CanDecode(Method m) {
    return m != Method::Lh2 && m != Method::Lh3 && m != Method::Unknown;
}

std::string DisplayName(std::string_view folder, std::string_view name, OemCodePage cp, bool translateOem) {
    std::string raw;
    raw.reserve(folder.size() + name.size() + 1);
    raw.append(folder);
    if (!folder.empty() && !name.empty()) {
        const char last = folder.back();
        if (last != '\\' && last != '/' && last != '\xFF') raw.push_back('/');
    }
    raw.append(name);
    // 0xFF never occurs in UTF-8: as a separator it must not decide the
    // encoding.
    std::string probe = raw;
    for (char& c : probe)
        if (c == '\xFF') c = '/';
    const bool utf8 = IsValidUtf8(probe);
    // Split at separators, converting each piece on its own so a separator
    // never becomes part of a converted character.
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(raw[i]);
        if (!utf8 && IsSjisLead(b) && i + 1 < raw.size()) {
            // The trail byte of a double-byte character is no separator. A
            // 0x5C there would read as "\" in the OEM page and split the
            // name later: it is shown as a full-width backslash instead.
            ++i;
            if (raw[i] == '\\') {
                out += Converted(std::string_view(raw).substr(start, i - start), utf8, cp, translateOem);
                out += "\xEF\xBC\xBC";
                start = i + 1;
            }
            continue;
        }
        if (b == '\\' || b == '/' || b == 0xFF) {
            out += Converted(std::string_view(raw).substr(start, i - start), utf8, cp, translateOem);
            out += '/';
            start = i + 1;
        }
    }
    out += Converted(std::string_view(raw).substr(start), utf8, cp, translateOem);
    return out;
}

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
    if (pos >= fileSize) return Parse::End;
    const std::uint8_t* first = win.Get(pos, 1);
    if (!first) return Parse::End;
    if (first[0] == 0) return Parse::End;
    if (fileSize - pos < static_cast<std::int64_t>(kFixedHeader)) {
        if (Padding(win, pos)) return Parse::End;
        return truncated("header cut off");
    }
    const std::uint8_t* f = win.Get(pos, kFixedHeader);
    if (!f) return truncated("header cut off");
    if (f[2] != '-' || f[6] != '-') {
        if (Padding(win, pos)) return Parse::End;
        return bad("no header here");
    }

    h = Header{};
    h.Pos = pos;
    std::memcpy(h.Id, f + 2, 5);
    h.Id[5] = 0;
    h.Kind = MethodOf(h.Id);
    h.Level = f[20];
    std::uint64_t rawPack = Get32(f + 7);
    h.UnpackSize = Get32(f + 11);
    const std::uint32_t timeField = Get32(f + 15);
    h.Attr = f[19];

    Extended x;
    std::string nameRaw;
    std::uint64_t extTotal = 0;  // level 1: extended headers counted in the packed size
    std::vector<std::uint8_t> bytes;

    if (h.Level == 0 || h.Level == 1) {
        const std::size_t total = std::size_t{f[0]} + 2;
        const std::size_t n = f[21];
        const std::size_t need = h.Level == 0 ? kFixedHeader + n : kFixedHeader + n + 5;
        if (total < need) return bad("header too small for its name");
        const std::uint8_t* p = win.Get(pos, total);
        if (!p) return truncated("header cut off");
        bytes.assign(p, p + total);
        const std::uint8_t* b = bytes.data();
        unsigned sum = 0;
        for (std::size_t i = 2; i < total; ++i) sum += b[i];
        if ((sum & 0xFF) != b[1]) return bad("header checksum");
        // A NUL ends the name; what follows is a comment (Amiga LHA).
        std::size_t nameLen = 0;
        while (nameLen < n && b[kFixedHeader + nameLen] != 0) ++nameLen;
        nameRaw.assign(reinterpret_cast<const char*>(b + kFixedHeader), nameLen);
        if (nameLen + 1 < n) h.Comment.assign(reinterpret_cast<const char*>(b + kFixedHeader + nameLen + 1), n - nameLen - 1);
        std::size_t at = kFixedHeader + n;
        if (h.Level == 0) {
            if (total >= at + 2) {
                h.Crc = Get16(b + at);
                at += 2;
            } else {
                h.HasCrc = false;
            }
            // LHa for UNIX's extension area: 'U', version, time, mode, uid, gid.
            if (total >= at + 12 && b[at] == 'U') {
                x.haveUnixTime = true;
                x.unixTime = static_cast<std::int64_t>(Get32(b + at + 2));
                x.haveMode = true;
                x.mode = Get16(b + at + 6);
            }
            h.HeaderLength = total;
        } else {
            h.Crc = Get16(b + at);
            h.OsId = b[at + 2];
            std::uint32_t size = Get16(b + total - 2);
            std::int64_t ext = pos + static_cast<std::int64_t>(total);
            while (size != 0) {
                if (size < 3) return bad("extended header too small");
                extTotal += size;
                if (extTotal > kMaxExtended || extTotal > rawPack) return bad("extended headers run past the data");
                const std::uint8_t* e = win.Get(ext, size);
                if (!e) return truncated("extended header cut off");
                TakeExtended(e[0], e + 1, size - 3, 0, x);
                ext += size;
                size = Get16(e + size - 2);
            }
            h.HeaderLength = total + static_cast<std::size_t>(extTotal);
        }
        h.DosTime = timeField;
    } else if (h.Level == 2 || h.Level == 3) {
        std::size_t total, fixed;
        std::uint32_t firstExt;
        if (h.Level == 2) {
            total = Get16(f);
            fixed = 26;
        } else {
            if (Get16(f) != 4) return bad("level-3 word size");
            const std::uint8_t* p = win.Get(pos, 32);
            if (!p) return truncated("header cut off");
            total = Get32(p + 24);
            fixed = 32;
            if (total > kMaxExtended) return bad("header too large");
        }
        if (total < fixed) return bad("header too small");
        const std::uint8_t* p = win.Get(pos, total);
        if (!p) return truncated("header cut off");
        bytes.assign(p, p + total);
        const std::uint8_t* b = bytes.data();
        h.Crc = Get16(b + 21);
        h.OsId = b[23];
        firstExt = h.Level == 2 ? Get16(b + 24) : Get32(b + 28);
        if (!WalkInside(b, fixed, total, firstExt, h.Level == 2 ? 2 : 4, x, why)) return Parse::Bad;
        if (x.haveCrc) {
            // The header CRC covers the whole header with its own value as 0.
            std::vector<std::uint8_t> copy(bytes);
            copy[x.crcOffset] = copy[x.crcOffset + 1] = 0;
            if (Crc16Update(0, copy.data(), copy.size()) != x.headerCrc) return bad("header CRC");
        }
        h.HeaderLength = total;
        // The time field is Unix time at these levels.
        if (!x.haveUnixTime) {
            x.haveUnixTime = true;
            x.unixTime = timeField;
        }
    } else {
        return bad("unknown header level");
    }

    if (x.haveSizes) {
        // Counted like the 32-bit field (extended headers included).
        rawPack = x.pack;
        h.UnpackSize = x.unpack;
    }
    if (rawPack < extTotal) return bad("extended headers run past the data");
    h.PackSize = rawPack - extTotal;
    h.DataPos = pos + static_cast<std::int64_t>(h.HeaderLength);
    const std::uint64_t next = static_cast<std::uint64_t>(h.DataPos) + h.PackSize;
    if (next > static_cast<std::uint64_t>(INT64_MAX)) return bad("sizes out of range");
    h.Next = static_cast<std::int64_t>(next);

    if (x.haveAttr) h.Attr = x.attr;
    if (x.haveMode) {
        h.HasUnixMode = true;
        h.UnixMode = x.mode;
    }
    if (x.haveUnixTime || x.haveFileTime) {
        h.HasUnixTime = true;
        h.UnixTime = x.haveUnixTime ? x.unixTime : x.fileTime;
        // Shown as local time, as DOS times are; outside what a DOS date
        // can hold it reads as the earliest one.
        const std::uint32_t dos = UnixToDosDate(h.UnixTime);
        const unsigned year = 1980 + (dos >> 25);
        h.DosTime = h.UnixTime < 315532800 || year > 2107 ? 0 : dos;
    }
    if (!x.comment.empty()) h.Comment = x.comment;

    std::string_view namePart = x.haveName ? std::string_view(x.name) : std::string_view(nameRaw);
    if (h.Level >= 2 && !x.haveName) namePart = {};
    // A link: "-lhd-" with a Unix link mode, named "name|target".
    if (h.Kind == Method::Dir && h.HasUnixMode && (h.UnixMode & 0xF000) == 0xA000) {
        const std::size_t bar = namePart.find('|');
        if (bar != std::string_view::npos) {
            h.IsLink = true;
            // Level-0/1 targets carry "\" separators like the names.
            h.LinkTarget = DisplayName({}, namePart.substr(bar + 1), cp, translateOem);
            namePart = namePart.substr(0, bar);
        }
    }
    h.Name = DisplayName(x.haveFolder ? std::string_view(x.folder) : std::string_view(), namePart, cp, translateOem);
    if (h.Kind == Method::Dir && !h.IsLink) h.Attr |= 0x10;
    if (h.IsLink) h.Attr &= ~0x10;
    return Parse::Ok;
}

// --- writing --------------------------------------------------------------------

std::string BuildHeader(const NewHeader& n) {
    char id[5] = {'-', 'l', 'h', n.MethodChar, '-'};
    if (n.Id.size() == 5) std::memcpy(id, n.Id.data(), 5);
    const bool dir = std::memcmp(id, "-lhd-", 5) == 0;
    std::string name = n.Name;
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (!n.HasUnixMode && name.size() + (dir ? 1 : 0) <= kMaxLevel0Name) {
        std::string stored = name;
        for (char& c : stored)
            if (c == '/') c = '\\';
        if (dir) stored += '\\';
        std::string h(kFixedHeader + stored.size() + 2, '\0');
        h[0] = static_cast<char>(h.size() - 2);
        std::memcpy(&h[2], id, 5);
        Put32(h, 7, static_cast<std::uint32_t>(n.PackSize));
        Put32(h, 11, static_cast<std::uint32_t>(n.UnpackSize));
        Put32(h, 15, n.DosTime);
        h[19] = static_cast<char>(n.Attr);
        h[20] = 0;
        h[21] = static_cast<char>(stored.size());
        std::memcpy(&h[kFixedHeader], stored.data(), stored.size());
        Put16(h, kFixedHeader + stored.size(), n.Crc);
        unsigned sum = 0;
        for (std::size_t i = 2; i < h.size(); ++i) sum += static_cast<std::uint8_t>(h[i]);
        h[1] = static_cast<char>(sum & 0xFF);
        return h;
    }

    // Level 2: folder and name in their own extended headers.
    std::string folder, file;
    const std::size_t slash = name.rfind('/');
    if (dir) {
        folder = name;
    } else if (slash != std::string::npos) {
        folder = name.substr(0, slash);
        file = name.substr(slash + 1);
    } else {
        file = name;
    }
    for (char& c : folder)
        if (c == '/') c = '\xFF';
    if (!folder.empty()) folder += '\xFF';
    std::string h(26, '\0');
    std::memcpy(&h[2], id, 5);
    Put32(h, 7, static_cast<std::uint32_t>(n.PackSize));
    Put32(h, 11, static_cast<std::uint32_t>(n.UnpackSize));
    Put32(h, 15, static_cast<std::uint32_t>(n.UnixTime));
    h[19] = static_cast<char>(n.Attr);
    h[20] = 2;
    Put16(h, 21, n.Crc);
    h[23] = 'U';
    std::size_t sizeAt = 24;  // where the size of the next extended header goes
    std::size_t crcAt = 0;
    auto add = [&](std::uint8_t type, const std::string& data) {
        const std::size_t size = 1 + data.size() + 2;
        Put16(h, sizeAt, static_cast<std::uint32_t>(size));
        const std::size_t at = h.size();
        h.push_back(static_cast<char>(type));
        h += data;
        h.append(2, '\0');
        sizeAt = h.size() - 2;
        return at;
    };
    crcAt = add(0x00, std::string(2, '\0')) + 1;
    add(0x01, file);
    if (!folder.empty()) add(0x02, folder);
    if (n.HasUnixMode) {
        std::string m(2, '\0');
        Put16(m, 0, n.UnixMode);
        add(0x50, m);
    }
    // A total whose low byte is 0 would read as the end of the archive.
    if ((h.size() & 0xFF) == 0) h.push_back('\0');
    Put16(h, 0, static_cast<std::uint32_t>(h.size()));
    Put16(h, crcAt, Crc16Update(0, h.data(), h.size()));
    return h;
}

}  // namespace kv::lha
