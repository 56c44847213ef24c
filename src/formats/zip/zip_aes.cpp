/*
 * Implements the password-based AES layer of ZIP entries. A password and salt go through
 * PBKDF2-HMAC-SHA1, giving the AES key, the HMAC key and a password verifier back to back. An
 * AesCipher holds a heap State with the AES key schedule, an HMAC-SHA1 context and a 128-bit
 * counter; data is XORed with a counter-mode key stream made in batches, and the MAC covers the
 * encrypted bytes. One of Init, InitFromKeys or InitForReading must run before Encrypt or Decrypt;
 * Finish or Authentic closes the entry.
 */
#include "formats/zip/zip_aes.h"

#include <nettle/aes.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/zip/zip_records.h"

namespace kv::zip {

namespace {

// Fixed PBKDF2 iteration count; all derivation cost comes from it.
constexpr unsigned kRounds = 1000;
// Key stream made per library call: many counter blocks at once keep the
// cipher's pipeline busy.
constexpr std::size_t kStreamBlocks = 512;
// 512 blocks of 16 bytes: 8192 bytes of key stream per Refill.
constexpr std::size_t kStreamBytes = kStreamBlocks * 16;

// Memory the compiler may not optimise the clearing of away.
void Wipe(void* p, std::size_t n) {
    // Volatile writes keep the stores from being dropped as dead.
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n--) *v++ = 0;
}

}  // namespace

// Strength 1, 2 or 3 selects AES-128, -192 or -256; any other value gives 0, which callers treat
// as unsupported.
std::size_t AesKeyLength(std::uint8_t strength) {
    switch (strength) {
        case 1: return 16;
        case 2: return 24;
        case 3: return 32;
        default: return 0;
    }
}

// Header id, data size 7, vendor version, vendor id, strength byte at offset 8, inner method at
// offsets 9-10.
std::string AesExtraField(std::uint16_t vendorVersion, std::uint8_t strength, std::uint16_t innerMethod) {
    std::uint8_t b[kAesExtraSize];
    Put16(b, kExtraAes);
    Put16(b + 2, 7);
    Put16(b + 4, vendorVersion);
    Put16(b + 6, kAesVendorId);
    b[8] = strength;
    Put16(b + 9, innerMethod);
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

struct AesCipher::State {
    std::size_t keyLength = 0;
    union {
        aes128_ctx k128;
        aes192_ctx k192;
        aes256_ctx k256;
    } key;
    hmac_sha1_ctx mac;
    // Low and high halves of a 128-bit counter; starting at 0, the first block uses 1.
    std::uint64_t counterLow = 0;
    std::uint64_t counterHigh = 0;
    std::uint8_t counters[kStreamBytes];
    std::uint8_t stream[kStreamBytes];
    // Equal to kStreamBytes means no key stream is left, so the first Crypt calls Refill.
    std::size_t used = kStreamBytes;

    // Counters are not cleared: they hold no secret.
    ~State() {
        Wipe(&key, sizeof key);
        Wipe(&mac, sizeof mac);
        Wipe(stream, sizeof stream);
    }
};

AesCipher::AesCipher() = default;
AesCipher::~AesCipher() { Reset(); }

void AesCipher::Reset() {
    s_.reset();
    ready_ = false;
}

AesKeys::~AesKeys() { Wipe(Bytes, sizeof Bytes); }

// Output layout for strength 3: 32 key bytes, 32 MAC bytes, then the verifier.
bool AesDeriveKeys(std::string_view password, std::uint8_t strength, const std::uint8_t* salt, AesKeys& out) {
    const std::size_t keyLen = AesKeyLength(strength);
    if (keyLen == 0) return false;
    pbkdf2_hmac_sha1(password.size(), reinterpret_cast<const std::uint8_t*>(password.data()), kRounds,
                     AesSaltLength(strength), salt, 2 * keyLen + kAesVerifierSize, out.Bytes);
    out.Strength = strength;
    return true;
}

void AesCipher::Start(const AesKeys& k) {
    const std::size_t keyLen = AesKeyLength(k.Strength);
    auto st = std::make_unique<State>();
    st->keyLength = keyLen;
    switch (keyLen) {
        case 16: aes128_set_encrypt_key(&st->key.k128, k.Bytes); break;
        case 24: aes192_set_encrypt_key(&st->key.k192, k.Bytes); break;
        default: aes256_set_encrypt_key(&st->key.k256, k.Bytes); break;
    }
    // The HMAC key follows the AES key in the derived bytes.
    hmac_sha1_set_key(&st->mac, keyLen, k.Bytes + keyLen);
    s_ = std::move(st);
    ready_ = true;
}

bool AesCipher::Init(std::string_view password, std::uint8_t strength, const std::uint8_t* salt,
                     std::uint8_t verifier[kAesVerifierSize]) {
    Reset();
    AesKeys keys;
    if (!AesDeriveKeys(password, strength, salt, keys)) return false;
    Start(keys);
    // Strength 1 puts the verifier at offset 32, after two 16-byte keys.
    std::memcpy(verifier, keys.Bytes + 2 * AesKeyLength(strength), kAesVerifierSize);
    return true;
}

bool AesCipher::InitFromKeys(const AesKeys& keys, const std::uint8_t storedVerifier[kAesVerifierSize]) {
    Reset();
    const std::size_t keyLen = AesKeyLength(keys.Strength);
    // A wrong verifier returns before any State is built, leaving ready_ false.
    if (keyLen == 0 || std::memcmp(keys.Bytes + 2 * keyLen, storedVerifier, kAesVerifierSize) != 0) return false;
    Start(keys);
    return true;
}

bool AesCipher::InitForReading(std::string_view password, std::uint8_t strength, const std::uint8_t* salt,
                               const std::uint8_t storedVerifier[kAesVerifierSize]) {
    std::uint8_t v[kAesVerifierSize];
    if (!Init(password, strength, salt, v)) return false;
    // Reset so a cipher keyed with a wrong password is never left usable.
    if (std::memcmp(v, storedVerifier, kAesVerifierSize) != 0) {
        Reset();
        return false;
    }
    return true;
}

// Fills all counter blocks first so one library call encrypts the whole batch.
void AesCipher::Refill() {
    State& s = *s_;
    for (std::size_t b = 0; b < kStreamBlocks; ++b) {
        // Counter blocks are little-endian and start at 1.
        if (++s.counterLow == 0) ++s.counterHigh;
        std::uint8_t* p = s.counters + 16 * b;
        Put64(p, s.counterLow);
        Put64(p + 8, s.counterHigh);
    }
    switch (s.keyLength) {
        case 16: aes128_encrypt(&s.key.k128, kStreamBytes, s.stream, s.counters); break;
        case 24: aes192_encrypt(&s.key.k192, kStreamBytes, s.stream, s.counters); break;
        default: aes256_encrypt(&s.key.k256, kStreamBytes, s.stream, s.counters); break;
    }
    s.used = 0;
}

// The key stream position carries over between calls, so data split across calls gives the same
// result as one call; 8-byte memcpy chunks avoid unaligned access.
void AesCipher::Crypt(std::uint8_t* data, std::size_t n) {
    State& s = *s_;
    while (n > 0) {
        if (s.used == kStreamBytes) Refill();
        std::size_t take = std::min(n, kStreamBytes - s.used);
        const std::uint8_t* k = s.stream + s.used;
        std::size_t i = 0;
        for (; i + 8 <= take; i += 8) {
            std::uint64_t a, b;
            std::memcpy(&a, data + i, 8);
            std::memcpy(&b, k + i, 8);
            a ^= b;
            std::memcpy(data + i, &a, 8);
        }
        for (; i < take; ++i) data[i] ^= k[i];
        s.used += take;
        data += take;
        n -= take;
    }
}

// Encrypt-then-MAC: the HMAC sees ciphertext.
void AesCipher::Encrypt(std::uint8_t* data, std::size_t n) {
    if (!ready_ || n == 0) return;
    Crypt(data, n);
    hmac_sha1_update(&s_->mac, n, data);
}

void AesCipher::Decrypt(std::uint8_t* data, std::size_t n) {
    if (!ready_ || n == 0) return;
    // The MAC is updated before decrypting, so it covers the stored bytes.
    hmac_sha1_update(&s_->mac, n, data);
    Crypt(data, n);
}

void AesCipher::Finish(std::uint8_t code[kAesAuthSize]) {
    if (!ready_) {
        std::memset(code, 0, kAesAuthSize);
        return;
    }
    hmac_sha1_digest(&s_->mac, kAesAuthSize, code);
}

bool AesCipher::Authentic(const std::uint8_t stored[kAesAuthSize]) {
    if (!ready_) return false;
    std::uint8_t code[kAesAuthSize];
    Finish(code);
    // memeql_sec takes the same time wherever the codes differ.
    return memeql_sec(code, stored, kAesAuthSize) != 0;
}

bool AesRandomBytes(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        // getrandom may return fewer bytes than asked; the loop continues and retries after EINTR.
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace kv::zip
