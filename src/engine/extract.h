// The extraction driver shared by every extractor (TCustomDClass / TUnBase).
//
// The driver owns a run: it resets the counters, opens the archive, raises
// OnActivate/OnDeactivate/OnElapsedTime, and hands the format body
// (ExtractArchive) the services every format needs: the per-entry decision
// (OnRenameFile, OnBegin, OnFileExists with ConfirmOverwrites and
// OverwriteMode), output creation, the data sink with CRC and progress, the
// CRC check with OnEnd (or 25151), dates and attributes, and the volume
// steps. Formats never open output files themselves: every path goes
// through BuildFileName and the output gate (pathgate.h), which keeps entry
// names inside the target folder.
//
// Output targets: files (Extract), one memory stream (ExtractToMemory), a
// test sink that only counts and checks (Test; TZipCheck), a search sink
// that hands each decoded block to the caller (Search; TZipSearch), and one
// file that receives every selected entry in turn (ExtractAppend).
//
// An entry either comes out whole or leaves nothing: the output is written
// under its name only after what was there is moved aside (pathgate.h), and
// EndEntry keeps it only for a complete, CRC-checked entry; a failed or
// cancelled entry's file is removed and the file it was to replace comes
// back (KeepBrokenFiles keeps it as NAME.broken instead). Failed entries
// never count: the count is the number of entries written whole. With the
// append and memory targets a failed entry's bytes are taken back too.
//
// Errors: 25192 empty archive name, 25235 archive or output cannot be
// opened, 25245 an entry name that would leave the target folder (entry
// skipped), 25270 a required handler missing, 25136 short write, 25160 disk
// full (ends the run after failing the entry), 25138 close failure (the
// entry fails), 25151 CRC mismatch without an OnEnd handler, 25443 after a
// cancel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/component.h"
#include "engine/pathgate.h"
#include "engine/stream32.h"

namespace kv {

enum TOutputTarget : std::uint8_t { otFile, otMemory, otStream, otBuffer, otTest, otSearch, otAppend };

// What the driver needs to know about an entry to finish its output.
struct TEntryMeta {
    std::string StoredName;        // as shown ("/" separators)
    std::uint32_t DosDate = 0;
    std::uint32_t ExternalAttr = 0;
    bool MadeOnUnix = false;       // the high 16 bits of ExternalAttr are a Unix mode
    std::uint64_t UnpackSize = 0;
    std::uint64_t PackSize = 0;
    // Formats that keep the exact time (tar, GZIP: seconds since 1970, UTC)
    // set it here; with DateAttribute daFileDate it is used instead of the
    // DOS date-time, which holds only even seconds.
    bool HasUnixTime = false;
    std::int64_t UnixTime = 0;
};

class TCustomDClass : public TDuvAvimon {
public:
    TCustomDClass();
    ~TCustomDClass() override;

    // Extracts the selected entries to files; returns how many were
    // extracted (folders created count too).
    int Extract();
    // Every selected entry's data, one after the other, into out.
    int ExtractToMemory(TDecompMemoryStream& out);
    // Decodes and checks every selected entry; nothing is written. OnEnd
    // gets the stored name and the result.
    virtual int Test();
    // Appends every selected entry's data to the file fileName (created
    // when missing).
    int ExtractAppend(const std::string& fileName);
    // The search target: every decoded block of every selected entry goes
    // to sink (in order, nothing is written). A false answer stops decoding
    // the entry, which then ends as not passed, with nothing reported for
    // the refused block itself.
    using TSearchSink = std::function<bool(const std::uint8_t* data, std::size_t size)>;
    int Search(TSearchSink sink);

    // --- published properties ------------------------------------------
    const std::string& ExtractDir() const { return extractDir_; }
    // A non-empty value gets a trailing "/"; empty becomes the folder of
    // ArchiveFile (or stays empty); "*" (write where the archive says) is
    // kept as it is.
    void SetExtractDir(const std::string& dir);
    bool ConfirmOverwrites = false;
    TOverwriteMode OverwriteMode = omOverwrite;
    bool UseStoredDirs = true;
    bool CreateStoredDirs = false;
    bool RestoreFileAttr = true;
    // A failed or cancelled file entry leaves what was written as
    // NAME.broken (NAME.broken-2 ... when taken) rather than nothing. It
    // still fails.
    bool KeepBrokenFiles = false;
    // Inside OnEnd of a failed entry: the path its output was kept under
    // (KeepBrokenFiles), else empty.
    const std::string& BrokenKeptAs() const { return keptAs_; }

    std::function<void(TDuvAvimon* Sender, const std::string& FileName, int Count, bool& Extract)> OnBegin;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool CRC_PASS)> OnEnd;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, std::string& NewFileName)> OnRenameFile;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, std::string& NewFileName,
                       TOverwriteMode& OverwriteMode)>
        OnFileExists;

    // Sets FileName to the output path of a stored name (folders separated
    // by "/" or "\"). False when the name is refused by the gate (it would
    // leave the target folder, or nothing is left of it); FileName is then
    // the stored name.
    virtual bool BuildFileName(const std::string& storedName);

    // Volume names of ARJ/ACE/JAR/RAR sets (x.arj, n = 1 gives x.a01).
    virtual std::string GetVolumeName(const std::string& current, int n) const;
    // The next-volume step: asks OnNextVolume until the named volume exists
    // (the handler may rename it). True when it exists; the volume counter
    // then goes up.
    bool NextVolumeStep(std::string& volumeName, int volumeNumber);

    TOutputTarget Target() const { return target_; }
    int FileCount() const { return count_; }

protected:
    // The format's extraction body.
    virtual void ExtractArchive() {}
    // Asked before a run touches anything (the archive, the target folder);
    // false ends the run at once, after the format reported why.
    virtual bool CanRun() { return true; }
    // Passed when not cancelled and the stored CRC equals the computed value
    // or its complement.
    virtual bool CheckCRC(std::uint32_t storedCrc);
    virtual bool CheckPassword() { return false; }

    // Opens the archive (or another volume) for reading; null on failure.
    std::unique_ptr<TFileStream32> OpenArchiveFile(const std::string& name);
    TStream32* Archive() { return archive_.get(); }
    void ReplaceArchive(std::unique_ptr<TFileStream32> s) { archive_ = std::move(s); }

    bool ToFiles() const { return target_ == otFile; }

    // Per-entry decision. Returns true when the entry is to be processed
    // (file entries accepted by it are counted).
    bool DecideEntry(bool isDirectory);
    // Creates a folder entry's folder (CreateStoredDirs), counting it.
    void MakeFolderEntry();
    // Creates the output of an accepted file entry; false after reporting
    // 25235 (the counter is taken back). The file is pending until EndEntry.
    bool OpenOutput(const TEntryMeta& meta);
    // The data sink: writes (or counts), updates the CRC and the progress.
    // False when the write failed (reported; the entry is over).
    bool Emit(const std::uint8_t* data, std::size_t size);
    // Flushes and closes the output, setting date and attributes. A failed
    // close fails the entry.
    void CloseOutput(const TEntryMeta& meta);
    // Closes the output after a failure, without date or attributes. The
    // file stays pending: EndEntry removes it (a run that ends first does).
    void AbandonOutput();
    // Finishes an entry: CRC check, then the pending output is kept (passed)
    // or removed (failed, forced to fail, or cancelled) and a counted entry
    // that failed is taken off the count; then OnEnd with the output path
    // (stored name when not extracting to files), or 25151 without a
    // handler. reportCrcError false: a decoder already reported why.
    void EndEntry(std::uint32_t storedCrc, bool forceFail = false, bool reportCrcError = true);
    // A refused or failed entry leaves the run's remaining bytes.
    void SkipProgress(std::uint64_t bytes);

    // The scan's bookkeeping of a selected entry: the archive's totals and
    // its newest date.
    void CountSelected(std::uint32_t dosDate, std::uint64_t packSize, std::uint64_t unpackSize);
    // Extracts the scanned entries in order, the run's total being their
    // unpacked size; stops once cancelled.
    template <class Entry, class Process>
    void ExtractListed(const std::vector<Entry>& list, Process&& process) {
        std::uint64_t total = 0;
        for (const auto& e : list) total += e.UnpackSize;
        SetRunTotal(total);
        for (const auto& e : list) {
            if (IsCancelled()) break;
            process(e);
            CallPump();
        }
    }
    // Names an entry's output (FileName) and asks whether it is wanted. True
    // when a file entry's data are to be extracted now; otherwise the entry
    // is over: its name refused by the gate (reported, a file failed),
    // passed over, or its folder made.
    bool BeginEntry(const std::string& storedName, bool isDir, std::uint64_t unpackSize, std::uint32_t storedCrc);
    // Ends a file entry whose data went through a decoder that returned rc:
    // a stop other than a cancel or a refused write is reported with why;
    // the output is closed; a failed decode fails the entry, else the CRC
    // decides.
    void EndDecodedEntry(int rc, const std::string& why, const TEntryMeta& meta, std::uint32_t storedCrc);
    // Reads up to n bytes of the open archive at pos, which moves on; sets
    // shortRead when the file ends (or a read fails) first.
    std::size_t ReadArchiveAt(std::uint8_t* buf, std::size_t n, std::int64_t& pos, bool& shortRead);
    void BeginEntryData(const TEntryMeta& meta);

    std::uint32_t RunCrc() const { return crc_; }
    void ResetCrc() { crc_ = 0; }
    void SetRunTotal(std::uint64_t total) {
        runTotal_ = total;
        runRemaining_ = total;
    }
    // Takes the entry being processed off the count (once, however often it
    // is called; EndEntry does it for every failed entry).
    void DecCount() {
        if (entryCounted_ && count_ > 0) --count_;
        entryCounted_ = false;
    }
    std::uint64_t WrittenThisEntry() const { return entryWritten_; }
    TOutputGate& Gate() { return gate_; }

    // While set, Emit collects the data here (up to captureLimit_ bytes,
    // more is a failed write) instead of writing it: link targets.
    std::string* capture_ = nullptr;
    std::size_t captureLimit_ = 0;

    int count_ = 0;
    std::unique_ptr<TFileStream32> archive_;
    int openVolume_ = 0;

private:
    int Run(TOutputTarget target);
    bool FlushOut();
    // The output gate's root from ExtractDir (the archive's folder when empty).
    void SetTargetRoot();
    void Progress();
    bool WriteAll(const std::uint8_t* p, std::size_t n);
    // Reports a failed write (disk full fails the entry and ends the run);
    // false.
    bool WriteFailed(int err);
    // A failed entry's output goes (or is kept as NAME.broken); append and
    // memory targets lose its bytes.
    void DropEntryOutput();
    // Large entries: the piece is copied and written on the write-behind
    // thread; a failure shows at the next piece or at the close.
    bool WriteBehindPiece(const std::uint8_t* p, std::size_t n);
    bool WaitWrite();
    int EntryDosDate(const TEntryMeta& meta) const;
    std::int64_t UnixTimeOf(std::uint32_t dosDate);

    std::string extractDir_;
    TOutputTarget target_ = otFile;
    TDecompMemoryStream* memory_ = nullptr;
    std::string appendName_;
    TSearchSink searchSink_;

    TOutputGate gate_;
    int outFd_ = -1;
    mode_t outMode_ = 0;  // permission bits of the open output file
    std::string outName_;
    TPendingFile pending_;        // the file entry being written
    bool entryCounted_ = false;   // DecideEntry counted the entry in hand
    std::int64_t entryStartOut_ = 0;  // append/memory: where its bytes began
    std::string keptAs_;
    std::vector<std::uint8_t> outBuf_;
    std::size_t outUsed_ = 0;
    struct WriteBehind;
    std::unique_ptr<WriteBehind> wb_;
    bool writeFailed_ = false;  // this entry's output lost a write

    std::uint32_t crc_ = 0;
    std::uint64_t runTotal_ = 0;
    std::uint64_t runRemaining_ = 0;
    std::uint64_t entryWritten_ = 0;
    std::uint64_t entrySize_ = 0;
    int lastByFile_ = -1;
    int lastByArchive_ = -1;
    std::unordered_map<std::uint32_t, std::int64_t> dateCache_;
};

// Publishes ExcludeSpec and OnExcludeFile (both live in TDuvAvimon here);
// the base of every extractor.
class TUnBase : public TCustomDClass {};

}  // namespace kv
