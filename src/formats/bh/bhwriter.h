// TBlakHole: the BH writer on the shared compression driver (add, refresh,
// move, delete and read over a rebuilt archive, committed in one step).
//
// What gets written, per file: the 37-byte header (version 7.0, DOS
// date-time per DateAttribute, DOS attribute byte), the name in UTF-8 with
// "\" between folders, then the data:
//   cmStore            stored (method 0);
//   cmFuse             LZH blocks (method 3) with a 16 KiB window, decoded
//                      by any BH reader with the 32 KiB one;
//   anything else      raw deflate (method 8) at the level of DeflateType,
//                      flags bits 1-2 telling which.
// Empty files, files whose extension is in StoreFilesOfType, and files that
// do not shrink (or that the LZH encoder gives up on) are stored. With a
// Password every non-empty file is enciphered with the traditional ZIP
// cipher: a 12-byte cipher header built from the password and the file's
// CRC-32 (computed first), counted in the packed size. Folders are written
// only with StoreEmptySubDirs, and only when empty.
//
// Deflate runs on two worker threads (the ZIP writer's: whole files ahead of
// their turn, big files in pieces joined into one stream); events, errors and
// every write of the archive stay on the thread that runs Compress.
//
// Kept entries are copied byte for byte, extra bytes included; a renamed one
// gets a new header with the same data. An archive whose last entry is
// deleted becomes one end header (37 bytes, total size 0), which every BH
// reader takes as an empty archive.
//
// Errors: 25235 a source that cannot be opened (skipped); 25299 a file of
// 4 GiB or more (skipped); 25245 a name of 256 bytes or more in the archive
// (skipped: no reader would list it); 25236 a source that cannot be read or
// changes while it is read; 25350 an existing archive whose headers cannot
// be walked to its end: nothing is written and the archive stays as it was.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/compress.h"

namespace kv {

namespace zipw {
class TDeflateWorkers;
struct TDeflateJob;
}  // namespace zipw
namespace zip {
class ZipCipher;
}
namespace bh {
struct Header;
}

class TBlakHole : public TCompBase {
public:
    TBlakHole();
    ~TBlakHole() override;
    // Always atBh, whatever is asked.
    void SetArcType(TArcType value) override;

    // Files up to this size are read whole and deflated on a worker ahead
    // of their turn; bigger ones go in pieces of PieceSize bytes.
    std::uint64_t InMemoryLimit = 16ull << 20;
    std::size_t PieceSize = 4u << 20;

protected:
    bool ReadDirectory(TStream32& in) override;
    void CopyEntry(TStream32& in, TCompItem& item) override;
    void CopyEntryWithNewName(TStream32& in, TCompItem& item) override;
    bool CompressFile(TCompItem& item) override;
    void WriteCentralDirectory() override {}
    void WriteEmptyArchive() override;
    bool FormatAccepts(TArcType t) const override { return t == atBh; }
    // swRead: the whole record, as the lister fills it.
    void FillReadRecord(const TCompItem& item) override;
    void AheadOf(std::size_t index) override;
    void EndAhead() noexcept override;

    // Puts a header and its name down at the output's position.
    void WriteArchiveHeader(const bh::Header& h);

private:
    struct Coder;
    void CopyRange(TStream32& in, std::int64_t from, std::int64_t length);
    bool WriteStreamed(TCompItem& item, int fd, std::uint64_t size, bh::Header& h);
    bool DeflateStreamed(int fd, std::uint64_t size, std::uint64_t& total, std::uint32_t& crc, zip::ZipCipher* keys);
    void WriteEnciphered(std::uint8_t* data, std::size_t n, zip::ZipCipher* keys);
    TDeflateType EffectiveDeflateType() const;

    static constexpr unsigned kDeflateThreads = 2;
    static constexpr std::size_t kAheadJobs = 256;
    static constexpr std::uint64_t kAheadBytes = 24u << 20;
    static constexpr std::size_t kPiecesAhead = 4;
    zipw::TDeflateWorkers& Workers();
    bool Prefetchable(const TCompItem& item) const;
    void FillFileJob(const TCompItem& item, zipw::TDeflateJob& job) const;
    zipw::TDeflateJob* SubmitFileJob(const TCompItem& item);
    bool AwaitJob(zipw::TDeflateJob* job);
    bool StillCurrent(const TCompItem& item, const zipw::TDeflateJob& job) const;
    bool WriteJob(TCompItem& item, const zipw::TDeflateJob& job, bh::Header& h);

    std::unique_ptr<Coder> coder_;
    std::unique_ptr<zipw::TDeflateWorkers> workers_;
    struct TAhead {
        std::size_t index;
        zipw::TDeflateJob* job;
        std::uint64_t bytes;
    };
    std::deque<TAhead> ahead_;
    std::size_t aheadNext_ = 0;
    std::uint64_t aheadBytes_ = 0;
};

// -mm=NAME: "store"/"stored", "deflate", "fuse".
bool SetBhMethod(TCompBase& writer, const std::string& name);

}  // namespace kv
