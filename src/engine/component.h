// TDuvAvimon: what every archive component shares. The archive name and its
// detected type, the record describing the entry just read (handlers read it
// from Sender), run totals, masks, passwords, events, the cancel flag, the
// timer and error reporting.
//
// Events are std::function members; an empty one is "not assigned". Long
// loops call Pump (the window sets it to process its events; kvarc leaves it
// empty) and test the cancel flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/arctype.h"
#include "engine/detect.h"
#include "engine/enums.h"
#include "engine/timer.h"
#include "formats/zip/zip_records.h"

namespace kv {

class TStream32;

// Date-time as a day number: days since 1899-12-30, the fraction is the time
// of day (local time).
using TDateTime = double;

class TDuvAvimon {
public:
    TDuvAvimon();
    virtual ~TDuvAvimon();
    TDuvAvimon(const TDuvAvimon&) = delete;
    TDuvAvimon& operator=(const TDuvAvimon&) = delete;

    // --- archive name and type -------------------------------------------
    const std::string& ArchiveFile() const { return archiveFile_; }
    // Missing file: type atNA and the name is cleared. Otherwise the type is
    // detected from the content (an unreadable file gives atNA; a failure
    // inside the ZIP end-record search gives atUnsupported) and, for a valid
    // type, the volume state is set up from the name.
    virtual void SetArchiveFile(const std::string& name);
    TArcType ArcType() const { return arcType_; }
    // Readers re-detect from ArchiveFile whatever value is given
    // (atFileOpenErr when the file cannot be opened).
    virtual void SetArcType(TArcType value);

    virtual bool ArcTypeIsZipFamily(TArcType t) const { return kv::ArcTypeIsZipFamily(t); }

    // --- the current entry -----------------------------------------------
    std::string FileName;
    TDateTime FileDate = 0;
    std::uint32_t DosFileDate = 0;  // the raw value FileDate came from
    std::uint16_t VersionMadeBy = 0;
    std::uint16_t VersionNeeded = 0;
    std::uint32_t CRC = 0;
    bool Encrypted = false;
    std::uint64_t PackSize = 0;
    std::uint64_t UnpackSize = 0;
    int Ratio = 0;
    std::string MethodName;
    std::uint16_t MethodCode = 0;
    std::uint16_t InternalAttr = 0;
    std::uint32_t ExternalAttr = 0;
    std::string FileComment;
    std::string VolumeName;
    TEncryptionMethod EncryptionMethod = emNone;
    // Extra-field facts kept for EncryptionType().
    std::uint16_t LastExtraId = 0;
    std::uint16_t AesVendorVersion = 0;
    std::uint8_t AesStrength = 0;

    // --- run totals -------------------------------------------------------
    int NumFiles = 0;
    std::uint64_t TotalPackSize = 0;
    std::uint64_t TotalUnpackSize = 0;
    std::uint32_t MaxFileDate = 0;  // newest DOS date of the run

    // --- published properties shared by readers and writers ---------------
    bool TranslateOemChar = true;
    bool RecurseDirs = true;
    std::vector<std::string> FileSpec;
    std::vector<std::string> ExcludeSpec;
    std::string Password;
    std::vector<std::string> Passwords;
    int PasswordAttempts = 3;
    TDateAttribute DateAttribute = daFileDate;
    TCpuType CpuType = cptAuto;

    // --- detection results (set whenever the type is detected) ------------
    std::int64_t ArchiveStart = -1;   // first header, or the central directory for ZIP
    std::int64_t SfxAdjustment = 0;   // subtracted from every recorded local offset
    std::uint8_t HeaderState = 0;     // THeaderTypeState bits
    zip::EndRecord EndRecord;         // as read
    std::uint8_t FirstCentral[46] = {};
    std::uint32_t ArchiveFileDate = 0x00210020;
    std::int64_t FileSize = 0;

    // Volume state of multi-volume ARJ/ACE/JAR/RAR sets.
    char VolumeLetter = 0;
    int VolumeCounter = 0;

    // --- events ------------------------------------------------------------
    std::function<void(TDuvAvimon* Sender)> OnActivate;
    std::function<void(TDuvAvimon* Sender)> OnDeactivate;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, const std::string& ExtendedMsg,
                       const std::string& VolumeID, int ECode)>
        OnError;
    std::function<void(TDuvAvimon* Sender, float ElapsedTime)> OnElapsedTime;
    std::function<void(TDuvAvimon* Sender, int ByFile, int ByArchive)> OnProgress;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, std::string& Password, bool& TryAgain)>
        OnGetPassword;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName)> OnExcludeFile;
    std::function<void(TDuvAvimon* Sender, std::uint8_t HeadFlag, bool& Cancel)> OnCorruptZipHeader;
    std::function<void(TDuvAvimon* Sender, std::string& VolumeName, int VolumeID, bool FExists, bool& Cancel)>
        OnNextVolume;
    std::function<void(TDuvAvimon* Sender, bool& Cancel)> OnGetZipFirstDisk;
    std::function<void(TDuvAvimon* Sender, bool& Cancel)> OnGetZipLastDisk;
    std::function<void(TDuvAvimon* Sender, const std::string& VolumeName, bool& Cancel)> OnGetZipNextDisk;
    std::function<void(TDuvAvimon* Sender, bool& Abort)> OnDiskInDrvErr;
    std::function<void(TDuvAvimon* Sender, bool& Abort)> OnDiskWriteProtectErr;
    std::function<void(TDuvAvimon* Sender, const std::string& ArchiveName, TArcType ArcType)> OnChangeArchive;

    // Lets the front end process pending events inside long loops.
    std::function<void()> Pump;

    // Looks at the drive of an archive for the spanned/split decision;
    // empty: the real drive (ProbeDrive). Tests put a fake drive here.
    TDriveProbe DriveProbe;

    // --- cancellation and errors -------------------------------------------
    // Setting true also reports 25443 through OnError.
    virtual void SetCancel(bool value);
    virtual bool IsCancelled() const { return cancel_.load(std::memory_order_relaxed); }
    const std::atomic<bool>* CancelFlag() const { return &cancel_; }

    // Reports through OnError (25443 instead of any code once cancelled),
    // pausing the timer meanwhile.
    virtual void DoError(const std::string& fileName, const std::string& extendedMsg, int code,
                         const std::string& volumeID = "0");
    // Reports, then throws E_RAISE. A cancelled run is reported as 25443 and
    // NOT thrown: RaiseError then returns and the caller unwinds normally.
    void RaiseError(const std::string& fileName, const std::string& extendedMsg, int code);

    // --- helpers shared by the components ----------------------------------
    virtual TDateTime DosDateToDateTime(std::uint32_t dosDate) const;
    // Index into EncryptionTypeNames() for the current entry.
    int EncryptionType() const;
    // Volume letter and counter of ARJ/ACE/JAR/RAR sets from the archive
    // name (x.arj: 'a' and 1; x.rar: 'q' and 0; x.a01: 'a' and 2). Run by
    // SetArchiveFile for every valid type.
    void SetupVolumeState();

    TztvTimer Timer;

protected:
    // Runs type detection on an open stream and stores the results above.
    virtual TArcType DetectType(TStream32& stream);
    // Opens ArchiveFile and detects; openFailure is the type when it cannot
    // be opened.
    TArcType DetectFromFile(TArcType openFailure);
    void CallPump() {
        if (Pump) Pump();
    }
    // Calls a handler with the timer paused (dialog time is not counted).
    template <class F, class... Args>
    void CallPaused(F& handler, Args&&... args) {
        Timer.Pause();
        handler(this, std::forward<Args>(args)...);
        Timer.Resume();
    }

    std::string archiveFile_;
    TArcType arcType_ = atNA;
    std::atomic<bool> cancel_{false};
};

}  // namespace kv
