/*
 * Parses RAR headers straight from a byte Source, for both the RAR 1.5–4.x block layout and the
 * RAR 5 layout, along with helpers for names, times and volume names. Walker::Begin checks the
 * marker at the start offset, reads the archive header into ArchiveInfo and sets pos_ to the first
 * block after it. Each Next call then returns one file Entry, skipping other blocks along with
 * their data, until an end block or the end of the file gives Status::End. Headers are checked
 * against their CRC before use, and sizes are bounded so that position arithmetic cannot overflow.
 * Begin must be called before Next.
 */
#include "formats/external/rar_headers.h"

#include <zlib.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace kv::rar {

namespace {

constexpr std::uint8_t kMarker4[7] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
constexpr std::uint8_t kMarker5[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
// 2 MiB: the largest RAR 5 header size accepted; anything larger is treated as a damaged size.
constexpr std::size_t kMaxHeader5 = 2u << 20;

// RAR 4 block types.
constexpr std::uint8_t kMainHead = 0x73;
constexpr std::uint8_t kFileHead = 0x74;
constexpr std::uint8_t kCommentHead = 0x75;
constexpr std::uint8_t kNewSubHead = 0x7A;
constexpr std::uint8_t kEndHead = 0x7B;

// Little-endian readers; the caller must already have made the bytes available.
std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const std::uint8_t* p) { return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32); }

// zlib CRC-32 seeded with 0; RAR 4 headers compare only its low 16 bits against the stored value.
std::uint32_t Crc(const std::uint8_t* p, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32(0L, p, static_cast<uInt>(n)));
}

// Encodes one code point in 1 to 4 bytes, e.g. U+00E9 gives C3 A9 and U+1F600 gives F0 9F 98 80.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool ValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
        // 11110xxx gives 4. A stray continuation byte or 11111xxx gives 0, which rejects the
        // string.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Names written on Windows and DOS use "\" between folders.
void Slashes(std::string& s) {
    for (char& c : s)
        if (c == '\\') c = '/';
}

// A variable-length integer of RAR 5 inside [p, end).
struct VintReader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool ok = true;

    // Seven bits per byte, lowest first, with the high bit meaning more bytes follow, e.g. 0x85
    // 0x01 gives 5 + (1 << 7) = 133. Running out of input, or needing more than ten bytes, clears
    // ok and returns 0.
    std::uint64_t Vint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (p >= end) break;
            const std::uint8_t b = *p++;
            // The tenth byte may add only bit 63; any other value bit set there would not fit in
            // 64 bits.
            if (shift == 63 && (b & 0x7E)) break;  // beyond 64 bits
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        ok = false;
        return 0;
    }
    // Once cleared, ok stays false, so callers check it once after a group of reads rather than
    // after each one.
    std::uint32_t Fixed32() {
        if (end - p < 4) {
            ok = false;
            return 0;
        }
        const std::uint32_t v = U32(p);
        p += 4;
        return v;
    }
    std::uint64_t Fixed64() {
        if (end - p < 8) {
            ok = false;
            return 0;
        }
        const std::uint64_t v = U64(p);
        p += 8;
        return v;
    }
    // The view points into the reader's buffer and is valid only as long as that buffer.
    std::string_view Bytes(std::uint64_t n) {
        if (static_cast<std::uint64_t>(end - p) < n) {
            ok = false;
            return {};
        }
        std::string_view s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
        return s;
    }
};

// Converts 100-nanosecond ticks counted from 1601 into seconds counted from 1970; 11644473600 is
// the number of seconds between those two epochs.
std::int64_t FileTimeToUnix(std::uint64_t ft) {
    return static_cast<std::int64_t>(ft / 10000000ULL) - 11644473600LL;
}

}  // namespace

// Also returns None when fewer bytes can be read than a marker needs; Begin tells the two cases
// apart with a second read.
Format MarkerAt(const Source& src, std::int64_t pos) {
    if (const std::uint8_t* p = src(pos, 8); p && std::memcmp(p, kMarker5, 8) == 0) return Format::Rar5;
    if (const std::uint8_t* p = src(pos, 7); p && std::memcmp(p, kMarker4, 7) == 0) return Format::Rar4;
    return Format::None;
}

// Packs local time as a DOS date-time: years since 1980 in bits 25–31, then month, day, hour,
// minute, and seconds halved in bits 0–4. Years outside 1980–2107 give 0. Example: 2001-02-03
// 04:05:06 gives (21<<25)|(2<<21)|(3<<16)|(4<<11)|(5<<5)|3.
std::uint32_t DosTimeOf(std::int64_t unixTime) {
    const time_t t = static_cast<time_t>(unixTime);
    struct tm lt {};
    if (!localtime_r(&t, &lt) || lt.tm_year < 80 || lt.tm_year > 207) return 0;
    return (static_cast<std::uint32_t>(lt.tm_year - 80) << 25) | (static_cast<std::uint32_t>(lt.tm_mon + 1) << 21) |
           (static_cast<std::uint32_t>(lt.tm_mday) << 16) | (static_cast<std::uint32_t>(lt.tm_hour) << 11) |
           (static_cast<std::uint32_t>(lt.tm_min) << 5) | static_cast<std::uint32_t>(lt.tm_sec / 2);
}

// Returns an empty string for an empty packed part. Output stops at 4096 UTF-16 units, or at the
// first NUL when converting; Next4 falls back to the OEM name when the result is empty.
std::string DecodeUnicodeName(std::string_view oemName, std::string_view packed) {
    // The packed form: a high byte shared by runs of characters, then
    // groups of four 2-bit opcodes, each followed by its operands:
    // 0 a low byte (high byte 0), 1 a low byte with the shared high byte,
    // 2 a whole 16-bit character, 3 a run taken from the OEM name (with a
    // correction added to each byte when the run's length has bit 7).
    std::vector<char16_t> out;
    const auto* enc = reinterpret_cast<const std::uint8_t*>(packed.data());
    const std::size_t encSize = packed.size();
    const std::size_t maxOut = 4096;
    std::size_t encPos = 0;
    if (encSize == 0) return {};
    // The first packed byte is the shared high byte used by opcodes 1 and 3.
    const unsigned highByte = enc[encPos++];
    unsigned flags = 0;
    int flagBits = 0;
    // Positions past the OEM name read as 0, which later ends the name at the NUL check.
    auto oemAt = [&](std::size_t i) -> unsigned {
        return i < oemName.size() ? static_cast<unsigned char>(oemName[i]) : 0u;
    };
    while (encPos < encSize && out.size() < maxOut) {
        // A fresh flag byte is loaded once its four 2-bit opcodes are used up; opcodes are taken
        // from the top bits downward.
        if (flagBits == 0) {
            flags = enc[encPos++];
            flagBits = 8;
        }
        switch (flags >> 6) {
            case 0:
                // A missing operand leaves encPos at the end, so the while loop stops.
                if (encPos >= encSize) break;
                out.push_back(static_cast<char16_t>(enc[encPos++]));
                break;
            case 1:
                if (encPos >= encSize) break;
                out.push_back(static_cast<char16_t>(enc[encPos++] + (highByte << 8)));
                break;
            case 2:
                // Opcode 2 needs two bytes; if only one is left, it is dropped and decoding ends.
                if (encPos + 1 >= encSize) {
                    encPos = encSize;
                    break;
                }
                out.push_back(static_cast<char16_t>(enc[encPos] | (enc[encPos + 1] << 8)));
                encPos += 2;
                break;
            case 3: {
                if (encPos >= encSize) break;
                unsigned length = enc[encPos++];
                // Example: length byte 0x83 with correction 0x10 gives a run of 3 + 2 = 5
                // characters. Each is the OEM byte at the same output position plus 0x10, kept to
                // 8 bits, placed under the shared high byte.
                if (length & 0x80) {
                    if (encPos >= encSize) break;
                    const unsigned correction = enc[encPos++];
                    // Run lengths carry an implicit +2, so a stored 0 copies two characters.
                    for (length = (length & 0x7F) + 2; length > 0 && out.size() < maxOut; --length)
                        out.push_back(static_cast<char16_t>(((oemAt(out.size()) + correction) & 0xFF) + (highByte << 8)));
                } else {
                    for (length += 2; length > 0 && out.size() < maxOut; --length)
                        out.push_back(static_cast<char16_t>(oemAt(out.size())));
                }
                break;
            }
        }
        // Shifts the next opcode into the top two bits.
        flags = (flags << 2) & 0xFF;
        flagBits -= 2;
    }
    std::string s;
    for (std::size_t i = 0; i < out.size(); ++i) {
        char32_t c = out[i];
        if (c == 0) break;
        // A high surrogate followed by a low one is combined, e.g. D83D DE00 gives 0x1F600; a lone
        // surrogate of either kind becomes U+FFFD.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (out[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        AppendUtf8(s, c);
    }
    return s;
}

// Next4 maps a stored '0'–'5' to 0–5, and RAR 5 methods are 0–7; only 0–5 have names here.
std::string_view MethodName(std::uint8_t method) {
    static constexpr std::string_view kNames[] = {"Stored", "Fastest", "Fast", "Normal", "Good", "Best"};
    return method < 6 ? kNames[method] : std::string_view("Unknown");
}

// Examples: "a.part09.rar" gives "a.part10.rar", "a.rar" gives "a.r00", "a.r05" gives "a.r06", and
// "a.r99" gives "a.s00".
std::string NextVolumeName(const std::string& current) {
    const std::size_t slash = current.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string name = current;
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    // name.partNN.rar: the number goes up, keeping its width.
    const std::size_t dot = name.rfind('.');
    // Requiring dot > base keeps a dot in a folder name, or one that starts the file name, from
    // counting as an extension.
    if (dot != std::string::npos && dot > base) {
        const std::size_t prev = name.rfind('.', dot - 1);
        // The gap between the two dots must hold "part" plus at least one digit.
        if (prev != std::string::npos && prev >= base && dot - prev > 5) {
            std::string part = name.substr(prev + 1, 4);
            for (char& c : part) c = lower(c);
            bool digits = true;
            for (std::size_t i = prev + 5; i < dot; ++i)
                if (name[i] < '0' || name[i] > '9') digits = false;
            if (part == "part" && digits) {
                std::size_t i = dot;
                // Increments the number with carry from the right. When every digit is 9, they all
                // become 0 and a "1" is inserted in front, e.g. part99 gives part100.
                while (i > prev + 5) {
                    --i;
                    if (name[i] != '9') {
                        ++name[i];
                        return name;
                    }
                    name[i] = '0';
                }
                name.insert(prev + 5, "1");
                return name;
            }
        }
    }
    // x.rar (or x.exe, x) -> x.r00; x.r00 -> x.r01 ... x.r99 -> x.s00.
    std::string ext = dot != std::string::npos && dot > base ? name.substr(dot + 1) : std::string();
    // The case of the extension's first letter decides between ".R00" and ".r00".
    const bool upper = !ext.empty() && ext[0] >= 'A' && ext[0] <= 'Z';
    // Numbered extensions run from r00 to z99.
    if (ext.size() == 3 && (lower(ext[0]) >= 'r' && lower(ext[0]) <= 'z') && ext[1] >= '0' && ext[1] <= '9' &&
        ext[2] >= '0' && ext[2] <= '9') {
        int n = (ext[1] - '0') * 10 + (ext[2] - '0') + 1;
        char letter = ext[0];
        if (n == 100) {
            n = 0;
            ++letter;
        }
        return name.substr(0, dot + 1) + letter + static_cast<char>('0' + n / 10) + static_cast<char>('0' + n % 10);
    }
    // A name without an extension is its own stem, e.g. "x" gives "x.r00".
    const std::string stem = dot != std::string::npos && dot > base ? name.substr(0, dot) : name;
    return stem + (upper ? ".R00" : ".r00");
}

Status Walker::Begin(std::int64_t start, std::string& why) {
    info_ = ArchiveInfo{};
    info_.Start = start;
    info_.Layout = MarkerAt(src_, start);
    if (info_.Layout == Format::Rar5) return Begin5(why);
    if (info_.Layout == Format::Rar4) return Begin4(why);
    why = "no RAR marker";
    // If the bytes are there but form no marker, the result is Bad; if the file is too short to
    // hold one, it is Truncated.
    return src_(start, 7) ? Status::Bad : Status::Truncated;
}

Status Walker::Next(Entry& e, std::string& why) {
    // Once the end block has been seen, every later call returns End without reading.
    if (info_.EndSeen) return Status::End;
    return info_.Layout == Format::Rar5 ? Next5(e, why) : Next4(e, why);
}

// --- RAR 1.5 to 4.x -------------------------------------------------------

Status Walker::Begin4(std::string& why) {
    // The archive header follows the 7-byte marker; its fixed part is a CRC16, the type, the flags
    // and the size.
    const std::int64_t at = info_.Start + 7;
    const std::uint8_t* p = src_(at, 7);
    if (!p) {
        why = "the archive header is cut off";
        return Status::Truncated;
    }
    const std::uint16_t size = U16(p + 5);
    // 13 bytes is the smallest archive header accepted.
    if (p[2] != kMainHead || size < 13) {
        why = "no archive header after the marker";
        return Status::Bad;
    }
    p = src_(at, size);
    if (!p) {
        why = "the archive header is cut off";
        return Status::Truncated;
    }
    const std::uint16_t flags = U16(p + 3);
    // Archives of the oldest versions with a comment in the archive header
    // cover only its fixed part with the CRC.
    const std::uint16_t stored = U16(p);
    // Either check passing is enough: the low 16 bits of CRC-32 taken from the type byte onward,
    // first over the whole header, then over only the 11 bytes after the CRC.
    if ((Crc(p + 2, size - 2) & 0xFFFF) != stored && (Crc(p + 2, 11) & 0xFFFF) != stored) {
        why = "the archive header fails its CRC check";
        return Status::Bad;
    }
    info_.Volume = flags & 0x0001;
    info_.Comment = flags & 0x0002;
    info_.Locked = flags & 0x0004;
    info_.Solid = flags & 0x0008;
    info_.NewNumbering = flags & 0x0010;
    info_.Recovery = flags & 0x0040;
    info_.HeadersEncrypted = flags & 0x0080;
    info_.FirstVolume = flags & 0x0100;
    pos_ = at + size;
    if (info_.HeadersEncrypted) {
        why = "the headers are encrypted";
        return Status::Encrypted;
    }
    return Status::Ok;
}

Status Walker::Next4(Entry& e, std::string& why) {
    for (;;) {
        // Reaching the end of the file without an end block also returns End, but leaves EndSeen
        // false, which Walk relies on.
        if (pos_ >= size_) return Status::End;
        const std::int64_t at = pos_;
        const std::uint8_t* p = src_(at, 7);
        if (!p) {
            why = "a block header is cut off";
            return Status::Truncated;
        }
        const std::uint8_t type = p[2];
        const std::uint16_t flags = U16(p + 3);
        const std::uint16_t size = U16(p + 5);
        // Block types outside 0x72–0x7B are rejected as damage.
        if (size < 7 || type < 0x72 || type > 0x7B) {
            why = "a damaged block header";
            return Status::Bad;
        }
        p = src_(at, size);
        if (!p) {
            why = "a block header is cut off";
            return Status::Truncated;
        }
        std::uint64_t add = 0;
        // Flag 0x8000 adds a 32-bit data size after the fixed part; that many data bytes follow
        // the header.
        if (flags & 0x8000) {
            if (size < 11) {
                why = "a damaged block header";
                return Status::Bad;
            }
            add = U32(p + 7);
        }
        // Only file, sub and end blocks are CRC-checked; the other types are skipped by their size
        // alone.
        const bool checked = type == kFileHead || type == kNewSubHead || type == kEndHead;
        if (checked && (Crc(p + 2, size - 2) & 0xFFFF) != U16(p)) {
            why = "a block header fails its CRC check";
            return Status::Bad;
        }
        if (type == kEndHead) {
            info_.EndSeen = true;
            info_.MoreVolumes = flags & 0x0001;
            // Moves past the end block and any data it has; the EndSeen check in Next stops all
            // further reads.
            pos_ = at + size + static_cast<std::int64_t>(add);
            return Status::End;
        }
        if (type == kCommentHead || type == kMainHead || type == 0x72) {
            pos_ = at + size;
            continue;
        }
        if (type != kFileHead) {
            // Sub-blocks are laid out as file blocks, large sizes included.
            if (type == kNewSubHead && (flags & 0x0100) && size >= 40)
                add |= static_cast<std::uint64_t>(U32(p + 32)) << 32;
            // Capping at INT64_MAX / 2 keeps at + size + add from overflowing int64.
            if (add > static_cast<std::uint64_t>(INT64_MAX / 2)) {
                why = "a block size beyond any file";
                return Status::Bad;
            }
            pos_ = at + size + static_cast<std::int64_t>(add);
            continue;
        }

        // A file block.
        const bool large = flags & 0x0100;
        // Flag 0x0100 adds 8 bytes of high sizes, which moves the name from offset 32 to offset
        // 40.
        const std::size_t nameOff = large ? 40 : 32;
        if (size < nameOff) {
            why = "a file header too short for its fields";
            return Status::Bad;
        }
        const std::uint16_t nameLen = U16(p + 26);
        // The name length at offset 26 must be non-zero and must fit inside the header.
        if (nameOff + nameLen > size || nameLen == 0) {
            why = "a file name that does not fit its header";
            return Status::Bad;
        }
        e = Entry{};
        e.Layout = Format::Rar4;
        e.HeaderPos = at;
        e.Flags = flags;
        e.PackSize = U32(p + 7);
        e.UnpSize = U32(p + 11);
        if (large) {
            std::memcpy(e.HighSize, p + 32, 8);
            e.PackSize |= static_cast<std::uint64_t>(U32(p + 32)) << 32;
            e.UnpSize |= static_cast<std::uint64_t>(U32(p + 36)) << 32;
        }
        e.HostOs = p[15];
        e.Crc = U32(p + 16);
        e.DosTime = U32(p + 20);
        e.UnpVer = p[24];
        // A stored '0'–'5' becomes 0–5; any other byte is kept as it is.
        e.Method = p[25] >= '0' && p[25] <= '5' ? static_cast<std::uint8_t>(p[25] - '0') : p[25];
        e.Attr = U32(p + 28);
        e.SplitBefore = flags & 0x0001;
        e.SplitAfter = flags & 0x0002;
        e.Encrypted = flags & 0x0004;
        e.Solid = flags & 0x0010;
        // Bits 5–7 give 64 KB << n, e.g. n = 2 gives 256 KB. The value 7 gives DictKB 0 and marks
        // a directory further down.
        const unsigned dict = (flags >> 5) & 7;
        e.DictKB = dict == 7 ? 0 : 64u << dict;
        std::string_view raw(reinterpret_cast<const char*>(p + nameOff), nameLen);
        // Flag 0x0200 marks a Unicode name: either UTF-8 alone, or an OEM name, a NUL, then the
        // packed form.
        if (flags & 0x0200) {
            const std::size_t zero = raw.find('\0');
            if (zero == std::string_view::npos) {
                // Later writers store the Unicode name as UTF-8 alone.
                e.Name = std::string(raw);
                // Bytes that are not valid UTF-8 are treated as OEM text.
                e.NameIsOem = !ValidUtf8(e.Name);
            } else {
                e.Name = DecodeUnicodeName(raw.substr(0, zero), raw.substr(zero + 1));
                if (e.Name.empty()) {
                    e.Name = std::string(raw.substr(0, zero));
                    e.NameIsOem = true;
                }
            }
        } else {
            e.Name = std::string(raw);
            // Unix writers store names in the locale's encoding, which is
            // UTF-8 wherever such archives are made today.
            e.NameIsOem = !(e.HostOs == hostUnix && ValidUtf8(e.Name));
        }
        // Every name is cut at its first NUL.
        const std::size_t nul = e.Name.find('\0');
        if (nul != std::string::npos) e.Name.resize(nul);
        // Even archives that say they were made on Unix carry "\" between
        // folders when the writer ran elsewhere.
        Slashes(e.Name);
        // Unix writers mark folders in the mode's file-type bits; other hosts use attribute bit
        // 0x10.
        if (e.HostOs == hostUnix)
            e.Directory = (e.Attr & 0xF000) == 0x4000;
        else
            e.Directory = (e.Attr & 0x10) != 0;
        if ((flags & 0x00E0) == 0x00E0) e.Directory = true;
        e.DataPos = at + size;
        if (e.PackSize > static_cast<std::uint64_t>(INT64_MAX / 2)) {
            why = "a packed size beyond any file";
            return Status::Bad;
        }
        // Next points just past the data, and the next call starts there; Walk compares it with
        // the volume size.
        e.Next = e.DataPos + static_cast<std::int64_t>(e.PackSize);
        pos_ = e.Next;
        return Status::Ok;
    }
}

// --- RAR 5 -----------------------------------------------------------------

namespace {

// The pointers refer to the caller's buffer and remain valid until the next ReadHeader5 into that
// buffer. Fields to ExtraBegin holds the type's own fields, and ExtraBegin to End holds the extra
// area.
struct Raw5 {
    std::int64_t At = 0;
    std::int64_t DataPos = 0;
    std::uint64_t Type = 0;
    std::uint64_t Flags = 0;
    std::uint64_t DataSize = 0;
    const std::uint8_t* Fields = nullptr;  // type-specific fields
    const std::uint8_t* ExtraBegin = nullptr;
    const std::uint8_t* End = nullptr;
};

// Layout: a CRC-32, a vint header size, then that many bytes holding the type, the flags, an
// optional extra-area size, an optional data size, and the fields.
Status ReadHeader5(const Source& src, std::int64_t fileSize, std::int64_t at, std::vector<std::uint8_t>& buf,
                   Raw5& h, std::string& why) {
    const std::int64_t left = fileSize - at;
    // A header needs at least 5 bytes: the CRC and one size byte.
    if (left < 5) {
        why = "a header is cut off";
        return Status::Truncated;
    }
    // Reading at most 7 bytes limits the size vint to 3 bytes. A longer one is Bad, or Truncated
    // when the file has fewer than 7 bytes left.
    const std::size_t peek = left < 7 ? static_cast<std::size_t>(left) : 7;
    const std::uint8_t* p = src(at, peek);
    if (!p) {
        why = "a header is cut off";
        return Status::Truncated;
    }
    VintReader sizeReader{p + 4, p + peek};
    const std::uint64_t hsize = sizeReader.Vint();
    const std::size_t sizeLen = static_cast<std::size_t>(sizeReader.p - (p + 4));
    if (!sizeReader.ok) {
        why = peek < 7 ? "a header is cut off" : "a damaged header size";
        return peek < 7 ? Status::Truncated : Status::Bad;
    }
    if (hsize == 0 || hsize > kMaxHeader5) {
        why = "a damaged header size";
        return Status::Bad;
    }
    // Example: a size byte of 0x0C gives sizeLen 1 and total = 4 + 1 + 12 = 17, so the data starts
    // at at + 17.
    const std::size_t total = 4 + sizeLen + static_cast<std::size_t>(hsize);
    p = src(at, total);
    if (!p) {
        why = "a header is cut off";
        return Status::Truncated;
    }
    // The CRC covers the size field and the header, but not the CRC itself.
    if (Crc(p + 4, total - 4) != U32(p)) {
        why = "a header fails its CRC check";
        return Status::Bad;
    }
    // Raw5's pointers refer to this copy, not to the Source's memory.
    buf.assign(p, p + total);
    VintReader r{buf.data() + 4 + sizeLen, buf.data() + total};
    h.At = at;
    h.Type = r.Vint();
    h.Flags = r.Vint();
    std::uint64_t extra = 0;
    // Flag 0x01 adds an extra-area size and flag 0x02 adds a data-area size, in that order.
    if (h.Flags & 0x01) extra = r.Vint();
    if (h.Flags & 0x02) h.DataSize = r.Vint();
    // The extra area must fit in what is left of the header; the data size is capped so that
    // DataPos + DataSize cannot overflow.
    if (!r.ok || extra > static_cast<std::uint64_t>(r.end - r.p) || h.DataSize > static_cast<std::uint64_t>(INT64_MAX / 2)) {
        why = "a damaged header";
        return Status::Bad;
    }
    h.Fields = r.p;
    h.End = buf.data() + total;
    // The extra area is the tail of the header.
    h.ExtraBegin = h.End - extra;
    h.DataPos = at + static_cast<std::int64_t>(total);
    return Status::Ok;
}

}  // namespace

Status Walker::Begin5(std::string& why) {
    std::vector<std::uint8_t> buf;
    Raw5 h;
    // The archive header follows the 8-byte marker.
    const Status s = ReadHeader5(src_, size_, info_.Start + 8, buf, h, why);
    if (s != Status::Ok) return s;
    info_.NewNumbering = true;
    // An encryption header here means nothing after it can be read without the key.
    if (h.Type == 4) {
        info_.HeadersEncrypted = true;
        why = "the headers are encrypted";
        return Status::Encrypted;
    }
    if (h.Type != 1) {
        why = "no archive header after the marker";
        return Status::Bad;
    }
    VintReader r{h.Fields, h.ExtraBegin};
    const std::uint64_t flags = r.Vint();
    // With flag 0x0002 a volume number follows; it is masked so that it fits in a non-negative
    // int.
    if (flags & 0x0002) info_.VolumeNumber = static_cast<int>(r.Vint() & 0x7FFFFFFF);
    if (!r.ok) {
        why = "a damaged archive header";
        return Status::Bad;
    }
    info_.Volume = flags & 0x0001;
    info_.Solid = flags & 0x0004;
    info_.Recovery = flags & 0x0008;
    info_.Locked = flags & 0x0010;
    // A volume that carries no number is taken as the first of its set.
    info_.FirstVolume = info_.Volume && !(flags & 0x0002);
    // A volume whose number is still negative is given 0.
    if (info_.VolumeNumber < 0 && info_.Volume) info_.VolumeNumber = 0;
    // Skips any data area attached to the archive header.
    pos_ = h.DataPos + static_cast<std::int64_t>(h.DataSize);
    return Status::Ok;
}

Status Walker::Next5(Entry& e, std::string& why) {
    std::vector<std::uint8_t> buf;
    for (;;) {
        if (pos_ >= size_) return Status::End;
        Raw5 h;
        const Status s = ReadHeader5(src_, size_, pos_, buf, h, why);
        if (s != Status::Ok) return s;
        // Computed before the type is checked, so every kind of header is skipped together with
        // its data area.
        const std::int64_t next = h.DataPos + static_cast<std::int64_t>(h.DataSize);
        if (h.Type == 5) {
            VintReader r{h.Fields, h.ExtraBegin};
            const std::uint64_t flags = r.Vint();
            info_.EndSeen = true;
            info_.MoreVolumes = r.ok && (flags & 0x0001);
            pos_ = next;
            return Status::End;
        }
        if (h.Type == 4) {
            info_.HeadersEncrypted = true;
            why = "the headers are encrypted";
            return Status::Encrypted;
        }
        // Any other header type is skipped along with its data.
        if (h.Type != 2) {
            pos_ = next;
            continue;
        }

        VintReader r{h.Fields, h.ExtraBegin};
        // The file fields come in a fixed order: flags, unpacked size, attributes, optional time,
        // optional CRC, compression info, host, name length, then the name.
        const std::uint64_t fileFlags = r.Vint();
        e = Entry{};
        e.Layout = Format::Rar5;
        e.HeaderPos = h.At;
        e.Flags = static_cast<std::uint32_t>(h.Flags);
        e.UnpSize = r.Vint();
        // Flag 0x0008 means the unpacked size is unknown.
        e.UnpSizeKnown = !(fileFlags & 0x0008);
        e.Attr = static_cast<std::uint32_t>(r.Vint());
        if (fileFlags & 0x0002) {
            e.HasUnixTime = true;
            e.UnixTime = r.Fixed32();
        }
        e.HasCrc = fileFlags & 0x0004;
        if (e.HasCrc) e.Crc = r.Fixed32();
        const std::uint64_t comp = r.Vint();
        const std::uint64_t host = r.Vint();
        const std::uint64_t nameLen = r.Vint();
        const std::string_view name = r.Bytes(nameLen);
        // The single ok check covers every read above, including the Fixed32 ones.
        if (!r.ok || nameLen == 0) {
            why = "a damaged file header";
            return Status::Bad;
        }
        e.Name = std::string(name);
        const std::size_t nul = e.Name.find('\0');
        if (nul != std::string::npos) e.Name.resize(nul);
        e.NameIsOem = false;
        e.Directory = fileFlags & 0x0001;
        // Host 1 is Unix; every other value counts as Windows.
        e.HostOs = host == 1 ? hostUnix : hostWin32;
        // Compression info: bits 0–5 version (0 gives 50, anything else gives 70), bit 6 solid,
        // bits 7–9 method, bits 10–13 dictionary.
        e.UnpVer = (comp & 0x3F) == 0 ? 50 : 70;
        e.Solid = comp & 0x40;
        e.Method = static_cast<std::uint8_t>((comp >> 7) & 7);
        // Example: dictionary bits of 3 give 128 << 3 = 1024 KB.
        e.DictKB = 128u << ((comp >> 10) & 15);
        // Split flags come from the common header flags, not from the file flags.
        e.SplitBefore = h.Flags & 0x0008;
        e.SplitAfter = h.Flags & 0x0010;
        e.PackSize = h.DataSize;

        // Extra records: encryption, times, links.
        VintReader x{h.ExtraBegin, h.End};
        // Each record is a vint size followed by a vint type. A malformed size ends the loop, and
        // the entry keeps what was read before it.
        while (x.ok && x.p < x.end) {
            const std::uint64_t recSize = x.Vint();
            if (!x.ok || recSize == 0 || recSize > static_cast<std::uint64_t>(x.end - x.p)) break;
            VintReader rec{x.p, x.p + recSize};
            x.p += recSize;
            const std::uint64_t type = rec.Vint();
            if (type == 0x01) {
                e.Encrypted = true;
                rec.Vint();  // version
                // Checksums turned into MACs by the key are not the data's
                // CRC: without the key nothing can be said of it.
                if (rec.Vint() & 0x0002) e.HasCrc = false;
            } else if (type == 0x03) {
                const std::uint64_t tf = rec.Vint();
                // Bit 1 means a modification time is present, and only that time, which comes
                // first, is read. Bit 0 chooses a 32-bit Unix time over a 64-bit Windows file
                // time.
                if (tf & 0x0002) {
                    if (tf & 0x0001) {
                        const std::uint32_t t = rec.Fixed32();
                        if (rec.ok) {
                            e.HasUnixTime = true;
                            e.UnixTime = t;
                        }
                    } else {
                        const std::uint64_t ft = rec.Fixed64();
                        if (rec.ok) {
                            e.HasUnixTime = true;
                            e.UnixTime = FileTimeToUnix(ft);
                        }
                    }
                }
            } else if (type == 0x05) {
                const std::uint64_t kind = rec.Vint();
                const std::uint64_t lf = rec.Vint();
                const std::uint64_t len = rec.Vint();
                const std::string_view target = rec.Bytes(len);
                // Only kinds 1–5 map onto Link; a link record with any other kind, or a damaged
                // one, is ignored.
                if (rec.ok && kind >= 1 && kind <= 5) {
                    e.LinkType = static_cast<Link>(kind);
                    e.LinkTarget = std::string(target);
                    e.LinkTargetIsDir = lf & 0x0001;
                }
            }
        }
        // The DOS time is derived from the Unix time so both forms are available; it is 0 when the
        // year lies outside the DOS range.
        if (e.HasUnixTime) e.DosTime = DosTimeOf(e.UnixTime);
        e.DataPos = h.DataPos;
        e.Next = next;
        pos_ = next;
        return Status::Ok;
    }
}

}  // namespace kv::rar
