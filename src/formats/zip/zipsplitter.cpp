/*
 * Routes the ZIP writer's final commit through an inner archive splitter, so the finished
 * temporary archive is either moved into place as one file or cut into volumes. The constructor
 * forwards each of the splitter's events to this object's handlers, and it looks up a handler only
 * when the event fires. MoveTempFile runs after the temporary archive is complete and decides, for
 * each run, which way to commit; Split does the cutting. The part-size getters and setters pass
 * straight through, so the splitter holds the only copy of those settings. volumes_ keeps the
 * count from the last commit.
 */
#include "formats/zip/zipsplitter.h"

#include "engine/errors.h"
#include "engine/tempstream.h"
#include "formats/tools/archive_splitter.h"

namespace kv {

TZipSplitter::TZipSplitter() : splitter_(std::make_unique<TArchiveSplitter>()) {
    arcType_ = atZipMV;
    splitter_->SetPartType(ptNoSplit);
    // The splitter shares the writer's cancel flag, so cancelling the run also stops a split that
    // is already in progress.
    splitter_->ExternalCancel = CancelFlag();
    // The writer has already decided to replace its archive.
    splitter_->ConfirmOverwrites = false;
    // Handlers are looked up at call time: the front end assigns them after
    // construction.
    splitter_->OnError = [this](TDuvAvimon*, const std::string& fileName, const std::string& msg,
                                const std::string& volume, int code) {
        if (OnError) OnError(this, fileName, msg, volume, code);
    };
    splitter_->OnProgress = [this](TDuvAvimon*, int byFile, int byArchive) {
        if (OnSplitProgress) OnSplitProgress(this, byFile, byArchive);
    };
    splitter_->OnSplitNewVolume = [this](TDuvAvimon*, int index, const std::string& name) {
        if (OnSplitNewVolume) OnSplitNewVolume(this, index, name);
    };
    splitter_->OnEnd = [this](TDuvAvimon*, int created) {
        if (OnSplitEnd) OnSplitEnd(this, created);
    };
    // While it copies volumes, the splitter calls back into CallPump, just as the writer's own
    // copy loops do between chunks.
    splitter_->Pump = [this] { CallPump(); };
}

TZipSplitter::~TZipSplitter() = default;

// The argument is ignored. Unlike TZipBase::SetArcType, this does not re-apply the archive file
// name.
void TZipSplitter::SetArcType(TArcType) { arcType_ = atZipMV; }

TPartType TZipSplitter::PartType() const { return splitter_->PartType(); }
void TZipSplitter::SetPartType(TPartType t) { splitter_->SetPartType(t); }
std::int64_t TZipSplitter::PartSizeSetting() const { return splitter_->PartSize(); }
void TZipSplitter::SetPartSize(std::int64_t v) { splitter_->SetPartSize(v); }
TCustomSizeType TZipSplitter::CustomSizeType() const { return splitter_->CustomSizeType; }
void TZipSplitter::SetCustomSizeType(TCustomSizeType t) { splitter_->CustomSizeType = t; }

// The part type and the unit are set before the size, because with ptOtherSize the size is counted
// in CustomSizeType units and would otherwise be read in a different unit.
void TZipSplitter::SetCustomPartSize(std::int64_t bytes) {
    splitter_->SetPartType(ptOtherSize);
    splitter_->CustomSizeType = stBytes;
    splitter_->SetPartSize(bytes);
}

// PartTypeBytes turns the current type into bytes. For ptNoSplit, and for a custom size too small
// to count, this gives 0, which MoveTempFile treats as one file or as an error.
std::uint64_t TZipSplitter::PartSize() const {
    return static_cast<std::uint64_t>(splitter_->PartTypeBytes(splitter_->PartType()));
}

std::string TZipSplitter::PartSizeText() const { return splitter_->PartSizeText(); }

// The splitter's list is copied, so appending "No split" leaves the splitter's own names
// unchanged.
std::vector<std::string> TZipSplitter::PartTypeNames() const {
    std::vector<std::string> names = splitter_->PartTypeNames;
    names.push_back("No split");
    return names;
}

// When a split-progress handler is set, it replaces the base class's temporary-file progress
// report, and the pump runs before each report.
void TZipSplitter::DoTmpFileProgress(int byFile, int byArchive) {
    if (!OnSplitProgress) return TZipBase::DoTmpFileProgress(byFile, byArchive);
    CallPump();
    OnSplitProgress(this, byFile, byArchive);
}

bool TZipSplitter::MoveTempFile() {
    // Reset first, so a one-file commit or a refused run reports 0 volumes instead of the previous
    // run's count.
    volumes_ = 0;
    if (IsCancelled()) return false;
    const TPartType type = splitter_->PartType();
    const std::int64_t partBytes = splitter_->PartTypeBytes(type);
    // Example: ptOtherSize with 60 000 bytes gives partBytes 0, so the error is reported, nothing
    // is flushed or moved, and the old archive stays.
    if (type != ptNoSplit && partBytes == 0) {
        DoError(archiveFile_, std::to_string(splitter_->PartSize()), 25298);
        return false;
    }
    FlushOut();
    const std::int64_t size = TempArchive()->Size();
    // Decided per run: the PartType property stays as the caller set it.
    bool split = type != ptNoSplit && size > kMinPartSize;
    if (split) {
        bool cancel = false;
        if (OnSplitBegin) CallPaused(OnSplitBegin, archiveFile_, TempArchive()->Name(), cancel);
        if (cancel || IsCancelled()) return false;
        // This is checked only after the handler has run. With 1 MiB parts, a 2 MiB archive is
        // split, but an 800 KiB archive is moved whole because a single volume would hold it.
        split = partBytes < size;
    }
    if (!split) {
        if (!TZipBase::MoveTempFile()) return false;
        // An earlier split set of this name is no longer what the name holds.
        WireDeleteVolume();
        splitter_->RemoveStaleVolumes(archiveFile_, 2);
        return true;
    }
    return Split();
}

// Without a handler of ours the inner splitter must see none either: it
// then uses the trash by itself.
void TZipSplitter::WireDeleteVolume() {
    // The handler is cleared first, so a handler removed since the last run does not stay
    // installed in the splitter.
    splitter_->OnSplitDeleteVolume = nullptr;
    if (OnSplitDeleteVolume)
        splitter_->OnSplitDeleteVolume = [this](TDuvAvimon*, const std::string& name, bool& toRecycleBin) {
            OnSplitDeleteVolume(this, name, toRecycleBin);
        };
}

bool TZipSplitter::Split() {
    WireDeleteVolume();
    splitter_->DriveProbe = DriveProbe;
    // The source stream is lent only for the Activate call and cleared right after it, so the
    // splitter never keeps a pointer to the temporary stream beyond this method.
    splitter_->SetSourceStream(&TempArchive()->Stream(), TempArchive()->Name());
    splitter_->SplitArchiveFile = archiveFile_;
    volumes_ = splitter_->Activate();
    splitter_->SetSourceStream(nullptr, {});
    // Activate returns the number of volumes written, and 0 counts as a failed split.
    if (volumes_ == 0) return false;
    if (runArchiveSize_ > 65536) DoTmpFileMoveEnd();
    return true;
}

}  // namespace kv
