#include "formats/arj/arj_header_reader.h"

#include <sys/stat.h>

#include <ctime>

#include "engine/errors.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "formats/arj/arj_header.h"

namespace kv {

void FillArjRecord(TDuvAvimon& c, const arj::Header& h, std::uint64_t packSize, std::uint64_t unpackSize,
                   bool split) {
    const arj::Times t = arj::TimeOf(h);
    const arj::Attributes a = arj::AttrOf(h);
    c.FileName = h.Name;
    c.DosFileDate = t.Dos;
    c.FileDate = c.DosDateToDateTime(t.Dos);
    if (t.HasUnix) {
        // To the second, in local time (a DOS date-time holds even seconds).
        const time_t when = static_cast<time_t>(t.Unix);
        struct tm lt {};
        if (localtime_r(&when, &lt))
            c.FileDate = EncodeDateTime({lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec});
    }
    c.PackSize = packSize;
    c.UnpackSize = unpackSize;
    c.Ratio = RatioOf(unpackSize, packSize);
    c.CRC = split ? 0 : h.Crc;
    c.MethodName = std::string(arj::MethodName(h));
    c.MethodCode = h.Method;
    c.ExternalAttr = a.External;
    c.InternalAttr = h.Type == arj::ftText ? 1 : 0;
    c.VersionMadeBy = static_cast<std::uint16_t>((h.HostOs << 8) | h.Version);
    c.VersionNeeded = h.MinVersion;
    c.Encrypted = h.Garbled();
    // Garbling is no cipher of the common list; Encrypted says it all.
    c.EncryptionMethod = emNone;
    c.FileComment = h.Comment;
}

namespace {

constexpr int kMaxVolumes = 1000;

bool IsFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class ArjHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override {
        if (ctx.Reader.ArchiveStart < 0) return false;
        ctx.NextHeader = ctx.Reader.ArchiveStart;
        // The whole set is walked in one step (Process): later volumes are
        // files of their own.
        ctx.HeaderLength = 1;
        return true;
    }

    bool Process(TListContext& ctx, const std::uint8_t*) override {
        Walk(ctx);
        return false;
    }

private:
    struct Split {
        bool active = false;
        arj::Header first;
        std::string volume;
        std::uint64_t pack = 0;
        std::uint64_t unpack = 0;
    };

    bool Report(TZipTV& tv, const arj::Header& h, std::uint64_t pack, std::uint64_t unpack, bool split,
                const std::string& volume) {
        FillArjRecord(tv, h, pack, unpack, split);
        tv.VolumeName = volume;
        if (h.IsDir() && !tv.ShowEmptyDirs) return !tv.IsCancelled();
        return tv.ReportEntry(h.Pos, h.IsDir());
    }

    void Walk(TListContext& ctx) {
        TZipTV& tv = ctx.Reader;
        const OemCodePage cp = DefaultOemCodePage();
        std::string volume = tv.ArchiveFile();
        TReadWindow* win = &ctx.Window;
        std::int64_t pos = ctx.NextHeader;
        std::int64_t size = ctx.FileSize;
        std::unique_ptr<TFileStream32> laterStream;
        std::unique_ptr<TReadWindow> laterWindow;
        Split split;
        // A split file whose next piece never came: listed with what was
        // found, after the reason.
        auto flushSplit = [&]() {
            if (!split.active) return true;
            split.active = false;
            return Report(tv, split.first, split.pack, split.unpack, true, split.volume);
        };

        for (int volumeIndex = 0;; ++volumeIndex) {
            bool mainSeen = false;
            bool setGoesOn = false;
            for (;;) {
                if (tv.IsCancelled()) return;
                arj::Header h;
                std::string why;
                const arj::Parse r = arj::ReadHeader(*win, pos, cp, tv.TranslateOemChar, h, &why);
                if (r == arj::Parse::End) break;
                if (r != arj::Parse::Ok) {
                    tv.DoError(volume, why, r == arj::Parse::Truncated ? E_UNEXPECTEDEOF : E_BADHEADER);
                    flushSplit();
                    return;
                }
                pos = h.Next;
                if (!mainSeen) {
                    if (!h.IsMain()) {
                        tv.DoError(volume, "the archive does not begin with a main header", E_BADHEADER);
                        return;
                    }
                    mainSeen = true;
                    setGoesOn = h.GoesOn();
                    continue;
                }
                if (h.IsMain()) {
                    tv.DoError(volume, "a second main header", E_BADHEADER);
                    flushSplit();
                    return;
                }
                // Data that run past the end: the entry is listed (its
                // extraction fails), nothing after it can be found.
                const bool cut = h.Next > size;
                auto cutOff = [&]() {
                    flushSplit();
                    tv.DoError(h.Name, "the entry's data run past the end of the archive", E_UNEXPECTEDEOF);
                };
                if (h.IsLabel()) {
                    if (cut) return cutOff();
                    continue;
                }
                if (h.Continues() && volumeIndex > 0) {
                    if (split.active && h.Name == split.first.Name) {
                        split.pack += h.PackSize;
                        split.unpack += h.UnpackSize;
                        if (!h.GoesOn() && !flushSplit()) return;
                    }
                    // Otherwise a piece of a file begun before the volume
                    // opened: listed with its first piece, or not at all.
                    if (cut) return cutOff();
                    continue;
                }
                if (split.active) {
                    tv.DoError(split.first.Name, "the file's next piece is not in the next volume", E_BADHEADER);
                    if (!flushSplit()) return;
                }
                if (h.Continues()) {
                    // The opened volume is not the set's first.
                    if (cut) return cutOff();
                    continue;
                }
                if (h.GoesOn() && h.IsFile()) {
                    split.active = true;
                    split.first = h;
                    split.volume = volume;
                    split.pack = h.PackSize;
                    split.unpack = h.UnpackSize;
                    if (cut) return cutOff();
                    continue;
                }
                if (!Report(tv, h, h.PackSize, h.UnpackSize, false, volume)) return;
                if (cut) return cutOff();
            }
            if (!mainSeen) {
                tv.DoError(volume, "no main header", E_BADHEADER);
                return;
            }
            if (!setGoesOn) break;

            const std::string next = arj::NextVolumeName(volume);
            if (volumeIndex + 1 >= kMaxVolumes) {
                tv.DoError(next, "", E_MAXVOLUMES);
                flushSplit();
                return;
            }
            if (!IsFile(next)) {
                tv.DoError(next, "the next volume of the set is missing", E_FILENOTFOUND);
                flushSplit();
                return;
            }
            try {
                laterWindow.reset();
                laterStream = std::make_unique<TFileStream32>(next, fmOpenRead | fmShareDenyWrite);
            } catch (const EStreamError&) {
                tv.DoError(next, "", E_OPEN);
                flushSplit();
                return;
            }
            size = laterStream->Size();
            laterWindow = std::make_unique<TReadWindow>(*laterStream, size, 64u << 10);
            win = laterWindow.get();
            pos = 0;
            volume = next;
        }
        if (split.active) {
            tv.DoError(split.first.Name, "the set ends before the file's last piece", E_UNEXPECTEDEOF);
            flushSplit();
        }
    }
};

}  // namespace

std::unique_ptr<THeaderReader> MakeArjHeaderReader(TArcType) { return std::make_unique<ArjHeaderReader>(); }

}  // namespace kv
