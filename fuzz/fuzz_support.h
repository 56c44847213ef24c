// Gives fuzz input a file name: the engine opens archives by name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvfuzz {

class MemFile {
public:
    MemFile(const std::uint8_t* data, std::size_t size) {
        fd_ = memfd_create("kvfuzz", 0);
        if (fd_ >= 0) {
            std::size_t off = 0;
            while (off < size) {
                ssize_t n = write(fd_, data + off, size - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            path_ = "/proc/self/fd/" + std::to_string(fd_);
        }
    }
    ~MemFile() {
        if (fd_ >= 0) close(fd_);
    }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace kvfuzz
