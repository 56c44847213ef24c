#include "formats/external/ace_header_reader.h"

#include <sys/stat.h>

#include <cstring>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/external/file_window.h"

namespace kv {

std::string AceDisplayName(const ace::Entry& e, bool translateOem, OemCodePage cp) {
    std::string name = translateOem ? OemToUtf8(e.Name, cp) : e.Name;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

void FillAceRecord(TDuvAvimon& c, const TAceFile& f, const ace::ArchiveInfo& info, OemCodePage cp) {
    const ace::Entry& e = f.First;
    c.FileName = AceDisplayName(e, c.TranslateOemChar, cp);
    c.DosFileDate = e.DosTime;
    c.FileDate = c.DosDateToDateTime(e.DosTime);
    c.PackSize = f.PackSum;
    c.UnpackSize = e.UnpSize;
    c.Ratio = RatioOf(c.UnpackSize, c.PackSize);
    c.CRC = f.Complete ? f.Last.Crc : 0;
    c.MethodName = e.IsDir() ? std::string() : std::string(ace::MethodName(e));
    c.MethodCode = e.Type;
    c.ExternalAttr = e.Attr;
    c.InternalAttr = 0;
    c.VersionMadeBy = static_cast<std::uint16_t>((info.Host << 8) | info.VersionMade);
    c.VersionNeeded = info.VersionNeeded;
    c.Encrypted = e.Encrypted();
    c.EncryptionMethod = emNone;
    c.FileComment.clear();
}

namespace {

constexpr int kMaxVolumes = 1000;

bool IsFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class AceHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override {
        if (ctx.Reader.ArchiveStart < 0) return false;
        ctx.NextHeader = ctx.Reader.ArchiveStart;
        ctx.HeaderLength = 1;
        return true;
    }

    bool Process(TListContext& ctx, const std::uint8_t*) override {
        Walk(ctx.Reader);
        return false;
    }

private:
    bool Flush(TZipTV& tv, std::vector<TAceFile>& done) {
        bool go = true;
        for (const TAceFile& f : done) {
            if (!go) break;
            if (f.ContinuedFromBefore) continue;
            FillAceRecord(tv, f, info_, cp_);
            tv.VolumeName = volumes_[static_cast<std::size_t>(f.FirstVolume)];
            if (!f.Complete && !missingReported_)
                tv.DoError(tv.FileName, "the set ends before the file's last piece", E_UNEXPECTEDEOF);
            const bool dir = f.First.IsDir();
            if (dir && !tv.ShowEmptyDirs)
                go = !tv.IsCancelled();
            else
                go = tv.ReportEntry(f.First.HeaderPos, dir);
        }
        done.clear();
        return go;
    }

    void Walk(TZipTV& tv) {
        cp_ = DefaultOemCodePage();
        ext::PieceMerger<ace::Entry> merger;
        std::vector<TAceFile> done;
        std::string volume = tv.ArchiveFile();
        std::int64_t start = tv.ArchiveStart;
        bool stop = false;
        for (int index = 0; !stop; ++index) {
            volumes_.push_back(volume);
            ext::FileWindow w;
            if (!w.Open(volume)) {
                tv.DoError(volume, std::strerror(errno), E_OPEN);
                break;
            }
            ace::Walker walker([&w](std::int64_t p, std::size_t n) { return w.Get(p, n); }, w.Size());
            std::string why;
            ace::Status st = walker.Begin(start, why);
            if (st != ace::Status::Ok) {
                tv.DoError(volume, why, st == ace::Status::Truncated ? E_READ : E_BADHEADER);
                break;
            }
            if (index == 0) info_ = walker.Info();
            bool first = true;
            for (;;) {
                if (tv.IsCancelled()) return;
                ace::Entry e;
                st = walker.Next(e, why);
                if (st == ace::Status::End) break;
                if (st != ace::Status::Ok) {
                    if (!Flush(tv, done)) return;
                    tv.DoError(volume, why, st == ace::Status::Truncated ? E_UNEXPECTEDEOF : E_BADHEADER);
                    stop = true;
                    break;
                }
                merger.Add(e, e.Name, e.SplitBefore(), e.SplitAfter(), e.PackSize, index, first, done);
                first = false;
                if (e.Next > w.Size()) {
                    merger.Finish(done);
                    missingReported_ = true;
                    if (!Flush(tv, done)) return;
                    tv.DoError(AceDisplayName(e, tv.TranslateOemChar, cp_),
                               "the entry's data run past the end of the archive", E_UNEXPECTEDEOF);
                    stop = true;
                    break;
                }
                if (!Flush(tv, done)) return;
            }
            if (stop) break;
            if (!merger.Pending() && !walker.Info().Volume()) break;
            const std::string next = ace::NextVolumeName(volume);
            if (index + 1 >= kMaxVolumes) {
                tv.DoError(next, "", E_MAXVOLUMES);
                break;
            }
            if (!IsFile(next)) {
                if (merger.Pending()) {
                    tv.DoError(next, "the next volume of the set is missing", E_FILENOTFOUND);
                    missingReported_ = true;
                }
                break;
            }
            volume = next;
            start = 0;
        }
        merger.Finish(done);
        Flush(tv, done);
    }

    OemCodePage cp_ = OemCodePage::Cp437;
    ace::ArchiveInfo info_;
    std::vector<std::string> volumes_;
    bool missingReported_ = false;
};

}  // namespace

std::unique_ptr<THeaderReader> MakeAceHeaderReader(TArcType) { return std::make_unique<AceHeaderReader>(); }

}  // namespace kv
