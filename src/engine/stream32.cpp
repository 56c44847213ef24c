/*
 * Implements the stream family. The base class builds Size, whole-buffer transfers and stepped
 * copying from the three virtual primitives. The descriptor stream maps those primitives onto
 * read, write and lseek, retrying on EINTR. The named-file stream turns fmOpen/fmCreate words into
 * open flags, and the memory stream keeps a byte vector plus a position. Failures surface as
 * EStreamError carrying the errno value, so callers can tell ENOSPC and the like apart.
 */
#include "engine/stream32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kv {

namespace {

std::string ErrnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

// --- TStream32 -------------------------------------------------------------

std::int64_t TStream32::Size() {
    // Finds the size by seeking: it remembers the position, takes the end offset, then restores
    // the position; a stream that cannot seek throws from Seek here.
    const std::int64_t pos = Seek(0, SeekOrigin::Current);
    const std::int64_t end = Seek(0, SeekOrigin::End);
    Seek(pos, SeekOrigin::Begin);
    return end;
}

void TStream32::SetSize(std::int64_t) { throw EStreamError("stream cannot change its size"); }

void TStream32::ReadBuffer(void* buffer, std::int64_t count) {
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t n = Read(p + done, count - done);
        // A zero return means the source ended before count bytes arrived, and it is treated like
        // an error.
        if (n <= 0) throw EStreamError("stream read error");
        done += n;
    }
}

void TStream32::WriteBuffer(const void* buffer, std::int64_t count) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t n = Write(p + done, count - done);
        if (n <= 0) throw EStreamError("stream write error");
        done += n;
    }
}

std::int64_t TStream32::CopyFrom(TStream32& source, std::int64_t count) {
    // A count of 0 copies the whole source from position 0; an empty source then gives count 0 and
    // the loop copies nothing.
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // The buffer holds between 1 byte and kCopyStep bytes, so a 100-byte copy allocates 100 bytes
    // rather than 128 KiB.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(count, 1), kCopyStep)));
    std::int64_t done = 0;
    // Cancel is checked before each step, so a cancelled copy returns the bytes done so far, a
    // whole number of kCopyStep steps unless the last step was short.
    while (done < count && !Cancelled()) {
        const std::int64_t step = std::min<std::int64_t>(kCopyStep, count - done);
        source.ReadBuffer(buf.data(), step);
        WriteBuffer(buf.data(), step);
        done += step;
        if (Progress) Progress(done);
        if (Pump) Pump();
    }
    return done;
}

// --- THandleStream32 ---------------------------------------------------------

std::int64_t THandleStream32::Read(void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    auto* p = static_cast<std::uint8_t*>(buffer);
    std::int64_t done = 0;
    // A regular file may still return fewer bytes than asked (signals, very
    // large requests); keep going until the end of the file.
    while (done < count) {
        // Each request is capped at 1 GiB (1 << 30), so a huge count is split into several reads.
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
        const ssize_t n = ::read(fd_, p + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EStreamError(ErrnoText("read", errno), errno);
        }
        // End of file stops the loop and returns fewer bytes than asked; ReadBuffer calls again,
        // gets 0 and throws.
        if (n == 0) break;
        done += n;
    }
    return done;
}

std::int64_t THandleStream32::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, 1 << 30));
        const ssize_t n = ::write(fd_, p + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw EStreamError(ErrnoText("write", errno), errno);
        }
        // A write that moves nothing ends the loop with a partial count; WriteBuffer then calls
        // again and throws if the next call still moves nothing.
        if (n == 0) break;
        done += n;
    }
    return done;
}

std::int64_t THandleStream32::Seek(std::int64_t offset, SeekOrigin origin) {
    const int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0) throw EStreamError(ErrnoText("seek", errno), errno);
    return r;
}

std::int64_t THandleStream32::Size() {
    struct stat st {};
    // A regular file reports its size through fstat without touching the position; pipes and
    // devices fall back to the seek-based base version.
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
    return TStream32::Size();
}

void THandleStream32::SetSize(std::int64_t newSize) {
    if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) throw EStreamError(ErrnoText("truncate", errno), errno);
    // ftruncate leaves the offset alone, so a position beyond the new end is pulled back to it.
    if (Position() > newSize) Seek(newSize, SeekOrigin::Begin);
}

// --- TFileStream32 -----------------------------------------------------------

TFileStream32::TFileStream32(const std::string& fileName, std::uint32_t mode) : THandleStream32(-1), fileName_(fileName) {
    int flags = O_CLOEXEC;
    // fmCreate is compared as a whole word because its low two bits (0xFFFF & 3 = 3) would
    // otherwise fall to the read-only default. Other modes use only the low two bits, and the
    // sharing words are ignored.
    if (mode == fmCreate) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    } else {
        switch (mode & 0x3) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
        }
    }
    do {
        // For a newly created file, 0666 is reduced by the process umask.
        fd_ = ::open(fileName.c_str(), flags, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw EStreamError(ErrnoText("cannot open " + fileName, errno), errno);
    // Opening a folder succeeds on Linux but every read fails; callers
    // expect "cannot open" for it, as for any other non-file.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw EStreamError(ErrnoText("cannot open " + fileName, EISDIR), EISDIR);
    }
}

TFileStream32::~TFileStream32() {
    if (fd_ >= 0) ::close(fd_);
}

void TFileStream32::Close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    // fd_ is cleared before close so the destructor never closes the descriptor a second time,
    // even when close throws.
    fd_ = -1;
    // An EINTR from close is not reported as a failure.
    if (::close(fd) != 0 && errno != EINTR) throw EStreamError(ErrnoText("close " + fileName_, errno), errno);
}

// --- TMemoryStream32 ---------------------------------------------------------

std::int64_t TMemoryStream32::Read(void* buffer, std::int64_t count) {
    const std::int64_t size = static_cast<std::int64_t>(data_.size());
    // Seek may leave the position past the end; reading there returns 0.
    if (count <= 0 || pos_ >= size) return 0;
    const std::int64_t n = std::min(count, size - pos_);
    std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
}

std::int64_t TMemoryStream32::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    const std::int64_t end = pos_ + count;
    // Writing past the end grows the vector and zero-fills any gap left by a seek beyond it. For
    // example, size 10, position 20, write 5 gives size 25, with bytes 10 to 19 zero.
    if (end > static_cast<std::int64_t>(data_.size())) data_.resize(static_cast<std::size_t>(end));
    std::memcpy(data_.data() + pos_, buffer, static_cast<std::size_t>(count));
    pos_ = end;
    return count;
}

std::int64_t TMemoryStream32::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? pos_ : static_cast<std::int64_t>(data_.size());
    const std::int64_t p = base + offset;
    // Seeking past the end is allowed; only a negative position is refused.
    if (p < 0) throw EStreamError("seek before the start of a memory stream", EINVAL);
    pos_ = p;
    return pos_;
}

void TMemoryStream32::SetSize(std::int64_t newSize) {
    if (newSize < 0) throw EStreamError("negative size", EINVAL);
    data_.resize(static_cast<std::size_t>(newSize));
    // Shrinking below the position clamps the position to the new size.
    if (pos_ > newSize) pos_ = newSize;
}

}  // namespace kv
