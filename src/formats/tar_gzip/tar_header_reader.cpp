/*
 * Lists a tar archive, or a GZIP or compress file, into the directory reader's per-entry fields.
 * SetUp opens the archive and sends it either to ListTar over a file source or to ListGzip.
 * ListGzip reads the member header and the 8-byte trailer. It then either walks a tar found inside
 * the decoded stream with the same ListTar, or reports the file as one entry. Every entry is
 * reported during SetUp through ReportEntry. Errors go through DoError after whatever entries
 * could already be reported.
 */
#include "formats/tar_gzip/tar_header_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/codec/codec_errors.h"
#include "formats/tar_gzip/gzip_stream.h"
#include "formats/tar_gzip/tar_sources.h"

namespace kv {

namespace {

// 16 << 20 is 16,777,216 bytes. A compressed span up to this size is decoded in full for its true
// size and CRC-32; a larger one takes both from the trailer.
constexpr std::int64_t kDecodeWholeUpTo = 16 << 20;

// All listing happens inside SetUp, so Process never has a header left to handle and returns
// false.
class TarHeaderReader : public THeaderReader {
public:
    explicit TarHeaderReader(TArcType t) : type_(t) {}
    bool SetUp(TListContext& ctx) override;
    bool Process(TListContext&, const std::uint8_t*) override { return false; }

private:
    // Lists the tar stream; false when the run was cancelled.
    bool ListTar(TZipTV& tv, tar::TByteSource& src, const std::string& method);
    void ListGzip(TZipTV& tv, int fd);

    TArcType type_;
};

// Closes the descriptor on every return path of SetUp, whichever listing ran; -1 means there is
// nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool TarHeaderReader::SetUp(TListContext& ctx) {
    TZipTV& tv = ctx.Reader;
    Fd f;
    f.fd = ::open(tv.ArchiveFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        tv.DoError(tv.ArchiveFile(), std::strerror(errno), E_OPEN);
        return false;
    }
    if (type_ == atTar) {
        // A negative ArchiveStart is clamped to 0 so reading begins at the file's first byte;
        // ctx.FileSize bounds the source. ListTar's result is not needed here because SetUp
        // returns false either way.
        tar::TFileSource src(f.fd, std::max<std::int64_t>(tv.ArchiveStart, 0), ctx.FileSize);
        ListTar(tv, src, "Stored");
    } else {
        ListGzip(tv, f.fd);
    }
    return false;  // everything is listed already
}

bool TarHeaderReader::ListTar(TZipTV& tv, tar::TByteSource& src, const std::string& method) {
    tar::TTarWalker walker(src);
    tar::TTarEntry e;
    while (walker.Next(e)) {
        // The walker has already turned '\0' and '7' into '0', 'D' into '5' and 'S' into '0', so
        // those are listed too. Any other type, such as a device or FIFO, is passed over.
        if (e.type != '0' && e.type != '1' && e.type != '2' && e.type != '5') continue;
        const bool isDir = e.IsDir();
        if (isDir && !tv.ShowEmptyDirs) continue;
        tv.FileName = tar::DisplayName(e.name, tv.TranslateOemChar);
        tv.DosFileDate = UnixToDosDate(e.mtime);
        tv.FileDate = tv.DosDateToDateTime(tv.DosFileDate);
        tv.UnpackSize = e.fileSize;
        // PackSize is the data size stored in the tar stream, while UnpackSize is fileSize. For a
        // sparse entry fileSize is the real size, so the ratio shows what the sparse map saved.
        tv.PackSize = isDir ? 0 : e.size;
        tv.Ratio = RatioOf(tv.UnpackSize, tv.PackSize);
        tv.CRC = 0;
        tv.Encrypted = false;
        tv.EncryptionMethod = emNone;
        tv.MethodName = isDir ? std::string() : method;
        tv.MethodCode = 0;
        // The Unix mode goes in the high 16 bits and a DOS attribute in the low bits; for example,
        // a folder with mode 0755 gives (0755 << 16) | faDirectory.
        tv.ExternalAttr = (e.mode << 16) | (isDir ? faDirectory : faArchive);
        tv.InternalAttr = 0;
        tv.VersionMadeBy = tv.VersionNeeded = 0;
        // Hard and symbolic links show their target as the entry's comment; other entries get an
        // empty comment.
        tv.FileComment = e.type == '2' || e.type == '1' ? tar::DisplayName(e.linkName, tv.TranslateOemChar)
                                                         : std::string();
        // ReportEntry returning false stops the walk at once. The false result tells ListGzip to
        // skip its trailing checks.
        if (!tv.ReportEntry(static_cast<std::int64_t>(e.headerPos), isDir)) return false;
    }
    // End gives the reason the walk stopped. Clean, and the no-reason value, fall to default and
    // report nothing, so a normal end stays quiet. Any error appears after the entries that were
    // already listed.
    switch (walker.End()) {
        case tar::TWalkEnd::BadHeader:
            tv.DoError(tv.ArchiveFile(), "", E_BADHEADER);
            break;
        case tar::TWalkEnd::Truncated:
            tv.DoError(tv.ArchiveFile(), "", E_UNEXPECTEDEOF);
            break;
        case tar::TWalkEnd::Failed:
            tv.DoError(tv.ArchiveFile(), "", walker.SourceFailure());
            break;
        default:
            break;
    }
    // A walk that stopped on a damaged header still returns true here; only a cancelled run
    // returns false.
    return !tv.IsCancelled();
}

void TarHeaderReader::ListGzip(TZipTV& tv, int fd) {
    const std::int64_t start = std::max<std::int64_t>(tv.ArchiveStart, 0);
    const std::int64_t size = tv.FileSize;
    // The first 64 KiB, or the whole file if it is shorter, is what the magic test and
    // ParseMemberHeader see. A failed read leaves the buffer empty.
    std::vector<std::uint8_t> head(65536);
    ssize_t n;
    do n = ::pread(fd, head.data(), head.size(), start);
    while (n < 0 && errno == EINTR);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    gz::TMemberInfo info;
    info.magic = gz::MagicOf(head.data(), head.size());
    std::uint32_t trailerCrc = 0, trailerSize = 0;
    // The gzip trailer is the file's last 8 bytes: CRC-32, then the uncompressed size, both
    // little-endian; for example, bytes 78 56 34 12 give 0x12345678. It is read only when at least
    // 18 bytes follow start, which is a minimal 10-byte header plus the trailer. The top byte is
    // widened to uint32_t before the shift by 24.
    if (size - start >= 18) {
        std::uint8_t t[8];
        if (::pread(fd, t, 8, size - 8) == 8) {
            trailerCrc = t[0] | (t[1] << 8) | (t[2] << 16) | (std::uint32_t{t[3]} << 24);
            trailerSize = t[4] | (t[5] << 8) | (t[6] << 16) | (std::uint32_t{t[7]} << 24);
        }
    }
    bool decodable = true;
    switch (info.magic) {
        case gz::mgGzip:
        case gz::mgOldGzip:
            if (const int rc = gz::ParseMemberHeader(head.data(), head.size(), info)) {
                tv.DoError(tv.ArchiveFile(), "", rc == codec::kUnexpectedEof ? E_UNEXPECTEDEOF : rc);
                return;
            }
            break;
        case gz::mgCompress:
            // A compress header needs its third (flags) byte. Fewer than three bytes reports an
            // early end; a flags byte with bit 0x20 or 0x40 set reports kIncomplete. In both cases
            // no entry is listed.
            if (head.size() < 3 || (head[2] & 0x60)) {
                tv.DoError(tv.ArchiveFile(), "", head.size() < 3 ? E_UNEXPECTEDEOF : codec::kIncomplete);
                return;
            }
            break;
        default:
            // Pack and LZH files are still listed as one entry, but with no unpacked size or CRC.
            decodable = false;  // packed and LZH variants: shown, not decoded
            break;
    }
    const std::string method = tar::GzMethodName(info);

    struct stat st {};
    ::fstat(fd, &st);
    // Shared by the undecodable path and the single-file path. The date comes from the member
    // header's mtime only for a decodable gzip member with a nonzero time; otherwise it is the
    // archive file's own modification time.
    auto fillSingle = [&]() {
        tv.FileName = tar::SingleEntryName(info, tv.ArchiveFile());
        const bool headerTime = info.magic != gz::mgCompress && info.mtime != 0 && decodable;
        tv.DosFileDate = headerTime ? UnixToDosDate(info.mtime) : UnixToDosDate(st.st_mtime);
        tv.FileDate = tv.DosDateToDateTime(tv.DosFileDate);
        // Pack size leaves out the header and, except for compress, the 8 trailer bytes. For
        // example, a 1000-byte file at start 0 with a 10-byte header gives 982. Overhead at or
        // above the span gives 0.
        const std::uint64_t overhead = info.headerLength + (info.magic == gz::mgCompress ? 0 : 8);
        tv.PackSize = static_cast<std::uint64_t>(size - start) > overhead ? size - start - overhead : 0;
        tv.Encrypted = false;
        tv.EncryptionMethod = emNone;
        tv.MethodName = method;
        tv.MethodCode = decodable ? 8 : 0;
        tv.ExternalAttr = faArchive;
        tv.InternalAttr = 0;
        tv.FileComment = info.comment;
    };

    if (!decodable) {
        fillSingle();
        tv.UnpackSize = 0;
        tv.CRC = 0;
        tv.Ratio = 0;
        tv.ReportEntry(start, false);
        return;
    }

    // The decoder reads from start and watches the cancel flag. PeekStart hands back up to one
    // block of decoded bytes for the tar test.
    gz::TUnpackSource src(info.magic, gz::FilePull(fd, start), tv.CancelFlag());
    const std::uint8_t* first = nullptr;
    const std::size_t firstLen = src.PeekStart(first, tar::kBlock);
    if (first && tar::LooksLikeTar(first, firstLen)) {
        // False from ListTar means the run was cancelled, so nothing more is reported. A source
        // failure has already been reported by the walk's Failed end.
        if (!ListTar(tv, src, method)) return;
        if (src.Failure()) return;  // reported by the walk
        // The members' checks come at their ends: read what follows the tar.
        src.Skip(~std::uint64_t{0} >> 1);
        if (const int f = src.Failure()) tv.DoError(tv.ArchiveFile(), "", f);
        return;
    }

    fillSingle();
    // The CRC-32 is chained over 1 MiB decoded pieces, starting from 0. If the failure is a
    // cancellation, nothing is reported.
    if (size - start <= kDecodeWholeUpTo) {
        std::uint32_t crc = 0;
        std::uint64_t total = 0;
        const std::uint8_t* p;
        while (std::size_t got = src.Fetch(p, 1u << 20)) {
            crc = libdeflate_crc32(crc, p, got);
            total += got;
        }
        const int f = src.Failure();
        if (f && tv.IsCancelled()) return;
        // A damaged file still shows its entry (so it can be tried and
        // fail by name), then the reason.
        tv.UnpackSize = total;
        tv.CRC = f ? 0 : crc;
        if (f) {
            tv.Ratio = 0;
            tv.ReportEntry(start, false);
            tv.DoError(tv.ArchiveFile(), "", f);
            return;
        }
    } else {
        // Compress has no trailer, so size and CRC stay 0; gzip shows the trailer's values, and
        // its size field holds the length modulo 2^32.
        tv.UnpackSize = info.magic == gz::mgCompress ? 0 : trailerSize;
        tv.CRC = info.magic == gz::mgCompress ? 0 : trailerCrc;
    }
    tv.Ratio = RatioOf(tv.UnpackSize, tv.PackSize);
    tv.ReportEntry(start, false);
}

}  // namespace

// Factory used by the directory reader for both the tar and the GZIP-family archive types.
std::unique_ptr<THeaderReader> MakeTarHeaderReader(TArcType type) { return std::make_unique<TarHeaderReader>(type); }

}  // namespace kv
