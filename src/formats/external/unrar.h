// TUnRar: RAR extraction (RAR, and RAR behind a self-extractor stub)
// through the decoder library "unrar3.so" (library_loader.h).
//
// The library never writes a file of ours: every selected entry is decoded
// with its test operation, and its data blocks (callback message 1) go
// through the driver's sink, so each output is built by the gate, written
// beside an existing file and put in its place only once its CRC checked.
// The process's current folder is never changed.
//
// The run: a listing pass through the library sums the selected entries
// for the progress and the totals (a split file counts once), then the
// extraction pass takes the headers in order. A folder entry is made
// through the gate; a selected file is decided (OnBegin, OnFileExists ...),
// then decoded; a file that is not selected, or rejected, is passed over
// (the library keeps solid data in step). Volumes are found through
// callback message 0 and the driver's next-volume step (OnNextVolume).
// Links: symbolic links (RAR 4 Unix links, whose data are the target, and
// RAR 5 redirections) are made only where the gate allows; RAR 5 hard
// links and file copies become a copy of the file extracted before in the
// same run.
//
// Errors: 25260 without the library (nothing is touched); the library's
// results as (10) 25172, (11) 25253, (12) 25116, (13, 14) 25244, (15)
// 25235, (16, 19) 25136, (17) 25138, (18) 25236, (21) 25135, (22, 24) 26517.
// An entry the library cannot decode (encrypted data, an old method) is
// failed with the reason and the run goes on; a failed open, a missing
// volume and a full disk end it. 25151 for a CRC mismatch without OnEnd;
// 25245 for a name or link that would leave the target folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "engine/extract.h"
#include "engine/wildcard.h"

struct RARHeaderDataEx;

namespace kv {

class TRarLibrary;

class TUnRar : public TUnBase {
public:
    TUnRar();
    ~TUnRar() override;

    // The library used (the process's shared one when not set): tests hand
    // in one loaded from elsewhere.
    void SetLibrary(TRarLibrary* lib) { lib_ = lib; }

protected:
    bool CanRun() override;
    void ExtractArchive() override;
    bool CheckCRC(std::uint32_t storedCrc) override;

private:
    static int Callback(unsigned msg, long user, long p1, long p2);
    int OnCallback(unsigned msg, long p1, long p2);
    TRarLibrary& Lib();
    void ScanTotals();
    // False when the run must end.
    bool ProcessEntry(void* handle, const RARHeaderDataEx& d, const std::string& redirect);
    bool CopyEarlier(const std::string& target);
    // Reports a library result; true when the run can go on.
    bool ReportResult(const std::string& name, int rc);

    TRarLibrary* lib_ = nullptr;
    TEntrySelector selector_;
    bool listing_ = false;       // the totals pass: volumes are not asked for
    bool emitting_ = false;      // data blocks go to the sink
    bool sinkFailed_ = false;
    bool fatal_ = false;
    bool volumeRefused_ = false;
    bool entryHasCrc_ = true;
    bool entryOk_ = false;       // for entries without a CRC-32: the library's word
    std::string entryName_;
    std::map<std::string, std::string> written_;  // clean stored name -> output path
};

}  // namespace kv
