#include "formats/bh/bhwriter.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/errors.h"
#include "engine/oem.h"
#include "engine/stream32.h"
#include "engine/ziptv.h"
#include "formats/bh/bh_header.h"
#include "formats/bh/bh_header_reader.h"
#include "formats/codec/coding_streams.h"
#include "formats/codec/lzh_block.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zipwriter.h"
#include "formats/zip/zipwriter_deflate.h"

namespace kv {

namespace {

constexpr std::size_t kIoChunk = 1 << 20;
constexpr int E_SIZENOTSUPPORTED = 25299;  // "FileSize not support for this format"
constexpr int E_UPDATE = 25350;            // "Error updating archive"
constexpr std::uint64_t kMaxSize = 0xFFFFFFFFull;

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Reads up to n bytes; fewer only at the end of the file. -1 on a failure.
std::int64_t ReadFully(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(got);
}

// Source files fail their entry, not the run.
struct SourceError {
    int code;
    std::string what;
};

// The flag bits a deflated entry records for its level.
std::uint8_t DeflateBits(TDeflateType dt) { return static_cast<std::uint8_t>(TCompressStream::FlagBitsOf(dt)); }

}  // namespace

struct TBlakHole::Coder {
    TLzhEncoder encoder;
    std::vector<std::uint8_t> buf;
    std::vector<std::uint8_t> packed;
};

TBlakHole::TBlakHole() : coder_(std::make_unique<Coder>()) {
    arcType_ = atBh;
    CompressMethod = cmDeflate;
    DeflateType = dtDeflateN;
    SetDefaultExt(".bh");
}

TBlakHole::~TBlakHole() = default;

void TBlakHole::SetArcType(TArcType) {
    arcType_ = atBh;
    if (!archiveFile_.empty()) SetArchiveFile(archiveFile_);
}

bool SetBhMethod(TCompBase& writer, const std::string& name) {
    const std::string n = Lower(name);
    if (n == "store" || n == "stored") {
        writer.CompressMethod = cmStore;
        writer.DeflateType = dtDeflateS;
    } else if (n == "deflate") {
        writer.CompressMethod = cmDeflate;
        if (writer.DeflateType == dtDeflateS) writer.DeflateType = dtDeflateN;
    } else if (n == "fuse") {
        writer.CompressMethod = cmFuse;
    } else {
        return false;
    }
    return true;
}

TDeflateType TBlakHole::EffectiveDeflateType() const { return CompressMethod == cmStore ? dtDeflateS : DeflateType; }

void TBlakHole::WriteArchiveHeader(const bh::Header& h) {
    const std::string bytes = bh::BuildHeader(h);
    OutWrite(bytes.data(), bytes.size());
}

// --- the old archive ------------------------------------------------------------

bool TBlakHole::ReadDirectory(TStream32& in) {
    items_.clear();
    if (ArchiveStart < 0) return false;
    const std::int64_t size = in.Size();
    TReadWindow win(in, size, 64 * 1024);
    const OemCodePage cp = DefaultOemCodePage();
    std::int64_t pos = ArchiveStart;
    for (;;) {
        bh::Header h;
        std::string why;
        const bh::Parse r = bh::ReadHeader(win, pos, cp, TranslateOemChar, h, &why);
        if (r == bh::Parse::End) break;
        if ((r == bh::Parse::Ok || r == bh::Parse::LongName) && h.Next > size)
            why = h.Name + ": its data run past the end of the archive";
        if ((r == bh::Parse::Ok || r == bh::Parse::LongName) && h.Next <= size) {
            // Entries with names too long to list are kept all the same:
            // an update must not lose them.
            TCompItem it;
            it.status = TCompItem::stKeep;
            it.fromArchive = true;
            it.isDir = h.IsDir();
            it.storedName = h.Name;
            if (it.isDir) it.storedName += '/';
            it.attr = h.Attr;
            it.dosDate = h.DosTime;
            it.oldPos = h.Pos;
            it.oldLength = h.Next - h.Pos;
            it.Old.HeaderPos = h.Pos;
            it.Old.VersionMadeBy = static_cast<std::uint16_t>(h.VersionMajor << 8 | h.VersionMinor);
            it.Old.Method = h.Method;
            it.Old.Flags = h.Flags;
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

void TBlakHole::FillReadRecord(const TCompItem& item) {
    bh::Header h;
    h.Name = item.storedName;
    h.VersionMajor = static_cast<std::uint8_t>(item.Old.VersionMadeBy >> 8);
    h.VersionMinor = static_cast<std::uint8_t>(item.Old.VersionMadeBy);
    h.Method = static_cast<std::uint8_t>(item.Old.Method);
    h.Flags = static_cast<std::uint8_t>(item.Old.Flags);
    h.DosTime = item.Old.DosDate;
    h.Crc = item.Old.Crc;
    h.PackSize = static_cast<std::uint32_t>(item.Old.CompressedSize);
    h.UnpackSize = static_cast<std::uint32_t>(item.Old.UncompressedSize);
    h.Attr = static_cast<std::uint16_t>(item.Old.ExternalAttr);
    FillBhRecord(*this, h);
}

void TBlakHole::CopyRange(TStream32& in, std::int64_t from, std::int64_t length) {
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

void TBlakHole::CopyEntry(TStream32& in, TCompItem& item) {
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    CopyRange(in, item.oldPos, item.oldLength);
}

void TBlakHole::CopyEntryWithNewName(TStream32& in, TCompItem& item) {
    std::uint8_t fixed[bh::kHeaderSize];
    in.SetPosition(item.oldPos);
    in.ReadBuffer(fixed, sizeof fixed);
    bh::Header h;
    bh::DecodeFixed(fixed, h);
    const std::string raw = bh::StoredName(item.storedName);
    if (raw.size() >= bh::kNameLimit) {
        DoError(item.storedName, "a name in the archive must be shorter than 256 bytes; the old name stays",
                E_INVALIDNAME);
        CopyEntry(in, item);
        return;
    }
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    const std::int64_t tail = static_cast<std::int64_t>(bh::kHeaderSize) + h.NameLength;  // extra bytes and data follow
    h.RawName = raw;
    h.NameLength = static_cast<std::uint16_t>(raw.size());
    h.TotalSize = static_cast<std::uint16_t>(bh::kHeaderSize + h.NameLength + h.ExtraLength);
    WriteArchiveHeader(h);
    CopyRange(in, item.oldPos + tail, item.oldLength - tail);
}

void TBlakHole::WriteEmptyArchive() {
    // One header with a total size of 0: the end of an archive that holds
    // nothing, still recognised as BH.
    bh::Header end;
    end.TotalSize = 0;
    WriteArchiveHeader(end);
}

// --- new entries ------------------------------------------------------------------

void TBlakHole::WriteEnciphered(std::uint8_t* data, std::size_t n, zip::ZipCipher* keys) {
    if (keys) keys->Encipher(data, n);
    OutWrite(data, n);
}

bool TBlakHole::CompressFile(TCompItem& item) {
    item.newOffset = static_cast<std::uint64_t>(OutPosition());
    bh::Header h;
    h.RawName = bh::StoredName(item.storedName);
    if (h.RawName.size() >= bh::kNameLimit) {
        DoError(item.diskPath, "its name in the archive is 256 bytes or longer", E_INVALIDNAME);
        return false;
    }
    h.NameLength = static_cast<std::uint16_t>(h.RawName.size());
    h.TotalSize = static_cast<std::uint16_t>(bh::kHeaderSize + h.NameLength);
    h.DosTime = EntryDosDate(item);
    h.Attr = static_cast<std::uint16_t>(item.attr & 0x27);
    h.Method = bh::kMethodDeflate;

    if (item.isDir) {
        h.Method = bh::kMethodStored;
        h.Attr = static_cast<std::uint16_t>(h.Attr | bh::kAttrDirectory);
        WriteArchiveHeader(h);
        if (OnEnd) OnEnd(this, item.diskPath, true);
        return true;
    }

    if (Prefetchable(item)) {
        // Usually prepared ahead of its turn; otherwise asked for now.
        const std::size_t index = static_cast<std::size_t>(&item - items_.data());
        zipw::TDeflateJob* job = nullptr;
        bool early = false;
        if (!ahead_.empty() && ahead_.front().index == index) {
            job = ahead_.front().job;
            aheadBytes_ -= ahead_.front().bytes;
            ahead_.pop_front();
            early = true;
        } else {
            job = SubmitFileJob(item);
        }
        struct Give {
            zipw::TDeflateWorkers& w;
            zipw::TDeflateJob*& job;
            ~Give() { w.Release(job); }
        } give{Workers(), job};
        if (!AwaitJob(job)) return false;
        // What the file is now decides, as when it is read at its turn.
        if (early && !StillCurrent(item, *job)) {
            Workers().Release(job);
            job = SubmitFileJob(item);
            if (!AwaitJob(job)) return false;
        }
        if (job->result != zipw::TDeflateJob::Result::TooBig) return WriteJob(item, *job, h);
        // It grew past the limit since the scan: streamed below.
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
    try {
        if (!WriteStreamed(item, fd, size, h)) return false;
    } catch (const SourceError& e) {
        DoError(item.diskPath, e.what, e.code);
        return false;
    }
    TotalPackSize += h.DataSize();
    TotalUnpackSize += size;
    if (OnEnd) OnEnd(this, item.diskPath, true);
    return true;
}

bool TBlakHole::WriteStreamed(TCompItem& item, int fd, std::uint64_t size, bh::Header& h) {
    const TDeflateType dt = EffectiveDeflateType();
    const bool stores = size == 0 || dt == dtDeflateS || StoreOnly(item.storedName);
    const bool fuse = !stores && CompressMethod == cmFuse;
    const bool encrypt = size > 0 && !Password.empty();
    auto& buf = coder_->buf;
    if (buf.size() < kIoChunk) buf.resize(kIoChunk);
    auto readSome = [&](std::uint8_t* p, std::size_t n) -> std::size_t {
        const std::int64_t got = ReadFully(fd, p, n);
        if (got < 0) throw SourceError{E_READ, std::string("read: ") + std::strerror(errno)};
        return static_cast<std::size_t>(got);
    };
    auto changed = [] { return SourceError{E_READ, "the file changed while it was read"}; };

    // The cipher header carries the CRC, so it is needed first.
    std::uint32_t preCrc = 0;
    if (encrypt) {
        std::uint64_t done = 0;
        for (;;) {
            if (IsCancelled()) return false;
            const std::size_t n = readSome(buf.data(), buf.size());
            if (n == 0) break;
            preCrc = static_cast<std::uint32_t>(libdeflate_crc32(preCrc, buf.data(), n));
            done += n;
            Progress(static_cast<std::int64_t>(done / 2), static_cast<std::int64_t>(size));
        }
        if (done != size) throw changed();
        if (::lseek(fd, 0, SEEK_SET) != 0) throw SourceError{E_READ, std::strerror(errno)};
    }

    h.UnpackSize = static_cast<std::uint32_t>(size);
    h.Method = stores ? bh::kMethodStored : fuse ? bh::kMethodFused3 : bh::kMethodDeflate;
    const std::int64_t headerPos = OutPosition();
    WriteArchiveHeader(h);
    const std::int64_t dataStart = OutPosition();
    zip::ZipCipher keys;
    if (encrypt) {
        std::uint8_t head[bh::kCipherHeaderSize];
        keys.Init(Password);
        zip::MakeEncryptionHeader(keys, preCrc, head);
        OutWrite(head, sizeof head);
    }
    const std::int64_t plainStart = OutPosition();
    const zip::ZipCipher keysAfterHeader = keys;

    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    bool stored = stores;
    if (fuse) {
        bool readFailed = false;
        int readErr = 0;
        TPullFn pull = [&](std::uint8_t* p, std::size_t max) -> std::size_t {
            if (IsCancelled()) return 0;
            for (;;) {
                const ssize_t r = ::read(fd, p, max);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    readFailed = true;
                    readErr = errno;
                    return 0;
                }
                total += static_cast<std::uint64_t>(r);
                Progress(static_cast<std::int64_t>(std::min(total, size)), static_cast<std::int64_t>(size));
                return static_cast<std::size_t>(r);
            }
        };
        auto& packed = coder_->packed;
        TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
            if (!encrypt) {
                OutWrite(p, n);
                return true;
            }
            packed.assign(p, p + n);
            WriteEnciphered(packed.data(), n, &keys);
            return true;
        };
        // The -lh6- coder as it writes a 16 KiB window, with a CRC-32.
        TLzhParams params = kLzhFrozen6;
        params.CrcBits = 32;
        const TLzhEncoder::TResult r = coder_->encoder.Encode(params, pull, sink, true, CancelFlag());
        if (IsCancelled()) return false;
        if (readFailed) throw SourceError{E_READ, std::string("read: ") + std::strerror(readErr)};
        if (r.Error != codec::kOk) throw SourceError{E_READ, std::string(ErrorText(r.Error))};
        if (!r.GaveUp && r.In != size) throw changed();
        if (r.GaveUp || r.Out >= size) {
            // Not worth it: the data go in as they are, after the cipher
            // header already written.
            OutTruncate(plainStart);
            if (::lseek(fd, 0, SEEK_SET) != 0) throw SourceError{E_READ, std::strerror(errno)};
            keys = keysAfterHeader;
            total = 0;
            stored = true;
        } else {
            crc = r.Crc;
        }
    } else if (!stored) {
        if (!DeflateStreamed(fd, size, total, crc, encrypt ? &keys : nullptr)) return false;
    }
    if (stored) {
        for (;;) {
            if (IsCancelled()) return false;
            const std::size_t n = readSome(buf.data(), buf.size());
            if (n == 0) break;
            crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buf.data(), n));
            total += n;
            WriteEnciphered(buf.data(), n, encrypt ? &keys : nullptr);
            Progress(static_cast<std::int64_t>(total), static_cast<std::int64_t>(size));
        }
    }
    if (total != size || (encrypt && crc != preCrc)) throw changed();
    const std::int64_t end = OutPosition();
    const std::uint64_t packed = static_cast<std::uint64_t>(end - dataStart);
    if (packed > kMaxSize) throw SourceError{E_SIZENOTSUPPORTED, "its packed data reach 4 GiB"};

    // The header again, now complete.
    h.Method = stored ? bh::kMethodStored : fuse ? bh::kMethodFused3 : bh::kMethodDeflate;
    h.Crc = size == 0 ? 0 : crc;
    h.PackSize = static_cast<std::uint32_t>(packed);
    h.Flags = 0;
    if (encrypt) h.Flags |= bh::kFlagEnciphered;
    // Deflated entries say their level; enciphered LZH entries carry the
    // same bits, as BH writers have always set them.
    if (h.Method == bh::kMethodDeflate || (h.Method == bh::kMethodFused3 && encrypt)) h.Flags |= DeflateBits(dt);
    OutSeek(headerPos);
    WriteArchiveHeader(h);
    OutSeek(end);
    return true;
}

// A big file goes in pieces, each deflated on a worker in one libdeflate
// call and made to continue into the next, so that both cores work on one
// file and the pieces joined are one Deflate stream.
bool TBlakHole::DeflateStreamed(int fd, std::uint64_t size, std::uint64_t& total, std::uint32_t& crc,
                                zip::ZipCipher* keys) {
    const int level = LibdeflateLevelOf(EffectiveDeflateType());
    const std::size_t piece = std::max<std::size_t>(PieceSize, 1);
    const std::uint64_t count = (size + piece - 1) / piece;
    zipw::TDeflateWorkers& w = Workers();
    std::deque<zipw::TDeflateJob*> flight;
    // Every way out waits for the pieces still in work: they read from fd.
    struct Drain {
        zipw::TDeflateWorkers& w;
        std::deque<zipw::TDeflateJob*>& flight;
        ~Drain() {
            for (auto* j : flight) w.Release(j);
        }
    } drain{w, flight};
    std::uint64_t next = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        while (next < count && flight.size() < kPiecesAhead) {
            zipw::TDeflateJob* job = w.Acquire(piece + piece / 8 + 64);
            job->kind = zipw::TDeflateJob::Kind::Piece;
            job->level = level;
            job->fd = fd;
            job->offset = next * piece;
            job->length = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - job->offset));
            job->final = next + 1 == count;
            flight.push_back(job);
            w.Submit(job);
            ++next;
        }
        zipw::TDeflateJob* job = flight.front();
        if (!AwaitJob(job)) return false;
        switch (job->result) {
            case zipw::TDeflateJob::Result::ReadFailed:
                throw SourceError{E_READ, std::string("read: ") + std::strerror(job->err)};
            case zipw::TDeflateJob::Result::Changed: throw SourceError{E_READ, "the file changed while it was read"};
            case zipw::TDeflateJob::Result::NoMemory: throw std::bad_alloc();
            case zipw::TDeflateJob::Result::Ok: break;
            default: return false;  // dropped: the run was cancelled
        }
        crc = k == 0 ? job->crc
                     : static_cast<std::uint32_t>(crc32_combine64(crc, job->crc, static_cast<z_off64_t>(job->length)));
        WriteEnciphered(job->out.data(), job->outLen, keys);
        total += job->length;
        flight.pop_front();
        w.Release(job);
        Progress(static_cast<std::int64_t>(total), static_cast<std::int64_t>(size));
        if (IsCancelled()) return false;
    }
    // Bytes beyond the size fstat gave: the file grew while it was read.
    std::uint8_t more;
    if (::pread(fd, &more, 1, static_cast<off_t>(size)) > 0) ++total;
    return true;
}

// --- whole files on the workers ---------------------------------------------------------

zipw::TDeflateWorkers& TBlakHole::Workers() {
    if (!workers_) workers_ = std::make_unique<zipw::TDeflateWorkers>(kDeflateThreads);
    workers_->SetCancelFlag(CancelFlag());
    return *workers_;
}

bool TBlakHole::Prefetchable(const TCompItem& item) const {
    // LZH is encoded at its turn; the workers deflate or store.
    if (CompressMethod == cmFuse && EffectiveDeflateType() != dtDeflateS && !StoreOnly(item.storedName)) return false;
    return !item.isDir && item.size <= std::min<std::uint64_t>(InMemoryLimit, kMaxSize) && &item >= items_.data() &&
           &item < items_.data() + items_.size();
}

void TBlakHole::FillFileJob(const TCompItem& item, zipw::TDeflateJob& job) const {
    const TDeflateType dt = EffectiveDeflateType();
    job.kind = zipw::TDeflateJob::Kind::File;
    job.path = item.diskPath;
    job.limit = std::min<std::uint64_t>(InMemoryLimit, kMaxSize);
    job.level = dt == dtDeflateS || StoreOnly(item.storedName) ? 0 : LibdeflateLevelOf(dt);
    job.encrypt = !Password.empty();
    job.password = job.encrypt ? Password : std::string();
}

zipw::TDeflateJob* TBlakHole::SubmitFileJob(const TCompItem& item) {
    zipw::TDeflateWorkers& w = Workers();
    zipw::TDeflateJob* job = w.Acquire(static_cast<std::size_t>(item.size) + bh::kCipherHeaderSize + 8);
    FillFileJob(item, *job);
    w.Submit(job);
    return job;
}

bool TBlakHole::AwaitJob(zipw::TDeflateJob* job) {
    return Workers().Wait(job, [this] {
        CallPump();
        return !IsCancelled();
    });
}

bool TBlakHole::StillCurrent(const TCompItem& item, const zipw::TDeflateJob& job) const {
    zipw::TDeflateJob want;
    FillFileJob(item, want);
    return zipw::JobStillCurrent(want, job);
}

bool TBlakHole::WriteJob(TCompItem& item, const zipw::TDeflateJob& job, bh::Header& h) {
    using R = zipw::TDeflateJob::Result;
    switch (job.result) {
        case R::OpenFailed: DoError(item.diskPath, std::strerror(job.err), E_OPEN); return false;
        case R::NotRegular: DoError(item.diskPath, "not a regular file", E_OPEN); return false;
        case R::ReadFailed: DoError(item.diskPath, std::string("read: ") + std::strerror(job.err), E_READ); return false;
        case R::Changed: DoError(item.diskPath, "the file changed while it was read", E_READ); return false;
        case R::NoMemory: throw std::bad_alloc();
        case R::Dropped: return false;  // the run was cancelled
        default: break;
    }
    item.size = job.size;
    item.mode = job.st.st_mode;
    const std::uint64_t size = job.size;
    const bool encrypt = size > 0 && job.encrypt;
    h.Method = job.stored ? bh::kMethodStored : bh::kMethodDeflate;
    h.Flags = 0;
    if (encrypt) h.Flags |= bh::kFlagEnciphered;
    if (!job.stored) h.Flags |= DeflateBits(EffectiveDeflateType());
    h.Crc = size == 0 ? 0 : job.crc;
    h.UnpackSize = static_cast<std::uint32_t>(size);
    h.PackSize = static_cast<std::uint32_t>(job.outLen);
    WriteArchiveHeader(h);
    OutWrite(job.out.data(), job.outLen);
    Progress(static_cast<std::int64_t>(size), static_cast<std::int64_t>(size));
    TotalPackSize += h.DataSize();
    TotalUnpackSize += size;
    if (OnEnd) OnEnd(this, item.diskPath, true);
    return true;
}

void TBlakHole::AheadOf(std::size_t index) {
    // Items passed over (skipped by OnBegin, or gone before their data were
    // needed) give their jobs back.
    while (!ahead_.empty() && ahead_.front().index < index) {
        Workers().Release(ahead_.front().job);
        aheadBytes_ -= ahead_.front().bytes;
        ahead_.pop_front();
    }
    aheadNext_ = std::max(aheadNext_, index);
    while (aheadNext_ < items_.size()) {
        const TCompItem& it = items_[aheadNext_];
        if (it.status == TCompItem::stWrite && Prefetchable(it)) {
            if (!ahead_.empty() && (ahead_.size() >= kAheadJobs || aheadBytes_ + it.size > kAheadBytes)) break;
            ahead_.push_back({aheadNext_, SubmitFileJob(it), it.size});
            aheadBytes_ += it.size;
        }
        ++aheadNext_;
    }
}

void TBlakHole::EndAhead() noexcept {
    if (workers_) {
        workers_->Stop();
        for (const auto& a : ahead_) workers_->Release(a.job);
    }
    ahead_.clear();
    aheadNext_ = 0;
    aheadBytes_ = 0;
}

}  // namespace kv
