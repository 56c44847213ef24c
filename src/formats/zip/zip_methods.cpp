#include "formats/zip/zip_methods.h"

namespace kv::zip {

namespace {

// Compared with the whole flags word, as archives have always been listed:
// an entry with any other flag set (encrypted, descriptor, UTF-8 ...) shows
// "N" whatever its deflate option bits say.
char DeflateLetter(std::uint16_t flags) {
    switch (flags) {
        case 2: return 'X';
        case 4: return 'F';
        case 6: return 'S';
        default: return 'N';
    }
}

}  // namespace

std::string MethodName(std::uint16_t method, std::uint16_t flags, bool isDirectory, std::string_view aesMethodName) {
    switch (method) {
        case kMethodStored: return "Stored";
        case kMethodShrunk: return "Shrunk";
        case 2: case 3: case 4: case 5: return "Reduce-" + std::to_string(method - 1);
        case kMethodImploded: return "Imploded";
        case kMethodTokened: return "Tokened";
        case kMethodDeflated: return std::string("Deflate") + DeflateLetter(flags);
        case kMethodDeflate64: return std::string("Def-64") + DeflateLetter(flags);
        case kMethodDclImplode: return "DCL-implode";
        case kMethodAes:
            if (!aesMethodName.empty()) return std::string(aesMethodName);
            break;
        default: break;
    }
    return isDirectory ? "<Dir>" : "Unsupported";
}

bool MethodSupported(std::uint16_t method) {
    return method <= kMethodImploded || method == kMethodDeflated || method == kMethodDeflate64;
}

}  // namespace kv::zip
