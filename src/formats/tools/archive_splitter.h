// TArchiveSplitter: cuts an existing ZIP or JAR archive into a split set
// (atZipMV) of volumes no larger than a chosen part size, on any drive.
//
// The set is what split-aware ZIP readers expect: volume 1 starts with the
// split marker 50 4B 07 08, the volumes of target T are named T.z01, T.z02
// ... and the last one is T itself, every central record names the volume
// (disk) and the in-volume offset of its local header, and the last volume
// holds the whole central directory and the end record (both disk numbers
// = last volume - 1).
//
// Layout rules:
//   - Entry data, and the data descriptor that follows it, fill each volume
//     up to the part size and go on in the next one.
//   - Headers are never cut: a local header starts a new volume when the
//     current one is full, and may make a volume exceed the part size by
//     its own length.
//   - The central directory, any ZIP64 end records and the end record are
//     never cut either: when they do not fit after the last entry they go
//     into a volume of their own, which may then exceed the part size.
//     Readers take the directory from the last volume in one piece.
//   - The archive comment is carried over.
//   - Bytes before the first entry (a self-extractor stub) are not copied.
//
// Volumes are written under temporary names in the target's folder
// (".~NAME.PID-K") and take their real names only when the whole set is
// complete. A failed or cancelled split removes what it wrote and leaves an
// earlier set of the same name as it was; what a killed split left is
// removed by the next split of the same target. A successful one then removes surplus numbered
// volumes of an earlier, longer set (asking OnSplitDeleteVolume).
//
// Errors through OnError: 25244 no source / not a plain ZIP or JAR / no
// readable central directory, 25268 no target or nothing to split (the part
// size is not below the archive size), 25191 target equals source, 25298
// part size below 65 536 bytes, 25443 an existing target refused (or any
// cancel), 25270 "OnFileExists" when the target exists and nobody is asked,
// 25235 source or a volume cannot be opened or created (volume number as
// ExtendedMsg), 25236 the source is shorter than its directory says, 25114
// records that share bytes (more to copy than the source holds), 25115 a
// record without its local header (reported, the record is kept as it is),
// 25136 or 25160 a volume cannot be written.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/component.h"

namespace kv {

class TStream32;

class TArchiveSplitter : public TDuvAvimon {
public:
    TArchiveSplitter();
    ~TArchiveSplitter() override;

    // Empty name: cleared, atNA. Otherwise the type is detected and the
    // archive size recorded.
    void SetArchiveFile(const std::string& name) override;
    // A ZIP writer splitting an archive it built in memory hands the stream
    // here (type detected from it; the stream stays the caller's). name is
    // only used in messages. nullptr goes back to ArchiveFile.
    void SetSourceStream(TStream32* stream, const std::string& name);
    std::int64_t ArchiveSize() const { return archiveSize_; }

    // The name of the last volume; the others are formed from it.
    std::string SplitArchiveFile;

    TPartType PartType() const { return partType_; }
    void SetPartType(TPartType t) { partType_ = t; }
    // With ptOtherSize the size in CustomSizeType units; with any other part
    // type, writing it stores that type's size instead of the value given.
    std::int64_t PartSize() const { return partSize_; }
    void SetPartSize(std::int64_t v);
    TCustomSizeType CustomSizeType = stBytes;

    // Without a question (false) an existing target is replaced silently.
    bool ConfirmOverwrites = true;

    // Bytes of a part type: the fixed sizes, PartSize x unit for ptOtherSize
    // (65 535 or less counts as 0), 0 for ptNoSplit.
    std::int64_t PartTypeBytes(TPartType t) const;
    // The current type's size as text with thousands separators.
    std::string PartSizeText() const;
    // Effective part size and volume estimate of the current source.
    std::int64_t EffectivePartSize() const;
    int VolumeEstimate() const;

    // Names offered in selection lists, in TPartType order (read, or
    // replaced as a whole).
    std::vector<std::string> PartTypeNames;

    // Splits the source into volumes of SplitArchiveFile. Ignored while a
    // split is running. Returns the number of volumes written (0 on failure).
    int Activate();

    // --- events ----------------------------------------------------------
    std::function<void(TDuvAvimon* Sender)> OnBegin;
    std::function<void(TDuvAvimon* Sender, int VolumesCreated)> OnEnd;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool& Overwrite)> OnFileExists;
    std::function<void(TDuvAvimon* Sender, int Index, const std::string& NewVolumeName)> OnSplitNewVolume;
    std::function<void(TDuvAvimon* Sender, const std::string& VolumeName, bool& DeleteToRecycleBin)>
        OnSplitDeleteVolume;

    // A second cancel flag that also stops the split (the owning writer's).
    const std::atomic<bool>* ExternalCancel = nullptr;
    bool IsCancelled() const override {
        return TDuvAvimon::IsCancelled() || (ExternalCancel && ExternalCancel->load(std::memory_order_relaxed));
    }

    // How a volume goes to the recycle bin; empty: the desktop trash, and
    // deleted outright where there is none.
    std::function<bool(const std::string& path)> RecycleFile;

    // Removes numbered volumes of target from volume `from` on, while they
    // exist (asking OnSplitDeleteVolume). Also used by the splitting writer
    // after an unsplit commit.
    void RemoveStaleVolumes(const std::string& target, int from);

private:
    struct Run;
    bool Check(std::int64_t& partSize);
    bool ConfirmTarget();
    void Split(Run& run);
    void RecycleOrDelete(const std::string& path, bool toRecycleBin);

    TPartType partType_ = ptOtherSize;
    std::int64_t partSize_ = 65536;
    std::int64_t archiveSize_ = 0;
    TStream32* sourceStream_ = nullptr;
    std::string sourceName_;
    bool running_ = false;
};

}  // namespace kv
