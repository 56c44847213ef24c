/*
 * Supplies tar bytes from a file descriptor and the helpers that the tar and GZIP listing share.
 * TFileSource keeps one reusable buffer: Fetch refills it with pread at pos_ and returns pointers
 * into it, so a pointer stays valid only until the next refill. Skip first uses up bytes already
 * buffered, then moves pos_ without reading, and shrinks the next read to kAfterSkip. The other
 * functions are standalone: tar detection, display names, single-entry naming, method names,
 * reading the umask, and opening files confined below a directory.
 */
#include "formats/tar_gzip/tar_sources.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "engine/errors.h"
#include "engine/oem.h"

namespace kv::tar {

TFileSource::TFileSource(int fd, std::int64_t start, std::int64_t end) : fd_(fd), pos_(start), end_(end) {}

// Hands out bytes only from the current buffer, so it may return fewer than max. It returns 0 at
// the end, after a failure, or after a short file was found.
std::size_t TFileSource::Fetch(const std::uint8_t*& p, std::size_t max) {
    if (bufPos_ == bufLen_) {
        if (failure_ || pos_ >= end_) return 0;
        if (buf_.size() < kChunk) buf_.resize(kChunk);
        // After a jump over data a header is wanted, not the next megabyte.
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(next_, end_ - pos_));
        next_ = kChunk;
        ssize_t n;
        do n = ::pread(fd_, buf_.data(), want, pos_);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n < 0) failure_ = E_READ;
            // Zero or a failed read moves end_ down to pos_, so later Fetch and Skip calls see the
            // end. Only a negative result (retried on EINTR) records E_READ.
            end_ = pos_;  // the file is shorter than it was
            return 0;
        }
        pos_ += n;
        bufPos_ = 0;
        bufLen_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(max, bufLen_ - bufPos_);
    p = buf_.data() + bufPos_;
    bufPos_ += n;
    return n;
}

// Example: with 100 bytes buffered, Skip(1000) takes those 100 and moves pos_ by 900 when that
// much remains. Near the end it returns less than n, which the walker treats as a cut-off archive.
std::uint64_t TFileSource::Skip(std::uint64_t n) {
    const std::size_t inBuf = std::min<std::uint64_t>(n, bufLen_ - bufPos_);
    bufPos_ += inBuf;
    std::uint64_t left = n - inBuf;
    if (left == 0) return n;
    const std::uint64_t avail = end_ > pos_ ? static_cast<std::uint64_t>(end_ - pos_) : 0;
    const std::uint64_t k = std::min(left, avail);
    pos_ += static_cast<std::int64_t>(k);
    next_ = kAfterSkip;
    return inBuf + k;
}

// All three tests must hold: the block is not all zeros, its checksum field is not zero, and the
// stored checksum matches.
bool LooksLikeTar(const std::uint8_t* p, std::size_t n) {
    return n >= kBlock && !IsZeroBlock(p) && !ChecksumIsZero(p) && ChecksumMatches(p);
}

// Text that is already valid UTF-8 is kept unchanged even when translate is set.
std::string DisplayName(const std::string& raw, bool translate) {
    if (!translate || IsValidUtf8(raw)) return raw;
    return OemToUtf8(raw, DefaultOemCodePage());
}

namespace {

// The name must be strictly longer than the suffix, so a file named just ".gz" does not match and
// later gets ".out".
bool EndsWithNoCase(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() > n && strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

}  // namespace

// Examples: an FNAME of "/tmp/data.csv" gives "data.csv". With no usable FNAME, "backup.tgz" gives
// "backup.tar", "notes.gz" gives "notes", and "archive.bin" gives "archive.bin.out". An FNAME
// equal to the archive's own base name is not used.
std::string SingleEntryName(const gz::TMemberInfo& info, const std::string& archivePath) {
    const std::size_t slash = archivePath.rfind('/');
    const std::string base = slash == std::string::npos ? archivePath : archivePath.substr(slash + 1);
    if (info.hasName) {
        std::string n = info.name;
        const std::size_t cut = n.find_last_of("/\\");
        if (cut != std::string::npos) n = n.substr(cut + 1);
        // A drive ("C:name") is no part of a file name either.
        if (n.size() >= 2 && n[1] == ':') n = n.substr(2);
        if (!n.empty() && n != "." && n != ".." && n != base) return n;
    }
    for (const char* ext : {".tgz", ".taz"})
        if (EndsWithNoCase(base, ext)) return base.substr(0, base.size() - 4) + ".tar";
    for (const char* ext : {".gz", "-gz", ".z", "-z", "_z"})
        if (EndsWithNoCase(base, ext)) return base.substr(0, base.size() - std::strlen(ext));
    return base + ".out";
}

std::string GzMethodName(const gz::TMemberInfo& info) {
    switch (info.magic) {
        case gz::mgCompress: return "LzwMAGIC";
        case gz::mgPack: return "PackMAGIC";
        case gz::mgLzh: return "LzhMAGIC";
        case gz::mgGzip:
        case gz::mgOldGzip:
            if (info.method != 8) return "Unknown";
            // Method 8 is deflate. Extra-flags value 2 (maximum compression) gives "DeflateX",
            // value 4 (fastest) gives "DeflateF", and any other value gives "DeflateN".
            return info.xfl == 2 ? "DeflateX" : info.xfl == 4 ? "DeflateF" : "DeflateN";
        default: return "Unknown";
    }
}

// Parses the octal value on the "Umask:" line, so umask() never has to be called, since calling it
// would also set the mask. If the file or the line is absent, it returns 022.
unsigned ProcessUmask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

namespace {

// The kernel rejects any path that resolves outside dirfd, passes through a symbolic link, or uses
// a magic link. The call is retried on EINTR and EAGAIN; any other error comes back as a negative
// errno, for example -ENOSYS when openat2 does not exist.
int OpenAt2(int dirfd, const char* path, std::uint64_t flags) {
    struct open_how how {};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EINTR && errno != EAGAIN) return -errno;
    }
}

}  // namespace

// An empty root means the current directory. The directory descriptor is closed whether or not the
// open succeeds, and O_NOFOLLOW also covers the last component.
int OpenBeneath(const std::string& root, const std::string& rel) {
    const int dir = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -errno;
    const int fd = OpenAt2(dir, rel.c_str(), O_RDONLY | O_NOFOLLOW);
    ::close(dir);
    return fd;
}

}  // namespace kv::tar
