// Reading GZIP (RFC 1952) and Unix compress files as one stream of bytes.
//
// TGzipStream decodes GZIP members one after another from a pull function:
// every header field is read (FTEXT, the header CRC FHCRC, FEXTRA, FNAME,
// FCOMMENT), each member is inflated and checked (CRC-32 and size modulo
// 2^32), and concatenated members continue the output. Bytes after the last
// member that do not start another one are ignored, as gzip does (tape
// padding, trailing garbage). The old variant with magic 0x1F 0x9E has the
// same layout; its flag 2 meant "multi-part" (25264).
//
// TUnpackSource serves the decoded bytes of a GZIP or compress file as a
// tar::TByteSource: a second thread decodes ahead into a few fixed buffers
// while the caller writes files, so decoding and writing overlap and memory
// stays bounded whatever the size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/codec/bit_reader.h"
#include "formats/tar_gzip/tar_walk.h"

struct z_stream_s;

namespace kv::gz {

constexpr int E_MULTIPART = 25264;  // "Multi-Part GZIP files not supported"
constexpr int E_ENCRYPTED = 25290;  // "Password protected"

enum TMagic : std::uint8_t { mgNone, mgGzip, mgOldGzip, mgCompress, mgPack, mgLzh };
// The kind of file from its first two bytes.
TMagic MagicOf(const std::uint8_t* p, std::size_t n);

struct TMemberInfo {
    TMagic magic = mgNone;
    std::uint8_t method = 0;
    std::uint8_t flags = 0;
    std::uint32_t mtime = 0;
    std::uint8_t xfl = 0;
    std::uint8_t os = 0;
    bool hasName = false;
    std::string name;     // FNAME as stored (Latin-1 by the RFC; often UTF-8)
    std::string comment;  // FCOMMENT
    std::string extra;    // FEXTRA
    std::uint32_t headerLength = 0;
};

// Parses a member header from the start of buf. Returns 0 and fills info
// (headerLength = bytes used); kUnexpectedEof when buf ends inside it; or
// the header's error (25264, 25290, 25326 for a method other than Deflate,
// 25114 for reserved flags or a wrong header CRC).
int ParseMemberHeader(const std::uint8_t* buf, std::size_t n, TMemberInfo& info);

class TGzipStream {
public:
    explicit TGzipStream(TPullFn pull);
    ~TGzipStream();
    TGzipStream(const TGzipStream&) = delete;
    TGzipStream& operator=(const TGzipStream&) = delete;

    // Decodes up to cap bytes into out; got = bytes delivered. Returns 0
    // (got < cap only at the end of the last member; got == 0: the end), or
    // an error: the first header's (above), 25153 invalid data, 25176 the
    // input ended inside a member, 25151 a member's CRC, 25193 its size.
    int Read(std::uint8_t* out, std::size_t cap, std::size_t& got);

    const TMemberInfo& First() const { return first_; }
    int Members() const { return members_; }
    std::uint64_t TotalOut() const { return totalOut_; }
    // Compressed bytes up to the end of the last member read.
    std::uint64_t EndOfData() const { return endOfData_; }
    // The last member's stored CRC-32.
    std::uint32_t LastCrc() const { return lastCrc_; }

private:
    bool Fill();
    int StartMember();
    int FinishMember();

    TPullFn pull_;
    z_stream_s* z_ = nullptr;
    std::vector<std::uint8_t> in_;
    std::size_t inPos_ = 0, inLen_ = 0;
    bool inEof_ = false;
    std::uint64_t inBase_ = 0;  // file offset of in_[0]
    enum class St { Header, Data, Done } st_ = St::Header;
    TMemberInfo first_;
    int members_ = 0;
    std::uint32_t crc_ = 0;
    std::uint64_t memberOut_ = 0;
    std::uint64_t totalOut_ = 0;
    std::uint64_t endOfData_ = 0;
    std::uint32_t lastCrc_ = 0;
    int error_ = 0;
};

// Pull function reading a file from offset on (pread; the descriptor stays
// the caller's). A read error ends the input; *failed is then set.
TPullFn FilePull(int fd, std::int64_t offset, std::atomic<int>* failed = nullptr);

class TUnpackSource : public tar::TByteSource {
public:
    static constexpr std::size_t kBuffer = 1u << 20;
    static constexpr int kBuffers = 4;

    // magic: mgGzip/mgOldGzip (GZIP members) or mgCompress. pull runs on
    // the decoding thread.
    TUnpackSource(TMagic magic, TPullFn pull, const std::atomic<bool>* cancel = nullptr);
    ~TUnpackSource() override;

    std::size_t Fetch(const std::uint8_t*& p, std::size_t max) override;
    int Failure() const override;

    // The first bytes of the output (up to n) without consuming them; only
    // before the first Fetch.
    std::size_t PeekStart(const std::uint8_t*& p, std::size_t n);

    // After the data ended: the decoder's facts (first member, totals).
    TMemberInfo First();
    std::uint64_t TotalOut() const { return totalOut_.load(); }
    std::uint64_t EndOfData();
    std::uint32_t LastCrc();

private:
    void Work();
    std::uint8_t* Acquire();
    void Publish(std::uint8_t* buf, std::size_t n);

    TMagic magic_;
    TPullFn pull_;
    const std::atomic<bool>* cancel_;
    std::vector<std::unique_ptr<std::uint8_t[]>> store_;

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::uint8_t*> free_;
    struct Filled {
        std::uint8_t* buf;
        std::size_t n;
    };
    std::vector<Filled> filled_;  // in order
    bool done_ = false;           // the worker published its last buffer
    bool stop_ = false;
    int error_ = 0;
    TMemberInfo first_;
    std::uint64_t endOfData_ = 0;
    std::uint32_t lastCrc_ = 0;
    std::atomic<std::uint64_t> totalOut_{0};

    // Consumer side.
    std::uint8_t* cur_ = nullptr;
    std::size_t curLen_ = 0, curPos_ = 0;
    bool fetched_ = false;

    std::thread worker_;
};

}  // namespace kv::gz
