#include "formats/external/ace_headers.h"

#include <zlib.h>

#include <cstring>

namespace kv::ace {

namespace {

constexpr std::size_t kFileFixed = 35;

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Slashes(std::string& s) {
    for (char& c : s)
        if (c == '\\') c = '/';
}

}  // namespace

std::uint32_t AceCrc(std::uint32_t reg, const void* data, std::size_t n) {
    return ~static_cast<std::uint32_t>(
        ::crc32(~reg & 0xFFFFFFFFu, static_cast<const Bytef*>(data), static_cast<uInt>(n)));
}

std::string_view MethodName(const Entry& e) {
    if (e.Type == ctStored) return "Stored";
    static constexpr std::string_view kNames[] = {"Stored", "Fastest", "Fast", "Normal", "Good", "Best"};
    return e.Quality < 6 ? kNames[e.Quality] : std::string_view("Normal");
}

std::string NextVolumeName(const std::string& current) {
    const std::size_t slash = current.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = current.rfind('.');
    const bool hasExt = dot != std::string::npos && dot > base;
    const std::string ext = hasExt ? current.substr(dot + 1) : std::string();
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (ext.size() == 3 && lower(ext[0]) >= 'c' && lower(ext[0]) <= 'z' && ext[1] >= '0' && ext[1] <= '9' &&
        ext[2] >= '0' && ext[2] <= '9') {
        int n = (ext[1] - '0') * 10 + (ext[2] - '0') + 1;
        char letter = ext[0];
        if (n == 100) {
            n = 0;
            ++letter;
        }
        return current.substr(0, dot + 1) + letter + static_cast<char>('0' + n / 10) +
               static_cast<char>('0' + n % 10);
    }
    const bool upper = !ext.empty() && ext[0] >= 'A' && ext[0] <= 'Z';
    return (hasExt ? current.substr(0, dot) : current) + (upper ? ".C00" : ".c00");
}

Status Walker::Begin(std::int64_t start, std::string& why) {
    info_ = ArchiveInfo{};
    info_.Start = start;
    const std::uint8_t* p = src_(start, 14);
    if (!p) {
        why = "the archive header is cut off";
        return Status::Truncated;
    }
    const std::uint16_t size = U16(p + 2);
    if (std::memcmp(p + 7, "**ACE**", 7) != 0 || p[4] != 0 || size < 26) {
        why = "no ACE archive header";
        return Status::Bad;
    }
    p = src_(start, 4u + size);
    if (!p) {
        why = "the archive header is cut off";
        return Status::Truncated;
    }
    if ((AceCrc(0xFFFFFFFFu, p + 4, size) & 0xFFFF) != U16(p)) {
        why = "the archive header fails its CRC check";
        return Status::Bad;
    }
    info_.Flags = U16(p + 5);
    info_.VersionNeeded = p[14];
    info_.VersionMade = p[15];
    info_.Host = p[16];
    info_.VolumeNumber = p[17];
    info_.Time = U32(p + 18);
    std::size_t off = 30;
    const std::size_t end = 4u + size;
    if (off < end) {
        const std::size_t av = p[off++];
        if (off + av <= end) info_.Advert.assign(reinterpret_cast<const char*>(p + off), av);
        off += av;
    }
    if ((info_.Flags & kMainComment) && off + 2 <= end) {
        const std::size_t n = U16(p + off);
        off += 2;
        if (off + n <= end) info_.Comment.assign(reinterpret_cast<const char*>(p + off), n);
    }
    pos_ = start + 4 + size;
    return Status::Ok;
}

Status Walker::Next(Entry& e, std::string& why) {
    for (;;) {
        if (pos_ >= size_) return Status::End;
        const std::int64_t at = pos_;
        const std::uint8_t* p = src_(at, 7);
        if (!p) {
            // Writers pad nothing after the last block: a few stray bytes are
            // a cut header.
            why = "a block header is cut off";
            return Status::Truncated;
        }
        const std::uint16_t size = U16(p + 2);
        const std::uint8_t type = p[4];
        const std::uint16_t flags = U16(p + 5);
        if (size < 3) {
            why = "a damaged block header";
            return Status::Bad;
        }
        p = src_(at, 4u + size);
        if (!p) {
            why = "a block header is cut off";
            return Status::Truncated;
        }
        if ((AceCrc(0xFFFFFFFFu, p + 4, size) & 0xFFFF) != U16(p)) {
            why = "a block header fails its CRC check";
            return Status::Bad;
        }
        std::uint32_t add = 0;
        if (flags & kAddSize) {
            if (size < 7) {
                why = "a damaged block header";
                return Status::Bad;
            }
            add = U32(p + 7);
        }
        const std::int64_t next = at + 4 + size + static_cast<std::int64_t>(add);
        if (type == 2 || type == 4 || type == 5) {
            pos_ = next;
            continue;
        }
        if (type != 1) {
            why = "a block of type " + std::to_string(type) + " that this reader does not know";
            return Status::Bad;
        }
        if (4u + size < kFileFixed) {
            why = "a file header too short for its fields";
            return Status::Bad;
        }
        const std::uint16_t nameLen = U16(p + 33);
        if (kFileFixed + nameLen > 4u + size || nameLen == 0) {
            why = "a file name that does not fit its header";
            return Status::Bad;
        }
        e = Entry{};
        e.HeaderPos = at;
        e.Flags = flags;
        e.PackSize = add;
        e.UnpSize = U32(p + 11);
        e.DosTime = U32(p + 15);
        e.Attr = U32(p + 19);
        e.Crc = ~U32(p + 23);
        e.Type = p[27];
        e.Quality = p[28];
        e.Params = U16(p + 29);
        e.Name.assign(reinterpret_cast<const char*>(p + kFileFixed), nameLen);
        const std::size_t nul = e.Name.find('\0');
        if (nul != std::string::npos) e.Name.resize(nul);
        Slashes(e.Name);
        std::size_t off = kFileFixed + nameLen;
        if ((flags & kComment) && off + 2 <= 4u + size) {
            const std::size_t n = U16(p + off);
            off += 2;
            if (off + n <= 4u + size) e.Comment.assign(reinterpret_cast<const char*>(p + off), n);
        }
        e.DataPos = at + 4 + size;
        e.Next = next;
        pos_ = next;
        return Status::Ok;
    }
}

}  // namespace kv::ace
