#include "engine/ziptv.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/oem.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_methods.h"
#include "formats/zip/zip_records.h"

namespace kv {

// --- TReadWindow ---------------------------------------------------------------

TReadWindow::TReadWindow(TStream32& stream, std::int64_t fileSize, std::size_t chunk)
    : stream_(stream), fileSize_(fileSize), chunk_(chunk) {}

const std::uint8_t* TReadWindow::Get(std::int64_t pos, std::size_t len) {
    if (pos < 0 || pos > fileSize_ || static_cast<std::uint64_t>(fileSize_ - pos) < len) return nullptr;
    if (pos >= bufPos_ && static_cast<std::uint64_t>(pos - bufPos_) + len <= bufLen_)
        return buf_.data() + (pos - bufPos_);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(std::max(chunk_, len), fileSize_ - pos));
    if (buf_.size() < want) buf_.resize(want);
    stream_.Seek(pos, SeekOrigin::Begin);
    std::size_t got = 0;
    while (got < want) {
        const std::int64_t n = stream_.Read(buf_.data() + got, static_cast<std::int64_t>(want - got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bufPos_ = pos;
    bufLen_ = got;
    return got >= len ? buf_.data() : nullptr;
}

// --- the ZIP family --------------------------------------------------------------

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

std::unique_ptr<THeaderReader> MakeHeaderReader(TArcType type) {
    // Every format that can be listed has a line here.
    switch (type) {
        case atZip:
        case atZipExe:
        case atZipDS:
        case atZipMV:
        case atJar:
        case atJarExe:
            return std::make_unique<ZipHeaderReader>();
        default:
            return nullptr;
    }
}

// --- TZipTV ---------------------------------------------------------------------

TZipTV::TZipTV() = default;
TZipTV::~TZipTV() = default;

void TZipTV::DoError(const std::string& fileName, const std::string& extendedMsg, int code,
                     const std::string& volumeID) {
    if (active_) errorSeen_ = true;
    TDuvAvimon::DoError(fileName, extendedMsg, code, volumeID);
}

void TZipTV::SetZipCmntBufSize(int value) { zipCmntBufSize_ = std::clamp(value, 2000, 32767); }

bool TZipTV::ReportEntry(std::int64_t offset, bool isDirectory) {
    CallPump();
    if (IsCancelled()) return false;
    if (!selector_.Select(FileName, [this](const std::string& n) {
            if (OnExcludeFile) OnExcludeFile(this, n);
        }))
        return true;
    if (isDirectory && (FileName.empty() || FileName.back() != '/')) FileName.push_back('/');
    ++NumFiles;
    TotalPackSize += PackSize;
    TotalUnpackSize += UnpackSize;
    if (DosFileDate > MaxFileDate) MaxFileDate = DosFileDate;
    if (OnReadBegin) OnReadBegin(this);
    OnRead(this, offset, NumFiles);
    if (OnReadEnd) OnReadEnd(this);
    return !IsCancelled();
}

// The one-entry rule: the name on the first "begin " line, with the
// archive's own size and date.
void TZipTV::ListUuEncoded(TStream32& stream) {
    TReadWindow win(stream, FileSize, 65536);
    const std::int64_t from = std::max<std::int64_t>(ArchiveStart, 0);
    const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(FileSize - from, 65536));
    const std::uint8_t* p = win.Get(from, len);
    if (!p) return;
    const std::string_view text(reinterpret_cast<const char*>(p), len);
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, 6, "begin ") == 0) break;
        const auto nl = text.find('\n', at);
        if (nl == std::string_view::npos) return;
        at = nl + 1;
    }
    if (at >= text.size()) return;
    // "begin <mode> <name>": the mode is not part of the name.
    std::size_t i = at + 6;
    while (i < text.size() && text[i] == ' ') ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '7') ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t end = i;
    while (end < text.size() && end - i < 255 && text[end] != ' ' && text[end] != '\r' && text[end] != '\n') ++end;
    FileName.assign(text.substr(i, end - i));
    if (OnReadFile) OnReadFile(this, FileName);
    DosFileDate = ArchiveFileDate;
    FileDate = DosDateToDateTime(ArchiveFileDate);
    PackSize = UnpackSize = static_cast<std::uint64_t>(FileSize);
    Ratio = 0;
    CRC = 0;
    MethodName.clear();
    MethodCode = 0;
    ExternalAttr = 0;
    ReportEntry(from + static_cast<std::int64_t>(at), false);
}

bool TZipTV::Activate() {
    if (active_) return false;
    active_ = true;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{active_};
    cancel_.store(false, std::memory_order_relaxed);
    errorSeen_ = false;
    return Run() && !errorSeen_;
}

bool TZipTV::Run() {
    auto fail = [this](const std::string& name, const std::string& msg, int code) {
        errorSeen_ = true;
        DoError(name, msg, code);
        return false;
    };
    if (ArchiveFile().empty()) return fail(ArchiveFile(), "", E_FILENOTFOUND);
    if (!OnRead) return fail(ArchiveFile(), "OnRead", E_REQUIREDEVENT);

    std::unique_ptr<TFileStream32> stream;
    struct stat st {};
    if (::stat(ArchiveFile().c_str(), &st) != 0) return fail(ArchiveFile(), "", E_FILENOTFOUND);
    if (!S_ISREG(st.st_mode)) return fail(ArchiveFile(), "", E_OPEN);  // a FIFO would block the open
    try {
        stream = std::make_unique<TFileStream32>(ArchiveFile(), fmOpenRead | fmShareDenyWrite);
    } catch (const EStreamError& e) {
        return fail(ArchiveFile(), "", e.err() == ENOENT ? E_FILENOTFOUND : E_OPEN);
    }

    // The record and the totals of the last run stay until this one starts.
    NumFiles = 0;
    TotalPackSize = TotalUnpackSize = 0;
    MaxFileDate = 0;
    selector_.Assign(FileSpec, ExcludeSpec, RecurseDirs);

    try {
        // The file may have changed since it was named; what is listed must
        // match what was detected.
        if (stream->Size() != FileSize) {
            try {
                arcType_ = DetectType(*stream);
            } catch (const std::exception&) {
                arcType_ = atUnsupported;
            }
        }
    } catch (const EStreamError&) {
        return fail(ArchiveFile(), "", E_READ);
    }
    if (arcType_ == atZip && ArchiveStart == 0) {
        const TDriveInfo d = DriveProbe ? DriveProbe(ArchiveFile()) : ProbeDrive(ArchiveFile());
        if (d.examined && d.removable) arcType_ = atZipDS;
    }

    if (OnActivate) OnActivate(this);
    Timer.Start();
    VolumeName = ArchiveFile();
    try {
        if (arcType_ == atUUE) {
            ListUuEncoded(*stream);
        } else if (auto reader = MakeHeaderReader(arcType_)) {
            const bool central = (HeaderState & hsCentral) != 0;
            TReadWindow window(*stream, FileSize, central ? (1u << 20) : (64u << 10));
            TListContext ctx{*this, window, FileSize};
            if (reader->SetUp(ctx)) {
                // Every step moves forward by at least one header, so the walk ends.
                while (!IsCancelled()) {
                    if (ctx.HeaderLength == 0 || ctx.NextHeader < 0 ||
                        ctx.NextHeader + static_cast<std::int64_t>(ctx.HeaderLength) > FileSize)
                        break;
                    const std::uint8_t* header = window.Get(ctx.NextHeader, ctx.HeaderLength);
                    if (!header) break;
                    const std::int64_t before = ctx.NextHeader;
                    if (!reader->Process(ctx, header)) break;
                    if (ctx.NextHeader <= before) break;
                }
            }
        }
    } catch (const E_RAISE&) {
        errorSeen_ = true;
    } catch (const EStreamError&) {
        fail(ArchiveFile(), "", E_READ);
    } catch (const std::bad_alloc&) {
        fail(ArchiveFile(), "", E_OUTOFMEMORY);
    }
    stream.reset();
    const float elapsed = Timer.Stop();
    if (OnTotals) OnTotals(this, TotalUnpackSize, TotalPackSize, RatioOf(TotalUnpackSize, TotalPackSize), NumFiles);
    if (OnDeactivate) OnDeactivate(this);
    if (OnElapsedTime) OnElapsedTime(this, elapsed);
    return !IsCancelled();
}

}  // namespace kv
