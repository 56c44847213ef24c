#include "formats/zip/zip_header_reader.h"

#include <algorithm>

#include "engine/errors.h"
#include "engine/oem.h"
#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_records.h"

namespace kv {

namespace {

bool AllAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Lists the entries of the archive's catalog (zip_catalog.h), which the
// extractor and the tester take theirs from too. The whole directory is
// walked in one step; what the catalog found wrong is reported as warnings
// after the entries.
class ZipHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override;
    bool Process(TListContext& ctx, const std::uint8_t* header) override;

private:
    // The name as shown: the extractor names entries with the same function,
    // so a name picked from the list selects the same entry when extracted.
    void SetName(TZipTV& tv, const zip::DirEntry& e);

    bool central_ = true;
    kv::OemCodePage codePage_ = kv::OemCodePage::Cp437;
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
    if (tv.ArchiveStart < 0 || tv.ArchiveStart >= ctx.FileSize || !ctx.Stream) return false;
    ctx.NextHeader = tv.ArchiveStart;
    ctx.HeaderLength = 1;
    return true;
}

void ZipHeaderReader::SetName(TZipTV& tv, const zip::DirEntry& e) {
    if (e.UnicodeName.empty() && AllAscii(e.RawName)) {
        tv.FileName.assign(e.RawName);
        std::replace(tv.FileName.begin(), tv.FileName.end(), '\\', '/');
        return;
    }
    tv.FileName = zip::EntryDisplayName(e, tv.TranslateOemChar, codePage_);
}

bool ZipHeaderReader::Process(TListContext& ctx, const std::uint8_t*) {
    TZipTV& tv = ctx.Reader;
    const std::size_t cmnt = static_cast<std::size_t>(tv.ZipCmntBufSize());
    zip::Catalog cat(*ctx.Stream, zip::SourceOf(tv, ctx.FileSize, central_, cmnt));
    const bool mv = tv.ArcType() == atZipMV;
    const int disks = tv.EndRecord.ThisDisk + 1;
    const bool done = cat.Walk([&](const zip::DirEntry& e) {
        SetName(tv, e);
        const bool isDir = e.IsDirectory();
        if (isDir && !tv.ShowEmptyDirs) return !tv.IsCancelled();
        zip::FillEntryRecord(tv, e, cmnt);
        if (!e.Central) tv.FileComment.clear();
        if (mv) tv.VolumeName = zip::SplitVolumeName(tv.ArchiveFile(), e.DiskStart + 1, disks);
        const std::int64_t offset =
            e.Central ? static_cast<std::int64_t>(e.LocalOffset) - tv.SfxAdjustment : e.HeaderPos;
        const int before = tv.NumFiles;
        const bool more = tv.ReportEntry(offset, isDir);
        if (e.SizesUnknown && tv.NumFiles != before)
            tv.Warn(tv.FileName, "its sizes are only in a data descriptor, which was not found; it will not be extracted",
                    E_BADHEADER);
        return more;
    });
    if (!done || tv.IsCancelled()) return false;

    // What the extractor will refuse or could not find, said once here.
    for (std::int64_t at : cat.OverlappingRecords()) {
        zip::DirEntry e;
        if (!cat.ReadCentralAt(at, e)) continue;
        SetName(tv, e);
        tv.Warn(tv.FileName, "its data overlaps another entry or the directory; it will not be extracted",
                E_BADHEADER);
    }
    if (cat.Incomplete() || cat.DamagedStretches()) {
        std::string what = central_ ? "central directory damaged" : "local headers damaged";
        if (cat.DamagedStretches()) what += "; " + std::to_string(cat.DamagedStretches()) + " damaged stretch(es) passed over";
        if (central_ && tv.EndRecord.TotalEntries > cat.Entries() - cat.RecoveredCount())
            what += "; " + std::to_string(cat.Entries() - cat.RecoveredCount()) + " of " +
                    std::to_string(tv.EndRecord.TotalEntries) + " records read";
        if (cat.RecoveredCount()) what += "; " + std::to_string(cat.RecoveredCount()) + " entries read from their local headers";
        tv.Warn(tv.ArchiveFile(), what, E_BADHEADER);
    }
    ctx.NextHeader = ctx.FileSize;
    return false;
}

}  // namespace

std::unique_ptr<THeaderReader> MakeZipHeaderReader(TArcType) { return std::make_unique<ZipHeaderReader>(); }

}  // namespace kv
