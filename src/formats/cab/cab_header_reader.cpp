/*
 * Lists a cabinet's files for the directory reader, one record per step. SetUp reads only the
 * header and folder table, reports any failure through DoError, and points NextHeader at the file
 * table. Each Process call reads the record there, advances NextHeader by that record's length,
 * and fills the shared TZipTV fields before ReportEntry. left_ counts the records still promised,
 * and HeaderLength drops to 0 once it reaches zero.
 */
#include "formats/cab/cab_header_reader.h"

#include "engine/errors.h"
#include "formats/cab/cab_format.h"

namespace kv {

namespace {

// The header and folder table are read once; then one file record per
// step. A cabinet stores no packed size per file: packed equals unpacked
// and the ratio is 0. Each file shows the method of its own folder.
class CabHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override {
        TZipTV& tv = ctx.Reader;
        codePage_ = DefaultOemCodePage();
        const auto src = [&ctx](std::int64_t p, std::size_t n) { return ctx.Window.Get(p, n); };
        // A positive ArchiveStart is taken as the offset of the signature; otherwise the cabinet
        // is read from 0.
        const std::int64_t base = tv.ArchiveStart > 0 ? tv.ArchiveStart : 0;
        const cab::ReadResult r = cab::ReadCabinet(src, ctx.FileSize, base, cab_, true);
        if (r != cab::ReadResult::Ok) {
            // Truncation maps to the unexpected-end error, while NotCabinet and Corrupt share the
            // other code.
            tv.DoError(tv.ArchiveFile(), "", r == cab::ReadResult::Truncated ? E_UNEXPECTEDEOF : 25140);
            return false;
        }
        left_ = cab_.FileCount;
        ctx.NextHeader = base + cab_.FilesOffset;
        ctx.HeaderLength = left_ ? cab::kFileSize : 0;
        // A cabinet with no files makes SetUp return false.
        return left_ > 0;
    }

    bool Process(TListContext& ctx, const std::uint8_t*) override {
        TZipTV& tv = ctx.Reader;
        const auto src = [&ctx](std::int64_t p, std::size_t n) { return ctx.Window.Get(p, n); };
        cab::FileEntry f;
        std::size_t len = 0;
        if (!cab::ReadFileEntry(src, ctx.FileSize, ctx.NextHeader, f, len)) {
            // The count promised more records than the file holds.
            tv.DoError(tv.ArchiveFile(), "", E_UNEXPECTEDEOF);
            return false;
        }
        const std::int64_t at = ctx.NextHeader;
        ctx.NextHeader += static_cast<std::int64_t>(len);
        --left_;
        if (left_ == 0) ctx.HeaderLength = 0;

        // The header-only read did not validate folder indexes, so -1 can occur here; it falls
        // back to method 0, shown as "Stored".
        const int folder = cab_.FolderOf(f);
        tv.FileName = cab::DisplayName(f.RawName, f.Attribs, tv.TranslateOemChar, codePage_);
        tv.DosFileDate = f.DosDate();
        tv.FileDate = tv.DosDateToDateTime(tv.DosFileDate);
        tv.UnpackSize = tv.PackSize = f.Size;
        tv.Ratio = 0;
        tv.CRC = 0;
        tv.Encrypted = false;
        tv.EncryptionMethod = emNone;
        tv.ExternalAttr = f.Attribs;
        tv.InternalAttr = 0;
        tv.VersionMadeBy = tv.VersionNeeded = 0;
        tv.FileComment.clear();
        const std::uint16_t comp = folder >= 0 ? cab_.Folders[static_cast<std::size_t>(folder)].CompType : 0;
        tv.MethodCode = comp;
        tv.MethodName = cab::MethodName(comp);
        const bool isDir = f.Attribs & faDirectory;
        // A skipped directory still lets a pending cancel stop the listing.
        if (isDir && !tv.ShowEmptyDirs) return !tv.IsCancelled();
        if (isDir) tv.MethodName.clear();
        // at is the record's start, saved before NextHeader moved.
        return tv.ReportEntry(at, isDir);
    }

private:
    cab::Cabinet cab_;
    int left_ = 0;
    OemCodePage codePage_ = OemCodePage::Cp437;
};

}  // namespace

std::unique_ptr<THeaderReader> MakeCabHeaderReader(TArcType) { return std::make_unique<CabHeaderReader>(); }

}  // namespace kv
