// TTar and TGZip: writing tar archives, tar archives inside GZIP (".tar.gz",
// ".tgz") and single-file GZIP files, on the common writer driver.
//
// TTar writes each file as a ustar header (a pax record in front when a
// name, link target, size, time or owner does not fit: names are never
// cut) followed by its data padded to 512 bytes; the archive ends with two
// zero blocks and is padded to a multiple of 10 240 bytes. Entries carry the
// file's real permission bits, owner and exact modification time. Symbolic
// links are stored as links ('2', never followed), a file that shares its
// inode with one stored before as a hard link ('1'), folders as '5'.
// Updates copy the kept entries byte for byte (with their long-name and pax
// records); an archive whose walk does not end cleanly (damaged header, cut
// short) is not updated at all, as rewriting it would drop what follows.
//
// CompressMethod cmTarGzip writes the same tar through a GZIP member made on
// every core (gzip_writer.h) straight into the new archive: no tar is left
// beside it. ArchiveNameChanged is the older two-step form: it GZIPs the
// finished tar file into the given name and keeps the tar.
//
// TGZip is the writer of the GZIP type: an archive named ".tar.gz", ".tgz"
// or ".taz", or an existing GZIP file that holds a tar, is a tar inside
// GZIP (as TTar with cmTarGzip); any other ".gz" holds exactly one file,
// named in the member's FNAME. GZipFiles is the file-by-file form: every
// file of FileSpec becomes its own GZIP file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/compress.h"
#include "formats/tar_gzip/gzip_stream.h"
#include "formats/tar_gzip/gzip_writer.h"

namespace kv {

class TTar : public TCompBase {
public:
    TTar();
    ~TTar() override;

    // Owner written for every entry; -1 and empty: each file's own.
    std::int64_t UnixUID = -1;
    std::int64_t UnixGID = -1;
    std::string UnixUName;
    std::string UnixGName;
    // Deflate level of the GZIP step (0 stores, 1 fastest .. 9 best).
    int DeflateLevel = 6;

    // The tar just written (ArchiveFile) is GZIPped into gzName when
    // CompressMethod is cmTarGzip; the tar stays. Returns the files written.
    int ArchiveNameChanged(const std::string& gzName);

protected:
    bool ReadDirectory(TStream32& in) override;
    void CopyEntry(TStream32& in, TCompItem& item) override;
    void CopyEntryWithNewName(TStream32& in, TCompItem& item) override;
    bool CompressFile(TCompItem& item) override;
    void WriteCentralDirectory() override;
    void WriteEmptyArchive() override;
    bool FormatAccepts(TArcType t) const override;
    bool StoresLinks() override { return true; }

    void OutWrite(const void* data, std::size_t n) override;
    std::int64_t OutPosition() override;
    void OutTruncate(std::int64_t pos) override;

    // The tar goes through GZIP.
    virtual bool Gzipped() const { return CompressMethod == cmTarGzip; }
    // Writes bytes to the new archive as they are (no GZIP step).
    void RawWrite(const void* data, std::size_t n) { TCompBase::OutWrite(data, n); }
    void FinishGzip();
    void ResetRun();
    // Reads the old archive's tar entries; src reads its tar stream.
    bool ReadTarEntries(tar::TByteSource& src);
    // Copies the file's bytes (size of them) into the archive; false after
    // reporting (the entry is then padded to its size).
    bool CopyFileData(int fd, const TCompItem& item, std::uint64_t size);

    std::unique_ptr<gz::TGzipWriter> gz_;
    TTempArchive* gzFor_ = nullptr;  // the temporary archive gz_ writes into
    std::uint64_t tarPos_ = 0;
    // The old GZIP archive decoded again for copying kept entries.
    std::unique_ptr<gz::TUnpackSource> copySrc_;
    std::uint64_t copyPos_ = 0;
    TStream32* copyIn_ = nullptr;
    std::map<std::pair<dev_t, ino_t>, std::string> hardLinks_;
    TTempArchive* linksFor_ = nullptr;  // the archive hardLinks_ were found for
    std::unordered_map<std::uint32_t, std::string> userNames_, groupNames_;
    std::vector<std::uint8_t> buf_;
};

enum TGZipExt : std::uint8_t { exNone, exAppendGZ, exUnderScore };

class TGZip : public TTar {
public:
    TGZip();

    // GZipFiles: output names and what to do with an existing output.
    TGZipExt Extension = exAppendGZ;
    bool ConfirmOverwrites = true;
    // GZipFiles writes here ("" : beside each source).
    std::string TargetDir;
    // GZipFiles of one file: the output's name (in TargetDir) instead of
    // one made by Extension.
    std::string OutputName;
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, TDateTime FileDate,
                       TOverwriteMode& OverwriteMode)>
        OnFileExists;

    // Every file of FileSpec into its own GZIP file (named per Extension in
    // TargetDir); swMove deletes each source once its GZIP file is complete.
    // Returns the files written.
    int GZipFiles();

protected:
    bool ReadDirectory(TStream32& in) override;
    void CopyEntry(TStream32& in, TCompItem& item) override;
    bool CompressFile(TCompItem& item) override;
    void WriteCentralDirectory() override;
    void WriteEmptyArchive() override;
    bool FormatAccepts(TArcType t) const override;
    bool StoresLinks() override { return HoldsTar(); }
    bool Gzipped() const override { return true; }
    std::int64_t OutPosition() override;
    void OutTruncate(std::int64_t pos) override;

private:
    // The archive is a tar inside GZIP (decided by content or by name).
    bool HoldsTar();
    int tarMode_ = -1;  // -1 not decided yet
};

}  // namespace kv
