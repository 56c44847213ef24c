#include "formats/lha/lha_header_reader.h"

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/lha/lha_header.h"

namespace kv {

void FillLhaRecord(TDuvAvimon& c, const lha::Header& h) {
    c.FileName = h.Name;
    c.DosFileDate = h.DosTime;
    c.FileDate = c.DosDateToDateTime(h.DosTime);
    c.PackSize = h.PackSize;
    c.UnpackSize = h.UnpackSize;
    c.Ratio = RatioOf(h.UnpackSize, h.PackSize);
    c.CRC = h.Crc;
    c.MethodName = h.IsLink ? std::string("<Link>") : std::string(lha::MethodName(h.Kind));
    c.MethodCode = static_cast<std::uint8_t>(h.Id[3]);
    c.ExternalAttr = h.Attr | (h.HasUnixMode ? std::uint32_t{h.UnixMode} << 16 : 0);
    c.InternalAttr = 0;
    c.VersionMadeBy = h.OsId;
    c.VersionNeeded = h.Level;
    c.Encrypted = false;
    c.EncryptionMethod = emNone;
    c.FileComment = h.Comment;
}

namespace {

class LhaHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override {
        if (ctx.Reader.ArchiveStart < 0) return false;
        cp_ = DefaultOemCodePage();
        ctx.NextHeader = ctx.Reader.ArchiveStart;
        // Headers are read here, whatever their length: a header cut short
        // by the end of the file must still be seen (and reported).
        ctx.HeaderLength = 1;
        return true;
    }

    bool Process(TListContext& ctx, const std::uint8_t*) override {
        TZipTV& tv = ctx.Reader;
        lha::Header h;
        std::string why;
        switch (lha::ReadHeader(ctx.Window, ctx.NextHeader, cp_, tv.TranslateOemChar, h, &why)) {
            case lha::Parse::End:
                return false;
            case lha::Parse::Truncated:
                tv.DoError(tv.ArchiveFile(), why, E_UNEXPECTEDEOF);
                return false;
            case lha::Parse::Bad:
                tv.DoError(tv.ArchiveFile(), why, E_BADHEADER);
                return false;
            case lha::Parse::Ok:
                break;
        }
        ctx.NextHeader = h.Next;
        FillLhaRecord(tv, h);
        bool go = true;
        if (!h.IsDir() || tv.ShowEmptyDirs) go = tv.ReportEntry(h.Pos, h.IsDir());
        if (h.Next > ctx.FileSize) {
            tv.DoError(h.Name, "the entry's data run past the end of the archive", E_UNEXPECTEDEOF);
            return false;
        }
        return go && !tv.IsCancelled();
    }

private:
    OemCodePage cp_ = OemCodePage::Cp437;
};

}  // namespace

std::unique_ptr<THeaderReader> MakeLhaHeaderReader(TArcType) { return std::make_unique<LhaHeaderReader>(); }

}  // namespace kv
