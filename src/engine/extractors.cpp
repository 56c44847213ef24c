#include "engine/extractors.h"

#include "formats/zip/unzip.h"

namespace kv {

std::unique_ptr<TUnBase> CreateExtractor(TArcType type) {
    switch (type) {
        case atJar:
        case atJarExe:
            return std::make_unique<TUnJar>();
        case atZip:
        case atZipExe:
        case atZipMV:
            return std::make_unique<TUnZip>();
        default:
            return nullptr;
    }
}

}  // namespace kv
