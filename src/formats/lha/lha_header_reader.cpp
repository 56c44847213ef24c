#include "formats/lha/lha_header_reader.h"

#include "engine/chained_header_reader.h"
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

class LhaHeaderReader : public TChainedHeaderReader {
public:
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
        FillLhaRecord(tv, h);
        return ListEntry(ctx, h.Pos, h.IsDir(), h.Name, h.Next);
    }
};

}  // namespace

std::unique_ptr<THeaderReader> MakeLhaHeaderReader(TArcType) { return std::make_unique<LhaHeaderReader>(); }

}  // namespace kv
