// The table of archive families (see engine/format_registry.h). A family
// that lands adds its folder and one row here; the order is the order in
// which help texts and lists name them.
#include "engine/format_registry.h"
#include "formats/lha/lha_family.h"
#include "formats/tar_gzip/tar_family.h"
#include "formats/zip/unzip.h"
#include "formats/zip/zip_header_reader.h"
#include "formats/zip/zipwriter.h"

namespace kv {

namespace {

std::unique_ptr<TUnBase> MakeZipExtractor(TArcType t) {
    if (t == atJar || t == atJarExe) return std::make_unique<TUnJar>();
    return std::make_unique<TUnZip>();
}

std::unique_ptr<TCompBase> MakeZipWriter(TArcType t) {
    if (t == atJar) return std::make_unique<TJar>();
    return std::make_unique<TZip>();
}

constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;

}  // namespace

const std::vector<TFormatFamily>& FormatFamilies() {
    static const std::vector<TFormatFamily> table = {
        {"ZIP",
         {{atZip, kRead | fcWrite | fcSplit | fcEncrypt | fcSfx | fcComment},
          {atZipExe, kRead | fcWrite | fcEncrypt | fcComment},
          {atZipMV, kRead},
          {atZipDS, fcList},
          {atJar, kRead | fcWrite | fcEncrypt | fcSfx | fcComment},
          {atJarExe, fcList | fcTest | fcWrite | fcEncrypt | fcComment}},
         {{".zip", atZip}, {".jar", atJar}},
         MakeZipHeaderReader, MakeZipExtractor, MakeZipWriter},
        LhaFamily(),
        TarGzipFamily(),
    };
    return table;
}

}  // namespace kv
