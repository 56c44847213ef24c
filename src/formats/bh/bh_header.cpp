#include "formats/bh/bh_header.h"

#include <cstring>

#include "engine/ziptv.h"
#include "formats/zip/zip_methods.h"

namespace kv::bh {

namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    Put16(p, static_cast<std::uint16_t>(v));
    Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::string Converted(std::string_view raw, bool utf8, OemCodePage cp, bool translateOem) {
    if (utf8) return std::string(raw);
    if (translateOem) return OemToUtf8(raw, cp);
    // Byte for byte: each byte is the character of the same number.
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

void DecodeFixed(const std::uint8_t* p, Header& h) {
    h.TotalSize = Get16(p + 4);
    h.FixedSize = p[6];
    h.VersionMajor = p[7];
    h.VersionMinor = p[8];
    h.Flags = p[9];
    h.Method = p[10];
    h.DosTime = Get32(p + 11);
    h.PackSize = Get32(p + 15);
    h.UnpackSize = Get32(p + 19);
    h.Crc = Get32(p + 23);
    h.Attr = Get16(p + 27);
    h.Reserved = Get32(p + 29);
    h.NameLength = Get16(p + 33);
    h.ExtraLength = Get16(p + 35);
}

void EncodeFixed(const Header& h, std::uint8_t* out) {
    std::memcpy(out, kSignature, 4);
    Put16(out + 4, h.TotalSize);
    out[6] = h.FixedSize;
    out[7] = h.VersionMajor;
    out[8] = h.VersionMinor;
    out[9] = h.Flags;
    out[10] = h.Method;
    Put32(out + 11, h.DosTime);
    Put32(out + 15, h.PackSize);
    Put32(out + 19, h.UnpackSize);
    Put32(out + 23, h.Crc);
    Put16(out + 27, h.Attr);
    Put32(out + 29, h.Reserved);
    Put16(out + 33, h.NameLength);
    Put16(out + 35, h.ExtraLength);
}

std::string BuildHeader(const Header& h) {
    std::string out(kHeaderSize, '\0');
    EncodeFixed(h, reinterpret_cast<std::uint8_t*>(out.data()));
    out += h.RawName;
    return out;
}

Parse ReadHeader(TReadWindow& win, std::int64_t pos, OemCodePage cp, bool translateOem, Header& h,
                 std::string* why) {
    auto say = [why](const char* text) {
        if (why) *why = text;
    };
    const std::int64_t size = win.FileSize();
    if (pos >= size) return Parse::End;
    const std::int64_t left = size - pos;
    if (left < static_cast<std::int64_t>(kHeaderSize)) {
        // A few bytes at the end: the start of a header cut off, or
        // something that is no header at all.
        const std::size_t n = static_cast<std::size_t>(left < 4 ? left : 4);
        const std::uint8_t* p = win.Get(pos, n);
        if (p && std::memcmp(p, kSignature, n) == 0) {
            say("a header is cut off by the end of the archive");
            return Parse::Truncated;
        }
        say("the archive goes on with bytes that are no entry header");
        return Parse::Foreign;
    }
    const std::uint8_t* p = win.Get(pos, kHeaderSize);
    if (!p) {
        say("a header cannot be read");
        return Parse::Truncated;
    }
    if (std::memcmp(p, kSignature, 4) != 0) {
        say("the archive goes on with bytes that are no entry header");
        return Parse::Foreign;
    }
    h = Header{};
    h.Pos = pos;
    DecodeFixed(p, h);
    if (h.TotalSize == 0) return Parse::End;
    h.DataPos = pos + static_cast<std::int64_t>(kHeaderSize) + h.NameLength + h.ExtraLength;
    h.Next = h.DataPos + static_cast<std::int64_t>(h.PackSize);
    if (h.DataPos > size) {
        say("an entry's name is cut off by the end of the archive");
        return Parse::Truncated;
    }
    const std::uint8_t* name = h.NameLength ? win.Get(pos + static_cast<std::int64_t>(kHeaderSize), h.NameLength)
                                            : nullptr;
    if (h.NameLength && !name) {
        say("an entry's name cannot be read");
        return Parse::Truncated;
    }
    h.RawName.assign(reinterpret_cast<const char*>(name), h.NameLength);
    h.Name = DisplayName(h.RawName, cp, translateOem);
    if (h.NameLength >= kNameLimit) {
        say("the entry's name is 256 bytes or longer");
        return Parse::LongName;
    }
    return Parse::Ok;
}

std::string DisplayName(std::string_view raw, OemCodePage cp, bool translateOem) {
    const bool utf8 = IsValidUtf8(raw);
    // Each piece between separators is converted on its own, so a
    // separator never becomes part of a converted character.
    // A leading separator stays: the output gate decides about rooted
    // names, and the listing shows them as they are.
    const bool rooted = !raw.empty() && (raw[0] == '\\' || raw[0] == '/');
    std::string out = rooted ? "/" : "";
    bool first = true;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i < raw.size() && raw[i] != '\\' && raw[i] != '/') continue;
        const std::string piece = Converted(raw.substr(start, i - start), utf8, cp, translateOem);
        if (!piece.empty()) {
            if (!first) out += '/';
            out += piece;
            first = false;
        }
        start = i + 1;
    }
    return out;
}

std::string StoredName(std::string_view name) {
    std::string out(name);
    while (!out.empty() && out.back() == '/') out.pop_back();
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

std::string MethodName(std::uint8_t method, std::uint8_t flags) {
    switch (method) {
        case kMethodStored: return "Stored";
        case kMethodFused1: return "Fused1";
        case kMethodDeflate2: return "Deflate";
        case kMethodFused3: return "Fused3";
        case kMethodDeflate: return zip::MethodName(zip::kMethodDeflated, flags);
        default: return "Unsupported";
    }
}

bool MethodKnown(std::uint8_t method) {
    return method == kMethodStored || method == kMethodFused1 || method == kMethodDeflate2 ||
           method == kMethodFused3 || method == kMethodDeflate;
}

}  // namespace kv::bh
