// AES entries and the BZip2, LZMA, Zstandard and XZ methods on extraction:
// archives other programs made, and hand-laid entries for what they do not
// show (every strength with every method, AE-1 against AE-2, wrong
// passwords told apart from damaged data, streams cut short).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/crc32.h"
#include "engine/errors.h"
#include "formats/codec/library_codecs.h"
#include "formats/zip/unzip.h"
#include "formats/zip/zip_aes.h"
#include "support/test_support.h"
#include "zip_raw_builder.h"

using namespace kvtest;
using namespace kvtest::zipraw;

namespace {

// What one Extract run reported, gathered from its event handlers. ended is keyed by bare file
// name, while files uses the path relative to the output folder. count stays -1 until Extract
// returns.
struct Outcome {
    std::map<std::string, bool> ended;
    std::vector<int> errors;
    std::vector<std::string> messages;  // extended texts of the errors
    std::map<std::string, std::string> files;
    int count = -1;
    // Counts every call of the password handler, including the last one that gives up by clearing
    // again.
    int prompts = 0;
    bool Has(int code) const { return std::find(errors.begin(), errors.end(), code) != errors.end(); }
};

// Extracts everything; answers (in order) go to OnGetPassword, which is
// left unset when there are none and noHandler is set.
Outcome Extract(const fs::path& archive, const std::string& password, std::vector<std::string> answers = {},
                bool noHandler = false) {
    // dir is local to this function, so every extracted file is read into o.files before
    // returning.
    Outcome o;
    TempDir dir;
    kv::TUnZip u;
    u.FileSpec = {"*"};
    u.SetExtractDir((dir / "out").string());
    u.Password = password;
    u.OnEnd = [&](kv::TDuvAvimon*, const std::string& n, bool pass) { o.ended[fs::path(n).filename()] = pass; };
    u.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string& ext, const std::string&, int code) {
        o.errors.push_back(code);
        o.messages.push_back(ext);
    };
    // With noHandler false a handler is installed even when answers is empty. Its first call then
    // sets again to false, so a test can have a handler that refuses to answer.
    if (!noHandler)
        u.OnGetPassword = [&, i = std::size_t{0}](kv::TDuvAvimon*, const std::string&, std::string& pw,
                                                  bool& again) mutable {
            ++o.prompts;
            // i is captured by value in a mutable lambda, so it advances across calls. With
            // answers {"a","b"} the first prompt gets "a", the second gets "b", and the third sets
            // again to false and leaves pw untouched.
            if (i < answers.size()) pw = answers[i++];
            else again = false;
        };
    u.SetArchiveFile(archive.string());
    // The return value is kept as the count, which the tests compare with the number of entries
    // that came out good.
    o.count = u.Extract();
    // When nothing was extracted the out folder may not exist, so it is checked before it is
    // walked.
    if (fs::exists(dir / "out"))
        for (auto& p : fs::recursive_directory_iterator(dir / "out"))
            if (p.is_regular_file()) o.files[fs::relative(p.path(), dir / "out").generic_string()] = ReadFile(p.path());
    return o;
}

// Builds exactly n bytes of lines "row N of the sample", where N = i*7919 % 1000 (i = 1 gives 919,
// i = 2 gives 838), then cuts the last line to fit. n = 0 gives an empty string.
std::string Text(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; s.size() < n; ++i) s += "row " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    s.resize(n);
    return s;
}

// Compresses plain by ZIP method number. 0 returns it unchanged and 8 goes through RawDeflate. Any
// other method goes to TLibraryCodecs::Encode at level 6, fed by a pull callback and collected by
// a sink. A non-zero return fails the calling test.
std::string Compress(std::uint16_t method, const std::string& plain) {
    if (method == 0) return plain;
    if (method == 8) return RawDeflate(plain);
    kv::TLibraryCodecs codecs;
    std::size_t at = 0;
    std::string out;
    const int rc = codecs.Encode(
        method, 6,
        [&](std::uint8_t* b, std::size_t m) {
            // Each pull hands out at most m bytes from where the last one stopped and returns 0
            // once plain is used up. For 10 bytes pulled with m = 4 it gives 4, 4, 2, then 0.
            const std::size_t n = std::min(m, plain.size() - at);
            std::memcpy(b, plain.data() + at, n);
            at += n;
            return n;
        },
        [&](const std::uint8_t* p, std::size_t n) {
            // The sink never refuses.
            out.append(reinterpret_cast<const char*>(p), n);
            return true;
        });
    EXPECT_EQ(rc, 0);
    return out;
}

// An AES entry as other archivers lay it down: salt, verifier, enciphered
// data, authentication code; the 0x9901 field in the central record.
Raw AesEntry(const std::string& name, const std::string& plain, std::uint16_t method, std::uint8_t strength,
             int version, const std::string& password) {
    Raw r;
    r.name = name;
    r.plain = plain;
    // The entry is stored as method 99 with flags 1. The real method is recorded only in the extra
    // field built below.
    r.method = 99;
    r.flags = 1;
    // AE-2 entries carry 0 in place of the CRC. For AE-1 the field is left as Raw has it, and a
    // later test overwrites it to show that it is still checked.
    if (version == 2) r.crc = 0;
    std::string salt(kv::zip::AesSaltLength(strength), '\0');
    // A fixed salt, so every call builds the same bytes. Byte i is 17*i + strength, so strength 1
    // gives 1, 18, 35 and so on.
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<char>(17 * i + strength);
    std::uint8_t verifier[2];
    kv::zip::AesCipher c;
    // Init takes the password, strength and salt and writes the two verifier bytes that are stored
    // right after the salt.
    EXPECT_TRUE(c.Init(password, strength, reinterpret_cast<const std::uint8_t*>(salt.data()), verifier));
    // Compression comes before encryption, so a reader has to decipher first and decompress after.
    std::string data = Compress(method, plain);
    c.Encrypt(reinterpret_cast<std::uint8_t*>(data.data()), data.size());
    std::uint8_t code[kv::zip::kAesAuthSize];
    // Called only after all data has been enciphered. It writes the kAesAuthSize-byte code that
    // closes the stored stream.
    c.Finish(code);
    r.stored = salt + std::string(reinterpret_cast<char*>(verifier), 2) + data +
               std::string(reinterpret_cast<char*>(code), sizeof code);
    // Records the AE version, the strength and the real method in the central record.
    r.centralExtra = kv::zip::AesExtraField(static_cast<std::uint16_t>(version), strength, method);
    return r;
}

Raw MethodEntry(const std::string& name, const std::string& plain, std::uint16_t method) {
    Raw r;
    r.name = name;
    r.plain = plain;
    r.method = method;
    r.stored = Compress(method, plain);
    // Only LZMA entries get kZipFlagLzmaEos. Every other method keeps the flags as Raw sets them.
    if (method == kv::kZipMethodLzma) r.flags = kv::kZipFlagLzmaEos;
    return r;
}

// Always writes a.zip, so two Lay calls on the same TempDir would overwrite each other.
fs::path Lay(TempDir& dir, const std::vector<Raw>& entries) {
    const fs::path p = dir / "a.zip";
    WriteFile(p, BuildRaw(entries).bytes);
    return p;
}

// Stored, deflate and the four library methods, in the order the loops try them.
const std::uint16_t kMethods[] = {0, 8, kv::kZipMethodBzip2, kv::kZipMethodLzma, kv::kZipMethodZstd,
                                  kv::kZipMethodXz};

}  // namespace

TEST(ZipAes, FixturesExtractToTheirSizesAndCrcs) {
    KV_REQUIRE_FIXTURES();
    struct Want {
        std::size_t size;
        std::uint32_t crc;
    };
    // Sizes and CRCs shared by the archives that hold the same files.
    const Want exe{45056, 0xcfb109c8}, jpg{40372, 0x088814e3}, txt{15498, 0x9bd160fa};
    struct Case {
        const char* file;
        const char* password;
        std::map<std::string, Want> entries;  // by file name
    } cases[] = {
        {"zip/Zip.deflate.WinzipAES.zip", "test", {{"test.exe", exe}, {"test.jpg", jpg}}},
        {"zip/Zip.none.encrypted.zip", "test", {{"first.txt", {199, 0x03f00687}}, {"second.txt", {197, 0xd55fc7eb}}}},
        {"zip/libarchive_test_read_format_zip_winzip_aes128.zip", "password", {{"README", {6818, 0x864d90bb}}}},
        {"zip/libarchive_test_read_format_zip_winzip_aes256.zip", "password", {{"README", {6818, 0x864d90bb}}}},
        {"zip/Zip.bzip2.zip", "", {{"test.exe", exe}, {"test.jpg", jpg}}},
        {"zip/libarchive_test_read_format_zip_bzip2.zipx", "", {{"vimrc", {912, 0xba8e3baa}}}},
        {"zip/Zip.lzma.zip", "", {{"test.exe", exe}, {"test.jpg", jpg}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Outcome o = Extract(FixturesDir() / c.file, c.password);
        // The first code is printed only when the check fails, and at that point the list has at
        // least one entry.
        EXPECT_TRUE(o.errors.empty()) << o.errors.front();
        for (const auto& [name, pass] : o.ended) EXPECT_TRUE(pass) << name;
        for (const auto& [name, want] : c.entries) {
            const std::string* got = nullptr;
            for (const auto& [path, data] : o.files)
                if (fs::path(path).filename() == name) got = &data;
            // ASSERT leaves the whole test, so later archives go unchecked once a file is missing.
            ASSERT_NE(got, nullptr) << name;
            EXPECT_EQ(got->size(), want.size) << name;
            EXPECT_EQ(kv::Crc32(got->data(), got->size()), want.crc) << name;
        }
    }
    // The third entry of the sets above (a Cyrillic name) is there as well.
    const Outcome aes = Extract(FixturesDir() / "zip/Zip.deflate.WinzipAES.zip", "test");
    // Three files, though the table lists only two for this archive.
    EXPECT_EQ(aes.files.size(), 3u);
}

TEST(ZipAes, EveryStrengthWithEveryMethodAndBothVersions) {
    // 75000 bytes: 70000 of Text followed by 5000 from Noise(5000, 3). The loops below build 3
    // strengths × 6 methods × 2 versions, which is 36 single-entry archives, each in its own
    // TempDir.
    const std::string plain = Text(70000) + Noise(5000, 3);
    for (std::uint8_t strength : {1, 2, 3})
        for (std::uint16_t method : kMethods)
            for (int version : {1, 2}) {
                SCOPED_TRACE(testing::Message() << "strength " << int(strength) << " method " << method << " AE-"
                                                << version);
                TempDir dir;
                // The right password is given up front, so no prompt should be needed.
                Outcome o = Extract(Lay(dir, {AesEntry("f.bin", plain, method, strength, version, "pw")}), "pw");
                EXPECT_TRUE(o.errors.empty());
                EXPECT_EQ(o.count, 1);
                EXPECT_TRUE(o.ended["f.bin"]);
                EXPECT_EQ(o.files["f.bin"], plain);
            }
}

TEST(ZipAes, MethodsWithoutEncryption) {
    const std::string plain = Text(300000);
    for (std::uint16_t method : kMethods) {
        SCOPED_TRACE(method);
        TempDir dir;
        // Each method also gets an empty entry "e", so empty input must pass through every encoder
        // and decoder and still yield a file. A count of 2 means both entries came out good.
        Outcome o = Extract(Lay(dir, {MethodEntry("f.txt", plain, method), MethodEntry("e", "", method)}), "");
        EXPECT_TRUE(o.errors.empty());
        EXPECT_EQ(o.files["f.txt"], plain);
        EXPECT_EQ(o.files.count("e"), 1u);
        EXPECT_EQ(o.count, 2);
    }
}

TEST(ZipAes, DamagedStreamsFailAndLeaveNothing) {
    const std::string plain = Text(200000);
    for (std::uint16_t method : {kv::kZipMethodBzip2, kv::kZipMethodLzma, kv::kZipMethodZstd, kv::kZipMethodXz}) {
        // Cut short, a byte changed in the middle, and a stream that gives
        // more than the entry says.
        Raw cut = MethodEntry("cut", plain, method);
        // Keeps only the first half of the stored stream.
        cut.stored.resize(cut.stored.size() / 2);
        Raw flipped = MethodEntry("flipped", plain, method);
        // XOR with 0x55 changes the byte at the middle of the stored stream.
        flipped.stored[flipped.stored.size() / 2] ^= 0x55;
        Raw longer = MethodEntry("longer", plain, method);
        // Records 1000 bytes as the uncompressed size, while the stream yields 200000.
        longer.usize = 1000;
        TempDir dir;
        SCOPED_TRACE(method);
        Outcome o = Extract(Lay(dir, {cut, flipped, longer, MethodEntry("good", plain, method)}), "");
        EXPECT_FALSE(o.ended["cut"]);
        EXPECT_FALSE(o.ended["flipped"]);
        EXPECT_FALSE(o.ended["longer"]);
        EXPECT_TRUE(o.ended["good"]);
        // Only the good entry leaves a file, so failed entries must leave no partial output
        // behind.
        EXPECT_EQ(o.files.size(), 1u);
        EXPECT_EQ(o.count, 1);
    }
    // A method-14 header that is not one.
    Raw bad = MethodEntry("bad", plain, kv::kZipMethodLzma);
    // Overwrites byte 2 of the LZMA stored stream. The run must report E_DECOMPRESS and write
    // nothing.
    bad.stored[2] = 7;
    TempDir dir;
    Outcome o = Extract(Lay(dir, {bad}), "");
    EXPECT_FALSE(o.ended["bad"]);
    EXPECT_TRUE(o.Has(kv::E_DECOMPRESS));
    EXPECT_TRUE(o.files.empty());
}

TEST(ZipAes, WrongPasswordIsAskedAgainAndNeverShown) {
    const std::string plain = Text(5000);
    TempDir dir;
    const fs::path arc = Lay(dir, {AesEntry("a.txt", plain, 8, 3, 2, "right one")});

    // Refused by the verifier, then the right one: the entry is good and
    // the refused password appears in no message.
    Outcome o = Extract(arc, "first guess", {"second guess", "right one"});
    // Two prompts. "first guess" from Password is refused, the answer "second guess" is refused,
    // and "right one" opens the entry. Across those two refusals the count of E_INVALIDPASSWORD
    // below must be 1.
    EXPECT_EQ(o.prompts, 2);
    EXPECT_TRUE(o.ended["a.txt"]);
    EXPECT_EQ(o.files["a.txt"], plain);
    EXPECT_EQ(std::count(o.errors.begin(), o.errors.end(), kv::E_INVALIDPASSWORD), 1);
    // No error text may contain any of the passwords that were tried.
    for (const auto& m : o.messages) {
        EXPECT_EQ(m.find("guess"), std::string::npos) << m;
        EXPECT_EQ(m.find("right one"), std::string::npos) << m;
    }

    // Every answer wrong: the entry fails as a password failure, not as damage.
    o = Extract(arc, "", {"x", "y", "z"});
    EXPECT_FALSE(o.ended["a.txt"]);
    EXPECT_TRUE(o.Has(kv::E_INVALIDPASSWORD));
    // A wrong password must not be reported as a CRC error. count is 0 because nothing came out.
    EXPECT_FALSE(o.Has(kv::E_CRCERROR));
    EXPECT_TRUE(o.files.empty());
    EXPECT_EQ(o.count, 0);

    // Nobody to ask.
    o = Extract(arc, "", {}, true);
    EXPECT_TRUE(o.Has(kv::E_REQUIREDEVENT));
    EXPECT_TRUE(o.files.empty());
}

TEST(ZipAes, DamageIsToldApartFromAWrongPassword) {
    const std::string plain = Text(40000);
    // flip takes its Raw by value and flips the lowest bit of the byte fromEnd places before the
    // end of the stored stream. With fromEnd 500 that byte is in the enciphered data, and with 3
    // it is in the trailing code.
    auto flip = [](Raw r, std::size_t fromEnd) {
        r.stored[r.stored.size() - fromEnd] ^= 1;
        return r;
    };
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        const Raw good = AesEntry("good", plain, 8, 1, version, "pw");
        Raw data = flip(AesEntry("data", plain, 8, 1, version, "pw"), 500);   // inside the data
        Raw code = flip(AesEntry("code", plain, 8, 1, version, "pw"), 3);     // inside the code
        // A stored (method 0) entry, so there is no decompressor that could notice the damage
        // first.
        Raw stored = flip(AesEntry("stored", plain, 0, 1, version, "pw"), 500);
        Raw shortOne = AesEntry("short", plain, 8, 1, version, "pw");
        shortOne.stored.resize(15);  // less than salt, verifier and code
        TempDir dir;
        Outcome o = Extract(Lay(dir, {data, code, stored, shortOne, good}), "pw");
        // Each damaged entry must fail, while the good one laid after them still extracts.
        for (const char* n : {"data", "code", "stored", "short"}) EXPECT_FALSE(o.ended[n]) << n;
        EXPECT_TRUE(o.ended["good"]);
        EXPECT_TRUE(o.Has(kv::E_CRCERROR));
        EXPECT_FALSE(o.Has(kv::E_INVALIDPASSWORD));
        // The verifier still matches the right password, so damage never leads to a prompt.
        EXPECT_EQ(o.prompts, 0);
        ASSERT_EQ(o.files.size(), 1u);
        EXPECT_EQ(o.files.begin()->second, plain);
    }
    // AE-1 keeps the CRC, and it is checked even when the code matches.
    Raw wrongCrc = AesEntry("a", plain, 8, 2, 1, "pw");
    // The CRC is changed after the entry is built, so its authentication code still matches the
    // data.
    wrongCrc.crc = 0x12345678;
    Raw ae2 = AesEntry("b", plain, 8, 2, 2, "pw");
    ae2.crc = 0x12345678;  // AE-2: whatever is there is not a CRC
    TempDir dir;
    Outcome o = Extract(Lay(dir, {wrongCrc, ae2}), "pw");
    EXPECT_FALSE(o.ended["a"]);
    EXPECT_TRUE(o.ended["b"]);
}

TEST(ZipAes, UnknownStrengthIsRefusedWithoutAsking) {
    Raw r = AesEntry("a", Text(100), 8, 3, 2, "pw");
    // Byte 8 of the central extra field is set to 4, outside the strengths 1 to 3 used here. The
    // entry must fail without the handler being called, even though an answer is ready.
    r.centralExtra[8] = 4;
    TempDir dir;
    Outcome o = Extract(Lay(dir, {r}), "", {"pw"});
    EXPECT_EQ(o.prompts, 0);
    EXPECT_FALSE(o.ended["a"]);
    EXPECT_TRUE(o.files.empty());
}

TEST(ZipAes, ManyEntriesAndAPasswordThatChangesOnTheWay) {
    // Keys are derived ahead for the password a run starts with; an entry
    // of another password, answered at the prompt, and those after it (of
    // either password) still come out right.
    std::vector<Raw> entries;
    std::map<std::string, std::string> want;
    // Twelve entries with sizes 100, 137, 174, … Even i is stored and odd i is deflated, strengths
    // cycle 1, 2, 3, and only f5 and f9 use "second".
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string plain = Text(100 + 37 * i);
        const bool other = i == 5 || i == 9;
        entries.push_back(AesEntry(name, plain, i % 2 ? 8 : 0, static_cast<std::uint8_t>(i % 3 + 1), 2,
                                   other ? "second" : "first"));
        want[name] = plain;
    }
    TempDir dir;
    // The run starts with "first" and the handler has three answers. All twelve entries must still
    // come out with their own text, and no CRC error may be reported.
    Outcome o = Extract(Lay(dir, entries), "first", {"second", "first", "second"});
    EXPECT_EQ(o.files, want);
    EXPECT_EQ(o.count, 12);
    EXPECT_FALSE(o.Has(kv::E_CRCERROR));
}
