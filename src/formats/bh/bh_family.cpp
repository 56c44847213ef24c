#include "formats/bh/bh_family.h"

#include "formats/bh/bh_header_reader.h"
#include "formats/bh/bhwriter.h"
#include "formats/bh/unbh.h"

namespace kv {

namespace {

std::unique_ptr<TUnBase> MakeBhExtractor(TArcType) { return std::make_unique<TUnBh>(); }
std::unique_ptr<TCompBase> MakeBhWriter(TArcType) { return std::make_unique<TBlakHole>(); }

}  // namespace

TFormatFamily BhFamily() {
    constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;
    return {"BH",
            {{atBh, kRead | fcWrite | fcEncrypt}, {atBhExe, kRead}},
            {{".bh", atBh}},
            MakeBhHeaderReader,
            MakeBhExtractor,
            MakeBhWriter,
            SetDeflateLevel,
            SetBhMethod};
}

}  // namespace kv
