/*
 * Builds the temporary archive a writer fills and then puts it in place of the user's archive.
 * TTempFileStream opens a file with no name in a folder it creates when missing, falling back to
 * the system temporary folder. Where O_TMPFILE is missing it uses a mkstemp file that its
 * destructor unlinks. TTempArchive owns either that stream or a memory stream. CommitTo either
 * reuses the temporary file, when it sits on the archive folder's device, or copies the stream
 * into a new file in that folder. It then sets the mode, flushes, names the file, renames it over
 * the archive and flushes the folder, removing any name it made when a step throws.
 */
#include "engine/tempstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace kv {

namespace {

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

bool IsDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; false when the folder is not there afterwards.
bool MakeFolders(const std::string& path) {
    // An empty path gives false; an existing directory gives true without any mkdir.
    if (path.empty() || IsDir(path)) return !path.empty();
    std::size_t slash = path.find_last_of('/');
    // Parents are made first; their result is ignored because the final IsDir check alone decides.
    // The slash > 0 test keeps "/a" from recursing on an empty parent.
    if (slash != std::string::npos && slash > 0) MakeFolders(path.substr(0, slash));
    ::mkdir(path.c_str(), 0777);
    return IsDir(path);
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    // Examples: "a.zip" gives ".", "/a.zip" gives "/", "x/y/a.zip" gives "x/y".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string RandomSuffix() {
    // Each thread seeds its own generator, mixing random_device with the process id, so no lock is
    // needed.
    thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 8; ++i) s += kChars[rng() % 36];
    return s;
}

// Opens an unnamed file in folder; -1 with errno when the file system
// cannot do that.
int OpenUnnamed(const std::string& folder) {
#ifdef O_TMPFILE
    // O_TMPFILE opens a file inside the given directory that has no directory entry until
    // LinkUnnamed gives it one.
    return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#else
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Gives the unnamed file fd the name `name` (which must not exist).
bool LinkUnnamed(int fd, const std::string& name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    // Linking through /proc/self/fd with AT_SYMLINK_FOLLOW attaches the open file itself to the
    // new name; an existing name fails with EEXIST, which LinkNextTo relies on.
    return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// fsync(fd): 0 or the error. With a pump the flush runs on a thread of
// its own and the caller's thread pumps until it is over.
int Sync(int fd, const std::function<void()>& pump) {
    if (!pump) return ::fsync(fd) == 0 ? 0 : errno;
    // The fsync errno is read on the worker thread, where it was set, and returned through the
    // future.
    auto done = std::async(std::launch::async, [fd] { return ::fsync(fd) == 0 ? 0 : errno; });
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) pump();
    return done.get();
}

void SyncFolder(const std::string& folder, const std::function<void()>& pump) {
    int d = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        // The folder's flush result is ignored: by this time the rename has already happened.
        Sync(d, pump);
        ::close(d);
    }
}

// Links fd under a fresh hidden name in folder and returns that name.
std::string LinkNextTo(int fd, const std::string& folder) {
    // EEXIST means the random name was taken, so another is tried, up to 100 times; any other link
    // error throws at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folder + "/.ztv" + RandomSuffix() + ".tmp";
        if (LinkUnnamed(fd, name)) return name;
        if (errno != EEXIST) throw EStreamError(Errno("cannot link the new archive in " + folder, errno), errno);
    }
    throw EStreamError("cannot name the new archive in " + folder, EEXIST);
}

}  // namespace

std::string SystemTempDir() {
    const char* t = std::getenv("TMPDIR");
    // TMPDIR counts only when it is non-empty and names an existing directory.
    if (t && *t && IsDir(t)) return t;
    return "/tmp";
}

TTempFileStream::TTempFileStream(const std::string& folderIn) : THandleStream32(-1) {
    folder_ = folderIn;
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    if (folder_.empty() || !MakeFolders(folder_)) folder_ = SystemTempDir();
    fd_ = OpenUnnamed(folder_);
    if (fd_ >= 0) {
        name_ = folder_;
        return;
    }
    // No O_TMPFILE here: a named file that the destructor removes.
    std::string pattern = folder_ + "/ztvXXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkstemp writes the chosen name into buf in place, which is why name_ is read from buf
    // afterwards.
    fd_ = ::mkstemp(buf.data());
    if (fd_ < 0) throw EStreamError(Errno("cannot create a temporary archive in " + folder_, errno), errno);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    name_ = buf.data();
    unnamed_ = false;
}

TTempFileStream::~TTempFileStream() {
    if (fd_ >= 0) ::close(fd_);
    // A named fallback file is removed here unless ForgetName cleared name_ after CommitTo renamed
    // it into place.
    if (!unnamed_ && !name_.empty()) ::unlink(name_.c_str());
}

TTempArchive::TTempArchive(TCompressionMethod method, const std::string& tempDir) : method_(method) {
    // mem_ and file_ only observe the object stream_ owns; exactly one of them is non-null.
    if (method == cmInMemory) {
        auto m = std::make_unique<TTempMemStream>();
        mem_ = m.get();
        stream_ = std::move(m);
    } else {
        auto f = std::make_unique<TTempFileStream>(tempDir.empty() ? SystemTempDir() : tempDir);
        file_ = f.get();
        stream_ = std::move(f);
    }
}

std::string TTempArchive::Name() const {
    if (mem_) return mem_->Name();
    // An unnamed file has no path to show, so a label is built from its folder.
    return file_->Unnamed() ? file_->Folder() + "/ztv (unnamed)" : file_->Name();
}

void TTempArchive::CommitTo(const std::string& archivePath, std::uint32_t mode,
                            const std::function<void(std::int64_t, std::int64_t)>& progress,
                            const std::atomic<bool>* cancel, const std::function<void()>& pump) {
    const std::string folder = FolderOf(archivePath);
    struct stat dst, src;
    // The folder's st_dev is what decides below whether the temporary file can become the archive
    // without a copy.
    if (::stat(folder.c_str(), &dst) != 0) throw EStreamError(Errno("cannot reach " + folder, errno), errno);

    int fd = -1;         // the file that becomes the archive
    int ownFd = -1;      // a copy made here, closed at the end
    std::string named;   // a name of it inside folder, to be renamed
    // A memory stream is never on the same file system, so it always takes the copy path.
    bool sameFs = file_ && ::fstat(file_->Handle(), &src) == 0 && src.st_dev == dst.st_dev;
    // Runs on both success and failure; after a good rename named is empty, so it then only closes
    // the copy.
    auto cleanup = [&] {
        if (!named.empty()) ::unlink(named.c_str());
        if (ownFd >= 0) ::close(ownFd);
    };
    try {
        if (sameFs) {
            fd = file_->Handle();
        } else {
            // Elsewhere (or in memory): copy into a new file beside the archive.
            ownFd = OpenUnnamed(folder);
            if (ownFd < 0) {
                std::string pattern = folder + "/.ztvXXXXXX";
                std::vector<char> buf(pattern.begin(), pattern.end());
                buf.push_back('\0');
                ownFd = ::mkstemp(buf.data());
                if (ownFd < 0) throw EStreamError(Errno("cannot create the new archive in " + folder, errno), errno);
                // Recorded so that cleanup removes the partial copy if anything below throws.
                named = buf.data();
            }
            fd = ownFd;
            THandleStream32 out(ownFd);
            TStream32& in = *stream_;
            const std::int64_t total = in.Size();
            in.SetPosition(0);
            std::vector<std::uint8_t> buf(TStream32::kCopyStep);
            std::int64_t done = 0;
            while (done < total) {
                // Checked before each chunk; the throw lands in the catch below, which removes the
                // partial copy.
                if (cancel && cancel->load()) throw EStreamError("cancelled", ECANCELED);
                std::int64_t n = in.Read(buf.data(), std::min<std::int64_t>(total - done, buf.size()));
                // A read of zero or less before total bytes arrive is treated as an I/O error, not
                // an end of data.
                if (n <= 0) throw EStreamError("temporary archive read error", EIO);
                out.WriteBuffer(buf.data(), n);
                done += n;
                if (progress) progress(done, total);
            }
        }
        // 0xFFFFFFFF keeps the default mode; otherwise only the permission bits 07777 are applied.
        if (mode != 0xFFFFFFFFu) ::fchmod(fd, mode & 07777);
        // Data must be on disk before the rename, or a crash could leave the archive path naming
        // an incomplete file.
        if (const int err = Sync(fd, pump); err != 0)
            throw EStreamError(Errno("cannot flush the new archive", err), err);
        if (named.empty()) {
            // A named temporary file on the same file system is renamed directly; an unnamed file,
            // original or copy, first gets a random hidden name in the folder.
            if (file_ && fd == file_->Handle() && !file_->Unnamed())
                named = file_->Name();  // named temporary on the same file system
            else
                named = LinkNextTo(fd, folder);
        }
        // rename within one folder replaces the old archive in one step.
        if (::rename(named.c_str(), archivePath.c_str()) != 0)
            throw EStreamError(Errno("cannot replace " + archivePath, errno), errno);
        // The temporary stream's name is now the archive path, so its destructor must not unlink
        // it.
        if (file_ && !file_->Unnamed() && named == file_->Name()) file_->ForgetName();
        named.clear();
        // Flushing the folder makes the rename itself survive a crash.
        SyncFolder(folder, pump);
    } catch (...) {
        // The named temporary stream's own file is left to its destructor instead of being
        // unlinked here.
        if (file_ && !file_->Unnamed() && named == file_->Name()) named.clear();  // the destructor removes it
        cleanup();
        throw;
    }
    cleanup();
}

}  // namespace kv
