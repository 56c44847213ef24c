// The traditional ZIP stream cipher: entry data protected with a password,
// and our header encryption ("PL" records), which runs the same cipher from
// a fixed key state built into the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "formats/zip/zip_records.h"

namespace kv {
class TDuvAvimon;
}

namespace kv::zip {

class ZipCipher {
public:
    // The cipher's published initial keys, as for an empty password.
    ZipCipher() = default;
    ZipCipher(std::uint32_t k0, std::uint32_t k1, std::uint32_t k2) : key0(k0), key1(k1), key2(k2) {}

    // Resets to the initial keys and mixes in every byte of the password.
    void Init(std::string_view password);
    void Update(std::uint8_t plain);
    std::uint8_t StreamByte() const {
        const std::uint32_t t = (key2 & 0xFFFF) | 2;
        return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
    }
    std::uint8_t EncipherByte(std::uint8_t plain) {
        const std::uint8_t c = plain ^ StreamByte();
        Update(plain);
        return c;
    }
    std::uint8_t DecipherByte(std::uint8_t cipher) {
        const std::uint8_t plain = cipher ^ StreamByte();
        Update(plain);
        return plain;
    }
    // In place; the key stream continues across calls.
    void Encipher(std::uint8_t* buf, std::size_t n);
    void Decipher(std::uint8_t* buf, std::size_t n);

    std::uint32_t key0 = 0x12345678;
    std::uint32_t key1 = 0x23456789;
    std::uint32_t key2 = 0x34567890;
};

// --- entry encryption header ---------------------------------------------

// Source of the ten filler bytes; any generator will do, readers ignore them.
using RandomByteSource = std::function<std::uint8_t()>;

// Builds and enciphers the 12-byte header in front of an encrypted entry's
// data: ten random bytes, then bits 16-23 and 24-31 of the CRC. keys must be
// initialised from the password and go on enciphering the data afterwards.
// Without a random source a clock-seeded generator is used.
void MakeEncryptionHeader(ZipCipher& keys, std::uint32_t crc, std::uint8_t out[kEncryptionHeaderSize],
                          const RandomByteSource& random = {});

// The byte the last deciphered header byte must equal: the high byte of the
// DOS time when the sizes are in a data descriptor (flag bit 3), else the
// CRC's high byte.
inline std::uint8_t PasswordCheckByte(std::uint16_t flags, std::uint32_t dosDate, std::uint32_t crc) {
    return static_cast<std::uint8_t>((flags & kFlagDescriptor) ? (dosDate >> 8) : (crc >> 24));
}

// Tries a password against an entry's 12-byte encryption header. An empty
// password fails at once. On success keys holds the state for deciphering
// the data that follows the header.
bool CheckPassword(std::string_view password, const std::uint8_t header[kEncryptionHeaderSize], std::uint16_t flags,
                   std::uint32_t dosDate, std::uint32_t crc, ZipCipher& keys);

// --- header encryption ------------------------------------------------------

// Fixed key state of "PL" records. Every record starts from it afresh; the
// name that follows a local or central header continues the same stream.
inline constexpr std::uint32_t kHeaderKey0 = 0x4B657374;  // "Kest"
inline constexpr std::uint32_t kHeaderKey1 = 0x726F7661;  // "rova"
inline constexpr std::uint32_t kHeaderKey2 = 0x48647243;  // "HdrC"
inline ZipCipher HeaderCipher() { return ZipCipher(kHeaderKey0, kHeaderKey1, kHeaderKey2); }

// Enciphers / deciphers a header-encrypted record in place: the bytes after
// the 4-byte signature, then `name` (may be null) on the same key stream.
// recordSize is 30, 46, 22 or 26.
void EncipherHeaderRecord(std::uint8_t* record, std::size_t recordSize, std::uint8_t* name = nullptr,
                          std::size_t nameLength = 0);
void DecipherHeaderRecord(std::uint8_t* record, std::size_t recordSize, std::uint8_t* name = nullptr,
                          std::size_t nameLength = 0);

// --- finding a password for an entry ---------------------------------------

// What the extractor knows about the encrypted entry when it asks.
struct PasswordQuery {
    std::string FileName;           // shown to OnGetPassword and in errors
    const std::uint8_t* Header = nullptr;  // the entry's 12-byte encryption header
    std::uint16_t Flags = 0;
    std::uint32_t DosDate = 0;
    std::uint32_t Crc = 0;
    std::uint16_t LastExtraId = 0;  // AES (0x9901) or strong (0x0017) last: not tried
};

// Finds the password of one entry, with the run timer paused: c.Password,
// then c.Passwords in order (the first that passes becomes c.Password), then
// up to c.PasswordAttempts calls of c.OnGetPassword. A password found that
// way goes to the front of c.Passwords; every refused one reports 26517
// with the password as ExtendedMsg and clears c.Password; TryAgain false
// reports 26517 with "User canceled". No handler: 25270 "OnGetPassword".
// AES, strong-encryption (flag bit 6 or a last 0x0017 field) entries fail
// without asking. Returns true with keys ready for the entry's data.
bool FindPassword(TDuvAvimon& c, const PasswordQuery& q, ZipCipher& keys);

// The same search for any cipher: opens(password) says whether a password
// opens the entry (and leaves the cipher ready when it does).
bool FindPasswordWith(TDuvAvimon& c, const std::string& fileName,
                      const std::function<bool(const std::string&)>& opens);

}  // namespace kv::zip
