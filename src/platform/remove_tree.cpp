#include "platform/remove_tree.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QMessageBox>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kv::platform {

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The names in an open folder (without "." and ".."). The folder's own
// descriptor stays with the caller; the listing uses a copy that is closed
// before anything below is entered, so each level of a deep tree holds one
// descriptor only.
bool ListNames(int dfd, std::vector<std::string>& names) {
    const int copy = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return false;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return true;
}

bool RemoveDirAt(int parent, const std::string& name);

// Deletes everything inside the open folder dfd.
bool ClearAt(int dfd) {
    std::vector<std::string> names;
    if (!ListNames(dfd, names)) return false;
    bool ok = true;
    for (const std::string& n : names) {
        struct stat st;
        if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = ok && errno == ENOENT;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            ok = RemoveDirAt(dfd, n) && ok;
        else
            ok = (::unlinkat(dfd, n.c_str(), 0) == 0 || errno == ENOENT) && ok;
    }
    return ok;
}

// Deletes the folder `name` of the open folder `parent` with its contents.
bool RemoveDirAt(int parent, const std::string& name) {
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 && errno == EACCES) {
        // A folder we may not read: made accessible to its owner because it
        // is about to go. AT_SYMLINK_NOFOLLOW: a link put in its place
        // meanwhile is not followed.
        struct stat st;
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            ::fchmodat(parent, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0)
            fd.fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd.fd < 0) return errno == ENOENT;
    struct stat st;
    if (::fstat(fd.fd, &st) == 0 && (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR))
        ::fchmod(fd.fd, (st.st_mode & 07777) | S_IRWXU);
    const bool cleared = ClearAt(fd.fd);
    return (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && cleared;
}

QString Upper(const QString& s) { return s.toUpper(); }

// Walks the open folder dfd by the items' rules.
bool Walk(int dfd, const QList<TRemoveItem>& items, bool subfolders) {
    std::vector<std::string> names;
    if (!ListNames(dfd, names)) return false;
    bool ok = true;
    for (const std::string& n : names) {
        struct stat st;
        if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const QString name = Upper(QFile::decodeName(QByteArray::fromStdString(n)));
        if (S_ISDIR(st.st_mode)) {
            bool matched = false;
            for (const TRemoveItem& it : items)
                if (it.kind() == TRemoveItem::Folder && Upper(it.Value()) == name) matched = true;
            if (matched) {
                ok = RemoveDirAt(dfd, n) && ok;
            } else if (subfolders) {
                Fd sub(::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.fd >= 0) ok = Walk(sub.fd, items, subfolders) && ok;
            }
            continue;
        }
        const int dot = name.lastIndexOf('.');
        if (dot < 0) continue;
        const QString ext = name.mid(dot);
        for (const TRemoveItem& it : items)
            if (it.kind() == TRemoveItem::Extension && it.Value() == ext) {
                ok = (::unlinkat(dfd, n.c_str(), 0) == 0 || errno == ENOENT) && ok;
                break;
            }
    }
    return ok;
}

}  // namespace

void TRemoveItem::SetExtension(const QString& ext) {
    kind_ = Extension;
    value_ = ext.toUpper();
    if (!value_.isEmpty() && !value_.startsWith('.')) value_.prepend('.');
}

void TRemoveItem::SetFolder(const QString& name) {
    kind_ = Folder;
    value_ = name;
}

QString TRemoveItem::DisplayName() const {
    switch (kind_) {
    case Extension: return "Extension: " + value_;
    case Folder: return "Folder: " + value_;
    default: return "Unknown";
    }
}

void TRemove::SetPath(const QString& path) {
    path_ = path;
    if (!path_.isEmpty() && !path_.endsWith('/')) path_ += '/';
}

QString TRemove::QuestionTitle() { return QString::fromUtf8("Fájlok és könyvtárak törlése"); }
QString TRemove::QuestionText() {
    return QString::fromUtf8("Biztos benne, hogy törli a fájlokat és könyvtárakat?");
}

bool TRemove::Execute() {
    if (Question) {
        bool yes = false;
        if (Ask)
            yes = Ask();
        else if (qobject_cast<QApplication*>(QCoreApplication::instance()))
            yes = QMessageBox::warning(nullptr, QuestionTitle(), QuestionText(), QMessageBox::Yes | QMessageBox::No,
                                       QMessageBox::No) == QMessageBox::Yes;
        if (!yes) return false;
    }
    if (path_.isEmpty()) return false;
    // The folder to clean must be a folder itself: a link here would carry
    // the whole walk somewhere else.
    QByteArray p = QFile::encodeName(path_);
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    Fd root(::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.fd < 0) return false;
    return Walk(root.fd, RemoveItems, Subfolders);
}

bool RemoveOwnFolder(const QString& folder) {
    QByteArray p = QFile::encodeName(folder);
    while (p.size() > 1 && p.endsWith('/')) p.chop(1);
    const int slash = p.lastIndexOf('/');
    if (slash < 0 || slash == p.size() - 1) return false;
    const QByteArray parentPath = slash == 0 ? QByteArray("/") : p.left(slash);
    const std::string name = p.mid(slash + 1).toStdString();
    if (name == "." || name == "..") return false;
    Fd parent(::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.fd < 0) return false;
    struct stat st;
    if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // A link or file of that name is not our folder, nor is a folder of
    // another user (the system temporary folder is shared).
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return RemoveDirAt(parent.fd, name);
}

}  // namespace kv::platform
