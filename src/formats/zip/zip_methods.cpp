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
            return "AES";
        default: break;
    }
    // Methods other programs write that are not decoded here still have
    // names: a listing that says what an entry needs is more use than
    // "Unsupported".
    switch (method) {
        case 12: return "BZip2";
        case 14: return "LZMA";
        case 16: return "CMPSC";
        case 18: return "TERSE";
        case 19: return "LZ77";
        case 20: case 93: return "Zstandard";
        case 94: return "MP3";
        case 95: return "XZ";
        case 96: return "JPEG";
        case 97: return "WavPack";
        case 98: return "PPMd";
        default: break;
    }
    return isDirectory ? "<Dir>" : "Unsupported";
}

std::string AesMethodName(std::uint16_t innerMethod, std::uint16_t flags, std::uint8_t strength) {
    std::string cipher;
    switch (strength) {
        case 1: cipher = "AES-128"; break;
        case 2: cipher = "AES-192"; break;
        case 3: cipher = "AES-256"; break;
        default: cipher = "AES"; break;
    }
    const std::string inner = MethodName(innerMethod, flags);
    return inner == "Unsupported" ? cipher : cipher + " " + inner;
}

bool MethodSupported(std::uint16_t method) {
    return method <= kMethodImploded || method == kMethodDeflated || method == kMethodDeflate64 ||
           method == kMethodBzip2 || method == kMethodLzma || method == kMethodZstd || method == kMethodXz;
}

}  // namespace kv::zip
