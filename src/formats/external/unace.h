// TUnACE: ACE extraction (ACE, and ACE behind a self-extractor stub)
// through the decoder library "unacev2.so" (library_loader.h), loaded for
// each run and freed at its end.
//
// As with RAR, the library writes nothing of ours: the run lists the
// archive through the library for the totals, then tests it, and every
// block the library decodes for a selected file (state callback, progress)
// goes through the driver's sink, so outputs are built by the gate and
// replace an existing file only once whole and checked. Folders are made
// from the library's folder entries (CreateStoredDirs). Volumes (x.ace,
// x.c00 ...) are asked for through the request callback and the driver's
// next-volume step.
//
// Errors: 25103 without the library (or when it cannot be initialised),
// nothing touched; 25326 for a file the library cannot decode (ACE 2.0
// data in a filtered mode; enciphered files, failed before anything is
// created);
// 25153 for damaged data; 25151 for a CRC mismatch without OnEnd; 25245 for
// a name that would leave the target folder; 25235, 25236, 25114 for an
// archive that cannot be opened, read or walked; 25192 for a missing volume.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/extract.h"
#include "engine/oem.h"
#include "engine/wildcard.h"
#include "formats/external/unace_dll.h"

namespace kv {

class TAceLibrary;

class TUnACE : public TUnBase {
public:
    TUnACE();
    ~TUnACE() override;

    // Where the library is looked for (LibraryFolder() when empty).
    std::string LibraryDir;

protected:
    bool CanRun() override;
    void ExtractArchive() override;

private:
    static int InfoThunk(pACEInfoCallbackProcStruc info);
    static int ErrorThunk(pACEErrorCallbackProcStruc error);
    static int RequestThunk(pACERequestCallbackProcStruc request);
    static int StateThunk(pACEStateCallbackProcStruc state);
    int HandleError(pACEErrorCallbackProcStruc error);
    int HandleRequest(pACERequestCallbackProcStruc request);
    int HandleState(pACEStateCallbackProcStruc state);
    int StartFile(const tACEFileDataStruc& d, unsigned operation);
    void EndFile(const tACEFileDataStruc& d, bool crcOk);
    std::string NameOf(const char* stored) const;

    std::unique_ptr<TAceLibrary> lib_;
    TEntrySelector selector_;
    OemCodePage cp_ = OemCodePage::Cp437;
    TEntryMeta meta_;
    bool current_ = false;       // a file of ours is being decoded
    bool sinkFailed_ = false;
    bool reported_ = false;      // its failure was reported already
    bool fatal_ = false;
    bool listing_ = false;       // the totals pass
};

}  // namespace kv
