// BH entry headers: the 37-byte record in front of every entry, its name
// and extra bytes, and the walk from one header to the next.
//
//   0  4  signature 42 48 05 07        19  4  unpacked size
//   4  2  total header size            23  4  CRC-32 of the unpacked data
//         (37 + name + extra; 0 ends   27  2  attributes (0x10 folder)
//         the archive)                 29  4  reserved (0)
//   6  1  fixed size (37)              33  2  name length
//   7  1  version, major               35  2  extra length
//   8  1  version, minor
//   9  1  flags: bit 0 enciphered, bits 1-2 deflate option, bit 3 the
//         password check byte is the time's high byte
//  10  1  method: 0 stored, 1 and 3 LZH blocks, 2 and 8 deflate
//  11  4  DOS date-time
//  15  4  packed size: every byte between the name (and extra bytes) and
//         the next header, an enciphered entry's 12-byte cipher header
//         included
//
// Names use "\" between folders. Bytes that form valid UTF-8 are read as
// UTF-8 (what this program writes); anything else as the OEM code page (or
// byte for byte without TranslateOemChar).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/oem.h"

namespace kv {
class TReadWindow;
}

namespace kv::bh {

constexpr std::size_t kHeaderSize = 37;
constexpr std::uint8_t kSignature[4] = {0x42, 0x48, 0x05, 0x07};
// Names of this many bytes or more are not read (nor written).
constexpr std::size_t kNameLimit = 256;
constexpr std::size_t kCipherHeaderSize = 12;

enum : std::uint8_t {
    kFlagEnciphered = 0x01,
    kFlagDeflateBits = 0x06,
    kFlagTimeCheck = 0x08,
};

enum : std::uint8_t {
    kMethodStored = 0,
    kMethodFused1 = 1,
    kMethodDeflate2 = 2,
    kMethodFused3 = 3,
    kMethodDeflate = 8,
};

constexpr std::uint16_t kAttrDirectory = 0x10;
constexpr std::uint8_t kVersionMajor = 7;
constexpr std::uint8_t kVersionMinor = 0;

struct Header {
    std::int64_t Pos = 0;  // of the signature
    std::uint16_t TotalSize = 0;
    std::uint8_t FixedSize = kHeaderSize;
    std::uint8_t VersionMajor = kVersionMajor;
    std::uint8_t VersionMinor = kVersionMinor;
    std::uint8_t Flags = 0;
    std::uint8_t Method = kMethodStored;
    std::uint32_t DosTime = 0;
    std::uint32_t PackSize = 0;
    std::uint32_t UnpackSize = 0;
    std::uint32_t Crc = 0;
    std::uint16_t Attr = 0;
    std::uint32_t Reserved = 0;
    std::uint16_t NameLength = 0;
    std::uint16_t ExtraLength = 0;

    std::string RawName;  // as stored
    std::string Name;     // shown: UTF-8, "/" between folders, no trailing "/"
    std::int64_t DataPos = 0;  // first byte after the name and extra bytes
    std::int64_t Next = 0;     // the next header

    bool IsDir() const { return (Attr & kAttrDirectory) != 0; }
    bool Enciphered() const { return (Flags & kFlagEnciphered) != 0; }
    // The packed data without the cipher header (the listing's figure).
    std::uint64_t DataSize() const {
        if (!Enciphered()) return PackSize;
        return PackSize > kCipherHeaderSize ? PackSize - kCipherHeaderSize : 0;
    }
};

// The fixed part to and from its 37 bytes (the name is not touched).
void DecodeFixed(const std::uint8_t* p, Header& h);
void EncodeFixed(const Header& h, std::uint8_t* out);
// The fixed part followed by the raw name: what the writer puts down.
std::string BuildHeader(const Header& h);

enum class Parse {
    Ok,
    End,        // the end of the file, or a header whose total size is 0
    LongName,   // a whole entry whose name is kNameLimit bytes or more (h filled)
    Truncated,  // the file ends inside a header or its name
    Foreign,    // bytes that are no BH header before the end of the file
};

// Reads the header at pos. Ok and LongName fill h (Next may lie past the
// end of the file: the caller decides what that means); the others say why
// in *why.
Parse ReadHeader(TReadWindow& win, std::int64_t pos, OemCodePage cp, bool translateOem, Header& h,
                 std::string* why = nullptr);

// A stored name as shown.
std::string DisplayName(std::string_view raw, OemCodePage cp, bool translateOem);
// A name of the program (UTF-8, "/" separators) as stored.
std::string StoredName(std::string_view name);

// "Stored", "Fused1", "Deflate", "Fused3", the deflate name by the flags
// byte for method 8, "Unsupported" for anything else.
std::string MethodName(std::uint8_t method, std::uint8_t flags);
bool MethodKnown(std::uint8_t method);

}  // namespace kv::bh
