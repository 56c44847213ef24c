// The decompression context over libmspack.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/cab/cab_format.h"
#include "formats/cab/cabinet_layer.h"
#include "formats/cab/folder_decoder.h"

#ifdef KV_HAVE_MSPACK
#include <mspack.h>
#endif

namespace kv::cabinet {

namespace {
std::atomic<bool> g_switchedOff{false};
}  // namespace

bool Available() {
#ifdef KV_HAVE_MSPACK
    return !g_switchedOff.load();
#else
    return false;
#endif
}

void SetAvailableForTesting(bool available) { g_switchedOff.store(!available); }

namespace {

// Reads a file through the caller's callbacks, for our own header parse.
class CallbackBytes {
public:
    CallbackBytes(PFNREAD read, PFNSEEK seek, Handle hf) : read_(read), seek_(seek), hf_(hf) {
        const long end = seek_(hf_, 0, kSeekEnd);
        size_ = end < 0 ? 0 : end;
    }
    std::int64_t Size() const { return size_; }
    const std::uint8_t* Get(std::int64_t pos, std::size_t len) {
        if (pos < 0 || len > static_cast<std::size_t>(size_) || pos > size_ - static_cast<std::int64_t>(len))
            return nullptr;
        if (pos >= bufPos_ && pos + static_cast<std::int64_t>(len) <= bufPos_ + static_cast<std::int64_t>(buf_.size()))
            return buf_.data() + (pos - bufPos_);
        const std::size_t want = std::max<std::size_t>(len, 65536);
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(want), size_ - pos));
        buf_.resize(n);
        if (seek_(hf_, static_cast<long>(pos), kSeekSet) != static_cast<long>(pos)) return nullptr;
        std::size_t got = 0;
        while (got < n) {
            const std::uint32_t r = read_(hf_, buf_.data() + got, static_cast<std::uint32_t>(n - got));
            if (r == 0 || r == static_cast<std::uint32_t>(-1)) break;
            got += r;
        }
        buf_.resize(got);
        bufPos_ = pos;
        if (got < len) return nullptr;
        return buf_.data();
    }

private:
    PFNREAD read_;
    PFNSEEK seek_;
    Handle hf_;
    std::int64_t size_ = 0;
    std::vector<std::uint8_t> buf_;
    std::int64_t bufPos_ = 0;
};

// Finds the cabinet in an open file: at its start, or behind a stub (the
// first "MSCF" whose header reads as a cabinet).
bool Locate(CallbackBytes& bytes, cab::Cabinet& cab, bool headerOnly, cab::ReadResult& why) {
    const auto src = [&bytes](std::int64_t p, std::size_t n) { return bytes.Get(p, n); };
    why = cab::ReadCabinet(src, bytes.Size(), 0, cab, headerOnly);
    if (why != cab::ReadResult::NotCabinet) return why == cab::ReadResult::Ok;
    constexpr std::size_t kStep = 65536;
    for (std::int64_t at = 0; at < bytes.Size(); at += kStep) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kStep + 3, bytes.Size() - at));
        if (n < 4) break;
        std::vector<std::uint8_t> chunk;
        if (const std::uint8_t* p = bytes.Get(at, n)) chunk.assign(p, p + n);
        else break;
        for (std::size_t i = 0; i + 4 <= chunk.size(); ++i) {
            if (chunk[i] != 'M' || std::memcmp(&chunk[i], "MSCF", 4) != 0) continue;
            const std::int64_t pos = at + static_cast<std::int64_t>(i);
            if (pos == 0) continue;
            cab::Cabinet probe;
            if (cab::ReadCabinet(src, bytes.Size(), pos, probe, headerOnly) == cab::ReadResult::Ok) {
                cab = std::move(probe);
                why = cab::ReadResult::Ok;
                return true;
            }
        }
    }
    why = cab::ReadResult::NotCabinet;
    return false;
}

}  // namespace

#ifdef KV_HAVE_MSPACK

namespace {

struct Bridge;

// A file as libmspack sees it: the caller's handle, shifted by the offset
// of a cabinet behind a stub.
struct MsFile {
    mspack_file base;
    Bridge* bridge;
    Handle hf;
    std::int64_t shift;
    bool output;
};

struct Bridge {
    mspack_system sys;  // first: libmspack hands this pointer back
    FdiContext* ctx;
};

// The allocator of the context running on this thread (libmspack's free
// has no context of its own).
thread_local FdiContext* t_active = nullptr;

}  // namespace

#endif

struct FdiContext {
    PFNALLOC alloc;
    PFNFREE free;
    PFNOPEN open;
    PFNREAD read;
    PFNWRITE write;
    PFNCLOSE close;
    PFNSEEK seek;
    int cpuType;
    ERF* erf;

    // One cabinet of the set being copied.
    struct Link {
        std::string path;
        cab::Cabinet parsed;
#ifdef KV_HAVE_MSPACK
        mscabd_cabinet* ms = nullptr;
        // The decoder's record of each of parsed.Files (null: none, or
        // dropped when the cabinet was joined to the one before).
        std::vector<mscabd_file*> files;
#endif
    };
    std::vector<std::unique_ptr<Link>> chain;  // joined cabinets, first to last

#ifdef KV_HAVE_MSPACK
    Bridge bridge{};
    mscab_decompressor* cabd = nullptr;
    Handle pendingOutput = 0;
    bool outputFailed = false;
    // Stored and MSZIP folders within one cabinet; made on first use and
    // kept with its buffers for every run of the context.
    std::unique_ptr<FolderDecoder> folders;
#endif

    void Fail(int oper, int type = 0) {
        if (erf) {
            erf->erfOper = oper;
            erf->erfType = type;
            erf->fError = oper != FDIERROR_NONE;
        }
    }
    std::int64_t ShiftOf(const std::string& path) const {
        for (const auto& l : chain)
            if (l->path == path) return l->parsed.Base;
        return pendingShiftPath == path ? pendingShift : 0;
    }
    std::string pendingShiftPath;
    std::int64_t pendingShift = 0;
    void CloseChain();
};

#ifdef KV_HAVE_MSPACK

namespace {

struct ActiveScope {
    FdiContext* saved;
    explicit ActiveScope(FdiContext* c) : saved(t_active) { t_active = c; }
    ~ActiveScope() { t_active = saved; }
};

mspack_file* SysOpen(mspack_system* self, const char* filename, int mode) {
    Bridge* b = reinterpret_cast<Bridge*>(self);
    FdiContext* c = b->ctx;
    auto* f = new (std::nothrow) MsFile{};
    if (!f) return nullptr;
    f->bridge = b;
    if (mode == MSPACK_SYS_OPEN_WRITE) {
        // The output of the file being copied: the handle COPY_FILE answered.
        if (c->pendingOutput == 0) {
            delete f;
            return nullptr;
        }
        f->hf = c->pendingOutput;
        f->output = true;
        return &f->base;
    }
    if (mode != MSPACK_SYS_OPEN_READ) {
        delete f;
        return nullptr;
    }
    f->hf = c->open(filename, kOpenRead | kOpenBinary, 0);
    if (f->hf == kBadHandle) {
        delete f;
        return nullptr;
    }
    f->shift = c->ShiftOf(filename);
    if (f->shift && c->seek(f->hf, static_cast<long>(f->shift), kSeekSet) < 0) {
        c->close(f->hf);
        delete f;
        return nullptr;
    }
    return &f->base;
}

void SysClose(mspack_file* file) {
    auto* f = reinterpret_cast<MsFile*>(file);
    if (!f) return;
    // Outputs are the caller's: closed at CLOSE_FILE_INFO.
    if (!f->output) f->bridge->ctx->close(f->hf);
    delete f;
}

// The decoder may go on reading a folder after it lost its input (a set
// that ran out of cabinets): a missing file is a failed read, not a crash.
int SysRead(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<MsFile*>(file);
    if (!f) return -1;
    if (bytes <= 0) return 0;
    const std::uint32_t n = f->bridge->ctx->read(f->hf, buffer, static_cast<std::uint32_t>(bytes));
    if (n == static_cast<std::uint32_t>(-1)) return -1;
    return static_cast<int>(n);
}

int SysWrite(mspack_file* file, void* buffer, int bytes) {
    auto* f = reinterpret_cast<MsFile*>(file);
    if (!f) return -1;
    FdiContext* c = f->bridge->ctx;
    if (bytes <= 0) return 0;
    const std::uint32_t n = c->write(f->hf, buffer, static_cast<std::uint32_t>(bytes));
    if (n != static_cast<std::uint32_t>(bytes)) {
        c->outputFailed = true;
        return -1;
    }
    return bytes;
}

int SysSeek(mspack_file* file, off_t offset, int mode) {
    auto* f = reinterpret_cast<MsFile*>(file);
    if (!f) return -1;
    FdiContext* c = f->bridge->ctx;
    long r;
    switch (mode) {
        case MSPACK_SYS_SEEK_START: r = c->seek(f->hf, static_cast<long>(offset + f->shift), kSeekSet); break;
        case MSPACK_SYS_SEEK_CUR: r = c->seek(f->hf, static_cast<long>(offset), kSeekCur); break;
        case MSPACK_SYS_SEEK_END: r = c->seek(f->hf, static_cast<long>(offset), kSeekEnd); break;
        default: return -1;
    }
    return r < f->shift ? -1 : 0;
}

off_t SysTell(mspack_file* file) {
    auto* f = reinterpret_cast<MsFile*>(file);
    if (!f) return -1;
    const long r = f->bridge->ctx->seek(f->hf, 0, kSeekCur);
    return r < 0 ? -1 : static_cast<off_t>(r - f->shift);
}

void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t bytes) {
    if (bytes > 0xFFFFFFFFu) return nullptr;
    if (t_active && t_active->alloc) return t_active->alloc(static_cast<std::uint32_t>(bytes));
    return std::malloc(bytes);
}

void SysFree(void* p) {
    if (!p) return;
    if (t_active && t_active->free) t_active->free(p);
    else std::free(p);
}

void SysCopy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

int MapError(int msErr) {
    switch (msErr) {
        case MSPACK_ERR_OK: return FDIERROR_NONE;
        case MSPACK_ERR_OPEN: return FDIERROR_CABINET_NOT_FOUND;
        case MSPACK_ERR_SIGNATURE: return FDIERROR_NOT_A_CABINET;
        case MSPACK_ERR_NOMEMORY: return FDIERROR_ALLOC_FAIL;
        case MSPACK_ERR_WRITE: return FDIERROR_TARGET_FILE;
        default: return FDIERROR_CORRUPT_CABINET;
    }
}

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string BaseName(const std::string& path) {
    const std::size_t s = path.find_last_of('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace

void FdiContext::CloseChain() {
    if (folders) folders->Close();  // it reads the chain's cabinets
    // Closing the first cabinet of a joined set frees the whole set.
    if (!chain.empty() && chain.front()->ms && cabd) cabd->close(cabd, chain.front()->ms);
    chain.clear();
}

namespace {

// Opens and parses one cabinet; null after filling erf.
std::unique_ptr<FdiContext::Link> OpenLink(FdiContext* c, const std::string& path) {
    const Handle hf = c->open(path.c_str(), kOpenRead | kOpenBinary, 0);
    if (hf == kBadHandle) {
        c->Fail(FDIERROR_CABINET_NOT_FOUND);
        return nullptr;
    }
    auto link = std::make_unique<FdiContext::Link>();
    link->path = path;
    cab::ReadResult why;
    bool ok;
    {
        CallbackBytes bytes(c->read, c->seek, hf);
        ok = Locate(bytes, link->parsed, false, why);
    }
    c->close(hf);
    if (!ok) {
        c->Fail(why == cab::ReadResult::NotCabinet ? FDIERROR_NOT_A_CABINET : FDIERROR_CORRUPT_CABINET);
        return nullptr;
    }
    if (link->parsed.Files.empty()) return link;  // nothing for the decoder to do
    c->pendingShiftPath = path;
    c->pendingShift = link->parsed.Base;
    link->ms = c->cabd->open(c->cabd, link->path.c_str());
    c->pendingShiftPath.clear();
    c->pendingShift = 0;
    if (!link->ms) {
        c->Fail(MapError(c->cabd->last_error(c->cabd)), c->cabd->last_error(c->cabd));
        return nullptr;
    }
    for (mscabd_file* f = link->ms->files; f; f = f->next) link->files.push_back(f);
    if (link->files.size() != link->parsed.Files.size()) {
        c->cabd->close(c->cabd, link->ms);
        c->Fail(FDIERROR_CORRUPT_CABINET);
        return nullptr;
    }
    // Cabinet names point into the link, which lives as long as the set.
    link->ms->filename = link->path.c_str();
    return link;
}

// Joins next to the end of the chain. Files of next's first folder that
// the decoder drops when it merges that folder into the one before are
// forgotten here first.
bool Join(FdiContext* c, std::unique_ptr<FdiContext::Link> next) {
    FdiContext::Link& last = *c->chain.back();
    if (!last.ms || !next->ms) {
        c->Fail(FDIERROR_WRONG_CABINET);
        return false;
    }
    bool lastContinues = false, nextContinued = false;
    for (const auto& f : last.parsed.Files)
        if (f.ContinuedToNext()) lastContinues = true;
    for (const auto& f : next->parsed.Files)
        if (f.ContinuedFromPrev()) nextContinued = true;
    std::vector<mscabd_file*> keep = next->files;
    if (lastContinues || nextContinued) {
        mscabd_folder* first = next->ms->folders;
        for (auto& f : keep)
            if (f && f->folder == first) f = nullptr;
    }
    if (c->cabd->append(c->cabd, last.ms, next->ms) != MSPACK_ERR_OK) {
        c->cabd->close(c->cabd, next->ms);
        c->Fail(FDIERROR_WRONG_CABINET);
        return false;
    }
    next->files = std::move(keep);
    c->chain.push_back(std::move(next));
    return true;
}

}  // namespace

#else

void FdiContext::CloseChain() { chain.clear(); }

#endif  // KV_HAVE_MSPACK

HFDI FDICreate(PFNALLOC alloc, PFNFREE free, PFNOPEN open, PFNREAD read, PFNWRITE write, PFNCLOSE close,
               PFNSEEK seek, int cpuType, ERF* perf) {
    if (!alloc || !free || !open || !read || !write || !close || !seek) {
        if (perf) *perf = ERF{FDIERROR_ALLOC_FAIL, 0, true};
        return nullptr;
    }
    auto* c = new (std::nothrow) FdiContext{alloc, free, open, read, write, close, seek, cpuType, perf};
    if (!c) {
        if (perf) *perf = ERF{FDIERROR_ALLOC_FAIL, 0, true};
        return nullptr;
    }
#ifdef KV_HAVE_MSPACK
    c->bridge.ctx = c;
    c->bridge.sys.open = SysOpen;
    c->bridge.sys.close = SysClose;
    c->bridge.sys.read = SysRead;
    c->bridge.sys.write = SysWrite;
    c->bridge.sys.seek = SysSeek;
    c->bridge.sys.tell = SysTell;
    c->bridge.sys.message = SysMessage;
    c->bridge.sys.alloc = SysAlloc;
    c->bridge.sys.free = SysFree;
    c->bridge.sys.copy = SysCopy;
    c->bridge.sys.null_ptr = nullptr;
    ActiveScope scope(c);
    c->cabd = mspack_create_cab_decompressor(&c->bridge.sys);
    if (!c->cabd) {
        delete c;
        if (perf) *perf = ERF{FDIERROR_ALLOC_FAIL, 0, true};
        return nullptr;
    }
#endif
    return c;
}

bool FDIIsCabinet(HFDI ctx, Handle hf, FDICABINETINFO* info) {
    if (!ctx) return false;
    CallbackBytes bytes(ctx->read, ctx->seek, hf);
    cab::Cabinet cab;
    cab::ReadResult why;
    if (!Locate(bytes, cab, true, why)) {
        ctx->Fail(why == cab::ReadResult::NotCabinet ? FDIERROR_NOT_A_CABINET : FDIERROR_CORRUPT_CABINET);
        return false;
    }
    if (info) {
        info->cbCabinet = static_cast<long>(cab.CabinetSize);
        info->cFolders = cab.FolderCount;
        info->cFiles = cab.FileCount;
        info->setID = cab.SetId;
        info->iCabinet = cab.Index;
        info->fReserve = cab.Flags & cab::kHdrReserve;
        info->hasprev = cab.Flags & cab::kHdrPrevCabinet;
        info->hasnext = cab.Flags & cab::kHdrNextCabinet;
        info->base = cab.Base;
    }
    return true;
}

bool FDICopy(HFDI ctx, const char* cabinet, const char* path, int, PFNFDINOTIFY notify, void*, void* pvUser) {
    if (!ctx || !cabinet || !notify) return false;
    ctx->Fail(FDIERROR_NONE);
#ifndef KV_HAVE_MSPACK
    (void)path;
    (void)pvUser;
    ctx->Fail(FDIERROR_MDI_FAIL);
    return false;
#else
    if (!Available()) {
        ctx->Fail(FDIERROR_MDI_FAIL);
        return false;
    }
    ActiveScope scope(ctx);
    // The folder decoder's place holds only within this run: the chain may
    // change before the next.
    struct CloseFolders {
        FdiContext* c;
        ~CloseFolders() {
            if (c->folders) c->folders->Close();
        }
    } closeFolders{ctx};
    const std::string dir = path ? path : "";
    const std::string full = dir + cabinet;

    // The cabinet may already be part of the set (joined while an earlier
    // file ran into it), or continue the set, or start a new one.
    FdiContext::Link* link = nullptr;
    for (const auto& l : ctx->chain)
        if (l->path == full) link = l.get();
    if (!link) {
        auto fresh = OpenLink(ctx, full);
        if (!fresh) return false;
        const bool continues = !ctx->chain.empty() && (fresh->parsed.Flags & cab::kHdrPrevCabinet) &&
                               SameName(ctx->chain.back()->parsed.NextCabinet, BaseName(full));
        if (!continues) ctx->CloseChain();
        if (ctx->chain.empty()) {
            ctx->chain.push_back(std::move(fresh));
        } else if (!Join(ctx, std::move(fresh))) {
            return false;
        }
        link = ctx->chain.back().get();
    }
    const cab::Cabinet& cab = link->parsed;

    auto abort = [ctx] {
        ctx->Fail(FDIERROR_USER_ABORT);
        return false;
    };

    FDINOTIFICATION n;
    n.pv = pvUser;
    n.psz1 = cab.NextCabinet.c_str();
    n.psz2 = cab.NextDisk.c_str();
    n.psz3 = dir.c_str();
    n.setID = cab.SetId;
    n.iCabinet = cab.Index;
    if (notify(fdintCABINET_INFO, &n) == -1) return abort();

    for (std::size_t i = 0; i < cab.Files.size(); ++i) {
        const cab::FileEntry& fe = cab.Files[i];
        n = FDINOTIFICATION{};
        n.pv = pvUser;
        n.psz1 = fe.RawName.c_str();
        n.cb = static_cast<long>(fe.Size);
        n.date = fe.Date;
        n.time = fe.Time;
        n.attribs = fe.Attribs;
        n.iFolder = fe.FolderIndex;
        n.setID = cab.SetId;
        n.iCabinet = cab.Index;
        if (fe.ContinuedFromPrev()) {
            // Copied with the cabinet before (or not reachable from here).
            n.psz2 = cab.PrevCabinet.c_str();
            n.psz3 = cab.PrevDisk.c_str();
            if (notify(fdintPARTIAL_FILE, &n) == -1) return abort();
            continue;
        }
        const Handle hf = notify(fdintCOPY_FILE, &n);
        if (hf == -1) return abort();
        if (hf == 0) continue;

        // A file that runs on into the next cabinet needs the cabinets that
        // hold the rest of its folder joined first (one may hold nothing but
        // a middle piece of it).
        auto needsNext = [&]() {
            if (!fe.ContinuedToNext()) return false;
            const FdiContext::Link& last = *ctx->chain.back();
            if (&last == link) return true;
            for (const auto& f : last.parsed.Files)
                if (f.FolderIndex == cab::kContinuedPrevAndNext) return true;
            return false;
        };
        bool decodable = true;
        while (decodable && needsNext()) {
            decodable = false;
            const FdiContext::Link& last = *ctx->chain.back();
            const std::string lastDir = last.path.substr(0, last.path.find_last_of('/') + 1);
            char nextName[kNameBuffer] = {};
            char nextPath[kNameBuffer] = {};
            std::strncpy(nextName, last.parsed.NextCabinet.c_str(), kNameBuffer - 1);
            std::strncpy(nextPath, lastDir.c_str(), kNameBuffer - 1);
            const std::string nextDisk = last.parsed.NextDisk;
            for (int attempt = 0; attempt < 8 && !decodable; ++attempt) {
                FDINOTIFICATION q;
                q.pv = pvUser;
                q.psz1 = nextName;
                q.psz2 = nextDisk.c_str();
                q.psz3 = nextPath;
                q.nextName = nextName;
                q.nextPath = nextPath;
                q.setID = cab.SetId;
                q.iCabinet = cab.Index;
                q.fdie = attempt == 0 ? FDIERROR_NONE : ctx->erf ? ctx->erf->erfOper : FDIERROR_CABINET_NOT_FOUND;
                if (notify(fdintNEXT_CABINET, &q) == -1) {
                    FDINOTIFICATION done = n;
                    done.hf = hf;
                    done.decodedOk = false;
                    notify(fdintCLOSE_FILE_INFO, &done);
                    return abort();
                }
                auto next = OpenLink(ctx, std::string(nextPath) + nextName);
                if (next && Join(ctx, std::move(next))) decodable = true;
            }
            ctx->Fail(FDIERROR_NONE);
        }

        mscabd_file* ms = i < link->files.size() ? link->files[i] : nullptr;
        bool ok = false;
        const int folder = cab.FolderOf(fe);
        if (decodable && ms && !fe.ContinuedToNext() && FolderDecoder::Handles(cab, folder)) {
            if (!ctx->folders)
                ctx->folders = std::make_unique<FolderDecoder>(ctx->open, ctx->read, ctx->write, ctx->close, ctx->seek);
            bool outputFailed = false;
            ok = ctx->folders->Copy(link->path, cab, folder, fe.FolderOffset, fe.Size, hf, outputFailed);
        } else if (decodable && ms) {
            ctx->pendingOutput = hf;
            ctx->outputFailed = false;
            const int rc = ctx->cabd->extract(ctx->cabd, ms, "");
            ctx->pendingOutput = 0;
            ok = rc == MSPACK_ERR_OK && !ctx->outputFailed;
        }
        n.hf = hf;
        n.cb = (fe.Attribs & cab::kAttrExec) ? 1 : 0;
        n.decodedOk = ok;
        if (notify(fdintCLOSE_FILE_INFO, &n) == -1) return abort();
    }
    return true;
#endif
}

void FDICloseSet(HFDI ctx) {
    if (!ctx) return;
#ifdef KV_HAVE_MSPACK
    ActiveScope scope(ctx);
#endif
    ctx->CloseChain();
}

bool FDIDestroy(HFDI ctx) {
    if (!ctx) return false;
#ifdef KV_HAVE_MSPACK
    {
        ActiveScope scope(ctx);
        ctx->CloseChain();
        if (ctx->cabd) mspack_destroy_cab_decompressor(ctx->cabd);
    }
#endif
    delete ctx;
    return true;
}

}  // namespace kv::cabinet
