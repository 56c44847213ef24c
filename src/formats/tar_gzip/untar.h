// TUnTar and TUnGZip: the extraction bodies of tar archives and of GZIP and
// compress (".Z") files.
//
// TUnTar walks the archive once, in order (tar_walk.h), and for each entry
// the selection takes: a folder is made (CreateStoredDirs), a file is copied
// out with its exact modification time and its permission bits less the
// umask (set-user-id, set-group-id and sticky bits are never given), a
// symbolic link is made through the output gate only when it stays inside
// the target folder, a hard link becomes a copy of the file it names when
// that file came out of this run (read back without following any link).
// Sparse files get their holes back as zeros; a sparse map that cannot be
// followed, like any other kind of entry that cannot be written, fails with
// 25326. Devices and FIFOs are not extracted. Tar keeps no check value:
// OnEnd passes unless the data were cut short, a write failed or the run
// was cancelled; a failed file leaves nothing (the driver's rule).
//
// TUnGZip extracts a GZIP or compress file's one entry (named by the
// member's FNAME, only its last component, or the archive's name less its
// extension), checking every member's CRC-32 and size. When the data are a
// tar archive (its first block is a valid tar header), OnNestedTarFile may
// decline (DoUnTar false: the tar comes out as one file); otherwise
// OnChangeArchive reports atTar and the tar's entries are extracted straight
// from the decoded stream, with the same events as TUnTar, and no temporary
// tar. With AsciiTranslation, a member flagged as text has its CR LF line
// ends written as LF (the CRC is checked on the data as stored).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "engine/extract.h"
#include "formats/tar_gzip/tar_walk.h"

namespace kv {

class TUnTar : public TUnBase {
public:
    TUnTar();
    ~TUnTar() override;

protected:
    void ExtractArchive() override;
    bool CheckCRC(std::uint32_t storedCrc) override;

    // Extracts the selected entries of the tar stream; methodName is what
    // the entries show (a tar inside a GZIP file shows the GZIP method).
    void ExtractTar(tar::TByteSource& src, const std::string& methodName);
    // Copies src (to its end) into the open output; false when a write
    // failed or the data ended early (failure set then).
    bool CopyPlain(tar::TByteSource& src, bool asciiTranslation, int& failure);
    // The output about to be written is the archive being read.
    bool IsArchiveItself(const std::string& path);
    // Ends a file entry that failed after its output was opened: the
    // output is closed without date or mode (EndEntry drops it).
    void DropFailedOutput();

    std::uint32_t umask_ = 022;
    dev_t archiveDev_ = 0;
    ino_t archiveIno_ = 0;

private:
    bool ExtractEntry(tar::TTarWalker& w, const tar::TTarEntry& e, const std::string& name,
                      const std::string& methodName);
    bool CopyData(tar::TTarWalker& w, const tar::TTarEntry& e);
    bool CopyHardLink(const tar::TTarEntry& e, const std::string& name);

    // Stored name (cleaned) -> output path of the files this run wrote.
    std::unordered_map<std::string, std::string> written_;
    // Folders made from folder entries get their time and mode once the
    // run is over (the files written into them would change the time).
    struct FolderStamp {
        std::string path;
        std::int64_t mtime;
        std::uint32_t mode;
    };
    std::vector<FolderStamp> folders_;
    void StampFolders();
};

class TUnGZip : public TUnTar {
public:
    // Text members: CR LF written as LF.
    bool AsciiTranslation = false;
    // What becomes of a temporary tar. Kept for callers that set it: the
    // tar inside is read from the stream and no temporary tar is made.
    TDeleteOptions GzTarDeleteOptions = doFinal;

    // The data are a tar archive: DoUnTar (true on entry) false extracts it
    // as one file instead. Without a handler the tar's entries come out, as
    // the listing shows them.
    std::function<void(TDuvAvimon* Sender, const std::string& FileName, bool& DoUnTar)> OnNestedTarFile;

protected:
    void ExtractArchive() override;
};

}  // namespace kv
