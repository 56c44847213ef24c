// Builds small ZIP archives byte by byte with the engine's own serialisers,
// so each test states exactly the layout it needs (stubs in front, ZIP64
// records, header encryption, comments) without an external program.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/crc32.h"
#include "engine/stream32.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_records.h"

namespace kvtest::zipfix {

// One archive member as Build writes it: the same name, flags, CRC and sizes go into both its
// local and its central record, while each record gets its own extra field and only the central
// one gets the comment.
struct Entry {
    Entry() = default;
    Entry(std::string n, std::string d = {}, std::string le = {}, std::string ce = {}, std::string c = {},
          std::uint16_t f = 0, std::int64_t plainCrc = -1)
        : name(std::move(n)), data(std::move(d)), localExtra(std::move(le)), centralExtra(std::move(ce)),
          comment(std::move(c)), flags(f), crc(plainCrc) {}
    std::string name;
    std::string data;            // stored as is (method 0)
    std::string localExtra;
    std::string centralExtra;
    std::string comment;
    std::uint16_t flags = 0;
    // A negative value makes Build compute the CRC over data exactly as stored. Any value from
    // zero up is written unchanged, so a test can give the CRC of the plain text when data carries
    // a 12-byte cipher header.
    std::int64_t crc = -1;       // CRC of the plain data when data is enciphered
};

struct Options {
    std::string prefix;          // bytes glued in front
    // When false, offsets are counted from the first byte after the prefix. So with a 100-byte
    // prefix, the first local header is recorded at 0 rather than 100.
    bool rewriteOffsets = false; // offsets count the prefix (a proper SFX)
    bool encryptHeaders = false; // "PL" local/central records and end record
    bool zip64 = false;          // 0xFFFF.. end record with ZIP64 records in front
    bool largeEnd = false;       // "P[" 26-byte end record
    std::string archiveComment;

    Options& Prefix(std::string p) { prefix = std::move(p); return *this; }
    Options& RewriteOffsets() { rewriteOffsets = true; return *this; }
    Options& EncryptHeaders() { encryptHeaders = true; return *this; }
    Options& Zip64() { zip64 = true; return *this; }
    Options& LargeEnd() { largeEnd = true; return *this; }
    Options& Comment(std::string c) { archiveComment = std::move(c); return *this; }
};

inline void Append(std::string& out, const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); }

// Writes every local record with its data, then the central directory, then optional ZIP64
// records, then one end record, then the archive comment. Each record is written as bytes first
// and enciphered afterwards, so the writers never see ciphered data.
inline std::string Build(const std::vector<Entry>& entries, const Options& o = {}) {
    using namespace kv::zip;
    std::string out = o.prefix;
    // base is added to every offset measured past the prefix. It turns positions after the prefix
    // into either archive-relative or file-relative offsets.
    const std::uint32_t base = o.rewriteOffsets ? static_cast<std::uint32_t>(o.prefix.size()) : 0;
    std::vector<std::uint32_t> offsets;
    for (const auto& e : entries) {
        // Recorded before the header is appended, so the central record can point back at this
        // entry's local header.
        offsets.push_back(static_cast<std::uint32_t>(out.size() - o.prefix.size()) + base);
        LocalHeader h;
        h.HeaderEncrypted = o.encryptHeaders;
        h.Flags = e.flags;
        h.DosDate = 0x58224862;
        h.Crc = e.crc >= 0 ? static_cast<std::uint32_t>(e.crc) : kv::Crc32(e.data.data(), e.data.size());
        h.CompressedSize = static_cast<std::uint32_t>(e.data.size());
        // Flag bit 0 means data begins with a 12-byte cipher header. For example, 40 stored bytes
        // give an uncompressed size of 28.
        h.UncompressedSize = static_cast<std::uint32_t>(e.data.size() - (e.flags & 1 ? 12 : 0));
        h.NameLength = static_cast<std::uint16_t>(e.name.size());
        h.ExtraLength = static_cast<std::uint16_t>(e.localExtra.size());
        std::uint8_t rec[kLocalHeaderSize];
        WriteLocalHeader(h, rec);
        // The name is copied because EncipherHeaderRecord changes it in place together with the
        // record, and the entry must stay untouched for its central record.
        std::string name = e.name;
        if (o.encryptHeaders)
            EncipherHeaderRecord(rec, sizeof rec, reinterpret_cast<std::uint8_t*>(name.data()), name.size());
        Append(out, rec, sizeof rec);
        out += name + e.localExtra + e.data;
    }
    // cdStart is measured the same way as the local offsets. cdPos is the plain position in out,
    // used only to measure the directory's length.
    const std::uint64_t cdStart = out.size() - o.prefix.size() + base;
    const std::size_t cdPos = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        CentralHeader h;
        h.HeaderEncrypted = o.encryptHeaders;
        h.Flags = e.flags;
        h.DosDate = 0x58224862;
        h.Crc = e.crc >= 0 ? static_cast<std::uint32_t>(e.crc) : kv::Crc32(e.data.data(), e.data.size());
        h.CompressedSize = static_cast<std::uint32_t>(e.data.size());
        h.UncompressedSize = static_cast<std::uint32_t>(e.data.size() - (e.flags & 1 ? 12 : 0));
        h.NameLength = static_cast<std::uint16_t>(e.name.size());
        h.ExtraLength = static_cast<std::uint16_t>(e.centralExtra.size());
        h.CommentLength = static_cast<std::uint16_t>(e.comment.size());
        h.ExternalAttr = 0x20;
        h.LocalOffset = offsets[i];
        std::uint8_t rec[kCentralHeaderSize];
        WriteCentralHeader(h, rec);
        std::string name = e.name;
        if (o.encryptHeaders)
            EncipherHeaderRecord(rec, sizeof rec, reinterpret_cast<std::uint8_t*>(name.data()), name.size());
        Append(out, rec, sizeof rec);
        out += name + e.centralExtra + e.comment;
    }
    const std::uint64_t cdSize = out.size() - cdPos;
    EndRecord end;
    end.EntriesThisDisk = end.TotalEntries = entries.size();
    end.CentralSize = cdSize;
    end.CentralOffset = cdStart;
    end.CommentLength = static_cast<std::uint16_t>(o.archiveComment.size());
    // The ZIP64 end record and its locator go between the central directory and the end record.
    // The locator points at the ZIP64 record's own offset. The classic fields are then saturated,
    // so a reader must take counts, size and offset from the ZIP64 record.
    if (o.zip64) {
        Zip64End z;
        z.EntriesThisDisk = z.TotalEntries = entries.size();
        z.CentralSize = cdSize;
        z.CentralOffset = cdStart;
        Zip64Locator l;
        l.EndOffset = out.size() - o.prefix.size() + base;
        std::uint8_t zb[kZip64EndSize], lb[kZip64LocatorSize];
        WriteZip64End(z, zb);
        WriteZip64Locator(l, lb);
        Append(out, zb, sizeof zb);
        Append(out, lb, sizeof lb);
        end.EntriesThisDisk = end.TotalEntries = 0xFFFF;
        end.CentralSize = end.CentralOffset = 0xFFFFFFFF;
    }
    if (o.largeEnd) {
        std::uint8_t rec[kLargeEndRecordSize];
        WriteLargeEndRecord(end, rec);
        Append(out, rec, sizeof rec);
    } else {
        std::uint8_t rec[kEndRecordSize];
        WriteEndRecord(end, rec);
        // The second signature byte becomes 'L' before enciphering, giving the "PL" form. The
        // large end record is never enciphered.
        if (o.encryptHeaders) {
            rec[1] = 'L';
            EncipherHeaderRecord(rec, sizeof rec);
        }
        Append(out, rec, sizeof rec);
    }
    // The comment follows the end record whose CommentLength was set from it. The comment is not
    // enciphered.
    return out + o.archiveComment;
}

// A memory stream holding bytes, counting the reads made through it.
class ByteStream : public kv::TMemoryStream32 {
public:
    // The bytes are copied into the stream's own buffer, so the string may go away after
    // construction.
    explicit ByteStream(const std::string& bytes) {
        Data().assign(bytes.begin(), bytes.end());
    }
    // Every call is counted, whatever its size, so tests can check how many reads a parser makes.
    std::int64_t Read(void* buffer, std::int64_t count) override {
        ++reads;
        return TMemoryStream32::Read(buffer, count);
    }
    int reads = 0;
};

// Little-endian extra-field pieces.
inline std::string U16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Little-endian, low half first: U32(0x01020304) gives the bytes 04 03 02 01.
inline std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16)); }
inline std::string U64(std::uint64_t v) { return U32(static_cast<std::uint32_t>(v)) + U32(static_cast<std::uint32_t>(v >> 32)); }
// An extra-field block is the id, then the data length, then the data. The length is cut to 16
// bits.
inline std::string Field(std::uint16_t id, const std::string& data) {
    return U16(id) + U16(static_cast<std::uint16_t>(data.size())) + data;
}

}  // namespace kvtest::zipfix
