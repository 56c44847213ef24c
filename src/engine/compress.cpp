#include "engine/compress.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/tempstream.h"
#include "engine/trash.h"
#include "engine/wildcard.h"

namespace kv {

namespace {

constexpr int E_INVALIDDIR = 25158;     // "Invalid directory"
constexpr int E_NOTHINGTODO2 = 26859;   // "Nothing to do" (nothing to delete or refresh)
constexpr std::size_t kOutBuffer = 1 << 20;
constexpr int E_DELETEFILES = 25180;   // "Error deleting file(s)"
constexpr int E_SKIPPEDFILE = 26800;   // "Skipped File"

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string ExtensionOf(const std::string& name) {
    std::size_t slash = name.find_last_of('/');
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return name.substr(dot);
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string WithSlash(std::string d) {
    if (d.empty() || d.back() != '/') d += '/';
    return d;
}

std::string CurrentDir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : ".";
}

std::string Absolute(const std::string& p) {
    if (!p.empty() && p[0] == '/') return p;
    return WithSlash(CurrentDir()) + p;
}

// Drops empty, "." and ".." parts: stored names stay inside the archive's
// own tree whatever the paths were.
std::string CleanName(const std::string& name, bool dir) {
    std::string out;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        std::string part = name.substr(i, j - i);
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j + 1;
    }
    if (dir && !out.empty()) out += '/';
    return out;
}

bool FolderIsEmpty(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    bool empty = true;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

}  // namespace

const std::vector<std::string>& DefaultStoreFilesOfType() {
    static const std::vector<std::string> k = {".ACE", ".ARC", ".ARJ", ".BH",  ".CAB", ".ENC", ".GZ",  ".HA",
                                               ".JAR", ".LHA", ".LZH", ".PAK", ".PK3", ".PK_", ".RAR", ".TAR",
                                               ".TGZ", ".UUE", ".UU",  ".WAR", ".XXE", ".Z",   ".ZIP", ".ZOO"};
    return k;
}

TCustomCClass::TCustomCClass() {
    StoreFilesOfType = DefaultStoreFilesOfType();
    RecurseDirs = true;
}

TCustomCClass::~TCustomCClass() = default;

void TCustomCClass::SetExcludeExts(const std::vector<std::string>& exts) {
    excludeExts_.clear();
    for (auto e : exts) {
        if (e.empty()) continue;
        if (e[0] != '.') e = "." + e;
        excludeExts_.push_back(Lower(e));
    }
}

void TCustomCClass::SetDefaultExt(const std::string& extIn) {
    std::string old = defaultExt_;
    if (extIn.empty() || extIn == ".") {
        defaultExt_ = ".zip";
    } else {
        std::string e = extIn[0] == '.' ? extIn : "." + extIn;
        defaultExt_ = Lower(e.substr(0, 4));
    }
    if (archiveFile_.empty()) return;
    std::string ext = ExtensionOf(archiveFile_);
    if (ext.empty())
        archiveFile_ += defaultExt_;
    else if (Upper(ext) == Upper(old))
        archiveFile_ = archiveFile_.substr(0, archiveFile_.size() - ext.size()) + defaultExt_;
}

void TCustomCClass::SetArchiveFile(const std::string& name) {
    archiveFile_ = name;
    // An existing file keeps the name it has, extension or not.
    struct stat st;
    if (!archiveFile_.empty() && ExtensionOf(archiveFile_).empty() && ::stat(archiveFile_.c_str(), &st) != 0)
        archiveFile_ += defaultExt_;
    ArchiveStart = -1;
    cancel_ = false;
}

// --- output path -----------------------------------------------------------------

TStream32& TCustomCClass::Out() {
    FlushOut();
    return temp_->Stream();
}

void TCustomCClass::FlushOut() {
    if (!outPending_.empty()) {
        temp_->Stream().WriteBuffer(outPending_.data(), static_cast<std::int64_t>(outPending_.size()));
        outPending_.clear();
    }
}

void TCustomCClass::OutWrite(const void* data, std::size_t n) {
    if (outPending_.capacity() < kOutBuffer) outPending_.reserve(kOutBuffer);
    // Whatever is still pending lies in front of these bytes: it goes out
    // first, both when the buffer cannot take them and when they are big
    // enough to be written from where they are.
    if (outPending_.size() + n > kOutBuffer || n >= kOutBuffer / 2) FlushOut();
    if (n >= kOutBuffer / 2) {
        temp_->Stream().WriteBuffer(data, static_cast<std::int64_t>(n));
    } else {
        const auto* p = static_cast<const std::uint8_t*>(data);
        outPending_.insert(outPending_.end(), p, p + n);
    }
    outPos_ += static_cast<std::int64_t>(n);
}

std::int64_t TCustomCClass::OutPosition() { return outPos_; }

void TCustomCClass::OutSeek(std::int64_t pos) {
    FlushOut();
    temp_->Stream().SetPosition(pos);
    outPos_ = pos;
}

void TCustomCClass::OutTruncate(std::int64_t pos) {
    FlushOut();
    temp_->Stream().SetSize(pos);
    temp_->Stream().SetPosition(pos);
    outPos_ = pos;
}

// --- helpers ------------------------------------------------------------------------

void TCustomCClass::Progress(std::int64_t fileDone, std::int64_t fileSize) {
    CallPump();
    if (!OnProgress) return;
    int byFile = fileSize > 0 ? static_cast<int>(100 * fileDone / fileSize) : 100;
    std::int64_t all = bytesDone_ + fileDone;
    int byArchive = bytesTotal_ > 0 ? static_cast<int>(100 * std::min(all, bytesTotal_) / bytesTotal_) : 100;
    OnProgress(this, byFile, byArchive);
}

bool TCustomCClass::DoBegin(const std::string& name, int count) {
    bool extract = true;
    if (OnBegin) CallPaused(OnBegin, name, count, extract);
    return extract;
}

std::uint32_t TCustomCClass::EntryDosDate(const TCompItem& item) const {
    switch (DateAttribute) {
        case daSysDate: return UnixToDosDate(std::time(nullptr));
        case daMaxFileDate: return MaxFileDate ? MaxFileDate : item.dosDate;
        default: return item.dosDate;
    }
}

bool TCustomCClass::StoreOnly(const std::string& name) const {
    const std::string ext = Upper(ExtensionOf(name));
    if (ext.empty()) return false;
    for (const auto& s : StoreFilesOfType)
        if (Upper(s) == ext) return true;
    return false;
}

// Stored names are told apart exactly: on this platform "a.txt" and "A.txt"
// are two files, and folding them together dropped one of them.
int TCustomCClass::FindItem(const std::string& storedName) const {
    auto it = index_.find(storedName);
    return it == index_.end() ? -1 : it->second;
}

void TCustomCClass::IndexItems() {
    index_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].status != TCompItem::stDrop) index_[items_[i].storedName] = static_cast<int>(i);
}

// --- the run ------------------------------------------------------------------------

int TCustomCClass::Compress() {
    items_.clear();
    index_.clear();
    moved_.clear();
    sourcesDeleted_ = 0;
    addedCount_ = 0;
    NumFiles = 0;
    TotalPackSize = TotalUnpackSize = 0;
    MaxFileDate = 0;
    bytesTotal_ = bytesDone_ = 0;
    commentChanged_ = false;
    cancel_ = false;
    const bool aes = EncryptionMethod == emAES2_128 || EncryptionMethod == emAES2_192 || EncryptionMethod == emAES2_256;
    if (aes && !WritesAes()) EncryptionMethod = emZIP_v2;
    if (archiveFile_.empty()) {
        DoError(archiveFile_, "", E_FILENOTFOUND);
        return 0;
    }
    if (!CanRun()) return 0;

    std::vector<std::string> spec;
    for (const auto& s : FileSpec)
        if (s.find_first_not_of(" \t") != std::string::npos) spec.push_back(s);
    firstSpecDir_ = spec.empty() ? std::string() : WithSlash(FolderOf(Absolute(spec.front())));
    defaultDir_.clear();
    if (Switch != swDelete && Switch != swRead) {
        if (StoredDirNames == sdExplorer_Auto) {
            // Longest common folder of all masks, cut back to a "/".
            std::string common;
            for (std::size_t i = 0; i < spec.size(); ++i) {
                std::string d = WithSlash(FolderOf(Absolute(spec[i])));
                if (i == 0) {
                    common = d;
                    continue;
                }
                std::size_t n = 0;
                while (n < common.size() && n < d.size() && common[n] == d[n]) ++n;
                common = common.substr(0, n);
                std::size_t slash = common.find_last_of('/');
                common = slash == std::string::npos ? std::string() : common.substr(0, slash + 1);
            }
            defaultDir_ = common;
        } else if (StoredDirNames == sdExplorer_UserDefineDefaultDir) {
            if (DefaultDir.empty()) {
                DoError(archiveFile_, "DefaultDir", E_REQUIREDPROPERTY);
                return 0;
            }
            defaultDir_ = WithSlash(Absolute(DefaultDir));
        }
    }
    if (spec.empty() && Switch != swRead) return 0;

    const std::string folder = FolderOf(Absolute(archiveFile_));
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        DoError(archiveFile_, folder, E_INVALIDDIR);
        return 0;
    }

    bool ok = false;
    try {
        ok = Switch == swRead ? ReadRun() : UpdateArchive();
    } catch (const E_RAISE&) {
        ok = false;
    } catch (const EStreamError& e) {
        DoError(archiveFile_, e.what(), e.err() == ENOSPC ? E_DISKFULL : E_WRITE);
        ok = false;
    } catch (const std::bad_alloc&) {
        DoError(archiveFile_, "", E_OUTOFMEMORY);
        ok = false;
    }
    if (!ok) DiscardTemp();
    if (ok && Switch == swMove) DeleteMovedSources();
    UnlockArchive();
    if (Timer.Running()) {
        float secs = Timer.Stop();
        if (OnDeactivate) OnDeactivate(this);
        if (OnElapsedTime) OnElapsedTime(this, secs);
    }
    return ok ? addedCount_ : 0;
}

bool TCustomCClass::ReadRun() {
    if (!OnRead) {
        DoError(archiveFile_, "OnRead", E_REQUIREDEVENT);
        return false;
    }
    struct stat st;
    if (::stat(archiveFile_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        DoError(archiveFile_, "", E_FILENOTFOUND);
        return false;
    }
    TFileStream32 in(archiveFile_, fmOpenRead | fmShareDenyWrite);
    arcType_ = DetectType(in);
    if (!FormatAccepts(arcType_)) {
        DoError(archiveFile_, std::string(ArcTypeName(arcType_)), E_INVALIDARC);
        return false;
    }
    Timer.Start();
    if (OnActivate) OnActivate(this);
    if (!ReadDirectory(in)) return true;
    int n = 0;
    for (const auto& it : items_) {
        if (IsCancelled()) break;
        FillReadRecord(it);
        OnRead(this, it.oldPos, ++n);
        ++NumFiles;
    }
    return true;
}

bool TCustomCClass::CheckWritable() {
    if (IsCancelled() || OverwriteMode == omSkip) return false;
    if (::access(archiveFile_.c_str(), W_OK) == 0) return true;
    if (errno != EACCES && errno != EROFS) return true;  // found out when it is replaced
    if (!OnNonWriteableArchive) {
        DoError(archiveFile_, "OnNonWriteableArchive", E_REQUIREDEVENT);
        return false;
    }
    bool write = false;
    CallPaused(OnNonWriteableArchive, archiveFile_, write);
    if (!write) return false;
    struct stat st;
    if (::stat(archiveFile_.c_str(), &st) == 0) ::chmod(archiveFile_.c_str(), (st.st_mode & 07777) | S_IWUSR);
    return true;
}

bool TCustomCClass::CreateTemp() {
    try {
        temp_ = std::make_unique<TTempArchive>(CompressionMethod, TempDir);
    } catch (const EStreamError& e) {
        DoError(TempDir.empty() ? SystemTempDir() : TempDir, e.what(), E_CREATE);
        return false;
    }
    outPending_.clear();
    outPos_ = 0;
    return true;
}

void TCustomCClass::DiscardTemp() {
    outPending_.clear();
    temp_.reset();  // an unnamed file simply vanishes
}

bool TCustomCClass::LockArchive() {
    const auto r = lock_.Acquire(
        Absolute(archiveFile_), WaitForLock, [this] { CallPump(); }, [this] { return IsCancelled(); },
        [this] {
            if (OnWaitForLock) OnWaitForLock(this, archiveFile_);
        });
    switch (r) {
        case TArchiveLock::lrLocked: return true;
        case TArchiveLock::lrBusy:
            DoError(archiveFile_, "another update of this archive is running", E_OPEN);
            return false;
        case TArchiveLock::lrCancelled:
            DoError(archiveFile_, "", E_USERCANCEL);
            return false;
        default:
            DoError(archiveFile_, std::strerror(errno), E_OPEN);
            return false;
    }
}

bool TCustomCClass::UpdateArchive() {
    if (!LockArchive()) return false;
    struct stat st;
    const bool present = ::stat(archiveFile_.c_str(), &st) == 0;
    if (present && !S_ISREG(st.st_mode)) {
        DoError(archiveFile_, "", E_OPEN);
        return false;
    }
    archiveExists_ = present;
    if (present) {
        archiveDev_ = st.st_dev;
        archiveIno_ = st.st_ino;
        archiveMode_ = st.st_mode & 07777;
    } else {
        archiveDev_ = 0;
        archiveIno_ = 0;
        archiveMode_ = kNewFileMode;  // created with 0666 less the umask
    }
    runArchiveSize_ = present ? st.st_size : 0;
    if (!present && (Switch == swDelete || Switch == swRefresh)) {
        DoError(archiveFile_, "", E_NOTHINGTODO2);
        return false;
    }
    if (present && !CheckWritable()) return false;
    const std::string folder = FolderOf(Absolute(archiveFile_));
    if (::access(folder.c_str(), W_OK) != 0) {
        // The new archive has to be created beside the old one.
        DoError(archiveFile_, folder + ": " + std::strerror(errno), E_WRITE);
        return false;
    }

    Timer.Start();
    if (OnActivate) OnActivate(this);

    std::unique_ptr<TFileStream32> in;
    if (present) {
        try {
            in = std::make_unique<TFileStream32>(archiveFile_, fmOpenRead | fmShareDenyWrite);
        } catch (const EStreamError& e) {
            DoError(archiveFile_, e.what(), E_OPEN);
            return false;
        }
        arcType_ = DetectType(*in);
        if (!FormatAccepts(arcType_)) {
            DoError(archiveFile_, std::string(ArcTypeName(arcType_)), E_INVALIDARC);
            return false;
        }
        if (!ReadDirectory(*in)) {
            DoError(archiveFile_, "", E_HEADERNOTFOUND);
            return false;
        }
    }
    if (!CreateTemp()) return false;
    if (present && StubLength() > 0) {
        std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::int64_t>(StubLength(), 1 << 20)));
        in->SetPosition(0);
        for (std::int64_t left = StubLength(); left > 0;) {
            std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()));
            in->ReadBuffer(buf.data(), n);
            OutWrite(buf.data(), static_cast<std::size_t>(n));
            left -= n;
        }
    }

    int deletions = 0;
    if (Switch == swDelete) {
        ExcludeSpec.clear();
        TEntrySelector sel(FileSpec, ExcludeSpec, RecurseDirs);
        std::unordered_set<std::string> exact;
        if (ExactNames) exact.insert(FileSpec.begin(), FileSpec.end());
        for (auto& it : items_)
            if (ExactNames ? exact.count(it.storedName) > 0 : sel.Select(it.storedName)) {
                it.status = TCompItem::stDrop;
                ++deletions;
            }
        if (deletions == 0) {
            DoError(archiveFile_, "", E_NOTHINGTODO);
            return false;
        }
    } else {
        IndexItems();
        ScanFiles();
        if (IsCancelled()) return false;
        if (scannedFiles_ == 0) {
            DoError(archiveFile_, "", E_NOTHINGTODO);
            return false;
        }
    }

    for (const auto& it : items_)
        if (it.status == TCompItem::stWrite) bytesTotal_ += static_cast<std::int64_t>(it.size);

    const bool changed = MergeLoop(in.get());
    if (IsCancelled()) return false;
    if (!changed) {
        DiscardTemp();
        return true;
    }
    bool any = false;
    for (const auto& it : items_)
        if (it.status != TCompItem::stDrop) any = true;
    if (any)
        WriteCentralDirectory();
    else
        WriteEmptyArchive();
    FlushOut();
    in.reset();
    if (!MoveTempFile()) return false;
    temp_.reset();
    ReportAdded();
    return true;
}

void TCustomCClass::ReportAdded() {
    if (!OnRead) return;
    int n = 0;
    for (const auto& it : items_) {
        if (it.status == TCompItem::stDrop) continue;
        ++n;
        if (it.status != TCompItem::stWrite) continue;
        FileName = it.storedName;
        OnRead(this, static_cast<std::int64_t>(it.newOffset), n);
    }
}

bool TCustomCClass::MergeLoop(TStream32* in) {
    bool changed = false;
    int toDelete = 0, deleted = 0, count = 0;
    for (const auto& it : items_)
        if (it.status == TCompItem::stDrop && it.fromArchive) ++toDelete;
    struct AheadEnd {
        TCustomCClass* c;
        ~AheadEnd() { c->EndAhead(); }
    } aheadEnd{this};
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (IsCancelled()) return changed;
        CallPump();
        AheadOf(i);
        TCompItem& it = items_[i];
        switch (it.status) {
            case TCompItem::stKeep:
                if (it.fromArchive) CopyEntry(*in, it);
                break;
            case TCompItem::stDrop:
                if (it.fromArchive) {
                    ++deleted;
                    changed = true;
                    if (Switch == swDelete) ++addedCount_;
                    if (OnDeleteFile) OnDeleteFile(this, it.storedName, deleted, toDelete);
                }
                break;
            case TCompItem::stRename:
                CopyEntryWithNewName(*in, it);
                changed = true;
                break;
            case TCompItem::stWrite: {
                if (it.isDir && !StoreEmptySubDirs) {
                    it.status = TCompItem::stDrop;
                    break;
                }
                const std::int64_t before = OutPosition();
                bool ok = DoBegin(it.diskPath, ++count);
                if (ok) {
                    ok = CompressFile(it);
                    if (!ok) OutTruncate(before);
                } else {
                    --count;
                }
                bytesDone_ += static_cast<std::int64_t>(it.size);
                if (IsCancelled()) return changed;
                if (ok) {
                    ++addedCount_;
                    ++NumFiles;
                    changed = true;
                    if (Switch == swMove) moved_.push_back({it.diskPath, it.storedName, it.size, it.mtime});
                } else if (it.fromArchive) {
                    // A refresh that could not be done keeps the entry it
                    // was meant to replace.
                    it.status = TCompItem::stKeep;
                    CopyEntry(*in, it);
                } else {
                    it.status = TCompItem::stDrop;
                }
                break;
            }
        }
    }
    return changed;
}

// --- file scan ------------------------------------------------------------------------

void TCustomCClass::ScanFiles() {
    TztvFileScan scan;
    for (const auto& s : FileSpec)
        if (s.find_first_not_of(" \t") != std::string::npos) scan.FileSpec.push_back(s);
    scan.RootDir = CurrentDir();
    scan.RecurseDirs = RecurseDirs;
    scan.IncludeHiddenDirs = IncludeHiddenDirs;
    scan.ReportLinks = StoresLinks();
    scan.Attributes = Attributes;
    if (StoreEmptySubDirs) scan.Attributes |= AttrBit(fsDirectory);
    scan.AttributesEx = AttributesEx;
    scan.CancelFlag = CancelFlag();
    scan.Pump = Pump;
    std::string root;
    scan.OnRootDirChange = [&root](TztvFileScan*, const std::string& dir) { root = WithSlash(Absolute(dir)); };
    scan.OnRecurseDir = [this](TztvFileScan*, const std::string& dir) {
        if (OnRecurseDir) OnRecurseDir(this, dir);
    };
    scan.OnScanFile = [this](TztvFileScan*, const std::string& name, int n, std::uint64_t size) {
        if (OnFileScanStatus) OnFileScanStatus(this, name, n, size);
    };
    scan.OnAcceptFile = [this, &root](const TFileObject& f) { return AcceptFile(f, root); };
    scannedFiles_ = 0;
    scan.Scan();
}

std::string TCustomCClass::StoredNameFor(const std::string& full, const std::string& root) const {
    auto strip = [&full](const std::string& prefix) -> std::string {
        if (!prefix.empty() && full.compare(0, prefix.size(), prefix) == 0) return full.substr(prefix.size());
        return full;
    };
    switch (StoredDirNames) {
        case sdNone: return full.substr(full.find_last_of('/') + 1);
        case sdAbsolute:
        case sdAbsoluteNoDrv:
        case sdAbsoluteNoRoot: return full;
        case sdRelative: return strip(root);
        case sdRelativeStoreStart: {
            std::string r = root;
            if (!r.empty() && r.back() == '/') r.pop_back();
            std::size_t slash = r.find_last_of('/');
            return strip(slash == std::string::npos ? std::string() : r.substr(0, slash + 1));
        }
        case sdExplorer_Auto:
        case sdExplorer_UserDefineDefaultDir:
            if (root == defaultDir_) return strip(root);
            if (!defaultDir_.empty() && full.compare(0, defaultDir_.size(), defaultDir_) == 0)
                return full.substr(defaultDir_.size());
            if (full.compare(0, firstSpecDir_.size(), firstSpecDir_) == 0) return full.substr(firstSpecDir_.size());
            return strip(root);
    }
    return full;
}

bool TCustomCClass::ExcludedBySpec(const std::string& full, const std::string& stored,
                                   const std::string& root) const {
    const std::string name = full.substr(full.find_last_of('/') + 1);
    const std::string dir = full.substr(0, full.find_last_of('/') + 1);
    for (const auto& mask : ExcludeSpec) {
        if (mask.find_first_not_of(" \t") == std::string::npos) continue;
        if (MatchMask(stored, mask)) return true;
        std::size_t slash = mask.find_last_of('/');
        if (slash == std::string::npos) {
            if (MatchMask(name, mask)) return true;
            continue;
        }
        std::string mdir = Lower(mask.substr(0, slash + 1));
        const std::string mname = mask.substr(slash + 1);
        if (mdir[0] != '/') mdir = Lower(root) + mdir;
        if (MatchMask(Lower(dir), mdir) && MatchMask(name, mname.empty() ? "*" : mname)) return true;
    }
    return false;
}

bool TCustomCClass::AcceptFile(const TFileObject& f, const std::string& root) {
    const std::string full = Absolute(f.Path());
    const bool isDir = f.Attr & faDirectory;
    if (isDir && (!StoreEmptySubDirs || !FolderIsEmpty(full))) return false;
    struct stat st;
    if ((f.Link ? ::lstat(full.c_str(), &st) : ::stat(full.c_str(), &st)) != 0) return false;
    // The archive being updated is never put into itself.
    if (archiveExists_ && st.st_dev == archiveDev_ && st.st_ino == archiveIno_) return false;
    if (!isDir && !excludeExts_.empty()) {
        const std::string ext = Lower(ExtensionOf(f.Name));
        if (!ext.empty() && std::find(excludeExts_.begin(), excludeExts_.end(), ext) != excludeExts_.end()) {
            if (OnExcludeFile) OnExcludeFile(this, full);
            return false;
        }
    }
    const std::string stored = CleanName(StoredNameFor(full, root), isDir);
    if (stored.empty()) return false;
    if (ExcludedBySpec(full, stored, root)) {
        if (OnExcludeFile) OnExcludeFile(this, full);
        return false;
    }
    if (f.DosDate > MaxFileDate) MaxFileDate = f.DosDate;
    ++scannedFiles_;

    TCompItem fresh;
    fresh.status = TCompItem::stWrite;
    fresh.decided = true;
    fresh.storedName = stored;
    fresh.diskPath = full;
    fresh.isDir = isDir;
    fresh.attr = f.Attr & 0xFF;
    fresh.mode = st.st_mode;
    fresh.dosDate = f.DosDate;
    fresh.mtime = st.st_mtime;
    fresh.size = isDir || f.Link ? 0 : static_cast<std::uint64_t>(st.st_size);
    fresh.encryption = EncryptionMethod == emNone || EncryptionMethod == emUnsupported ? emNone : EncryptionMethod;
    fresh.encryptHeaders = EncryptHeaders;
    auto addNew = [this](TCompItem item) {
        items_.push_back(std::move(item));
        index_[items_.back().storedName] = static_cast<int>(items_.size() - 1);
        return true;
    };

    const int idx = FindItem(stored);
    if (idx < 0) {
        if (Switch == swRefresh) return false;
        return addNew(std::move(fresh));
    }
    TCompItem& old = items_[idx];
    if (old.decided || !old.fromArchive) {
        // Taken already in this run: the same file reached twice is nothing
        // to say, another file under the same stored name is left out.
        if (!old.fromArchive && old.diskPath != full)
            DoError(full, "stored as " + stored + " like " + old.diskPath, E_SKIPPEDFILE);
        return false;
    }
    const bool identical = old.Old.UncompressedSize == fresh.size && old.Old.DosDate == fresh.dosDate;
    auto duplicateQuestion = [&]() -> bool {
        old.decided = true;
        old.status = TCompItem::stKeep;
        if (Switch == swMove && identical)  // already stored as it is
            moved_.push_back({full, old.storedName, fresh.size, fresh.mtime});
        if (!OnRenameDupeFile) return false;
        std::string newName = stored;
        bool rename = true;
        for (int guard = 0; guard < 1000; ++guard) {
            CallPaused(OnRenameDupeFile, stored, newName, rename);
            if (!rename || newName == stored || FindItem(newName) < 0) break;
        }
        newName = CleanName(newName, isDir);
        if (!rename || newName.empty() || newName == stored || FindItem(newName) >= 0) return false;
        fresh.storedName = newName;
        return addNew(std::move(fresh));
    };
    if (identical) {
        if (Switch == swRefresh) {
            old.decided = true;
            return false;
        }
        return duplicateQuestion();
    }
    if (Switch == swRefresh) {
        old.decided = true;
        if (old.Old.DosDate < fresh.dosDate) {
            // Refreshed in place: same position in the archive.
            const zip::DirEntry keepOld = old.Old;
            const std::int64_t pos = old.oldPos, len = old.oldLength;
            old = fresh;
            old.fromArchive = true;
            old.Old = keepOld;
            old.oldPos = pos;
            old.oldLength = len;
            return true;
        }
        return false;
    }
    bool replace = false;
    if (!OnReplaceFile) {
        DoError(full, "OnReplaceFile", E_REQUIREDEVENT);
    } else {
        CallPaused(OnReplaceFile, old.storedName, full, DosDateToDateTime(old.Old.DosDate),
                   DosDateToDateTime(fresh.dosDate), old.Old.UncompressedSize, fresh.size,
                   old.Old.ExternalAttr, fresh.attr, replace);
    }
    if (replace) {
        old.decided = true;
        old.status = TCompItem::stDrop;
        return addNew(std::move(fresh));
    }
    return duplicateQuestion();
}

// --- commit and move ----------------------------------------------------------------

void TCustomCClass::DoTmpFileMoveBegin(bool& cancel) {
    if (OnTmpFileMoveBegin) CallPaused(OnTmpFileMoveBegin, archiveFile_, temp_->Name(), cancel);
}

void TCustomCClass::DoTmpFileMoveEnd() {
    if (OnTmpFileMoveEnd) OnTmpFileMoveEnd(this);
}

void TCustomCClass::DoTmpFileProgress(int byFile, int byArchive) {
    CallPump();
    if (OnTmpFileProgress) OnTmpFileProgress(this, byFile, byArchive);
}

bool TCustomCClass::MoveTempFile() {
    if (IsCancelled()) return false;
    bool cancel = false;
    DoTmpFileMoveBegin(cancel);
    if (cancel || IsCancelled()) return false;
    FlushOut();
    try {
        temp_->CommitTo(
            archiveFile_, archiveMode_,
            [this](std::int64_t done, std::int64_t total) {
                int pct = total > 0 ? static_cast<int>(100 * done / total) : 100;
                DoTmpFileProgress(pct, pct);
            },
            CancelFlag(), [this] { CallPump(); });
    } catch (const EStreamError& e) {
        if (IsCancelled()) return false;
        DoError(archiveFile_, e.what(), e.err() == ENOSPC ? E_DISKFULL : E_WRITE);
        return false;
    }
    if (runArchiveSize_ > 65536) DoTmpFileMoveEnd();
    return true;
}

void TCustomCClass::DeleteMovedSources() {
    std::sort(moved_.begin(), moved_.end(),
              [](const TMovedSource& a, const TMovedSource& b) { return a.diskPath < b.diskPath; });
    moved_.erase(std::unique(moved_.begin(), moved_.end(),
                             [](const TMovedSource& a, const TMovedSource& b) { return a.diskPath == b.diskPath; }),
                 moved_.end());
    // What the committed archive really holds, read back from it: name and
    // size of every entry.
    std::unordered_map<std::string, std::uint64_t> written;
    bool readBack = false;
    if (VerifyBeforeDelete) {
        items_.clear();
        try {
            TFileStream32 in(archiveFile_, fmOpenRead | fmShareDenyWrite);
            DetectType(in);
            if (ReadDirectory(in)) {
                readBack = true;
                for (const auto& it : items_) written[it.storedName] = it.Old.UncompressedSize;
            }
        } catch (const EStreamError&) {
        }
    }
    for (const auto& m : moved_) {
        struct stat st;
        if (::lstat(m.diskPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;  // gone, or a folder entry
        // A source that changed after it was stored would lose the change.
        // (A link's own size is its target's length, never what was stored.)
        const bool resized = !S_ISLNK(st.st_mode) && static_cast<std::uint64_t>(st.st_size) != m.size;
        if (resized || st.st_mtime != m.mtime) {
            DoError(m.diskPath, "changed after it was stored; kept", E_DELETEFILES);
            continue;
        }
        if (VerifyBeforeDelete) {
            auto f = written.find(m.storedName);
            if (!readBack || f == written.end() || f->second != m.size) {
                DoError(m.diskPath, readBack ? "not found in the written archive; kept" : "the written archive "
                        "cannot be read back; kept", E_DELETEFILES);
                continue;
            }
        }
        const bool ok = DeleteOptions == doAllowUndo ? MoveToTrash(m.diskPath) : ::unlink(m.diskPath.c_str()) == 0;
        if (ok)
            ++sourcesDeleted_;
        else
            DoError(m.diskPath, std::strerror(errno), E_DELETEFILES);
    }
}

// --- comment rewrite support --------------------------------------------------------

bool TCustomCClass::BeginRewrite() {
    cancel_ = false;
    if (!LockArchive()) return false;
    struct stat st;
    if (::stat(archiveFile_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        DoError(archiveFile_, "", E_FILENOTFOUND);
        return false;
    }
    archiveExists_ = true;
    archiveMode_ = st.st_mode & 07777;
    runArchiveSize_ = st.st_size;
    if (!CheckWritable()) return false;
    return CreateTemp();
}

}  // namespace kv
