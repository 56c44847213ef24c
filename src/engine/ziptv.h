// TZipTV: the directory reader. Lists the entries of any detected archive
// one by one: for each entry it fills the current-entry record and raises
// OnReadBegin, OnRead, OnReadEnd; OnTotals closes the list.
//
// The walk is one loop for every format. A format takes part through a
// THeaderReader (set-up, then read-and-process one header at a time); the
// ZIP family is read from its central directory, or from its local headers
// when the directory is damaged. A UU-encoded file is one entry (its
// family's reader). Formats without a header reader list nothing (and report
// no error).
//
// Only entries selected by FileSpec (and not by ExcludeSpec) are listed; as
// for every component an empty FileSpec selects nothing, so front ends set
// {"*"} to list everything. ZIP folder entries appear only with
// ShowEmptyDirs. Names use "/" and folders end with "/".
//
// Errors (all through OnError, Activate then returns false):
//   25192 ArchiveFile empty or missing; 25270 "OnRead" not assigned;
//   25235 archive cannot be opened; 25270 "OnCorruptZipHeader" when a ZIP
//   directory is damaged and nobody handles that (local headers are walked);
//   25236 a read error of the archive; 25443 when cancelled (reported once,
//   by SetCancel). A header with a wrong signature just ends the walk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/component.h"
#include "engine/wildcard.h"

namespace kv {

class TZipTV;

// Serves byte ranges of the archive out of one large buffer, so a directory
// walk costs one read call per buffer, not one per record.
class TReadWindow {
public:
    TReadWindow(TStream32& stream, std::int64_t fileSize, std::size_t chunk);
    // Pointer to len bytes at pos, valid until the next call; null when the
    // range runs past the end of the file.
    const std::uint8_t* Get(std::int64_t pos, std::size_t len);
    std::int64_t FileSize() const { return fileSize_; }

private:
    TStream32& stream_;
    std::int64_t fileSize_;
    std::size_t chunk_;
    std::vector<std::uint8_t> buf_;
    std::int64_t bufPos_ = 0;
    std::size_t bufLen_ = 0;
};

// State of one listing run shared between the loop and a header reader.
struct TListContext {
    TZipTV& Reader;
    TReadWindow& Window;
    std::int64_t FileSize;
    std::int64_t NextHeader = 0;     // position of the next header
    std::size_t HeaderLength = 0;    // fixed header length of the format; 0 ends the walk
    // The archive itself, for readers that walk it on their own terms (the
    // ZIP family reads its whole directory in one step).
    TStream32* Stream = nullptr;
};

// One format's part of the listing loop.
class THeaderReader {
public:
    virtual ~THeaderReader() = default;
    // Chooses the walk and sets ctx.NextHeader and ctx.HeaderLength; false:
    // nothing to list.
    virtual bool SetUp(TListContext& ctx) = 0;
    // Parses the header (ctx.HeaderLength bytes read at ctx.NextHeader),
    // reports its entry through TZipTV::ReportEntry and advances
    // ctx.NextHeader. False ends the walk.
    virtual bool Process(TListContext& ctx, const std::uint8_t* header) = 0;
};

class TZipTV : public TDuvAvimon {
public:
    TZipTV();
    ~TZipTV() override;

    // Lists ArchiveFile. False when a listing is already running, when the
    // run could not start or when an error was reported during it.
    bool Activate();
    bool Active() const { return active_; }

    // --- events -------------------------------------------------------------
    std::function<void(TDuvAvimon* Sender, std::int64_t Offset, int Filenum)> OnRead;
    std::function<void(TDuvAvimon* Sender)> OnReadBegin;
    std::function<void(TDuvAvimon* Sender)> OnReadEnd;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName)> OnReadFile;
    std::function<void(TDuvAvimon* Sender, std::uint64_t UnpackSize, std::uint64_t PackSize, int Ratio, int NumFiles)>
        OnTotals;

    // --- properties -----------------------------------------------------------
    bool ShowEmptyDirs = false;
    int ZipCmntBufSize() const { return zipCmntBufSize_; }
    // Clamped to 2000..32767.
    void SetZipCmntBufSize(int value);

    // --- for header readers ---------------------------------------------------
    // Reports the entry whose record was just filled (FileName and the rest):
    // pumps, then applies the selection rule; a selected entry gets a
    // trailing "/" when isDirectory, is counted in the totals and raised as
    // OnReadBegin/OnRead/OnReadEnd. False when the run was cancelled.
    bool ReportEntry(std::int64_t offset, bool isDirectory);

    // Marks the run as failed, then reports as every component does.
    void DoError(const std::string& fileName, const std::string& extendedMsg, int code,
                 const std::string& volumeID = "0") override;
    // Reports through OnError without failing the listing: what was listed
    // is right, but something about the archive is wrong (damaged records
    // that were passed over, entries that will not be extracted).
    void Warn(const std::string& fileName, const std::string& extendedMsg, int code);

private:
    bool Run();

    bool active_ = false;
    bool errorSeen_ = false;
    int zipCmntBufSize_ = 32000;
    TEntrySelector selector_;
};

}  // namespace kv
