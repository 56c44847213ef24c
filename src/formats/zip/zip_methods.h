// The ZIP method table: display names and which methods can be extracted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::zip {

enum : std::uint16_t {
    kMethodStored = 0,
    kMethodShrunk = 1,
    kMethodReduce1 = 2,
    kMethodReduce4 = 5,
    kMethodImploded = 6,
    kMethodTokened = 7,
    kMethodDeflated = 8,
    kMethodDeflate64 = 9,
    kMethodDclImplode = 10,
    kMethodBzip2 = 12,
    kMethodLzma = 14,
    kMethodZstd = 93,
    kMethodXz = 95,
    kMethodAes = 99,
};

// MethodName as listed. Deflate names depend on the flags word: 0 "DeflateN",
// 2 "DeflateX", 4 "DeflateF", 6 "DeflateS", any other value "DeflateN";
// method 9 the same with "Def-64".
// Method 99 shows aesMethodName, the name of the method held in its AES extra
// field (see AesMethodName), "AES" when none is given. Methods written by
// other programs that are not decoded here keep their names (BZip2, LZMA,
// Zstandard, XZ, PPMd ...); only numbers nobody assigned are "Unsupported",
// or "<Dir>" for a directory.
std::string MethodName(std::uint16_t method, std::uint16_t flags, bool isDirectory = false,
                       std::string_view aesMethodName = {});

// The name an AES entry shows: the key size and the method inside the
// encryption ("AES-256 DeflateN", "AES-128 BZip2"); the key size alone
// ("AES-128", "AES-192", "AES-256"; "AES" for an unknown strength) when the
// inner method is a number nobody assigned.
std::string AesMethodName(std::uint16_t innerMethod, std::uint16_t flags, std::uint8_t strength);

// Methods the engine decodes (stored, shrunk, reduced, imploded, deflate,
// deflate64, BZip2, LZMA, Zstandard, XZ). Anything else is error 25326 on
// extraction; 99 is the AES layer, whose inner method is asked about.
bool MethodSupported(std::uint16_t method);

}  // namespace kv::zip
