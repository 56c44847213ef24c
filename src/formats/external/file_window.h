// A read-only file served in windows, for the header walks of RAR and ACE
// volumes: one pread per window rather than one per header. Used by the
// engine and by the two decoder libraries alike, so it stands on POSIX
// alone.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::ext {

class FileWindow {
public:
    FileWindow() = default;
    ~FileWindow() { Close(); }
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;

    // False (errno set) when the file cannot be opened or is not a file.
    bool Open(const std::string& name) {
        Close();
        fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            Close();
            errno = EISDIR;
            return false;
        }
        size_ = st.st_size;
        return true;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        size_ = 0;
        bufLen_ = 0;
    }
    int Fd() const { return fd_; }
    std::int64_t Size() const { return size_; }

    // len bytes at pos, valid until the next call; null past the end.
    const std::uint8_t* Get(std::int64_t pos, std::size_t len) {
        if (fd_ < 0 || pos < 0 || len > static_cast<std::uint64_t>(size_) ||
            pos > size_ - static_cast<std::int64_t>(len))
            return nullptr;
        if (pos >= bufPos_ && pos + static_cast<std::int64_t>(len) <= bufPos_ + static_cast<std::int64_t>(bufLen_))
            return buf_.data() + (pos - bufPos_);
        std::size_t want = len < kChunk ? kChunk : len;
        if (static_cast<std::int64_t>(want) > size_ - pos) want = static_cast<std::size_t>(size_ - pos);
        if (buf_.size() < want) buf_.resize(want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd_, buf_.data() + got, want - got, pos + static_cast<std::int64_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bufPos_ = pos;
        bufLen_ = got;
        return got >= len ? buf_.data() : nullptr;
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::vector<std::uint8_t> buf_;
    std::int64_t bufPos_ = 0;
    std::size_t bufLen_ = 0;
};

}  // namespace kv::ext
