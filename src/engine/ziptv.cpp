/*
 * Lists an archive's entries. Activate refuses a nested run and clears the error flag, then Run
 * opens the file, detects its type again if needed, and drives that format's header reader one
 * header at a time. Each header is fetched from a TReadWindow. The reader reports each entry
 * through ReportEntry, which applies the selection and raises the read events. DoError fails the
 * run only while one is active, and Warn reports without failing it. The totals, deactivate and
 * elapsed-time events fire after the walk whether or not it succeeded.
 */
#include "engine/ziptv.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/errors.h"
#include "engine/format_registry.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "engine/oem.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_methods.h"
#include "formats/zip/zip_records.h"

namespace kv {

// --- TReadWindow ---------------------------------------------------------------

TReadWindow::TReadWindow(TStream32& stream, std::int64_t fileSize, std::size_t chunk)
    : stream_(stream), fileSize_(fileSize), chunk_(chunk) {}

const std::uint8_t* TReadWindow::Get(std::int64_t pos, std::size_t len) {
    // The end check compares len with the bytes left instead of adding pos + len, so it cannot
    // overflow. Example: fileSize 100, pos 90, len 20 leaves 10 < 20, so the result is null.
    if (pos < 0 || pos > fileSize_ || static_cast<std::uint64_t>(fileSize_ - pos) < len) return nullptr;
    // Served without reading when the whole range lies inside the bytes read last time.
    if (pos >= bufPos_ && static_cast<std::uint64_t>(pos - bufPos_) + len <= bufLen_)
        return buf_.data() + (pos - bufPos_);
    // Reads the larger of chunk and len, but never past the end of the file. Example: chunk 64
    // KiB, len 30 and 1000 bytes left reads 1000.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(std::max(chunk_, len), fileSize_ - pos));
    if (buf_.size() < want) buf_.resize(want);
    stream_.Seek(pos, SeekOrigin::Begin);
    std::size_t got = 0;
    // Short reads are repeated. A read of zero or less stops the loop, and the return below then
    // gives null if fewer than len bytes arrived.
    while (got < want) {
        const std::int64_t n = stream_.Read(buf_.data() + got, static_cast<std::int64_t>(want - got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // After a refill the buffer always starts at pos, which is why the start of the buffer is
    // returned.
    bufPos_ = pos;
    bufLen_ = got;
    return got >= len ? buf_.data() : nullptr;
}

// --- TZipTV ---------------------------------------------------------------------

TZipTV::TZipTV() = default;
TZipTV::~TZipTV() = default;

void TZipTV::DoError(const std::string& fileName, const std::string& extendedMsg, int code,
                     const std::string& volumeID) {
    // Only errors raised during a run mark it failed, so an error reported between runs does not
    // change what Activate returns.
    if (active_) errorSeen_ = true;
    TDuvAvimon::DoError(fileName, extendedMsg, code, volumeID);
}

void TZipTV::Warn(const std::string& fileName, const std::string& extendedMsg, int code) {
    // Calls the base directly, so errorSeen_ is left untouched and Activate can still succeed.
    TDuvAvimon::DoError(fileName, extendedMsg, code);
}

void TZipTV::SetZipCmntBufSize(int value) { zipCmntBufSize_ = std::clamp(value, 2000, 32767); }

bool TZipTV::ReportEntry(std::int64_t offset, bool isDirectory) {
    CallPump();
    if (IsCancelled()) return false;
    // An entry that is not selected returns true, so the walk goes on, but the entry is neither
    // counted nor raised.
    if (!selector_.Select(FileName, [this](const std::string& n) {
            if (OnExcludeFile) OnExcludeFile(this, n);
        }))
        return true;
    // The slash is added after selection, so the spec was matched against the name without it.
    if (isDirectory && (FileName.empty() || FileName.back() != '/')) FileName.push_back('/');
    ++NumFiles;
    TotalPackSize += PackSize;
    TotalUnpackSize += UnpackSize;
    if (DosFileDate > MaxFileDate) MaxFileDate = DosFileDate;
    if (OnReadBegin) OnReadBegin(this);
    OnRead(this, offset, NumFiles);
    if (OnReadEnd) OnReadEnd(this);
    // Re-checked because a handler may have cancelled, and false makes the reader stop.
    return !IsCancelled();
}

bool TZipTV::Activate() {
    // The guard clears active_ on every exit, thrown exceptions included.
    if (active_) return false;
    active_ = true;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{active_};
    cancel_.store(false, std::memory_order_relaxed);
    errorSeen_ = false;
    // A run that finished but reported an error still yields false.
    return Run() && !errorSeen_;
}

bool TZipTV::Run() {
    auto fail = [this](const std::string& name, const std::string& msg, int code) {
        errorSeen_ = true;
        DoError(name, msg, code);
        return false;
    };
    if (ArchiveFile().empty()) return fail(ArchiveFile(), "", E_FILENOTFOUND);
    if (!OnRead) return fail(ArchiveFile(), "OnRead", E_REQUIREDEVENT);

    std::unique_ptr<TFileStream32> stream;
    struct stat st {};
    // Checked before opening so that a missing file gives E_FILENOTFOUND rather than an open
    // error.
    if (::stat(ArchiveFile().c_str(), &st) != 0) return fail(ArchiveFile(), "", E_FILENOTFOUND);
    if (!S_ISREG(st.st_mode)) return fail(ArchiveFile(), "", E_OPEN);  // a FIFO would block the open
    try {
        stream = std::make_unique<TFileStream32>(ArchiveFile(), fmOpenRead | fmShareDenyWrite);
    } catch (const EStreamError& e) {
        return fail(ArchiveFile(), "", e.err() == ENOENT ? E_FILENOTFOUND : E_OPEN);
    }

    // The record and the totals of the last run stay until this one starts.
    NumFiles = 0;
    TotalPackSize = TotalUnpackSize = 0;
    MaxFileDate = 0;
    selector_.Assign(FileSpec, ExcludeSpec, RecurseDirs);

    try {
        // The file may have changed since it was named; what is listed must
        // match what was detected.
        if (stream->Size() != FileSize) {
            try {
                arcType_ = DetectType(*stream);
            } catch (const std::exception&) {
                arcType_ = atUnsupported;
            }
        }
    } catch (const EStreamError&) {
        return fail(ArchiveFile(), "", E_READ);
    }
    // A ZIP that starts at offset 0 on a removable drive is read as the atZipDS type.
    if (arcType_ == atZip && ArchiveStart == 0) {
        const TDriveInfo d = DriveProbe ? DriveProbe(ArchiveFile()) : ProbeDrive(ArchiveFile());
        if (d.examined && d.removable) arcType_ = atZipDS;
    }

    if (OnActivate) OnActivate(this);
    Timer.Start();
    VolumeName = ArchiveFile();
    try {
        if (auto reader = MakeHeaderReader(arcType_)) {
            const bool central = (HeaderState & hsCentral) != 0;
            // Central-directory walks get a 1 MiB window and local-header walks 64 KiB, setting
            // how many bytes each read call fetches.
            TReadWindow window(*stream, FileSize, central ? (1u << 20) : (64u << 10));
            TListContext ctx{*this, window, FileSize};
            ctx.Stream = stream.get();
            if (reader->SetUp(ctx)) {
                // Every step moves forward by at least one header, so the walk ends.
                while (!IsCancelled()) {
                    if (ctx.HeaderLength == 0 || ctx.NextHeader < 0 ||
                        ctx.NextHeader + static_cast<std::int64_t>(ctx.HeaderLength) > FileSize)
                        break;
                    const std::uint8_t* header = window.Get(ctx.NextHeader, ctx.HeaderLength);
                    if (!header) break;
                    const std::int64_t before = ctx.NextHeader;
                    if (!reader->Process(ctx, header)) break;
                    if (ctx.NextHeader <= before) break;
                }
            }
        }
    } catch (const E_RAISE&) {
        // E_RAISE carries an error that was already reported, so only the failure flag is set.
        errorSeen_ = true;
    } catch (const EStreamError&) {
        fail(ArchiveFile(), "", E_READ);
    } catch (const std::bad_alloc&) {
        fail(ArchiveFile(), "", E_OUTOFMEMORY);
    }
    stream.reset();
    const float elapsed = Timer.Stop();
    // Totals are raised even after an error or a cancel, covering whatever entries were reported.
    if (OnTotals) OnTotals(this, TotalUnpackSize, TotalPackSize, RatioOf(TotalUnpackSize, TotalPackSize), NumFiles);
    if (OnDeactivate) OnDeactivate(this);
    if (OnElapsedTime) OnElapsedTime(this, elapsed);
    // False here means only a cancel; Activate turns reported errors into false through
    // errorSeen_.
    return !IsCancelled();
}

}  // namespace kv
