/*
 * Writes ZIP archives for TZipBase. It reads the central directory of an existing archive into
 * items_, copies kept entries byte for byte (or with a new name), compresses new files, and then
 * writes the central directory and end record to the output. Small files are deflated whole on
 * worker threads, often before their turn: AheadOf queues their jobs and CompressFile collects
 * them. Larger files stream through DeflateStreamed in pieces or through a library codec, with the
 * local header written first and patched once the sizes and CRC are known. Each entry's central
 * record is built as the entry is written, stored in item.central, and output by
 * WriteCentralDirectory. A faulty source file fails only its own entry, through SourceError.
 */
#include "formats/zip/zipwriter.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <deque>

#include "engine/errors.h"
#include "formats/codec/coding_streams.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/tempstream.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_methods.h"
#include "formats/zip/zipwriter_deflate.h"

namespace kv {

using zipw::LooksLikeText;

namespace {

// Sizes and offsets at or above this value go into ZIP64 fields, and the 32-bit field then holds
// this value as the marker.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
// This is the ID of the extended-timestamp extra field that TimeExtra writes.
constexpr std::uint16_t kExtraTime = 0x5455;
// Buffer size for the copy loops and streamed reads, which is 1 MiB.
constexpr std::size_t kIoChunk = 1 << 20;
// Streamed files this close to 4 GiB get ZIP64 sizes in their local header:
// deflate may grow incompressible data a little.
constexpr std::uint64_t kZip64LocalThreshold = 0xFF000000ull;

// Any byte of 0x80 or above makes the name non-ASCII, and callers then set the UTF-8 flag.
bool IsAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Little-endian: 0x1234 becomes the bytes 0x34 and 0x12. Append32 and Append64 build on this, low
// half first.
void Append16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void Append32(std::string& s, std::uint32_t v) {
    Append16(s, static_cast<std::uint16_t>(v));
    Append16(s, static_cast<std::uint16_t>(v >> 16));
}
void Append64(std::string& s, std::uint64_t v) {
    Append32(s, static_cast<std::uint32_t>(v));
    Append32(s, static_cast<std::uint32_t>(v >> 32));
}

// The extra area without the fields we rewrite (ZIP64 and our own large-file
// field always; the Unicode path field when the name changes).
std::string FilterExtra(const std::string& extra, bool dropUnicodePath) {
    std::string out;
    std::size_t i = 0;
    // Each field is a 2-byte id, a 2-byte length and then the data. Example: a ZIP64 field with 16
    // data bytes followed by a 5-byte time field. i goes 0→20, and the ZIP64 field is dropped;
    // then 20→29, and the time field is kept, so out is 9 bytes.
    while (i + 4 <= extra.size()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data() + i);
        std::uint16_t id = zip::Get16(p), len = zip::Get16(p + 2);
        if (i + 4 + len > extra.size()) {
            out.append(extra, i, std::string::npos);  // not ours to judge: keep as it was
            return out;
        }
        if (!(id == zip::kExtraZip64 || id == zip::kExtraLargeFile || (dropUnicodePath && id == zip::kExtraUnicodePath)))
            out.append(extra, i, 4 + len);
        i += 4 + len;
    }
    // A tail shorter than a field header is kept as it was.
    out.append(extra, i, std::string::npos);
    return out;
}

std::string TimeExtra(std::int64_t mtime) {
    std::string x;
    // Only times that fit a signed 32-bit field get a time field; negative or later times give an
    // empty string and the entry carries no such field.
    if (mtime < 0 || mtime > 0x7FFFFFFF) return x;
    Append16(x, kExtraTime);
    Append16(x, 5);
    // The flag byte 1 marks that only the modification time follows, so the field is 4+5 = 9
    // bytes.
    x += '\x01';
    Append32(x, static_cast<std::uint32_t>(mtime));
    return x;
}

// Reads up to n bytes; fewer only at the end of the file.
std::int64_t ReadFully(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        // An interrupted read is retried, any other error throws EStreamError, and a read of 0
        // ends the loop early.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw EStreamError(std::string("read: ") + std::strerror(errno), errno);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(got);
}

// Source files fail their entry, not the run: a distinct type for them.
struct SourceError {
    std::string what;
};

bool IsAes(TEncryptionMethod m) { return m == emAES2_128 || m == emAES2_192 || m == emAES2_256; }
// Strength codes 1, 2 and 3 stand for 128, 192 and 256 bits. StartAes calls this only after IsAes
// has passed.
std::uint8_t AesStrengthOf(TEncryptionMethod m) { return m == emAES2_128 ? 1 : m == emAES2_192 ? 2 : 3; }
// An AE-2 entry keeps 0 where the CRC would be.
bool IsAe2(const std::string& aesField) { return aesField.size() > 4 && aesField[4] == 2; }
// The version-needed value written for AES-encrypted entries.
constexpr std::uint16_t kVersionAes = 51;

}  // namespace

// Maps the Deflate settings to libdeflate levels. dtDeflateS maps to 0, which FillFileJob also
// uses for stored files. Any value not listed gets 6.
int LibdeflateLevelOf(TDeflateType type) {
    switch (type) {
        case dtDeflateS: return 0;
        case dtDeflateF: return 1;
        case dtDeflateN: return 5;
        case dtDeflateX: return 9;
    }
    return 6;
}

TZipBase::TZipBase() {
    arcType_ = atZip;
    CompressMethod = cmDeflate;
}

TZipBase::~TZipBase() = default;

// The archive type is fixed. The name is set again so that whatever SetArchiveFile derives from
// the type is recomputed.
void TZipBase::SetArcType(TArcType) {
    arcType_ = atZip;
    if (!archiveFile_.empty()) SetArchiveFile(archiveFile_);
}

TJar::TJar() {
    arcType_ = atJar;
    SetDefaultExt(".jar");
}

void TJar::SetArcType(TArcType) {
    arcType_ = atJar;
    if (!archiveFile_.empty()) SetArchiveFile(archiveFile_);
}

bool TZipBase::FormatAccepts(TArcType t) const {
    // Split and spanned sets are not updated in place.
    return t == atZip || t == atZipExe || t == atJar || t == atJarExe;
}

// --- reading the old archive ------------------------------------------------------

std::int64_t TZipBase::MeasureEntry(TStream32& in, std::int64_t fileSize, TCompItem& item) {
    const std::int64_t pos = item.oldPos;
    if (pos < 0 || pos + static_cast<std::int64_t>(zip::kLocalHeaderSize) > fileSize) return -1;
    std::uint8_t h[zip::kLocalHeaderSize];
    in.SetPosition(pos);
    in.ReadBuffer(h, sizeof h);
    const zip::SigInfo sig = zip::ClassifySignature(h);
    if (sig.Kind != zip::SigKind::Local) return -1;
    std::uint8_t plain[zip::kLocalHeaderSize];
    std::memcpy(plain, h, sizeof h);
    // Parsing works on a deciphered copy of the header.
    if (sig.Encrypted) zip::DecipherHeaderRecord(plain, sizeof plain);
    zip::LocalHeader lh;
    if (!zip::ParseLocalHeader(plain, sizeof plain, lh)) return -1;
    std::int64_t end = pos + 30 + lh.NameLength + lh.ExtraLength;
    // The central record's sizes (widened by ZIP64) are the ones to trust.
    end += static_cast<std::int64_t>(item.Old.CompressedSize);
    // end < pos catches a compressed size large enough to overflow the sum.
    if (end > fileSize || end < pos) return -1;
    if (lh.Flags & zip::kFlagDescriptor) {
        std::uint8_t d[4] = {};
        std::int64_t n = 0;
        if (end + 4 <= fileSize) {
            in.SetPosition(end);
            in.ReadBuffer(d, 4);
            // The signature is optional in a descriptor and is counted only when it is actually
            // present.
            if (d[0] == 'P' && d[1] == 'K' && d[2] == 7 && d[3] == 8) n = 4;
        }
        const bool wide = item.Old.Extras.HasZip64 || item.Old.CompressedSize >= kMax32 ||
                          item.Old.UncompressedSize >= kMax32;
        // The CRC plus two 8-byte sizes make 20 bytes; with 4-byte sizes it is 12.
        n += wide ? 20 : 12;
        end = std::min(end + n, fileSize);
    }
    return end - pos;
}

bool TZipBase::ReadOldDirectory(TStream32& in, std::int64_t fileSize) {
    // A full rewrite needs both the central directory and the end record. With only an end record,
    // the archive is accepted only if it announces no entries.
    const bool central = (HeaderState & hsCentral) && (HeaderState & hsEnd);
    if (!central && !(HeaderState & hsEnd) && ArchiveStart < 0) return false;
    const kv::OemCodePage cp = kv::DefaultOemCodePage();
    std::vector<zip::DirEntry> entries;
    auto take = [&entries](const zip::DirEntry& e) {
        entries.push_back(e);
        return true;
    };
    if (central) {
        zip::WalkResult r = zip::WalkCentralDirectory(in, fileSize, ArchiveStart, EndRecord.CentralSize, take, 65535);
        if (r.End == zip::WalkEnd::Truncated || r.End == zip::WalkEnd::ReadError) return false;
        // Every entry the end record announces must have been found, or the
        // rewrite would silently drop the rest.
        if ((r.Entries & 0xFFFF) != (EndRecord.TotalEntries & 0xFFFF)) return false;
    } else if (HeaderState & hsEnd) {
        if (EndRecord.TotalEntries != 0) return false;  // a directory we cannot find
    } else {
        return false;  // damaged: not rewritten
    }
    items_.reserve(entries.size());
    // Each entry is measured in the old file. One entry that cannot be measured rejects the whole
    // directory, so no entry is silently lost.
    for (auto& e : entries) {
        TCompItem it;
        it.status = TCompItem::stKeep;
        it.fromArchive = true;
        it.storedName = zip::EntryDisplayName(e, TranslateOemChar, cp);
        it.isDir = e.IsDirectory();
        it.oldPos = static_cast<std::int64_t>(e.LocalOffset) - SfxAdjustment;
        it.Old = std::move(e);
        // Needs oldPos and Old, which are set above.
        it.oldLength = MeasureEntry(in, fileSize, it);
        if (it.oldLength < 0) return false;
        items_.push_back(std::move(it));
    }
    // Stub: whatever lies in front of the first entry (or of the directory).
    std::int64_t first = central ? ArchiveStart : std::max<std::int64_t>(EndRecord.Position, 0);
    for (const auto& it : items_) first = std::min(first, it.oldPos);
    // Example: entries at 2048 and 5000 and a directory at 9000 give stubLength_ 2048, the bytes
    // kept in front of the entries.
    stubLength_ = std::max<std::int64_t>(first, 0);
    // The archive comment.
    archiveComment_.clear();
    if (EndRecord.Position >= 0 && EndRecord.CommentLength > 0) {
        const std::int64_t at = EndRecord.Position +
                                static_cast<std::int64_t>(EndRecord.Large ? zip::kLargeEndRecordSize : zip::kEndRecordSize);
        // The comment length is clipped to the bytes actually present: an announced length of 100
        // with 40 bytes left reads 40.
        const std::int64_t n = std::min<std::int64_t>(EndRecord.CommentLength, std::max<std::int64_t>(fileSize - at, 0));
        archiveComment_.resize(static_cast<std::size_t>(n));
        if (n > 0) {
            in.SetPosition(at);
            in.ReadBuffer(archiveComment_.data(), n);
        }
    }
    return true;
}

bool TZipBase::ReadDirectory(TStream32& in) {
    items_.clear();
    stubLength_ = 0;
    // A comment set by the caller before this read survives it; otherwise the file's own comment
    // replaces it.
    const std::string keepComment = archiveComment_;
    const bool ok = ReadOldDirectory(in, in.Size());
    if (commentChanged_) archiveComment_ = keepComment;
    // On failure nothing partial is left in items_.
    if (!ok) items_.clear();
    return ok;
}

// --- central records -----------------------------------------------------------------

namespace {

std::string BuildCentralBytes(zip::CentralHeader h, const std::string& name, std::string extra,
                              const std::string& comment, std::uint64_t compressed, std::uint64_t uncompressed,
                              std::uint64_t offset) {
    // ZIP64 values are appended in the fixed order uncompressed, compressed, offset, and only
    // those that overflow. Example: compressed 5 GiB, uncompressed 6 GiB and offset 100 give 16
    // bytes; both size fields become 0xFFFFFFFF while the offset field stays 100.
    std::string z64;
    if (uncompressed >= kMax32) Append64(z64, uncompressed);
    if (compressed >= kMax32) Append64(z64, compressed);
    if (offset >= kMax32) Append64(z64, offset);
    h.UncompressedSize = uncompressed >= kMax32 ? kMax32 : static_cast<std::uint32_t>(uncompressed);
    h.CompressedSize = compressed >= kMax32 ? kMax32 : static_cast<std::uint32_t>(compressed);
    h.LocalOffset = offset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(offset);
    if (!z64.empty()) {
        std::string f;
        Append16(f, zip::kExtraZip64);
        Append16(f, static_cast<std::uint16_t>(z64.size()));
        extra = f + z64 + extra;
        h.VersionNeeded = std::max<std::uint16_t>(h.VersionNeeded, 45);
        // The high byte of made-by, the host system, is kept; only the version in the low byte is
        // raised to 45.
        if ((h.VersionMadeBy & 0xFF) < 45) h.VersionMadeBy = static_cast<std::uint16_t>((h.VersionMadeBy & 0xFF00) | 45);
    }
    // Extra, name and comment are each clipped to what a 16-bit length can hold.
    if (extra.size() > 0xFFFF) extra.resize(0xFFFF);
    h.NameLength = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF));
    h.ExtraLength = static_cast<std::uint16_t>(extra.size());
    h.CommentLength = static_cast<std::uint16_t>(std::min<std::size_t>(comment.size(), 0xFFFF));
    h.DiskStart = 0;
    std::string out(zip::kCentralHeaderSize, '\0');
    zip::WriteCentralHeader(h, reinterpret_cast<std::uint8_t*>(out.data()));
    out.append(name, 0, h.NameLength);
    // With header encryption, the fixed header and the name are enciphered together, while the
    // extra field and the comment follow in clear.
    if (h.HeaderEncrypted)
        zip::EncipherHeaderRecord(reinterpret_cast<std::uint8_t*>(out.data()), zip::kCentralHeaderSize,
                                  reinterpret_cast<std::uint8_t*>(out.data()) + zip::kCentralHeaderSize, h.NameLength);
    out += extra;
    out.append(comment, 0, h.CommentLength);
    return out;
}

}  // namespace

// Rebuilds a kept entry's central record from its old directory data at its new offset. Old ZIP64
// and large-file fields are always dropped and recreated from the real sizes. A new name also
// replaces the UTF-8 flag and drops the old Unicode path field. An entry without a central record
// gets made-by 20.
void TZipBase::RebuildKeptCentral(TCompItem& item, const std::string* newName) {
    const zip::DirEntry& e = item.Old;
    zip::CentralHeader h;
    h.HeaderEncrypted = e.HeaderEncrypted;
    h.VersionMadeBy = e.Central ? e.VersionMadeBy : 20;
    h.VersionNeeded = e.VersionNeeded;
    h.Flags = e.Flags;
    h.Method = e.Method;
    h.DosDate = e.DosDate;
    h.Crc = e.Crc;
    h.InternalAttr = e.InternalAttr;
    h.ExternalAttr = e.ExternalAttr;
    std::string name = e.RawName;
    if (newName) {
        name = *newName;
        h.Flags = static_cast<std::uint16_t>(IsAscii(name) ? (h.Flags & ~zip::kFlagUtf8) : (h.Flags | zip::kFlagUtf8));
    }
    item.central = BuildCentralBytes(h, name, FilterExtra(e.Extra, newName != nullptr), e.Comment,
                                     e.CompressedSize, e.UncompressedSize, item.newOffset);
}

void TZipBase::BuildCentralRecord(TCompItem& item, const zip::LocalHeader& lh, std::uint64_t compressed,
                                  std::uint64_t uncompressed, bool text, const std::string& cipherExtra) {
    zip::CentralHeader h;
    h.HeaderEncrypted = lh.HeaderEncrypted;
    // Host 3 in the high byte is Unix under the ZIP format, and this record was made at version
    // 20.
    h.VersionMadeBy = (3 << 8) | 20;
    h.VersionNeeded = lh.VersionNeeded;
    h.Flags = lh.Flags;
    h.Method = lh.Method;
    h.DosDate = lh.DosDate;
    h.Crc = lh.Crc;
    h.InternalAttr = text ? 1 : 0;
    // The Unix mode goes in the high 16 bits and the low byte of attr in the low byte; for example
    // mode 0100644 gives 0x81A40000 plus attr.
    h.ExternalAttr = (item.mode << 16) | (item.attr & 0xFF);
    item.central = BuildCentralBytes(h, item.storedName, cipherExtra + TimeExtra(item.mtime), {}, compressed,
                                     uncompressed, item.newOffset);
}

// --- copying kept entries ----------------------------------------------------------

void TZipBase::CopyEntry(TStream32& in, TCompItem& item) {
    // The offset is taken before any byte is written. The entry is copied whole, with header, data
    // and descriptor unchanged.
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    if (inBuf_.size() < kIoChunk) inBuf_.resize(kIoChunk);
    in.SetPosition(item.oldPos);
    for (std::int64_t left = item.oldLength; left > 0;) {
        // When cancelled, this returns at once and builds no central record for the item.
        if (IsCancelled()) return;
        std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(inBuf_.size()));
        in.ReadBuffer(inBuf_.data(), n);
        OutWrite(inBuf_.data(), static_cast<std::size_t>(n));
        left -= n;
        CallPump();
    }
    RebuildKeptCentral(item, nullptr);
}

void TZipBase::CopyEntryWithNewName(TStream32& in, TCompItem& item) {
    // The header is rewritten with the new name and a filtered extra field, and the data and
    // descriptor are copied as they are.
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    std::uint8_t h[zip::kLocalHeaderSize];
    in.SetPosition(item.oldPos);
    in.ReadBuffer(h, sizeof h);
    const bool enc = zip::ClassifySignature(h).Encrypted;
    if (enc) zip::DecipherHeaderRecord(h, sizeof h);
    zip::LocalHeader lh;
    zip::ParseLocalHeader(h, sizeof h, lh);
    std::string extra(lh.ExtraLength, '\0');
    in.SetPosition(item.oldPos + 30 + lh.NameLength);
    if (!extra.empty()) in.ReadBuffer(extra.data(), static_cast<std::int64_t>(extra.size()));
    extra = [&] {
        // Keep a local ZIP64 field (its sizes still hold); drop the Unicode path.
        std::string out;
        std::size_t i = 0;
        while (i + 4 <= extra.size()) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data() + i);
            std::uint16_t id = zip::Get16(p), len = zip::Get16(p + 2);
            // Unlike FilterExtra, a malformed tail is dropped here rather than kept.
            if (i + 4 + len > extra.size()) break;
            if (id != zip::kExtraUnicodePath) out.append(extra, i, 4 + len);
            i += 4 + len;
        }
        return out;
    }();
    const std::string& name = item.storedName;
    lh.NameLength = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF));
    lh.ExtraLength = static_cast<std::uint16_t>(extra.size());
    lh.Flags = static_cast<std::uint16_t>(IsAscii(name) ? (lh.Flags & ~zip::kFlagUtf8) : (lh.Flags | zip::kFlagUtf8));
    std::string rec(zip::kLocalHeaderSize, '\0');
    zip::WriteLocalHeader(lh, reinterpret_cast<std::uint8_t*>(rec.data()));
    rec.append(name, 0, lh.NameLength);
    if (enc)
        zip::EncipherHeaderRecord(reinterpret_cast<std::uint8_t*>(rec.data()), zip::kLocalHeaderSize,
                                  reinterpret_cast<std::uint8_t*>(rec.data()) + zip::kLocalHeaderSize, lh.NameLength);
    rec += extra;
    OutWrite(rec.data(), rec.size());
    // Data (and descriptor) unchanged.
    std::uint8_t plainOld[zip::kLocalHeaderSize];
    // The header is read again because lh now describes the new header. The old name and extra
    // lengths at offsets 26 and 28 locate the data.
    in.SetPosition(item.oldPos);
    in.ReadBuffer(plainOld, sizeof plainOld);
    if (enc) zip::DecipherHeaderRecord(plainOld, sizeof plainOld);
    // Example: oldLength 1065, an old name of 10 bytes and 9 extra bytes give headLen 49, so 1016
    // bytes of data and descriptor are copied.
    const std::int64_t headLen = 30 + zip::Get16(plainOld + 26) + zip::Get16(plainOld + 28);
    if (inBuf_.size() < kIoChunk) inBuf_.resize(kIoChunk);
    in.SetPosition(item.oldPos + headLen);
    for (std::int64_t left = item.oldLength - headLen; left > 0;) {
        std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(inBuf_.size()));
        in.ReadBuffer(inBuf_.data(), n);
        OutWrite(inBuf_.data(), static_cast<std::size_t>(n));
        left -= n;
    }
    RebuildKeptCentral(item, &item.storedName);
}

// --- writing new entries ----------------------------------------------------------

void TZipBase::WriteEnciphered(std::uint8_t* data, std::size_t n, zip::ZipCipher* keys) {
    // Works in place on data: ZipCrypto is applied first, then any active AES stream.
    if (keys) keys->Encipher(data, n);
    if (aesOut_) aesOut_->Encrypt(data, n);
    OutWrite(data, n);
}

// Returns null for entries without AES and for empty files, leaving head and field empty. Stored
// data of at least 20 bytes gets version 1; everything else gets version 2, whose CRC field then
// holds 0 (IsAe2). head is the salt plus the verifier that precede the data, and field is the
// extra field. One cipher state, aesState_, is reused for every entry.
zip::AesCipher* TZipBase::StartAes(const TCompItem& item, std::uint16_t innerMethod, std::uint64_t size,
                                   std::string& head, std::string& field) {
    head.clear();
    field.clear();
    if (!IsAes(item.encryption) || size == 0) return nullptr;
    const std::uint8_t strength = AesStrengthOf(item.encryption);
    const std::uint16_t version = innerMethod == zip::kMethodStored && size >= 20 ? 1 : 2;
    std::uint8_t salt[16];
    const std::size_t saltLen = zip::AesSaltLength(strength);
    if (!zip::AesRandomBytes(salt, saltLen)) throw SourceError{"no random bytes for the encryption"};
    if (!aesState_) aesState_ = std::make_unique<zip::AesCipher>();
    std::uint8_t verifier[zip::kAesVerifierSize];
    if (!aesState_->Init(Password, strength, salt, verifier)) throw SourceError{"the encryption could not start"};
    head.assign(reinterpret_cast<const char*>(salt), saltLen);
    head.append(reinterpret_cast<const char*>(verifier), sizeof verifier);
    field = zip::AesExtraField(version, strength, innerMethod);
    return aesState_.get();
}

// Level for the library codecs: fast gives 3, maximum gives 9, and any other type gives 6.
int TZipBase::LibraryLevel() const {
    switch (DeflateType) {
        case dtDeflateF: return 3;
        case dtDeflateX: return 9;
        default: return 6;
    }
}

// Library codecs apply only to non-empty files that StoreOnly does not exclude. Any other entry
// uses Deflate or stores.
bool TZipBase::UsesLibraryMethod(const TCompItem& item) const {
    return TLibraryCodecs::Handles(LibraryMethod) && !item.isDir && item.size > 0 && !StoreOnly(item.storedName);
}

namespace {

// Assembles a local record as fixed header, name and extra field. With header encryption, only the
// header and the name are enciphered.
std::string LocalRecord(const zip::LocalHeader& lh, const std::string& name, const std::string& extra) {
    std::string rec(zip::kLocalHeaderSize, '\0');
    zip::WriteLocalHeader(lh, reinterpret_cast<std::uint8_t*>(rec.data()));
    rec.append(name, 0, lh.NameLength);
    if (lh.HeaderEncrypted)
        zip::EncipherHeaderRecord(reinterpret_cast<std::uint8_t*>(rec.data()), zip::kLocalHeaderSize,
                                  reinterpret_cast<std::uint8_t*>(rec.data()) + zip::kLocalHeaderSize, lh.NameLength);
    rec += extra;
    return rec;
}

}  // namespace

bool TZipBase::CompressFile(TCompItem& item) {
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    zip::LocalHeader lh;
    lh.HeaderEncrypted = item.encryptHeaders;
    lh.VersionNeeded = 20;
    lh.DosDate = EntryDosDate(item);
    lh.NameLength = static_cast<std::uint16_t>(std::min<std::size_t>(item.storedName.size(), 0xFFFF));
    if (!IsAscii(item.storedName)) lh.Flags |= zip::kFlagUtf8;

    // A directory entry is just a header with its time field and zero sizes, and needs no data or
    // CRC.
    if (item.isDir) {
        std::string extra = TimeExtra(item.mtime);
        lh.VersionNeeded = 20;
        lh.ExtraLength = static_cast<std::uint16_t>(extra.size());
        std::string rec = LocalRecord(lh, item.storedName, extra);
        OutWrite(rec.data(), rec.size());
        BuildCentralRecord(item, lh, 0, 0, false);
        if (OnEnd) OnEnd(this, item.diskPath, true);
        return true;
    }

    if (Prefetchable(item) && !UsesLibraryMethod(item)) {
        // Usually prepared ahead of its turn; otherwise asked for now.
        const std::size_t index = static_cast<std::size_t>(&item - items_.data());
        zipw::TDeflateJob* job = nullptr;
        bool early = false;
        // Only the front can match: AheadOf releases jobs of earlier items and queues in item
        // order.
        if (!ahead_.empty() && ahead_.front().index == index) {
            job = ahead_.front().job;
            aheadBytes_ -= ahead_.front().bytes;
            ahead_.pop_front();
            early = true;
        } else {
            job = SubmitFileJob(item);
        }
        // Releases the job on every way out, including after WriteJob has used it.
        struct Give {
            zipw::TDeflateWorkers& w;
            zipw::TDeflateJob*& job;
            ~Give() { w.Release(job); }
        } give{Workers(), job};
        if (!AwaitJob(job)) return false;
        // Read before OnBegin: what the file is now decides, as when it is
        // read at its turn.
        if (early && !StillCurrent(item, *job)) {
            Workers().Release(job);
            job = SubmitFileJob(item);
            if (!AwaitJob(job)) return false;
        }
        // TooBig means the file grew past WholeFileLimit after the scan.
        if (job->result != zipw::TDeflateJob::Result::TooBig) return WriteJob(item, *job, lh);
        // It grew past the limit since the scan: streamed below.
    }

    // Non-blocking open: a FIFO put in the file's place after the scan must
    // not hang the run (it is refused below).
    const int fd = ::open(item.diskPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        DoError(item.diskPath, std::strerror(errno), E_OPEN);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    // fstat runs on the opened descriptor, so the check applies to exactly what was opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        DoError(item.diskPath, "", E_OPEN);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The size from fstat replaces the size from the scan and is what the data are checked
    // against.
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    item.size = size;
    item.mode = st.st_mode;

    try {
        std::uint64_t packed = 0;
        std::uint32_t crc = 0;
        bool text = false;
        entryCipherExtra_.clear();
        // aesOut_ is cleared on every exit, so a later entry's WriteEnciphered never uses this
        // entry's AES state.
        struct StopAes {
            zip::AesCipher*& p;
            ~StopAes() { p = nullptr; }
        } stopAes{aesOut_};
        // The same test as UsesLibraryMethod, but with the size just taken from fstat.
        const bool library = TLibraryCodecs::Handles(LibraryMethod) && size > 0 && !StoreOnly(item.storedName);
        if (library ? !WriteLibrary(item, fd, size, lh, packed, crc, text)
                    : !WriteStreamed(item, fd, size, lh, packed, crc, text))
            return false;
        BuildCentralRecord(item, lh, packed, item.size, text, entryCipherExtra_);
        TotalPackSize += packed;
        TotalUnpackSize += item.size;
        if (OnEnd) OnEnd(this, item.diskPath, true);
        return true;
    } catch (const SourceError& e) {
        DoError(item.diskPath, e.what, E_READ);
        return false;
    }
}

// --- whole files on the workers ---------------------------------------------------------

zipw::TDeflateWorkers& TZipBase::Workers() {
    // Created on first use. The cancel flag is re-applied on each call.
    if (!workers_) workers_ = std::make_unique<zipw::TDeflateWorkers>(kDeflateThreads);
    workers_->SetCancelFlag(CancelFlag());
    return *workers_;
}

// Whole files get 32-bit sizes in their local header: anything near 4 GiB
// streams, whatever the limit says.
std::uint64_t TZipBase::WholeFileLimit() const { return std::min<std::uint64_t>(InMemoryLimit, kZip64LocalThreshold - 1); }

// Also requires item to lie inside items_, because CompressFile derives its index from its
// address.
bool TZipBase::Prefetchable(const TCompItem& item) const {
    return !item.isDir && item.size <= WholeFileLimit() && !UsesLibraryMethod(item) && &item >= items_.data() &&
           &item < items_.data() + items_.size();
}

void TZipBase::FillFileJob(const TCompItem& item, zipw::TDeflateJob& job) const {
    // Level 0 for store settings or StoreOnly names. Only ZipCrypto runs on the worker; AES is
    // applied later in WriteJob on this thread. The password is copied only when encrypting.
    const TDeflateType dt = CompressMethod == cmStore ? dtDeflateS : DeflateType;
    job.kind = zipw::TDeflateJob::Kind::File;
    job.path = item.diskPath;
    job.limit = WholeFileLimit();
    job.level = dt == dtDeflateS || StoreOnly(item.storedName) ? 0 : LibdeflateLevelOf(dt);
    job.encrypt = item.encryption == emZIP_v2;
    job.password = job.encrypt ? Password : std::string();
}

zipw::TDeflateJob* TZipBase::SubmitFileJob(const TCompItem& item) {
    zipw::TDeflateWorkers& w = Workers();
    // Room for the whole file, an encryption header and 8 bytes more.
    zipw::TDeflateJob* job = w.Acquire(static_cast<std::size_t>(item.size) + zip::kEncryptionHeaderSize + 8);
    FillFileJob(item, *job);
    w.Submit(job);
    return job;
}

// Waits for the job, pumping meanwhile. Returns false as soon as the run is cancelled.
bool TZipBase::AwaitJob(zipw::TDeflateJob* job) {
    return Workers().Wait(job, [this] {
        CallPump();
        return !IsCancelled();
    });
}

// Whether the early job still matches is decided by zipw::JobStillCurrent, comparing the job
// FillFileJob would build now with the job done early.
bool TZipBase::StillCurrent(const TCompItem& item, const zipw::TDeflateJob& job) const {
    zipw::TDeflateJob want;
    FillFileJob(item, want);
    return zipw::JobStillCurrent(want, job);
}

bool TZipBase::WriteJob(TCompItem& item, const zipw::TDeflateJob& job, zip::LocalHeader& lh) {
    using R = zipw::TDeflateJob::Result;
    // Size and mode come from the worker's stat of the file, except for results where no stat was
    // made.
    if (job.result != R::OpenFailed && job.result != R::NotRegular && job.result != R::Dropped &&
        job.result != R::NoMemory) {
        item.size = static_cast<std::uint64_t>(job.st.st_size);
        item.mode = job.st.st_mode;
    }
    switch (job.result) {
        case R::OpenFailed: DoError(item.diskPath, std::strerror(job.err), E_OPEN); return false;
        case R::NotRegular: DoError(item.diskPath, "", E_OPEN); return false;
        case R::ReadFailed: DoError(item.diskPath, std::string("read: ") + std::strerror(job.err), E_READ); return false;
        case R::Changed: DoError(item.diskPath, "the file changed while it was read", E_READ); return false;
        // Memory failure is rethrown and ends the run instead of failing one entry.
        case R::NoMemory: throw std::bad_alloc();
        case R::Dropped: return false;  // the run was cancelled
        default: break;
    }
    const std::uint64_t size = job.size;
    Progress(0, static_cast<std::int64_t>(size));
    const TDeflateType dt = CompressMethod == cmStore ? dtDeflateS : DeflateType;
    const bool encrypt = size > 0 && job.encrypt;
    std::string aesHead, aesField;
    zip::AesCipher* aes = nullptr;
    try {
        aes = StartAes(item, job.stored ? zip::kMethodStored : zip::kMethodDeflated, size, aesHead, aesField);
    } catch (const SourceError& e) {
        DoError(item.diskPath, e.what, E_UNKNOWN);
        return false;
    }
    const std::string extra = aesField + TimeExtra(item.mtime);
    // Method 0 means stored and 8 means Deflate; AES entries carry the AES method, with the inner
    // method in aesField.
    lh.Method = aes ? zip::kMethodAes : job.stored ? 0 : 8;
    if (!job.stored) lh.Flags |= TCompressStream::FlagBitsOf(dt);
    if (encrypt || aes) lh.Flags |= zip::kFlagEncrypted;
    if (aes) lh.VersionNeeded = kVersionAes;
    lh.Crc = aes && IsAe2(aesField) ? 0 : job.crc;
    std::uint8_t code[zip::kAesAuthSize];
    if (aes) {
        // AES encrypts the worker's output in place; any ZipCrypto was already applied by the
        // worker when job.encrypt is set.
        aes->Encrypt(job.out.data(), job.outLen);
        aes->Finish(code);
    }
    // AES adds the salt and verifier in front and the authentication code behind, and all of it
    // counts as compressed data.
    const std::uint64_t packed = job.outLen + (aes ? aesHead.size() + sizeof code : 0);
    // The 32-bit casts hold because WholeFileLimit keeps whole files below kZip64LocalThreshold.
    lh.CompressedSize = static_cast<std::uint32_t>(packed);
    lh.UncompressedSize = static_cast<std::uint32_t>(size);
    lh.ExtraLength = static_cast<std::uint16_t>(extra.size());
    const std::string rec = LocalRecord(lh, item.storedName, extra);
    OutWrite(rec.data(), rec.size());
    if (aes) OutWrite(aesHead.data(), aesHead.size());
    OutWrite(job.out.data(), job.outLen);
    if (aes) OutWrite(code, sizeof code);
    Progress(static_cast<std::int64_t>(size), static_cast<std::int64_t>(size));
    BuildCentralRecord(item, lh, packed, size, job.text, aesField);
    TotalPackSize += packed;
    TotalUnpackSize += size;
    if (OnEnd) OnEnd(this, item.diskPath, true);
    return true;
}

void TZipBase::AheadOf(std::size_t index) {
    // Items passed over (skipped by OnBegin, or gone before their data were
    // needed) give their jobs back.
    while (!ahead_.empty() && ahead_.front().index < index) {
        Workers().Release(ahead_.front().job);
        aheadBytes_ -= ahead_.front().bytes;
        ahead_.pop_front();
    }
    // aheadNext_ only moves forward, so each item is submitted at most once until EndAhead resets
    // it.
    aheadNext_ = std::max(aheadNext_, index);
    while (aheadNext_ < items_.size()) {
        const TCompItem& it = items_[aheadNext_];
        if (it.status == TCompItem::stWrite && Prefetchable(it)) {
            // The queue stops at kAheadJobs or kAheadBytes, but the first job is always queued
            // even if it alone exceeds the byte limit.
            if (!ahead_.empty() && (ahead_.size() >= kAheadJobs || aheadBytes_ + it.size > kAheadBytes)) break;
            ahead_.push_back({aheadNext_, SubmitFileJob(it), it.size});
            aheadBytes_ += it.size;
        }
        ++aheadNext_;
    }
}

// Stops the workers, gives back every queued job and resets the queue state for the next run.
void TZipBase::EndAhead() noexcept {
    if (workers_) {
        workers_->Stop();
        for (const auto& a : ahead_) workers_->Release(a.job);
    }
    ahead_.clear();
    aheadNext_ = 0;
    aheadBytes_ = 0;
}

// --- streamed files -------------------------------------------------------------------

bool TZipBase::WriteStreamed(TCompItem& item, int fd, std::uint64_t size, zip::LocalHeader& lh,
                             std::uint64_t& packed, std::uint32_t& crc, bool& text) {
    // Empty files are stored and never encrypted.
    const bool empty = size == 0;
    const bool encrypt = !empty && item.encryption == emZIP_v2;
    const TDeflateType dt = CompressMethod == cmStore ? dtDeflateS : DeflateType;
    // Data are read in kIoChunk blocks; the local header goes out first with placeholder sizes and
    // is patched with OutSeek at the end.
    const bool store = empty || dt == dtDeflateS || StoreOnly(item.storedName);
    std::string aesHead;
    zip::AesCipher* aes =
        StartAes(item, store ? zip::kMethodStored : zip::kMethodDeflated, size, aesHead, entryCipherExtra_);
    const std::string extra = entryCipherExtra_ + TimeExtra(item.mtime);
    zip::ZipCipher keys;
    std::uint8_t encHeader[zip::kEncryptionHeaderSize];
    const std::string& name = item.storedName;

    auto readAll = [&](std::uint8_t* p, std::size_t n) -> std::size_t {
        try {
            return static_cast<std::size_t>(ReadFully(fd, p, n));
        } catch (const EStreamError& e) {
            throw SourceError{e.what()};
        }
    };

    // Header first, patched after the data.
    if (inBuf_.size() < kIoChunk) inBuf_.resize(kIoChunk);
    std::uint32_t preCrc = 0;
    // ZipCrypto reads the file twice. The first pass only computes the CRC and reports progress up
    // to half the size.
    if (encrypt) {
        // The encryption header carries the CRC, so it is needed first.
        std::uint64_t done = 0;
        for (;;) {
            if (IsCancelled()) return false;
            std::size_t n = readAll(inBuf_.data(), kIoChunk);
            if (n == 0) break;
            preCrc = static_cast<std::uint32_t>(libdeflate_crc32(preCrc, inBuf_.data(), n));
            done += n;
            Progress(static_cast<std::int64_t>(done / 2), static_cast<std::int64_t>(size));
        }
        // A short or long first pass means the file changed, and the file is rewound for the real
        // pass.
        if (done != size) throw SourceError{"the file changed while it was read"};
        if (::lseek(fd, 0, SEEK_SET) != 0) throw SourceError{std::strerror(errno)};
    }
    // Files near 4 GiB get a 16-byte ZIP64 local field with zero placeholders, filled in at the
    // end.
    const bool zip64 = size >= kZip64LocalThreshold;
    std::string localExtra;
    if (zip64) {
        Append16(localExtra, zip::kExtraZip64);
        Append16(localExtra, 16);
        Append64(localExtra, 0);
        Append64(localExtra, 0);
        lh.VersionNeeded = 45;
    }
    localExtra += extra;
    lh.Method = aes ? zip::kMethodAes : store ? 0 : 8;
    if (!store) lh.Flags |= TCompressStream::FlagBitsOf(dt);
    if (encrypt || aes) lh.Flags |= zip::kFlagEncrypted;
    if (aes) lh.VersionNeeded = kVersionAes;
    lh.ExtraLength = static_cast<std::uint16_t>(localExtra.size());
    const std::int64_t headerPos = OutPosition();
    {
        std::string rec = LocalRecord(lh, name, localExtra);
        OutWrite(rec.data(), rec.size());
    }
    // Packed size is measured from here, so the encryption header, AES salt, verifier and code all
    // count as packed bytes.
    const std::int64_t dataStart = OutPosition();
    if (encrypt) {
        keys.Init(Password);
        zip::MakeEncryptionHeader(keys, preCrc, encHeader);
        OutWrite(encHeader, sizeof encHeader);
    }
    if (aes) {
        OutWrite(aesHead.data(), aesHead.size());
        aesOut_ = aes;
    }
    std::uint64_t total = 0;
    crc = 0;
    text = false;
    if (store) {
        for (bool first = true;; first = false) {
            if (IsCancelled()) return false;
            std::size_t n = readAll(inBuf_.data(), kIoChunk);
            if (n == 0) break;
            // Whether the file looks like text is decided from the first block only.
            if (first) text = LooksLikeText(inBuf_.data(), n);
            crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, inBuf_.data(), n));
            total += n;
            WriteEnciphered(inBuf_.data(), n, encrypt ? &keys : nullptr);
            Progress(static_cast<std::int64_t>(total), static_cast<std::int64_t>(size));
        }
    } else {
        if (!DeflateStreamed(fd, size, total, crc, encrypt ? &keys : nullptr, text)) return false;
    }
    // The data read must match fstat's size and, with ZipCrypto, the CRC of the first pass;
    // otherwise the file changed between or during the reads.
    if (total != size || (encrypt && crc != preCrc)) throw SourceError{"the file changed while it was read"};
    if (aes) {
        aesOut_ = nullptr;
        std::uint8_t code[zip::kAesAuthSize];
        aes->Finish(code);
        OutWrite(code, sizeof code);
    }
    const std::int64_t endPos = OutPosition();
    packed = static_cast<std::uint64_t>(endPos - dataStart);
    lh.Crc = aes && IsAe2(entryCipherExtra_) ? 0 : crc;
    if (zip64) {
        lh.CompressedSize = kMax32;
        lh.UncompressedSize = kMax32;
        // Offsets 4 and 12 are the two 8-byte values after the field header: uncompressed first,
        // then compressed.
        localExtra.replace(4, 8, [&] { std::string s; Append64(s, total); return s; }());
        localExtra.replace(12, 8, [&] { std::string s; Append64(s, packed); return s; }());
    } else {
        // Without a ZIP64 local field, the packed size must fit 32 bits.
        if (packed >= kMax32) throw SourceError{"the entry grew beyond 4 GiB"};
        lh.CompressedSize = static_cast<std::uint32_t>(packed);
        lh.UncompressedSize = static_cast<std::uint32_t>(total);
    }
    std::string rec = LocalRecord(lh, name, localExtra);
    // The patched record has the same name and extra lengths as the first one, so it overwrites
    // exactly the placeholder header.
    OutSeek(headerPos);
    OutWrite(rec.data(), rec.size());
    OutSeek(endPos);
    return true;
}

// BZip2, LZMA, XZ and Zstandard stream through their library on this
// thread; the header is patched afterwards as for streamed Deflate.
bool TZipBase::WriteLibrary(TCompItem& item, int fd, std::uint64_t size, zip::LocalHeader& lh, std::uint64_t& packed,
                            std::uint32_t& crc, bool& text) {
    // Streams a file through TLibraryCodecs on this thread. pull reads from fd and counts the CRC,
    // text and progress; sink writes the output, encrypting a copy in outBuf_ with AES because the
    // codec's buffer is const.
    const std::uint16_t method = LibraryMethod;
    std::string aesHead;
    zip::AesCipher* aes = StartAes(item, method, size, aesHead, entryCipherExtra_);
    const bool zip64 = size >= kZip64LocalThreshold;
    std::string localExtra;
    if (zip64) {
        Append16(localExtra, zip::kExtraZip64);
        Append16(localExtra, 16);
        Append64(localExtra, 0);
        Append64(localExtra, 0);
    }
    localExtra += entryCipherExtra_ + TimeExtra(item.mtime);
    lh.Method = aes ? zip::kMethodAes : method;
    lh.Flags |= TLibraryCodecs::FlagsOf(method);
    if (aes) lh.Flags |= zip::kFlagEncrypted;
    // The larger of the codec's version and the AES version 51.
    lh.VersionNeeded = std::max<std::uint16_t>(TLibraryCodecs::VersionOf(method), aes ? kVersionAes : 0);
    lh.ExtraLength = static_cast<std::uint16_t>(localExtra.size());
    const std::string& name = item.storedName;
    const std::int64_t headerPos = OutPosition();
    {
        std::string rec = LocalRecord(lh, name, localExtra);
        OutWrite(rec.data(), rec.size());
    }
    const std::int64_t dataStart = OutPosition();
    if (aes) OutWrite(aesHead.data(), aesHead.size());

    if (!codecs_) codecs_ = std::make_unique<TLibraryCodecs>();
    std::uint64_t total = 0;
    crc = 0;
    text = false;
    auto pull = [&](std::uint8_t* b, std::size_t m) -> std::size_t {
        std::size_t n = 0;
        try {
            n = static_cast<std::size_t>(ReadFully(fd, b, m));
        } catch (const EStreamError& e) {
            throw SourceError{e.what()};
        }
        if (n) {
            if (total == 0) text = LooksLikeText(b, n);
            crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, b, n));
            total += n;
            Progress(static_cast<std::int64_t>(total), static_cast<std::int64_t>(size));
        }
        return n;
    };
    auto sink = [&](const std::uint8_t* p, std::size_t n) {
        if (!aes) {
            OutWrite(p, n);
            return true;
        }
        if (outBuf_.size() < n) outBuf_.resize(n);
        std::memcpy(outBuf_.data(), p, n);
        aes->Encrypt(outBuf_.data(), n);
        OutWrite(outBuf_.data(), n);
        return true;
    };
    const int rc = codecs_->Encode(method, LibraryLevel(), pull, sink, CancelFlag());
    // On cancel, the placeholder header is left unpatched and false is returned.
    if (rc == codec::kCancelled || IsCancelled()) return false;
    if (rc == codec::kOutOfMemory) throw std::bad_alloc();
    if (rc != codec::kOk) throw SourceError{"the compression library failed"};
    if (total != size) throw SourceError{"the file changed while it was read"};
    if (aes) {
        std::uint8_t code[zip::kAesAuthSize];
        aes->Finish(code);
        OutWrite(code, sizeof code);
    }
    const std::int64_t endPos = OutPosition();
    packed = static_cast<std::uint64_t>(endPos - dataStart);
    lh.Crc = aes && IsAe2(entryCipherExtra_) ? 0 : crc;
    if (zip64) {
        lh.VersionNeeded = std::max<std::uint16_t>(lh.VersionNeeded, 45);
        lh.CompressedSize = kMax32;
        lh.UncompressedSize = kMax32;
        localExtra.replace(4, 8, [&] { std::string s; Append64(s, total); return s; }());
        localExtra.replace(12, 8, [&] { std::string s; Append64(s, packed); return s; }());
    } else {
        if (packed >= kMax32) throw SourceError{"the entry grew beyond 4 GiB"};
        lh.CompressedSize = static_cast<std::uint32_t>(packed);
        lh.UncompressedSize = static_cast<std::uint32_t>(total);
    }
    std::string rec = LocalRecord(lh, name, localExtra);
    OutSeek(headerPos);
    OutWrite(rec.data(), rec.size());
    OutSeek(endPos);
    return true;
}

// A big file goes in pieces, each deflated on a worker in one libdeflate
// call and made to continue into the next (zipwriter_deflate.h), so that
// both cores work on one file and the pieces joined are one Deflate stream.
// A few pieces are in flight; they are written in order as they come back.
bool TZipBase::DeflateStreamed(int fd, std::uint64_t size, std::uint64_t& total, std::uint32_t& crc,
                               zip::ZipCipher* keys, bool& text) {
    // Splits the file into pieces. Example: 10 MiB with 4 MiB pieces gives count 3, with pieces of
    // 4, 4 and 2 MiB, and only the last is marked final.
    const TDeflateType dt = CompressMethod == cmStore ? dtDeflateS : DeflateType;
    const int level = LibdeflateLevelOf(dt);
    const std::size_t piece = std::max<std::size_t>(PieceSize, 1);
    const std::uint64_t count = (size + piece - 1) / piece;
    zipw::TDeflateWorkers& w = Workers();
    std::deque<zipw::TDeflateJob*> flight;
    // Every way out waits for the pieces still in work: they read from fd.
    struct Drain {
        zipw::TDeflateWorkers& w;
        std::deque<zipw::TDeflateJob*>& flight;
        ~Drain() {
            for (auto* j : flight) w.Release(j);
        }
    } drain{w, flight};
    std::uint64_t next = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        // At most kPiecesAhead pieces are in work, and new ones are submitted as the oldest is
        // written.
        while (next < count && flight.size() < kPiecesAhead) {
            // The output buffer has room for the piece plus an eighth and 64 bytes, since
            // incompressible data can grow.
            zipw::TDeflateJob* job = w.Acquire(piece + piece / 8 + 64);
            job->kind = zipw::TDeflateJob::Kind::Piece;
            job->level = level;
            job->fd = fd;
            job->offset = next * piece;
            job->length = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - job->offset));
            job->final = next + 1 == count;
            flight.push_back(job);
            w.Submit(job);
            ++next;
        }
        zipw::TDeflateJob* job = flight.front();
        // Pieces are consumed strictly from the front, so the output stays in file order even when
        // workers finish out of order.
        if (!AwaitJob(job)) return false;
        switch (job->result) {
            case zipw::TDeflateJob::Result::ReadFailed:
                throw SourceError{std::string("read: ") + std::strerror(job->err)};
            case zipw::TDeflateJob::Result::Changed: throw SourceError{"the file changed while it was read"};
            case zipw::TDeflateJob::Result::NoMemory: throw std::bad_alloc();
            case zipw::TDeflateJob::Result::Ok: break;
            default: return false;  // dropped: the run was cancelled
        }
        if (k == 0) text = job->text;
        // The piece CRCs are joined with zlib's crc32_combine64, using each piece's length.
        crc = k == 0 ? job->crc
                     : static_cast<std::uint32_t>(crc32_combine64(crc, job->crc, static_cast<z_off64_t>(job->length)));
        WriteEnciphered(job->out.data(), job->outLen, keys);
        total += job->length;
        flight.pop_front();
        w.Release(job);
        Progress(static_cast<std::int64_t>(total), static_cast<std::int64_t>(size));
        if (IsCancelled()) return false;
    }
    // Bytes beyond the size fstat gave: the file grew while it was read.
    std::uint8_t more;
    // One byte past the stat size bumps total to size+1, and WriteStreamed then reports a changed
    // file.
    if (::pread(fd, &more, 1, static_cast<off_t>(size)) > 0) ++total;
    return true;
}

// --- directory and end records -----------------------------------------------------

void TZipBase::WriteCentralDirectory() {
    // Writes the stored central records of all entries not marked stDrop, in item order.
    const std::int64_t cdStart = OutPosition();
    std::uint64_t count = 0;
    for (const auto& it : items_) {
        if (it.status == TCompItem::stDrop) continue;
        OutWrite(it.central.data(), it.central.size());
        ++count;
    }
    const std::int64_t cdEnd = OutPosition();
    const std::uint64_t cdSize = static_cast<std::uint64_t>(cdEnd - cdStart);
    // More than 0xFFFE entries, or an offset or size at kMax32 or above, adds a ZIP64 end record
    // and locator before the ordinary end record.
    if (count >= 0xFFFF || static_cast<std::uint64_t>(cdStart) >= kMax32 || cdSize >= kMax32) {
        zip::Zip64End z;
        z.VersionMadeBy = (3 << 8) | 45;
        z.VersionNeeded = 45;
        z.EntriesThisDisk = z.TotalEntries = count;
        z.CentralSize = cdSize;
        z.CentralOffset = static_cast<std::uint64_t>(cdStart);
        std::uint8_t buf[zip::kZip64EndSize];
        zip::WriteZip64End(z, buf);
        OutWrite(buf, sizeof buf);
        zip::Zip64Locator l;
        l.EndOffset = static_cast<std::uint64_t>(cdEnd);
        std::uint8_t lb[zip::kZip64LocatorSize];
        zip::WriteZip64Locator(l, lb);
        OutWrite(lb, sizeof lb);
    }
    zip::EndRecord e;
    // The 16-bit counts are capped at 0xFFFF, pointing readers to the ZIP64 record.
    e.EntriesThisDisk = e.TotalEntries = count >= 0xFFFF ? 0xFFFF : count;
    e.CentralSize = cdSize;
    e.CentralOffset = static_cast<std::uint64_t>(cdStart);
    e.CommentLength = static_cast<std::uint16_t>(std::min<std::size_t>(archiveComment_.size(), 0xFFFF));
    std::uint8_t eb[zip::kEndRecordSize];
    zip::WriteEndRecord(e, eb);
    OutWrite(eb, sizeof eb);
    OutWrite(archiveComment_.data(), e.CommentLength);
}

// An archive with no entries is just the end record with zero counts, its directory offset at the
// current output position, and the comment.
void TZipBase::WriteEmptyArchive() {
    zip::EndRecord e;
    e.CentralOffset = static_cast<std::uint64_t>(OutPosition());
    e.CommentLength = static_cast<std::uint16_t>(std::min<std::size_t>(archiveComment_.size(), 0xFFFF));
    std::uint8_t eb[zip::kEndRecordSize];
    zip::WriteEndRecord(e, eb);
    OutWrite(eb, sizeof eb);
    OutWrite(archiveComment_.data(), e.CommentLength);
}

// --- comments ---------------------------------------------------------------------------

bool TZipBase::ReadArchiveComment(std::string& comment) {
    struct stat st;
    if (::stat(archiveFile_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        DoError(archiveFile_, "", E_FILENOTFOUND);
        return false;
    }
    try {
        TFileStream32 in(archiveFile_, fmOpenRead | fmShareDenyWrite);
        arcType_ = DetectType(in);
        if (!FormatAccepts(arcType_)) {
            DoError(archiveFile_, std::string(ArcTypeName(arcType_)), E_INVALIDARC);
            return false;
        }
        const bool changed = commentChanged_;
        // commentChanged_ is cleared for the read so ReadDirectory loads the comment from the
        // file, then restored.
        commentChanged_ = false;
        const bool ok = ReadDirectory(in);
        commentChanged_ = changed;
        if (!ok) {
            DoError(archiveFile_, "", E_HEADERNOTFOUND);
            return false;
        }
    } catch (const EStreamError& e) {
        DoError(archiveFile_, e.what(), E_READ);
        return false;
    }
    comment = archiveComment_;
    return true;
}

void TZipBase::SetArchiveComment(const std::string& comment) {
    // Clipped to 0xFFFF bytes, the largest the end record's 16-bit length holds.
    archiveComment_ = comment.substr(0, 0xFFFF);
    commentChanged_ = true;
}

bool TZipBase::SetEntryComment(const std::string& entryName, const std::string& comment) {
    // Kept by entry name until RewriteComments applies it. Always returns true.
    entryComments_[entryName] = comment.substr(0, 0xFFFF);
    return true;
}

bool TZipBase::GetEntryComment(const std::string& entryName, std::string& comment) {
    // A pending comment wins over the archive's. Otherwise the directory is read once, when items_
    // is empty.
    auto it = entryComments_.find(entryName);
    if (it != entryComments_.end()) {
        comment = it->second;
        return true;
    }
    std::string dummy;
    if (items_.empty() && !ReadArchiveComment(dummy)) return false;
    for (const auto& i : items_)
        if (i.storedName == entryName) {
            comment = i.Old.Comment;
            return true;
        }
    return false;
}

bool TZipBase::RewriteComments() {
    // Nothing pending means no rewrite and a false return.
    if (!commentChanged_ && entryComments_.empty()) return false;
    const std::string newComment = archiveComment_;
    bool ok = false;
    // BeginRewrite takes the update lock; every way out gives it back.
    struct Unlock {
        TZipBase* z;
        ~Unlock() { z->UnlockArchive(); }
    } unlock{this};
    try {
        if (!BeginRewrite()) return false;
        std::unique_ptr<TFileStream32> in = std::make_unique<TFileStream32>(archiveFile_, fmOpenRead | fmShareDenyWrite);
        arcType_ = DetectType(*in);
        if (!FormatAccepts(arcType_)) {
            DoError(archiveFile_, std::string(ArcTypeName(arcType_)), E_INVALIDARC);
            DiscardTemp();
            return false;
        }
        if (!ReadDirectory(*in)) {
            DoError(archiveFile_, "", E_HEADERNOTFOUND);
            DiscardTemp();
            return false;
        }
        if (commentChanged_) archiveComment_ = newComment;
        // Everything in front of the directory is kept as it is.
        std::int64_t dirStart = (HeaderState & hsCentral) ? ArchiveStart : std::max<std::int64_t>(EndRecord.Position, 0);
        if (inBuf_.size() < kIoChunk) inBuf_.resize(kIoChunk);
        in->SetPosition(0);
        for (std::int64_t left = dirStart; left > 0;) {
            std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(inBuf_.size()));
            in->ReadBuffer(inBuf_.data(), n);
            OutWrite(inBuf_.data(), static_cast<std::size_t>(n));
            left -= n;
        }
        for (auto& it : items_) {
            auto c = entryComments_.find(it.storedName);
            if (c != entryComments_.end()) it.Old.Comment = c->second;
            // Entries keep their positions, so each central record is rebuilt at its old offset
            // with any new comment.
            it.newOffset = static_cast<std::uint64_t>(it.oldPos);
            RebuildKeptCentral(it, nullptr);
        }
        WriteCentralDirectory();
        FlushOut();
        in.reset();
        // MoveTempFile is virtual, so in a TZipSplitter this commit may also produce a split set.
        ok = MoveTempFile();
    } catch (const EStreamError& e) {
        // ENOSPC is reported as a full disk and any other stream error as a write error.
        DoError(archiveFile_, e.what(), e.err() == ENOSPC ? E_DISKFULL : E_WRITE);
        ok = false;
    }
    DiscardTemp();
    if (ok) {
        // Pending comments are cleared only after a successful move, so a failed rewrite can be
        // retried.
        commentChanged_ = false;
        entryComments_.clear();
    }
    return ok;
}

}  // namespace kv
