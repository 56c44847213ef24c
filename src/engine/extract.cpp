#include "engine/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "engine/crc32.h"
#include "engine/errors.h"
#include "engine/helpers.h"

namespace kv {

namespace {

constexpr std::size_t kOutBufferSize = 256 * 1024;
constexpr std::size_t kDirectWrite = 64 * 1024;
// Entries from this size on are written by a second thread while the next
// piece is decoded (decoding and writing a large file take about as long as
// each other). Smaller ones are over before a hand-over would pay.
constexpr std::uint64_t kWriteBehindFrom = 32u << 20;

// Writes every byte, or returns the errno value (ENOSPC when the file
// system takes nothing). Pieces of 1 MiB and more cost several times the
// kernel time of 256 KiB ones here (page cache allocation), so large
// buffers go out in 256 KiB writes.
constexpr std::size_t kWritePiece = 256 * 1024;
int WriteFully(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n < kWritePiece ? n : kWritePiece);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : ENOSPC;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string CurrentFolder() {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) return buf;
    return ".";
}

bool SameNameNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

int Percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return 0;
    double v = std::round(100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return v < 0 ? 0 : (v > 100 ? 100 : static_cast<int>(v));
}

}  // namespace

// One write in flight on a worker thread, from one of two buffers the piece
// was copied into, so the caller's decoder can refill its own meanwhile.
// Only the write itself runs there: every event, error report and the CRC
// stay on the extracting thread.
struct TCustomDClass::WriteBehind {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint8_t> buf[2];
    int next = 0;
    int fd = -1;
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    bool queued = false;
    bool quit = false;
    int err = 0;
    std::thread worker;

    WriteBehind() : worker([this] { Loop(); }) {}
    ~WriteBehind() {
        Wait();
        {
            std::lock_guard<std::mutex> lk(m);
            quit = true;
        }
        cv.notify_all();
        worker.join();
    }
    void Loop() {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            cv.wait(lk, [this] { return queued || quit; });
            if (!queued) return;
            const int f = fd;
            const std::uint8_t* from = p;
            const std::size_t count = n;
            lk.unlock();
            const int e = WriteFully(f, from, count);
            lk.lock();
            if (e && !err) err = e;
            queued = false;
            cv.notify_all();
        }
    }
    // Waits for the write in flight; returns its errno value (0 when fine).
    int Wait() {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return !queued; });
        const int e = err;
        err = 0;
        return e;
    }
    void Submit(int toFd, const std::uint8_t* from, std::size_t count) {
        {
            std::lock_guard<std::mutex> lk(m);
            fd = toFd;
            p = from;
            n = count;
            queued = true;
        }
        cv.notify_all();
    }
};

TCustomDClass::TCustomDClass() = default;

TCustomDClass::~TCustomDClass() {
    AbandonOutput();
    TOutputGate::DiscardPending(pending_);
}

void TCustomDClass::SetExtractDir(const std::string& dir) {
    if (dir == "*") {
        extractDir_ = dir;
    } else if (!dir.empty()) {
        extractDir_ = dir;
        if (extractDir_.back() != '/') extractDir_ += '/';
    } else {
        extractDir_ = FolderOf(ArchiveFile());
    }
}

void TCustomDClass::SetTargetRoot() {
    if (extractDir_.empty()) {
        extractDir_ = FolderOf(ArchiveFile());
        if (extractDir_.empty()) extractDir_ = CurrentFolder() + "/";
    }
    std::string root = extractDir_;
    if (root.size() > 1) root.pop_back();
    if (gate_.Root() != root) gate_.SetRoot(root);
}

bool TCustomDClass::BuildFileName(const std::string& storedName) {
    if (extractDir_ == "*") {
        // Where the archive says: the caller asked for exactly this.
        if (storedName.find('\0') != std::string::npos) {
            FileName = storedName;
            return false;
        }
        std::string name = storedName;
        for (char& c : name)
            if (c == '\\') c = '/';
        std::string_view rest = StripDrive(name);
        const bool absolute = rest.size() != name.size() || (!name.empty() && name[0] == '/');
        std::string path(rest);
        if (absolute) {
            if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
        } else {
            path = CurrentFolder() + "/" + path;
        }
        gate_.SetRoot("");
        FileName = path;
        return true;
    }

    std::string clean;
    if (CleanEntryName(storedName, clean) != NameVerdict::Ok) {
        FileName = storedName;
        return false;
    }
    SetTargetRoot();

    std::string dirPart, filePart;
    std::size_t slash = clean.rfind('/');
    if (slash == std::string::npos) {
        filePart = clean;
    } else {
        dirPart = clean.substr(0, slash + 1);
        filePart = clean.substr(slash + 1);
    }
    FileName = (UseStoredDirs ? extractDir_ + dirPart : extractDir_) + filePart;
    if (!UseStoredDirs && filePart.empty()) {
        // A folder entry without stored folders has nothing of its own.
        FileName = extractDir_;
    }
    return true;
}

std::string TCustomDClass::GetVolumeName(const std::string& current, int n) const {
    if (current.empty() || n < 0) return {};
    std::size_t slash = current.rfind('/');
    std::size_t dot = current.rfind('.');
    std::string base = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                           ? current.substr(0, dot)
                           : current;
    const bool rar = arcType_ == atRar || arcType_ == atRarExe;
    if (rar) {
        std::size_t bslash = base.rfind('/');
        std::size_t bdot = base.rfind('.');
        if (bdot != std::string::npos && (bslash == std::string::npos || bdot > bslash)) {
            std::string ext = base.substr(bdot);
            if (ext.size() >= 6 && ext.size() <= 8 && strncasecmp(ext.c_str(), ".part", 5) == 0) {
                const std::size_t width = ext.size() - 5;
                std::string num = std::to_string(n + 2);
                while (num.size() < width) num.insert(num.begin(), '0');
                return base.substr(0, bdot) + ".part" + num + ".rar";
            }
        }
    }
    char letter = VolumeLetter ? VolumeLetter : 'a';
    if (rar) {
        // Every wrap to 0 moves the letter on: the first call gives .r00.
        for (int k = 0; k <= n / 100; ++k) ++letter;
        n %= 100;
    }
    std::string ext;
    if (n <= 9)
        ext = std::string(".") + letter + "0" + std::to_string(n);
    else if (n <= 99)
        ext = std::string(".") + letter + std::to_string(n);
    else
        ext = "." + std::to_string(n);
    return base + ext;
}

bool TCustomDClass::NextVolumeStep(std::string& volumeName, int volumeNumber) {
    if (volumeNumber > 999) {
        DoError(volumeName, "", E_MAXVOLUMES);
        return false;
    }
    if (volumeName.empty()) {
        DoError(volumeName, "", E_INVALIDNAME);
        return false;
    }
    if (volumeName.find('/') == std::string::npos) volumeName = CurrentFolder() + "/" + volumeName;
    auto exists = [](const std::string& n) {
        struct stat st {};
        return ::stat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    if (!OnNextVolume) {
        if (exists(volumeName)) {
            ++VolumeCounter;
            return true;
        }
        DoError(volumeName, "OnNextVolume", E_REQUIREDEVENT);
        return false;
    }
    // A handler that neither cancels nor names a volume that exists is
    // asked again, but not for ever: a handler that cannot answer (nobody
    // at the terminal, a script) would otherwise hang the run.
    constexpr int kUnansweredLimit = 20;
    for (int unanswered = 0;;) {
        bool cancel = false;
        const std::string asked = volumeName;
        CallPaused(OnNextVolume, volumeName, volumeNumber, exists(volumeName), cancel);
        if (cancel) {
            SetCancel(true);
            return false;
        }
        if (exists(volumeName)) {
            ++VolumeCounter;
            return true;
        }
        if (IsCancelled()) return false;
        if (volumeName == asked && ++unanswered >= kUnansweredLimit) {
            DoError(volumeName, "", E_FILENOTFOUND);
            return false;
        }
    }
}

std::unique_ptr<TFileStream32> TCustomDClass::OpenArchiveFile(const std::string& name) {
    try {
        return std::make_unique<TFileStream32>(name, fmOpenRead | fmShareDenyWrite);
    } catch (const EStreamError&) {
        return nullptr;
    }
}

int TCustomDClass::Extract() { return Run(otFile); }

int TCustomDClass::ExtractToMemory(TDecompMemoryStream& out) {
    memory_ = &out;
    int n = Run(otMemory);
    memory_ = nullptr;
    return n;
}

int TCustomDClass::Test() { return Run(otTest); }

int TCustomDClass::Search(TSearchSink sink) {
    searchSink_ = std::move(sink);
    const int n = Run(otSearch);
    searchSink_ = nullptr;
    return n;
}

int TCustomDClass::ExtractAppend(const std::string& fileName) {
    appendName_ = fileName;
    return Run(otAppend);
}

int TCustomDClass::Run(TOutputTarget target) {
    target_ = target;
    cancel_.store(false);
    count_ = 0;
    NumFiles = 0;
    TotalPackSize = TotalUnpackSize = 0;
    MaxFileDate = 0;
    crc_ = 0;
    runTotal_ = runRemaining_ = 0;
    VolumeCounter = -1;
    if (CpuType == cpt80486) CpuType = cptAuto;
    VolumeName = ArchiveFile();
    gate_.Flush();
    dateCache_.clear();

    if (ArchiveFile().empty()) {
        DoError("", "", E_FILENOTFOUND);
        return 0;
    }
    if (!CanRun()) return 0;
    if (!ArcTypeUsesLibrary(arcType_)) {
        archive_ = OpenArchiveFile(ArchiveFile());
        if (!archive_) {
            DoError(ArchiveFile(), std::strerror(errno), E_OPEN);
            return 0;
        }
        archive_->CancelFlag = CancelFlag();
    }
    if (target_ == otAppend) {
        TOutputGate userPath;  // the caller's own file: no containment
        outFd_ = userPath.OpenForWrite(appendName_, true);
        if (outFd_ < 0) {
            DoError(appendName_, std::strerror(-outFd_), E_OPEN);
            outFd_ = -1;
            archive_.reset();
            return 0;
        }
        outName_ = appendName_;
    }

    if (target_ == otFile && extractDir_ != "*") {
        SetTargetRoot();
        // A target that cannot take files fails the run once, with the
        // reason, rather than every entry on its own.
        if (const int err = gate_.CheckRoot()) {
            DoError(gate_.Root(), std::strerror(err), E_CREATEDIR);
            archive_.reset();
            return 0;
        }
    }
    if (OnActivate) OnActivate(this);
    if (OnElapsedTime) Timer.Start();
    FileName.clear();
    try {
        ExtractArchive();
    } catch (const E_RAISE&) {
        // Reported where it happened; the run ends with the count so far.
    } catch (const EStreamError& e) {
        DoError(ArchiveFile(), e.what(), e.err() == ENOSPC ? E_DISKFULL : E_READ);
    } catch (const std::bad_alloc&) {
        DoError(ArchiveFile(), "", E_OUTOFMEMORY);
    }
    AbandonOutput();
    TOutputGate::DiscardPending(pending_);  // an entry the run never ended
    entryCounted_ = false;
    wb_.reset();
    if (OnDeactivate) OnDeactivate(this);
    if (OnElapsedTime) OnElapsedTime(this, Timer.Stop());
    archive_.reset();
    gate_.Flush();
    outBuf_.clear();
    outBuf_.shrink_to_fit();
    return count_;
}

bool TCustomDClass::DecideEntry(bool isDirectory) {
    entryCounted_ = false;
    if (isDirectory) return !IsCancelled();
    Timer.Pause();
    struct Resume {
        TztvTimer& t;
        ~Resume() { t.Resume(); }
    } resume{Timer};

    if (OnBegin) {
        if (ToFiles() && OnRenameFile) {
            std::string newName = FileName;
            OnRenameFile(this, FileName, newName);
            if (!newName.empty() && newName != FileName) {
                FileName = newName;
                gate_.MakeDirs(FolderOf(FileName));
            }
        }
        bool extract = true;
        OnBegin(this, FileName, count_ + 1, extract);
        if (IsCancelled() || !extract) return false;
    } else if (IsCancelled()) {
        return false;
    }

    if (ToFiles()) {
        struct stat st {};
        if (ConfirmOverwrites) {
            OverwriteMode = omOverwrite;
            if (gate_.Stat(FileName, st) && !OnFileExists) {
                DoError(FileName, "OnFileExists", E_REQUIREDEVENT);
                return false;
            }
            while (!IsCancelled() && OverwriteMode != omSkip && gate_.Stat(FileName, st)) {
                std::string newName;
                OnFileExists(this, FileName, newName, OverwriteMode);
                if (newName.empty()) newName = FileName;
                gate_.MakeDirs(FolderOf(newName));
                if (OverwriteMode == omOverwrite && SameNameNoCase(newName, FileName)) break;
                FileName = newName;
            }
            if (IsCancelled() || OverwriteMode == omSkip) return false;
            // A read-only file is replaced all the same (it is moved aside,
            // not written into, and stays as it is if the entry fails).
            if (gate_.Stat(FileName, st) && S_ISDIR(st.st_mode)) {
                DoError(FileName, "", E_WRITE);
                return false;
            }
        } else if (OverwriteMode == omSkip) {
            // Skip the entries whose file is already there; new ones still
            // come out (a mode that skipped everything would be useless).
            if (gate_.Stat(FileName, st)) return false;
        }
        // Overwriting without questions: what is in the way is found when
        // the output is opened, which spares a stat of every new name.
    }
    ++count_;
    entryCounted_ = true;
    return true;
}

void TCustomDClass::MakeFolderEntry() {
    if (!ToFiles() || !CreateStoredDirs) return;
    if (const int err = gate_.MakeDirs(FileName); err == 0)
        ++count_;
    else
        DoError(FileName, std::strerror(err), E_CREATEDIR);
}

void TCustomDClass::BeginEntryData(const TEntryMeta& meta) {
    crc_ = 0;
    entryWritten_ = 0;
    entrySize_ = meta.UnpackSize;
    lastByFile_ = -1;
    writeFailed_ = false;
    keptAs_.clear();
    if (target_ == otAppend && outFd_ >= 0) {
        // Earlier entries go out first, so the buffer holds only this one's
        // bytes and a failure can take them back.
        FlushOut();
        struct stat st {};
        entryStartOut_ = fstat(outFd_, &st) == 0 ? st.st_size : 0;
    } else {
        outUsed_ = 0;
        entryStartOut_ = (target_ == otMemory && memory_) ? memory_->Size() : 0;
    }
}

bool TCustomDClass::OpenOutput(const TEntryMeta& meta) {
    BeginEntryData(meta);
    if (target_ != otFile) {
        if ((target_ == otAppend) && outBuf_.empty()) outBuf_.resize(kOutBufferSize);
        return true;
    }
    if (outBuf_.empty()) outBuf_.resize(kOutBufferSize);
    TOutputGate::DiscardPending(pending_);  // an entry a format never ended
    int err = gate_.MakeDirs(FolderOf(FileName));
    int fd = err ? -err : gate_.OpenPending(FileName, pending_, &outMode_);
    if (fd < 0) {
        DoError(FileName, std::strerror(-fd), E_OPEN);
        DecCount();
        SkipProgress(meta.UnpackSize);
        return false;
    }
    outFd_ = fd;
    outName_ = FileName;
    return true;
}

bool TCustomDClass::WriteFailed(int err) {
    writeFailed_ = true;
    if (err == ENOSPC || err == EDQUOT) {
        // The entry fails here, its partial file goes (giving the space
        // back), and the run ends; what came out whole stays counted.
        DoError(FileName, "", E_DISKFULL);
        if (IsCancelled()) return false;  // the caller ends the entry
        EndEntry(0, true, false);
        throw E_RAISE(E_DISKFULL);
    }
    DoError(FileName, std::strerror(err), E_WRITE);
    return false;
}

bool TCustomDClass::WriteAll(const std::uint8_t* p, std::size_t n) {
    const int err = WriteFully(outFd_, p, n);
    return err == 0 || WriteFailed(err);
}

bool TCustomDClass::WaitWrite() {
    if (!wb_) return true;
    const int err = wb_->Wait();
    return err == 0 || WriteFailed(err);
}

bool TCustomDClass::WriteBehindPiece(const std::uint8_t* p, std::size_t n) {
    if (!wb_) wb_ = std::make_unique<WriteBehind>();
    // The buffer not in flight takes the copy while the other is written.
    auto& b = wb_->buf[wb_->next];
    if (b.size() < n) b.resize(n);
    std::memcpy(b.data(), p, n);
    if (!WaitWrite()) return false;
    wb_->next ^= 1;
    wb_->Submit(outFd_, b.data(), n);
    return true;
}

bool TCustomDClass::FlushOut() {
    if (outFd_ >= 0 && !WaitWrite()) {
        outUsed_ = 0;
        return false;
    }
    if (outUsed_ == 0 || outFd_ < 0) {
        outUsed_ = 0;
        return true;
    }
    const std::size_t n = outUsed_;
    outUsed_ = 0;
    return WriteAll(outBuf_.data(), n);
}

void TCustomDClass::Progress() {
    CallPump();
    if (!OnProgress) return;
    const int byFile = Percent(entryWritten_, entrySize_);
    const int byArchive = Percent(runTotal_ - runRemaining_, runTotal_);
    if (byFile == lastByFile_ && byArchive == lastByArchive_) return;
    lastByFile_ = byFile;
    lastByArchive_ = byArchive;
    OnProgress(this, byFile, byArchive);
}

bool TCustomDClass::Emit(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return true;
    crc_ = libdeflate_crc32(crc_, data, size);
    entryWritten_ += size;
    runRemaining_ -= size < runRemaining_ ? size : runRemaining_;
    bool ok = true;
    if (capture_) {
        if (capture_->size() + size > captureLimit_) return false;
        capture_->append(reinterpret_cast<const char*>(data), size);
        return !IsCancelled();
    }
    switch (target_) {
        case otSearch:
            if (searchSink_ && !searchSink_(data, size)) ok = false;
            break;
        case otTest:
        case otBuffer:
            break;
        case otMemory:
        case otStream:
            try {
                if (memory_) memory_->WriteBuffer(data, static_cast<std::int64_t>(size));
            } catch (const std::exception&) {
                DoError(FileName, "", 25254);
                ok = false;
            }
            break;
        case otFile:
        case otAppend:
            if (outFd_ < 0) break;
            if (size >= kDirectWrite || outUsed_ + size > outBuf_.size()) {
                ok = FlushOut();
                // Large pieces (a whole entry decoded in one go) are written
                // from where they are rather than copied first.
                if (ok && (size >= kDirectWrite || size >= outBuf_.size())) {
                    ok = entrySize_ >= kWriteBehindFrom ? WriteBehindPiece(data, size) : WriteAll(data, size);
                    break;
                }
            }
            if (ok) {
                std::memcpy(outBuf_.data() + outUsed_, data, size);
                outUsed_ += size;
            }
            break;
    }
    Progress();
    return ok && !IsCancelled();
}

void TCustomDClass::SkipProgress(std::uint64_t bytes) {
    runRemaining_ -= bytes < runRemaining_ ? bytes : runRemaining_;
}

void TCustomDClass::CountSelected(std::uint32_t dosDate, std::uint64_t packSize, std::uint64_t unpackSize) {
    if (dosDate > MaxFileDate) MaxFileDate = dosDate;
    ++NumFiles;
    TotalPackSize += packSize;
    TotalUnpackSize += unpackSize;
}

bool TCustomDClass::BeginEntry(const std::string& storedName, bool isDir, std::uint64_t unpackSize,
                               std::uint32_t storedCrc) {
    if (ToFiles()) {
        if (!BuildFileName(storedName)) {
            DoError(storedName, "", E_INVALIDNAME);
            SkipProgress(unpackSize);
            if (!isDir) EndEntry(storedCrc, true, false);
            return false;
        }
    } else {
        FileName = storedName;
    }
    if (!DecideEntry(isDir)) {
        SkipProgress(unpackSize);
        return false;
    }
    if (isDir) {
        MakeFolderEntry();
        if (OnEnd) OnEnd(this, FileName, true);
        return false;
    }
    return true;
}

void TCustomDClass::EndDecodedEntry(int rc, const std::string& why, const TEntryMeta& meta, std::uint32_t storedCrc) {
    if (rc != E_NONE && rc != E_USERCANCEL && rc != E_WRITE && !IsCancelled()) DoError(FileName, why, rc);
    CloseOutput(meta);
    if (rc != E_NONE) {
        DecCount();
        EndEntry(storedCrc, true, false);
        return;
    }
    EndEntry(storedCrc);
}

std::size_t TCustomDClass::ReadArchiveAt(std::uint8_t* buf, std::size_t n, std::int64_t& pos, bool& shortRead) {
    std::size_t got = 0;
    const int fd = archive_->Handle();
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, pos);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            shortRead = true;
            break;
        }
        got += static_cast<std::size_t>(r);
        pos += r;
    }
    return got;
}

void TCustomDClass::AbandonOutput() {
    if (target_ == otAppend && outFd_ >= 0) FlushOut();
    if (wb_) wb_->Wait();  // nothing may still be writing to the descriptor
    if (outFd_ >= 0) ::close(outFd_);
    outFd_ = -1;
    outUsed_ = 0;
}

void TCustomDClass::DropEntryOutput() {
    switch (target_) {
        case otFile:
            if (outFd_ >= 0) AbandonOutput();
            if (!pending_.Active()) break;
            if (KeepBrokenFiles) {
                std::string leaf;
                if (TOutputGate::KeepPendingAs(pending_, ".broken", leaf) == 0) keptAs_ = FolderOf(FileName) + leaf;
            } else {
                TOutputGate::DiscardPending(pending_);
            }
            break;
        case otAppend:
            if (outFd_ >= 0) {
                if (wb_) wb_->Wait();
                outUsed_ = 0;
                if (ftruncate(outFd_, entryStartOut_) != 0) DoError(outName_, std::strerror(errno), E_WRITE);
            }
            break;
        case otMemory:
        case otStream:
            if (memory_ && memory_->Size() > entryStartOut_) {
                memory_->SetSize(entryStartOut_);
                memory_->Seek(0, SeekOrigin::End);
            }
            break;
        default:
            break;
    }
}

int TCustomDClass::EntryDosDate(const TEntryMeta& meta) const {
    switch (DateAttribute) {
        case daSysDate:
            return 0;
        case daMaxFileDate:
            return static_cast<int>(MaxFileDate ? MaxFileDate : meta.DosDate);
        default:
            return static_cast<int>(meta.DosDate);
    }
}

std::int64_t TCustomDClass::UnixTimeOf(std::uint32_t dosDate) {
    // mktime looks at the time zone file on every call (a stat each time);
    // archives repeat their dates a lot, and the zone holds for a run.
    auto it = dateCache_.find(dosDate);
    if (it != dateCache_.end()) return it->second;
    if (dateCache_.size() >= 65536) dateCache_.clear();
    const std::int64_t t = DosDateToUnix(dosDate);
    dateCache_.emplace(dosDate, t);
    return t;
}

void TCustomDClass::CloseOutput(const TEntryMeta& meta) {
    if (target_ == otAppend) {
        FlushOut();
        return;
    }
    if (target_ != otFile || outFd_ < 0) return;
    bool ok = FlushOut();
    const std::uint32_t dos = static_cast<std::uint32_t>(EntryDosDate(meta));
    if (meta.HasUnixTime && DateAttribute == daFileDate) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(meta.UnixTime);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        futimens(outFd_, times);
    } else if (dos != 0 || DateAttribute != daSysDate) {
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(UnixTimeOf(dos));
        times[0].tv_nsec = times[1].tv_nsec = 0;
        futimens(outFd_, times);
    }
    if (RestoreFileAttr && meta.ExternalAttr != faArchive) {
        mode_t mode = outMode_ & 0777;
        const std::uint32_t unixMode = meta.ExternalAttr >> 16;
        // Only the permission bits: set-user-id, set-group-id and sticky
        // bits from an archive are never given to an extracted file.
        // A Unix mode says it all; the DOS byte beside it is whatever the
        // writer left there.
        if (meta.MadeOnUnix && unixMode != 0)
            mode = unixMode & 0777;
        else if (meta.ExternalAttr & faReadOnly)
            mode &= ~static_cast<mode_t>(0222);
        if (mode != outMode_) fchmod(outFd_, mode);
    }
    const int fd = outFd_;
    outFd_ = -1;
    if (::close(fd) != 0 && ok) {
        writeFailed_ = true;
        DoError(FileName, std::strerror(errno), E_CLOSE);
    }
}

bool TCustomDClass::CheckCRC(std::uint32_t storedCrc) {
    return !IsCancelled() && (storedCrc == crc_ || storedCrc == ~crc_);
}

void TCustomDClass::EndEntry(std::uint32_t storedCrc, bool forceFail, bool reportCrcError) {
    // A write that failed in the background is known only when the file is
    // closed, after the decoder succeeded: the entry fails all the same.
    const bool wroteBad = writeFailed_;
    const bool pass = !forceFail && !wroteBad && CheckCRC(storedCrc);
    keptAs_.clear();
    if (pass) {
        if (target_ == otFile && outFd_ >= 0) AbandonOutput();  // a format that did not close it
        TOutputGate::CommitPending(pending_);
    } else {
        DropEntryOutput();
        DecCount();
    }
    entryCounted_ = false;
    if (OnEnd)
        OnEnd(this, FileName, pass);
    else if (!pass && reportCrcError && !wroteBad && !IsCancelled())
        DoError(FileName, "", E_CRCERROR);
    writeFailed_ = false;
    keptAs_.clear();
}

}  // namespace kv
