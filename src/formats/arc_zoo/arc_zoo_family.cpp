#include "formats/arc_zoo/arc_zoo_family.h"

#include "formats/arc_zoo/arc_zoo_header_reader.h"
#include "formats/arc_zoo/unarc.h"

namespace kv {

namespace {

std::unique_ptr<TUnBase> MakeArcZooExtractor(TArcType t) {
    if (t == atZoo) return std::make_unique<TUnZoo>();
    return std::make_unique<TUnArc>();
}

}  // namespace

TFormatFamily ArcZooFamily() {
    constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;
    TFormatFamily f{"ARC/PAK/ZOO",
                    {{atArc, kRead}, {atArcExe, kRead}, {atPak, kRead}, {atPakExe, kRead}, {atZoo, kRead}},
                    {},
                    MakeArcZooHeaderReader,
                    MakeArcZooExtractor,
                    nullptr};
    f.ReadOnlyExtensions = {{".arc", atArc}, {".pak", atPak}, {".zoo", atZoo}};
    return f;
}

}  // namespace kv
