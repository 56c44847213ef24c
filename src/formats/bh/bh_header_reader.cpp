#include "formats/bh/bh_header_reader.h"

#include "engine/errors.h"
#include "engine/helpers.h"
#include "formats/bh/bh_header.h"

namespace kv {

void FillBhRecord(TDuvAvimon& c, const bh::Header& h) {
    c.FileName = h.Name;
    c.DosFileDate = h.DosTime;
    c.FileDate = c.DosDateToDateTime(h.DosTime);
    c.PackSize = h.DataSize();
    c.UnpackSize = h.UnpackSize;
    c.Ratio = RatioOf(h.UnpackSize, c.PackSize);
    c.CRC = h.Crc;
    c.MethodName = bh::MethodName(h.Method, h.Flags);
    c.MethodCode = h.Method;
    c.ExternalAttr = h.Attr;
    c.InternalAttr = 0;
    c.VersionMadeBy = static_cast<std::uint16_t>(h.VersionMajor * 10 + h.VersionMinor);
    c.VersionNeeded = c.VersionMadeBy;
    c.Encrypted = h.Enciphered();
    c.EncryptionMethod = h.Enciphered() ? emZIP_v2 : emNone;
    c.LastExtraId = 0;
    c.FileComment.clear();
}

namespace {

class BhHeaderReader : public THeaderReader {
public:
    bool SetUp(TListContext& ctx) override {
        if (ctx.Reader.ArchiveStart < 0) return false;
        cp_ = DefaultOemCodePage();
        ctx.NextHeader = ctx.Reader.ArchiveStart;
        // Headers are read here, whatever is left of the file: one cut
        // short must still be seen (and reported).
        ctx.HeaderLength = 1;
        return true;
    }

    bool Process(TListContext& ctx, const std::uint8_t*) override {
        TZipTV& tv = ctx.Reader;
        bh::Header h;
        std::string why;
        switch (bh::ReadHeader(ctx.Window, ctx.NextHeader, cp_, tv.TranslateOemChar, h, &why)) {
            case bh::Parse::End:
                return false;
            case bh::Parse::Truncated:
                tv.DoError(tv.ArchiveFile(), why, E_UNEXPECTEDEOF);
                return false;
            case bh::Parse::Foreign:
                tv.Warn(tv.ArchiveFile(), why, E_BADHEADER);
                return false;
            case bh::Parse::LongName:
                tv.Warn(h.Name, why, E_INVALIDNAME);
                if (h.Next > ctx.FileSize) {
                    tv.DoError(h.Name, "the entry's data run past the end of the archive", E_UNEXPECTEDEOF);
                    return false;
                }
                ctx.NextHeader = h.Next;
                return !tv.IsCancelled();
            case bh::Parse::Ok:
                break;
        }
        ctx.NextHeader = h.Next;
        FillBhRecord(tv, h);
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

std::unique_ptr<THeaderReader> MakeBhHeaderReader(TArcType) { return std::make_unique<BhHeaderReader>(); }

}  // namespace kv
