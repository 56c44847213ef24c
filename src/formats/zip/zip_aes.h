// AES entry encryption of ZIP (method 99 with its 0x9901 extra field), as
// other archivers write it: AES-128/192/256 in counter mode with a
// little-endian block counter starting at 1, keys from PBKDF2-HMAC-SHA1
// (1000 rounds, a per-entry salt of 8, 12 or 16 bytes), a 2-byte password
// verifier after the salt and the first 10 bytes of an HMAC-SHA1 of the
// enciphered data after it:
//
//     salt | verifier (2) | enciphered data | authentication code (10)
//
// The entry's compressed size counts all four. AE-1 entries keep the CRC of
// the plain data; AE-2 entries store 0 there and rely on the authentication
// code alone.
//
// The block cipher, the key derivation and the HMAC come from nettle;
// only the counter layout and the record layout are ours. Key material is
// wiped when a state is reset or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv::zip {

inline constexpr std::size_t kAesVerifierSize = 2;
inline constexpr std::size_t kAesAuthSize = 10;
inline constexpr std::uint16_t kAesVendorId = 0x4541;  // "AE"
inline constexpr std::size_t kAesExtraSize = 11;       // id, size 7, data

// Strength byte of the extra field (1, 2, 3) to key and salt lengths; 0 for
// a strength nobody defined.
std::size_t AesKeyLength(std::uint8_t strength);
inline std::size_t AesSaltLength(std::uint8_t strength) { return AesKeyLength(strength) / 2; }
// Bytes an AES entry holds besides its (compressed) data.
inline std::size_t AesOverhead(std::uint8_t strength) {
    return AesSaltLength(strength) + kAesVerifierSize + kAesAuthSize;
}

// The 11-byte 0x9901 field: vendor version (1: AE-1, 2: AE-2), "AE",
// strength, the method of the data inside.
std::string AesExtraField(std::uint16_t vendorVersion, std::uint8_t strength, std::uint16_t innerMethod);

// The key material PBKDF2 gives for a password and salt: cipher key, HMAC
// key, verifier. Deriving is most of the cost of a small AES entry, so a
// reader may derive ahead of its turn (on another thread) and start the
// cipher from it. Wiped when destroyed.
struct AesKeys {
    std::uint8_t Bytes[2 * 32 + kAesVerifierSize] = {};
    std::uint8_t Strength = 0;
    AesKeys() = default;
    AesKeys(const AesKeys&) = delete;
    AesKeys& operator=(const AesKeys&) = delete;
    ~AesKeys();
};
bool AesDeriveKeys(std::string_view password, std::uint8_t strength, const std::uint8_t* salt, AesKeys& out);

class AesCipher {
public:
    AesCipher();
    ~AesCipher();
    AesCipher(const AesCipher&) = delete;
    AesCipher& operator=(const AesCipher&) = delete;

    // Derives the keys of password and salt (AesSaltLength(strength) bytes)
    // and writes the verifier they give to verifier. False for an unknown
    // strength or when the library fails.
    bool Init(std::string_view password, std::uint8_t strength, const std::uint8_t* salt,
              std::uint8_t verifier[kAesVerifierSize]);
    // Reading: the keys of a password whose verifier matches the stored one.
    // A wrong password is refused here 65535 times out of 65536; the rest
    // fail the authentication code.
    bool InitForReading(std::string_view password, std::uint8_t strength, const std::uint8_t* salt,
                        const std::uint8_t storedVerifier[kAesVerifierSize]);
    // The same from keys derived before; false when their verifier is not
    // the stored one.
    bool InitFromKeys(const AesKeys& keys, const std::uint8_t storedVerifier[kAesVerifierSize]);
    bool Ready() const { return ready_; }

    // In place; the counter runs on across calls. Decrypt authenticates the
    // enciphered bytes it is given, Encrypt the bytes it produces.
    void Encrypt(std::uint8_t* data, std::size_t n);
    void Decrypt(std::uint8_t* data, std::size_t n);
    // The authentication code of everything processed so far.
    void Finish(std::uint8_t code[kAesAuthSize]);
    // Constant-time comparison with a stored code.
    bool Authentic(const std::uint8_t stored[kAesAuthSize]);

    void Reset();

private:
    void Crypt(std::uint8_t* data, std::size_t n);
    void Refill();
    void Start(const AesKeys& keys);

    struct State;
    std::unique_ptr<State> s_;
    bool ready_ = false;
};

// Fills n bytes from the system's random source (salts).
bool AesRandomBytes(std::uint8_t* out, std::size_t n);

}  // namespace kv::zip
