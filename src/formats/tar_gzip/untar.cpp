/*
 * Extracts tar archives and GZIP or compress files to disk or to the caller's outputs.
 * TUnTar::ExtractArchive reads a plain tar straight from the archive handle and hands it to
 * ExtractTar. TUnGZip::ExtractArchive first checks the member header, then either hands the
 * decoded stream to the same ExtractTar or writes it out as one file through CopyPlain. ExtractTar
 * walks the entries, filters them by FileSpec and ExcludeSpec, and passes each one to
 * ExtractEntry. Shared run state is as follows: written_ maps cleaned names to the files written,
 * for later hard links; folders_ holds folders to stamp once the walk ends; archiveDev_ and
 * archiveIno_ identify the archive so it is never overwritten.
 */
#include "formats/tar_gzip/untar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/pathgate.h"
#include "engine/wildcard.h"
#include "formats/codec/codec_errors.h"
#include "formats/codec/unlzw.h"
#include "formats/tar_gzip/gzip_stream.h"
#include "formats/tar_gzip/tar_sources.h"

namespace kv {

namespace {

// kPiece (1 MiB) is the largest piece read and emitted at a time. kHead (64 KiB) is how much of a
// GZIP file is read up front to parse its member header.
constexpr std::size_t kPiece = 1u << 20;
constexpr std::size_t kHead = 65536;

// One shared block of zero bytes used to write sparse holes. Callers never emit more than its
// 65536 bytes at once.
const std::uint8_t* Zeros() {
    static const std::uint8_t zeros[65536] = {};
    return zeros;
}

// Reads up to n bytes at pos.
std::size_t ReadAt(int fd, std::int64_t pos, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, buf + got, n - got, pos + static_cast<std::int64_t>(got));
        if (r < 0 && errno == EINTR) continue;
        // A short count means end of file or a read error, and the two are not told apart. Callers
        // simply work with the shorter buffer.
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

}  // namespace

TUnTar::TUnTar() = default;
TUnTar::~TUnTar() = default;

bool TUnTar::CheckCRC(std::uint32_t) {
    // Tar keeps no check value, and the GZIP layer checks its own members
    // while decoding: an entry passes unless it failed or was cancelled.
    return !IsCancelled();
}

// Matches the path's device and inode against those recorded from the archive handle. The gate's
// stat is tried first, then lstat, so a link at the path is compared as the link itself. A path
// that cannot be stat'ed is not the archive.
bool TUnTar::IsArchiveItself(const std::string& path) {
    if (!ToFiles()) return false;
    struct stat st {};
    if (!Gate().Stat(path, st)) {
        if (::lstat(path.c_str(), &st) != 0) return false;
    }
    return st.st_dev == archiveDev_ && st.st_ino == archiveIno_;
}

void TUnTar::DropFailedOutput() {
    // EndEntry then removes the output (or keeps it as NAME.broken) and
    // brings back the file it was to replace.
    AbandonOutput();
}

// Only a plain tar is handled here. The source begins at ArchiveStart when that is positive, and
// the progress total is the whole archive size.
void TUnTar::ExtractArchive() {
    if (arcType_ != atTar) {
        DoError(ArchiveFile(), std::string(ArcTypeName(arcType_)), E_INVALIDARC);
        return;
    }
    // The process umask is read once per run. It masks the permission bits of files and folders
    // created later.
    umask_ = tar::ProcessUmask();
    const int fd = archive_->Handle();
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        archiveDev_ = st.st_dev;
        archiveIno_ = st.st_ino;
    }
    const std::int64_t size = archive_->Size();
    tar::TFileSource src(fd, ArchiveStart > 0 ? ArchiveStart : 0, size);
    SetRunTotal(static_cast<std::uint64_t>(size));
    ExtractTar(src, "Stored");
}

// Clears the per-run state and then walks the tar. Stamper runs StampFolders on every way out,
// including early returns and cancellation.
void TUnTar::ExtractTar(tar::TByteSource& src, const std::string& methodName) {
    written_.clear();
    folders_.clear();
    struct Stamper {
        TUnTar& t;
        ~Stamper() { t.StampFolders(); }
    } stamper{*this};
    TEntrySelector selector(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector.SelectsNothing()) return;
    auto onExclude = [this](const std::string& n) {
        if (OnExcludeFile) OnExcludeFile(this, n);
    };
    tar::TTarWalker walker(src);
    tar::TTarEntry e;
    bool entryFailedShort = false;
    while (!IsCancelled() && walker.Next(e)) {
        entryFailedShort = false;
        // Only regular files, hard links, symbolic links and folders are extracted. Every other
        // type is passed over silently.
        if (e.type != '0' && e.type != '1' && e.type != '2' && e.type != '5') continue;  // devices, FIFOs
        std::string name = tar::DisplayName(e.name, TranslateOemChar);
        // Folder names get a trailing '/' so the selector and the later name checks see them as
        // folders.
        if (e.IsDir() && !name.empty() && name.back() != '/') name += '/';
        if (!selector.Select(name, onExclude)) continue;
        // ExtractEntry returns false only when copying data failed. If the walker has also stopped
        // abnormally, that file's error already covers it, and the archive-level message is not
        // repeated.
        if (!ExtractEntry(walker, e, name, methodName)) entryFailedShort = walker.End() != tar::TWalkEnd::None;
        CallPump();
    }
    if (IsCancelled() || entryFailedShort) return;
    switch (walker.End()) {
        case tar::TWalkEnd::BadHeader:
            DoError(ArchiveFile(), "", E_BADHEADER);
            break;
        case tar::TWalkEnd::Truncated:
            DoError(ArchiveFile(), "", E_UNEXPECTEDEOF);
            break;
        case tar::TWalkEnd::Failed:
            DoError(ArchiveFile(), "", walker.SourceFailure());
            break;
        default:
            break;
    }
}

// Stamps each folder created in the run with its stored modification time and mode. Creating
// entries inside a folder changes its time, so this has to wait until all entries are written.
void TUnTar::StampFolders() {
    // Deepest first: a parent that loses its search right must not stand
    // in the way of its children.
    std::stable_sort(folders_.begin(), folders_.end(), [](const FolderStamp& a, const FolderStamp& b) {
        // Orders by count of '/' separators. For example "a/b/" (2) is stamped before "a/" (1);
        // folders at equal depth keep their walk order.
        return std::count(a.path.begin(), a.path.end(), '/') > std::count(b.path.begin(), b.path.end(), '/');
    });
    for (const FolderStamp& f : folders_) {
        // Trailing slashes are removed because a path ending in '/' is resolved through a symbolic
        // link even with O_NOFOLLOW. Keeping size greater than 1 leaves a bare "/" intact.
        std::string path = f.path;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // The gate made these folders inside the target; a link put in the
        // place of one since is not followed.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Access time is left as it is and the modification time is set in whole seconds. In the
        // chmod below, 01777 keeps the sticky bit but drops setuid and setgid. For example, mode
        // 0555 with umask 022 becomes 0555 | 0700 = 0755.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(f.mtime), 0}};
        ::futimens(fd, times);
        // The owner always keeps the way in to what was extracted.
        ::fchmod(fd, ((f.mode & 01777) & ~umask_) | S_IRWXU);
        ::close(fd);
    }
    folders_.clear();
}

// Fills the public entry fields used by events and totals, then writes the entry. Every failure is
// reported and still returns true so the walk goes on. The one exception is a failed data copy,
// which returns false because the walker may have stopped.
bool TUnTar::ExtractEntry(tar::TTarWalker& w, const tar::TTarEntry& e, const std::string& name,
                          const std::string& methodName) {
    const bool isDir = e.IsDir();
    FileName = name;
    DosFileDate = UnixToDosDate(e.mtime);
    FileDate = DosDateToDateTime(DosFileDate);
    PackSize = e.size;
    UnpackSize = e.fileSize;
    Ratio = 0;
    CRC = 0;
    Encrypted = false;
    EncryptionMethod = emNone;
    MethodName = isDir ? std::string() : methodName;
    MethodCode = 0;
    // Mode bits sit above the attribute flags, so a regular file with mode 0644 gives (0644 << 16)
    // | faArchive.
    ExternalAttr = (e.mode << 16) | (isDir ? faDirectory : faArchive);
    ++NumFiles;
    TotalUnpackSize += e.fileSize;
    TotalPackSize += e.size;
    if (DosFileDate > MaxFileDate) MaxFileDate = DosFileDate;

    TEntryMeta meta;
    meta.StoredName = name;
    meta.DosDate = DosFileDate;
    // Created files get only the permission bits, masked by the umask. For example, 0666 with
    // umask 022 becomes 0644.
    meta.ExternalAttr = (((e.mode & 0777) & ~umask_) << 16) | faArchive;
    meta.MadeOnUnix = true;
    meta.UnpackSize = e.fileSize;
    meta.PackSize = e.size;
    meta.HasUnixTime = true;
    meta.UnixTime = e.mtime;

    std::string clean;
    if (ToFiles()) {
        const NameVerdict v = CleanEntryName(name, clean);
        // A name such as "./" that cleans to nothing names the target folder itself, so it is
        // skipped without a message.
        if (v == NameVerdict::Empty && isDir) return true;  // "./": the target folder itself
        // A bad name is reported and its stored size is counted as progress. Only non-folders get
        // a failed EndEntry.
        if (v != NameVerdict::Ok || !BuildFileName(name)) {
            DoError(name, "", E_INVALIDNAME);
            SkipProgress(e.size);
            if (!isDir) EndEntry(0, true, false);
            return true;
        }
    } else {
        FileName = name;
    }
    if (!DecideEntry(isDir)) {
        SkipProgress(e.size);
        return true;
    }
    if (isDir) {
        MakeFolderEntry();
        // A folder is queued for StampFolders only when files are being written and stored folders
        // are being created.
        if (ToFiles() && CreateStoredDirs) folders_.push_back({FileName, e.mtime, e.mode});
        if (OnEnd) OnEnd(this, FileName, true);
        return true;
    }
    // The walker flagged this entry; a sparse entry is reported with "sparse map" as the detail.
    // No output is opened for it.
    if (e.problem) {
        DoError(FileName, e.sparse ? "sparse map" : "", e.problem);
        DecCount();
        SkipProgress(e.size);
        EndEntry(0, true, false);
        return true;
    }
    if (e.type == '2') {
        if (ToFiles()) {
            // EPERM from the gate means the link target would lead outside the target folder, and
            // it is reported as an invalid name. Any other errno is a create error.
            const int err = Gate().MakeSymlink(FileName, e.linkName);
            if (err != 0) {
                DoError(FileName, err == EPERM ? "link leads outside the target folder: " + e.linkName : std::strerror(err),
                        err == EPERM ? E_INVALIDNAME : E_CREATE);
                DecCount();
                EndEntry(0, true, false);
                return true;
            }
        }
        EndEntry(0);
        return true;
    }
    if (e.type == '1') return CopyHardLink(e, name);

    // Refuses to write over the archive that is being read, which is detected by device and inode.
    if (IsArchiveItself(FileName)) {
        DoError(FileName, "the archive being read", E_OPEN);
        DecCount();
        SkipProgress(e.size);
        EndEntry(0, true, false);
        return true;
    }
    if (!OpenOutput(meta)) {
        EndEntry(0, true, false);
        return true;
    }
    if (!CopyData(w, e)) {
        DropFailedOutput();
        DecCount();
        EndEntry(0, true, false);
        return false;
    }
    CloseOutput(meta);
    // Records the cleaned name of each regular file written, so a later hard link entry can find
    // the file's actual path.
    if (ToFiles()) written_[clean] = FileName;
    EndEntry(0);
    return true;
}

// Emits a file's data from the walker. A sparse entry is rebuilt from its (offset, length)
// segments, which must come in ascending, non-overlapping order, with zero bytes in between. For
// example, segments (0,100) and (4096,50) with fileSize 8192 give 100 data bytes, 3996 zeros, 50
// data bytes and 4046 zeros, 8192 bytes in all.
bool TUnTar::CopyData(tar::TTarWalker& w, const tar::TTarEntry& e) {
    auto copy = [&](std::uint64_t n) {
        while (n > 0) {
            const std::uint8_t* p;
            const std::size_t got = w.Read(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, kPiece)));
            if (got == 0) return false;
            if (!Emit(p, got)) return false;
            n -= got;
        }
        return true;
    };
    auto zeros = [&](std::uint64_t n) {
        while (n > 0) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, 65536));
            if (!Emit(Zeros(), k)) return false;
            n -= k;
        }
        return true;
    };
    bool ok = true;
    if (!e.sparse) {
        ok = copy(e.size);
    } else {
        std::uint64_t at = 0;
        for (const auto& [off, len] : e.segments) {
            if (!(ok = zeros(off - at) && copy(len))) break;
            at = off + len;
        }
        if (ok) ok = zeros(e.fileSize - at);
    }
    if (ok) return true;
    // Only an abnormal stop of the walker is reported here. A failed Emit produces no message from
    // this method.
    if (w.End() == tar::TWalkEnd::Truncated)
        DoError(FileName, "", E_UNEXPECTEDEOF);
    else if (w.End() == tar::TWalkEnd::Failed)
        DoError(FileName, "", w.SourceFailure());
    return false;
}

// A hard link is written as a separate copy of a file already extracted in this run, not as a
// filesystem link. When nothing goes to files, the entry only ends.
bool TUnTar::CopyHardLink(const tar::TTarEntry& e, const std::string& name) {
    if (!ToFiles()) {
        EndEntry(0);
        return true;
    }
    // Reports the problem, takes the entry out of the count and returns true so the walk
    // continues.
    auto fail = [&](const std::string& why, int code) {
        DoError(FileName, why, code);
        DecCount();
        EndEntry(0, true, false);
        return true;
    };
    std::string target;
    const std::string linkName = tar::DisplayName(e.linkName, TranslateOemChar);
    if (CleanEntryName(linkName, target) != NameVerdict::Ok) return fail("hard link to " + linkName, E_INVALIDNAME);
    const auto it = written_.find(target);
    if (it == written_.end()) return fail("hard link to a file not extracted in this run: " + linkName, E_FILENOTFOUND);
    // The link names the file just written, so there is nothing to copy.
    if (it->second == FileName) {
        EndEntry(0);  // a link to itself: the file is there
        return true;
    }
    std::string rel;
    if (!Gate().Below(it->second, rel)) return fail("hard link to " + linkName, E_INVALIDNAME);
    // The earlier output is reopened relative to the gate's root. A negative result is an errno,
    // hence strerror(-in).
    const int in = tar::OpenBeneath(Gate().Root(), rel);
    if (in < 0) return fail(linkName + ": " + std::strerror(-in), E_OPEN);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return fail("hard link to " + linkName, E_OPEN);
    }
    TEntryMeta meta;
    meta.StoredName = name;
    meta.DosDate = UnixToDosDate(e.mtime);
    meta.ExternalAttr = (((e.mode & 0777) & ~umask_) << 16) | faArchive;
    meta.MadeOnUnix = true;
    // The size comes from the file actually copied, not from the tar entry.
    meta.UnpackSize = static_cast<std::uint64_t>(st.st_size);
    meta.HasUnixTime = true;
    meta.UnixTime = e.mtime;
    UnpackSize = meta.UnpackSize;
    if (!OpenOutput(meta)) {
        ::close(in);
        EndEntry(0, true, false);
        return true;
    }
    std::vector<std::uint8_t> buf(kPiece);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            DoError(FileName, std::strerror(errno), E_READ);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!Emit(buf.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (!ok) {
        DropFailedOutput();
        DecCount();
        EndEntry(0, true, false);
        return true;
    }
    CloseOutput(meta);
    // Records this link's own cleaned name too, so later links to it resolve. If the name does not
    // clean, the raw name is used as the key.
    written_[CleanEntryName(name, target) == NameVerdict::Ok ? target : name] = FileName;
    EndEntry(0);
    return true;
}

// Emits the whole source. With ascii set, each CR LF pair becomes LF and a lone CR is kept.
// failure is set only for a source error, so a false return with failure 0 means Emit failed or
// the run was cancelled.
bool TUnTar::CopyPlain(tar::TByteSource& src, bool ascii, int& failure) {
    failure = 0;
    bool pendingCr = false;
    std::vector<std::uint8_t> text;
    for (;;) {
        const std::uint8_t* p;
        const std::size_t n = src.Fetch(p, kPiece);
        if (n == 0) break;
        if (!ascii) {
            if (!Emit(p, n)) return false;
            continue;
        }
        text.clear();
        // A CR held back from the end of the previous piece is written only if this piece does not
        // begin with LF. For example, "a\r" then "\nb" gives "a\nb", while "a\r" then "x" gives
        // "a\rx".
        if (pendingCr && p[0] != '\n') text.push_back('\r');
        pendingCr = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] == '\r') {
                if (i + 1 == n) {
                    pendingCr = true;
                    break;
                }
                if (p[i + 1] == '\n') continue;
            }
            text.push_back(p[i]);
        }
        if (!text.empty() && !Emit(text.data(), text.size())) return false;
    }
    if (pendingCr) {
        const std::uint8_t cr = '\r';
        if (!Emit(&cr, 1)) return false;
    }
    if (const int f = src.Failure()) {
        failure = f;
        return false;
    }
    return !IsCancelled();
}

// --- TUnGZip ------------------------------------------------------------------

void TUnGZip::ExtractArchive() {
    // Only a GZIP-type archive is handled here. Its magic selects gzip, old gzip or compress
    // decoding, and anything else is reported as an unsupported method.
    if (arcType_ != atGZip) {
        DoError(ArchiveFile(), std::string(ArcTypeName(arcType_)), E_INVALIDARC);
        return;
    }
    umask_ = tar::ProcessUmask();
    const int fd = archive_->Handle();
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        archiveDev_ = st.st_dev;
        archiveIno_ = st.st_ino;
    }
    const std::int64_t start = ArchiveStart > 0 ? ArchiveStart : 0;
    const std::int64_t size = archive_->Size();
    std::vector<std::uint8_t> head(kHead);
    head.resize(ReadAt(fd, start, head.data(), head.size()));
    gz::TMemberInfo info;
    info.magic = gz::MagicOf(head.data(), head.size());
    switch (info.magic) {
        case gz::mgGzip:
        case gz::mgOldGzip:
            // A header cut short by the 64 KiB read or by end of file is reported as an unexpected
            // end. Other parse codes are passed on as they are.
            if (const int rc = gz::ParseMemberHeader(head.data(), head.size(), info)) {
                DoError(ArchiveFile(), "", rc == codec::kUnexpectedEof ? E_UNEXPECTEDEOF : rc);
                return;
            }
            break;
        case gz::mgCompress:
            if (head.size() < 3) {
                DoError(ArchiveFile(), "", E_UNEXPECTEDEOF);
                return;
            }
            // A compress header whose third byte has any of the 0x60 bits set is refused.
            if (head[2] & 0x60) {
                DoError(ArchiveFile(), "", codec::kIncomplete);
                return;
            }
            break;
        default:
            DoError(ArchiveFile(), tar::GzMethodName(info), E_UNSUPPORTEDMETHOD);
            return;
    }

    // The output size the trailer claims (modulo 4 GiB) is good enough for
    // progress; the data are checked member by member as they are read.
    std::uint64_t estimate = static_cast<std::uint64_t>(size);
    // The GZIP trailer ends with the little-endian size of the data modulo 2^32. For example, the
    // bytes 00 00 10 00 give 1048576. The estimate is never less than the archive size.
    if (info.magic != gz::mgCompress && size >= 8) {
        std::uint8_t t[4];
        if (ReadAt(fd, size - 4, t, 4) == 4)
            estimate = std::max<std::uint64_t>(estimate, t[0] | (t[1] << 8) | (t[2] << 16) | (std::uint32_t{t[3]} << 24));
    }
    SetRunTotal(estimate);

    gz::TUnpackSource src(info.magic, gz::FilePull(fd, start), CancelFlag());
    const std::uint8_t* first = nullptr;
    const std::size_t firstLen = src.PeekStart(first, tar::kBlock);
    // The single file's name comes from the member header, or from the archive's own name.
    const std::string name = tar::SingleEntryName(info, ArchiveFile());
    const std::string method = tar::GzMethodName(info);

    // Decoded data that begins like a tar is extracted as a tar unless OnNestedTarFile declines.
    // The listener is told that the type is now tar.
    if (first && tar::LooksLikeTar(first, firstLen)) {
        bool doUnTar = true;
        if (OnNestedTarFile) CallPaused(OnNestedTarFile, name, doUnTar);
        if (doUnTar) {
            if (OnChangeArchive) OnChangeArchive(this, ArchiveFile(), atTar);
            ExtractTar(src, method);
            if (IsCancelled()) return;
            // What follows the tar inside the member is still checked (the
            // members' CRCs come at their ends).
            src.Skip(~std::uint64_t{0} >> 1);
            if (const int f = src.Failure()) DoError(ArchiveFile(), "", f);
            return;
        }
    }

    // One file.
    TEntrySelector selector(FileSpec, ExcludeSpec, RecurseDirs);
    if (!selector.Select(name, [this](const std::string& n) {
            if (OnExcludeFile) OnExcludeFile(this, n);
        }))
        return;
    // A compress file or a zero header time falls back to the archive file's own modification
    // time.
    const bool useHeaderTime = info.magic != gz::mgCompress && info.mtime != 0;
    const std::int64_t mtime = useHeaderTime ? static_cast<std::int64_t>(info.mtime) : st.st_mtime;
    FileName = name;
    DosFileDate = UnixToDosDate(mtime);
    FileDate = DosDateToDateTime(DosFileDate);
    // The packed size is everything from ArchiveStart to the end of the archive.
    PackSize = static_cast<std::uint64_t>(size - start);
    UnpackSize = estimate;
    Ratio = 0;
    CRC = 0;
    MethodName = method;
    ExternalAttr = faArchive;
    ++NumFiles;

    TEntryMeta meta;
    meta.StoredName = name;
    meta.DosDate = DosFileDate;
    meta.ExternalAttr = faArchive;
    meta.UnpackSize = estimate;
    meta.PackSize = PackSize;
    meta.HasUnixTime = true;
    meta.UnixTime = mtime;

    if (ToFiles()) {
        if (!BuildFileName(name)) {
            DoError(name, "", E_INVALIDNAME);
            EndEntry(0, true, false);
            return;
        }
    } else {
        FileName = name;
    }
    if (!DecideEntry(false)) return;
    if (IsArchiveItself(FileName)) {
        DoError(FileName, "the archive being read", E_OPEN);
        DecCount();
        EndEntry(0, true, false);
        return;
    }
    if (!OpenOutput(meta)) {
        EndEntry(0, true, false);
        return;
    }
    int failure = 0;
    // Line-end translation applies only when AsciiTranslation is on and bit 0 of the member flags
    // (FTEXT in GZIP) is set.
    const bool ok = CopyPlain(src, AsciiTranslation && (info.flags & 0x01), failure);
    if (!ok) {
        // A source error is reported unless the run was cancelled. A failed Emit or a cancellation
        // adds no message here.
        if (failure && !IsCancelled()) DoError(FileName, "", failure);
        DropFailedOutput();
        DecCount();
        EndEntry(0, true, false);
        return;
    }
    CloseOutput(meta);
    EndEntry(0);
}

}  // namespace kv
