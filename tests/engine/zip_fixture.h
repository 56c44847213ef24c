// Builds small stored ZIP archives in memory for the engine tests, so each
// test shows the exact bytes it reads.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// One entry as BuildZip writes it: the data are always stored uncompressed, so both size fields
// equal data.size(), and every field except externalAttr, comment and versionMadeBy goes into both
// the local and the central header.
struct ZipEntrySpec {
    std::string name;
    std::string data;
    std::uint16_t flags = 0;
    std::uint32_t dosDate = 0x58A16C83;  // 2024-05-01 13:36:06
    // Written only to the central record; 0x20 is the DOS archive bit, and the tests pass 0x10 to
    // mark a folder.
    std::uint32_t externalAttr = 0x20;
    std::string extra;    // central and local
    std::string comment;  // central only
    std::uint16_t versionMadeBy = 20;  // host in the high byte (0 = DOS)
};

// Little-endian, low byte first, and bits above 16 are dropped, so 0x12345 writes 0x45 then 0x23.
inline void Put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& s, std::uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

struct BuiltZip {
    std::string bytes;
    // Offsets into bytes, prefix included: where the central directory starts, where the end
    // record starts, and where each entry's local header starts in entry order, so tests can cut
    // or damage exact positions.
    std::int64_t centralOffset = 0;
    std::int64_t endOffset = 0;
    std::vector<std::int64_t> localOffsets;
};

// Stored entries, then the central directory and a 22-byte end record.
// prefix goes in front (a stub or junk); recorded offsets count it.
inline BuiltZip BuildZip(const std::vector<ZipEntrySpec>& entries, const std::string& prefix = {},
                         const std::string& archiveComment = {}) {
    BuiltZip z;
    std::string& s = z.bytes;
    s = prefix;
    std::string central;
    for (const auto& e : entries) {
        const auto crc = static_cast<std::uint32_t>(
            ::crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        // Taken before the header is written, so it points at the signature; it is later written
        // as a 32-bit field.
        const auto local = static_cast<std::uint32_t>(s.size());
        z.localOffsets.push_back(local);
        Put32(s, 0x04034B50);
        Put16(s, 20);
        Put16(s, e.flags);
        // Method 0 means stored, which is why the compressed and uncompressed sizes below are the
        // same value.
        Put16(s, 0);
        Put32(s, e.dosDate);
        Put32(s, crc);
        Put32(s, static_cast<std::uint32_t>(e.data.size()));
        Put32(s, static_cast<std::uint32_t>(e.data.size()));
        Put16(s, static_cast<std::uint32_t>(e.name.size()));
        Put16(s, static_cast<std::uint32_t>(e.extra.size()));
        s += e.name + e.extra + e.data;

        Put32(central, 0x02014B50);
        Put16(central, e.versionMadeBy);
        Put16(central, 20);
        Put16(central, e.flags);
        Put16(central, 0);
        Put32(central, e.dosDate);
        Put32(central, crc);
        Put32(central, static_cast<std::uint32_t>(e.data.size()));
        Put32(central, static_cast<std::uint32_t>(e.data.size()));
        Put16(central, static_cast<std::uint32_t>(e.name.size()));
        Put16(central, static_cast<std::uint32_t>(e.extra.size()));
        Put16(central, static_cast<std::uint32_t>(e.comment.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, e.externalAttr);
        Put32(central, local);
        central += e.name + e.extra + e.comment;
    }
    z.centralOffset = static_cast<std::int64_t>(s.size());
    s += central;
    // endOffset marks the start of the fixed 22-byte record; the archive comment follows it, so
    // endOffset never points into the comment.
    z.endOffset = static_cast<std::int64_t>(s.size());
    Put32(s, 0x06054B50);
    Put16(s, 0);
    Put16(s, 0);
    Put16(s, static_cast<std::uint32_t>(entries.size()));
    Put16(s, static_cast<std::uint32_t>(entries.size()));
    Put32(s, static_cast<std::uint32_t>(central.size()));
    Put32(s, static_cast<std::uint32_t>(z.centralOffset));
    Put16(s, static_cast<std::uint32_t>(archiveComment.size()));
    s += archiveComment;
    return z;
}

}  // namespace kvtest
