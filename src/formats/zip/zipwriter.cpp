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
#include <thread>

#include "engine/errors.h"
#include "formats/codec/coding_streams.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/tempstream.h"
#include "formats/zip/zip_crypt.h"

namespace kv {

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kExtraTime = 0x5455;
constexpr std::size_t kIoChunk = 1 << 20;
// Streamed files this close to 4 GiB get ZIP64 sizes in their local header:
// deflate may grow incompressible data a little.
constexpr std::uint64_t kZip64LocalThreshold = 0xFF000000ull;

bool IsAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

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
    out.append(extra, i, std::string::npos);
    return out;
}

std::string TimeExtra(std::int64_t mtime) {
    std::string x;
    if (mtime < 0 || mtime > 0x7FFFFFFF) return x;
    Append16(x, kExtraTime);
    Append16(x, 5);
    x += '\x01';
    Append32(x, static_cast<std::uint32_t>(mtime));
    return x;
}

// Reads up to n bytes; fewer only at the end of the file.
std::int64_t ReadFully(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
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

}  // namespace

int LibdeflateLevelOf(TDeflateType type) {
    switch (type) {
        case dtDeflateS: return 0;
        case dtDeflateF: return 1;
        case dtDeflateN: return 6;
        case dtDeflateX: return 9;
    }
    return 6;
}

TZipBase::TZipBase() {
    arcType_ = atZip;
    CompressMethod = cmDeflate;
}

TZipBase::~TZipBase() {
    for (z_stream* z : {z_, z2_})
        if (z) {
            deflateEnd(z);
            delete z;
        }
    if (ld_) libdeflate_free_compressor(ld_);
}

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
    if (sig.Encrypted) zip::DecipherHeaderRecord(plain, sizeof plain);
    zip::LocalHeader lh;
    if (!zip::ParseLocalHeader(plain, sizeof plain, lh)) return -1;
    std::int64_t end = pos + 30 + lh.NameLength + lh.ExtraLength;
    // The central record's sizes (widened by ZIP64) are the ones to trust.
    end += static_cast<std::int64_t>(item.Old.CompressedSize);
    if (end > fileSize || end < pos) return -1;
    if (lh.Flags & zip::kFlagDescriptor) {
        std::uint8_t d[4] = {};
        std::int64_t n = 0;
        if (end + 4 <= fileSize) {
            in.SetPosition(end);
            in.ReadBuffer(d, 4);
            if (d[0] == 'P' && d[1] == 'K' && d[2] == 7 && d[3] == 8) n = 4;
        }
        const bool wide = item.Old.Extras.HasZip64 || item.Old.CompressedSize >= kMax32 ||
                          item.Old.UncompressedSize >= kMax32;
        n += wide ? 20 : 12;
        end = std::min(end + n, fileSize);
    }
    return end - pos;
}

bool TZipBase::ReadOldDirectory(TStream32& in, std::int64_t fileSize) {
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
    for (auto& e : entries) {
        TCompItem it;
        it.status = TCompItem::stKeep;
        it.fromArchive = true;
        it.storedName = zip::EntryDisplayName(e, TranslateOemChar, cp);
        it.isDir = e.IsDirectory();
        it.oldPos = static_cast<std::int64_t>(e.LocalOffset) - SfxAdjustment;
        it.Old = std::move(e);
        it.oldLength = MeasureEntry(in, fileSize, it);
        if (it.oldLength < 0) return false;
        items_.push_back(std::move(it));
    }
    // Stub: whatever lies in front of the first entry (or of the directory).
    std::int64_t first = central ? ArchiveStart : std::max<std::int64_t>(EndRecord.Position, 0);
    for (const auto& it : items_) first = std::min(first, it.oldPos);
    stubLength_ = std::max<std::int64_t>(first, 0);
    // The archive comment.
    archiveComment_.clear();
    if (EndRecord.Position >= 0 && EndRecord.CommentLength > 0) {
        const std::int64_t at = EndRecord.Position +
                                static_cast<std::int64_t>(EndRecord.Large ? zip::kLargeEndRecordSize : zip::kEndRecordSize);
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
    const std::string keepComment = archiveComment_;
    const bool ok = ReadOldDirectory(in, in.Size());
    if (commentChanged_) archiveComment_ = keepComment;
    if (!ok) items_.clear();
    return ok;
}

// --- central records -----------------------------------------------------------------

namespace {

std::string BuildCentralBytes(zip::CentralHeader h, const std::string& name, std::string extra,
                              const std::string& comment, std::uint64_t compressed, std::uint64_t uncompressed,
                              std::uint64_t offset) {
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
        if ((h.VersionMadeBy & 0xFF) < 45) h.VersionMadeBy = static_cast<std::uint16_t>((h.VersionMadeBy & 0xFF00) | 45);
    }
    if (extra.size() > 0xFFFF) extra.resize(0xFFFF);
    h.NameLength = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF));
    h.ExtraLength = static_cast<std::uint16_t>(extra.size());
    h.CommentLength = static_cast<std::uint16_t>(std::min<std::size_t>(comment.size(), 0xFFFF));
    h.DiskStart = 0;
    std::string out(zip::kCentralHeaderSize, '\0');
    zip::WriteCentralHeader(h, reinterpret_cast<std::uint8_t*>(out.data()));
    out.append(name, 0, h.NameLength);
    if (h.HeaderEncrypted)
        zip::EncipherHeaderRecord(reinterpret_cast<std::uint8_t*>(out.data()), zip::kCentralHeaderSize,
                                  reinterpret_cast<std::uint8_t*>(out.data()) + zip::kCentralHeaderSize, h.NameLength);
    out += extra;
    out.append(comment, 0, h.CommentLength);
    return out;
}

}  // namespace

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
                                  std::uint64_t uncompressed, bool text) {
    zip::CentralHeader h;
    h.HeaderEncrypted = lh.HeaderEncrypted;
    h.VersionMadeBy = (3 << 8) | 20;
    h.VersionNeeded = lh.VersionNeeded;
    h.Flags = lh.Flags;
    h.Method = lh.Method;
    h.DosDate = lh.DosDate;
    h.Crc = lh.Crc;
    h.InternalAttr = text ? 1 : 0;
    h.ExternalAttr = (item.mode << 16) | (item.attr & 0xFF);
    item.central = BuildCentralBytes(h, item.storedName, TimeExtra(item.mtime), {}, compressed, uncompressed,
                                     item.newOffset);
}

// --- copying kept entries ----------------------------------------------------------

void TZipBase::CopyEntry(TStream32& in, TCompItem& item) {
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    if (inBuf_.size() < kIoChunk) inBuf_.resize(kIoChunk);
    in.SetPosition(item.oldPos);
    for (std::int64_t left = item.oldLength; left > 0;) {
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
    in.SetPosition(item.oldPos);
    in.ReadBuffer(plainOld, sizeof plainOld);
    if (enc) zip::DecipherHeaderRecord(plainOld, sizeof plainOld);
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
    if (keys) keys->Encipher(data, n);
    OutWrite(data, n);
}

namespace {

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

bool LooksLikeText(const std::uint8_t* p, std::size_t n) {
    n = std::min<std::size_t>(n, 4096);
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] == 0) return false;
    return true;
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
    std::string extra = TimeExtra(item.mtime);

    if (item.isDir) {
        lh.VersionNeeded = 20;
        lh.ExtraLength = static_cast<std::uint16_t>(extra.size());
        std::string rec = LocalRecord(lh, item.storedName, extra);
        OutWrite(rec.data(), rec.size());
        BuildCentralRecord(item, lh, 0, 0, false);
        if (OnEnd) OnEnd(this, item.diskPath, true);
        return true;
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        DoError(item.diskPath, "", E_OPEN);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    item.size = size;
    item.mode = st.st_mode;

    try {
        std::uint64_t packed = 0;
        std::uint32_t crc = 0;
        bool text = false;
        if (!WriteFileData(item, fd, size, lh, packed, crc, text)) return false;
        BuildCentralRecord(item, lh, packed, item.size, text);
        TotalPackSize += packed;
        TotalUnpackSize += item.size;
        if (OnEnd) OnEnd(this, item.diskPath, true);
        return true;
    } catch (const SourceError& e) {
        DoError(item.diskPath, e.what, E_READ);
        return false;
    }
}

bool TZipBase::WriteFileData(TCompItem& item, int fd, std::uint64_t size, zip::LocalHeader& lh,
                             std::uint64_t& packed, std::uint32_t& crc, bool& text) {
    const bool empty = size == 0;
    const bool encrypt = !empty && item.encryption == emZIP_v2;
    const TDeflateType dt = CompressMethod == cmStore ? dtDeflateS : DeflateType;
    bool store = empty || dt == dtDeflateS || StoreOnly(item.storedName);
    std::string extra = TimeExtra(item.mtime);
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

    if (size <= InMemoryLimit) {
        // Whole file in memory: one compression call, header written once.
        if (inBuf_.size() < size + 1) inBuf_.resize(std::max<std::size_t>(size + 1, kIoChunk));
        std::size_t n = readAll(inBuf_.data(), size + 1);
        if (n != size) throw SourceError{"the file changed while it was read"};
        Progress(0, static_cast<std::int64_t>(size));
        crc = static_cast<std::uint32_t>(libdeflate_crc32(0, inBuf_.data(), n));
        text = LooksLikeText(inBuf_.data(), n);
        std::uint8_t* data = inBuf_.data();
        std::size_t dataLen = n;
        if (!store) {
            const int level = LibdeflateLevelOf(dt);
            if (!ld_ || ldLevel_ != level) {
                if (ld_) libdeflate_free_compressor(ld_);
                ld_ = libdeflate_alloc_compressor(level);
                ldLevel_ = level;
                if (!ld_) throw std::bad_alloc();
            }
            const std::size_t bound = libdeflate_deflate_compress_bound(ld_, n);
            if (outBuf_.size() < bound) outBuf_.resize(std::max(bound, kIoChunk));
            const std::size_t c = libdeflate_deflate_compress(ld_, inBuf_.data(), n, outBuf_.data(), outBuf_.size());
            if (c > 0 && c < n) {
                data = outBuf_.data();
                dataLen = c;
            } else {
                store = true;
            }
        }
        lh.Method = store ? 0 : 8;
        if (!store) lh.Flags |= TCompressStream::FlagBitsOf(dt);
        if (encrypt) lh.Flags |= zip::kFlagEncrypted;
        lh.Crc = crc;
        packed = dataLen + (encrypt ? zip::kEncryptionHeaderSize : 0);
        lh.CompressedSize = static_cast<std::uint32_t>(packed);
        lh.UncompressedSize = static_cast<std::uint32_t>(n);
        lh.ExtraLength = static_cast<std::uint16_t>(extra.size());
        std::string rec = LocalRecord(lh, name, extra);
        OutWrite(rec.data(), rec.size());
        if (encrypt) {
            keys.Init(Password);
            zip::MakeEncryptionHeader(keys, crc, encHeader);
            OutWrite(encHeader, sizeof encHeader);
            keys.Encipher(data, dataLen);
        }
        OutWrite(data, dataLen);
        Progress(static_cast<std::int64_t>(size), static_cast<std::int64_t>(size));
        return true;
    }

    // Streamed: header first, patched after the data.
    if (inBuf_.size() < kIoChunk) inBuf_.resize(kIoChunk);
    std::uint32_t preCrc = 0;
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
        if (done != size) throw SourceError{"the file changed while it was read"};
        if (::lseek(fd, 0, SEEK_SET) != 0) throw SourceError{std::strerror(errno)};
    }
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
    lh.Method = store ? 0 : 8;
    if (!store) lh.Flags |= TCompressStream::FlagBitsOf(dt);
    if (encrypt) lh.Flags |= zip::kFlagEncrypted;
    lh.ExtraLength = static_cast<std::uint16_t>(localExtra.size());
    const std::int64_t headerPos = OutPosition();
    {
        std::string rec = LocalRecord(lh, name, localExtra);
        OutWrite(rec.data(), rec.size());
    }
    const std::int64_t dataStart = OutPosition();
    if (encrypt) {
        keys.Init(Password);
        zip::MakeEncryptionHeader(keys, preCrc, encHeader);
        OutWrite(encHeader, sizeof encHeader);
    }
    std::uint64_t total = 0;
    crc = 0;
    text = false;
    if (store) {
        for (bool first = true;; first = false) {
            if (IsCancelled()) return false;
            std::size_t n = readAll(inBuf_.data(), kIoChunk);
            if (n == 0) break;
            if (first) text = LooksLikeText(inBuf_.data(), n);
            crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, inBuf_.data(), n));
            total += n;
            WriteEnciphered(inBuf_.data(), n, encrypt ? &keys : nullptr);
            Progress(static_cast<std::int64_t>(total), static_cast<std::int64_t>(size));
        }
    } else {
        if (!DeflateStreamed(fd, size, lh, total, crc, encrypt ? &keys : nullptr, text)) return false;
    }
    if (total != size || (encrypt && crc != preCrc)) throw SourceError{"the file changed while it was read"};
    const std::int64_t endPos = OutPosition();
    packed = static_cast<std::uint64_t>(endPos - dataStart);
    lh.Crc = crc;
    if (zip64) {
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

namespace {

// One piece of a big file, deflated on its own but continuing the previous
// piece's window (preset dictionary) and ending byte-aligned (sync flush), so
// that the pieces joined are one Deflate stream. Two pieces are compressed
// at a time, one on a helper thread.
struct Piece {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    std::size_t inLen = 0;
    std::size_t outLen = 0;
    const std::uint8_t* dict = nullptr;
    std::size_t dictLen = 0;
    bool ok = true;
};

void DeflatePiece(z_stream* z, int level, Piece& p) {
    deflateReset(z);
    deflateParams(z, level, Z_DEFAULT_STRATEGY);
    if (p.dictLen) deflateSetDictionary(z, p.dict, static_cast<uInt>(p.dictLen));
    const std::size_t bound = deflateBound(z, p.inLen) + 64;
    if (p.out.size() < bound) p.out.resize(bound);
    z->next_in = p.in.data();
    z->avail_in = static_cast<uInt>(p.inLen);
    z->next_out = p.out.data();
    z->avail_out = static_cast<uInt>(p.out.size());
    const int rc = deflate(z, Z_SYNC_FLUSH);
    p.ok = rc == Z_OK && z->avail_in == 0 && z->avail_out > 0;
    p.outLen = p.out.size() - z->avail_out;
}

z_stream* NewDeflater(int level) {
    auto* z = new z_stream{};
    if (deflateInit2(z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z;
        throw std::bad_alloc();
    }
    return z;
}

}  // namespace

bool TZipBase::DeflateStreamed(int fd, std::uint64_t size, zip::LocalHeader& lh, std::uint64_t& total,
                               std::uint32_t& crc, zip::ZipCipher* keys, bool& text) {
    const TDeflateType dt = CompressMethod == cmStore ? dtDeflateS : DeflateType;
    const int level = dt == dtDeflateF ? 1 : dt == dtDeflateX ? 9 : Z_DEFAULT_COMPRESSION;
    if (!z_) z_ = NewDeflater(level);
    if (!z2_) z2_ = NewDeflater(level);
    constexpr std::size_t kPiece = 8 << 20;
    constexpr std::size_t kWindow = 32768;
    Piece pieces[2];
    for (auto& p : pieces) p.in.resize(kPiece);
    std::vector<std::uint8_t> prevTail;  // last 32 KiB of input before the current pair
    bool first = true;
    bool eof = false;
    while (!eof) {
        if (IsCancelled()) return false;
        int filled = 0;
        for (auto& p : pieces) {
            if (eof) break;
            try {
                p.inLen = static_cast<std::size_t>(ReadFully(fd, p.in.data(), kPiece));
            } catch (const EStreamError& e) {
                throw SourceError{e.what()};
            }
            if (p.inLen < kPiece) eof = true;
            if (p.inLen == 0) break;
            if (first) text = LooksLikeText(p.in.data(), p.inLen);
            first = false;
            crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, p.in.data(), p.inLen));
            total += p.inLen;
            ++filled;
        }
        if (filled == 0) break;
        pieces[0].dict = prevTail.data();
        pieces[0].dictLen = prevTail.size();
        if (filled == 2) {
            const std::size_t d = std::min(kWindow, pieces[0].inLen);
            pieces[1].dict = pieces[0].in.data() + pieces[0].inLen - d;
            pieces[1].dictLen = d;
            std::thread helper([this, level, &pieces] { DeflatePiece(z2_, level, pieces[1]); });
            DeflatePiece(z_, level, pieces[0]);
            helper.join();
        } else {
            DeflatePiece(z_, level, pieces[0]);
        }
        for (int i = 0; i < filled; ++i) {
            if (!pieces[i].ok) throw std::runtime_error("deflate failed");
            WriteEnciphered(pieces[i].out.data(), pieces[i].outLen, keys);
        }
        const Piece& last = pieces[filled - 1];
        const std::size_t d = std::min(kWindow, last.inLen);
        if (d == kWindow || filled == 2) {
            prevTail.assign(last.in.data() + last.inLen - d, last.in.data() + last.inLen);
        } else {
            // A short last piece: keep what came before it in the window too.
            std::vector<std::uint8_t> t = prevTail;
            t.insert(t.end(), last.in.data(), last.in.data() + last.inLen);
            if (t.size() > kWindow) t.erase(t.begin(), t.end() - kWindow);
            prevTail.swap(t);
        }
        Progress(static_cast<std::int64_t>(total), static_cast<std::int64_t>(size));
    }
    // The closing empty final block.
    static const std::uint8_t kFinal[2] = {0x03, 0x00};
    std::uint8_t fin[2] = {kFinal[0], kFinal[1]};
    WriteEnciphered(fin, 2, keys);
    return true;
}

// --- directory and end records -----------------------------------------------------

void TZipBase::WriteCentralDirectory() {
    const std::int64_t cdStart = OutPosition();
    std::uint64_t count = 0;
    for (const auto& it : items_) {
        if (it.status == TCompItem::stDrop) continue;
        OutWrite(it.central.data(), it.central.size());
        ++count;
    }
    const std::int64_t cdEnd = OutPosition();
    const std::uint64_t cdSize = static_cast<std::uint64_t>(cdEnd - cdStart);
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
    e.EntriesThisDisk = e.TotalEntries = count >= 0xFFFF ? 0xFFFF : count;
    e.CentralSize = cdSize;
    e.CentralOffset = static_cast<std::uint64_t>(cdStart);
    e.CommentLength = static_cast<std::uint16_t>(std::min<std::size_t>(archiveComment_.size(), 0xFFFF));
    std::uint8_t eb[zip::kEndRecordSize];
    zip::WriteEndRecord(e, eb);
    OutWrite(eb, sizeof eb);
    OutWrite(archiveComment_.data(), e.CommentLength);
}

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
    archiveComment_ = comment.substr(0, 0xFFFF);
    commentChanged_ = true;
}

bool TZipBase::SetEntryComment(const std::string& entryName, const std::string& comment) {
    entryComments_[entryName] = comment.substr(0, 0xFFFF);
    return true;
}

bool TZipBase::GetEntryComment(const std::string& entryName, std::string& comment) {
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
            it.newOffset = static_cast<std::uint64_t>(it.oldPos);
            RebuildKeptCentral(it, nullptr);
        }
        WriteCentralDirectory();
        FlushOut();
        in.reset();
        ok = MoveTempFile();
    } catch (const EStreamError& e) {
        DoError(archiveFile_, e.what(), e.err() == ENOSPC ? E_DISKFULL : E_WRITE);
        ok = false;
    }
    DiscardTemp();
    if (ok) {
        commentChanged_ = false;
        entryComments_.clear();
    }
    return ok;
}

}  // namespace kv
