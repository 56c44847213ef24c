#include "formats/arc_zoo/arc_zoo_header_reader.h"

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/arc_zoo/arc_header.h"
#include "formats/arc_zoo/zoo_header.h"

namespace kv {

namespace {

constexpr std::uint32_t kArchiveAttr = 0x20;
constexpr std::uint32_t kFolderAttr = 0x10;

void FillCommon(TDuvAvimon& c, std::uint32_t dosTime, std::uint64_t pack, std::uint64_t unpack, std::uint16_t crc) {
    c.DosFileDate = dosTime;
    c.FileDate = c.DosDateToDateTime(dosTime);
    c.PackSize = pack;
    c.UnpackSize = unpack;
    c.Ratio = RatioOf(unpack, pack);
    c.CRC = crc;
    c.InternalAttr = 0;
    c.VersionMadeBy = 0;
    c.VersionNeeded = 0;
    c.Encrypted = false;
    c.EncryptionMethod = emNone;
}

// Headers lie far apart (each entry's data between them): the walks read
// them a few hundred bytes at a time rather than the whole file, and run
// as one step of the loop.
constexpr std::size_t kHeaderWindow = 1024;

class ArcHeaderReader : public THeaderReader {
public:
    explicit ArcHeaderReader(TArcType t) : pak_(IsPakType(t)) {}

    bool SetUp(TListContext& ctx) override {
        if (ctx.Reader.ArchiveStart < 0 || !ctx.Stream) return false;
        ctx.NextHeader = ctx.Reader.ArchiveStart;
        ctx.HeaderLength = 1;
        return true;
    }

    bool Process(TListContext& ctx, const std::uint8_t*) override {
        TZipTV& tv = ctx.Reader;
        arc::THeaderSource win(*ctx.Stream, ctx.FileSize);
        arc::TWalk walk(tv.ArchiveStart, DefaultOemCodePage(), tv.TranslateOemChar);
        for (;;) {
            arc::Header h;
            std::string why;
            switch (walk.Next(win, h, &why)) {
                case arc::Parse::End:
                    return false;
                case arc::Parse::Truncated:
                    tv.DoError(tv.ArchiveFile(), why, E_UNEXPECTEDEOF);
                    return false;
                case arc::Parse::Bad:
                    tv.DoError(tv.ArchiveFile(), why, E_BADHEADER);
                    return false;
                case arc::Parse::Ok:
                    break;
            }
            FillArcRecord(tv, h, pak_);
            bool go = true;
            if (!h.IsDir() || tv.ShowEmptyDirs) go = tv.ReportEntry(h.Pos, h.IsDir());
            if (h.Next > ctx.FileSize) {
                tv.DoError(h.Name, "the entry's data run past the end of the archive", E_UNEXPECTEDEOF);
                return false;
            }
            if (!go || tv.IsCancelled()) return false;
        }
    }

private:
    bool pak_;
};

// The chain may lead anywhere in the file, backwards too: the whole walk
// is one step of the loop.
class ZooHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override {
        ctx.NextHeader = 0;
        ctx.HeaderLength = 1;
        return true;
    }

    bool Process(TListContext& ctx, const std::uint8_t*) override {
        TZipTV& tv = ctx.Reader;
        std::string why;
        if (!ctx.Stream) return false;
        TReadWindow win(*ctx.Stream, ctx.FileSize, kHeaderWindow);
        zoo::Archive a;
        if (!zoo::ReadArchive(win, a, &why)) {
            tv.DoError(tv.ArchiveFile(), why, E_BADHEADER);
            return false;
        }
        zoo::TWalk walk(a.First, DefaultOemCodePage(), tv.TranslateOemChar);
        for (;;) {
            zoo::Entry e;
            switch (walk.Next(win, e, &why)) {
                case zoo::Parse::End:
                    return false;
                case zoo::Parse::Truncated:
                    tv.DoError(tv.ArchiveFile(), why, E_UNEXPECTEDEOF);
                    return false;
                case zoo::Parse::Bad:
                    tv.DoError(tv.ArchiveFile(), why, E_BADHEADER);
                    return false;
                case zoo::Parse::Ok:
                    break;
            }
            FillZooRecord(tv, e, zoo::ReadComment(win, e.CommentPos, e.CommentLen));
            const bool go = tv.ReportEntry(e.Pos, false);
            // The data lie apart from the chain: the next entries may be whole.
            if (e.DataPos + static_cast<std::int64_t>(e.PackSize) > ctx.FileSize)
                tv.DoError(e.Name, "the entry's data run past the end of the archive", E_UNEXPECTEDEOF);
            if (!go || tv.IsCancelled()) return false;
        }
    }
};

}  // namespace

bool IsPakType(TArcType t) { return t == atPak || t == atPakExe; }

void FillArcRecord(TDuvAvimon& c, const arc::Header& h, bool pak) {
    c.FileName = h.Name;
    FillCommon(c, h.DosTime, h.PackSize, h.UnpackSize, h.Crc);
    c.MethodName = std::string(arc::MethodName(h.Method, pak));
    c.MethodCode = h.Method;
    c.ExternalAttr = h.IsDir() ? kFolderAttr : kArchiveAttr;
    c.FileComment.clear();
}

void FillZooRecord(TDuvAvimon& c, const zoo::Entry& e, std::string comment) {
    c.FileName = e.Name;
    FillCommon(c, e.DosTime, e.PackSize, e.UnpackSize, e.Crc);
    c.MethodName = std::string(zoo::MethodName(e.Method));
    c.MethodCode = e.Method;
    c.ExternalAttr = kArchiveAttr | (e.HasUnixMode ? std::uint32_t{e.UnixMode} << 16 : 0);
    c.FileComment = std::move(comment);
}

std::unique_ptr<THeaderReader> MakeArcZooHeaderReader(TArcType type) {
    if (type == atZoo) return std::make_unique<ZooHeaderReader>();
    return std::make_unique<ArcHeaderReader>(type);
}

}  // namespace kv
