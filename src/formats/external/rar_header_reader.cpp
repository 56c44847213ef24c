/*
 * Lists a RAR set by walking each volume's headers with rar::Walker, without the decoder library,
 * and reports each finished file to the listing component. RarHeaderReader does all its work in a
 * single Process call. Walk opens each volume through a FileWindow, feeds the entries to a
 * PieceMerger that joins split pieces, and flushes completed files through Report. It then uses
 * the archive info to decide whether to open the next volume name. FillRarRecord, RarDisplayName
 * and RarExternalAttr turn a merged file into the common record. Entries are always flushed before
 * an error is reported, so the entries that precede an error stay listed.
 */
#include "formats/external/rar_header_reader.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/external/file_window.h"

namespace kv {

std::string RarDisplayName(const rar::Entry& e, bool translateOem, OemCodePage cp) {
    std::string name = e.NameIsOem && translateOem ? OemToUtf8(e.Name, cp) : e.Name;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

std::uint32_t RarExternalAttr(const rar::Entry& e) {
    if (e.HostOs == rar::hostUnix) {
        // Unix writers keep st_mode in the low 16 bits. It moves to the high half and the low bits
        // get the folder or archive flag, e.g. mode 0x41ED gives 0x41ED0000 | faDirectory.
        const std::uint32_t mode = e.Attr & 0xFFFF;
        // A folder is recognised either by the header or by the mode's file-type bits.
        const bool dir = e.Directory || (mode & 0xF000) == 0x4000;
        return (mode << 16) | (dir ? faDirectory : faArchive);
    }
    // Other hosts keep their stored attributes, with the folder flag forced on for directories.
    return e.Directory ? (e.Attr | faDirectory) : e.Attr;
}

void FillRarRecord(TDuvAvimon& c, const TRarFile& f, OemCodePage cp) {
    const rar::Entry& e = f.First;
    c.FileName = RarDisplayName(e, c.TranslateOemChar, cp);
    c.DosFileDate = e.DosTime;
    c.FileDate = c.DosDateToDateTime(e.DosTime);
    // The DOS time is always filled in; a Unix time, when the header has one, replaces only
    // FileDate and is converted through local time.
    if (e.HasUnixTime) {
        const time_t when = static_cast<time_t>(e.UnixTime);
        struct tm lt {};
        if (localtime_r(&when, &lt))
            c.FileDate = EncodeDateTime({lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec});
    }
    // The packed size is the sum over all pieces; the unpacked size comes from the first piece's
    // header.
    c.PackSize = f.PackSum;
    c.UnpackSize = e.UnpSize;
    c.Ratio = RatioOf(c.UnpackSize, c.PackSize);
    // The whole file's CRC sits on its last piece, so it is used only when the merger saw that
    // piece; otherwise the CRC is 0.
    c.CRC = f.Complete && f.Last.HasCrc ? f.Last.Crc : 0;
    c.MethodName = e.Directory ? std::string() : std::string(rar::MethodName(e.Method));
    c.MethodCode = e.Method;
    c.ExternalAttr = RarExternalAttr(e);
    c.InternalAttr = 0;
    // The host id goes in the high byte.
    c.VersionMadeBy = static_cast<std::uint16_t>(e.HostOs << 8);
    c.VersionNeeded = e.UnpVer;
    c.Encrypted = e.Encrypted;
    // Nothing here deciphers RAR data.
    c.EncryptionMethod = e.Encrypted ? emUnsupported : emNone;
    c.FileComment.clear();
}

namespace {

constexpr int kMaxVolumes = 1000;

// False when stat fails or the name is not a regular file, so a folder with the next volume's name
// does not count.
bool IsFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A cut-off header becomes an unexpected end, encrypted headers an invalid archive, and anything
// else a bad header.
int CodeOf(rar::Status s) {
    switch (s) {
        case rar::Status::Truncated: return E_UNEXPECTEDEOF;
        case rar::Status::Encrypted: return E_INVALIDARC;
        default: return E_BADHEADER;
    }
}

class RarHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override {
        if (ctx.Reader.ArchiveStart < 0) return false;
        ctx.NextHeader = ctx.Reader.ArchiveStart;
        // The whole set is walked in one step: later volumes are files of
        // their own.
        ctx.HeaderLength = 1;
        return true;
    }

    // Walk reports every entry itself through ReportEntry; the header bytes passed in are not
    // used.
    bool Process(TListContext& ctx, const std::uint8_t*) override {
        Walk(ctx.Reader);
        return false;
    }

private:
    // False when the listing is to stop (cancelled).
    bool Report(TZipTV& tv, const TRarFile& f) {
        // Pieces continued from a volume before the one opened are never shown, but cancellation
        // is still checked so the walk can stop.
        if (f.ContinuedFromBefore) return !tv.IsCancelled();
        FillRarRecord(tv, f, cp_);
        // Walk pushes each volume's name before reading it, so FirstVolume indexes the name of the
        // volume where the file began.
        tv.VolumeName = volumes_[static_cast<std::size_t>(f.FirstVolume)];
        // Skipped once a missing volume or a cut-off entry has been reported, so the same broken
        // end is not reported a second time.
        if (!f.Complete && !missingReported_)
            tv.DoError(tv.FileName, "the set ends before the file's last piece", E_UNEXPECTEDEOF);
        const bool dir = f.First.Directory;
        if (dir && !tv.ShowEmptyDirs) return !tv.IsCancelled();
        return tv.ReportEntry(f.First.HeaderPos, dir);
    }

    bool Flush(TZipTV& tv, std::vector<TRarFile>& done) {
        // Stops at the first entry the listing refuses; done is cleared either way, so no file can
        // be reported twice.
        for (const TRarFile& f : done)
            if (!Report(tv, f)) {
                done.clear();
                return false;
            }
        done.clear();
        return true;
    }

    void Walk(TZipTV& tv) {
        cp_ = DefaultOemCodePage();
        ext::PieceMerger<rar::Entry> merger;
        std::vector<TRarFile> done;
        std::string volume = tv.ArchiveFile();
        std::int64_t start = tv.ArchiveStart;
        bool stop = false;
        // index counts the volumes opened; the merger records it for each piece, and Report uses
        // it to look up volumes_.
        for (int index = 0; !stop; ++index) {
            volumes_.push_back(volume);
            ext::FileWindow w;
            if (!w.Open(volume)) {
                tv.DoError(volume, std::strerror(errno), E_OPEN);
                break;
            }
            // The walker reads headers through the window; w.Get(p, n) serves as its byte Source.
            rar::Walker walker([&w](std::int64_t p, std::size_t n) { return w.Get(p, n); }, w.Size());
            std::string why;
            rar::Status st = walker.Begin(start, why);
            if (st != rar::Status::Ok) {
                // A volume too short to hold even its marker or archive header counts as a read
                // error here, not as an unexpected end.
                tv.DoError(volume, why, st == rar::Status::Truncated ? E_READ : CodeOf(st));
                break;
            }
            // Marks the volume's first entry for the merger, which uses it to match continued
            // pieces.
            bool first = true;
            for (;;) {
                if (tv.IsCancelled()) return;
                rar::Entry e;
                st = walker.Next(e, why);
                if (st == rar::Status::End) break;
                if (st != rar::Status::Ok) {
                    // Flushes before the error so that the files completed so far are listed ahead
                    // of it.
                    if (!Flush(tv, done)) return;
                    tv.DoError(volume, why, CodeOf(st));
                    stop = true;
                    break;
                }
                merger.Add(e, e.Name, e.SplitBefore, e.SplitAfter, e.PackSize, index, first, done);
                first = false;
                // Next is the position after the entry's data. When it lies beyond the volume's
                // size, nothing after it can be found, so pending pieces are closed off and the
                // set ends here.
                if (e.Next > w.Size()) {
                    // Data that run past the end: nothing after can be found.
                    merger.Finish(done);
                    missingReported_ = true;
                    if (!Flush(tv, done)) return;
                    tv.DoError(RarDisplayName(e, tv.TranslateOemChar, cp_),
                               "the entry's data run past the end of the archive", E_UNEXPECTEDEOF);
                    stop = true;
                    break;
                }
                // Files are reported as soon as the merger completes them, not at the end of the
                // volume.
                if (!Flush(tv, done)) return;
            }
            if (stop) break;
            const rar::ArchiveInfo& info = walker.Info();
            // With an end block, its flag decides. Without one, the walk goes on while a split
            // file awaits its next piece or the archive header marks a volume. Example: x.rar with
            // a pending piece and no end block leads to trying x.r00.
            const bool more = info.EndSeen ? info.MoreVolumes : (merger.Pending() || info.Volume);
            if (!more) break;
            const std::string next = rar::NextVolumeName(volume);
            // Opens at most 1000 volumes; the name that would exceed the limit is reported.
            if (index + 1 >= kMaxVolumes) {
                tv.DoError(next, "", E_MAXVOLUMES);
                break;
            }
            if (!IsFile(next)) {
                // Old sets end without saying so: a missing volume matters
                // only when something was to go on in it.
                if (merger.Pending() || (info.EndSeen && info.MoreVolumes)) {
                    tv.DoError(next, "the next volume of the set is missing", E_FILENOTFOUND);
                    missingReported_ = true;
                }
                break;
            }
            volume = next;
            // Only the first volume is read from ArchiveStart; later volumes start at offset 0.
            start = 0;
        }
        // Finish hands over files still waiting for pieces; Report lists them and reports their
        // missing end.
        merger.Finish(done);
        Flush(tv, done);
    }

    OemCodePage cp_ = OemCodePage::Cp437;
    std::vector<std::string> volumes_;
    bool missingReported_ = false;
};

}  // namespace

std::unique_ptr<THeaderReader> MakeRarHeaderReader(TArcType) { return std::make_unique<RarHeaderReader>(); }

}  // namespace kv
