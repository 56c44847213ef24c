#include "formats/cab/cab_file_handler.h"

#include <cerrno>
#include <cstdlib>

namespace kv {

namespace {

// Delphi's exclusive sharing word; the file streams keep sharing words as
// intent only.
constexpr std::uint32_t kShareExclusive = 0x0010;

struct StackItem {
    TDuvAvimon* component;
    TStreamCabinetFileHandler* handler;
};
thread_local std::vector<StackItem> t_stack;

}  // namespace

std::uint32_t TStreamCabinetFileHandler::StreamMode(int oflag) {
    using namespace cabinet;
    if (oflag & kOpenCreate) return fmCreate;
    std::uint32_t mode;
    if (oflag & kOpenReadWrite)
        mode = fmOpenReadWrite;
    else if (oflag & kOpenWrite)
        mode = fmOpenWrite;
    else
        mode = fmOpenRead;
    return mode | ((oflag & kOpenExclusive) ? kShareExclusive : fmShareDenyNone);
}

TStreamCabinetFileHandler::~TStreamCabinetFileHandler() { CloseAll(); }

cabinet::Handle TStreamCabinetFileHandler::Open(const std::string& name, int oflag, int* err) {
    try {
        auto s = std::make_unique<TFileStream32>(name, StreamMode(oflag));
        const cabinet::Handle h = s->Handle();
        entries_.push_back({h, std::move(s)});
        return h;
    } catch (const EStreamError& e) {
        lastError_ = e.err() ? e.err() : EIO;
        if (err) *err = lastError_;
        return cabinet::kBadHandle;
    }
}

cabinet::Handle TStreamCabinetFileHandler::Add(std::unique_ptr<TStream32> stream) {
    const cabinet::Handle h = nextSynthetic_++;
    entries_.push_back({h, std::move(stream)});
    return h;
}

TStream32* TStreamCabinetFileHandler::Find(cabinet::Handle h) const {
    // Newest first: a run has few files open, and the last opened is the busiest.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->handle == h) return it->stream.get();
    return nullptr;
}

std::uint32_t TStreamCabinetFileHandler::Read(cabinet::Handle h, void* buffer, std::uint32_t count) {
    TStream32* s = Find(h);
    if (!s) return static_cast<std::uint32_t>(-1);
    try {
        std::uint32_t done = 0;
        auto* p = static_cast<std::uint8_t*>(buffer);
        while (done < count) {
            const std::int64_t n = s->Read(p + done, count - done);
            if (n <= 0) break;
            done += static_cast<std::uint32_t>(n);
        }
        return done;
    } catch (const EStreamError& e) {
        lastError_ = e.err();
        return static_cast<std::uint32_t>(-1);
    }
}

std::uint32_t TStreamCabinetFileHandler::Write(cabinet::Handle h, const void* buffer, std::uint32_t count) {
    TStream32* s = Find(h);
    if (!s) return static_cast<std::uint32_t>(-1);
    try {
        s->WriteBuffer(buffer, count);
        return count;
    } catch (const EStreamError& e) {
        lastError_ = e.err();
        return static_cast<std::uint32_t>(-1);
    }
}

long TStreamCabinetFileHandler::Seek(cabinet::Handle h, long distance, int origin) {
    TStream32* s = Find(h);
    if (!s) return -1;
    SeekOrigin o = origin == cabinet::kSeekCur ? SeekOrigin::Current
                   : origin == cabinet::kSeekEnd ? SeekOrigin::End
                                                 : SeekOrigin::Begin;
    try {
        return static_cast<long>(s->Seek(distance, o));
    } catch (const EStreamError&) {
        return -1;
    }
}

int TStreamCabinetFileHandler::Close(cabinet::Handle h) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->handle != h) continue;
        std::unique_ptr<TStream32> s = std::move(it->stream);
        entries_.erase(it);
        if (auto* f = dynamic_cast<TFileStream32*>(s.get())) {
            try {
                f->Close();
            } catch (const EStreamError&) {
                return -1;
            }
        }
        return 0;
    }
    return -1;
}

void TStreamCabinetFileHandler::CloseAll() { entries_.clear(); }

void PushCabinetComponent(TDuvAvimon* component, TStreamCabinetFileHandler* handler) {
    t_stack.push_back({component, handler});
}

void PopCabinetComponent(TDuvAvimon* component) {
    for (auto it = t_stack.rbegin(); it != t_stack.rend(); ++it) {
        if (it->component == component) {
            t_stack.erase(std::next(it).base());
            return;
        }
    }
}

namespace cabinet_io {

void* Alloc(std::uint32_t cb) { return std::malloc(cb ? cb : 1); }
void Free(void* p) { std::free(p); }
cabinet::Handle Open(const char* name, int oflag, int) {
    TStreamCabinetFileHandler* h = ActiveCabinetHandler();
    return h ? h->Open(name, oflag) : cabinet::kBadHandle;
}
std::uint32_t Read(cabinet::Handle hf, void* pv, std::uint32_t cb) {
    TStreamCabinetFileHandler* h = ActiveCabinetHandler();
    return h ? h->Read(hf, pv, cb) : static_cast<std::uint32_t>(-1);
}
std::uint32_t Write(cabinet::Handle hf, const void* pv, std::uint32_t cb) {
    TStreamCabinetFileHandler* h = ActiveCabinetHandler();
    return h ? h->Write(hf, pv, cb) : static_cast<std::uint32_t>(-1);
}
int Close(cabinet::Handle hf) {
    TStreamCabinetFileHandler* h = ActiveCabinetHandler();
    return h ? h->Close(hf) : -1;
}
long Seek(cabinet::Handle hf, long dist, int type) {
    TStreamCabinetFileHandler* h = ActiveCabinetHandler();
    return h ? h->Seek(hf, dist, type) : -1;
}

}  // namespace cabinet_io

TDuvAvimon* ActiveCabinetComponent() { return t_stack.empty() ? nullptr : t_stack.back().component; }
TStreamCabinetFileHandler* ActiveCabinetHandler() { return t_stack.empty() ? nullptr : t_stack.back().handler; }

}  // namespace kv
