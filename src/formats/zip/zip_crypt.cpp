/*
 * Implements the traditional ZIP stream cipher and its password search. ZipCipher keeps three
 * 32-bit keys seeded with fixed values and advanced by each plain byte. MakeEncryptionHeader
 * writes the 12-byte header placed before enciphered data, and CheckPassword tests a candidate
 * against a stored header. The header-record helpers run a cipher from HeaderCipher over directory
 * records, and FindPasswordWith tries the component's passwords before prompting.
 */
#include "formats/zip/zip_crypt.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "engine/component.h"
#include "engine/crc32.h"
#include "engine/errors.h"

namespace kv::zip {

void ZipCipher::Init(std::string_view password) {
    key0 = 0x12345678;
    key1 = 0x23456789;
    key2 = 0x34567890;
    for (unsigned char ch : password) Update(ch);
}

// key0 and key2 each take one CRC-32 step, key1 a multiply-add step from key0's low byte, and key2
// is fed key1's top byte, so each key depends on the one before.
void ZipCipher::Update(std::uint8_t plain) {
    key0 = Crc32Step(key0, plain);
    key1 = (key1 + (key0 & 0xFF)) * 134775813u + 1;
    key2 = Crc32Step(key2, static_cast<std::uint8_t>(key1 >> 24));
}

void ZipCipher::Encipher(std::uint8_t* buf, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) buf[i] = EncipherByte(buf[i]);
}

void ZipCipher::Decipher(std::uint8_t* buf, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) buf[i] = DecipherByte(buf[i]);
}

void MakeEncryptionHeader(ZipCipher& keys, std::uint32_t crc, std::uint8_t out[kEncryptionHeaderSize],
                          const RandomByteSource& random) {
    // The first 10 bytes come from the caller's source when one is given, otherwise from an
    // mt19937 seeded with the clock mixed with random_device.
    if (random) {
        for (int i = 0; i < 10; ++i) out[i] = random();
    } else {
        std::mt19937 gen(static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                         std::random_device{}());
        for (int i = 0; i < 10; ++i) out[i] = static_cast<std::uint8_t>(gen() & 0xFF);
    }
    // The last two bytes are the top 16 bits of the CRC; enciphering the header advances keys, so
    // the caller's data must follow with the same keys.
    out[10] = static_cast<std::uint8_t>(crc >> 16);
    out[11] = static_cast<std::uint8_t>(crc >> 24);
    keys.Encipher(out, kEncryptionHeaderSize);
}

// A fresh cipher is tried, and keys is overwritten only on success, left just past the header so
// the data can be deciphered next. An empty password is always refused.
bool CheckPassword(std::string_view password, const std::uint8_t header[kEncryptionHeaderSize], std::uint16_t flags,
                   std::uint32_t dosDate, std::uint32_t crc, ZipCipher& keys) {
    if (password.empty()) return false;
    ZipCipher k;
    k.Init(password);
    std::uint8_t h[kEncryptionHeaderSize];
    std::copy(header, header + kEncryptionHeaderSize, h);
    k.Decipher(h, kEncryptionHeaderSize);
    if (h[11] != PasswordCheckByte(flags, dosDate, crc)) return false;
    keys = k;
    return true;
}

namespace {

// Each record gets a fresh HeaderCipher; the 4 signature bytes stay plain, and the name is
// processed after the fixed part with the same running keys, so that order must hold.
void CryptRecord(bool encipher, std::uint8_t* record, std::size_t recordSize, std::uint8_t* name,
                 std::size_t nameLength) {
    ZipCipher k = HeaderCipher();
    auto run = [&](std::uint8_t* p, std::size_t n) {
        if (encipher) k.Encipher(p, n);
        else k.Decipher(p, n);
    };
    if (recordSize > 4) run(record + 4, recordSize - 4);
    if (name && nameLength) run(name, nameLength);
}

}  // namespace

void EncipherHeaderRecord(std::uint8_t* record, std::size_t recordSize, std::uint8_t* name, std::size_t nameLength) {
    CryptRecord(true, record, recordSize, name, nameLength);
}

void DecipherHeaderRecord(std::uint8_t* record, std::size_t recordSize, std::uint8_t* name, std::size_t nameLength) {
    CryptRecord(false, record, recordSize, name, nameLength);
}

bool FindPassword(TDuvAvimon& c, const PasswordQuery& q, ZipCipher& keys) {
    // AES, strong encryption or a missing header cannot be decided by this check, so they are
    // refused here.
    if (q.LastExtraId == kExtraAes || q.LastExtraId == kExtraStrong || (q.Flags & kFlagStrong) || !q.Header)
        return false;
    return FindPasswordWith(c, q.FileName, [&](const std::string& pw) {
        return CheckPassword(pw, q.Header, q.Flags, q.DosDate, q.Crc, keys);
    });
}

bool FindPasswordWith(TDuvAvimon& c, const std::string& fileName,
                      const std::function<bool(const std::string&)>& passes) {
    // The timer is paused while passwords are sought and resumed on every return.
    struct PauseGuard {
        TztvTimer& t;
        explicit PauseGuard(TztvTimer& timer) : t(timer) { t.Pause(); }
        ~PauseGuard() { t.Resume(); }
    } pause(c.Timer);

    // The current password is tried first, then the stored list; a stored one that passes becomes
    // current.
    if (!c.Password.empty() && passes(c.Password)) return true;
    for (const auto& pw : c.Passwords) {
        if (!pw.empty() && passes(pw)) {
            c.Password = pw;
            return true;
        }
    }

    if (!c.OnGetPassword) {
        c.DoError(fileName, "OnGetPassword", E_REQUIREDEVENT);
        return false;
    }
    // At most PasswordAttempts prompts, stopping on cancel; a handler clearing tryAgain ends the
    // search with an error.
    for (int attempt = 0; attempt < c.PasswordAttempts && !c.IsCancelled(); ++attempt) {
        bool tryAgain = true;
        c.OnGetPassword(&c, fileName, c.Password, tryAgain);
        if (!tryAgain) {
            c.DoError(fileName, std::string(ErrorText(E_USERCANCEL)), E_INVALIDPASSWORD);
            return false;
        }
        if (!c.Password.empty() && passes(c.Password)) {
            // An accepted password goes to the front of the list.
            c.Passwords.insert(c.Passwords.begin(), c.Password);
            return true;
        }
        // The refused password is a secret: it is never part of a message.
        c.DoError(fileName, "", E_INVALIDPASSWORD);
        // Cleared so the next prompt starts empty.
        c.Password.clear();
    }
    return false;
}

}  // namespace kv::zip
