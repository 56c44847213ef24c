/*
 * Parses a cabinet's on-disk records through a ByteSource callback and supplies the naming,
 * compression-code and checksum helpers used by the lister and the writer. ReadCabinet resets the
 * Cabinet and checks the signature and major version. It then walks the optional reserve and set
 * strings and the folder table. Unless only the header is wanted, it reads the file table with one
 * ReadFileEntry call per record. Each count or offset is checked against fileSize before it drives
 * a read or an allocation, and each file's folder index is validated through Cabinet::FolderOf.
 */
#include "formats/cab/cab_format.h"

#include <algorithm>
#include <cstring>

namespace kv::cab {

namespace {

// A zero-terminated string of at most `limit` bytes at pos; false when the
// terminator is not within reach.
bool ReadString(const ByteSource& bytes, std::int64_t fileSize, std::int64_t& pos, std::size_t limit,
                std::string& out) {
    const std::int64_t left = fileSize - pos;
    if (left <= 0) return false;
    // One byte beyond limit is requested so that a name of exactly limit bytes still has its
    // terminator in view. With limit 255, up to 256 bytes are scanned; near the end of the file
    // the span shrinks to what remains.
    const std::size_t span = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(limit) + 1));
    const std::uint8_t* p = bytes(pos, span);
    if (!p) return false;
    const void* z = std::memchr(p, 0, span);
    if (!z) return false;
    const std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - p);
    out.assign(reinterpret_cast<const char*>(p), n);
    // The position moves past the terminator only on success; on any false return pos is left
    // unchanged.
    pos += static_cast<std::int64_t>(n + 1);
    return true;
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

int Cabinet::FolderOf(const FileEntry& f) const {
    // Without folders no index can be valid, so even the continued markers resolve to -1.
    if (Folders.empty()) return -1;
    switch (f.FolderIndex) {
        // A file continued from the previous cabinet lives in the first folder here, and one
        // continued into the next cabinet lives in the last folder.
        case kContinuedFromPrev:
        case kContinuedPrevAndNext:
            return 0;
        case kContinuedToNext:
            return static_cast<int>(Folders.size()) - 1;
        default:
            // FolderIndex 2 gives 2 with three folders and -1 with two.
            return f.FolderIndex < Folders.size() ? f.FolderIndex : -1;
    }
}

ReadResult ReadCabinet(const ByteSource& bytes, std::int64_t fileSize, std::int64_t base, Cabinet& cab,
                       bool headerOnly) {
    // The reset comes first so that nothing from an earlier cabinet survives an early return.
    cab = Cabinet{};
    cab.Base = base;
    // Only the 4-byte signature is checked at first, so a short or foreign file reports NotCabinet
    // rather than Truncated.
    if (base < 0 || fileSize - base < 4) return ReadResult::NotCabinet;
    const std::uint8_t* h = bytes(base, 4);
    if (!h || std::memcmp(h, "MSCF", 4) != 0) return ReadResult::NotCabinet;
    h = bytes(base, kHeaderSize);
    if (!h) return ReadResult::Truncated;
    cab.CabinetSize = Get32(h + 8);
    cab.FilesOffset = Get32(h + 16);
    cab.VersionMinor = h[24];
    cab.VersionMajor = h[25];
    cab.FolderCount = Get16(h + 26);
    cab.FileCount = Get16(h + 28);
    cab.Flags = Get16(h + 30);
    cab.SetId = Get16(h + 32);
    cab.Index = Get16(h + 34);
    // Only major version 1 is accepted; the minor version is stored but not checked.
    if (cab.VersionMajor != 1) return ReadResult::Corrupt;
    std::int64_t pos = base + static_cast<std::int64_t>(kHeaderSize);
    if (cab.Flags & kHdrReserve) {
        const std::uint8_t* r = bytes(pos, 4);
        if (!r) return ReadResult::Truncated;
        cab.HeaderReserve = Get16(r);
        cab.FolderReserve = r[2];
        cab.DataReserve = r[3];
        if (cab.HeaderReserve > 60000) return ReadResult::Corrupt;
        // The reserve block is 4 bytes of sizes followed by HeaderReserve bytes that are skipped
        // unread; the 60000 cap bounds that skip.
        pos += 4 + cab.HeaderReserve;
    }
    // The previous-cabinet pair comes before the next-cabinet pair, and each pair is the cabinet
    // name followed by the disk name.
    if (cab.Flags & kHdrPrevCabinet) {
        if (!ReadString(bytes, fileSize, pos, kMaxSetString, cab.PrevCabinet) ||
            !ReadString(bytes, fileSize, pos, kMaxSetString, cab.PrevDisk))
            return ReadResult::Truncated;
    }
    if (cab.Flags & kHdrNextCabinet) {
        if (!ReadString(bytes, fileSize, pos, kMaxSetString, cab.NextCabinet) ||
            !ReadString(bytes, fileSize, pos, kMaxSetString, cab.NextDisk))
            return ReadResult::Truncated;
    }
    if (cab.FolderCount == 0) return ReadResult::Corrupt;
    // Each folder record carries FolderReserve extra bytes after its 8 fixed ones. With a reserve
    // of 4, records lie 12 bytes apart, but only the first 8 bytes of each are read.
    const std::size_t folderRecord = kFolderSize + cab.FolderReserve;
    // The whole table is checked against the file before reserve, so a huge FolderCount cannot
    // force a large allocation.
    if (pos + static_cast<std::int64_t>(folderRecord) * cab.FolderCount > fileSize) return ReadResult::Truncated;
    cab.Folders.reserve(cab.FolderCount);
    for (int i = 0; i < cab.FolderCount; ++i) {
        const std::uint8_t* f = bytes(pos, kFolderSize);
        if (!f) return ReadResult::Truncated;
        cab.Folders.push_back({Get32(f), Get16(f + 4), Get16(f + 6)});
        pos += static_cast<std::int64_t>(folderRecord);
    }
    // With headerOnly, Files stays empty and the file records are left for the caller.
    if (headerOnly) return ReadResult::Ok;
    pos = base + cab.FilesOffset;
    // Every record takes at least 18 bytes: a count that cannot fit in the
    // file is a lie, not a reason to reserve room for it.
    if (pos >= fileSize) return cab.FileCount ? ReadResult::Truncated : ReadResult::Ok;
    // With 100 bytes left, the reserve is capped at 100 / 18 + 1 = 6 entries, whatever FileCount
    // claims.
    cab.Files.reserve(std::min<std::int64_t>(cab.FileCount, (fileSize - pos) / (kFileSize + 2) + 1));
    for (int i = 0; i < cab.FileCount; ++i) {
        FileEntry f;
        std::size_t len = 0;
        if (!ReadFileEntry(bytes, fileSize, pos, f, len)) return ReadResult::Truncated;
        // One entry whose folder index names no folder makes the whole cabinet Corrupt, so every
        // entry kept in Files has a valid folder.
        if (cab.FolderOf(f) < 0) return ReadResult::Corrupt;
        cab.Files.push_back(std::move(f));
        pos += static_cast<std::int64_t>(len);
    }
    return ReadResult::Ok;
}

bool ReadFileEntry(const ByteSource& bytes, std::int64_t fileSize, std::int64_t pos, FileEntry& f,
                   std::size_t& recordLength) {
    // pos is taken by value; the caller advances by recordLength. For the name "a.txt",
    // recordLength is 16 + 5 + 1 = 22.
    const std::uint8_t* p = bytes(pos, kFileSize);
    if (!p) return false;
    f.Size = Get32(p);
    f.FolderOffset = Get32(p + 4);
    f.FolderIndex = Get16(p + 8);
    f.Date = Get16(p + 10);
    f.Time = Get16(p + 12);
    f.Attribs = Get16(p + 14);
    f.HeaderPos = pos;
    std::int64_t at = pos + static_cast<std::int64_t>(kFileSize);
    if (!ReadString(bytes, fileSize, at, kMaxName, f.RawName) || f.RawName.empty()) return false;
    recordLength = static_cast<std::size_t>(at - pos);
    return true;
}

std::string MethodName(std::uint16_t compType) {
    // Only the low four bits choose the name, so window bits above them never change it: 0x1503
    // gives "Lzx".
    switch (compType & kCompMask) {
        case kCompNone: return "Stored";
        case kCompMsZip: return "MsZIP";
        case kCompQuantum: return "Quantum";
        case kCompLzx: return "Lzx";
        default: return "Lzx" + std::to_string(compType & kCompMask);
    }
}

std::string DisplayName(const std::string& raw, std::uint16_t attribs, bool translateOem, OemCodePage cp) {
    std::string name;
    bool ascii = true;
    for (unsigned char c : raw)
        if (c >= 0x80) ascii = false;
    // Pure ASCII passes as is. The UTF-8 attribute is honoured only when the bytes really are
    // valid UTF-8; otherwise the OEM path or the byte-wise path is used.
    if (ascii || ((attribs & kAttrUtf8Name) && IsValidUtf8(raw))) {
        name = raw;
    } else if (translateOem) {
        name = OemToUtf8(raw, cp);
    } else {
        // As stored, one character per byte.
        for (unsigned char ch : raw) {
            if (ch < 0x80) {
                name += static_cast<char>(ch);
            } else {
                // Each byte from 0x80 up becomes the two-byte UTF-8 form of the same code point:
                // 0xE9 gives 0xC3 0xA9.
                name += static_cast<char>(0xC0 | (ch >> 6));
                name += static_cast<char>(0x80 | (ch & 0x3F));
            }
        }
    }
    // Backslash separators become slashes after every branch.
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

std::uint16_t CompressionCode(TCompressMethod method, int lzxLevel, int quantumType, int quantumLevel,
                              int quantumMemory) {
    switch (method) {
        case cmStore: return kCompNone;
        case cmMsZip: return kCompMsZip;
        // The LZX window exponent goes into the high byte, clamped to 15..21. An lzxLevel of 21
        // gives 3 | 0x1500 = 0x1503, and 30 gives the same value.
        case cmLzx: return static_cast<std::uint16_t>(kCompLzx | (Clamp(lzxLevel, 15, 21) << 8));
        case cmQuantum: {
            // The type word of a Quantum request: 0 store, 1 MSZIP, 3 LZX.
            static constexpr int kT[] = {0, 1, 3};
            // quantumType is clamped before indexing, so an input of 5 selects the last entry, 3.
            const int t = kT[Clamp(quantumType, 0, 2)];
            // Type 1, level 4 and memory 21 give 1 | 0x40 | 0x1500 = 0x1541.
            return static_cast<std::uint16_t>(t | (Clamp(quantumLevel, 1, 7) << 4) | (Clamp(quantumMemory, 10, 21) << 8));
        }
        default: return kCompNone;
    }
}

std::uint32_t Checksum(const std::uint8_t* data, std::size_t n, std::uint32_t seed) {
    std::uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        wide ^= w;
    }
    // Eight bytes are combined per step, and the two 32-bit halves are then folded onto the seed.
    std::uint32_t sum = seed ^ static_cast<std::uint32_t>(wide) ^ static_cast<std::uint32_t>(wide >> 32);
    if (i + 4 <= n) {
        sum ^= Get32(data + i);
        i += 4;
    }
    std::uint32_t tail = 0;
    switch (n - i) {
        // The fallthrough builds the tail with its first byte highest: bytes a, b, c give a << 16
        // | b << 8 | c.
        case 3: tail |= std::uint32_t{data[i++]} << 16; [[fallthrough]];
        case 2: tail |= std::uint32_t{data[i++]} << 8; [[fallthrough]];
        case 1: tail |= data[i++]; break;
        default: break;
    }
    return sum ^ tail;
}

std::uint32_t BlockChecksum(const std::uint8_t* data, std::uint16_t compressedSize, std::uint16_t uncompressedSize) {
    std::uint8_t sizes[4];
    Put16(sizes, compressedSize);
    Put16(sizes + 2, uncompressedSize);
    // The data is summed first with seed 0. That sum then seeds the checksum of the four size
    // bytes: compressed size, then uncompressed size.
    return Checksum(sizes, 4, Checksum(data, compressedSize, 0));
}

}  // namespace kv::cab
