#include "formats/external/library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace kv {

namespace {

constexpr const char* kRarName = "unrar3.so";
constexpr const char* kAceName = "unacev2.so";

// Adds one '/' unless the string already ends with one, so "lib" and "lib/" both give "lib/"; an
// empty string becomes "/".
std::string Slash(std::string s) {
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

// Stand-ins for a missing RAR library: every call fails as the library
// would on an archive it cannot open.
HANDLE MissingOpen(RAROpenArchiveData* d) {
    if (d) d->OpenResult = ERAR_EOPEN;
    return nullptr;
}
HANDLE MissingOpenEx(RAROpenArchiveDataEx* d) {
    if (d) d->OpenResult = ERAR_EOPEN;
    return nullptr;
}
int MissingClose(HANDLE) { return 0; }
int MissingReadHeader(HANDLE, RARHeaderData*) { return ERAR_BAD_DATA; }
int MissingReadHeaderEx(HANDLE, RARHeaderDataEx*) { return ERAR_BAD_DATA; }
int MissingProcess(HANDLE, int, char*, char*) { return ERAR_BAD_ARCHIVE; }
void MissingSetCallback(HANDLE, UNRARCALLBACK, LPARAM) {}

// Returns the symbol from handle, or fallback when handle is null or dlsym finds nothing. It only
// ever sets missing to true, so one flag passed through several calls ends true if any single
// lookup failed.
template <class F>
F Find(void* handle, const char* name, F fallback, bool& missing) {
    if (handle)
        if (void* p = ::dlsym(handle, name)) return reinterpret_cast<F>(p);
    missing = true;
    return fallback;
}

}  // namespace

std::string LibraryFolder() {
    // A variable that is set but empty counts as unset.
    if (const char* dir = std::getenv("KESTROVA_LIBDIR"); dir && *dir) return Slash(dir);
    char buf[4096];
    // readlink writes no terminating NUL, so the string is built from the returned length; one
    // byte of the buffer is held back. On failure the current folder "./" is used.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    std::string exe(buf, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    // Keeps everything up to and including the last '/', e.g. "/opt/kv/bin/kv" gives
    // "/opt/kv/bin/".
    return slash == std::string::npos ? "./" : exe.substr(0, slash + 1);
}

TRarLibrary::TRarLibrary(const std::string& folder) {
    path_ = Slash(folder.empty() ? LibraryFolder() : folder) + kRarName;
    // RTLD_LOCAL: the library's own libarchive and symbols stay its own.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    bool missing = handle_ == nullptr;
    OpenArchive = Find<RAROpenArchiveFn>(handle_, "RAROpenArchive", MissingOpen, missing);
    OpenArchiveEx = Find<RAROpenArchiveExFn>(handle_, "RAROpenArchiveEx", MissingOpenEx, missing);
    CloseArchive = Find<RARCloseArchiveFn>(handle_, "RARCloseArchive", MissingClose, missing);
    ReadHeader = Find<RARReadHeaderFn>(handle_, "RARReadHeader", MissingReadHeader, missing);
    ReadHeaderEx = Find<RARReadHeaderExFn>(handle_, "RARReadHeaderEx", MissingReadHeaderEx, missing);
    ProcessFile = Find<RARProcessFileFn>(handle_, "RARProcessFile", MissingProcess, missing);
    SetCallback = Find<RARSetCallbackFn>(handle_, "RARSetCallback", MissingSetCallback, missing);
    present_ = !missing;
}

TRarLibrary::~TRarLibrary() {
    if (handle_) ::dlclose(handle_);
}

TRarLibrary& TRarLibrary::Shared() {
    // Constructed on the first call only; every later call returns the same object.
    static TRarLibrary lib;
    return lib;
}

TAceLibrary::TAceLibrary(const std::string& folder) {
    path_ = Slash(folder.empty() ? LibraryFolder() : folder) + kAceName;
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    InitDll = reinterpret_cast<ACEInitDllFn>(::dlsym(handle_, "ACEInitDll"));
    ReadArchiveData = reinterpret_cast<ACEReadArchiveDataFn>(::dlsym(handle_, "ACEReadArchiveData"));
    List = reinterpret_cast<ACEListFn>(::dlsym(handle_, "ACEList"));
    Test = reinterpret_cast<ACETestFn>(::dlsym(handle_, "ACETest"));
    Extract = reinterpret_cast<ACEExtractFn>(::dlsym(handle_, "ACEExtract"));
    // All or nothing: if any entry point is missing the library is closed again and handle_ is
    // cleared, which is exactly what Present() tests.
    if (!InitDll || !ReadArchiveData || !List || !Test || !Extract) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

TAceLibrary::~TAceLibrary() {
    if (handle_) ::dlclose(handle_);
}

}  // namespace kv
