/*
 * Writes tar archives, plain or inside GZIP, and plain GZIP files holding one file. TTar reads an
 * old archive with TTarWalker into items_: plain tar through TStreamSource, GZIP through a
 * TUnpackSource decoder. Kept entries are then copied in order by CopyEntry, new files are written
 * by CompressFile, and WriteCentralDirectory adds the end marker. When gzipped, OutWrite,
 * OutPosition and OutTruncate work on the uncompressed tar; gz_ belongs to the TempArchive it was
 * made for (gzFor_), so a new temporary archive starts a new member with tarPos_ at 0. TGZip holds
 * a tar or a single GZIP member, chosen by HoldsTar, and GZipFiles compresses files one by one
 * into separate .gz files.
 */
#include "formats/tar_gzip/tarwriter.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/errors.h"
#include "engine/filescan.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/tempstream.h"
#include "engine/trash.h"
#include "formats/tar_gzip/tar_format.h"
#include "formats/tar_gzip/tar_sources.h"
#include "formats/tar_gzip/tar_walk.h"

namespace kv {

namespace {

// Chunk and buffer size for every read and copy here (1 MiB).
constexpr std::size_t kIo = 1u << 20;

// Case-insensitive suffix test; false when s is shorter than the suffix.
bool EndsWithNoCase(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

// Reads a TStream32 from a position on (for the decoding thread; the
// stream is used by nobody else meanwhile).
TPullFn StreamPull(TStream32& in, std::int64_t from) {
    // The position sits in a shared_ptr so every copy of the returned function moves the same
    // cursor. Each call seeks before it reads, so other uses of the stream's position between
    // calls do no harm. A read error or a read of 0 or fewer bytes returns 0, which the decoder
    // takes as the end of input.
    auto pos = std::make_shared<std::int64_t>(from);
    return [&in, pos](std::uint8_t* buf, std::size_t max) -> std::size_t {
        try {
            in.SetPosition(*pos);
            const std::int64_t n = in.Read(buf, static_cast<std::int64_t>(max));
            if (n <= 0) return 0;
            *pos += n;
            return static_cast<std::size_t>(n);
        } catch (const EStreamError&) {
            return 0;
        }
    };
}

// Byte source over a TStream32 from `from` up to the Size() taken at construction. It reads
// kIo-sized chunks into buf_ and hands out slices of it; at_..len_ is the part not yet consumed,
// and pos_ is the stream offset just after the buffered chunk.
class TStreamSource : public tar::TByteSource {
public:
    TStreamSource(TStream32& in, std::int64_t from) : in_(in), pos_(from), end_(in.Size()) {}
    std::size_t Fetch(const std::uint8_t*& p, std::size_t max) override {
        // The buffer is refilled only once drained; 0 is returned when pos_ has reached end_ or
        // the stream read gives nothing.
        if (at_ == len_) {
            if (pos_ >= end_) return 0;
            buf_.resize(kIo);
            in_.SetPosition(pos_);
            const std::int64_t n = in_.Read(buf_.data(), static_cast<std::int64_t>(std::min<std::int64_t>(kIo, end_ - pos_)));
            if (n <= 0) return 0;
            pos_ += n;
            at_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
        // Only what is left in the buffer is returned, so a call mid-stream can give less than
        // max: for max 512 with 100 bytes buffered, 100.
        const std::size_t n = std::min(max, len_ - at_);
        p = buf_.data() + at_;
        at_ += n;
        return n;
    }
    // Buffered bytes are used up first, then pos_ moves without reading, clamped to end_. For n =
    // 2 MiB with 300 bytes buffered and 1 MiB left in the stream, the result is 300 + 1 MiB.
    std::uint64_t Skip(std::uint64_t n) override {
        const std::size_t inBuf = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - at_));
        at_ += inBuf;
        const std::uint64_t rest = std::min<std::uint64_t>(n - inBuf, static_cast<std::uint64_t>(std::max<std::int64_t>(end_ - pos_, 0)));
        pos_ += static_cast<std::int64_t>(rest);
        return inBuf + rest;
    }

private:
    TStream32& in_;
    std::int64_t pos_, end_;
    std::vector<std::uint8_t> buf_;
    std::size_t at_ = 0, len_ = 0;
};

}  // namespace

// --- TTar ------------------------------------------------------------------------

TTar::TTar() {
    SetDefaultExt(".tar");
    CompressMethod = cmTarred;
    StoreFilesOfType.clear();  // nothing is compressed per file here
}

TTar::~TTar() = default;

// A gzipped TTar accepts only the GZIP archive type, a plain one only tar.
bool TTar::FormatAccepts(TArcType t) const { return Gzipped() ? t == atGZip : t == atTar; }

// Clears per-run state: the compressor, the tar position and the hard-link table. It runs before
// an old archive is read and after each finished archive.
void TTar::ResetRun() {
    gz_.reset();
    gzFor_ = nullptr;
    tarPos_ = 0;
    hardLinks_.clear();
    linksFor_ = nullptr;
}

void TTar::OutWrite(const void* data, std::size_t n) {
    if (!Gzipped()) {
        TCompBase::OutWrite(data, n);
        return;
    }
    // A new writer, and so a new GZIP member header, starts whenever the temporary archive differs
    // from the one gz_ was made for.
    if (!gz_ || gzFor_ != TempArchive()) {
        // The first byte of this run's archive.
        gz_ = std::make_unique<gz::TGzipWriter>(
            [this](const std::uint8_t* p, std::size_t k) { RawWrite(p, k); }, DeflateLevel);
        gzFor_ = TempArchive();
        tarPos_ = 0;
        gz::TGzipHeader h;
        // The GZIP header carries a 32-bit time, so the current time is cut to 32 bits.
        h.mtime = static_cast<std::uint32_t>(std::time(nullptr));
        gz_->Begin(h);
    }
    gz_->Write(static_cast<const std::uint8_t*>(data), n);
    // tarPos_ counts uncompressed tar bytes; OutPosition reports them.
    tarPos_ += n;
}

std::int64_t TTar::OutPosition() {
    if (!Gzipped()) return TCompBase::OutPosition();
    // When gzipped this is an offset in the uncompressed tar, and 0 before the first write to this
    // run's archive.
    return gz_ && gzFor_ == TempArchive() ? static_cast<std::int64_t>(tarPos_) : 0;
}

void TTar::OutTruncate(std::int64_t pos) {
    if (!Gzipped()) {
        TCompBase::OutTruncate(pos);
        return;
    }
    // Bytes already handed to the compressor stay: the entry was padded to
    // its full size, so the tar is whole either way.
    if (gz_ && gz_->Truncate(static_cast<std::uint64_t>(pos))) tarPos_ = static_cast<std::uint64_t>(pos);
}

// The member is finished only if gz_ belongs to the current temporary archive. The decoder used to
// copy old entries is dropped too, because the old archive is done with.
void TTar::FinishGzip() {
    if (gz_ && gzFor_ == TempArchive()) gz_->Finish();
    gz_.reset();
    gzFor_ = nullptr;
    copySrc_.reset();
    copyIn_ = nullptr;
}

// Each walked entry becomes a kept item. oldPos..oldPos+oldLength spans its header records through
// its padded data, and Old.LocalOffset (headerEnd) is where the data start; CopyEntryWithNewName
// splits the entry there.
bool TTar::ReadTarEntries(tar::TByteSource& src) {
    tar::TTarWalker walker(src);
    tar::TTarEntry e;
    while (walker.Next(e)) {
        if (IsCancelled()) return false;
        TCompItem it;
        it.status = TCompItem::stKeep;
        it.fromArchive = true;
        it.storedName = tar::DisplayName(e.name, TranslateOemChar);
        it.isDir = e.IsDir();
        // Folders always get a trailing slash in the stored name.
        if (it.isDir && !it.storedName.empty() && it.storedName.back() != '/') it.storedName += '/';
        it.mode = e.mode;
        it.mtime = e.mtime;
        // size is the file's real size (for sparse entries larger than the stored bytes);
        // CompressedSize is what the archive holds.
        it.size = e.fileSize;
        it.Old.UncompressedSize = e.fileSize;
        it.Old.CompressedSize = e.size;
        it.Old.DosDate = UnixToDosDate(e.mtime);
        // The Unix mode goes in the high 16 bits and the DOS attribute in the low bits.
        it.Old.ExternalAttr = (e.mode << 16) | (it.isDir ? faDirectory : faArchive);
        it.Old.LocalOffset = e.headerEnd;
        it.oldPos = static_cast<std::int64_t>(e.headerPos);
        // For example, headerPos 1024 and endPos 3072 give oldLength 2048.
        it.oldLength = static_cast<std::int64_t>(e.endPos - e.headerPos);
        items_.push_back(std::move(it));
    }
    // Truncated is reported as cut short; any other unclean end (BadHeader or Failed) is reported
    // as a damaged header.
    if (walker.End() != tar::TWalkEnd::Clean) {
        // Rewriting would lose whatever lies behind the damage.
        DoError(ArchiveFile(), walker.End() == tar::TWalkEnd::Truncated ? "the archive is cut short" : "damaged header",
                walker.End() == tar::TWalkEnd::Truncated ? E_UNEXPECTEDEOF : E_BADHEADER);
        items_.clear();
        return false;
    }
    return true;
}

bool TTar::ReadDirectory(TStream32& in) {
    items_.clear();
    ResetRun();
    copySrc_.reset();
    copyIn_ = nullptr;
    // A negative ArchiveStart counts as 0.
    const std::int64_t start = std::max<std::int64_t>(ArchiveStart, 0);
    if (!Gzipped()) {
        TStreamSource src(in, start);
        return ReadTarEntries(src);
    }
    gz::TUnpackSource src(gz::mgGzip, StreamPull(in, start), CancelFlag());
    const std::uint8_t* p = nullptr;
    // The first block is peeked without consuming it. If it is not tar, a decoder failure is
    // reported when there is one, E_INVALIDARC otherwise.
    const std::size_t n = src.PeekStart(p, tar::kBlock);
    if (!p || !tar::LooksLikeTar(p, n)) {
        if (const int f = src.Failure())
            DoError(ArchiveFile(), "", f);
        else
            DoError(ArchiveFile(), "the GZIP file holds no tar", E_INVALIDARC);
        return false;
    }
    if (!ReadTarEntries(src)) return false;
    // Every member is checked before the archive is rewritten.
    src.Skip(~std::uint64_t{0} >> 1);
    if (const int f = src.Failure()) {
        DoError(ArchiveFile(), "", f);
        items_.clear();
        return false;
    }
    return true;
}

void TTar::CopyEntry(TStream32& in, TCompItem& item) {
    // When gzipped, newOffset is the entry's offset in the uncompressed tar.
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    if (buf_.size() < kIo) buf_.resize(kIo);
    // Plain tar: header records, data and padding are copied byte for byte.
    if (!Gzipped()) {
        in.SetPosition(item.oldPos);
        for (std::int64_t left = item.oldLength; left > 0;) {
            if (IsCancelled()) return;
            const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf_.size()));
            in.ReadBuffer(buf_.data(), n);
            OutWrite(buf_.data(), static_cast<std::size_t>(n));
            left -= n;
            CallPump();
        }
        return;
    }
    // The old archive is decoded once more, forward, as the entries are
    // copied in their order.
    const auto want = static_cast<std::uint64_t>(item.oldPos);
    // The decoder is kept while copies go forward in the same input. It is rebuilt from the
    // archive start when the input changes or the wanted position lies behind it: copyPos_ 10240
    // and want 4096 mean decoding again from 0.
    if (!copySrc_ || copyIn_ != &in || want < copyPos_) {
        copySrc_.reset();
        copySrc_ = std::make_unique<gz::TUnpackSource>(gz::mgGzip, StreamPull(in, std::max<std::int64_t>(ArchiveStart, 0)),
                                                       CancelFlag());
        copyIn_ = &in;
        copyPos_ = 0;
    }
    // Fewer bytes skipped than asked means the decoded data ended before the entry.
    if (copySrc_->Skip(want - copyPos_) != want - copyPos_) throw EStreamError("old archive cut short", EIO);
    copyPos_ = want;
    for (std::uint64_t left = static_cast<std::uint64_t>(item.oldLength); left > 0;) {
        if (IsCancelled()) return;
        const std::uint8_t* p;
        // Fetch may return less than asked, so the loop runs until oldLength bytes are out; 0
        // means the data ended early.
        const std::size_t n = copySrc_->Fetch(p, static_cast<std::size_t>(std::min<std::uint64_t>(left, kIo)));
        if (n == 0) throw EStreamError("old archive cut short", EIO);
        OutWrite(p, n);
        left -= n;
        copyPos_ += n;
        CallPump();
    }
}

void TTar::CopyEntryWithNewName(TStream32& in, TCompItem& item) {
    // The header records are rebuilt for the new name; the data are copied.
    if (Gzipped()) {
        // Kept under its old name: inside GZIP the entry is not read twice.
        CopyEntry(in, item);
        return;
    }
    // Only the entry's header records are read and walked again from memory, followed by two zero
    // blocks, to get its fields back. If the walk fails or the entry is sparse, a plain copy
    // follows.
    const std::int64_t headLength = static_cast<std::int64_t>(item.Old.LocalOffset) - item.oldPos;
    std::string bytes(static_cast<std::size_t>(headLength), '\0');
    in.SetPosition(item.oldPos);
    in.ReadBuffer(bytes.data(), headLength);
    bytes.append(tar::kBlock * 2, '\0');
    tar::TMemorySource src(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    tar::TTarWalker w(src);
    tar::TTarEntry e;
    if (!w.Next(e) || e.sparse) {
        CopyEntry(in, item);  // kept under its old name
        return;
    }
    // The new header is built from the listed walked fields and the new storedName only.
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    tar::HeaderFields f;
    f.name = item.storedName;
    f.linkName = e.linkName;
    f.type = e.type;
    f.mode = e.mode;
    f.uid = e.uid;
    f.gid = e.gid;
    f.uname = e.uname;
    f.gname = e.gname;
    f.size = e.size;
    f.mtime = e.mtime;
    std::string out;
    tar::BuildHeader(f, out);
    OutWrite(out.data(), out.size());
    if (buf_.size() < kIo) buf_.resize(kIo);
    in.SetPosition(static_cast<std::int64_t>(item.Old.LocalOffset));
    // The data and their padding are copied: oldPos 0, LocalOffset 512 and oldLength 2048 give
    // 1536 bytes.
    for (std::int64_t left = item.oldPos + item.oldLength - static_cast<std::int64_t>(item.Old.LocalOffset); left > 0;) {
        const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf_.size()));
        in.ReadBuffer(buf_.data(), n);
        OutWrite(buf_.data(), static_cast<std::size_t>(n));
        left -= n;
    }
}

// Copies exactly size bytes from fd into the archive and retries reads cut by EINTR. A read error
// or early end of file stops reading, is reported, and makes the result false.
bool TTar::CopyFileData(int fd, const TCompItem& item, std::uint64_t size) {
    if (buf_.size() < kIo) buf_.resize(kIo);
    std::uint64_t done = 0;
    bool ok = true;
    while (done < size) {
        if (IsCancelled()) return false;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf_.size()));
        const ssize_t n = ::read(fd, buf_.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            DoError(item.diskPath, n < 0 ? std::strerror(errno) : "the file shrank while it was read", E_READ);
            ok = false;
            break;
        }
        OutWrite(buf_.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
        Progress(static_cast<std::int64_t>(done), static_cast<std::int64_t>(size));
    }
    // The header promised size bytes: the tar stays readable whatever happened.
    if (done < size) {
        // The buffer is zeroed and reused as a source of zeros for the rest.
        std::memset(buf_.data(), 0, buf_.size());
        while (done < size) {
            const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buf_.size()));
            OutWrite(buf_.data(), k);
            done += k;
        }
    }
    // The data are padded to a whole 512-byte block: size 1000 gives pad 24, size 1024 gives 0.
    const std::size_t pad = static_cast<std::size_t>((tar::kBlock - size % tar::kBlock) % tar::kBlock);
    static const std::uint8_t zeros[tar::kBlock] = {};
    if (pad) OutWrite(zeros, pad);
    // false after a short read even though the entry was completed, so CompressFile does not
    // record the file for hard links.
    return ok;
}

bool TTar::CompressFile(TCompItem& item) {
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    // The hard-link table is valid for one temporary archive only.
    if (linksFor_ != TempArchive()) {
        hardLinks_.clear();
        linksFor_ = TempArchive();
    }
    struct stat st {};
    // lstat, so a symbolic link is stored as a link rather than followed.
    if (::lstat(item.diskPath.c_str(), &st) != 0) {
        DoError(item.diskPath, std::strerror(errno), E_OPEN);
        return false;
    }
    tar::HeaderFields f;
    f.name = item.storedName;
    // Only the permission, set-id and sticky bits go into the header.
    f.mode = st.st_mode & 07777;
    switch (DateAttribute) {
        case daSysDate: f.mtime = std::time(nullptr); break;
        // daMaxFileDate uses MaxFileDate when it is nonzero, else the file's own time.
        case daMaxFileDate: f.mtime = MaxFileDate ? DosDateToUnix(MaxFileDate) : st.st_mtime; break;
        default: f.mtime = st.st_mtime; break;
    }
    // A non-negative UnixUID or UnixGID overrides the file's owner.
    f.uid = UnixUID >= 0 ? UnixUID : st.st_uid;
    f.gid = UnixGID >= 0 ? UnixGID : st.st_gid;
    if (!UnixUName.empty()) {
        f.uname = UnixUName;
    } else {
        // Names are cached per id; a failed lookup caches an empty name, so each id is looked up
        // once.
        auto it = userNames_.find(st.st_uid);
        if (it == userNames_.end()) {
            struct passwd pw, *res = nullptr;
            char b[1024];
            it = userNames_.emplace(st.st_uid, getpwuid_r(st.st_uid, &pw, b, sizeof b, &res) == 0 && res ? pw.pw_name : "")
                     .first;
        }
        f.uname = it->second;
    }
    if (!UnixGName.empty()) {
        f.gname = UnixGName;
    } else {
        auto it = groupNames_.find(st.st_gid);
        if (it == groupNames_.end()) {
            struct group gr, *res = nullptr;
            char b[1024];
            it = groupNames_.emplace(st.st_gid, getgrgid_r(st.st_gid, &gr, b, sizeof b, &res) == 0 && res ? gr.gr_name : "")
                     .first;
        }
        f.gname = it->second;
    }

    std::string header;
    if (S_ISLNK(st.st_mode)) {
        // The target is read into 4096 bytes; readlink does not end it with NUL, so the string is
        // cut to n.
        std::string target(4096, '\0');
        const ssize_t n = ::readlink(item.diskPath.c_str(), target.data(), target.size());
        if (n < 0) {
            DoError(item.diskPath, std::strerror(errno), E_OPEN);
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        // A link entry drops any trailing slash, has mode 0777 and stores no data.
        if (!f.name.empty() && f.name.back() == '/') f.name.pop_back();
        f.type = '2';
        f.linkName = target;
        f.mode = 0777;
        tar::BuildHeader(f, header);
        OutWrite(header.data(), header.size());
        item.size = 0;
        if (OnEnd) OnEnd(this, item.diskPath, true);
        return true;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder is a header only, its name ending in '/'.
        if (f.name.empty() || f.name.back() != '/') f.name += '/';
        f.type = '5';
        tar::BuildHeader(f, header);
        OutWrite(header.data(), header.size());
        if (OnEnd) OnEnd(this, item.diskPath, true);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        DoError(item.diskPath, "not a regular file", E_OPEN);
        return false;
    }
    // A later name of an inode with several links (keyed by device and inode) becomes a type '1'
    // entry pointing at the first name stored. That first name is recorded only after its data
    // copied without error.
    if (st.st_nlink > 1) {
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        const auto it = hardLinks_.find(key);
        if (it != hardLinks_.end()) {
            f.type = '1';
            f.linkName = it->second;
            tar::BuildHeader(f, header);
            OutWrite(header.data(), header.size());
            item.size = 0;
            if (OnEnd) OnEnd(this, item.diskPath, true);
            return true;
        }
    }
    // Non-blocking and without following a link: a FIFO or link put in the
    // file's place after the scan is refused, not waited on or followed.
    const int fd = ::open(item.diskPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        DoError(item.diskPath, std::strerror(errno), E_OPEN);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat fst {};
    // The opened object must still be a regular file with the inode lstat saw.
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino) {
        DoError(item.diskPath, "changed while it was stored", E_OPEN);
        return false;
    }
    // O_NONBLOCK means nothing for a regular file: it stays set, which
    // spares two calls per file; large files are read ahead.
    const auto size = static_cast<std::uint64_t>(fst.st_size);
    // Sequential read-ahead is asked for only on files over kIo.
    if (size > kIo) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    f.size = size;
    f.type = '0';
    tar::BuildHeader(f, header);
    OutWrite(header.data(), header.size());
    item.size = size;
    const bool ok = CopyFileData(fd, item, size);
    if (!ok) return false;
    if (st.st_nlink > 1) hardLinks_.emplace(std::make_pair(st.st_dev, st.st_ino), item.storedName);
    // Tar stores data uncompressed, so both totals grow by size.
    TotalUnpackSize += size;
    TotalPackSize += size;
    if (OnEnd) OnEnd(this, item.diskPath, true);
    return true;
}

// The end marker is followed by zeros up to the next multiple of tar::kRecord. When pos plus 1024
// is already a multiple, no padding is added.
void TTar::WriteCentralDirectory() {
    // The end marker (two zero blocks), then padding to a whole record.
    const std::uint64_t pos = static_cast<std::uint64_t>(OutPosition());
    std::uint64_t end = pos + 2 * tar::kBlock;
    end += (tar::kRecord - end % tar::kRecord) % tar::kRecord;
    std::vector<std::uint8_t> zeros(static_cast<std::size_t>(end - pos), 0);
    OutWrite(zeros.data(), zeros.size());
    if (Gzipped()) FinishGzip();
    ResetRun();
}

// One record of zeros, which the walker reads as filler or end marker.
void TTar::WriteEmptyArchive() {
    std::vector<std::uint8_t> zeros(tar::kRecord, 0);
    OutWrite(zeros.data(), zeros.size());
    if (Gzipped()) FinishGzip();
    ResetRun();
}

// Only for cmTarGzip: the finished archive file is compressed into gzName by a TGZip set up to add
// just that file, with no prompt and no added extension. It returns the number of files written,
// or 0 when an exception escapes.
int TTar::ArchiveNameChanged(const std::string& gzName) {
    if (CompressMethod != cmTarGzip) return 0;
    TGZip g;
    g.SetArchiveFile(gzName);
    g.Switch = swAdd;
    g.Extension = exNone;
    g.RecurseDirs = false;
    g.StoredDirNames = sdNone;
    g.FileSpec = {ArchiveFile()};
    g.DeflateLevel = DeflateLevel;
    // With no '/', find_last_of gives npos and npos + 1 wraps to 0, so the directory is empty and
    // OutputName is the whole gzName.
    const std::string target = gzName.substr(0, gzName.find_last_of('/') + 1);
    g.TargetDir = target;
    g.OnProgress = OnProgress;
    g.OnError = OnError;
    g.OnActivate = OnActivate;
    g.OnDeactivate = OnDeactivate;
    g.OnRead = OnRead;
    g.OnBegin = OnBegin;
    g.OnEnd = OnEnd;
    g.TranslateOemChar = TranslateOemChar;
    g.DateAttribute = DateAttribute;
    g.ConfirmOverwrites = false;
    g.OutputName = gzName.substr(gzName.find_last_of('/') + 1);
    try {
        return g.GZipFiles();
    } catch (const std::exception&) {
        return 0;
    }
}

// --- TGZip -----------------------------------------------------------------------

TGZip::TGZip() {
    SetDefaultExt(".gz");
    CompressMethod = cmTarGzip;
}

// TGZip accepts only the GZIP archive type.
bool TGZip::FormatAccepts(TArcType t) const { return t == atGZip; }

// One file is written as it goes, straight into the new archive: positions
// and truncation are those of the archive itself.
std::int64_t TGZip::OutPosition() { return HoldsTar() ? TTar::OutPosition() : TCompBase::OutPosition(); }

// Like OutPosition: tar mode uses the tar offset, single-file mode the archive itself.
void TGZip::OutTruncate(std::int64_t pos) {
    if (HoldsTar())
        TTar::OutTruncate(pos);
    else
        TCompBase::OutTruncate(pos);
}

// Each spec naming a regular file is taken as is; anything else is expanded by a file scan. Every
// file is then compressed into its own GZIP file, and the count written is returned.
int TGZip::GZipFiles() {
    cancel_ = false;
    NumFiles = 0;
    TotalPackSize = TotalUnpackSize = 0;
    std::vector<std::string> files;
    for (const auto& spec : FileSpec) {
        struct stat st {};
        if (::stat(spec.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            files.push_back(spec);
            continue;
        }
        TztvFileScan scan;
        scan.FileSpec = {spec};
        scan.RecurseDirs = RecurseDirs;
        scan.UpdateList = false;
        scan.CancelFlag = CancelFlag();
        scan.Scan();
        for (const auto& f : scan.Files) files.push_back(f.Path());
    }
    if (files.empty()) {
        DoError(ArchiveFile(), "", E_NOTHINGTODO);
        return 0;
    }
    if (OnActivate) OnActivate(this);
    int written = 0;
    for (const auto& source : files) {
        if (IsCancelled()) break;
        const std::size_t slash = source.find_last_of('/');
        const std::string base = slash == std::string::npos ? source : source.substr(slash + 1);
        // The output goes to TargetDir when set, else beside the source.
        std::string dir = TargetDir.empty() ? (slash == std::string::npos ? std::string() : source.substr(0, slash + 1))
                                            : TargetDir;
        if (!dir.empty() && dir.back() != '/') dir += '/';
        std::string outName;
        // OutputName is used only when exactly one file is compressed.
        if (!OutputName.empty() && files.size() == 1) {
            outName = OutputName;
        } else {
            switch (Extension) {
                case exNone: outName = base; break;
                // exUnderScore replaces the last character with '_': "notes.txt" becomes
                // "notes.tx_".
                case exUnderScore: outName = base.empty() ? base : base.substr(0, base.size() - 1) + "_"; break;
                default: outName = base + DefaultExt(); break;
            }
        }
        std::string outPath = dir + outName;
        struct stat srcSt {}, outSt {};
        // Opened non-blocking and without following links, so a FIFO or link is refused; blocking
        // is turned back on once it is known to be a regular file.
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (in < 0 || ::fstat(in, &srcSt) != 0 || !S_ISREG(srcSt.st_mode)) {
            DoError(source, in < 0 ? std::strerror(errno) : "not a regular file", E_OPEN);
            if (in >= 0) ::close(in);
            continue;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{in};
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
        // If the chosen output is the source file itself (same device and inode), the default
        // extension is added to its name.
        if (::stat(outPath.c_str(), &outSt) == 0 && outSt.st_dev == srcSt.st_dev && outSt.st_ino == srcSt.st_ino)
            outPath += DefaultExt();  // never over its own source
        // The prompt runs only when the output exists and ConfirmOverwrites is on; without an
        // OnFileExists handler the file is skipped with E_REQUIREDEVENT.
        if (::stat(outPath.c_str(), &outSt) == 0 && ConfirmOverwrites) {
            if (!OnFileExists) {
                DoError(outPath, "OnFileExists", E_REQUIREDEVENT);
                continue;
            }
            TOverwriteMode mode = omOverwrite;
            CallPaused(OnFileExists, outPath, kv::DosDateToDateTime(UnixToDosDate(outSt.st_mtime)), mode);
            if (mode == omSkip || IsCancelled()) continue;
        }
        // Written under a temporary name beside the output, renamed when whole.
        std::string tmp = (dir.empty() ? std::string("./") : dir) + ".kvgzXXXXXX";
        const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
        if (out < 0) {
            DoError(outPath, std::strerror(errno), E_CREATE);
            continue;
        }
        bool ok = true;
        int werr = 0;
        try {
            gz::TGzipWriter w(
                [&](const std::uint8_t* p, std::size_t k) {
                    // Partial writes are continued. An error, or a write of 0 counted as ENOSPC,
                    // is kept in werr and stops all later writes; the read loop checks werr after
                    // each chunk.
                    while (k > 0 && werr == 0) {
                        const ssize_t n = ::write(out, p, k);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) {
                            werr = n < 0 ? errno : ENOSPC;
                            break;
                        }
                        p += n;
                        k -= static_cast<std::size_t>(n);
                    }
                },
                DeflateLevel);
            gz::TGzipHeader h;
            h.name = base;
            // The GZIP time is either now or the source's modification time.
            h.mtime = static_cast<std::uint32_t>(DateAttribute == daSysDate ? std::time(nullptr) : srcSt.st_mtime);
            w.Begin(h);
            if (buf_.size() < kIo) buf_.resize(kIo);
            std::uint64_t done = 0;
            for (;;) {
                if (IsCancelled()) {
                    ok = false;
                    break;
                }
                const ssize_t n = ::read(in, buf_.data(), buf_.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    DoError(source, std::strerror(errno), E_READ);
                    ok = false;
                    break;
                }
                if (n == 0) break;
                w.Write(buf_.data(), static_cast<std::size_t>(n));
                done += static_cast<std::uint64_t>(n);
                Progress(static_cast<std::int64_t>(done), srcSt.st_size);
                if (werr) break;
            }
            // The member is finished only when reading and writing both succeeded; otherwise the
            // temporary file is removed below.
            if (ok && !werr) w.Finish();
            TotalUnpackSize += done;
            TotalPackSize += w.Out();
        } catch (const std::bad_alloc&) {
            DoError(outPath, "", E_OUTOFMEMORY);
            ok = false;
        }
        if (werr) {
            DoError(outPath, std::strerror(werr), werr == ENOSPC ? E_DISKFULL : E_WRITE);
            ok = false;
        }
        if (ok) {
            // Access and modification times are set to the source's modification time, and only
            // the read/write bits of its mode are copied (mask 0666).
            struct timespec t[2];
            t[0].tv_sec = t[1].tv_sec = srcSt.st_mtime;
            t[0].tv_nsec = t[1].tv_nsec = 0;
            ::futimens(out, t);
            ::fchmod(out, srcSt.st_mode & 0666);
        }
        // A close error counts only when nothing failed before it.
        if (::close(out) != 0 && ok) {
            DoError(outPath, std::strerror(errno), E_CLOSE);
            ok = false;
        }
        if (ok && ::rename(tmp.c_str(), outPath.c_str()) != 0) {
            DoError(outPath, std::strerror(errno), E_CREATE);
            ok = false;
        }
        // On any failure the temporary file is removed and the next file follows.
        if (!ok) {
            ::unlink(tmp.c_str());
            continue;
        }
        ++written;
        ++NumFiles;
        FileName = outName;
        if (OnRead) OnRead(this, 0, NumFiles);
        if (Switch == swMove) {
            // swMove removes the source only after its output is in place, to the trash when
            // doAllowUndo is set.
            const bool gone = DeleteOptions == doAllowUndo ? MoveToTrash(source) : ::unlink(source.c_str()) == 0;
            if (!gone) DoError(source, std::strerror(errno), 25180);
        }
    }
    if (OnDeactivate) OnDeactivate(this);
    return written;
}

// tarMode_ is -1 while undecided. Here it is decided from the archive name's suffix; ReadDirectory
// decides it from the content instead.
bool TGZip::HoldsTar() {
    if (tarMode_ < 0) {
        const std::string& n = ArchiveFile();
        tarMode_ = EndsWithNoCase(n, ".tgz") || EndsWithNoCase(n, ".tar.gz") || EndsWithNoCase(n, ".taz") ? 1 : 0;
    }
    return tarMode_ == 1;
}

bool TGZip::ReadDirectory(TStream32& in) {
    items_.clear();
    ResetRun();
    tarMode_ = -1;
    // The first 64 KiB (or less) are enough to check the magic and parse the member header.
    std::vector<std::uint8_t> head(65536);
    in.SetPosition(0);
    head.resize(static_cast<std::size_t>(std::max<std::int64_t>(in.Read(head.data(), 65536), 0)));
    gz::TMemberInfo info;
    const gz::TMagic magic = gz::MagicOf(head.data(), head.size());
    if (magic != gz::mgGzip) {
        // compress, pack and old-style files are read, never rewritten.
        DoError(ArchiveFile(), "only GZIP files are updated", E_INVALIDARC);
        return false;
    }
    if (const int rc = gz::ParseMemberHeader(head.data(), head.size(), info)) {
        DoError(ArchiveFile(), "", rc);
        return false;
    }
    {
        gz::TUnpackSource src(gz::mgGzip, StreamPull(in, 0), CancelFlag());
        const std::uint8_t* p = nullptr;
        const std::size_t n = src.PeekStart(p, tar::kBlock);
        // Whether it holds a tar is decided by the first decoded block.
        tarMode_ = p && tar::LooksLikeTar(p, n) ? 1 : 0;
        if (tarMode_ == 1) {
            if (!ReadTarEntries(src)) return false;
            src.Skip(~std::uint64_t{0} >> 1);
            if (const int f = src.Failure()) {
                DoError(ArchiveFile(), "", f);
                items_.clear();
                return false;
            }
            return true;
        }
        // One file: its size comes from decoding it (which checks it too).
        std::uint64_t total = 0;
        const std::uint8_t* q;
        while (const std::size_t k = src.Fetch(q, kIo)) total += k;
        if (const int f = src.Failure()) {
            DoError(ArchiveFile(), "", f);
            return false;
        }
        TCompItem it;
        it.status = TCompItem::stKeep;
        it.fromArchive = true;
        it.storedName = tar::SingleEntryName(info, ArchiveFile());
        it.size = total;
        it.mtime = info.mtime;
        it.Old.UncompressedSize = total;
        // The entry spans the whole archive file, so CopyEntry copies it unchanged.
        it.Old.CompressedSize = static_cast<std::uint64_t>(in.Size());
        it.Old.DosDate = UnixToDosDate(info.mtime);
        it.Old.ExternalAttr = faArchive;
        it.oldPos = 0;
        it.oldLength = in.Size();
        items_.push_back(std::move(it));
    }
    return true;
}

// Single-file mode: the old archive goes out raw through RawWrite, bypassing the GZIP wrapping of
// OutWrite.
void TGZip::CopyEntry(TStream32& in, TCompItem& item) {
    if (HoldsTar()) {
        TTar::CopyEntry(in, item);
        return;
    }
    // The one file stays as it was stored: its GZIP member is copied.
    item.newOffset = 0;
    if (buf_.size() < kIo) buf_.resize(kIo);
    in.SetPosition(0);
    for (std::int64_t left = item.oldLength; left > 0;) {
        const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf_.size()));
        in.ReadBuffer(buf_.data(), n);
        RawWrite(buf_.data(), static_cast<std::size_t>(n));
        left -= n;
    }
}

// Single-file mode refuses folders and raises an error when more than one non-folder item is to be
// written or kept.
bool TGZip::CompressFile(TCompItem& item) {
    if (HoldsTar()) return TTar::CompressFile(item);
    if (item.isDir) return false;
    int files = 0;
    for (const auto& it : items_)
        if (!it.isDir && (it.status == TCompItem::stWrite || it.status == TCompItem::stKeep)) ++files;
    if (files > 1)
        RaiseError(ArchiveFile(), "a GZIP file holds one file; name the archive .tar.gz to store several",
                   E_INVALIDARC);
    const int fd = ::open(item.diskPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        DoError(item.diskPath, std::strerror(errno), E_OPEN);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        DoError(item.diskPath, "not a regular file", E_OPEN);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    item.newOffset = 0;
    // The writer goes straight to RawWrite, making one member for the whole archive.
    gz_ = std::make_unique<gz::TGzipWriter>([this](const std::uint8_t* p, std::size_t k) { RawWrite(p, k); },
                                            DeflateLevel);
    gzFor_ = TempArchive();
    gz::TGzipHeader h;
    h.name = item.storedName.substr(item.storedName.find_last_of('/') + 1);
    h.mtime = static_cast<std::uint32_t>(DateAttribute == daSysDate ? std::time(nullptr) : st.st_mtime);
    gz_->Begin(h);
    if (buf_.size() < kIo) buf_.resize(kIo);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t done = 0;
    for (;;) {
        if (IsCancelled()) return false;
        const ssize_t n = ::read(fd, buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            DoError(item.diskPath, std::strerror(errno), E_READ);
            gz_.reset();
            return false;
        }
        if (n == 0) break;
        gz_->Write(buf_.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
        // Progress is clamped to the fstat size, because the file may grow while it is read.
        Progress(static_cast<std::int64_t>(std::min(done, size)), static_cast<std::int64_t>(size));
    }
    gz_->Finish();
    TotalUnpackSize += done;
    TotalPackSize += gz_->Out();
    item.size = done;
    gz_.reset();
    gzFor_ = nullptr;
    if (OnEnd) OnEnd(this, item.diskPath, true);
    return true;
}

void TGZip::WriteCentralDirectory() {
    if (HoldsTar()) {
        TTar::WriteCentralDirectory();
    } else {
        ResetRun();
    }
    // tarMode_ is reset, so the next archive is judged afresh.
    tarMode_ = -1;
}

void TGZip::WriteEmptyArchive() {
    if (HoldsTar()) {
        TTar::WriteEmptyArchive();
    } else {
        // No file left: an empty member.
        gz::TGzipWriter w([this](const std::uint8_t* p, std::size_t k) { RawWrite(p, k); }, DeflateLevel);
        w.Begin({});
        w.Finish();
        ResetRun();
    }
    tarMode_ = -1;
}

}  // namespace kv
