#include "formats/external/unace.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/external/ace_headers.h"
#include "formats/external/library_loader.h"

namespace kv {

namespace {

constexpr int E_NOACELIB = 25103;

TUnACE* Owner(tACEGlobalDataStruc* g) { return g ? static_cast<TUnACE*>(g->Obj) : nullptr; }

std::string MethodText(const tACEFileDataStruc& d) {
    if (d.Flags & ACE_FILEFLAG_PASSWORD) return "enciphered; ACE deciphering is not available";
    if (d.Method == kv::ace::ctBlocked) return "the sound and picture modes of ACE 2.0 are not decoded by the library";
    return "compression type " + std::to_string(d.Method);
}

}  // namespace

TUnACE::TUnACE() = default;
TUnACE::~TUnACE() = default;

bool TUnACE::CanRun() {
    lib_ = std::make_unique<TAceLibrary>(LibraryDir);
    if (lib_->Present()) return true;
    DoError(ArchiveFile(), lib_->Path(), E_NOACELIB);
    lib_.reset();
    return false;
}

std::string TUnACE::NameOf(const char* stored) const {
    std::string name = stored ? stored : "";
    if (TranslateOemChar) name = OemToUtf8(name, cp_);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

int TUnACE::InfoThunk(pACEInfoCallbackProcStruc) { return ACE_CALLBACK_RETURN_CANCEL; }

template <class F>
static int Guarded(TUnACE* self, bool& fatal, F&& f) {
    try {
        return f();
    } catch (...) {
        // Reported where it happened (a full disk ends the run); nothing may
        // unwind through the library.
        fatal = true;
    }
    (void)self;
    return ACE_CALLBACK_RETURN_CANCEL;
}

int TUnACE::ErrorThunk(pACEErrorCallbackProcStruc e) {
    TUnACE* self = e ? Owner(e->Global.GlobalData) : nullptr;
    if (!self) return ACE_CALLBACK_RETURN_CANCEL;
    return Guarded(self, self->fatal_, [&] { return self->HandleError(e); });
}

int TUnACE::RequestThunk(pACERequestCallbackProcStruc r) {
    TUnACE* self = r ? Owner(r->Global.GlobalData) : nullptr;
    if (!self) return ACE_CALLBACK_RETURN_CANCEL;
    return Guarded(self, self->fatal_, [&] { return self->HandleRequest(r); });
}

int TUnACE::StateThunk(pACEStateCallbackProcStruc s) {
    TUnACE* self = s ? Owner(s->Archive.GlobalData) : nullptr;
    if (!self) return ACE_CALLBACK_RETURN_CANCEL;
    return Guarded(self, self->fatal_, [&] { return self->HandleState(s); });
}

int TUnACE::HandleError(pACEErrorCallbackProcStruc e) {
    if (fatal_ || IsCancelled()) return ACE_CALLBACK_RETURN_CANCEL;
    if (listing_) return ACE_CALLBACK_RETURN_NO;
    if (e->StructureType == ACE_CALLBACK_TYPE_ARCHIVEDFILE) {
        const tACEFileDataStruc* d = e->ArchivedFile.FileData;
        if (!current_ && e->ArchivedFile.Code != ACE_CALLBACK_ERROR_METHOD) return ACE_CALLBACK_RETURN_OK;
        const std::string name = current_ ? FileName : NameOf(d ? d->SourceFileName : nullptr);
        if (reported_) return ACE_CALLBACK_RETURN_OK;
        reported_ = true;
        switch (e->ArchivedFile.Code) {
            case ACE_CALLBACK_ERROR_UNCOMPRESS: DoError(name, "damaged data", E_DECOMPRESS); break;
            case ACE_CALLBACK_ERROR_WRITE: DoError(name, "", E_WRITE); break;
            case ACE_CALLBACK_ERROR_CREATE: DoError(name, "", E_CREATE); break;
            case ACE_CALLBACK_ERROR_METHOD: DoError(name, d ? MethodText(*d) : "", E_UNSUPPORTEDMETHOD); break;
            default: DoError(name, "", E_UNKNOWN); break;
        }
        return ACE_CALLBACK_RETURN_OK;
    }
    const std::string archive = e->Archive.ArchiveData && e->Archive.ArchiveData->ArchiveName
                                    ? e->Archive.ArchiveData->ArchiveName
                                    : ArchiveFile();
    switch (e->Archive.Code) {
        case ACE_CALLBACK_ERROR_OPENARCHIVE: DoError(archive, "", E_OPEN); break;
        case ACE_CALLBACK_ERROR_READARCHIVE: DoError(archive, "", E_READ); break;
        case ACE_CALLBACK_ERROR_ARCHIVEBROKEN: DoError(archive, "", E_BADHEADER); break;
        case ACE_CALLBACK_ERROR_VOLUME: DoError(archive, "volume missing", E_FILENOTFOUND); break;
        case ACE_CALLBACK_ERROR_MEMORY: DoError(archive, "", E_OUTOFMEMORY); break;
        default: DoError(archive, "", E_UNKNOWN); break;
    }
    return ACE_CALLBACK_RETURN_NO;
}

int TUnACE::HandleRequest(pACERequestCallbackProcStruc r) {
    if (fatal_ || IsCancelled()) return ACE_CALLBACK_RETURN_CANCEL;
    switch (r->Global.Code) {
        case ACE_CALLBACK_REQUEST_CHANGEVOLUME: {
            tACEArchiveDataStruc* a = r->Archive.ArchiveData;
            if (!a || !a->ArchiveName) return ACE_CALLBACK_RETURN_CANCEL;
            std::string name(a->ArchiveName, strnlen(a->ArchiveName, ACE_MAX_PATH));
            if (listing_) {
                struct stat st {};
                return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ACE_CALLBACK_RETURN_OK
                                                                              : ACE_CALLBACK_RETURN_CANCEL;
            }
            if (!NextVolumeStep(name, VolumeCounter + 1)) return ACE_CALLBACK_RETURN_CANCEL;
            if (name.size() >= ACE_MAX_PATH) {
                DoError(name, "", E_INVALIDNAME);
                return ACE_CALLBACK_RETURN_CANCEL;
            }
            std::memcpy(a->ArchiveName, name.c_str(), name.size() + 1);
            VolumeName = name;
            return ACE_CALLBACK_RETURN_OK;
        }
        case ACE_CALLBACK_REQUEST_OVERWRITE:
            return OverwriteMode == omSkip ? ACE_CALLBACK_RETURN_NO : ACE_CALLBACK_RETURN_OK;
        default:
            // Nothing here deciphers ACE data: a password would not help.
            return ACE_CALLBACK_RETURN_CANCEL;
    }
}

int TUnACE::StartFile(const tACEFileDataStruc& d, unsigned operation) {
    const std::string name = NameOf(d.SourceFileName);
    const bool isDir = (d.Attributes & faDirectory) != 0;
    if (!selector_.Select(name, [this](const std::string& x) {
            if (OnExcludeFile) OnExcludeFile(this, x);
        }))
        return ACE_CALLBACK_RETURN_NO;
    if (operation == ACE_CALLBACK_OPERATION_LIST) {
        if (!isDir) {
            ++NumFiles;
            TotalUnpackSize += d.Size;
            TotalPackSize += d.CompressedSize;
            if (d.Time > MaxFileDate) MaxFileDate = d.Time;
        }
        return ACE_CALLBACK_RETURN_NO;
    }

    // The current-entry record.
    FileName = name;
    DosFileDate = d.Time;
    FileDate = DosDateToDateTime(d.Time);
    PackSize = d.CompressedSize;
    UnpackSize = d.Size;
    Ratio = RatioOf(d.Size, d.CompressedSize);
    CRC = d.CRC32;
    MethodCode = static_cast<std::uint16_t>(d.Method);
    MethodName = d.Method == 0 ? "Stored" : (d.Method == 1 ? "ACE 1.0" : "ACE 2.0");
    ExternalAttr = d.Attributes;
    Encrypted = (d.Flags & ACE_FILEFLAG_PASSWORD) != 0;
    EncryptionMethod = Encrypted ? emUnsupported : emNone;
    VolumeName = ArchiveFile();

    meta_ = TEntryMeta{};
    meta_.StoredName = name;
    meta_.DosDate = d.Time;
    meta_.ExternalAttr = d.Attributes & 0x3F;
    meta_.UnpackSize = d.Size;
    meta_.PackSize = d.CompressedSize;
    reported_ = false;
    sinkFailed_ = false;

    if (ToFiles()) {
        if (!BuildFileName(isDir ? name + "/" : name)) {
            DoError(name, "", E_INVALIDNAME);
            SkipProgress(d.Size);
            if (!isDir) EndEntry(d.CRC32, true, false);
            return ACE_CALLBACK_RETURN_NO;
        }
    } else {
        FileName = name;
    }
    if (!isDir && (Encrypted || d.Method > ace::ctBlocked)) {
        // Failed before anything is created.
        DoError(FileName, MethodText(d), E_UNSUPPORTEDMETHOD);
        SkipProgress(d.Size);
        EndEntry(d.CRC32, true, false);
        return ACE_CALLBACK_RETURN_NO;
    }
    if (!DecideEntry(isDir)) {
        SkipProgress(d.Size);
        return IsCancelled() ? ACE_CALLBACK_RETURN_CANCEL : ACE_CALLBACK_RETURN_NO;
    }
    if (isDir) {
        MakeFolderEntry();
        if (OnEnd) OnEnd(this, FileName, true);
        return ACE_CALLBACK_RETURN_NO;
    }
    if (!OpenOutput(meta_)) {
        EndEntry(d.CRC32, true, false);
        return IsCancelled() ? ACE_CALLBACK_RETURN_CANCEL : ACE_CALLBACK_RETURN_NO;
    }
    current_ = true;
    return ACE_CALLBACK_RETURN_OK;
}

void TUnACE::EndFile(const tACEFileDataStruc& d, bool crcOk) {
    if (!current_) return;
    current_ = false;
    if (crcOk && !sinkFailed_ && !IsCancelled()) {
        CloseOutput(meta_);
        EndEntry(d.CRC32);
        return;
    }
    AbandonOutput();
    // A CRC mismatch that nothing explained is the driver's to report.
    EndEntry(d.CRC32, reported_ || sinkFailed_ || IsCancelled(), !reported_);
}

int TUnACE::HandleState(pACEStateCallbackProcStruc s) {
    if (fatal_) return ACE_CALLBACK_RETURN_CANCEL;
    if (IsCancelled()) {
        if (current_) {
            AbandonOutput();
            current_ = false;
            EndEntry(0, true, false);
        }
        return ACE_CALLBACK_RETURN_CANCEL;
    }
    switch (s->ArchivedFile.Code) {
        case ACE_CALLBACK_STATE_STARTFILE:
            if (s->StructureType != ACE_CALLBACK_TYPE_ARCHIVEDFILE || !s->ArchivedFile.FileData)
                return ACE_CALLBACK_RETURN_NO;
            return StartFile(*s->ArchivedFile.FileData, s->ArchivedFile.Operation);
        case ACE_CALLBACK_STATE_PROGRESS: {
            if (!current_ || s->StructureType != ACE_CALLBACK_TYPE_PROGRESS || !s->Progress.ProgressData)
                return ACE_CALLBACK_RETURN_OK;
            const tACEProgressDataStruc& p = *s->Progress.ProgressData;
            if (!Emit(reinterpret_cast<const std::uint8_t*>(p.Addr), p.Size)) {
                sinkFailed_ = true;
                return IsCancelled() ? ACE_CALLBACK_RETURN_CANCEL : ACE_CALLBACK_RETURN_NO;
            }
            CallPump();
            return IsCancelled() ? ACE_CALLBACK_RETURN_CANCEL : ACE_CALLBACK_RETURN_OK;
        }
        case ACE_CALLBACK_STATE_ENDCRCCHECK:
            if (s->StructureType == ACE_CALLBACK_TYPE_CRCCHECK && s->CRCCheck.FileData)
                EndFile(*s->CRCCheck.FileData, s->CRCCheck.CRCOk != 0);
            return ACE_CALLBACK_RETURN_OK;
        default:
            return ACE_CALLBACK_RETURN_OK;
    }
}

void TUnACE::ExtractArchive() {
    struct Free {
        TUnACE* self;
        ~Free() { self->lib_.reset(); }
    } freeLib{this};
    if (!lib_) return;
    selector_.Assign(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector_.SelectsNothing()) return;
    cp_ = DefaultOemCodePage();
    fatal_ = current_ = false;

    std::vector<char> comment(8192);
    const char* tmp = std::getenv("TMPDIR");
    std::string tempDir = tmp && *tmp ? tmp : "/tmp";
    if (tempDir.size() > 255) tempDir.resize(255);
    tACEInitDllStruc init{};
    init.GlobalData.Obj = this;
    init.GlobalData.MaxArchiveTestBytes = 0x1FFFF;
    init.GlobalData.MaxFileBufSize = 0x2FFFF;
    init.GlobalData.CommentBufSize = 8191;
    init.GlobalData.CommentBuf = comment.data();
    init.GlobalData.TempDir = tempDir.data();
    init.GlobalData.InfoCallbackProc = InfoThunk;
    init.GlobalData.ErrorCallbackProc = ErrorThunk;
    init.GlobalData.RequestCallbackProc = RequestThunk;
    init.GlobalData.StateCallbackProc = StateThunk;
    if (lib_->InitDll(&init) != ACE_ERROR_NOERROR) {
        DoError(ArchiveFile(), "", E_NOACELIB);
        return;
    }

    // Every file is offered ("*"): our own selection rule (folders named,
    // RecurseDirs, names translated from OEM) decides each one, which the
    // library's plain masks could not match alike.
    const std::string list = "*\r";
    std::vector<char> fileList(list.begin(), list.end());
    fileList.push_back(0);
    std::vector<char> name(ArchiveFile().begin(), ArchiveFile().end());
    name.push_back(0);

    // The totals: volumes are not asked for twice, errors are the test's
    // to report.
    {
        tACEListStruc l{};
        l.Files.FileList = fileList.data();
        l.Files.RecurseSubDirs = RecurseDirs ? 1 : 0;
        listing_ = true;
        lib_->List(name.data(), &l);
        listing_ = false;
        if (fatal_) throw E_RAISE(E_UNKNOWN);
        SetRunTotal(TotalUnpackSize);
    }
    if (IsCancelled()) return;

    tACETestStruc t{};
    t.Files.FileList = fileList.data();
    t.Files.RecurseSubDirs = RecurseDirs ? 1 : 0;
    std::vector<char> password(Password.begin(), Password.end());
    password.push_back(0);
    t.DecryptPassword = password.data();
    lib_->Test(name.data(), &t);
    if (current_) {
        AbandonOutput();
        current_ = false;
        EndEntry(0, true, false);
    }
    if (fatal_) throw E_RAISE(E_UNKNOWN);
}

}  // namespace kv
