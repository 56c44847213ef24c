/*
 * Extracts RAR archives through an external decoding library (TRarLibrary) without letting the
 * library write files. Each entry is decoded in test mode, and the decoded blocks arrive in the
 * library callback, which hands them to Emit while emitting_ is set. ExtractArchive first runs
 * ScanTotals, a list-mode pass that counts the selected files and sizes for progress, then reopens
 * the archive and feeds each header to ProcessEntry. ProcessEntry fills the engine's current-entry
 * record, filters, and then decodes into an output, makes a symbolic link, or copies a file
 * written earlier in the run (written_). Exceptions inside the callback become fatal_, which is
 * rethrown once the library has returned.
 */
#include "formats/external/unrar.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/oem.h"
#include "formats/external/library_loader.h"
#include "formats/external/rar_headers.h"

namespace kv {

namespace {

constexpr int E_EOFNOTFOUND = 25172;
constexpr int E_BADBLOCK = 25116;
constexpr int E_BROKENCHAIN = 25135;
constexpr int E_NORARLIB = 25260;
// Wide characters lent to the library for a link's target, emptied again for each header.
constexpr std::size_t kRedirChars = 4096;

// Encodes up to cap wide characters as UTF-8, stopping at the first NUL; U+00E9, for example,
// becomes 0xC3 0xA9, and values from 0x110000 up are dropped with no output.
std::string WideToUtf8(const wchar_t* w, std::size_t cap) {
    std::string s;
    for (std::size_t i = 0; i < cap && w[i]; ++i) {
        const auto c = static_cast<char32_t>(w[i]);
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// The library's result as the engine's error code (0: not reported).
int CodeOfResult(int rc) {
    switch (rc) {
        case ERAR_END_ARCHIVE: return E_EOFNOTFOUND;
        case ERAR_NO_MEMORY: return E_OUTOFMEMORY;
        case ERAR_BAD_DATA: return E_BADBLOCK;
        case ERAR_BAD_ARCHIVE:
        case ERAR_UNKNOWN_FORMAT: return E_INVALIDARC;
        case ERAR_EOPEN: return E_OPEN;
        case ERAR_ECREATE:
        case ERAR_EWRITE: return E_WRITE;
        case ERAR_ECLOSE: return E_CLOSE;
        case ERAR_EREAD: return E_READ;
        // ERAR_UNKNOWN is what ReportResult explains as data continuing in a volume that was not
        // read.
        case ERAR_UNKNOWN: return E_BROKENCHAIN;
        case ERAR_MISSING_PASSWORD:
        case ERAR_BAD_PASSWORD: return E_INVALIDPASSWORD;
        default: return 0;
    }
}

// Turns a FILETIME (100 ns ticks since 1601, split in two halves) into Unix seconds:
// 116444736000000000 ticks divide to 11644473600 s and give 0, the Unix epoch.
std::int64_t UnixOfFileTime(unsigned low, unsigned high) {
    const std::uint64_t ft = (static_cast<std::uint64_t>(high) << 32) | low;
    return static_cast<std::int64_t>(ft / 10000000ULL) - 11644473600LL;
}

// Closes the archive handle when it leaves scope, so early returns and the E_RAISE thrown on
// fatal_ do not leave it open.
struct Handle {
    TRarLibrary& lib;
    void* h = nullptr;
    ~Handle() {
        if (h) lib.CloseArchive(h);
    }
};

}  // namespace

TUnRar::TUnRar() = default;
TUnRar::~TUnRar() = default;

// A library set on this object wins over the process-wide shared one.
TRarLibrary& TUnRar::Lib() { return lib_ ? *lib_ : TRarLibrary::Shared(); }

// Without the library nothing is opened, and the error carries the path the library reports.
bool TUnRar::CanRun() {
    if (Lib().Present()) return true;
    DoError(ArchiveFile(), Lib().Path(), E_NORARLIB);
    return false;
}

// For entries with a CRC-32 the base check runs; otherwise the answer is entryOk_, which is set
// only once the entry's data were handled without error.
bool TUnRar::CheckCRC(std::uint32_t storedCrc) {
    // RAR 5 entries without a CRC-32 (none, or a BLAKE2 hash) and links:
    // the library checked what there was to check.
    if (!entryHasCrc_) return !IsCancelled() && entryOk_;
    return TUnBase::CheckCRC(storedCrc);
}

// C-style trampoline: user carries the TUnRar given as UserData, and -1 refuses the library's
// request.
int TUnRar::Callback(unsigned msg, long user, long p1, long p2) {
    auto* self = reinterpret_cast<TUnRar*>(user);
    // Nothing may unwind through the library.
    try {
        return self->OnCallback(msg, p1, p2);
    } catch (const E_RAISE&) {
        self->fatal_ = true;
    } catch (const std::bad_alloc&) {
        self->DoError(self->entryName_, "", E_OUTOFMEMORY);
        self->fatal_ = true;
    } catch (...) {
        self->fatal_ = true;
    }
    // fatal_ is read by ExtractArchive and ProcessEntry after the library returns; both rethrow it
    // as E_RAISE.
    return -1;
}

int TUnRar::OnCallback(unsigned msg, long p1, long p2) {
    // Once fatal or cancelled, every further request is refused so that the library returns
    // quickly.
    if (fatal_ || IsCancelled()) return -1;
    switch (msg) {
        case UCM_CHANGEVOLUME: {
            char* buf = reinterpret_cast<char*>(p1);
            if (!buf) return -1;
            // In the totals pass no volume is asked for: a mere RAR_VOL_NOTIFY is accepted, a real
            // request ends the listing, and the totals then cover what was read.
            if (listing_) return p2 == RAR_VOL_NOTIFY ? 1 : -1;
            std::string name(buf, strnlen(buf, 1024));
            // The driver's step may change name. A refusal is remembered so ExtractArchive does
            // not turn the failing ReadHeaderEx into a second error.
            if (!NextVolumeStep(name, VolumeCounter + 1)) {
                volumeRefused_ = true;
                return -1;
            }
            // The library's buffer is taken as 1024 bytes, so the name plus its NUL must fit; 1024
            // characters or more are refused.
            if (name.size() >= 1024) {
                DoError(name, "", E_INVALIDNAME);
                volumeRefused_ = true;
                return -1;
            }
            std::memcpy(buf, name.c_str(), name.size() + 1);
            VolumeName = name;
            return 1;
        }
        case UCM_PROCESSDATA: {
            // Data are passed on only while ProcessEntry decodes a chosen entry; empty blocks are
            // acknowledged.
            if (!emitting_ || p2 <= 0) return 1;
            if (!Emit(reinterpret_cast<const std::uint8_t*>(p1), static_cast<std::size_t>(p2))) {
                sinkFailed_ = true;
                return -1;
            }
            // Lets the host run between blocks, so a cancel there stops the decode at this block.
            CallPump();
            return IsCancelled() ? -1 : 1;
        }
        case UCM_NEEDPASSWORD: {
            char* buf = reinterpret_cast<char*>(p1);
            const std::size_t cap = static_cast<std::size_t>(p2);
            if (!buf || cap == 0) return -1;
            // Order of tries: Password, then the first of Passwords, then OnGetPassword with the
            // run paused; an empty answer or again set false reports E_INVALIDPASSWORD.
            std::string pw = Password;
            if (pw.empty() && !Passwords.empty()) pw = Passwords.front();
            if (pw.empty()) {
                if (!OnGetPassword) {
                    DoError(entryName_, "", E_INVALIDPASSWORD);
                    return -1;
                }
                bool again = true;
                CallPaused(OnGetPassword, entryName_, Password, again);
                if (!again || Password.empty()) {
                    DoError(entryName_, "", E_INVALIDPASSWORD);
                    return -1;
                }
                pw = Password;
            }
            // A password of cap characters would leave no room for the NUL, so it is refused.
            if (pw.size() >= cap) return -1;
            std::memcpy(buf, pw.c_str(), pw.size() + 1);
            return 1;
        }
        default:
            return 0;
    }
}

// Explains and reports a failed library result; VersionNeeded 29, for example, is written as RAR
// 2.9.
bool TUnRar::ReportResult(const std::string& name, int rc) {
    std::string why;
    if (rc == ERAR_UNKNOWN_FORMAT)
        why = "RAR " + std::to_string(VersionNeeded / 10) + "." + std::to_string(VersionNeeded % 10) +
              " data of this kind are not decoded by the library";
    else if (rc == ERAR_BAD_DATA)
        why = "damaged data or a CRC mismatch";
    else if (rc == ERAR_UNKNOWN)
        why = "the rest of the file is in a volume that was not read";
    if (const int code = CodeOfResult(rc)) DoError(name, why, code);
    // Whether the walk may go on: running out of memory, open failures and read failures end it,
    // while other results fail only the entry.
    return rc != ERAR_NO_MEMORY && rc != ERAR_EOPEN && rc != ERAR_EREAD;
}

// Counts the selected files, sums their sizes, keeps the newest DOS date, then sets the run total.
// An archive that cannot be opened here is left for the extract pass to report.
void TUnRar::ScanTotals() {
    std::vector<char> arcName(ArchiveFile().begin(), ArchiveFile().end());
    arcName.push_back(0);
    RAROpenArchiveDataEx open{};
    open.ArcName = arcName.data();
    open.OpenMode = RAR_OM_LIST;
    Handle h{Lib()};
    h.h = Lib().OpenArchiveEx(&open);
    if (!h.h) return;
    auto d = std::make_unique<RARHeaderDataEx>();
    listing_ = true;
    for (int guard = 0; guard < 10000000 && !IsCancelled(); ++guard) {
        std::memset(d.get(), 0, sizeof *d);
        if (Lib().ReadHeaderEx(h.h, d.get()) != ERAR_SUCCESS) break;
        // Each header must be skipped before the next can be read; d already holds what is
        // counted.
        Lib().ProcessFile(h.h, RAR_SKIP, nullptr, nullptr);
        const std::string name = WideToUtf8(d->FileNameW, 1024);
        // Folders are flagged directly or, for Unix writers, by the directory type bits (0x4000
        // under mask 0xF000), and are never counted.
        const bool dir = (d->Flags & RHDF_DIRECTORY) || (d->HostOS == rar::hostUnix && (d->FileAttr & 0xF000) == 0x4000);
        if (dir || !selector_.Select(name)) continue;
        ++NumFiles;
        TotalUnpackSize += (static_cast<std::uint64_t>(d->UnpSizeHigh) << 32) | d->UnpSize;
        TotalPackSize += (static_cast<std::uint64_t>(d->PackSizeHigh) << 32) | d->PackSize;
        if (d->FileTime > MaxFileDate) MaxFileDate = d->FileTime;
    }
    listing_ = false;
    SetRunTotal(TotalUnpackSize);
}

void TUnRar::ExtractArchive() {
    // When nothing is selected, the archive is not even opened.
    selector_.Assign(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector_.SelectsNothing()) return;
    // Per-run state: a fatal result or refused volume of an earlier archive must not end this one,
    // and written_ holds only this run's outputs, the only ones links may copy.
    fatal_ = volumeRefused_ = false;
    written_.clear();
    ScanTotals();
    if (IsCancelled()) return;

    std::vector<char> arcName(ArchiveFile().begin(), ArchiveFile().end());
    arcName.push_back(0);
    std::vector<char> comment(16384);
    RAROpenArchiveDataEx open{};
    open.ArcName = arcName.data();
    open.OpenMode = RAR_OM_EXTRACT;
    open.CmtBuf = comment.data();
    open.CmtBufSize = static_cast<unsigned>(comment.size());
    // The callback goes in at open so that requests made during OpenArchiveEx reach OnCallback,
    // and again through SetCallback for the walk.
    open.Callback = &TUnRar::Callback;
    open.UserData = reinterpret_cast<long>(this);
    Handle h{Lib()};
    h.h = Lib().OpenArchiveEx(&open);
    if (!h.h || open.OpenResult != ERAR_SUCCESS) {
        // A null handle with OpenResult 0 is reported as an open failure; bad data at open means a
        // damaged header, hence E_BADHEADER.
        const int rc = open.OpenResult ? static_cast<int>(open.OpenResult) : ERAR_EOPEN;
        if (const int code = CodeOfResult(rc))
            DoError(ArchiveFile(), rc == ERAR_UNKNOWN_FORMAT ? "the archive's headers are encrypted or of an unknown kind" : "",
                    code == E_BADBLOCK ? E_BADHEADER : code);
        return;
    }
    Lib().SetCallback(h.h, &TUnRar::Callback, reinterpret_cast<long>(this));

    auto d = std::make_unique<RARHeaderDataEx>();
    std::vector<wchar_t> redir(kRedirChars);
    for (;;) {
        if (IsCancelled()) break;
        std::memset(d.get(), 0, sizeof *d);
        // RedirName is filled only for link entries, so it is emptied before each header to keep
        // an earlier target from carrying over.
        redir[0] = 0;
        d->RedirName = redir.data();
        d->RedirNameSize = static_cast<unsigned>(redir.size());
        const int rc = Lib().ReadHeaderEx(h.h, d.get());
        // A volume callback may have raised during ReadHeaderEx; Handle closes the archive as this
        // throws.
        if (fatal_) throw E_RAISE(E_UNKNOWN);
        if (rc == ERAR_END_ARCHIVE) break;
        if (rc != ERAR_SUCCESS) {
            // A header that cannot be read, or a volume the set needs.
            if (!volumeRefused_ && !IsCancelled()) {
                const int code = CodeOfResult(rc);
                // VolumeName names the volume being read when the header failed.
                if (code) DoError(VolumeName, "", code == E_BADBLOCK ? E_BADHEADER : code);
            }
            break;
        }
        // ProcessEntry answers false for a result that ends the walk or a cancel.
        if (!ProcessEntry(h.h, *d, WideToUtf8(redir.data(), redir.size()))) break;
        CallPump();
    }
}

// Handles one header. Every path calls ProcessFile exactly once, by skip() or RAR_TEST, because
// the library moves to the next header only after that.
bool TUnRar::ProcessEntry(void* handle, const RARHeaderDataEx& d, const std::string& redirect) {
    std::string name = WideToUtf8(d.FileNameW, 1024);
    // The narrow name is used when the wide one is empty; trailing slashes are then cut, keeping
    // at least one character, so a lone slash stays.
    if (name.empty()) name = std::string(d.FileName, strnlen(d.FileName, sizeof d.FileName));
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    entryName_ = name;
    const bool unixHost = d.HostOS == rar::hostUnix;
    const bool isDir = (d.Flags & RHDF_DIRECTORY) || (unixHost && (d.FileAttr & 0xF000) == 0x4000);
    const std::uint64_t unp = (static_cast<std::uint64_t>(d.UnpSizeHigh) << 32) | d.UnpSize;
    const std::uint64_t pack = (static_cast<std::uint64_t>(d.PackSizeHigh) << 32) | d.PackSize;
    auto skip = [&]() { return Lib().ProcessFile(handle, RAR_SKIP, nullptr, nullptr); };

    // The current-entry record.
    FileName = name;
    DosFileDate = d.FileTime;
    FileDate = DosDateToDateTime(d.FileTime);
    PackSize = pack;
    UnpackSize = unp;
    Ratio = RatioOf(unp, pack);
    CRC = d.FileCRC;
    // Method is stored from 0x30 upward: 0x33 gives method 3, and values below 0x30 give code 0.
    MethodName = isDir ? std::string() : std::string(rar::MethodName(static_cast<std::uint8_t>(d.Method - 0x30)));
    MethodCode = static_cast<std::uint16_t>(d.Method >= 0x30 ? d.Method - 0x30 : 0);
    VersionNeeded = static_cast<std::uint16_t>(d.UnpVer);
    VersionMadeBy = static_cast<std::uint16_t>(d.HostOS << 8);
    Encrypted = (d.Flags & RHDF_ENCRYPTED) != 0;
    EncryptionMethod = Encrypted ? emUnsupported : emNone;
    // Unix writers keep their mode in the upper 16 bits with a DOS folder or archive bit below;
    // other writers keep their DOS attributes, with the folder bit forced on folders.
    ExternalAttr = unixHost ? ((d.FileAttr & 0xFFFF) << 16) | (isDir ? faDirectory : faArchive)
                            : (isDir ? (d.FileAttr | faDirectory) : d.FileAttr);

    TEntryMeta meta;
    meta.StoredName = name;
    meta.DosDate = d.FileTime;
    // Outputs of other writers get only the six low DOS attribute bits.
    meta.ExternalAttr = unixHost ? ExternalAttr : (d.FileAttr & 0x3F);
    meta.MadeOnUnix = unixHost;
    meta.UnpackSize = unp;
    meta.PackSize = pack;
    if (d.MtimeLow || d.MtimeHigh) {
        meta.HasUnixTime = true;
        meta.UnixTime = UnixOfFileTime(d.MtimeLow, d.MtimeHigh);
    }
    // A CRC-32 hash, or no hash with UnpVer below 50, is checked by CheckCRC; entryOk_ starts
    // false for each entry.
    entryHasCrc_ = d.HashType == RAR_HASH_CRC32 || (d.HashType == RAR_HASH_NONE && d.UnpVer < 50);
    entryOk_ = false;

    // A rejected name is skipped with only the OnExcludeFile notice.
    if (!selector_.Select(name, [this](const std::string& x) {
            if (OnExcludeFile) OnExcludeFile(this, x);
        })) {
        skip();
        return true;
    }
    if (ToFiles()) {
        // Folders get a trailing slash for BuildFileName. A name that cannot be placed fails the
        // entry, and its size still counts toward progress.
        if (!BuildFileName(isDir ? name + "/" : name)) {
            DoError(name, "", E_INVALIDNAME);
            SkipProgress(unp);
            if (!isDir) EndEntry(d.FileCRC, true, false);
            skip();
            return true;
        }
    } else {
        FileName = name;
    }
    if (!isDir && Encrypted) {
        // Failed before anything is created: the data cannot be deciphered
        // here, and a guess would be garbage.
        DoError(FileName, "encrypted; RAR data cannot be deciphered here", E_UNSUPPORTEDMETHOD);
        SkipProgress(unp);
        EndEntry(d.FileCRC, true, false);
        skip();
        return true;
    }
    // DecideEntry false skips the entry; only a cancel ends the walk.
    if (!DecideEntry(isDir)) {
        SkipProgress(unp);
        skip();
        return !IsCancelled();
    }
    if (isDir) {
        MakeFolderEntry();
        if (OnEnd) OnEnd(this, FileName, true);
        skip();
        return true;
    }

    // Undoes the count of a failed file and ends it as failed; code 0 means the cause was reported
    // already.
    auto fail = [&](const std::string& why, int code) {
        if (code) DoError(FileName, why, code);
        DecCount();
        EndEntry(d.FileCRC, true, false);
    };

    // Links of RAR 5: nothing to decode.
    if (d.RedirType == REDIR_UNIXSYMLINK || d.RedirType == REDIR_WINSYMLINK || d.RedirType == REDIR_JUNCTION) {
        skip();
        entryHasCrc_ = false;
        std::string target = redirect;
        // Windows links and junctions store backslashes, which become slashes.
        if (d.RedirType != REDIR_UNIXSYMLINK)
            for (char& c : target)
                if (c == '\\') c = '/';
        if (target.empty()) {
            fail("a link without a target", E_BADHEADER);
            return true;
        }
        if (ToFiles()) {
            // EPERM from the gate means the target leaves the target folder, so it is reported as
            // a bad name.
            const int err = Gate().MakeSymlink(FileName, target);
            if (err != 0) {
                fail(err == EPERM ? "link leads outside the target folder: " + target : std::strerror(err),
                     err == EPERM ? E_INVALIDNAME : E_CREATE);
                return true;
            }
        }
        // With entryHasCrc_ false, CheckCRC answers entryOk_, so the link counts as good.
        entryOk_ = true;
        EndEntry(0);
        return true;
    }
    if (d.RedirType == REDIR_HARDLINK || d.RedirType == REDIR_FILECOPY) {
        skip();
        entryHasCrc_ = false;
        std::string clean;
        // A successful copy is recorded under the clean stored name, so a later link may copy it
        // in turn.
        if (CopyEarlier(redirect) && CleanEntryName(name, clean) == NameVerdict::Ok) written_[clean] = FileName;
        return true;
    }

    // Unix mode type 0xA000 marks a link of a RAR 4 writer.
    const bool unixLink = unixHost && (d.FileAttr & 0xF000) == 0xA000;
    if (unixLink) {
        // A RAR 4 link of a Unix writer: its data are the target.
        std::string target;
        BeginEntryData(meta);
        // capture_ gathers the decoded target in memory, up to 4096 bytes; a sink failure here is
        // reported as a target too long.
        capture_ = &target;
        captureLimit_ = 4096;
        emitting_ = true;
        sinkFailed_ = false;
        const int rc = Lib().ProcessFile(handle, RAR_TEST, nullptr, nullptr);
        emitting_ = false;
        capture_ = nullptr;
        if (fatal_) throw E_RAISE(E_UNKNOWN);
        if (rc != ERAR_SUCCESS || sinkFailed_ || !CheckCRC(d.FileCRC)) {
            // A sink failure or cancel is no library error, so only other failures go to
            // ReportResult, whose answer decides whether the walk goes on.
            const bool goOn = sinkFailed_ || IsCancelled() ? true : ReportResult(FileName, rc);
            fail(sinkFailed_ ? "link target too long" : "", sinkFailed_ ? E_BADHEADER : 0);
            return goOn && !IsCancelled();
        }
        if (ToFiles()) {
            const int err = Gate().MakeSymlink(FileName, target);
            if (err != 0) {
                fail(err == EPERM ? "link leads outside the target folder: " + target : std::strerror(err),
                     err == EPERM ? E_INVALIDNAME : E_CREATE);
                return true;
            }
        }
        EndEntry(d.FileCRC);
        return true;
    }

    // A failed OpenOutput ends the entry as failed without DecCount, and the library still needs
    // the skip.
    if (!OpenOutput(meta)) {
        EndEntry(d.FileCRC, true, false);
        skip();
        return !IsCancelled();
    }
    // RAR_TEST decodes and checks without writing; the blocks reach Emit through UCM_PROCESSDATA
    // while emitting_ is set.
    emitting_ = true;
    sinkFailed_ = false;
    const int rc = Lib().ProcessFile(handle, RAR_TEST, nullptr, nullptr);
    emitting_ = false;
    // The partial output is dropped before the callback's exception is rethrown.
    if (fatal_) {
        AbandonOutput();
        throw E_RAISE(E_UNKNOWN);
    }
    if (rc == ERAR_SUCCESS && !sinkFailed_ && !IsCancelled()) {
        entryOk_ = true;
        CloseOutput(meta);
        if (ToFiles()) {
            std::string clean;
            // Remembered under the clean stored name that a later hard link or file copy names as
            // its target.
            if (CleanEntryName(name, clean) == NameVerdict::Ok) written_[clean] = FileName;
        }
        EndEntry(d.FileCRC);
        return true;
    }
    AbandonOutput();
    bool goOn = !IsCancelled();
    // A sink failure goes on without ReportResult; a cancel stops the walk.
    if (!sinkFailed_ && !IsCancelled()) goOn = ReportResult(FileName, rc);
    DecCount();
    EndEntry(d.FileCRC, true, false);
    return goOn;
}

// Makes a hard link or file copy by reading its target's output from disk and emitting it as this
// entry's data; the answer only decides whether the entry is recorded in written_.
bool TUnRar::CopyEarlier(const std::string& target) {
    auto fail = [&](const std::string& why, int code) {
        DoError(FileName, why, code);
        DecCount();
        EndEntry(0, true, false);
        return false;
    };
    std::string clean;
    if (CleanEntryName(target, clean) != NameVerdict::Ok) return fail("link to " + target, E_INVALIDNAME);
    const auto it = written_.find(clean);
    // The target must have been written in this run, which happens only when extracting to files.
    if (!ToFiles() || it == written_.end())
        return fail("link to a file not extracted in this run: " + target, E_FILENOTFOUND);
    // O_NOFOLLOW keeps the read from following a symbolic link at the earlier output's path.
    const int fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(std::strerror(errno), E_OPEN);
    TEntryMeta meta;
    meta.StoredName = FileName;
    meta.DosDate = DosFileDate;
    meta.ExternalAttr = ExternalAttr;
    meta.MadeOnUnix = (ExternalAttr >> 16) != 0;
    if (!OpenOutput(meta)) {
        ::close(fd);
        EndEntry(0, true, false);
        return false;
    }
    // Copies in 256 KiB blocks; read is retried on EINTR, and 0 ends the copy.
    std::vector<std::uint8_t> buf(256 * 1024);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            DoError(it->second, std::strerror(errno), E_READ);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!Emit(buf.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) {
        AbandonOutput();
        DecCount();
        EndEntry(0, true, false);
        return false;
    }
    // The copy has no CRC of its own; with entryHasCrc_ cleared, CheckCRC answers entryOk_.
    entryOk_ = true;
    CloseOutput(meta);
    EndEntry(0);
    return true;
}

}  // namespace kv
