// TZipSplitter: the ZIP writer whose result can come out as a split set
// (atZipMV: ARCHIVE.z01, ARCHIVE.z02 ... and ARCHIVE itself holding the
// directory) instead of one file.
//
// The run is the ordinary ZIP writer's run (zipwriter.h): the new archive is
// completed in the temporary archive first. Only the commit differs: when a
// part size is set and the new archive is larger than both 65 536 bytes and
// the part size, the temporary archive is cut into volumes by an inner
// TArchiveSplitter (formats/tools/archive_splitter.h) instead of being moved
// over ARCHIVE. The volumes take their names only when the whole set is
// written; until then ARCHIVE is untouched, and a failed or cancelled split
// leaves it (and an earlier set of the same name) as it was.
//
// Configuring, e.g. for "kvarc a -v 64k":
//     TZipSplitter z;
//     z.SetCustomPartSize(65536);     // bytes; below kMinPartSize: no run
//     z.SetArchiveFile("out.zip");    // then FileSpec, Compress() as TZip
// or with a fixed size: z.SetPartType(pt1mb). PartType ptNoSplit (the
// default) writes one file, exactly as TZip.
//
// With ptOtherSize, PartSize is counted in CustomSizeType units (stKB 1024,
// stMB 1 024 000 bytes); 65 535 bytes or less count as no size, and a run
// with such a size reports 25298 "Size to small" at the commit and leaves
// the archive as it was.
//
// Events of its own (Sender is the TZipSplitter): OnSplitBegin before a
// split (only when the new archive is over 65 536 bytes; Cancel refuses the
// commit, the archive stays as it was), OnSplitProgress in place of
// OnTmpFileProgress and for each volume opened, OnSplitNewVolume,
// OnSplitDeleteVolume (surplus volumes of an earlier, longer set; default:
// to the trash), OnSplitEnd with the number of volumes created minus one.
// Errors of the split come through OnError (codes in archive_splitter.h).
//
// After a commit into one file, numbered volumes of an earlier set from
// .z02 on are removed the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "formats/zip/zipwriter.h"

namespace kv {

class TArchiveSplitter;

class TZipSplitter : public TZipBase {
public:
    TZipSplitter();
    ~TZipSplitter() override;

    static constexpr std::int64_t kMinPartSize = 65536;

    // Always atZipMV.
    void SetArcType(TArcType value) override;

    // --- part size (those of the inner splitter) --------------------------
    TPartType PartType() const;
    void SetPartType(TPartType t);
    // In CustomSizeType units with ptOtherSize; with any other part type the
    // type's own size is stored.
    std::int64_t PartSizeSetting() const;
    void SetPartSize(std::int64_t v);
    TCustomSizeType CustomSizeType() const;
    void SetCustomSizeType(TCustomSizeType t);
    // ptOtherSize, stBytes and the given size in one call.
    void SetCustomPartSize(std::int64_t bytes);
    // Bytes of the current part type; 0 means one file.
    std::uint64_t PartSize() const override;
    // The part size as text with thousands separators.
    std::string PartSizeText() const;
    // Part-type names for selection lists, "No split" last.
    std::vector<std::string> PartTypeNames() const;
    // Volumes written by the last commit (0: one file or nothing).
    int GetVolumeCount() const override { return volumes_; }

    bool ConfirmOverwrites = true;

    // --- events ---------------------------------------------------------------
    std::function<void(TDuvAvimon* Sender, const std::string& Archive, const std::string& TempFileName,
                       bool& Cancel)>
        OnSplitBegin;
    std::function<void(TDuvAvimon* Sender, int VolumesCreated)> OnSplitEnd;
    std::function<void(TDuvAvimon* Sender, int ByFile, int ByArchive)> OnSplitProgress;
    std::function<void(TDuvAvimon* Sender, int Index, const std::string& NewVolumeName)> OnSplitNewVolume;
    std::function<void(TDuvAvimon* Sender, const std::string& VolumeName, bool& DeleteToRecycleBin)>
        OnSplitDeleteVolume;

protected:
    bool MoveTempFile() override;
    void DoTmpFileProgress(int byFile, int byArchive) override;

private:

    bool Split();
    void WireDeleteVolume();

    std::unique_ptr<TArchiveSplitter> splitter_;
    int volumes_ = 0;
};

}  // namespace kv
