// TMakeSFX: turns an archive into a self-extracting program by writing the
// stub program of its format followed by the archive. For ZIP and JAR every
// stored offset then moves by the stub's length, so the archive stays valid
// inside the larger file (ZIP64 records included).
//
// The stubs are native programs of this project, one per format and
// language: SfxStubDir + "kestrova_" + stem + ".SFX" (stems Ace, Arj, Bh,
// Jar, Lha, Rar, Zip). A format gets a self-extractor only when the format
// registry says so (fcSfx); every other type, the self-extracting ones
// included, is refused.
//
// The target is written under a temporary name beside it and renamed into
// place only when complete, so a failed run leaves an existing target as it
// was and no partial program. The default target is the archive's name with
// the extension ".run" (the stubs are ELF programs; desktops hand ".exe" to
// Wine).
//
// Errors: 25192 the archive or the stub is missing; 25191 the target is the
// archive; 25270 "OnFileExists" when the target exists and nobody is asked;
// 25244 a type without a self-extractor; 25235 a file cannot be opened or
// created; 25136 a failed write or rename; 25160 disk full; 25115 with
// "SlideZipOffset error..." when the ZIP records cannot be moved.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/component.h"

namespace kv {

class TMakeSFX : public TDuvAvimon {
public:
    TMakeSFX();
    ~TMakeSFX() override;

    // Detects the archive's type; fills TargetFile when it is empty.
    void SetArchiveFile(const std::string& name) override;
    // Formed from the archive's name when read while empty.
    std::string TargetFile();
    void SetTargetFile(const std::string& name) { targetFile_ = name; }
    // Folder of the stubs; when it does not exist, the language folder
    // "Full/Lang/English/" beside the running program.
    std::string SfxStubDir;
    TOverwriteMode OverwriteMode = omOverwrite;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, TDateTime FileDate,
                       TOverwriteMode& OverwriteMode)>
        OnFileExists;

    // Makes the self-extractor; true on success.
    bool Execute();

    // The stub stem of a type ("Zip"), or empty when none is made for it.
    static std::string StubStem(TArcType type);
    // The stub file that serves a type (empty when none).
    std::string StubFile(TArcType type) const;

private:
    std::string targetFile_;
};

// The ZIP archive inside a file, as the offset slider sees it: positions
// are those in the whole file.
class TSlideFile {
public:
    virtual ~TSlideFile() = default;
    virtual std::int64_t Size() = 0;
    virtual bool ReadAt(std::int64_t pos, void* buf, std::size_t n) = 0;
    virtual bool WriteAt(std::int64_t pos, const void* buf, std::size_t n) = 0;
};

// Moves every offset of the ZIP archive that was appended `shift` bytes into
// the file: the end record's directory offset, the ZIP64 locator and end
// record, and each central record's local-header offset (its ZIP64 extra
// when the 32-bit field is full). False, with the reason in why, when the
// records cannot be found or walked, or an offset outgrows its field.
bool SlideZipOffsets(TSlideFile& file, std::int64_t shift, std::string* why = nullptr);

}  // namespace kv
