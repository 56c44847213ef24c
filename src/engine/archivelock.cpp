#include "engine/archivelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace kv {

namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Same file as the one open on fd?
bool StillNames(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TArchiveLock::TResult TArchiveLock::Acquire(const std::string& path, bool wait, const std::function<void()>& pump,
                                            const std::function<bool()>& cancelled,
                                            const std::function<void()>& onWait) {
    Release();
    bool told = false;
    for (;;) {
        bool onFolder = false;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            onFolder = true;
        }
        if (fd < 0) return lrFailed;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock counts only for what the path still names.
            const bool good = onFolder ? !Exists(path) : StillNames(fd, path);
            if (good) {
                fd_ = fd;
                return lrLocked;
            }
            ::close(fd);
            continue;
        }
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK && err != EINTR) {
            errno = err;
            return lrFailed;
        }
        if (!wait) return lrBusy;
        if (!told && onWait) onWait();
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (pump) pump();
        if (cancelled && cancelled()) return lrCancelled;
    }
}

void TArchiveLock::Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace kv
