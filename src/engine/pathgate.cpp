#include "engine/pathgate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kv {

namespace {

std::vector<std::string_view> SplitSlash(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find('/', start);
        if (end == std::string_view::npos) end = s.size();
        parts.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

int Errno() { return errno ? errno : EIO; }

}  // namespace

std::string_view StripDrive(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
        return name.substr(2);
    if (name.size() >= 2 && name[0] == '/' && name[1] == '/') {
        // "//server/share/rest": the server and the share name go.
        std::size_t server = name.find('/', 2);
        if (server == std::string_view::npos) return {};
        std::size_t share = name.find('/', server + 1);
        if (share == std::string_view::npos) return {};
        return name.substr(share);
    }
    return name;
}

NameVerdict CleanEntryName(std::string_view stored, std::string& out) {
    out.clear();
    if (stored.find('\0') != std::string_view::npos) return NameVerdict::Invalid;
    std::string name(stored);
    for (char& c : name)
        if (c == '\\') c = '/';
    // A drive goes; leading separators, however many, are empty components.
    std::string_view rest = name;
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) rest.remove_prefix(2);
    const bool isFolder = !rest.empty() && rest.back() == '/';
    std::vector<std::string_view> kept;
    for (std::string_view part : SplitSlash(rest)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (kept.empty()) return NameVerdict::Climbs;
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    if (kept.empty()) return NameVerdict::Empty;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out += '/';
        out += kept[i];
    }
    if (isFolder) out += '/';
    return NameVerdict::Ok;
}

bool ResolveLinkTarget(std::string_view linkPath, std::string_view target, std::string& out) {
    out.clear();
    if (target.empty() || target[0] == '/' || target.find('\0') != std::string_view::npos) return false;
    // The folder holding the link (the gate creates links only in real
    // folders, so this chain is real too).
    std::string clean;
    if (CleanEntryName(linkPath, clean) != NameVerdict::Ok) return false;
    if (!clean.empty() && clean.back() == '/') clean.pop_back();
    std::vector<std::string_view> base = SplitSlash(clean);
    base.pop_back();
    std::vector<std::string_view> at = base;
    for (std::string_view part : SplitSlash(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else {
            at.push_back(part);
        }
    }
    std::size_t common = 0;
    while (common < base.size() && common < at.size() && base[common] == at[common]) ++common;
    for (std::size_t i = common; i < base.size(); ++i) out += out.empty() ? ".." : "/..";
    for (std::size_t i = common; i < at.size(); ++i) {
        if (!out.empty()) out += '/';
        out += at[i];
    }
    if (out.empty()) out = ".";
    return true;
}

bool LinkStaysInside(std::string_view linkPath, std::string_view target) {
    std::string resolved;
    return ResolveLinkTarget(linkPath, target, resolved);
}

TOutputGate::~TOutputGate() { Flush(); }

void TOutputGate::DropPath(std::size_t keep) {
    while (pathFds_.size() > keep) {
        if (pathFds_.back() >= 0) close(pathFds_.back());
        pathFds_.pop_back();
        pathNames_.pop_back();
    }
}

void TOutputGate::Flush() {
    DropPath(0);
    if (otherFd_ >= 0) close(otherFd_);
    otherFd_ = -1;
    otherDir_.clear();
    if (rootFd_ >= 0) close(rootFd_);
    rootFd_ = -1;
    umask_ = -2;
}

void TOutputGate::SetRoot(const std::string& root) {
    Flush();
    root_ = root;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

bool TOutputGate::Below(const std::string& path, std::string& rel) const {
    if (root_.empty()) return false;
    const std::string prefix = root_ == "/" ? root_ : root_ + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    rel = path.substr(prefix.size());
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    return !rel.empty();
}

int TOutputGate::OpenRoot() {
    if (rootFd_ >= 0) return rootFd_;
    // The target folder is the caller's: it is created as asked and may be
    // reached through links.
    std::string partial;
    for (std::string_view part : SplitSlash(root_)) {
        partial += part;
        if (!partial.empty() && partial != "/") mkdir(partial.c_str(), 0777);
        partial += '/';
    }
    rootFd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return rootFd_ >= 0 ? rootFd_ : -Errno();
}

int TOutputGate::CheckRoot() {
    if (root_.empty()) return 0;
    const int fd = OpenRoot();
    if (fd < 0) return -fd;
    return access(root_.c_str(), W_OK | X_OK) == 0 ? 0 : Errno();
}

namespace {
// The deepest levels of the chain stay open, and one level in every
// kCheckpoint: a hostile name 30,000 folders deep holds about 150
// descriptors, and going back up costs at most kCheckpoint openat calls.
constexpr std::size_t kOpenTail = 32;
constexpr std::size_t kCheckpoint = 256;
}  // namespace

bool TOutputGate::KeepOpen(std::size_t i, std::size_t depth) {
    return i + kOpenTail >= depth || (i + 1) % kCheckpoint == 0;
}

int TOutputGate::LevelFd(std::size_t levels) {
    if (levels == 0) return OpenRoot();
    if (pathFds_[levels - 1] >= 0) return pathFds_[levels - 1];
    std::size_t j = levels - 1;
    while (j > 0 && pathFds_[j - 1] < 0) --j;
    int base = j == 0 ? OpenRoot() : pathFds_[j - 1];
    if (base < 0) return base;
    int passing = -1;  // an intermediate level not worth keeping
    for (std::size_t m = j; m < levels; ++m) {
        const int fd = openat(base, pathNames_[m].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = fd < 0 ? Errno() : 0;
        if (passing >= 0) close(passing);
        passing = -1;
        if (fd < 0) {
            // Something changed under us: a link or a file where a folder was.
            DropPath(m);
            return -(err == ENOTDIR ? ELOOP : err);
        }
        if (m + 1 == levels || KeepOpen(m, levels))
            pathFds_[m] = fd;
        else
            passing = fd;
        base = fd;
    }
    return pathFds_[levels - 1];
}

int TOutputGate::EnterBelow(std::string_view rel, bool create) {
    if (int fd = OpenRoot(); fd < 0) return fd;
    std::vector<std::string_view> parts;
    for (std::string_view part : SplitSlash(rel)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return -EINVAL;
        parts.push_back(part);
    }
    std::size_t k = 0;
    while (k < parts.size() && k < pathNames_.size() && pathNames_[k] == parts[k]) ++k;
    DropPath(k);
    int fd = LevelFd(k);
    if (fd < 0) return fd;
    for (std::size_t i = k; i < parts.size(); ++i) {
        std::string comp(parts[i]);
        if (create) mkdirat(fd, comp.c_str(), 0777);
        const int next = openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int err = Errno();
            struct stat st {};
            // Whatever the kernel says for a link here, callers are told ELOOP.
            if (err == ENOTDIR && fstatat(fd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                err = ELOOP;
            return -err;
        }
        pathNames_.push_back(std::move(comp));
        pathFds_.push_back(next);
        const std::size_t depth = pathNames_.size();
        if (depth > kOpenTail) {
            const std::size_t old = depth - kOpenTail - 1;
            if (!KeepOpen(old, depth) && pathFds_[old] >= 0) {
                close(pathFds_[old]);
                pathFds_[old] = -1;
            }
        }
        fd = next;
    }
    return fd;
}

int TOutputGate::ParentOf(const std::string& path, bool create, std::string& leaf) {
    std::string rel;
    if (Below(path, rel)) {
        std::size_t slash = rel.rfind('/');
        leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
        if (leaf.empty() || leaf == "." || leaf == "..") return -EINVAL;
        return EnterBelow(slash == std::string::npos ? std::string_view{} : std::string_view(rel).substr(0, slash),
                          create);
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    leaf = slash == std::string::npos ? p : p.substr(slash + 1);
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    if (otherFd_ >= 0 && dir == otherDir_) return otherFd_;
    if (create) {
        std::string partial;
        for (std::string_view part : SplitSlash(dir)) {
            partial += part;
            if (!partial.empty() && partial != "/" && partial != ".") mkdir(partial.c_str(), 0777);
            partial += '/';
        }
    }
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -Errno();
    if (otherFd_ >= 0) close(otherFd_);
    otherFd_ = fd;
    otherDir_ = dir;
    return fd;
}

int TOutputGate::MakeDirs(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return 0;
    if (!root_.empty() && (p == root_)) {
        int fd = OpenRoot();
        return fd < 0 ? -fd : 0;
    }
    std::string rel;
    if (Below(p, rel)) {
        // Entering the folder is the proof that it is one, reached without
        // links; it stays open for the files that follow.
        const int fd = EnterBelow(rel, true);
        return fd < 0 ? -fd : 0;
    }
    std::string leaf;
    int pfd = ParentOf(p, true, leaf);
    if (pfd < 0) return -pfd;
    if (mkdirat(pfd, leaf.c_str(), 0777) != 0 && errno != EEXIST) return Errno();
    struct stat st {};
    if (fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (S_ISLNK(st.st_mode)) {
        // Outside the target folder a link to a folder is the user's own.
        struct stat target {};
        if (fstatat(pfd, leaf.c_str(), &target, 0) != 0 || !S_ISDIR(target.st_mode)) return ENOTDIR;
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

namespace {

// The umask without changing it (umask() would, for a moment, for every
// thread); -1 when the kernel does not say.
int ReadUmask() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char* at = std::strstr(buf, "\nUmask:");
    if (!at) return -1;
    char* end = nullptr;
    long v = std::strtol(at + 7, &end, 8);
    return end != at + 7 && v >= 0 && v <= 0777 ? static_cast<int>(v) : -1;
}

}  // namespace

int TOutputGate::OpenForWrite(const std::string& path, bool append, mode_t* modeOut) {
    std::string leaf;
    int pfd = ParentOf(path, true, leaf);
    if (pfd < 0) return pfd;
    if (!append) {
        // The usual case, a name not there yet: O_EXCL makes a new regular
        // file or fails, so nothing that is there (a link, a FIFO) is
        // opened, and the file needs no further checks.
        int fd = openat(pfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (modeOut) {
                if (umask_ == -2) umask_ = ReadUmask();
                struct stat st {};
                if (umask_ >= 0)
                    *modeOut = 0666 & ~static_cast<mode_t>(umask_);
                else
                    *modeOut = fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0;
            }
            return fd;
        }
        if (errno != EEXIST) return -Errno();
    }
    // O_NONBLOCK: a FIFO lying where a file goes must not stall the run.
    const int base = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = openat(pfd, leaf.c_str(), base | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0 && errno == ELOOP && !append) {
        // A link where the file goes is replaced, never written through.
        if (unlinkat(pfd, leaf.c_str(), 0) != 0) return -Errno();
        fd = openat(pfd, leaf.c_str(), base | O_EXCL, 0666);
    }
    if (fd < 0) return -Errno();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    }
    if (modeOut) *modeOut = st.st_mode & 07777;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool TOutputGate::Stat(const std::string& path, struct stat& st) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!root_.empty() && p == root_) return ::stat(p.c_str(), &st) == 0;
    std::string leaf;
    int pfd = ParentOf(p, false, leaf);
    if (pfd < 0) return false;
    return fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int TOutputGate::MakeWritable(const std::string& path) {
    std::string leaf;
    int pfd = ParentOf(path, false, leaf);
    if (pfd < 0) return -pfd;
    struct stat st {};
    if (fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (S_ISLNK(st.st_mode)) return 0;  // replaced when opened
    if (fchmodat(pfd, leaf.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) != 0) return Errno();
    return 0;
}

int TOutputGate::MakeSymlink(const std::string& path, const std::string& target) {
    std::string rel, resolved;
    if (!Below(path, rel) || !ResolveLinkTarget(rel, target, resolved)) return EPERM;
    std::string leaf;
    int pfd = ParentOf(path, true, leaf);
    if (pfd < 0) return -pfd;
    if (symlinkat(resolved.c_str(), pfd, leaf.c_str()) == 0) return 0;
    if (errno != EEXIST) return Errno();
    struct stat st {};
    if (fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (S_ISDIR(st.st_mode)) return EEXIST;
    if (unlinkat(pfd, leaf.c_str(), 0) != 0) return Errno();
    return symlinkat(resolved.c_str(), pfd, leaf.c_str()) == 0 ? 0 : Errno();
}

namespace {

// A hidden name beside leaf, within the 255 bytes a name may take.
std::string AsideNameFor(const std::string& leaf, unsigned n) {
    const std::string tag = ".kvold" + std::to_string(static_cast<unsigned>(getpid())) + "-" + std::to_string(n);
    return "." + leaf.substr(0, std::min<std::size_t>(leaf.size(), 250 - tag.size())) + tag;
}

// Renames without ever replacing what is at `to`. EEXIST when taken.
int RenameNoReplace(int dirFd, const char* from, const char* to) {
    if (renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return Errno();
    // File systems without the flag: a hard link cannot replace either.
    if (linkat(dirFd, from, dirFd, to, 0) != 0) return Errno();
    unlinkat(dirFd, from, 0);
    return 0;
}

}  // namespace

int TOutputGate::OpenPending(const std::string& path, TPendingFile& pf, mode_t* modeOut) {
    pf = TPendingFile{};
    std::string leaf;
    const int pfd = ParentOf(path, true, leaf);
    if (pfd < 0) return pfd;
    std::string aside;
    int fd = openat(pfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno != EEXIST) return -Errno();
        struct stat st {};
        if (fstatat(pfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return -EISDIR;
        // What is there moves aside (a link as a link) until the entry is
        // whole, and comes back if it is not.
        static unsigned serial = 0;
        int err = EEXIST;
        for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
            aside = AsideNameFor(leaf, serial++);
            err = RenameNoReplace(pfd, leaf.c_str(), aside.c_str());
        }
        if (err) return -err;
        fd = openat(pfd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = Errno();
            renameat(pfd, aside.c_str(), pfd, leaf.c_str());
            return -err;
        }
    }
    const int dfd = fcntl(pfd, F_DUPFD_CLOEXEC, 0);
    if (dfd < 0) {
        const int err = Errno();
        close(fd);
        if (aside.empty())
            unlinkat(pfd, leaf.c_str(), 0);
        else
            renameat(pfd, aside.c_str(), pfd, leaf.c_str());
        return -err;
    }
    if (modeOut) {
        if (umask_ == -2) umask_ = ReadUmask();
        struct stat st {};
        if (umask_ >= 0)
            *modeOut = 0666 & ~static_cast<mode_t>(umask_);
        else
            *modeOut = fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    pf.dirFd = dfd;
    pf.leaf = std::move(leaf);
    pf.aside = std::move(aside);
    return fd;
}

void TOutputGate::CommitPending(TPendingFile& pf) {
    if (!pf.Active()) return;
    if (!pf.aside.empty()) unlinkat(pf.dirFd, pf.aside.c_str(), 0);
    close(pf.dirFd);
    pf = TPendingFile{};
}

void TOutputGate::DiscardPending(TPendingFile& pf) {
    if (!pf.Active()) return;
    // Over whatever was written (or into the gap a format left by removing
    // it): the file that was there before.
    if (pf.aside.empty())
        unlinkat(pf.dirFd, pf.leaf.c_str(), 0);
    else
        renameat(pf.dirFd, pf.aside.c_str(), pf.dirFd, pf.leaf.c_str());
    close(pf.dirFd);
    pf = TPendingFile{};
}

int TOutputGate::KeepPendingAs(TPendingFile& pf, const std::string& suffix, std::string& keptLeaf) {
    keptLeaf.clear();
    if (!pf.Active()) return 0;
    int err = EEXIST;
    for (int n = 1; n < 1000 && err == EEXIST; ++n) {
        const std::string tail = n == 1 ? suffix : suffix + "-" + std::to_string(n);
        const std::string name = pf.leaf.substr(0, std::min<std::size_t>(pf.leaf.size(), 255 - tail.size())) + tail;
        err = RenameNoReplace(pf.dirFd, pf.leaf.c_str(), name.c_str());
        if (err == 0) keptLeaf = name;
    }
    DiscardPending(pf);
    return err;
}

}  // namespace kv
