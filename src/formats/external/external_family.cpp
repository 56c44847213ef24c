#include "formats/external/external_family.h"

#include "formats/external/ace_header_reader.h"
#include "formats/external/rar_header_reader.h"

namespace kv {

TFormatFamily RarFamily() {
    TFormatFamily f{"RAR", {{atRar, fcList}, {atRarExe, fcList}}, {}, MakeRarHeaderReader, nullptr, nullptr};
    f.ReadOnlyExtensions = {{".rar", atRar}};
    return f;
}

TFormatFamily AceFamily() {
    TFormatFamily f{"ACE", {{atAce, fcList}, {atAceExe, fcList}}, {}, MakeAceHeaderReader, nullptr, nullptr};
    f.ReadOnlyExtensions = {{".ace", atAce}};
    return f;
}

}  // namespace kv
