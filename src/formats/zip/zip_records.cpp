/*
 * Translates ZIP records between their little-endian byte layouts and the structs of
 * zip_records.h. ClassifySignature is the gate for every parser: it maps the four signature bytes
 * to a record kind plus encrypted and large variant bits. Each Parse function first rejects a
 * buffer that is too short or of another kind, then reads fixed offsets. The Write functions
 * mirror the parsers, choosing the signature variant from the struct and clamping values that do
 * not fit the end record. WalkExtraField widens sizes in place, so callers fill EntrySizes from
 * the header's 32-bit fields before walking.
 */
#include "formats/zip/zip_records.h"

#include <algorithm>

namespace kv::zip {

// Reads p[0..3] without a length, so the caller must hold at least 4 bytes; the parsers check n
// against the record size first, which covers this. Anything unmatched leaves Kind as None.
SigInfo ClassifySignature(const std::uint8_t* p) {
    SigInfo s;
    // The second byte selects the plain or encrypted variant; the last two select the record type.
    if (p[0] != 'P') return s;
    const std::uint8_t v = p[1], a = p[2], b = p[3];
    if (a == 3 && b == 4) {
        if (v == 'K' || v == 'M') s.Kind = SigKind::Local;
        else if (v == 'L' || v == 'N') s.Kind = SigKind::Local, s.Encrypted = true;
    } else if (a == 1 && b == 2) {
        if (v == 'K' || v == 'M') s.Kind = SigKind::Central;
        else if (v == 'L' || v == 'N') s.Kind = SigKind::Central, s.Encrypted = true;
    } else if (a == 5 && b == 6) {
        // End records have four variants, e.g. "P\" 5 6 is both large and encrypted.
        switch (v) {
            case 'K': s.Kind = SigKind::End; break;
            case '[': s.Kind = SigKind::End, s.Large = true; break;
            case 'L': s.Kind = SigKind::End, s.Encrypted = true; break;
            case '\\': s.Kind = SigKind::End, s.Large = true, s.Encrypted = true; break;
            default: break;
        }
    } else if (v == 'K') {
        if (a == 6 && b == 7) s.Kind = SigKind::Zip64Locator;
        else if (a == 6 && b == 6) s.Kind = SigKind::Zip64End;
        else if (a == 7 && b == 8) s.Kind = SigKind::SplitMarker;
    }
    return s;
}

bool ParseLocalHeader(const std::uint8_t* p, std::size_t n, LocalHeader& h) {
    if (n < kLocalHeaderSize) return false;
    const SigInfo s = ClassifySignature(p);
    if (s.Kind != SigKind::Local) return false;
    h.HeaderEncrypted = s.Encrypted;
    h.VersionNeeded = Get16(p + 4);
    h.Flags = Get16(p + 6);
    h.Method = Get16(p + 8);
    h.DosDate = Get32(p + 10);
    h.Crc = Get32(p + 14);
    h.CompressedSize = Get32(p + 18);
    h.UncompressedSize = Get32(p + 22);
    h.NameLength = Get16(p + 26);
    h.ExtraLength = Get16(p + 28);
    return true;
}

bool ParseCentralHeader(const std::uint8_t* p, std::size_t n, CentralHeader& h) {
    if (n < kCentralHeaderSize) return false;
    const SigInfo s = ClassifySignature(p);
    if (s.Kind != SigKind::Central) return false;
    h.HeaderEncrypted = s.Encrypted;
    h.VersionMadeBy = Get16(p + 4);
    h.VersionNeeded = Get16(p + 6);
    h.Flags = Get16(p + 8);
    h.Method = Get16(p + 10);
    h.DosDate = Get32(p + 12);
    h.Crc = Get32(p + 16);
    h.CompressedSize = Get32(p + 20);
    h.UncompressedSize = Get32(p + 24);
    h.NameLength = Get16(p + 28);
    h.ExtraLength = Get16(p + 30);
    h.CommentLength = Get16(p + 32);
    h.DiskStart = Get16(p + 34);
    h.InternalAttr = Get16(p + 36);
    h.ExternalAttr = Get32(p + 38);
    h.LocalOffset = Get32(p + 42);
    return true;
}

bool ParseEndRecord(const std::uint8_t* p, std::size_t n, EndRecord& e) {
    if (n < kEndRecordSize) return false;
    const SigInfo s = ClassifySignature(p);
    if (s.Kind != SigKind::End) return false;
    // A "P[" record in a 22-byte buffer fails here rather than reading offsets 22..25.
    if (s.Large && n < kLargeEndRecordSize) return false;
    e.Large = s.Large;
    e.Encrypted = s.Encrypted;
    e.ThisDisk = Get16(p + 4);
    e.CentralDisk = Get16(p + 6);
    e.EntriesThisDisk = Get16(p + 8);
    e.TotalEntries = Get16(p + 10);
    e.CentralSize = Get32(p + 12);
    // The 8-byte offset at 16 moves the comment length from offset 20 to 24.
    if (s.Large) {
        e.CentralOffset = Get64(p + 16);
        e.CommentLength = Get16(p + 24);
    } else {
        e.CentralOffset = Get32(p + 16);
        e.CommentLength = Get16(p + 20);
    }
    return true;
}

bool ParseZip64Locator(const std::uint8_t* p, std::size_t n, Zip64Locator& l) {
    if (n < kZip64LocatorSize || ClassifySignature(p).Kind != SigKind::Zip64Locator) return false;
    l.Disk = Get32(p + 4);
    l.EndOffset = Get64(p + 8);
    l.TotalDisks = Get32(p + 16);
    return true;
}

bool ParseZip64End(const std::uint8_t* p, std::size_t n, Zip64End& e) {
    if (n < kZip64EndSize || ClassifySignature(p).Kind != SigKind::Zip64End) return false;
    e.RecordSize = Get64(p + 4);
    e.VersionMadeBy = Get16(p + 12);
    e.VersionNeeded = Get16(p + 14);
    e.Disk = Get32(p + 16);
    e.CentralDisk = Get32(p + 20);
    e.EntriesThisDisk = Get64(p + 24);
    e.TotalEntries = Get64(p + 32);
    e.CentralSize = Get64(p + 40);
    e.CentralOffset = Get64(p + 48);
    return true;
}

namespace {

void PutSig(std::uint8_t* p, std::uint8_t variant, std::uint8_t a, std::uint8_t b) {
    p[0] = 'P';
    p[1] = variant;
    p[2] = a;
    p[3] = b;
}

// Oversized values become the all-ones placeholder, e.g. 70000 entries are written as 0xFFFF and a
// 5 GiB offset as 0xFFFFFFFF.
std::uint16_t Clamp16(std::uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v); }
std::uint32_t Clamp32(std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

void WriteLocalHeader(const LocalHeader& h, std::uint8_t* p) {
    // Only 'L' or 'K' is written; 'M' and 'N' are accepted by ClassifySignature but never
    // produced.
    PutSig(p, h.HeaderEncrypted ? 'L' : 'K', 3, 4);
    Put16(p + 4, h.VersionNeeded);
    Put16(p + 6, h.Flags);
    Put16(p + 8, h.Method);
    Put32(p + 10, h.DosDate);
    Put32(p + 14, h.Crc);
    Put32(p + 18, h.CompressedSize);
    Put32(p + 22, h.UncompressedSize);
    Put16(p + 26, h.NameLength);
    Put16(p + 28, h.ExtraLength);
}

void WriteCentralHeader(const CentralHeader& h, std::uint8_t* p) {
    PutSig(p, h.HeaderEncrypted ? 'L' : 'K', 1, 2);
    Put16(p + 4, h.VersionMadeBy);
    Put16(p + 6, h.VersionNeeded);
    Put16(p + 8, h.Flags);
    Put16(p + 10, h.Method);
    Put32(p + 12, h.DosDate);
    Put32(p + 16, h.Crc);
    Put32(p + 20, h.CompressedSize);
    Put32(p + 24, h.UncompressedSize);
    Put16(p + 28, h.NameLength);
    Put16(p + 30, h.ExtraLength);
    Put16(p + 32, h.CommentLength);
    Put16(p + 34, h.DiskStart);
    Put16(p + 36, h.InternalAttr);
    Put32(p + 38, h.ExternalAttr);
    Put32(p + 42, h.LocalOffset);
}

void WriteEndRecord(const EndRecord& e, std::uint8_t* p) {
    // Always the plain "PK" variant; e.Encrypted and e.Large are not consulted.
    PutSig(p, 'K', 5, 6);
    Put16(p + 4, e.ThisDisk);
    Put16(p + 6, e.CentralDisk);
    Put16(p + 8, Clamp16(e.EntriesThisDisk));
    Put16(p + 10, Clamp16(e.TotalEntries));
    Put32(p + 12, Clamp32(e.CentralSize));
    Put32(p + 16, Clamp32(e.CentralOffset));
    Put16(p + 20, e.CommentLength);
}

void WriteLargeEndRecord(const EndRecord& e, std::uint8_t* p) {
    PutSig(p, '[', 5, 6);
    Put16(p + 4, e.ThisDisk);
    Put16(p + 6, e.CentralDisk);
    Put16(p + 8, Clamp16(e.EntriesThisDisk));
    Put16(p + 10, Clamp16(e.TotalEntries));
    Put32(p + 12, Clamp32(e.CentralSize));
    // Written at full 64 bits, so unlike WriteEndRecord the offset is not clamped.
    Put64(p + 16, e.CentralOffset);
    Put16(p + 24, e.CommentLength);
}

void WriteZip64Locator(const Zip64Locator& l, std::uint8_t* p) {
    PutSig(p, 'K', 6, 7);
    Put32(p + 4, l.Disk);
    Put64(p + 8, l.EndOffset);
    Put32(p + 16, l.TotalDisks);
}

void WriteZip64End(const Zip64End& e, std::uint8_t* p) {
    PutSig(p, 'K', 6, 6);
    Put64(p + 4, e.RecordSize);
    Put16(p + 12, e.VersionMadeBy);
    Put16(p + 14, e.VersionNeeded);
    Put32(p + 16, e.Disk);
    Put32(p + 20, e.CentralDisk);
    Put64(p + 24, e.EntriesThisDisk);
    Put64(p + 32, e.TotalEntries);
    Put64(p + 40, e.CentralSize);
    Put64(p + 48, e.CentralOffset);
}

// Stores only bits 32..47 of each size; the low 32 bits belong in the header's own fields. E.g.
// compressed 0x1_2345_6789 puts 1 here.
void WriteLargeFileExtraLocal(std::uint64_t compressed, std::uint64_t uncompressed, std::uint8_t* p) {
    Put16(p, kExtraLargeFile);
    Put16(p + 2, 4);
    Put16(p + 4, static_cast<std::uint16_t>(compressed >> 32));
    Put16(p + 6, static_cast<std::uint16_t>(uncompressed >> 32));
}

void WriteLargeFileExtraCentral(std::uint64_t compressed, std::uint64_t uncompressed, std::uint64_t localOffset,
                                std::uint8_t* p) {
    Put16(p, kExtraLargeFile);
    Put16(p + 2, 6);
    Put16(p + 4, static_cast<std::uint16_t>(compressed >> 32));
    Put16(p + 6, static_cast<std::uint16_t>(uncompressed >> 32));
    // The high word of the offset, the same quantity the reader restores.
    // (A quotient by 0xFFFFFFFF would differ from it near multiples of 4 GiB
    // and send the reader to the wrong place.)
    Put16(p + 8, static_cast<std::uint16_t>(localOffset >> 32));
}

ExtraInfo WalkExtraField(const std::uint8_t* p, std::size_t n, bool central, EntrySizes& sizes) {
    ExtraInfo x;
    std::size_t pos = 0;
    // pos advances only past fields proven to fit, so pos never exceeds n and n - pos cannot wrap.
    while (n - pos >= 4) {
        const std::uint16_t id = Get16(p + pos);
        const std::size_t len = Get16(p + pos + 2);
        // Fields already walked stay applied to sizes when the walk stops here.
        if (len > n - pos - 4) break;
        const std::uint8_t* d = p + pos + 4;
        switch (id) {
            case kExtraZip64: {
                x.HasZip64 = true;
                std::size_t k = 0;
                // take replaces a field only when its low 32 bits are 0xFFFFFFFF and 8 bytes
                // remain; a non-placeholder field consumes nothing. E.g. uncompressed 0xFFFFFFFF
                // and compressed 1000: only the first 8 bytes are read, into UncompressedSize.
                auto take = [&](std::uint64_t& field) {
                    if ((field & 0xFFFFFFFFu) != 0xFFFFFFFFu || len - k < 8) return;
                    field = Get64(d + k);
                    k += 8;
                };
                take(sizes.UncompressedSize);
                take(sizes.CompressedSize);
                // The offset is read from a local extra only when central is set; local headers
                // carry none.
                if (central) take(sizes.LocalOffset);
                break;
            }
            case kExtraLargeFile:
                if (len >= 4) {
                    x.HasLargeFile = true;
                    // Keeps the header's low 32 bits and replaces bits 32..47; e.g. header 0x10
                    // with high word 2 gives 0x2_0000_0010. A prior ZIP64 value's high bits are
                    // overwritten.
                    sizes.CompressedSize = (sizes.CompressedSize & 0xFFFFFFFFu) | (std::uint64_t{Get16(d)} << 32);
                    sizes.UncompressedSize = (sizes.UncompressedSize & 0xFFFFFFFFu) | (std::uint64_t{Get16(d + 2)} << 32);
                    // A 4-byte field in a central header leaves the offset's 32-bit value
                    // unchanged.
                    if (central && len >= 6)
                        sizes.LocalOffset = (sizes.LocalOffset & 0xFFFFFFFFu) | (std::uint64_t{Get16(d + 4)} << 32);
                }
                break;
            case kExtraStrong:
                x.HasStrong = true;
                break;
            case kExtraAes:
                // Layout: vendor version (2), vendor id (2), strength (1), inner method (2), 7
                // bytes in all; shorter fields are ignored.
                if (len >= 7) {
                    x.HasAes = true;
                    x.AesVendorVersion = Get16(d);
                    x.AesVendorId = Get16(d + 2);
                    x.AesStrength = d[4];
                    x.AesMethod = Get16(d + 5);
                }
                break;
            case kExtraUnicodePath:
                // Byte 0 is the version, 1..4 the CRC of the raw name, the rest the UTF-8 path;
                // other versions are skipped while the walk goes on.
                if (len >= 5 && d[0] == 1) {
                    x.HasUnicodePath = true;
                    x.UnicodePathNameCrc = Get32(d + 1);
                    x.UnicodePath.assign(reinterpret_cast<const char*>(d + 5), len - 5);
                }
                break;
            default:
                break;
        }
        // Set for every complete field, unknown ids included, so it names the last field before
        // the walk ended.
        x.LastId = id;
        pos += 4 + len;
    }
    return x;
}

}  // namespace kv::zip
