#include "formats/lha/lha_family.h"

#include "formats/lha/lha_header_reader.h"
#include "formats/lha/lhawriter.h"
#include "formats/lha/unlha.h"

namespace kv {

namespace {

std::unique_ptr<TUnBase> MakeLhaExtractor(TArcType) { return std::make_unique<TUnLha>(); }

std::unique_ptr<TCompBase> MakeLhaWriter(TArcType t) {
    auto w = std::make_unique<TLha>();
    w->SetArcType(t);
    return w;
}

}  // namespace

TFormatFamily LhaFamily() {
    constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;
    return {"LHA",
            {{atLha, kRead | fcWrite}, {atLhaExe, kRead}, {atLzh, kRead | fcWrite}, {atLzhExe, kRead}},
            {{".lha", atLha}, {".lzh", atLzh}},
            MakeLhaHeaderReader,
            MakeLhaExtractor,
            MakeLhaWriter,
            SetLhaLevel,
            SetLhaMethod};
}

}  // namespace kv
