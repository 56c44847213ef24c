/*
 * Moves a file into the freedesktop trash. TrashFolder picks the trash root. MoveToTrash makes the
 * path absolute, creates the files and info folders, and reserves a free name by exclusively
 * creating its .trashinfo file, which gets the encoded path and deletion time. It then renames the
 * file into files; across file systems a regular file is copied and the original unlinked. On
 * failure the info file is removed and the error kept in errno.
 */
#include "engine/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace kv {

namespace {

void MakeFolders(const std::string& path) {
    // Starting at 1 skips the leading "/"; each prefix is made in turn and mkdir errors on
    // existing folders are ignored.
    std::size_t pos = 1;
    while ((pos = path.find('/', pos)) != std::string::npos) {
        ::mkdir(path.substr(0, pos).c_str(), 0700);
        ++pos;
    }
    ::mkdir(path.c_str(), 0700);
}

// Percent-encoding of a path as the trash info file wants it.
std::string EncodePath(const std::string& p) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Each other byte becomes "%" and two upper-case hex digits; a space becomes "%20".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string AbsolutePath(const std::string& p) {
    // A relative path is joined to the working folder without resolving "." or ".."; when getcwd
    // fails the path is returned as given.
    if (!p.empty() && p[0] == '/') return p;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return p;
    return std::string(buf) + "/" + p;
}

bool CopyFile(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    ::fstat(in, &st);
    // O_EXCL never overwrites an existing target; the source's permission bits are kept.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 17);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // Loops until the whole chunk is written, since write may take only part of it.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    ::close(in);
    // A failing close counts as a failed copy, and a partial target is removed.
    if (::close(out) != 0) ok = false;
    if (!ok) ::unlink(to.c_str());
    return ok;
}

}  // namespace

std::string TrashFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // XDG_DATA_HOME is used only when it is an absolute path.
    if (xdg && *xdg == '/') return std::string(xdg) + "/Trash";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/share/Trash";
}

bool MoveToTrash(const std::string& pathIn) {
    const std::string path = AbsolutePath(pathIn);
    struct stat st;
    // lstat means a symbolic link is trashed as the link itself.
    if (::lstat(path.c_str(), &st) != 0) return false;
    const std::string trash = TrashFolder();
    MakeFolders(trash + "/files");
    MakeFolders(trash + "/info");
    std::string base = path.substr(path.find_last_of('/') + 1);
    // A path ending in "/" leaves no base name, so it fails with EINVAL.
    if (base.empty()) {
        errno = EINVAL;
        return false;
    }
    // The info file is created first and exclusively: it reserves the name.
    std::string name, info;
    int fd = -1;
    // Tries base, base.2, base.3 and so on to 9999, skipping names taken in files or in info; any
    // other open error stops the search.
    for (int n = 1; n < 10000 && fd < 0; ++n) {
        name = n == 1 ? base : base + "." + std::to_string(n);
        info = trash + "/info/" + name + ".trashinfo";
        struct stat taken;
        if (::lstat((trash + "/files/" + name).c_str(), &taken) == 0) continue;
        fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) {
        errno = EEXIST;
        return false;
    }
    char date[32];
    std::time_t now = std::time(nullptr);
    struct tm tmv;
    ::localtime_r(&now, &tmv);
    // Local time with no zone, as YYYY-MM-DDThh:mm:ss.
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tmv);
    const std::string text = "[Trash Info]\nPath=" + EncodePath(path) + "\nDeletionDate=" + date + "\n";
    const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const std::string target = trash + "/files/" + name;
    if (wrote && ::rename(path.c_str(), target.c_str()) == 0) return true;
    // Saved before the copy and unlink calls can overwrite errno.
    int err = errno;
    // EXDEV means another file system; only regular files are copied across.
    if (wrote && err == EXDEV && S_ISREG(st.st_mode) && CopyFile(path, target)) {
        // When the original cannot be removed the copy is deleted too, so the file never exists
        // twice.
        if (::unlink(path.c_str()) == 0) return true;
        err = errno;
        ::unlink(target.c_str());
    }
    ::unlink(info.c_str());
    errno = err;
    return false;
}

}  // namespace kv
