/*
 * Builds the ARJ row of the format table: plain and self-extractor ARJ are both listed, extracted
 * and tested, each extraction by a new TUnARJ.
 */
#include "formats/arj/arj_family.h"

#include "formats/arj/arj_header_reader.h"
#include "formats/arj/unarj.h"

namespace kv {

namespace {

std::unique_ptr<TUnBase> MakeArjExtractor(TArcType) { return std::make_unique<TUnARJ>(); }

}  // namespace

TFormatFamily ArjFamily() {
    constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;
    TFormatFamily f{"ARJ", {{atArj, kRead}, {atArjExe, kRead}}, {}, MakeArjHeaderReader, MakeArjExtractor, nullptr};
    f.ReadOnlyExtensions = {{".arj", atArj}};
    return f;
}

}  // namespace kv
