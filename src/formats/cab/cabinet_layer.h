// The cabinet layer: the one place that reads and writes cabinet data.
//
// It has the shape of the system cabinet library the program was first
// written against: a decompression context (FDI) that tests a file for being
// a cabinet and copies its files out through notifications, and a
// compression context (FCI) that adds files with a compression code and
// flushes the cabinet. Every file it touches is opened, read, written and
// closed through the caller's callbacks, so the caller decides where bytes
// come from and go to (TUnCab routes output through the extraction
// driver's gate, TMakeCab writes into the driver's temporary archive).
//
// Stored and MSZIP folders that lie within one cabinet are decoded here
// (folder_decoder.h); LZX, Quantum and folders that span cabinets by
// libmspack, which also opens every cabinet and joins sets. Encoding is
// ours: stored and MSZIP folders (Deflate per 32 KiB block with zlib,
// block checksums filled). A request for LZX or Quantum is written as MSZIP;
// FciAddResult says which method a file really got.
//
// Without libmspack in the build, Available() is false; the contexts are
// still created but every copy fails, and callers report the missing
// library without touching the disk.
#pragma once

#include <cstdint>
#include <string>

namespace kv::cabinet {

using Handle = std::intptr_t;  // -1: failure
constexpr Handle kBadHandle = -1;

// True when the decoder library is in the build (and not switched off for a test).
bool Available();
// Tests only: pretend the library is missing (false) or present again.
void SetAvailableForTesting(bool available);

// Flags of the open callbacks (the C runtime's values, as the interface has them).
enum : int {
    kOpenRead = 0x0000,
    kOpenWrite = 0x0001,
    kOpenReadWrite = 0x0002,
    kOpenCreate = 0x0100,
    kOpenTruncate = 0x0200,
    kOpenExclusive = 0x0400,
    kOpenBinary = 0x8000,
};
enum : int { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };

// Error record filled by both contexts.
struct ERF {
    int erfOper = 0;  // FDIERROR / FCIERR value
    int erfType = 0;  // the decoder's own error number, when there is one
    bool fError = false;
};

// ---------------------------------------------------------------------------
// Decompression
// ---------------------------------------------------------------------------

enum FDIERROR : int {
    FDIERROR_NONE,
    FDIERROR_CABINET_NOT_FOUND,
    FDIERROR_NOT_A_CABINET,
    FDIERROR_UNKNOWN_CABINET_VERSION,
    FDIERROR_CORRUPT_CABINET,
    FDIERROR_ALLOC_FAIL,
    FDIERROR_BAD_COMPR_TYPE,
    FDIERROR_MDI_FAIL,
    FDIERROR_TARGET_FILE,
    FDIERROR_RESERVE_MISMATCH,
    FDIERROR_WRONG_CABINET,
    FDIERROR_USER_ABORT,
};

enum FDINOTIFICATIONTYPE : int {
    fdintCABINET_INFO,
    fdintPARTIAL_FILE,
    fdintCOPY_FILE,
    fdintCLOSE_FILE_INFO,
    fdintNEXT_CABINET,
    fdintENUMERATE,
};

constexpr std::size_t kNameBuffer = 256;

struct FDINOTIFICATION {
    long cb = 0;                  // COPY_FILE: size; CLOSE_FILE_INFO: 1 = run after extraction
    const char* psz1 = nullptr;   // file name, or the next cabinet's name
    const char* psz2 = nullptr;   // the next cabinet's disk name
    const char* psz3 = nullptr;   // cabinet path
    void* pv = nullptr;           // the caller's value given to FDICopy
    Handle hf = 0;                // CLOSE_FILE_INFO: the handle COPY_FILE answered
    std::uint16_t date = 0, time = 0, attribs = 0;
    std::uint16_t setID = 0, iCabinet = 0, iFolder = 0;
    int fdie = FDIERROR_NONE;     // NEXT_CABINET: why it is asked again
    // CLOSE_FILE_INFO: the file decoded without a checksum or decoder
    // error, and every write was taken.
    bool decodedOk = false;
    // NEXT_CABINET: the handler may change the name and the path (each at
    // most kNameBuffer - 1 bytes).
    char* nextName = nullptr;
    char* nextPath = nullptr;
};

struct FDICABINETINFO {
    long cbCabinet = 0;
    std::uint16_t cFolders = 0, cFiles = 0, setID = 0, iCabinet = 0;
    bool fReserve = false, hasprev = false, hasnext = false;
    std::int64_t base = 0;  // where the cabinet starts in the file (behind a stub)
};

using PFNALLOC = void* (*)(std::uint32_t cb);
using PFNFREE = void (*)(void* p);
using PFNOPEN = Handle (*)(const char* name, int oflag, int pmode);
using PFNREAD = std::uint32_t (*)(Handle hf, void* pv, std::uint32_t cb);
using PFNWRITE = std::uint32_t (*)(Handle hf, const void* pv, std::uint32_t cb);
using PFNCLOSE = int (*)(Handle hf);
using PFNSEEK = long (*)(Handle hf, long dist, int seektype);
// COPY_FILE: 0 skip, -1 abort, else the output handle. Others: 0 (or
// true) to go on, -1 to abort.
using PFNFDINOTIFY = Handle (*)(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n);

struct FdiContext;
using HFDI = FdiContext*;

// cpuType: the component's CpuType less one (-1 automatic); kept, unused.
HFDI FDICreate(PFNALLOC alloc, PFNFREE free, PFNOPEN open, PFNREAD read, PFNWRITE write, PFNCLOSE close,
               PFNSEEK seek, int cpuType, ERF* perf);
// The file open as hf holds a cabinet (at its start, or behind a stub).
bool FDIIsCabinet(HFDI ctx, Handle hf, FDICABINETINFO* info);
// Copies out the files of path + cabinet. The files of a set continue into
// the next cabinet through NEXT_CABINET; a later FDICopy of that cabinet
// reports what was already copied as PARTIAL_FILE. False: erf says why.
bool FDICopy(HFDI ctx, const char* cabinet, const char* path, int flags, PFNFDINOTIFY notify, void* decrypt,
             void* pvUser);
bool FDIDestroy(HFDI ctx);
// Forgets the set joined so far and closes every file the context holds
// (the end of a run); the context stays usable.
void FDICloseSet(HFDI ctx);

// ---------------------------------------------------------------------------
// Compression
// ---------------------------------------------------------------------------

enum FCIERROR : int {
    FCIERR_NONE,
    FCIERR_OPEN_SRC,
    FCIERR_READ_SRC,
    FCIERR_ALLOC_FAIL,
    FCIERR_TEMP_FILE,
    FCIERR_BAD_COMPR_TYPE,
    FCIERR_CAB_FILE,
    FCIERR_USER_ABORT,
    FCIERR_MCI_FAIL,
    FCIERR_CAB_FORMAT_LIMIT,
};

enum : int { statusFile = 0, statusFolder = 1, statusCabinet = 2 };

struct CCAB {
    std::uint32_t cb = 0x7FFFFFFF;                 // largest cabinet
    std::uint32_t cbFolderThresh = 0x7FFFFFFF;     // start a new folder past this many compressed bytes
    std::uint32_t cbReserveCFHeader = 0, cbReserveCFFolder = 0, cbReserveCFData = 0;
    int iCab = 0, iDisk = 0;
    bool fFailOnIncompressible = true;
    std::uint16_t setID = 0;
    std::string szDisk, szCab, szCabPath;          // szCabPath ends with '/'
    int mszipLevel = 6;                            // Deflate level of MSZIP blocks (1..12)
};

using PFNFCIFILEPLACED = int (*)(CCAB* ccab, const char* file, long cbFile, bool continuation, void* pv);
using PFNFCIALLOC = void* (*)(std::uint32_t cb);
using PFNFCIFREE = void (*)(void* p);
using PFNFCIOPEN = Handle (*)(const char* name, int oflag, int pmode, int* err, void* pv);
using PFNFCIREAD = std::uint32_t (*)(Handle hf, void* mem, std::uint32_t cb, int* err, void* pv);
using PFNFCIWRITE = std::uint32_t (*)(Handle hf, const void* mem, std::uint32_t cb, int* err, void* pv);
using PFNFCICLOSE = int (*)(Handle hf, int* err, void* pv);
using PFNFCISEEK = long (*)(Handle hf, long dist, int seektype, int* err, void* pv);
using PFNFCIDELETE = int (*)(const char* name, int* err, void* pv);
using PFNFCIGETTEMPFILE = bool (*)(char* tempName, int cbTempName, void* pv);
using PFNFCIGETNEXTCABINET = bool (*)(CCAB* ccab, std::uint32_t cbPrevCab, void* pv);
using PFNFCISTATUS = long (*)(unsigned typeStatus, std::uint32_t cb1, std::uint32_t cb2, void* pv);
using PFNFCIGETOPENINFO = Handle (*)(const char* name, std::uint16_t* date, std::uint16_t* time,
                                     std::uint16_t* attribs, int* err, void* pv);

struct FciContext;
using HFCI = FciContext*;

HFCI FCICreate(ERF* perf, PFNFCIFILEPLACED filePlaced, PFNFCIALLOC alloc, PFNFCIFREE free, PFNFCIOPEN open,
               PFNFCIREAD read, PFNFCIWRITE write, PFNFCICLOSE close, PFNFCISEEK seek, PFNFCIDELETE del,
               PFNFCIGETTEMPFILE tempFile, const CCAB* ccab, void* pv);
// Adds the file source as stored name (a name with bytes of 0x80 and more
// is marked UTF-8). typeCompress: the low four bits choose stored (0) or a
// compressed folder (MSZIP for 1, 2 and 3).
bool FCIAddFile(HFCI ctx, const char* source, const char* storedName, bool execute,
                PFNFCIGETNEXTCABINET getNext, PFNFCISTATUS status, PFNFCIGETOPENINFO openInfo,
                std::uint16_t typeCompress);
bool FCIFlushFolder(HFCI ctx, PFNFCIGETNEXTCABINET getNext, PFNFCISTATUS status);
// Writes the cabinet (header, folders, files, data) through the callbacks.
bool FCIFlushCabinet(HFCI ctx, bool getNextCab, PFNFCIGETNEXTCABINET getNext, PFNFCISTATUS status);
bool FCIDestroy(HFCI ctx);

// Bytes the cabinet would take if it were flushed now.
std::uint64_t FCIEstimatedSize(HFCI ctx);

}  // namespace kv::cabinet
