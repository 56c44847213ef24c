// Finding and loading the two decoder libraries of this project by name:
// "unrar3.so" (RAR, through libarchive) and "unacev2.so" (ACE, our own
// decoder). They are looked for in the program folder (the folder of the
// running executable), or only in $KESTROVA_LIBDIR when that is set, and
// loaded with dlopen. A build or an install without them still lists RAR
// and ACE archives; extraction then reports the missing library.
//
// RAR: loaded once per process, on first use (the program asks when it
// starts), never unloaded. Every entry point is looked up by name; one that
// is missing is replaced by a local function that fails (the open calls
// answer 15, the header reads 12, processing 13, closing 0, setting the
// callback does nothing) and the library counts as absent.
//
// ACE: loaded for each extraction and freed at its end (TAceLibrary's
// life); it is used only when all five entry points are there.
#pragma once

#include <string>

#include "formats/external/unace_dll.h"
#include "formats/external/unrar_dll.h"

namespace kv {

// The folder the libraries are looked for in: $KESTROVA_LIBDIR when set,
// else the program folder. With a trailing "/".
std::string LibraryFolder();

class TRarLibrary {
public:
    // Loads "unrar3.so" from folder (LibraryFolder() when empty).
    explicit TRarLibrary(const std::string& folder = {});
    ~TRarLibrary();
    TRarLibrary(const TRarLibrary&) = delete;
    TRarLibrary& operator=(const TRarLibrary&) = delete;

    // The process's library, loaded the first time it is asked for.
    static TRarLibrary& Shared();

    bool Present() const { return present_; }
    const std::string& Path() const { return path_; }

    RAROpenArchiveFn OpenArchive;
    RAROpenArchiveExFn OpenArchiveEx;
    RARCloseArchiveFn CloseArchive;
    RARReadHeaderFn ReadHeader;
    RARReadHeaderExFn ReadHeaderEx;
    RARProcessFileFn ProcessFile;
    RARSetCallbackFn SetCallback;

private:
    void* handle_ = nullptr;
    bool present_ = false;
    std::string path_;
};

class TAceLibrary {
public:
    // Loads "unacev2.so" from folder (LibraryFolder() when empty); Present()
    // only when all five entry points were found (otherwise it is freed at
    // once).
    explicit TAceLibrary(const std::string& folder = {});
    ~TAceLibrary();
    TAceLibrary(const TAceLibrary&) = delete;
    TAceLibrary& operator=(const TAceLibrary&) = delete;

    bool Present() const { return handle_ != nullptr; }
    const std::string& Path() const { return path_; }

    ACEInitDllFn InitDll = nullptr;
    ACEReadArchiveDataFn ReadArchiveData = nullptr;
    ACEListFn List = nullptr;
    ACETestFn Test = nullptr;
    ACEExtractFn Extract = nullptr;

private:
    void* handle_ = nullptr;
    std::string path_;
};

}  // namespace kv
