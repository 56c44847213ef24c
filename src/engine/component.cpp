#include "engine/component.h"

#include <sys/stat.h>

#include <exception>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/stream32.h"

namespace kv {

TDuvAvimon::TDuvAvimon() = default;
TDuvAvimon::~TDuvAvimon() = default;

TArcType TDuvAvimon::DetectType(TStream32& stream) { return DetectArchiveType(stream, archiveFile_, *this, DriveProbe); }

TArcType TDuvAvimon::DetectFromFile(TArcType openFailure) {
    try {
        TFileStream32 stream(archiveFile_, fmOpenRead | fmShareDenyNone);
        try {
            return DetectType(stream);
        } catch (const std::exception&) {
            // A broken ZIP directory can throw from deep inside the end
            // record search; the file is there but not usable.
            return atUnsupported;
        }
    } catch (const EStreamError&) {
        return openFailure;
    }
}

void TDuvAvimon::SetArchiveFile(const std::string& name) {
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0) {
        archiveFile_.clear();
        arcType_ = atNA;
        return;
    }
    archiveFile_ = name;
    // Only regular files are archives: opening a FIFO would wait for a
    // writer forever, and devices are not something to scan.
    arcType_ = S_ISREG(st.st_mode) ? DetectFromFile(atNA) : atNA;
    if (ArcTypeIsValid(arcType_)) SetupVolumeState();
}

void TDuvAvimon::SetArcType(TArcType) {
    if (archiveFile_.empty()) return;
    struct stat st {};
    if (::stat(archiveFile_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        arcType_ = atFileOpenErr;
        return;
    }
    arcType_ = DetectFromFile(atFileOpenErr);
}

void TDuvAvimon::SetCancel(bool value) {
    cancel_.store(value, std::memory_order_relaxed);
    if (value) DoError(FileName, "", E_USERCANCEL);
}

void TDuvAvimon::DoError(const std::string& fileName, const std::string& extendedMsg, int code,
                         const std::string& volumeID) {
    Timer.Pause();
    if (IsCancelled()) code = E_USERCANCEL;
    if (OnError) {
        try {
            OnError(this, fileName, extendedMsg, volumeID.empty() ? std::string("0") : volumeID, code);
        } catch (...) {
            Timer.Resume();
            throw;
        }
    }
    Timer.Resume();
}

void TDuvAvimon::RaiseError(const std::string& fileName, const std::string& extendedMsg, int code) {
    DoError(fileName, extendedMsg, code);
    if (!IsCancelled()) throw E_RAISE(code);
}

TDateTime TDuvAvimon::DosDateToDateTime(std::uint32_t dosDate) const { return kv::DosDateToDateTime(dosDate); }

int TDuvAvimon::EncryptionType() const {
    return EncryptionTypeOf(Encrypted, LastExtraId, AesVendorVersion, AesStrength);
}

void TDuvAvimon::SetupVolumeState() {
    VolumeCounter = 0;
    std::string fallback;
    switch (arcType_) {
        case atAce: VolumeLetter = 'C'; fallback = "Ace"; break;
        case atArj: VolumeLetter = 'a'; fallback = "Arj"; break;
        case atJar:
        case atJarExe: VolumeLetter = 'j'; fallback = "Jar"; break;
        case atRar:
        case atRarExe: VolumeLetter = 'q'; fallback = "Rar"; break;
        default: return;
    }
    const auto slash = archiveFile_.find_last_of('/');
    const auto dot = archiveFile_.find_last_of('.');
    std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                          ? std::string()
                          : archiveFile_.substr(dot + 1);
    if (ext.empty()) ext = fallback;

    // The trailing digits of the extension number the volume: x.a01 is the
    // second volume of x.arj ('a' is kept as the letter of its set).
    int counter = -1;
    for (std::size_t i = ext.size(); i-- > 0;) {
        if (ext[i] < '0' || ext[i] > '9') break;
        if (ext.size() - i > 9) break;  // more digits than a volume number can have
        counter = std::stoi(ext.substr(i));
        if (i == ext.size() - 1) VolumeLetter = ext[0];
    }
    if (counter < 0)
        VolumeCounter = arcType_ == atArj ? 1 : 0;
    else
        VolumeCounter = counter + 1;
}

}  // namespace kv
