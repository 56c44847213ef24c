// TCustomCClass / TCompBase: the compression driver every writer shares.
// It scans the disk for FileSpec, decides per file what Switch means for it,
// merges the old archive's entries with the new files into a temporary
// archive and commits that archive over the real one at the end. The format
// (ZIP: zipwriter.h) supplies the hooks: reading the old directory, copying
// kept entries, compressing one file, writing the directory.
//
// Safety of the user's archive: the existing archive is only ever opened for
// reading. The new archive is an unnamed file (O_TMPFILE) that is linked
// next to the archive and renamed over it in one step once it is complete
// and flushed, so a crash, a kill or a full disk at any moment leaves either
// the old archive or the new one, and no temporary file.
//
// Stored names on Linux (StoredDirNames); there are no drive letters, so:
//   sdNone                  file name only
//   sdAbsolute              full path without the leading "/" (ZIP names are
//                           never absolute; readers would refuse or strip it)
//   sdAbsoluteNoDrv         the same
//   sdAbsoluteNoRoot        the same
//   sdRelative              path below the scanned mask's folder
//   sdRelativeStoreStart    path below the parent of the mask's folder
//   sdExplorer_*            path below DefaultDir (sdExplorer_Auto: the
//                           longest common folder of FileSpec)
// Names never contain "." or ".." parts; a name that would is stored
// without them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/archivelock.h"
#include "engine/component.h"
#include "engine/enums.h"
#include "engine/filescan.h"
#include "formats/zip/zip_directory.h"

namespace kv {

class TTempArchive;

// One item of the run's entry list: the old archive's entries first, then
// the new files, in that order.
struct TCompItem {
    enum Status : std::uint8_t { stWrite = 0, stKeep = 1, stDrop = 2, stRename = 3 };
    Status status = stWrite;
    bool fromArchive = false;  // an old entry (Old is valid)
    bool decided = false;      // the scan already settled this old entry
    std::string storedName;    // "/" separators, UTF-8
    std::string diskPath;      // source of a stWrite item
    bool isDir = false;
    std::uint32_t attr = 0;      // DOS attribute byte of the source
    std::uint32_t mode = 0;      // st_mode of the source
    std::uint32_t dosDate = 0;   // of the source
    std::int64_t mtime = 0;      // Unix seconds of the source
    std::uint64_t size = 0;      // of the source
    TEncryptionMethod encryption = emNone;
    bool encryptHeaders = false;
    // Old entry as read (central record preferred) and where it lies.
    zip::DirEntry Old;
    std::int64_t oldPos = -1;     // real position of its local header
    std::int64_t oldLength = 0;   // header + name + extra + data (+ descriptor)
    // The record written for it in the new archive (format-specific bytes).
    std::uint64_t newOffset = 0;
    std::string central;          // complete central record as the format builds it
};

class TCustomCClass : public TDuvAvimon {
public:
    TCustomCClass();
    ~TCustomCClass() override;

    // --- published properties (defaults as set on creation) ------------------
    TztvFileAttributes Attributes = TztvFileScan::kDefaultAttributes;
    TztvFileAttributes AttributesEx = 0;
    TDeleteOptions DeleteOptions = doAllowUndo;
    TCompressMethod CompressMethod = cmDeflate;
    TCompressionMethod CompressionMethod = cmTempFile;
    TDeflateType DeflateType = dtDeflateN;
    std::string DefaultDir;  // sdExplorer_* folder
    // The inherited EncryptionMethod is the writer's property (emNone; AES
    // values are written as emZIP_v2 by writers without AES, see
    // WritesAes), Password its password.
    bool EncryptHeaders = false;
    bool IncludeHiddenDirs = false;
    int LeaveSpaceOnFirstDisk = 0;
    TStoredDirNames StoredDirNames = sdRelative;
    bool StoreEmptySubDirs = false;
    std::vector<std::string> StoreFilesOfType;  // ".ZIP" ... (the 24 defaults)
    TSwitch Switch = swAdd;
    // swDelete: FileSpec holds entry names exactly as listed, each compared
    // byte for byte. A name holding "*" or "?" then removes only itself, and
    // "a.txt" leaves "A.txt" alone (the window deletes the rows selected).
    bool ExactNames = false;
    std::string TempDir;
    bool VerifyBeforeDelete = false;
    TOverwriteMode OverwriteMode = omOverwrite;
    // Another update of the same archive (this or another process) holds
    // its lock: wait for it (OnWaitForLock says so once), or fail at once
    // with 25235 when false. See archivelock.h.
    bool WaitForLock = true;
    std::function<void(TDuvAvimon* Sender, const std::string& ArchiveFile)> OnWaitForLock;
    // Lower-case extensions with the dot (".o") that are never stored.
    void SetExcludeExts(const std::vector<std::string>& exts);
    const std::vector<std::string>& ExcludeExts() const { return excludeExts_; }
    const std::string& DefaultExt() const { return defaultExt_; }
    // "." or empty restores the format's default; otherwise a leading "." is
    // added, the text cut to 4 characters and lower-cased; an ArchiveFile
    // without extension, or with the previous default, takes the new one.
    void SetDefaultExt(const std::string& ext);

    // Writers only record the name here (no type detection: that happens
    // when an existing archive is updated). A name without extension gets
    // DefaultExt.
    void SetArchiveFile(const std::string& name) override;

    // --- writer events --------------------------------------------------------
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, int Count, bool& Extract)> OnBegin;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool CRC_PASS)> OnEnd;
    std::function<void(TDuvAvimon* Sender, std::int64_t Offset, int Filenum)> OnRead;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool& WriteToFile)> OnNonWriteableArchive;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, int Count, int Total)> OnDeleteFile;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, std::string& NewFileName, bool& Rename)>
        OnRenameDupeFile;
    std::function<void(TDuvAvimon* Sender, const std::string& OldFileName, const std::string& NewFileName,
                       TDateTime OldFileDate, TDateTime NewFileDate, std::uint64_t OldFileSize,
                       std::uint64_t NewFileSize, std::uint32_t OldFileAttr, std::uint32_t NewFileAttr,
                       bool& Replace)>
        OnReplaceFile;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, int FilesCount, std::uint64_t FilesSize)>
        OnFileScanStatus;
    std::function<void(TDuvAvimon* Sender, const std::string& Directory)> OnRecurseDir;
    // Spanning over removable disks only; never raised on this platform.
    std::function<void(TDuvAvimon* Sender, const std::string& Drive, std::uint64_t RequiredSpace,
                       std::uint64_t FreeSpace, std::uint64_t TotalSpace, bool& Cancel)>
        OnClearDisk;
    std::function<void(TDuvAvimon* Sender, const std::string& VolumeName, bool& Cancel)> OnInsertDisk;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, TDateTime FileDate,
                       TOverwriteMode& OverwriteMode)>
        OnDiskSpanFileExists;
    std::function<void(TDuvAvimon* Sender, int ByFile, int ByArchive)> OnTmpFileProgress;
    std::function<void(TDuvAvimon* Sender, const std::string& ArchiveName, const std::string& TempFileName,
                       bool& Cancel)>
        OnTmpFileMoveBegin;
    std::function<void(TDuvAvimon* Sender)> OnTmpFileMoveEnd;

    // Performs Switch on ArchiveFile with the files of FileSpec. Returns the
    // number of entries added, refreshed, moved or deleted.
    int Compress();

    // swMove: how many sources the last run deleted (or moved to the
    // trash). A source that was kept is reported through OnError (25180).
    int SourcesDeleted() const { return sourcesDeleted_; }

    // The run's entry list (valid until the next run).
    const std::vector<TCompItem>& Items() const { return items_; }

protected:
    // --- hooks of the format -----------------------------------------------
    // Asked when a run starts, before anything is scanned, locked or
    // written; false ends it (the format reported why).
    virtual bool CanRun() { return true; }
    // Fills items_ from the old archive open in `in` (type detected). Returns
    // false when the archive cannot be read as this format (nothing is
    // written then).
    virtual bool ReadDirectory(TStream32& in) = 0;
    // Bytes in front of the first entry that belong to a self-extractor stub.
    virtual std::int64_t StubLength() { return 0; }
    virtual void CopyEntry(TStream32& in, TCompItem& item) = 0;
    virtual void CopyEntryWithNewName(TStream32& in, TCompItem& item) = 0;
    // Writes one file (or folder); false when it failed (reported).
    virtual bool CompressFile(TCompItem& item) = 0;
    virtual void WriteCentralDirectory() = 0;
    virtual void WriteEmptyArchive() = 0;
    // Types this writer updates in place; any other existing file at
    // ArchiveFile is refused (25244) and left alone.
    virtual bool FormatAccepts(TArcType t) const = 0;
    // Writers that encipher with AES themselves; for the others the AES
    // choices mean their traditional cipher.
    virtual bool WritesAes() const { return false; }
    // Formats that store symbolic links as links: the scan hands them links
    // to folders and dangling links too, which would otherwise be left out.
    virtual bool StoresLinks() { return false; }
    // swRead: the current-entry record of an old entry, just before OnRead
    // (here only FileName; a format may fill the rest from what it read).
    virtual void FillReadRecord(const TCompItem& item) { FileName = item.storedName; }

    // Look-ahead, for writers that prepare entries on other threads: the
    // driver calls AheadOf(i) just before it handles items_[i] (in order,
    // before OnBegin), and EndAhead once when the merge loop is left however
    // it is left (done, cancelled, a failed write); nothing prepared may
    // still run after EndAhead. Events, errors and every write of the
    // archive stay on the driver's thread.
    virtual void AheadOf(std::size_t index) {}
    virtual void EndAhead() noexcept {}

    // --- the output path -----------------------------------------------------
    // Every byte of the new archive goes through here, so a derived writer
    // can redirect it (OutPosition/OutSeek likewise).
    virtual void OutWrite(const void* data, std::size_t n);
    virtual std::int64_t OutPosition();
    virtual void OutSeek(std::int64_t pos);
    // Cuts the new archive back to pos (a failed entry).
    virtual void OutTruncate(std::int64_t pos);
    // The temporary archive's stream, with everything buffered written out.
    TStream32& Out();
    void FlushOut();

    // Commit: moves the finished temporary archive over ArchiveFile (or, in
    // a splitting writer, into volumes). Returns false when it failed or was
    // cancelled; the old archive is then untouched.
    virtual bool MoveTempFile();
    virtual void DoTmpFileMoveBegin(bool& cancel);
    virtual void DoTmpFileMoveEnd();
    virtual void DoTmpFileProgress(int byFile, int byArchive);
    TTempArchive* TempArchive() { return temp_.get(); }

    // --- helpers for the formats --------------------------------------------
    std::vector<TCompItem> items_;
    std::int64_t runArchiveSize_ = 0;  // of the existing archive (0: new)
    bool archiveExists_ = false;
    std::string archiveComment_;       // carried over / to be written
    bool commentChanged_ = false;
    std::int64_t bytesTotal_ = 0;      // progress: bytes of all files to write
    std::int64_t bytesDone_ = 0;
    void Progress(std::int64_t fileDone, std::int64_t fileSize);
    // OnBegin for a file; false when the handler skipped it.
    bool DoBegin(const std::string& name, int count);
    // DOS date-time of a new entry per DateAttribute.
    std::uint32_t EntryDosDate(const TCompItem& item) const;
    // Extension (with ".") of a name is in StoreFilesOfType.
    bool StoreOnly(const std::string& name) const;
    int addedCount_ = 0;

    // Comment operations: checks and a fresh temporary archive; the caller
    // writes it and commits with MoveTempFile.
    bool BeginRewrite();
    void DiscardTemp();
    // Takes the archive's update lock (reported on failure); released by
    // UnlockArchive or at the end of the run.
    bool LockArchive();
    void UnlockArchive() { lock_.Release(); }
    // Rebuilds the name index after items_ changed.
    void IndexItems();
    int FindItem(const std::string& storedName) const;

private:
    bool UpdateArchive();
    bool ReadRun();
    bool CheckWritable();
    void ScanFiles();
    bool AcceptFile(const TFileObject& f, const std::string& root);
    std::string StoredNameFor(const std::string& fullPath, const std::string& root) const;
    bool ExcludedBySpec(const std::string& fullPath, const std::string& stored, const std::string& root) const;
    bool MergeLoop(TStream32* in);
    void ReportAdded();
    void DeleteMovedSources();
    bool CreateTemp();

    std::unique_ptr<TTempArchive> temp_;
    TArchiveLock lock_;
    std::vector<std::string> excludeExts_;
    std::string defaultExt_ = ".zip";
    // Sources stored by swMove: deleted after the commit when the archive
    // holds them and they did not change meanwhile.
    struct TMovedSource {
        std::string diskPath;
        std::string storedName;
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };
    std::vector<TMovedSource> moved_;
    int sourcesDeleted_ = 0;
    std::string firstSpecDir_;
    std::string defaultDir_;          // resolved for this run
    std::unordered_map<std::string, int> index_;  // stored name (exact) -> item
    std::vector<std::uint8_t> outPending_;
    std::int64_t outPos_ = 0;
    int scannedFiles_ = 0;
    std::uint64_t archiveDev_ = 0, archiveIno_ = 0;
    static constexpr std::uint32_t kNewFileMode = 0xFFFFFFFFu;
    std::uint32_t archiveMode_ = kNewFileMode;
};

// Publishes the writer properties; base of every writer.
class TCompBase : public TCustomCClass {};

// Default StoreFilesOfType list.
const std::vector<std::string>& DefaultStoreFilesOfType();

}  // namespace kv
