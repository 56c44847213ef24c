// The engine's own stream family: 64-bit positions and sizes, a shared cancel
// flag and a progress callback on every stream, and a copy operation that
// moves at most 128 KiB per step so the front end can stay responsive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

enum class SeekOrigin { Begin, Current, End };

// Read/write failure of a stream. err is the errno value (0 when unknown);
// ENOSPC becomes the engine's "Disk full".
class EStreamError : public std::runtime_error {
public:
    EStreamError(const std::string& what, int err = 0) : std::runtime_error(what), err_(err) {}
    int err() const noexcept { return err_; }

private:
    int err_;
};

// Open modes. The sharing words are kept so callers state their intent;
// Linux does not enforce them.
enum : std::uint32_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareDenyWrite = 0x0020,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFFFF,
};

class TStream32 {
public:
    virtual ~TStream32() = default;

    // Returns the number of bytes moved; 0 at the end. Throws EStreamError
    // on an I/O error.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual std::int64_t Size();
    virtual void SetSize(std::int64_t newSize);

    std::int64_t Position() { return Seek(0, SeekOrigin::Current); }
    void SetPosition(std::int64_t pos) { Seek(pos, SeekOrigin::Begin); }

    // Throw EStreamError on a short transfer.
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);

    // Copies count bytes from source (count 0: the whole source from its
    // start) in steps of at most kCopyStep bytes, calling Pump and Progress
    // between steps and stopping when the cancel flag is set. Returns the
    // number of bytes copied.
    std::int64_t CopyFrom(TStream32& source, std::int64_t count);

    static constexpr std::int64_t kCopyStep = 131072;

    // Shared with the owning component; may be null.
    const std::atomic<bool>* CancelFlag = nullptr;
    std::function<void(std::int64_t bytesDone)> Progress;
    std::function<void()> Pump;

    bool Cancelled() const { return CancelFlag && CancelFlag->load(std::memory_order_relaxed); }
};

// A stream over an operating-system file descriptor. Does not buffer.
class THandleStream32 : public TStream32 {
public:
    explicit THandleStream32(int fd) : fd_(fd) {}
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override;
    void SetSize(std::int64_t newSize) override;
    int Handle() const { return fd_; }

protected:
    int fd_ = -1;
};

// Opens a named file. mode is fmOpenRead/fmOpenWrite/fmOpenReadWrite or'ed
// with a sharing word, or fmCreate to create (truncate) the file. Throws
// EStreamError when the file cannot be opened.
class TFileStream32 : public THandleStream32 {
public:
    TFileStream32(const std::string& fileName, std::uint32_t mode);
    ~TFileStream32() override;
    TFileStream32(const TFileStream32&) = delete;
    TFileStream32& operator=(const TFileStream32&) = delete;
    const std::string& FileName() const { return fileName_; }
    // Closes now, reporting a failing close (deferred write errors).
    void Close();

private:
    std::string fileName_;
};

// A memory block that grows on write.
class TMemoryStream32 : public TStream32 {
public:
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
    void SetSize(std::int64_t newSize) override;
    void Clear() { data_.clear(); pos_ = 0; }
    const std::uint8_t* Memory() const { return data_.data(); }
    std::vector<std::uint8_t>& Data() { return data_; }

private:
    std::vector<std::uint8_t> data_;
    std::int64_t pos_ = 0;
};

using TCustomMemoryStream32 = TMemoryStream32;

// Target of extraction into memory.
class TDecompMemoryStream : public TMemoryStream32 {};

}  // namespace kv
