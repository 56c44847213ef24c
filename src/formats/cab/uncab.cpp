/*
 * Extracts or tests cabinet archives by driving the system cabinet layer (FDI) through callbacks,
 * and sends each file's bytes through the engine's normal output path. ExtractArchive checks the
 * header, then runs two FDICopy passes per cabinet: a scan pass that only totals the selected
 * files, and an extraction pass in which Notify sends copy, close and next-cabinet events to
 * CopyFile, CloseFile and NextCabinet. CopyFile hands the layer a TCabSink handle, so each written
 * byte goes through Emit. Callback errors become a -1 return plus the fatal_ or abort_ flag, and
 * ExtractArchive reads these after FDICopy returns.
 */
#include "formats/cab/uncab.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "engine/errors.h"
#include "formats/cab/cab_format.h"

namespace kv {

using namespace cabinet;

namespace {

constexpr int E_CORRUPT = 25140;           // "Corrupt input"
constexpr int E_NOCABINETLIB = 25261;      // "Cabinet.dll not found"

// Reads the Umask field of /proc/self/status as octal (a line "Umask:\t0027" gives 027); gives 022
// when the file or the field is missing.
std::uint32_t ProcessUmask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<std::uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

// Keeps the trailing slash ("a/b.cab" gives "a/"), so folder + name rebuilds the path; gives an
// empty string for a bare name.
std::string FolderOf(const std::string& path) {
    const std::size_t s = path.rfind('/');
    return s == std::string::npos ? std::string() : path.substr(0, s + 1);
}

std::string BaseName(const std::string& path) {
    const std::size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace

// Where the layer writes a file being copied: the driver's data sink (the
// output file, the test sink, memory), so every byte goes through the gate,
// the CRC and the progress.
class TCabSink : public TStream32 {
public:
    explicit TCabSink(TUnCab* owner) : owner_(owner) {}
    std::int64_t Read(void*, std::int64_t) override { throw EStreamError("not readable"); }
    // A refused or failed Emit throws EStreamError so the layer's write fails; NotifyThunk turns
    // that into a reported error and a -1 return.
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        bool ok = false;
        try {
            ok = owner_->Emit(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
        } catch (const E_RAISE&) {
            owner_->fatal_ = true;  // reported already (a full disk ends the run)
        }
        if (!ok) {
            owner_->sinkFailed_ = true;
            throw EStreamError("write refused");
        }
        return count;
    }
    std::int64_t Seek(std::int64_t, SeekOrigin) override { return 0; }

private:
    TUnCab* owner_;
};

TUnCab::TUnCab() = default;

// FDIDestroy may call back into the I/O functions, so the component scope is set up around it just
// as during a run.
TUnCab::~TUnCab() {
    if (fdi_) {
        TCabinetComponentScope scope(this, &handles_);
        FDIDestroy(fdi_);
    }
}

bool TUnCab::CanRun() {
    if (Available()) return true;
    DoError(ArchiveFile(), "", E_NOCABINETLIB);
    return false;
}

// A stat on the exact name is tried first; only if that fails is the folder listed and matched
// case-insensitively. If the folder cannot be opened or nothing matches, the exact name is
// returned, and opening it fails later.
std::string TUnCab::FindBeside(const std::string& folder, const std::string& name) {
    const std::string exact = folder + name;
    struct stat st {};
    if (::stat(exact.c_str(), &st) == 0) return exact;
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return exact;
    std::string found = exact;
    while (dirent* e = ::readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
            found = folder + e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// The layer calls this with the TUnCab passed to FDICopy as pv. A -1 return makes the layer stop
// the copy with a user-abort error, which CopyFailed then skips without reporting again.
Handle TUnCab::NotifyThunk(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
    auto* self = static_cast<TUnCab*>(n->pv);
    // Nothing may unwind through the decoder.
    try {
        return self->Notify(type, n);
    } catch (const E_RAISE&) {
        self->fatal_ = true;
    } catch (const EStreamError& e) {
        self->DoError(self->FileName, e.what(), e.err() == ENOSPC ? E_DISKFULL : E_WRITE);
        self->fatal_ = true;
    } catch (const std::bad_alloc&) {
        self->DoError(self->FileName, "", E_OUTOFMEMORY);
        self->fatal_ = true;
    }
    return -1;
}

Handle TUnCab::Notify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
    // After a cancel, close notifications still go through so that an open sink handle gets closed
    // and the entry gets ended.
    if (fatal_ || (IsCancelled() && type != fdintCLOSE_FILE_INFO)) return -1;
    switch (type) {
        case fdintCABINET_INFO:
            // Only the first CABINET_INFO of the extraction pass is kept: it names the next
            // cabinet of the set for the loop in ExtractArchive.
            if (!scanning_ && firstInfo_) {
                firstInfo_ = false;
                nextCab_ = n->psz1 ? n->psz1 : "";
                nextDisk_ = n->psz2 ? n->psz2 : "";
                nextPath_ = n->psz3 ? n->psz3 : "";
            }
            return 0;
        case fdintCOPY_FILE:
            return CopyFile(n);
        case fdintCLOSE_FILE_INFO:
            return CloseFile(n);
        case fdintNEXT_CABINET:
            return NextCabinet(n);
        default:
            return 0;
    }
}

// Returning 0 tells the layer to skip the file, a handle makes it write the data there, and -1
// aborts the copy.
Handle TUnCab::CopyFile(FDINOTIFICATION* n) {
    const std::string name = cab::DisplayName(n->psz1 ? n->psz1 : "", n->attribs, TranslateOemChar, codePage_);
    const bool isDir = n->attribs & faDirectory;
    // The DOS date goes in the high half and the time in the low half, so later entries compare
    // greater, which the MaxFileDate check relies on.
    const std::uint32_t dos = (std::uint32_t{n->date} << 16) | n->time;
    // The layer gives no packed size per file, so the unpacked size serves for both.
    const std::uint64_t size = static_cast<std::uint32_t>(n->cb);
    if (!selector_.Select(name, [this](const std::string& x) {
            if (OnExcludeFile) OnExcludeFile(this, x);
        }))
        return 0;
    // The scan pass only adds up the selected files and never opens output; directories add
    // nothing.
    if (scanning_) {
        if (!isDir) {
            scanTotal_ += size;
            TotalUnpackSize += size;
            TotalPackSize += size;
            if (dos > MaxFileDate) MaxFileDate = dos;
        }
        return 0;
    }

    // The current-entry record, for the handlers.
    FileName = name;
    DosFileDate = dos;
    FileDate = DosDateToDateTime(dos);
    PackSize = UnpackSize = size;
    Ratio = 0;
    CRC = 0;
    ExternalAttr = n->attribs;
    Encrypted = false;
    EncryptionMethod = emNone;

    meta_ = TEntryMeta{};
    meta_.StoredName = name;
    meta_.DosDate = dos;
    // Only the low six DOS attribute bits are kept.
    meta_.ExternalAttr = n->attribs & 0x3F;
    if (n->attribs & cab::kAttrExec) {
        // Executable: the user's usual file mode with the execute bits.
        meta_.MadeOnUnix = true;
        // Unix mode in the upper 16 bits: with umask 022 this gives 0100755, a regular file with
        // mode 755.
        meta_.ExternalAttr |= (0100000u | (0777u & ~umask_)) << 16;
    }
    meta_.UnpackSize = meta_.PackSize = size;

    if (ToFiles()) {
        if (!BuildFileName(isDir ? name + "/" : name)) {
            DoError(name, "", E_INVALIDNAME);
            SkipProgress(size);
            if (!isDir) EndEntry(0, true, false);
            return IsCancelled() ? -1 : 0;
        }
    } else {
        FileName = name;
    }
    if (!DecideEntry(isDir)) {
        SkipProgress(size);
        return IsCancelled() ? -1 : 0;
    }
    if (isDir) {
        MakeFolderEntry();
        if (OnEnd) OnEnd(this, FileName, true);
        return 0;
    }
    // The sink flag is reset only once an output exists, so a failure of one file does not carry
    // over to the next.
    if (!OpenOutput(meta_)) {
        EndEntry(0, true, false);
        return IsCancelled() ? -1 : 0;
    }
    sinkFailed_ = false;
    out_ = handles_.Add(std::make_unique<TCabSink>(this));
    return out_;
}

// The handle is closed first on every path, so no sink outlives its entry. Returning 1 tells the
// layer the file succeeded.
Handle TUnCab::CloseFile(FDINOTIFICATION* n) {
    handles_.Close(n->hf);
    out_ = 0;
    if (fatal_) return -1;
    const bool ok = n->decodedOk && !sinkFailed_ && !IsCancelled();
    CRC = RunCrc();
    if (ok) {
        CloseOutput(meta_);
        EndEntry(RunCrc());
    } else {
        // Whatever was written is left without the entry's date and
        // attributes, and the entry counts as failed.
        AbandonOutput();
        // A failed write, a cancel or a refused next cabinet has already been reported, so only a
        // failure from the decoder or the checksum is reported here as a damaged file.
        if (!sinkFailed_ && !IsCancelled() && !abort_) DoError(FileName, "", E_CORRUPT);
        DecCount();
        EndEntry(RunCrc(), true, false);
    }
    return (IsCancelled() || fatal_) ? -1 : 1;
}

Handle TUnCab::NextCabinet(FDINOTIFICATION* n) {
    // The layer gives the folder in psz3 and the wanted name in psz1; the name found
    // case-insensitively is offered to NextVolumeStep with the next volume number.
    std::string name = FindBeside(n->psz3 ? n->psz3 : "", n->psz1 ? n->psz1 : "");
    if (!NextVolumeStep(name, VolumeCounter + 1)) {
        abort_ = true;
        return -1;
    }
    const std::string folder = FolderOf(name), base = BaseName(name);
    // The layer's buffers hold kNameBuffer bytes including the terminator, so longer parts are
    // refused rather than cut short.
    if (folder.size() >= kNameBuffer || base.size() >= kNameBuffer) {
        DoError(name, "", E_INVALIDNAME);
        abort_ = true;
        return -1;
    }
    std::snprintf(n->nextPath, kNameBuffer, "%s", folder.c_str());
    std::snprintf(n->nextName, kNameBuffer, "%s", base.c_str());
    // Recorded so that the outer loop does not ask the user for this cabinet a second time.
    joined_.insert(name);
    return 0;
}

bool TUnCab::CopyFailed() {
    if (fatal_) return false;
    switch (erf_.erfOper) {
        // A user abort comes from a callback that returned -1, and that case has already been
        // reported or cancelled, so nothing more is said.
        case FDIERROR_USER_ABORT:
            abort_ = false;
            return false;
        case FDIERROR_CABINET_NOT_FOUND:
            DoError(current_, "", E_OPEN);
            return false;
        case FDIERROR_CORRUPT_CABINET:
        case FDIERROR_NOT_A_CABINET:
        case FDIERROR_UNKNOWN_CABINET_VERSION:
            DoError(current_, "", E_CORRUPT);
            return false;
        default: {
            char msg[64];
            std::snprintf(msg, sizeof msg, "Cabinet error %d (type %d)", erf_.erfOper, erf_.erfType);
            DoError(current_, msg, E_UNKNOWN);
            return false;
        }
    }
}

// The component scope lasts for the whole run, so every layer call, including FDICloseSet in
// CloseSet, runs inside it.
void TUnCab::ExtractArchive() {
    if (!CanRun()) return;
    TCabinetComponentScope scope(this, &handles_);
    ResetCrc();
    codePage_ = DefaultOemCodePage();
    umask_ = ProcessUmask();
    fatal_ = abort_ = false;
    erf_ = ERF{};
    if (!fdi_) {
        fdi_ = FDICreate(cabinet_io::Alloc, cabinet_io::Free, cabinet_io::Open, cabinet_io::Read, cabinet_io::Write,
                         cabinet_io::Close, cabinet_io::Seek, static_cast<int>(CpuType) - 1, &erf_);
        if (!fdi_) {
            DoError(ArchiveFile(), "", E_OUTOFMEMORY);
            return;
        }
    }
    // Whatever happens, the run leaves no cabinet open behind it.
    struct CloseSet {
        TUnCab* self;
        ~CloseSet() {
            FDICloseSet(self->fdi_);
            self->handles_.CloseAll();
        }
    } closeSet{this};
    const Handle hf = handles_.Open(ArchiveFile(), kOpenRead | kOpenBinary);
    if (hf == kBadHandle) {
        DoError(ArchiveFile(), std::strerror(errno), E_OPEN);
        return;
    }
    FDICABINETINFO info;
    // The probe handle is closed again straight away; FDICopy opens the cabinet itself by name.
    const bool isCabinet = FDIIsCabinet(fdi_, hf, &info);
    if (handles_.Close(hf) != 0) {
        DoError(ArchiveFile(), "", E_CLOSE);
        return;
    }
    if (!isCabinet) {
        // Detection said cabinet, the header says otherwise: say so rather
        // than end quietly as if the archive were empty.
        DoError(ArchiveFile(), "", E_CORRUPT);
        return;
    }

    selector_.Assign(FileSpec, ExcludeSpec, RecurseDirs);
    current_ = ArchiveFile();
    joined_.clear();
    // The guard caps a chain of cabinets at 1000 passes, so a set whose next-cabinet links loop
    // can never run forever.
    for (int guard = 0; guard < 1000 && !IsCancelled(); ++guard) {
        const std::string path = FolderOf(current_), name = BaseName(current_);
        VolumeName = current_;
        // Totals are reset for each cabinet, so progress covers only the files of the current
        // cabinet.
        TotalPackSize = TotalUnpackSize = 0;
        scanTotal_ = 0;
        scanning_ = true;
        bool ok = FDICopy(fdi_, name.c_str(), path.c_str(), 0, NotifyThunk, nullptr, this);
        scanning_ = false;
        if (!ok) {
            CopyFailed();
            break;
        }
        SetRunTotal(scanTotal_);
        firstInfo_ = true;
        nextCab_.clear();
        ok = FDICopy(fdi_, name.c_str(), path.c_str(), 0, NotifyThunk, nullptr, this);
        if (!ok) {
            CopyFailed();
            break;
        }
        // Stops when the cabinet names no successor, or after a cancel or a fatal error.
        if (nextCab_.empty() || IsCancelled() || fatal_) break;
        std::string next = FindBeside(nextPath_, nextCab_);
        // A cabinet that names itself as its successor ends the run here instead of being
        // processed again.
        if (next == current_) break;
        // A cabinet confirmed while a file ran into it is not asked for again.
        if (!joined_.count(next) && !NextVolumeStep(next, VolumeCounter + 1)) break;
        current_ = next;
    }
    // Thrown after the loop so that CloseSet's destructor closes the set and every handle during
    // unwinding.
    if (fatal_) throw E_RAISE(E_UNKNOWN);
}

}  // namespace kv
