// One forward pass over a tar stream: the lister, both extractors, the
// writer's reading of an old archive and the fuzz target share it, so a
// name is read the same way everywhere.
//
// The stream comes from a TByteSource (the archive file, a decompressing
// GZIP or compress reader, memory). The walk:
//  - reads 512-byte headers; an all-zero block, or one whose checksum field
//    is zero, is filler and skipped (the end marker and tape padding; a
//    second archive appended after them is read on);
//  - a header whose checksum does not match ends the walk: quietly when an
//    end marker was seen before it (garbage after the archive), as a bad
//    header otherwise;
//  - gathers the records that describe the next entry: GNU long names and
//    link names ('L', 'K'), pax extended headers ('x', and 'X') and global
//    ones ('g'), and joins a ustar prefix with the name;
//  - skips volume labels ('V'), and every entry's data by its size, so each
//    step moves forward by at least one block and no header makes it loop;
//  - reads sparse maps (GNU 'S' headers with their extension blocks, pax
//    0.0, 0.1 and 1.0) so the extractor can put holes back.
// Sizes and counts that are outside input are bounded: long names to 1 MiB,
// pax records to 16 MiB (larger ones are skipped), sparse maps to 1 Mi
// segments.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "formats/tar_gzip/tar_format.h"

namespace kv::tar {

class TByteSource {
public:
    virtual ~TByteSource() = default;
    // Up to max (> 0) bytes at the current position, in the source's own
    // buffer (valid until the next call); 0 when the data ended.
    virtual std::size_t Fetch(const std::uint8_t*& p, std::size_t max) = 0;
    // Skips n bytes; returns how many there were.
    virtual std::uint64_t Skip(std::uint64_t n);
    // 0, or why the data ended early (an engine error code: a decoder's
    // failure, a read error).
    virtual int Failure() const { return 0; }
};

class TMemorySource : public TByteSource {
public:
    TMemorySource(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
    std::size_t Fetch(const std::uint8_t*& p, std::size_t max) override;
    std::uint64_t Skip(std::uint64_t n) override;

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

enum class TWalkEnd : std::uint8_t {
    None,       // still walking
    Clean,      // the data ended after a whole header or end marker
    BadHeader,  // a header that is not one (checksum), or a number that is not
    Truncated,  // the data ended inside a header or an entry
    Failed,     // the source failed (Failure() of the source says why)
};

struct TTarEntry {
    std::string name;      // "/" separators, as stored (folders may end with "/")
    std::string linkName;  // hard and symbolic links
    char type = '0';       // '0' file, '1' hard link, '2' symbolic link, '5' folder; others as stored
    std::uint32_t mode = 0;
    std::int64_t uid = 0, gid = 0;
    std::string uname, gname;
    std::int64_t mtime = 0;       // seconds since 1970, UTC
    std::uint64_t size = 0;       // data bytes stored in the archive
    std::uint64_t fileSize = 0;   // bytes of the file it stands for (sparse: the real size)
    std::uint64_t headerPos = 0;  // first record of the entry in the stream
    std::uint64_t dataPos = 0;
    std::uint64_t headerEnd = 0;  // after the last header block (and sparse map blocks)
    std::uint64_t endPos = 0;     // after the data and their padding
    bool sparse = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;  // (offset, length), ascending
    int problem = 0;  // an engine error code when the entry cannot be extracted (25326)

    bool IsFile() const { return type == '0'; }
    bool IsDir() const { return type == '5'; }
};

class TTarWalker {
public:
    explicit TTarWalker(TByteSource& src) : src_(src) {}

    // The next entry (folders, files, links, devices: the caller picks);
    // false at the end of the walk (End() says why).
    bool Next(TTarEntry& e);
    // The current entry's data (what remains of it): up to max bytes; 0 at
    // its end, or when the stream ended early (End() is then Truncated or
    // Failed).
    std::size_t Read(const std::uint8_t*& p, std::size_t max);
    std::uint64_t DataLeft() const { return dataLeft_; }

    TWalkEnd End() const { return end_; }
    int SourceFailure() const { return src_.Failure(); }
    // Stream position (bytes consumed).
    std::uint64_t Position() const { return pos_; }
    bool SawEndMarker() const { return sawZero_; }

private:
    // Reads exactly 512 bytes; false (with end_ set) otherwise.
    bool ReadBlock(std::uint8_t* out, bool atEntryStart);
    bool ReadAll(std::uint64_t size, std::uint64_t limit, std::string& out);
    bool SkipBytes(std::uint64_t n);
    void Fail(TWalkEnd why);
    bool ReadGnuSparse(const std::uint8_t* h, TTarEntry& e);
    bool ReadSparseMapInData(TTarEntry& e);
    void CheckSegments(TTarEntry& e, std::uint64_t dataBytes);

    TByteSource& src_;
    std::uint64_t pos_ = 0;
    std::uint64_t dataLeft_ = 0;
    std::uint64_t padLeft_ = 0;
    bool sawZero_ = false;
    TWalkEnd end_ = TWalkEnd::None;
    PaxRecords global_;
};

}  // namespace kv::tar
