#include "formats/tools/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace kv {

namespace {

std::string TrashHome() {
    if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return std::string(d) + "/Trash";
    if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h) + "/.local/share/Trash";
    return {};
}

// Path= of a .trashinfo record: an absolute path, percent-encoded outside
// the unreserved characters and "/".
std::string EncodePath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                          c == '-' || c == '_' || c == '.' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool WriteAll(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool MoveToTrash(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string home = TrashHome();
    if (home.empty()) return false;
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    if (ec) return false;
    fs::create_directories(home + "/files", ec);
    fs::create_directories(home + "/info", ec);

    const std::string base = abs.filename().string();
    std::string stem = base, ext;
    if (const auto dot = base.find_last_of('.'); dot != std::string::npos && dot > 0) {
        stem = base.substr(0, dot);
        ext = base.substr(dot);
    }
    // The info record is created exclusively first: it reserves the name
    // against other programs trashing a file of the same name.
    for (int i = 1; i < 1000; ++i) {
        const std::string name = i == 1 ? base : stem + " (" + std::to_string(i) + ")" + ext;
        const std::string info = home + "/info/" + name + ".trashinfo";
        const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        char when[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm {};
        localtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
        const bool written =
            WriteAll(fd, "[Trash Info]\nPath=" + EncodePath(abs.string()) + "\nDeletionDate=" + when + "\n");
        const bool closed = ::close(fd) == 0;
        const std::string target = home + "/files/" + name;
        struct stat st {};
        if (written && closed && ::lstat(target.c_str(), &st) != 0 && ::rename(abs.c_str(), target.c_str()) == 0)
            return true;
        ::unlink(info.c_str());
        return false;
    }
    return false;
}

}  // namespace kv
