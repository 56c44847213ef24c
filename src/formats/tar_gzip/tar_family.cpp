#include "formats/tar_gzip/tar_family.h"

#include "engine/compress.h"
#include "engine/extract.h"
#include "formats/tar_gzip/tar_header_reader.h"
#include "formats/tar_gzip/untar.h"

namespace kv {

namespace {

std::unique_ptr<TUnBase> MakeExtractor(TArcType t) {
    if (t == atTar) return std::make_unique<TUnTar>();
    return std::make_unique<TUnGZip>();
}

}  // namespace

TFormatFamily TarGzipFamily() {
    constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;
    TFormatFamily f;
    f.Name = "TAR/GZIP";
    f.Types = {{atTar, kRead}, {atGZip, kRead}};
    f.Extensions = {};
    f.MakeReader = MakeTarHeaderReader;
    f.MakeExtractor = MakeExtractor;
    return f;
}

}  // namespace kv
