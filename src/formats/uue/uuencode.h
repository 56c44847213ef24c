// TUUEncode: turns one file into a UU, XX or MIME base64 text file,
// optionally cut into volumes.
//
// ArchiveFile names the source; OutFilename the text file (filled from the
// source's name with DefaultExt when empty). The output begins with a
// heading line ("Kestrova", and " - " with HeadingAddress when that is set),
// an empty line, the optional "table", base64's MIME lines, then the begin
// line ("begin 644 NAME", "begin-base64 664 NAME", mode 999 for a ZIP volume
// set), data lines ending in CR LF, the closing line ("`", "+" or an empty
// one), "end" and the byte count.
//
// Volumes: with KBytesPerVolume > 0 each volume holds KBytesPerVolume x 16
// lines counting three heading lines, so 16 x K - 3 data lines; later
// volumes start with "part N" and a begin line and are named by the
// volume-name rule (UuVolumeName). A ZIP volume set (the source detected as
// atZipMV) is encoded volume by volume, one output volume each, whatever
// KBytesPerVolume says.
//
// Every output is written under a temporary name beside its final one and
// renamed into place only when the whole run succeeded, so a failed or
// cancelled run leaves existing files as they were and no partial output.
//
// Errors: 25245 OutFilename empty ("OutFile"); 25244 Switch swDelete or a
// method that is no text encoding; 25192 a missing source; 25191 the output
// is the source; 25270 "OnFileExists" when an output exists, OverwriteMode
// is omSkip and nobody answers; 25235 a source volume or an output cannot be
// opened; 25236 a read error; 25136 a failed write, or an old output that
// cannot be removed; 25160 disk full.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/compress.h"

namespace kv {

class TUUEncode : public TCompBase {
public:
    TUUEncode();
    ~TUUEncode() override;

    // The source file; fills OutFilename when that is empty.
    void SetArchiveFile(const std::string& name) override;

    const std::string& OutFilename() const { return outFilename_; }
    // A name without an extension gets DefaultExt.
    void SetOutFilename(const std::string& name);
    // The output's default extension (".uue"); for the encoder it names the
    // output, not the source.
    const std::string& DefaultExt() const { return defaultExt_; }
    void SetDefaultExt(const std::string& ext);

    int KBytesPerVolume = 0;
    bool WriteTableToFile = false;
    TNextVolumeName NextVolumeName = nvChangeExt;
    // The maker's web address on the first line; a setting, empty for none.
    std::string HeadingAddress;

    std::function<void(TDuvAvimon* Sender, const std::string& FileName, TDateTime FileDate,
                       TOverwriteMode& OverwriteMode)>
        OnFileExists;

    // Encodes ArchiveFile into OutFilename (and its volumes). Returns 1 when
    // the file was encoded, else 0.
    int Compress();
    // Output files the last run wrote.
    const std::vector<std::string>& Volumes() const { return volumes_; }
    // The last run wrote nothing because an existing output was to be kept.
    bool Skipped() const { return skipped_; }

protected:
    bool ReadDirectory(TStream32&) override { return false; }
    void CopyEntry(TStream32&, TCompItem&) override {}
    void CopyEntryWithNewName(TStream32&, TCompItem&) override {}
    bool CompressFile(TCompItem&) override { return false; }
    void WriteCentralDirectory() override {}
    void WriteEmptyArchive() override {}
    bool FormatAccepts(TArcType) const override { return false; }

private:
    struct Job;
    bool Encode(Job& job);

    std::string outFilename_;
    std::string defaultExt_ = ".uue";
    std::vector<std::string> volumes_;
    bool skipped_ = false;
};

// The media type base64 output names for a file (by its extension).
std::string MediaTypeOf(const std::string& fileName);

}  // namespace kv
