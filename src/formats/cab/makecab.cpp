#include "formats/cab/makecab.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/errors.h"
#include "engine/tempstream.h"
#include "engine/ziptv.h"
#include "formats/cab/cab_format.h"

namespace kv {

using namespace cabinet;

namespace {

constexpr int E_CORRUPT = 25140;       // "Corrupt input"
constexpr int E_NOCABINETLIB = 25261;  // "Cabinet.dll not found"
constexpr int E_TOOLARGE = 25299;      // "FileSize not support for this format"

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

std::string FolderOf(const std::string& path) {
    const std::size_t s = path.rfind('/');
    return s == std::string::npos ? std::string() : path.substr(0, s + 1);
}

std::string BaseName(const std::string& path) {
    const std::size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// A byte range of another stream, read-only.
class TWindowStream : public TStream32 {
public:
    TWindowStream(TStream32& base, std::int64_t offset, std::int64_t length)
        : base_(base), offset_(offset), length_(length) {}
    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t n = std::min(count, length_ - pos_);
        if (n <= 0) return 0;
        base_.SetPosition(offset_ + pos_);
        const std::int64_t got = base_.Read(buffer, n);
        pos_ += got;
        return got;
    }
    std::int64_t Write(const void*, std::int64_t) override { throw EStreamError("read-only", EBADF); }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override {
        std::int64_t p = origin == SeekOrigin::Begin ? offset : origin == SeekOrigin::Current ? pos_ + offset
                                                                                             : length_ + offset;
        if (p < 0) throw EStreamError("seek", EINVAL);
        pos_ = p;
        return pos_;
    }
    std::int64_t Size() override { return length_; }

private:
    TStream32& base_;
    std::int64_t offset_, length_, pos_ = 0;
};

// Appends everything written to it at the end of another stream.
class TAppendStream : public TStream32 {
public:
    explicit TAppendStream(TStream32& base) : base_(base) {}
    std::int64_t Read(void*, std::int64_t) override { throw EStreamError("write-only", EBADF); }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        base_.Seek(0, SeekOrigin::End);
        base_.WriteBuffer(buffer, count);
        return count;
    }
    std::int64_t Seek(std::int64_t, SeekOrigin) override { return 0; }

private:
    TStream32& base_;
};

}  // namespace

// The cabinet the layer flushes: straight into the driver's temporary
// archive, which the driver commits over the user's file when all is done.
class TCabOutSink : public TStream32 {
public:
    explicit TCabOutSink(TMakeCab* owner) : owner_(owner) {}
    std::int64_t Read(void*, std::int64_t) override { throw EStreamError("write-only", EBADF); }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        try {
            owner_->OutWrite(buffer, static_cast<std::size_t>(count));
        } catch (const EStreamError& e) {
            owner_->lastWriteErr_ = e.err();
            throw;
        }
        return count;
    }
    std::int64_t Seek(std::int64_t, SeekOrigin) override { return owner_->OutPosition(); }

private:
    TMakeCab* owner_;
};

// --- TCabInterface ------------------------------------------------------------

TCabInterface::TCabInterface() {
    CompressMethod = cmMsZip;
    StoredDirNames = sdRelative;
    RecurseDirs = true;
    SetDefaultExt(".cab");
}

void TCabInterface::SetLzxLevel(int v) { lzxLevel_ = Clamp(v, 15, 21); }
void TCabInterface::SetQuantumLevel(int v) { quantumLevel_ = Clamp(v, 1, 7); }
void TCabInterface::SetQuantumMemory(int v) { quantumMemory_ = Clamp(v, 10, 21); }

std::uint16_t TCabInterface::CompressionCode() const {
    return cab::CompressionCode(CompressMethod, lzxLevel_, QuantumType, quantumLevel_, quantumMemory_);
}

// --- TMakeCab -----------------------------------------------------------------

TMakeCab::TMakeCab() = default;

TMakeCab::~TMakeCab() { EndLayer(); }

bool TMakeCab::CanRun() {
    EndLayer();
    keptDecoded_ = false;
    kept_.clear();
    keptData_.reset();
    limitsChecked_ = false;
    lastWriteErr_ = 0;
    if (!Available()) {
        DoError(archiveFile_, "", E_NOCABINETLIB);
        return false;
    }
    if (Switch == swDelete) {
        DoError(archiveFile_, "", E_INVALIDARC);
        return false;
    }
    StoreEmptySubDirs = false;
    return true;
}

std::string TMakeCab::StoredCabName(const std::string& storedName) const {
    std::string n = storedName;
    std::replace(n.begin(), n.end(), '/', '\\');
    return n;
}

bool TMakeCab::ReadDirectory(TStream32& in) {
    const std::int64_t size = in.Size();
    TReadWindow window(in, size, 64u << 10);
    const auto src = [&window](std::int64_t p, std::size_t n) { return window.Get(p, n); };
    cab::Cabinet cab;
    if (cab::ReadCabinet(src, size, 0, cab) != cab::ReadResult::Ok) return false;
    // A member of a set is not rewritten on its own: its files belong to the set.
    if (cab.Flags & (cab::kHdrPrevCabinet | cab::kHdrNextCabinet)) return false;
    const OemCodePage cp = DefaultOemCodePage();
    items_.clear();
    for (std::size_t i = 0; i < cab.Files.size(); ++i) {
        const cab::FileEntry& f = cab.Files[i];
        TCompItem it;
        it.status = TCompItem::stKeep;
        it.fromArchive = true;
        it.isDir = f.Attribs & faDirectory;
        it.storedName = cab::DisplayName(f.RawName, f.Attribs, TranslateOemChar, cp);
        if (it.isDir && (it.storedName.empty() || it.storedName.back() != '/')) it.storedName += '/';
        it.attr = f.Attribs & 0xFF;
        it.dosDate = f.DosDate();
        it.size = f.Size;
        it.Old.UncompressedSize = it.Old.CompressedSize = f.Size;
        it.Old.DosDate = f.DosDate();
        it.Old.ExternalAttr = f.Attribs;
        it.Old.HeaderPos = f.HeaderPos;
        it.oldPos = static_cast<std::int64_t>(i);
        items_.push_back(std::move(it));
    }
    oldArchive_ = archiveFile_;
    return true;
}

namespace {

struct KeptRun {
    TMakeCab* owner;
    std::function<Handle(FDINOTIFICATIONTYPE, FDINOTIFICATION*)> fn;
};

Handle KeptNotify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
    auto* run = static_cast<KeptRun*>(n->pv);
    try {
        return run->fn(type, n);
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

void TMakeCab::DecodeKept(TStream32&) {
    keptDecoded_ = true;
    kept_.assign(items_.size(), Kept{});
    try {
        keptData_ = std::make_unique<TTempFileStream>(TempDir.empty() ? SystemTempDir() : TempDir);
    } catch (const EStreamError& e) {
        RaiseError(TempDir, e.what(), E_CREATE);
        return;
    }
    std::vector<int> itemOf;  // file index of the old cabinet -> kept item
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const auto& it = items_[i];
        if (!it.fromArchive || it.oldPos < 0) continue;
        if (static_cast<std::size_t>(it.oldPos) >= itemOf.size()) itemOf.resize(it.oldPos + 1, -1);
        itemOf[static_cast<std::size_t>(it.oldPos)] = static_cast<int>(i);
    }
    TCabinetComponentScope scope(this, &handles_);
    ERF erf;
    HFDI fdi = FDICreate(cabinet_io::Alloc, cabinet_io::Free, cabinet_io::Open, cabinet_io::Read, cabinet_io::Write,
                         cabinet_io::Close, cabinet_io::Seek, static_cast<int>(CpuType) - 1, &erf);
    if (!fdi) RaiseError(oldArchive_, "", E_OUTOFMEMORY);
    int index = -1;
    KeptRun run{this, [&](FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) -> Handle {
                    if (IsCancelled()) return -1;
                    if (type == fdintPARTIAL_FILE) ++index;
                    if (type == fdintCOPY_FILE) {
                        ++index;
                        if (index >= static_cast<int>(itemOf.size()) || itemOf[index] < 0) return 0;
                        const TCompItem& it = items_[itemOf[index]];
                        if (it.status == TCompItem::stDrop || it.isDir) return 0;
                        Kept& k = kept_[itemOf[index]];
                        k.offset = keptData_->Size();
                        k.date = n->date;
                        k.time = n->time;
                        k.attribs = n->attribs;
                        return handles_.Add(std::make_unique<TAppendStream>(*keptData_));
                    }
                    if (type == fdintCLOSE_FILE_INFO) {
                        handles_.Close(n->hf);
                        Kept& k = kept_[itemOf[index]];
                        k.length = static_cast<std::uint64_t>(keptData_->Size() - k.offset);
                        k.ok = n->decodedOk && k.length == items_[itemOf[index]].Old.UncompressedSize;
                        return 1;
                    }
                    return 0;
                }};
    const std::string path = FolderOf(oldArchive_), name = BaseName(oldArchive_);
    const bool ok = FDICopy(fdi, name.c_str(), path.c_str(), 0, KeptNotify, nullptr, &run);
    FDIDestroy(fdi);
    handles_.CloseAll();
    if (!ok && !IsCancelled()) RaiseError(oldArchive_, "", E_CORRUPT);
}

void TMakeCab::CheckLimits() {
    if (limitsChecked_) return;
    limitsChecked_ = true;
    std::uint64_t total = cab::kHeaderSize + cab::kFolderSize;
    for (const auto& it : items_) {
        if (it.status == TCompItem::stDrop || it.isDir) continue;
        if (it.size > cab::kMaxCabinetSize) RaiseError(it.fromArchive ? it.storedName : it.diskPath, "", E_TOOLARGE);
        total += it.size + cab::kFileSize + it.storedName.size() + 1;
    }
    // Stored data cannot shrink: a cabinet that cannot hold it is refused now.
    if (CompressMethod == cmStore) {
        total += (total / cab::kBlockSize + 1) * cab::kDataHeaderSize;
        if (total > cab::kMaxCabinetSize) RaiseError(archiveFile_, "", E_TOOLARGE);
    }
}

bool TMakeCab::StartLayer() {
    if (fci_) return true;
    ccab_ = CCAB{};
    ccab_.cb = cab::kMaxCabinetSize;
    ccab_.cbFolderThresh = cab::kMaxCabinetSize;
    ccab_.setID = 0;
    ccab_.fFailOnIncompressible = FailOnIncompressible;
    ccab_.szCab = BaseName(archiveFile_);
    ccab_.szCabPath = FolderOf(archiveFile_);
    ccab_.mszipLevel = Clamp(MszipLevel, 1, 9);
    code_ = CompressionCode();
    erf_ = ERF{};
    fci_ = FCICreate(&erf_, FilePlacedCb, cabinet_io::Alloc, cabinet_io::Free, OpenCb, ReadCb, WriteCb, CloseCb,
                     SeekCb, DeleteCb, TempFileCb, &ccab_, this);
    if (!fci_) {
        DoError(archiveFile_, "", E_OUTOFMEMORY);
        return false;
    }
    return true;
}

void TMakeCab::EndLayer() {
    if (fci_) {
        TCabinetComponentScope scope(this, &handles_);
        FCIDestroy(fci_);
        fci_ = nullptr;
    }
    handles_.CloseAll();
    tempNames_.clear();
}

bool TMakeCab::AddToCabinet(TCompItem& item, const std::string& source) {
    TCabinetComponentScope scope(this, &handles_);
    CheckLimits();
    if (!StartLayer()) RaiseError(archiveFile_, "", E_OUTOFMEMORY);
    current_ = &item;
    currentDone_ = 0;
    const bool execute = item.fromArchive ? (kept_.size() > static_cast<std::size_t>(&item - items_.data()) &&
                                             (kept_[&item - items_.data()].attribs & cab::kAttrExec))
                                          : (item.mode & 0111) != 0;
    const std::string stored = StoredCabName(item.storedName);
    const bool ok = FCIAddFile(fci_, source.c_str(), stored.c_str(), execute, NextCabinetCb, StatusCb, OpenInfoCb,
                               code_);
    current_ = nullptr;
    if (!ok) {
        const std::string who = item.fromArchive ? item.storedName : item.diskPath;
        switch (erf_.erfOper) {
            case FCIERR_OPEN_SRC:
                break;  // reported by the open-info callback
            case FCIERR_READ_SRC:
                DoError(who, std::strerror(erf_.erfType), E_READ);
                break;
            case FCIERR_USER_ABORT:
                break;
            case FCIERR_CAB_FORMAT_LIMIT:
                RaiseError(who, "", E_TOOLARGE);
                break;
            case FCIERR_TEMP_FILE:
            case FCIERR_CAB_FILE:
                if (erf_.erfType == ENOSPC || lastWriteErr_ == ENOSPC) RaiseError(who, "", E_DISKFULL);
                RaiseError(who, std::strerror(erf_.erfType), E_WRITE);
                break;
            case FCIERR_ALLOC_FAIL:
                RaiseError(who, "", E_OUTOFMEMORY);
                break;
            default: {
                char msg[64];
                std::snprintf(msg, sizeof msg, "Cabinet error %d (type %d)", erf_.erfOper, erf_.erfType);
                RaiseError(who, msg, E_UNKNOWN);
            }
        }
    }
    if (OnEnd) OnEnd(this, item.storedName, ok && !IsCancelled());
    return ok;
}

void TMakeCab::CopyEntry(TStream32& in, TCompItem& item) {
    if (item.isDir) return;
    if (!keptDecoded_) DecodeKept(in);
    const std::size_t i = static_cast<std::size_t>(&item - items_.data());
    if (i >= kept_.size() || !kept_[i].ok) RaiseError(item.storedName, "", E_CORRUPT);
    if (!AddToCabinet(item, item.storedName) && !IsCancelled())
        RaiseError(item.storedName, "", E_WRITE);  // the cabinet would lose a file it had
}

void TMakeCab::CopyEntryWithNewName(TStream32& in, TCompItem& item) { CopyEntry(in, item); }

bool TMakeCab::CompressFile(TCompItem& item) {
    if (item.isDir) return false;
    return AddToCabinet(item, item.diskPath);
}

void TMakeCab::WriteCentralDirectory() {
    TCabinetComponentScope scope(this, &handles_);
    if (!StartLayer()) RaiseError(archiveFile_, "", E_OUTOFMEMORY);
    if (!FCIFlushCabinet(fci_, false, NextCabinetCb, StatusCb)) {
        if (IsCancelled()) RaiseError(archiveFile_, "", E_USERCANCEL);
        if (erf_.erfOper == FCIERR_CAB_FORMAT_LIMIT) RaiseError(archiveFile_, "", E_TOOLARGE);
        if (erf_.erfType == ENOSPC || lastWriteErr_ == ENOSPC) RaiseError(archiveFile_, "", E_DISKFULL);
        RaiseError(archiveFile_, std::strerror(erf_.erfType), E_WRITE);
    }
    // The method every entry really got, for the OnRead that follows.
    MethodName = (code_ & cab::kCompMask) == cab::kCompNone ? "Stored" : "MsZIP";
    EndLayer();
    keptData_.reset();
}

void TMakeCab::WriteEmptyArchive() { WriteCentralDirectory(); }

// --- layer callbacks ------------------------------------------------------------

Handle TMakeCab::OpenCb(const char* name, int oflag, int, int* err, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    const std::string n = name;
    if (std::find(self->tempNames_.begin(), self->tempNames_.end(), n) != self->tempNames_.end()) {
        // Temporary data never get a name on disk: nothing is left behind
        // whatever happens to the process.
        try {
            return self->handles_.Add(std::make_unique<TTempFileStream>(FolderOf(n)));
        } catch (const EStreamError& e) {
            *err = e.err();
            return kBadHandle;
        }
    }
    if (n == self->ccab_.szCabPath + self->ccab_.szCab) return self->handles_.Add(std::make_unique<TCabOutSink>(self));
    return self->handles_.Open(n, oflag, err);
}

std::uint32_t TMakeCab::ReadCb(Handle hf, void* mem, std::uint32_t cb, int* err, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    if (self->IsCancelled()) {
        *err = -1;
        return static_cast<std::uint32_t>(-1);
    }
    const std::uint32_t n = self->handles_.Read(hf, mem, cb);
    if (n == static_cast<std::uint32_t>(-1)) {
        *err = self->handles_.LastError();
        return n;
    }
    if (self->current_) {
        self->currentDone_ += n;
        self->Progress(self->currentDone_, static_cast<std::int64_t>(self->current_->size));
    }
    return n;
}

std::uint32_t TMakeCab::WriteCb(Handle hf, const void* mem, std::uint32_t cb, int* err, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    if (self->IsCancelled()) {
        *err = -1;
        return static_cast<std::uint32_t>(-1);
    }
    const std::uint32_t n = self->handles_.Write(hf, mem, cb);
    if (n != cb) {
        *err = self->handles_.LastError() ? self->handles_.LastError() : self->lastWriteErr_;
        if (*err == ENOSPC) self->lastWriteErr_ = ENOSPC;
    }
    return n;
}

int TMakeCab::CloseCb(Handle hf, int* err, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    const int r = self->handles_.Close(hf);
    if (r != 0) *err = self->handles_.LastError();
    return r;
}

long TMakeCab::SeekCb(Handle hf, long dist, int type, int* err, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    const long r = self->handles_.Seek(hf, dist, type);
    if (r < 0) *err = self->handles_.LastError();
    return r;
}

int TMakeCab::DeleteCb(const char* name, int* err, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    auto it = std::find(self->tempNames_.begin(), self->tempNames_.end(), std::string(name));
    if (it != self->tempNames_.end()) {
        self->tempNames_.erase(it);
        return 0;
    }
    if (::unlink(name) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}

bool TMakeCab::TempFileCb(char* name, int cb, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    std::string folder = self->TempDir.empty() ? SystemTempDir() : self->TempDir;
    if (folder.empty() || folder.back() != '/') folder += '/';
    const std::string n =
        folder + "kvcab-" + std::to_string(::getpid()) + "-" + std::to_string(++self->tempCounter_) + ".tmp";
    if (static_cast<int>(n.size()) + 1 > cb) return false;
    std::memcpy(name, n.c_str(), n.size() + 1);
    self->tempNames_.push_back(n);
    return true;
}

int TMakeCab::FilePlacedCb(CCAB*, const char*, long, bool, void*) { return 0; }

long TMakeCab::StatusCb(unsigned type, std::uint32_t, std::uint32_t, void*) {
    return type <= statusCabinet ? 0 : -1;
}

bool TMakeCab::NextCabinetCb(CCAB* ccab, std::uint32_t prevSize, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    if (!self->OnGetNextCabinet) return false;
    std::string name = ccab->szCabPath + ccab->szCab;
    bool abortCreation = true;
    self->OnGetNextCabinet(self, *ccab, name, prevSize, abortCreation);
    if (abortCreation) return false;
    ccab->szCab = BaseName(name);
    ccab->szCabPath = FolderOf(name);
    return true;
}

Handle TMakeCab::OpenInfoCb(const char* name, std::uint16_t* date, std::uint16_t* time, std::uint16_t* attribs,
                            int* err, void* pv) {
    auto* self = static_cast<TMakeCab*>(pv);
    TCompItem* item = self->current_;
    if (!item) return kBadHandle;
    if (item->fromArchive) {
        const std::size_t i = static_cast<std::size_t>(item - self->items_.data());
        const Kept& k = self->kept_[i];
        *date = k.date;
        *time = k.time;
        *attribs = k.attribs;
        return self->handles_.Add(std::make_unique<TWindowStream>(*self->keptData_, k.offset,
                                                                  static_cast<std::int64_t>(k.length)));
    }
    struct stat st {};
    if (::stat(name, &st) != 0) {
        *err = errno;
        self->DoError(name, std::strerror(*err), E_OPEN);
        return kBadHandle;
    }
    const Handle hf = self->handles_.Open(name, kOpenRead | kOpenBinary, err);
    if (hf == kBadHandle) {
        self->DoError(name, std::strerror(*err), E_OPEN);
        return kBadHandle;
    }
    const std::uint32_t dos = self->EntryDosDate(*item);
    *date = static_cast<std::uint16_t>(dos >> 16);
    *time = static_cast<std::uint16_t>(dos & 0xFFFF);
    *attribs = static_cast<std::uint16_t>(item->attr & (faReadOnly | faHidden | faSysFile | faArchive));
    return hf;
}

}  // namespace kv
