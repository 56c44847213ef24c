// The AES reader with a fixed password ("secret"): the input becomes the
// plain data of one AES entry, enciphered and authenticated as a writer
// would, so every byte reaches the method inside (stored, Deflate, BZip2,
// LZMA, Zstandard, XZ). The first byte picks the strength, AE-1 or AE-2,
// the method, method 14's end marker and a damage (none, a changed data
// byte, a changed authentication byte, a changed salt, the entry cut
// short); the next three give the size the entry claims. Every entry must
// end, passed or failed, and a damaged one must never pass.
#include <cstdint>
#include <string>

#include "formats/zip/unzip.h"
#include "formats/zip/zip_aes.h"
#include "fuzz_support.h"

namespace {

std::string U16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    static const std::uint16_t kMethods[] = {0, 8, 12, 14, 93, 95};
    const std::uint8_t pick = data[0];
    const std::uint8_t strength = static_cast<std::uint8_t>(pick % 3 + 1);
    const std::uint16_t version = (pick & 0x04) ? 2 : 1;
    const std::uint16_t method = kMethods[(pick >> 3) % 6];
    const std::uint16_t flags = static_cast<std::uint16_t>(1 | ((pick & 0x40) ? 2 : 0));
    const int damage = (data[1] >> 4) % 5;
    const std::uint32_t usize = data[1] & 0x0F ? (data[2] | (data[3] << 8) | ((data[1] & 0x0F) << 16)) : 0;
    const std::string plain(reinterpret_cast<const char*>(data + 4), size - 4);

    std::string salt(kv::zip::AesSaltLength(strength), '\x5A');
    std::uint8_t verifier[2];
    kv::zip::AesCipher cipher;
    if (!cipher.Init("secret", strength, reinterpret_cast<const std::uint8_t*>(salt.data()), verifier)) return 0;
    std::string body = plain;
    cipher.Encrypt(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
    std::uint8_t code[kv::zip::kAesAuthSize];
    cipher.Finish(code);
    std::string stored = salt + std::string(reinterpret_cast<char*>(verifier), 2) + body +
                         std::string(reinterpret_cast<char*>(code), sizeof code);
    switch (damage) {
        case 1: if (!body.empty()) stored[salt.size() + 2 + body.size() / 2] ^= 1; break;
        case 2: stored[stored.size() - 1] ^= 0x80; break;
        case 3: stored[0] ^= 1; break;
        case 4: stored.resize(stored.size() / 2); break;
        default: break;
    }
    const std::string extra = kv::zip::AesExtraField(version, strength, method);
    const std::uint32_t crc = 0;  // AE-1 entries then fail their CRC unless the data are empty
    std::string zip = "PK\x03\x04" + U16(51) + U16(flags) + U16(99) + U32(0) + U32(crc) +
                      U32(static_cast<std::uint32_t>(stored.size())) + U32(usize) + U16(1) +
                      U16(static_cast<std::uint16_t>(extra.size())) + "f" + extra + stored;
    const std::uint32_t cd = static_cast<std::uint32_t>(zip.size());
    std::string central = "PK\x01\x02" + U16(20) + U16(51) + U16(flags) + U16(99) + U32(0) + U32(crc) +
                          U32(static_cast<std::uint32_t>(stored.size())) + U32(usize) + U16(1) +
                          U16(static_cast<std::uint16_t>(extra.size())) + U16(0) + U16(0) + U16(0) + U32(0x20) +
                          U32(0) + "f" + extra;
    zip += central + "PK\x05\x06" + U16(0) + U16(0) + U16(1) + U16(1) + U32(static_cast<std::uint32_t>(central.size())) +
           U32(cd) + U16(0);

    kvfuzz::MemFile f(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size());
    if (f.path().empty()) return 0;
    kv::TUnZip unzip;
    unzip.FileSpec = {"*"};
    unzip.Password = "secret";
    unzip.PasswordAttempts = 1;
    unzip.OnError = [](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int) {};
    unzip.OnGetPassword = [](kv::TDuvAvimon*, const std::string&, std::string& pw, bool& again) {
        pw = "wrong";
        again = true;
    };
    bool passed = false;
    unzip.OnEnd = [&](kv::TDuvAvimon*, const std::string&, bool pass) { passed = pass; };
    unzip.SetArchiveFile(f.path());
    unzip.Test();
    // A changed byte anywhere the code covers, or a changed code, never passes.
    if (passed && (damage == 1 && !body.empty())) __builtin_trap();
    if (passed && damage == 2) __builtin_trap();
    return 0;
}
