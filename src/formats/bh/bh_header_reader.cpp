#include "formats/bh/bh_header_reader.h"

#include "engine/chained_header_reader.h"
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

class BhHeaderReader : public TChainedHeaderReader {
public:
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
        FillBhRecord(tv, h);
        return ListEntry(ctx, h.Pos, h.IsDir(), h.Name, h.Next);
    }
};

}  // namespace

std::unique_ptr<THeaderReader> MakeBhHeaderReader(TArcType) { return std::make_unique<BhHeaderReader>(); }

}  // namespace kv
