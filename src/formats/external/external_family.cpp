#include "formats/external/external_family.h"

#include "formats/external/ace_header_reader.h"
#include "formats/external/rar_header_reader.h"
#include "formats/external/unace.h"
#include "formats/external/unrar.h"

namespace kv {

// Extraction and testing go through the decoder libraries; without them the
// extractors report the missing library and touch nothing.
namespace {

std::unique_ptr<TUnBase> MakeRarExtractor(TArcType) { return std::make_unique<TUnRar>(); }
std::unique_ptr<TUnBase> MakeAceExtractor(TArcType) { return std::make_unique<TUnACE>(); }

}  // namespace

TFormatFamily RarFamily() {
    constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;
    TFormatFamily f{"RAR", {{atRar, kRead}, {atRarExe, kRead}}, {}, MakeRarHeaderReader, MakeRarExtractor, nullptr};
    f.ReadOnlyExtensions = {{".rar", atRar}};
    return f;
}

TFormatFamily AceFamily() {
    constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;
    TFormatFamily f{"ACE", {{atAce, kRead}, {atAceExe, kRead}}, {}, MakeAceHeaderReader, MakeAceExtractor, nullptr};
    f.ReadOnlyExtensions = {{".ace", atAce}};
    return f;
}

}  // namespace kv
