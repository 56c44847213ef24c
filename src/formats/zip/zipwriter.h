// ZIP writers: TZipBase (the ZIP steps of the compression driver), TZip
// (with Switch and the temp-file events), TJar.
//
// What gets written:
//  - local header, name, extra, data; the header is patched after the data
//    (no data descriptors). Deflate (libdeflate, on two worker threads:
//    zipwriter_deflate.h) or store; a file whose deflated form is not
//    smaller is stored. The archive itself is written in entry order by the
//    thread that runs Compress, which also raises every event.
//  - names in UTF-8 with "/" separators; flag bit 11 when a name is not
//    plain ASCII.
//  - central record: version made by 3 (Unix) << 8 | 20, external
//    attributes = st_mode << 16 | DOS attribute byte, so permissions come
//    back; an extended-timestamp extra (0x5455) with the modification time.
//  - BZip2, LZMA, XZ or Zstandard instead of Deflate when LibraryMethod
//    says so (streamed through the library on the run's thread); files of
//    StoreFilesOfType and empty files are still stored.
//  - AES (EncryptionMethod emAES2_128/192/256 with Password): method 99 and
//    its 0x9901 field, a random salt per entry (zip_aes.h). Compressed
//    entries and entries under 20 bytes are AE-2 (no CRC: a short file's
//    CRC gives its contents away); larger stored entries AE-1, so that
//    readers without the authentication code still check them. Empty files
//    are never enciphered.
//  - ZIP64 (extra 0x0001, ZIP64 end record and locator) only where a size or
//    offset reaches 0xFFFFFFFF or the entry count 0xFFFF. Our own 0x0064
//    extra and 26-byte end record are still read, never written.
//  - kept entries are copied byte for byte (local header, name, extra, data,
//    data descriptor); their central records are copied with the new offset.
//  - a self-extractor stub in front of the old archive is kept; all offsets
//    are positions in the new file.
//
// For a splitting writer (TZipSplitter : TZipBase): the new archive is
// always completed first in the temporary archive; a splitter overrides
// MoveTempFile (the commit) and reads the finished archive from
// TempArchive()->Stream() to cut it into volumes. OpenNextVolume and
// VolumeHook are the per-volume hooks such a writer fills in; every byte of
// the archive goes through OutWrite (TCustomCClass), so a writer that wants
// to write volumes directly can redirect that one path instead. PartSize()
// is 0 (no split) here.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/compress.h"
#include "formats/codec/library_codecs.h"
#include "formats/zip/zip_aes.h"
#include "formats/zip/zip_crypt.h"

namespace kv {

namespace zipw {
class TDeflateWorkers;
struct TDeflateJob;
}  // namespace zipw

class TZipBase : public TCompBase {
public:
    TZipBase();
    ~TZipBase() override;

    // ZIP writers always produce atZip (TJar: atJar); a name without
    // extension gets DefaultExt.
    void SetArcType(TArcType value) override;

    // --- comments ---------------------------------------------------------------
    // Reads the archive comment of ArchiveFile (false when it is not a ZIP).
    bool ReadArchiveComment(std::string& comment);
    std::string GetArchiveComment() const { return archiveComment_; }
    // Kept in memory until RewriteComments.
    void SetArchiveComment(const std::string& comment);
    bool SetEntryComment(const std::string& entryName, const std::string& comment);
    bool GetEntryComment(const std::string& entryName, std::string& comment);
    // Writes the changed comments: old archive up to its central directory,
    // then a new directory and end record; committed like a run. False when
    // nothing changed or it failed.
    bool RewriteComments();

    // --- volume hooks for splitting writers --------------------------------------
    virtual std::uint64_t PartSize() const { return 0; }
    virtual int GetVolumeCount() const { return 0; }
    // Called when the output should continue in the next volume; false
    // refuses (the run is cancelled).
    virtual bool OpenNextVolume() { return false; }
    // Told about every volume that was completed.
    virtual void VolumeHook(const std::string& volumeName) {}
    virtual std::string GetVolumeHookName() const { return {}; }

    // Files up to this size are read whole and deflated in one call on a
    // worker, ahead of their turn; bigger ones go in pieces of PieceSize
    // bytes, several in work at once.
    std::uint64_t InMemoryLimit = 16ull << 20;
    std::size_t PieceSize = 4u << 20;

    // Method of new entries other than Deflate: 12 BZip2, 14 LZMA, 93
    // Zstandard, 95 XZ; 0 leaves it to CompressMethod. The level follows
    // DeflateType.
    std::uint16_t LibraryMethod = 0;

protected:
    bool ReadDirectory(TStream32& in) override;
    std::int64_t StubLength() override { return stubLength_; }
    void CopyEntry(TStream32& in, TCompItem& item) override;
    void CopyEntryWithNewName(TStream32& in, TCompItem& item) override;
    bool CompressFile(TCompItem& item) override;
    void WriteCentralDirectory() override;
    void WriteEmptyArchive() override;
    bool FormatAccepts(TArcType t) const override;

    // Builds item.central for an entry written now.
    void BuildCentralRecord(TCompItem& item, const zip::LocalHeader& lh, std::uint64_t compressed,
                            std::uint64_t uncompressed, bool text, const std::string& cipherExtra = {});
    bool WritesAes() const override { return true; }
    // Central record of a kept entry with its new offset (and name).
    void RebuildKeptCentral(TCompItem& item, const std::string* newName);

private:
    bool ReadOldDirectory(TStream32& in, std::int64_t fileSize);
    std::int64_t MeasureEntry(TStream32& in, std::int64_t fileSize, TCompItem& item);
    bool WriteStreamed(TCompItem& item, int fd, std::uint64_t size, zip::LocalHeader& lh, std::uint64_t& packed,
                       std::uint32_t& crc, bool& text);
    bool DeflateStreamed(int fd, std::uint64_t size, std::uint64_t& total, std::uint32_t& crc,
                         zip::ZipCipher* keys, bool& text);
    void WriteEnciphered(std::uint8_t* data, std::size_t n, zip::ZipCipher* keys);
    // New entries through LibraryMethod.
    bool UsesLibraryMethod(const TCompItem& item) const;
    bool WriteLibrary(TCompItem& item, int fd, std::uint64_t size, zip::LocalHeader& lh, std::uint64_t& packed,
                      std::uint32_t& crc, bool& text);
    // AES for the item (null: none); starts the cipher with a fresh salt
    // and gives the salt and verifier to write before the data, and the
    // 0x9901 field for an entry of the inner method and size.
    zip::AesCipher* StartAes(const TCompItem& item, std::uint16_t innerMethod, std::uint64_t size,
                             std::string& head, std::string& field);
    int LibraryLevel() const;

    // Whole files are deflated on the workers ahead of their turn: at most
    // kAheadJobs files and kAheadBytes of them at a time (one always).
    static constexpr unsigned kDeflateThreads = 2;
    static constexpr std::size_t kAheadJobs = 256;
    static constexpr std::uint64_t kAheadBytes = 24u << 20;
    static constexpr std::size_t kPiecesAhead = 4;
    void AheadOf(std::size_t index) override;
    void EndAhead() noexcept override;
    zipw::TDeflateWorkers& Workers();
    std::uint64_t WholeFileLimit() const;
    bool Prefetchable(const TCompItem& item) const;
    void FillFileJob(const TCompItem& item, zipw::TDeflateJob& job) const;
    zipw::TDeflateJob* SubmitFileJob(const TCompItem& item);
    bool AwaitJob(zipw::TDeflateJob* job);
    // The job read the file as it still is, with the settings still in force.
    bool StillCurrent(const TCompItem& item, const zipw::TDeflateJob& job) const;
    bool WriteJob(TCompItem& item, const zipw::TDeflateJob& job, zip::LocalHeader& lh);

    std::int64_t stubLength_ = 0;
    std::map<std::string, std::string> entryComments_;  // waiting for RewriteComments
    // Reused across entries: one page touch per run, not per file.
    std::vector<std::uint8_t> inBuf_;
    std::vector<std::uint8_t> outBuf_;
    std::unique_ptr<zipw::TDeflateWorkers> workers_;
    std::unique_ptr<zip::AesCipher> aesState_;
    zip::AesCipher* aesOut_ = nullptr;  // enciphers WriteEnciphered's data while set
    std::string entryCipherExtra_;      // the 0x9901 field of the streamed entry being written
    std::unique_ptr<TLibraryCodecs> codecs_;
    struct TAhead {
        std::size_t index;
        zipw::TDeflateJob* job;
        std::uint64_t bytes;
    };
    std::deque<TAhead> ahead_;     // in item order
    std::size_t aheadNext_ = 0;    // next item to look at
    std::uint64_t aheadBytes_ = 0;
};

class TZip : public TZipBase {};

class TJar : public TZip {
public:
    TJar();
    void SetArcType(TArcType value) override;
};

// The libdeflate level used for a DeflateType, chosen with
// bench/create_bench.sh so that sizes stay within 1 % of zip's at the same
// nominal level (normal: 5, which comes out below zip -6).
int LibdeflateLevelOf(TDeflateType type);

}  // namespace kv
