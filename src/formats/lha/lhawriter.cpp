#include "formats/lha/lhawriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/crc32.h"
#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/oem.h"
#include "engine/stream32.h"
#include "engine/trash.h"
#include "engine/ziptv.h"
#include "formats/codec/lzh_block.h"
#include "formats/lha/lha_header.h"

namespace kv {

namespace {

constexpr std::size_t kIoChunk = 256 * 1024;
constexpr int E_SIZENOTSUPPORTED = 25299;  // "FileSize not support for this format"
constexpr int E_UPDATE = 25350;            // "Error updating archive"
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFull;

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

}  // namespace

struct TLha::Coder {
    TLzhEncoder encoder;
    std::vector<std::uint8_t> buf;
};

TLha::TLha() : coder_(std::make_unique<Coder>()) {
    arcType_ = atLha;
    CompressMethod = cmFrozen6;
    SetDefaultExt(".lha");
}

TLha::~TLha() = default;

void TLha::SetArcType(TArcType value) {
    arcType_ = value == atLzh ? atLzh : atLha;
    SetDefaultExt(arcType_ == atLzh ? ".lzh" : ".lha");
}

bool TLha::FormatAccepts(TArcType t) const {
    // Archives behind a self-extractor are not rewritten: the stub may
    // know where its archive ends.
    return t == atLha || t == atLzh;
}

void SetLhaLevel(TCompBase& writer, int level) {
    writer.CompressMethod = level <= 0 ? cmStore : level <= 5 ? cmFrozen5 : cmFrozen6;
}

bool SetLhaMethod(TCompBase& writer, const std::string& name) {
    const std::string n = Lower(name);
    if (n == "store" || n == "stored" || n == "lh0")
        writer.CompressMethod = cmStore;
    else if (n == "lh5")
        writer.CompressMethod = cmFrozen5;
    else if (n == "lh6")
        writer.CompressMethod = cmFrozen6;
    else
        return false;
    return true;
}

// --- the old archive ------------------------------------------------------------

bool TLha::ReadDirectory(TStream32& in) {
    items_.clear();
    emptyResult_ = false;
    stubLength_ = std::max<std::int64_t>(ArchiveStart, 0);
    if (ArchiveStart < 0) return false;
    const std::int64_t size = in.Size();
    TReadWindow win(in, size, 64 * 1024);
    const OemCodePage cp = DefaultOemCodePage();
    std::int64_t pos = ArchiveStart;
    for (;;) {
        lha::Header h;
        std::string why;
        const lha::Parse r = lha::ReadHeader(win, pos, cp, TranslateOemChar, h, &why);
        if (r == lha::Parse::End) break;
        if (r == lha::Parse::Ok && h.Next > size) {
            why = h.Name + ": its data run past the end of the archive";
        } else if (r == lha::Parse::Ok) {
            TCompItem it;
            it.status = TCompItem::stKeep;
            it.fromArchive = true;
            it.isDir = h.IsDir();
            it.storedName = h.Name;
            if (it.isDir && (it.storedName.empty() || it.storedName.back() != '/')) it.storedName += '/';
            it.attr = h.Attr;
            it.dosDate = h.DosTime;
            it.oldPos = h.Pos;
            it.oldLength = h.Next - h.Pos;
            it.Old.HeaderPos = h.Pos;
            it.Old.DosDate = h.DosTime;
            it.Old.Crc = h.Crc;
            it.Old.CompressedSize = h.PackSize;
            it.Old.UncompressedSize = h.UnpackSize;
            it.Old.ExternalAttr = h.Attr;
            items_.push_back(std::move(it));
            pos = h.Next;
            continue;
        }
        // Whatever lies behind a header that cannot be read would be lost
        // by a rewrite: the update stops and the archive stays as it is.
        items_.clear();
        RaiseError(ArchiveFile(), why, E_UPDATE);
        return false;
    }
    return true;
}

void TLha::CopyRange(TStream32& in, std::int64_t from, std::int64_t length) {
    auto& buf = coder_->buf;
    if (buf.size() < kIoChunk) buf.resize(kIoChunk);
    in.SetPosition(from);
    for (std::int64_t left = length; left > 0;) {
        if (IsCancelled()) return;
        const std::int64_t n = std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size()));
        in.ReadBuffer(buf.data(), n);
        OutWrite(buf.data(), static_cast<std::size_t>(n));
        left -= n;
        CallPump();
    }
}

void TLha::CopyEntry(TStream32& in, TCompItem& item) {
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    CopyRange(in, item.oldPos, item.oldLength);
}

void TLha::CopyEntryWithNewName(TStream32& in, TCompItem& item) {
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    TReadWindow win(in, in.Size(), 64 * 1024);
    lha::Header h;
    if (lha::ReadHeader(win, item.oldPos, DefaultOemCodePage(), TranslateOemChar, h) != lha::Parse::Ok) {
        RaiseError(item.storedName, "", E_UPDATE);
        return;
    }
    // The same entry under its new name: a level-0 header when it fits,
    // else level 2 (which also keeps a Unix mode).
    lha::NewHeader n;
    n.Id.assign(h.Id, 5);
    n.PackSize = h.PackSize;
    n.UnpackSize = h.UnpackSize;
    n.DosTime = h.DosTime;
    n.UnixTime = h.HasUnixTime ? h.UnixTime : DosDateToUnix(h.DosTime);
    n.Attr = h.Attr;
    n.Crc = h.Crc;
    n.Name = item.storedName;
    if (h.IsLink) n.Name += "|" + h.LinkTarget;
    n.HasUnixMode = h.HasUnixMode;
    n.UnixMode = h.UnixMode;
    const std::string header = lha::BuildHeader(n);
    OutWrite(header.data(), header.size());
    CopyRange(in, h.DataPos, static_cast<std::int64_t>(h.PackSize));
}

void TLha::WriteCentralDirectory() {
    // The end of the archive: a header size of 0.
    const std::uint8_t end = 0;
    OutWrite(&end, 1);
}

void TLha::WriteEmptyArchive() {
    emptyResult_ = true;
    WriteCentralDirectory();
}

bool TLha::MoveTempFile() {
    if (!emptyResult_) return TCompBase::MoveTempFile();
    emptyResult_ = false;
    if (IsCancelled()) return false;
    const bool ok = DeleteOptions == doAllowUndo ? MoveToTrash(ArchiveFile()) : ::unlink(ArchiveFile().c_str()) == 0;
    if (!ok) DoError(ArchiveFile(), std::strerror(errno), E_WRITE);
    return ok;
}

// --- new entries ------------------------------------------------------------------

bool TLha::CompressFile(TCompItem& item) {
    const std::int64_t headerPos = OutPosition();
    item.newOffset = static_cast<std::uint64_t>(headerPos);
    lha::NewHeader n;
    n.Name = item.storedName;
    n.DosTime = EntryDosDate(item);
    // A level-2 header (long names) keeps Unix time: the file's own, or the
    // date DateAttribute chose.
    n.UnixTime = DateAttribute == daFileDate ? item.mtime : DosDateToUnix(n.DosTime);
    n.Attr = static_cast<std::uint8_t>(item.attr & 0x27);

    if (item.isDir) {
        n.MethodChar = 'd';
        n.Attr = 0x10;
        const std::string header = lha::BuildHeader(n);
        OutWrite(header.data(), header.size());
        if (OnEnd) OnEnd(this, item.diskPath, true);
        return true;
    }

    // Non-blocking open: a FIFO put in the file's place after the scan must
    // not hang the run (it is refused below).
    const int fd = ::open(item.diskPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        DoError(item.diskPath, std::strerror(errno), E_OPEN);
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        DoError(item.diskPath, "not a regular file", E_OPEN);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxSize) {
        DoError(item.diskPath, "4 GiB or more", E_SIZENOTSUPPORTED);
        return false;
    }
    item.size = size;
    item.mode = st.st_mode;

    char method = CompressMethod == cmStore ? '0' : CompressMethod == cmFrozen5 ? '5' : '6';
    if (size == 0 || StoreOnly(item.storedName)) method = '0';
    n.MethodChar = method;
    n.UnpackSize = size;
    std::string header = lha::BuildHeader(n);
    OutWrite(header.data(), header.size());
    const std::int64_t dataPos = OutPosition();

    bool readFailed = false;
    std::uint64_t done = 0;
    TPullFn pull = [&](std::uint8_t* p, std::size_t max) -> std::size_t {
        if (IsCancelled()) return 0;
        for (;;) {
            const ssize_t r = ::read(fd, p, max);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                readFailed = true;
                return 0;
            }
            done += static_cast<std::uint64_t>(r);
            Progress(static_cast<std::int64_t>(std::min(done, size)), static_cast<std::int64_t>(size));
            return static_cast<std::size_t>(r);
        }
    };
    auto failed = [&](const char* why) {
        DoError(item.diskPath, why, E_READ);
        return false;
    };

    std::uint64_t packed = 0;
    std::uint16_t crc = 0;
    bool stored = method == '0';
    if (!stored) {
        const TLzhParams params = method == '5' ? kLzhFrozen5 : kLzhFrozen6;
        TSinkFn sink = [&](const std::uint8_t* p, std::size_t count) {
            OutWrite(p, count);
            return true;
        };
        const TLzhEncoder::TResult r = coder_->encoder.Encode(params, pull, sink, true, CancelFlag());
        if (IsCancelled()) return false;
        if (readFailed) return failed(std::strerror(errno));
        if (r.Error != codec::kOk) return failed("");
        if (!r.GaveUp && r.In != size) return failed("the file changed while it was read");
        if (r.GaveUp || r.Out >= size) {
            // Not worth it: the data go in as they are.
            OutTruncate(dataPos);
            if (::lseek(fd, 0, SEEK_SET) != 0) return failed(std::strerror(errno));
            done = 0;
            stored = true;
        } else {
            packed = r.Out;
            crc = static_cast<std::uint16_t>(r.Crc);
        }
    }
    if (stored) {
        method = '0';
        auto& buf = coder_->buf;
        if (buf.size() < kIoChunk) buf.resize(kIoChunk);
        for (;;) {
            const std::size_t got = pull(buf.data(), buf.size());
            if (got == 0) break;
            crc = Crc16Update(crc, buf.data(), got);
            packed += got;
            OutWrite(buf.data(), got);
        }
        if (IsCancelled()) return false;
        if (readFailed) return failed(std::strerror(errno));
        if (packed != size) return failed("the file changed while it was read");
    }

    // The header again, now with the method, sizes and CRC.
    n.MethodChar = method;
    n.PackSize = packed;
    n.Crc = crc;
    header = lha::BuildHeader(n);
    const std::int64_t end = OutPosition();
    OutSeek(headerPos);
    OutWrite(header.data(), header.size());
    OutSeek(end);
    TotalPackSize += packed;
    TotalUnpackSize += size;
    if (OnEnd) OnEnd(this, item.diskPath, true);
    return true;
}

}  // namespace kv
