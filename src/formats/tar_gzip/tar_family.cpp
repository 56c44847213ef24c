/*
 * Builds the tar and GZIP row of the format table: the types it can list, extract, test and write,
 * the extensions mapping to them, and factories choosing a tar or GZIP extractor and writer.
 */
#include "formats/tar_gzip/tar_family.h"

#include "engine/compress.h"
#include "engine/extract.h"
#include "formats/tar_gzip/tar_header_reader.h"
#include "formats/tar_gzip/tarwriter.h"
#include "formats/tar_gzip/untar.h"

namespace kv {

namespace {

// Any type but atTar gets the GZIP extractor; MakeWriter chooses the same way.
std::unique_ptr<TUnBase> MakeExtractor(TArcType t) {
    if (t == atTar) return std::make_unique<TUnTar>();
    return std::make_unique<TUnGZip>();
}

std::unique_ptr<TCompBase> MakeWriter(TArcType t) {
    if (t == atTar) return std::make_unique<TTar>();
    return std::make_unique<TGZip>();
}

// -m0 stores (GZIP stored blocks), -m1 .. -m9 the Deflate level; a plain
// tar has nothing to compress.
void SetLevel(TCompBase& writer, int level) {
    auto& tar = static_cast<TTar&>(writer);
    // Levels clamp to 0..9 and pick the Deflate type: 5 gives dtDeflateN, while 12 stores level 9
    // with dtDeflateX.
    tar.DeflateLevel = level < 0 ? 0 : (level > 9 ? 9 : level);
    tar.DeflateType = level <= 0 ? dtDeflateS : level <= 3 ? dtDeflateF : level <= 7 ? dtDeflateN : dtDeflateX;
}

}  // namespace

TFormatFamily TarGzipFamily() {
    constexpr std::uint16_t kRead = fcList | fcExtract | fcTest;
    TFormatFamily f;
    f.Name = "TAR/GZIP";
    f.Types = {{atTar, kRead | fcWrite}, {atGZip, kRead | fcWrite}};
    f.Extensions = {{".tar", atTar}, {".tgz", atGZip}, {".tar.gz", atGZip}, {".taz", atGZip}, {".gz", atGZip}};
    f.MakeReader = MakeTarHeaderReader;
    f.MakeExtractor = MakeExtractor;
    f.MakeWriter = MakeWriter;
    f.SetLevel = SetLevel;
    return f;
}

}  // namespace kv
