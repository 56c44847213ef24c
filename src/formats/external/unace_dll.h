/* The interface of the ACE decoding library ("unacev2.so", beside the
 * program), shaped after the ACE vendor's published decoding library:
 * ACEInitDll once with the callbacks, then ACEList, ACETest or ACEExtract
 * per archive. Shared by the library and by TUnACE, which loads it by name
 * for each extraction.
 *
 * Callbacks answer ACE_CALLBACK_RETURN_OK (go on), _NO (skip this; no) or
 * _CANCEL (stop the operation).
 *
 * The library walks the archive in order. For every file it offers, the
 * state callback gets ACE_CALLBACK_STATE_STARTFILE (answer NO to pass the
 * file over; when extracting, FileData->DestinationFileName holds where the
 * library is about to write, and the host may put another path there),
 * then ACE_CALLBACK_STATE_PROGRESS for each decoded block (Addr, Size) and
 * finally ACE_CALLBACK_STATE_ENDCRCCHECK with CRCOk. A file that fails
 * (its data cannot be decoded, its output cannot be written) is reported
 * through the error callback (ACE_CALLBACK_ERROR_UNCOMPRESS,
 * ACE_CALLBACK_ERROR_WRITE, ACE_CALLBACK_ERROR_CREATE) and still ends with
 * ENDCRCCHECK, CRCOk false; what was written of it is removed.
 *
 * Requests: ACE_CALLBACK_REQUEST_CHANGEVOLUME (ArchiveData->ArchiveName, a
 * buffer of ACE_MAX_PATH bytes, holds the volume wanted; the host may change
 * it), ACE_CALLBACK_REQUEST_OVERWRITE (RealFile: the output exists),
 * ACE_CALLBACK_REQUEST_PASSWORD (ArchivedFile: an encrypted file and no
 * password; the host writes it to GlobalData->DecryptPassword, a buffer of
 * ACE_MAX_PASSWORD bytes).
 */
#ifndef KV_UNACE_DLL_H
#define KV_UNACE_DLL_H

#ifdef __cplusplus
extern "C" {
#endif

#define ACE_MAX_PATH 1024
#define ACE_MAX_PASSWORD 57

#define ACE_CALLBACK_RETURN_OK 0
#define ACE_CALLBACK_RETURN_NO 1
#define ACE_CALLBACK_RETURN_CANCEL 2

#define ACE_CALLBACK_TYPE_GLOBAL 0
#define ACE_CALLBACK_TYPE_ARCHIVE 1
#define ACE_CALLBACK_TYPE_ARCHIVEDFILE 2
#define ACE_CALLBACK_TYPE_REALFILE 3
#define ACE_CALLBACK_TYPE_PROGRESS 7
#define ACE_CALLBACK_TYPE_CRCCHECK 8

#define ACE_CALLBACK_OPERATION_LIST 0
#define ACE_CALLBACK_OPERATION_TEST 1
#define ACE_CALLBACK_OPERATION_EXTRACT 3

#define ACE_CALLBACK_STATE_STARTARCHIVE 0
#define ACE_CALLBACK_STATE_STARTFILE 1
#define ACE_CALLBACK_STATE_ENDNOCRCCHECK 2
#define ACE_CALLBACK_STATE_PROGRESS 3
#define ACE_CALLBACK_STATE_ENDCRCCHECK 4

/* Errors of the archive as a whole. */
#define ACE_CALLBACK_ERROR_MEMORY 100
#define ACE_CALLBACK_ERROR_OPENARCHIVE 101
#define ACE_CALLBACK_ERROR_READARCHIVE 102
#define ACE_CALLBACK_ERROR_ARCHIVEBROKEN 103
#define ACE_CALLBACK_ERROR_VOLUME 104
/* Errors of one archived file; the operation goes on with the next. */
#define ACE_CALLBACK_ERROR_UNCOMPRESS 281
#define ACE_CALLBACK_ERROR_WRITE 282
#define ACE_CALLBACK_ERROR_CREATE 320
#define ACE_CALLBACK_ERROR_METHOD 321

#define ACE_CALLBACK_REQUEST_CHANGEVOLUME 801
#define ACE_CALLBACK_REQUEST_OVERWRITE 832
#define ACE_CALLBACK_REQUEST_PASSWORD 835

#define ACE_ERROR_NOERROR 0
#define ACE_ERROR_MEM 1
#define ACE_ERROR_FILES 2
#define ACE_ERROR_FOUND 3
#define ACE_ERROR_FULL 4
#define ACE_ERROR_OPEN 5
#define ACE_ERROR_READ 6
#define ACE_ERROR_WRITE 7
#define ACE_ERROR_CLINE 8
#define ACE_ERROR_CRC 9
#define ACE_ERROR_OTHER 10
#define ACE_ERROR_EXISTS 11
#define ACE_ERROR_USER 255
#define ACE_ERROR_PARAM 256

#define ACE_ARCFLAG_VOLUME 0x0800
#define ACE_ARCFLAG_SOLID 0x8000

#define ACE_FILEFLAG_SPLITBEFORE 0x1000
#define ACE_FILEFLAG_SPLITAFTER 0x2000
#define ACE_FILEFLAG_PASSWORD 0x4000
#define ACE_FILEFLAG_SOLID 0x8000

struct sACEGlobalDataStruc;

typedef struct sACEArchiveDataStruc {
    char* ArchiveName;
    unsigned int Flags;
    unsigned int Host;
    unsigned int TimeCreated;
    unsigned int VolumeNumber;
    unsigned int Reserved[64];
} tACEArchiveDataStruc, *pACEArchiveDataStruc;

typedef struct sACEFileDataStruc {
    char* SourceFileName;
    char* DestinationFileName;
    unsigned int Flags;
    unsigned int CRC32;
    unsigned int Method;
    unsigned int Dictionary;
    unsigned long long CompressedSize;
    unsigned long long Size;
    unsigned int Time;
    unsigned int Attributes;
    unsigned int Reserved[64];
} tACEFileDataStruc, *pACEFileDataStruc;

typedef struct sACEProgressDataStruc {
    const char* Addr;
    unsigned int Size;
    unsigned long long TotalProcessedSize;
    unsigned long long TotalCompressedSize;
    unsigned long long TotalSize;
    unsigned long long FileProcessedSize;
    unsigned long long FileCompressedSize;
    unsigned long long FileSize;
} tACEProgressDataStruc, *pACEProgressDataStruc;

typedef struct sACECallbackGlobalStruc {
    unsigned int StructureType;
    unsigned int Code;
    unsigned int Operation;
    struct sACEGlobalDataStruc* GlobalData;
} tACECallbackGlobalStruc;

typedef struct sACECallbackArchiveStruc {
    unsigned int StructureType;
    unsigned int Code;
    unsigned int Operation;
    struct sACEGlobalDataStruc* GlobalData;
    pACEArchiveDataStruc ArchiveData;
} tACECallbackArchiveStruc;

typedef struct sACECallbackArchivedFileStruc {
    unsigned int StructureType;
    unsigned int Code;
    unsigned int Operation;
    struct sACEGlobalDataStruc* GlobalData;
    pACEArchiveDataStruc ArchiveData;
    pACEFileDataStruc FileData;
} tACECallbackArchivedFileStruc;

typedef struct sACECallbackRealFileStruc {
    unsigned int StructureType;
    unsigned int Code;
    unsigned int Operation;
    struct sACEGlobalDataStruc* GlobalData;
    pACEArchiveDataStruc ArchiveData;
    char* FileName;
} tACECallbackRealFileStruc;

typedef struct sACECallbackProgressStruc {
    unsigned int StructureType;
    unsigned int Code;
    unsigned int Operation;
    struct sACEGlobalDataStruc* GlobalData;
    pACEArchiveDataStruc ArchiveData;
    pACEFileDataStruc FileData;
    pACEProgressDataStruc ProgressData;
} tACECallbackProgressStruc;

typedef struct sACECallbackCRCCheckStruc {
    unsigned int StructureType;
    unsigned int Code;
    unsigned int Operation;
    struct sACEGlobalDataStruc* GlobalData;
    pACEArchiveDataStruc ArchiveData;
    pACEFileDataStruc FileData;
    int CRCOk;
} tACECallbackCRCCheckStruc;

typedef union sACEInfoCallbackProcStruc {
    unsigned int StructureType;
    tACECallbackGlobalStruc Global;
    tACECallbackArchiveStruc Archive;
    tACECallbackRealFileStruc RealFile;
} tACEInfoCallbackProcStruc, *pACEInfoCallbackProcStruc;

typedef union sACEErrorCallbackProcStruc {
    unsigned int StructureType;
    tACECallbackGlobalStruc Global;
    tACECallbackArchiveStruc Archive;
    tACECallbackArchivedFileStruc ArchivedFile;
    tACECallbackRealFileStruc RealFile;
} tACEErrorCallbackProcStruc, *pACEErrorCallbackProcStruc;

typedef union sACERequestCallbackProcStruc {
    unsigned int StructureType;
    tACECallbackGlobalStruc Global;
    tACECallbackArchiveStruc Archive;
    tACECallbackArchivedFileStruc ArchivedFile;
    tACECallbackRealFileStruc RealFile;
} tACERequestCallbackProcStruc, *pACERequestCallbackProcStruc;

typedef union sACEStateCallbackProcStruc {
    unsigned int StructureType;
    tACECallbackArchiveStruc Archive;
    tACECallbackArchivedFileStruc ArchivedFile;
    tACECallbackRealFileStruc RealFile;
    tACECallbackProgressStruc Progress;
    tACECallbackCRCCheckStruc CRCCheck;
} tACEStateCallbackProcStruc, *pACEStateCallbackProcStruc;

typedef struct sACEGlobalDataStruc {
    void* Obj; /* the host's own pointer, handed back unchanged */
    unsigned int MaxArchiveTestBytes;
    unsigned int MaxFileBufSize;
    unsigned int CommentBufSize;
    char* CommentBuf;
    unsigned int DecryptPasswordSize;
    char* DecryptPassword; /* written by the host on a password request */
    char* TempDir;
    int (*InfoCallbackProc)(pACEInfoCallbackProcStruc Info);
    int (*ErrorCallbackProc)(pACEErrorCallbackProcStruc Error);
    int (*RequestCallbackProc)(pACERequestCallbackProcStruc Request);
    int (*StateCallbackProc)(pACEStateCallbackProcStruc State);
    char Reserved[64];
} tACEGlobalDataStruc, *pACEGlobalDataStruc;

typedef struct sACEInitDllStruc {
    tACEGlobalDataStruc GlobalData;
    char Reserved[64];
} tACEInitDllStruc, *pACEInitDllStruc;

typedef struct sACEReadArchiveDataStruc {
    pACEArchiveDataStruc ArchiveData;
    char Reserved[64];
} tACEReadArchiveDataStruc, *pACEReadArchiveDataStruc;

typedef struct sACEFilesStruc {
    char* SourceDir;
    char* FileList;    /* masks, each followed by a carriage return */
    char* ExcludeList;
    int FullMatch;
    int RecurseSubDirs;
    char Reserved[60];
} tACEFilesStruc;

typedef struct sACEListStruc {
    tACEFilesStruc Files;
    char Reserved[64];
} tACEListStruc, *pACEListStruc;

typedef struct sACETestStruc {
    tACEFilesStruc Files;
    char* DecryptPassword;
    char Reserved[64];
} tACETestStruc, *pACETestStruc;

typedef struct sACEExtractStruc {
    tACEFilesStruc Files;
    char* DestinationDir;
    int ExcludePath;
    char* DecryptPassword;
    char Reserved[64];
} tACEExtractStruc, *pACEExtractStruc;

typedef int (*ACEInitDllFn)(pACEInitDllStruc DllData);
typedef int (*ACEReadArchiveDataFn)(const char* ArchiveName, pACEReadArchiveDataStruc ArchiveData);
typedef int (*ACEListFn)(const char* ArchiveName, pACEListStruc List);
typedef int (*ACETestFn)(const char* ArchiveName, pACETestStruc Test);
typedef int (*ACEExtractFn)(const char* ArchiveName, pACEExtractStruc Extract);

int ACEInitDll(pACEInitDllStruc DllData);
int ACEReadArchiveData(const char* ArchiveName, pACEReadArchiveDataStruc ArchiveData);
int ACEList(const char* ArchiveName, pACEListStruc List);
int ACETest(const char* ArchiveName, pACETestStruc Test);
int ACEExtract(const char* ArchiveName, pACEExtractStruc Extract);

#ifdef __cplusplus
}
#endif

#endif
