#include "formats/zip/zip_header_reader.h"

#include <zlib.h>

#include <algorithm>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/oem.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_methods.h"
#include "formats/zip/zip_records.h"

namespace kv {

namespace {

bool AllAscii(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] >= 0x80) return false;
    return true;
}

// Walks the central directory, or the local headers of a damaged archive.
class ZipHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override;
    bool Process(TListContext& ctx, const std::uint8_t* header) override;

private:
    bool ProcessCentral(TListContext& ctx);
    bool ProcessLocal(TListContext& ctx);
    // Entry name as shown: UTF-8 when flagged or given by a Unicode path
    // field, else converted from the OEM code page; "\" shown as "/".
    // hostSystem is the high byte of version-made-by, -1 for local headers.
    void SetName(TZipTV& tv, const std::uint8_t* raw, std::size_t n, std::uint16_t flags, const zip::ExtraInfo& x,
                 int hostSystem);
    void SetVolumeName(TZipTV& tv, std::uint16_t disk);
    void FillCommon(TZipTV& tv, std::uint16_t flags, std::uint16_t method, std::uint32_t dosDate, std::uint32_t crc,
                    const zip::EntrySizes& sizes, const zip::ExtraInfo& x, bool isDir);

    bool central_ = true;
    zip::DirEntry entry_;  // naming input, reused from entry to entry
    kv::OemCodePage codePage_ = kv::OemCodePage::Cp437;
    std::vector<std::uint8_t> scratch_;  // deciphered header-encrypted records
};

bool ZipHeaderReader::SetUp(TListContext& ctx) {
    TZipTV& tv = ctx.Reader;
    codePage_ = kv::DefaultOemCodePage();
    const bool haveCentral = (tv.HeaderState & hsCentral) && ((tv.HeaderState & hsEnd) || tv.ArcType() == atZipMV);
    central_ = haveCentral;
    if (!haveCentral) {
        // A damaged archive: the handler may refuse the local walk.
        bool cancel = true;
        if (tv.OnCorruptZipHeader) {
            tv.OnCorruptZipHeader(&tv, tv.HeaderState, cancel);
            if (cancel) return false;
        } else {
            tv.DoError(tv.ArchiveFile(), "OnCorruptZipHeader", E_REQUIREDEVENT);
        }
    }
    if (tv.ArchiveStart < 0) return false;
    ctx.NextHeader = tv.ArchiveStart;
    ctx.HeaderLength = central_ ? zip::kCentralHeaderSize : zip::kLocalHeaderSize;
    if (!central_) {
        // The split marker in front of the first local header.
        if (const std::uint8_t* p = ctx.Window.Get(ctx.NextHeader, 4);
            p && p[0] == 'P' && p[1] == 'K' && p[2] == 7 && p[3] == 8)
            ctx.NextHeader += 4;
    }
    return true;
}

bool ZipHeaderReader::Process(TListContext& ctx, const std::uint8_t*) {
    return central_ ? ProcessCentral(ctx) : ProcessLocal(ctx);
}

void ZipHeaderReader::SetName(TZipTV& tv, const std::uint8_t* raw, std::size_t n, std::uint16_t flags,
                              const zip::ExtraInfo& x, int hostSystem) {
    // The extractor names entries with the same function, so a name picked
    // from the list selects the same entry when it is extracted.
    entry_.Central = hostSystem >= 0;
    entry_.VersionMadeBy = static_cast<std::uint16_t>(hostSystem < 0 ? 0 : hostSystem << 8);
    entry_.Flags = flags;
    entry_.RawName.assign(reinterpret_cast<const char*>(raw), n);
    if (x.HasUnicodePath &&
        x.UnicodePathNameCrc == static_cast<std::uint32_t>(::crc32(0L, raw, static_cast<uInt>(n))))
        entry_.UnicodeName = x.UnicodePath;
    else
        entry_.UnicodeName.clear();
    if (AllAscii(raw, n)) {
        tv.FileName.assign(entry_.RawName);
        std::replace(tv.FileName.begin(), tv.FileName.end(), '\\', '/');
        if (entry_.UnicodeName.empty()) return;
    }
    tv.FileName = zip::EntryDisplayName(entry_, tv.TranslateOemChar, codePage_);
}

void ZipHeaderReader::SetVolumeName(TZipTV& tv, std::uint16_t disk) {
    if (tv.ArcType() == atZipMV) tv.VolumeName = zip::SplitVolumeName(tv.ArchiveFile(), disk + 1, tv.EndRecord.ThisDisk + 1);
}

void ZipHeaderReader::FillCommon(TZipTV& tv, std::uint16_t flags, std::uint16_t method, std::uint32_t dosDate,
                                 std::uint32_t crc, const zip::EntrySizes& sizes, const zip::ExtraInfo& x, bool isDir) {
    tv.DosFileDate = dosDate;
    tv.FileDate = tv.DosDateToDateTime(dosDate);
    tv.CRC = crc;
    tv.Encrypted = flags & zip::kFlagEncrypted;
    tv.MethodCode = method;
    tv.UnpackSize = sizes.UncompressedSize;
    tv.PackSize = sizes.CompressedSize;
    // The 12-byte header of the traditional cipher is not part of the data.
    const bool traditional = tv.Encrypted && method != zip::kMethodAes && !(flags & zip::kFlagStrong) && !x.HasStrong;
    if (traditional) tv.PackSize = tv.PackSize >= zip::kEncryptionHeaderSize ? tv.PackSize - zip::kEncryptionHeaderSize : 0;
    tv.Ratio = RatioOf(tv.UnpackSize, tv.PackSize);
    tv.LastExtraId = x.LastId;
    tv.AesVendorVersion = x.AesVendorVersion;
    tv.AesStrength = x.AesStrength;
    const bool volumeLabel = tv.ExternalAttr & faVolumeID;
    if (isDir || volumeLabel)
        tv.MethodName.clear();
    else if (method == zip::kMethodAes)
        tv.MethodName = zip::MethodName(method, flags, false, x.HasAes ? zip::MethodName(x.AesMethod, flags) : std::string());
    else
        tv.MethodName = zip::MethodName(method, flags);
}

bool ZipHeaderReader::ProcessCentral(TListContext& ctx) {
    TZipTV& tv = ctx.Reader;
    const std::int64_t pos = ctx.NextHeader;
    const std::uint8_t* p = ctx.Window.Get(pos, zip::kCentralHeaderSize);
    if (!p) return false;
    const zip::SigInfo sig = zip::ClassifySignature(p);
    if (sig.Kind != zip::SigKind::Central) return false;  // the end of the directory

    const std::size_t nameLen = zip::Get16(p + 28), extraLen = zip::Get16(p + 30), commentLen = zip::Get16(p + 32);
    const std::size_t total = zip::kCentralHeaderSize + nameLen + extraLen + commentLen;
    const std::uint8_t* rec = ctx.Window.Get(pos, total);
    if (!rec) return false;  // the record runs past the end of the file
    if (sig.Encrypted) {
        scratch_.assign(rec, rec + zip::kCentralHeaderSize + nameLen);
        zip::DecipherHeaderRecord(scratch_.data(), zip::kCentralHeaderSize, scratch_.data() + zip::kCentralHeaderSize,
                                  nameLen);
    }
    const std::uint8_t* hdr = sig.Encrypted ? scratch_.data() : rec;
    zip::CentralHeader h;
    if (!zip::ParseCentralHeader(hdr, zip::kCentralHeaderSize, h)) return false;
    // Lengths come from the deciphered record when it was enciphered.
    if (h.NameLength != nameLen || h.ExtraLength != extraLen || h.CommentLength != commentLen) return false;

    const std::uint8_t* name = hdr + zip::kCentralHeaderSize;
    const std::uint8_t* extra = rec + zip::kCentralHeaderSize + nameLen;
    const std::uint8_t* comment = extra + extraLen;
    zip::EntrySizes sizes{h.CompressedSize, h.UncompressedSize, h.LocalOffset};
    const zip::ExtraInfo x = zip::WalkExtraField(extra, extraLen, true, sizes);

    ctx.NextHeader = pos + static_cast<std::int64_t>(total);

    SetName(tv, name, nameLen, h.Flags, x, h.VersionMadeBy >> 8);
    tv.ExternalAttr = h.ExternalAttr;
    const bool isDir = (!tv.FileName.empty() && tv.FileName.back() == '/') || (h.ExternalAttr & faDirectory);
    if (isDir && !tv.ShowEmptyDirs) return !tv.IsCancelled();
    tv.VersionMadeBy = h.VersionMadeBy;
    tv.VersionNeeded = h.VersionNeeded;
    tv.InternalAttr = h.InternalAttr;
    FillCommon(tv, h.Flags, h.Method, h.DosDate, h.Crc, sizes, x, isDir);
    tv.FileComment.assign(reinterpret_cast<const char*>(comment),
                          std::min<std::size_t>(commentLen, static_cast<std::size_t>(tv.ZipCmntBufSize())));
    SetVolumeName(tv, h.DiskStart);
    return tv.ReportEntry(static_cast<std::int64_t>(sizes.LocalOffset) - tv.SfxAdjustment, isDir);
}

bool ZipHeaderReader::ProcessLocal(TListContext& ctx) {
    TZipTV& tv = ctx.Reader;
    const std::int64_t pos = ctx.NextHeader;
    const std::uint8_t* p = ctx.Window.Get(pos, zip::kLocalHeaderSize);
    if (!p) return false;
    const zip::SigInfo sig = zip::ClassifySignature(p);
    if (sig.Kind != zip::SigKind::Local) return false;

    const std::size_t nameLen = zip::Get16(p + 26), extraLen = zip::Get16(p + 28);
    const std::size_t total = zip::kLocalHeaderSize + nameLen + extraLen;
    const std::uint8_t* rec = ctx.Window.Get(pos, total);
    if (!rec) return false;
    if (sig.Encrypted) {
        scratch_.assign(rec, rec + zip::kLocalHeaderSize + nameLen);
        zip::DecipherHeaderRecord(scratch_.data(), zip::kLocalHeaderSize, scratch_.data() + zip::kLocalHeaderSize,
                                  nameLen);
    }
    const std::uint8_t* hdr = sig.Encrypted ? scratch_.data() : rec;
    zip::LocalHeader h;
    if (!zip::ParseLocalHeader(hdr, zip::kLocalHeaderSize, h)) return false;
    if (h.NameLength != nameLen || h.ExtraLength != extraLen) return false;
    const std::uint8_t* extra = rec + zip::kLocalHeaderSize + nameLen;
    zip::EntrySizes sizes{h.CompressedSize, h.UncompressedSize, 0};
    const zip::ExtraInfo x = zip::WalkExtraField(extra, extraLen, false, sizes);

    // Data descriptors are not followed: an entry whose sizes are only in
    // one ends the walk at the next step (no signature after its header).
    const std::uint64_t next = static_cast<std::uint64_t>(pos) + total + sizes.CompressedSize;
    ctx.NextHeader = next > static_cast<std::uint64_t>(ctx.FileSize) ? ctx.FileSize : static_cast<std::int64_t>(next);

    SetName(tv, hdr + zip::kLocalHeaderSize, nameLen, h.Flags, x, -1);
    tv.ExternalAttr = 0;
    const bool isDir = !tv.FileName.empty() && tv.FileName.back() == '/';
    if (isDir && !tv.ShowEmptyDirs) return !tv.IsCancelled();
    tv.VersionMadeBy = h.VersionNeeded;
    tv.VersionNeeded = h.VersionNeeded;
    tv.InternalAttr = 0;
    FillCommon(tv, h.Flags, h.Method, h.DosDate, h.Crc, sizes, x, isDir);
    tv.FileComment.clear();
    return tv.ReportEntry(pos, isDir);
}

}  // namespace

std::unique_ptr<THeaderReader> MakeZipHeaderReader(TArcType) { return std::make_unique<ZipHeaderReader>(); }

}  // namespace kv
