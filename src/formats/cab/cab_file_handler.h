// TStreamCabinetFileHandler: the handle table between the cabinet layer and
// the file system. Every file the layer opens becomes a stream kept here;
// the layer's read, write, seek and close calls find it by its handle (the
// descriptor of a file stream; streams without one get numbers above any
// descriptor).
//
// The layer's file callbacks carry no context, so the cabinet components
// that are running keep a stack: callbacks go to the handler of the last
// one pushed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/stream32.h"
#include "formats/cab/cabinet_layer.h"

namespace kv {

class TStreamCabinetFileHandler {
public:
    // The stream open mode of the layer's flags: the create flag gives
    // create; otherwise read/write with the read-write flag, else write-only
    // with the write-only flag, else read. The exclusive flag shares
    // nothing, otherwise everything.
    static std::uint32_t StreamMode(int oflag);

    ~TStreamCabinetFileHandler();

    // Opens name as a file stream; kBadHandle with *err set (errno) when it
    // cannot be opened.
    cabinet::Handle Open(const std::string& name, int oflag, int* err = nullptr);
    // Takes a stream the caller made (an output, a temporary file).
    cabinet::Handle Add(std::unique_ptr<TStream32> stream);
    TStream32* Find(cabinet::Handle h) const;
    // (uint32)-1 on a failure (unknown handle, I/O error).
    std::uint32_t Read(cabinet::Handle h, void* buffer, std::uint32_t count);
    std::uint32_t Write(cabinet::Handle h, const void* buffer, std::uint32_t count);
    // The new position, or -1.
    long Seek(cabinet::Handle h, long distance, int origin);
    // 0, or -1 for an unknown handle or a failing close.
    int Close(cabinet::Handle h);
    // Closes everything still open (the end of a run).
    void CloseAll();
    std::size_t OpenCount() const { return entries_.size(); }
    // errno of the last failed open, read or write (0 when unknown).
    int LastError() const { return lastError_; }

private:
    struct Entry {
        cabinet::Handle handle;
        std::unique_ptr<TStream32> stream;
    };
    std::vector<Entry> entries_;
    cabinet::Handle nextSynthetic_ = cabinet::Handle{1} << 30;
    int lastError_ = 0;
};

class TDuvAvimon;

// The stack of running cabinet components.
void PushCabinetComponent(TDuvAvimon* component, TStreamCabinetFileHandler* handler);
void PopCabinetComponent(TDuvAvimon* component);
TDuvAvimon* ActiveCabinetComponent();
TStreamCabinetFileHandler* ActiveCabinetHandler();

// The decompression context's file callbacks: they go to the handle table
// of the running cabinet component.
namespace cabinet_io {
void* Alloc(std::uint32_t cb);
void Free(void* p);
cabinet::Handle Open(const char* name, int oflag, int pmode);
std::uint32_t Read(cabinet::Handle hf, void* pv, std::uint32_t cb);
std::uint32_t Write(cabinet::Handle hf, const void* pv, std::uint32_t cb);
int Close(cabinet::Handle hf);
long Seek(cabinet::Handle hf, long dist, int type);
}  // namespace cabinet_io

struct TCabinetComponentScope {
    TDuvAvimon* c;
    TCabinetComponentScope(TDuvAvimon* component, TStreamCabinetFileHandler* handler) : c(component) {
        PushCabinetComponent(component, handler);
    }
    ~TCabinetComponentScope() { PopCabinetComponent(c); }
    TCabinetComponentScope(const TCabinetComponentScope&) = delete;
    TCabinetComponentScope& operator=(const TCabinetComponentScope&) = delete;
};

}  // namespace kv
