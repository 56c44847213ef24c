// Where a tar stream comes from, and the helpers the tar and GZIP components
// share: entry names, method names, the output checks below the target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/tar_gzip/gzip_stream.h"
#include "formats/tar_gzip/tar_walk.h"

namespace kv::tar {

// A file read from offset `start` to its end in large pieces; skipping over
// entries does not read them.
class TFileSource : public TByteSource {
public:
    static constexpr std::size_t kChunk = 1u << 20;
    static constexpr std::size_t kAfterSkip = 64u << 10;
    TFileSource(int fd, std::int64_t start, std::int64_t end);
    std::size_t Fetch(const std::uint8_t*& p, std::size_t max) override;
    std::uint64_t Skip(std::uint64_t n) override;
    int Failure() const override { return failure_; }

private:
    int fd_;
    std::int64_t pos_;  // file offset of the next byte not yet in the buffer
    std::int64_t end_;
    std::vector<std::uint8_t> buf_;
    std::size_t bufPos_ = 0, bufLen_ = 0;
    std::size_t next_ = kChunk;  // size of the next read
    int failure_ = 0;
};

// The first block of data is a tar header (its checksum holds).
bool LooksLikeTar(const std::uint8_t* p, std::size_t n);

// An entry name as shown: UTF-8 kept, other bytes read as the DOS code page
// when translate is set (names written by DOS and Windows programs).
std::string DisplayName(const std::string& raw, bool translate);

// The name a GZIP or compress file's single entry gets: the last component
// of the stored FNAME (never a path: the name is outside input), else the
// archive's own name less ".gz", ".z", "-gz", "_z" (".tgz" and ".taz" give
// ".tar"); a name left equal to the archive's gets ".out".
std::string SingleEntryName(const gz::TMemberInfo& info, const std::string& archivePath);

// Method names of the GZIP family's entries: "DeflateN" (or X, F by the
// extra flags), "LzwMAGIC", "PackMAGIC", "LzhMAGIC".
std::string GzMethodName(const gz::TMemberInfo& info);

// The umask of this process (read without changing it).
unsigned ProcessUmask();

// Opens a file below root for reading, never following a symbolic link and
// never leaving root; -errno on failure.
int OpenBeneath(const std::string& root, const std::string& rel);

}  // namespace kv::tar
