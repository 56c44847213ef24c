// The traditional cipher against archives made by other programs (and the
// other way round), the check-byte rules, header encryption, and the password
// search a run goes through for each encrypted entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "engine/component.h"
#include "engine/errors.h"
#include "engine/stream32.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_endrecord.h"
#include "support/test_support.h"
#include "zip_test_util.h"

using namespace kv;
using namespace kv::zip;
namespace zf = kvtest::zipfix;

namespace {

std::vector<DirEntry> CentralEntries(TStream32& s) {
    const std::int64_t size = s.Size();
    const EndSearch r = SearchEndRecord(s, size);
    std::vector<DirEntry> out;
    WalkCentralDirectory(s, size, r.ArchiveStart, r.End.CentralSize, [&](const DirEntry& e) {
        out.push_back(e);
        return true;
    });
    return out;
}

// The entry's data (encryption header included) as stored.
std::string StoredData(TStream32& s, const DirEntry& e) {
    std::uint8_t h[kLocalHeaderSize];
    s.SetPosition(static_cast<std::int64_t>(e.LocalOffset));
    s.ReadBuffer(h, sizeof h);
    LocalHeader lh;
    EXPECT_TRUE(ParseLocalHeader(h, sizeof h, lh));
    s.Seek(lh.NameLength + lh.ExtraLength, SeekOrigin::Current);
    std::string data(e.CompressedSize, '\0');
    s.ReadBuffer(data.data(), static_cast<std::int64_t>(data.size()));
    return data;
}

// Deciphers a stored entry with password; nullopt when the check byte refuses it.
std::optional<std::string> Decrypt(const DirEntry& e, std::string data, const std::string& password) {
    ZipCipher keys;
    if (!CheckPassword(password, reinterpret_cast<const std::uint8_t*>(data.data()), e.Flags, e.DosDate, e.Crc, keys))
        return std::nullopt;
    std::string plain = data.substr(kEncryptionHeaderSize);
    keys.Decipher(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size());
    return plain;
}

}  // namespace

TEST(ZipCrypt, DecryptsArchiveMadeElsewhere) {
    KV_REQUIRE_FIXTURES();
    TFileStream32 s((kvtest::FixturesDir() / "zip/zipcrypto.zip").string(), fmOpenRead);
    const auto entries = CentralEntries(s);
    // Sizes and CRCs as listed in the fixtures' manifest.
    const std::map<std::string, std::pair<std::size_t, std::uint32_t>> expected = {
        {"brown.txt", {6, 0x5ebc8aea}}, {"dog.txt", {4, 0x1ce2272b}},  {"fox.txt", {4, 0x7bb1e13e}},
        {"jumps.txt", {6, 0x50e56685}}, {"lazy.txt", {5, 0x5e343b10}}, {"over.txt", {0, 0}},
        {"quick.txt", {6, 0x2aed86fa}}, {"the.txt", {3, 0x3c456de6}},
    };
    ASSERT_EQ(entries.size(), expected.size());
    int refused = 0;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.RawName);
        ASSERT_TRUE(e.Encrypted());
        ASSERT_EQ(e.Method, 0);
        const std::string data = StoredData(s, e);
        // The deciphered check byte: time or CRC high byte, by flag bit 3.
        ZipCipher k;
        k.Init("test");
        std::string h = data.substr(0, kEncryptionHeaderSize);
        k.Decipher(reinterpret_cast<std::uint8_t*>(h.data()), h.size());
        EXPECT_EQ(static_cast<std::uint8_t>(h[11]), PasswordCheckByte(e.Flags, e.DosDate, e.Crc));

        const auto plain = Decrypt(e, data, "test");
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->size(), expected.at(e.RawName).first);
        EXPECT_EQ(Crc32(plain->data(), plain->size()), expected.at(e.RawName).second);
        if (!Decrypt(e, data, "wrong password")) ++refused;
        EXPECT_FALSE(Decrypt(e, data, ""));
    }
    // A wrong password passes the one-byte check 1 time in 256.
    EXPECT_GE(refused, 7);
}

TEST(ZipCrypt, EncryptedByUsReadsBackAndUnzips) {
    const std::string plain = "The quick brown fox jumps over the lazy dog\n";
    const std::uint32_t crc = Crc32(plain.data(), plain.size());
    ZipCipher keys;
    keys.Init("s3cret");
    std::uint8_t hdr[kEncryptionHeaderSize];
    int n = 0;
    MakeEncryptionHeader(keys, crc, hdr, [&] { return static_cast<std::uint8_t>(n++ * 37); });
    std::string data(reinterpret_cast<char*>(hdr), sizeof hdr);
    std::string body = plain;
    keys.Encipher(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
    data += body;

    // The check byte is the CRC's high byte; the ten filler bytes come back as made.
    ZipCipher k;
    k.Init("s3cret");
    std::string h = data.substr(0, 12);
    k.Decipher(reinterpret_cast<std::uint8_t*>(h.data()), h.size());
    EXPECT_EQ(static_cast<std::uint8_t>(h[11]), crc >> 24);
    EXPECT_EQ(static_cast<std::uint8_t>(h[10]), (crc >> 16) & 0xFF);
    EXPECT_EQ(static_cast<std::uint8_t>(h[3]), 3 * 37);

    const std::string zip = zf::Build({{"fox.txt", data, "", "", "", kFlagEncrypted, crc}});
    zf::ByteStream s(zip);
    const auto entries = CentralEntries(s);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Decrypt(entries[0], data, "s3cret").value_or("<refused>"), plain);
    EXPECT_FALSE(Decrypt(entries[0], data, "S3cret"));

    KV_REQUIRE_PROGRAM("unzip");
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "ours.zip", zip);
    const auto r = kvtest::Run({"unzip", "-P", "s3cret", "-p", (dir / "ours.zip").string(), "fox.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, plain);
}

TEST(ZipCrypt, ZipToolArchiveRoundTrip) {
    KV_REQUIRE_PROGRAM("zip");
    kvtest::TempDir dir;
    const std::string plain(3000, 'k');
    kvtest::WriteFile(dir / "k.txt", plain);
    const auto r = kvtest::Run({"zip", "-q", "-0", "-P", "pass word", "a.zip", "k.txt"}, dir.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    TFileStream32 s((dir / "a.zip").string(), fmOpenRead);
    const auto entries = CentralEntries(s);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Decrypt(entries[0], StoredData(s, entries[0]), "pass word").value_or("<refused>"), plain);
}

TEST(ZipCrypt, CheckByteFollowsDescriptorFlag) {
    const std::uint32_t crc = 0xA1B2C3D4, dosDate = 0x5822'4E62;
    EXPECT_EQ(PasswordCheckByte(0, dosDate, crc), 0xA1);
    EXPECT_EQ(PasswordCheckByte(kFlagEncrypted | kFlagDescriptor, dosDate, crc), 0x4E);

    // A header made for the time check passes only with the descriptor flag.
    ZipCipher keys;
    keys.Init("pw");
    std::uint8_t hdr[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x11, 0x4E};
    keys.Encipher(hdr, sizeof hdr);
    ZipCipher out;
    EXPECT_TRUE(CheckPassword("pw", hdr, kFlagDescriptor | kFlagEncrypted, dosDate, crc, out));
    EXPECT_FALSE(CheckPassword("pw", hdr, kFlagEncrypted, dosDate, crc, out));
}

TEST(ZipCrypt, HeaderCipherRoundTripUsesFixedKeys) {
    LocalHeader h;
    h.HeaderEncrypted = true;
    h.Method = 8;
    h.Crc = 0xDEADBEEF;
    h.NameLength = 9;
    std::uint8_t rec[kLocalHeaderSize], plain[kLocalHeaderSize];
    WriteLocalHeader(h, rec);
    std::copy(rec, rec + sizeof rec, plain);
    std::string name = "dir/a.txt";
    EncipherHeaderRecord(rec, sizeof rec, reinterpret_cast<std::uint8_t*>(name.data()), name.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 4), std::string("PL\x03\x04", 4));  // signature stays readable
    EXPECT_NE(std::memcmp(rec + 4, plain + 4, 26), 0);
    EXPECT_NE(name, "dir/a.txt");
    DecipherHeaderRecord(rec, sizeof rec, reinterpret_cast<std::uint8_t*>(name.data()), name.size());
    EXPECT_EQ(std::memcmp(rec, plain, sizeof rec), 0);
    EXPECT_EQ(name, "dir/a.txt");
    // Not the password cipher's start state, so no password opens the headers.
    const ZipCipher hc = HeaderCipher(), empty;
    EXPECT_NE(hc.key0, empty.key0);
}

namespace {

// An encrypted entry with a known password and a component that records what
// the password search tells the user.
struct PasswordRun {
    TDuvAvimon c;
    std::uint8_t header[12];
    PasswordQuery q;
    std::vector<std::pair<int, std::string>> errors;  // code, ExtendedMsg
    std::vector<std::string> answers;                 // OnGetPassword replies in turn
    int asked = 0;

    explicit PasswordRun(const std::string& password) {
        ZipCipher k;
        k.Init(password);
        int n = 0;  // fixed filler: which wrong passwords pass the check byte by chance stays fixed
        MakeEncryptionHeader(k, 0x7700AA55, header, [&] { return static_cast<std::uint8_t>(n++); });
        q.FileName = "secret.txt";
        q.Header = header;
        q.Flags = kFlagEncrypted;
        q.Crc = 0x7700AA55;
        c.OnError = [this](TDuvAvimon*, const std::string&, const std::string& msg, const std::string&, int code) {
            errors.emplace_back(code, msg);
        };
        c.OnGetPassword = [this](TDuvAvimon*, const std::string& name, std::string& pw, bool& tryAgain) {
            EXPECT_EQ(name, "secret.txt");
            EXPECT_TRUE(tryAgain);
            const std::string a = asked < static_cast<int>(answers.size()) ? answers[asked] : "";
            ++asked;
            if (a == "<cancel>") tryAgain = false;
            else pw = a;
        };
    }
    bool Find() {
        ZipCipher keys;
        return FindPassword(c, q, keys);
    }
};

}  // namespace

TEST(ZipCrypt, PasswordSearch) {
    {  // Password, then the list in order; a list hit becomes Password
        PasswordRun r("good");
        r.c.Password = "bad";
        r.c.Passwords = {"worse", "good", "other"};
        EXPECT_TRUE(r.Find());
        EXPECT_EQ(r.c.Password, "good");
        EXPECT_EQ(r.asked, 0);
        EXPECT_TRUE(r.errors.empty());
    }
    {  // asked after the list fails; refusals are reported (without the
       // refused password: it is a secret) and clear Password
        PasswordRun r("good");
        r.c.Passwords = {"old"};
        r.answers = {"no", "nope", "good"};
        EXPECT_TRUE(r.Find());
        EXPECT_EQ(r.asked, 3);
        EXPECT_EQ(r.c.Passwords, (std::vector<std::string>{"good", "old"}));
        ASSERT_EQ(r.errors.size(), 2u);
        EXPECT_EQ(r.errors[0], std::make_pair(int{E_INVALIDPASSWORD}, std::string()));
        EXPECT_EQ(r.errors[1], std::make_pair(int{E_INVALIDPASSWORD}, std::string()));
    }
    {  // PasswordAttempts caps the questions
        PasswordRun r("good");
        r.c.PasswordAttempts = 2;
        r.answers = {"a", "b", "good"};
        EXPECT_FALSE(r.Find());
        EXPECT_EQ(r.asked, 2);
        EXPECT_EQ(r.errors.size(), 2u);
        EXPECT_TRUE(r.c.Password.empty());
    }
    {  // the user gives up
        PasswordRun r("good");
        r.answers = {"<cancel>", "good"};
        EXPECT_FALSE(r.Find());
        EXPECT_EQ(r.asked, 1);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], std::make_pair(int{E_INVALIDPASSWORD}, std::string("User canceled")));
    }
    {  // no handler
        PasswordRun r("good");
        r.c.OnGetPassword = nullptr;
        EXPECT_FALSE(r.Find());
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], std::make_pair(int{E_REQUIREDEVENT}, std::string("OnGetPassword")));
    }
    {  // AES or strong encryption is never tried or asked about
        for (std::uint16_t id : {std::uint16_t{kExtraAes}, std::uint16_t{kExtraStrong}}) {
            PasswordRun r("good");
            r.c.Password = "good";
            r.q.LastExtraId = id;
            EXPECT_FALSE(r.Find());
            EXPECT_EQ(r.asked, 0);
        }
        PasswordRun r("good");
        r.c.Password = "good";
        r.q.Flags |= kFlagStrong;
        EXPECT_FALSE(r.Find());
    }
}
