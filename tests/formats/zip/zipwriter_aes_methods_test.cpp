// The ZIP writer with AES and with the BZip2, LZMA, XZ and Zstandard
// methods: round trips over sizes that straddle the boundaries of both
// write paths (whole files on the workers, streamed files; the in-memory
// limit is lowered so small files reach the latter), the library buffers
// and the cipher's key-stream block, each read back by our extractor; the
// records say what readers need (method 99 and its field, AE-1 or AE-2,
// the method's flags), every entry has its own salt, and a wrong password
// fails cleanly. Other programs reading what we write: tests/cli.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "engine/errors.h"
#include "engine/format_registry.h"
#include "engine/stream32.h"
#include "formats/codec/library_codecs.h"
#include "formats/zip/unzip.h"
#include "formats/zip/zip_aes.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_endrecord.h"
#include "formats/zip/zip_methods.h"
#include "formats/zip/zipwriter.h"
#include "support/test_support.h"

using namespace kvtest;

namespace {

constexpr std::size_t K = 1024;

std::string Compressible(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += "row " + std::to_string(rng() % 5000) + " of a table that compresses\n";
    s.resize(n);
    return s;
}

struct Extracted {
    std::map<std::string, std::string> files;
    std::map<std::string, bool> ended;
    std::vector<int> errors;
    int count = -1;
};

Extracted ExtractAll(const fs::path& archive, const std::string& password) {
    Extracted r;
    TempDir out;
    kv::TUnZip u;
    u.FileSpec = {"*"};
    u.SetExtractDir(out.path().string());
    u.Password = password;
    u.OnGetPassword = [](kv::TDuvAvimon*, const std::string&, std::string&, bool& again) { again = false; };
    u.OnEnd = [&](kv::TDuvAvimon*, const std::string& n, bool pass) { r.ended[n] = pass; };
    u.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.errors.push_back(code);
    };
    u.SetArchiveFile(archive.string());
    r.count = u.Extract();
    for (auto& p : fs::recursive_directory_iterator(out.path()))
        if (p.is_regular_file()) r.files[fs::relative(p.path(), out.path()).generic_string()] = ReadFile(p.path());
    return r;
}

std::vector<kv::zip::DirEntry> Records(const fs::path& archive) {
    kv::TFileStream32 s(archive.string(), kv::fmOpenRead);
    const auto r = kv::zip::SearchEndRecord(s, s.Size());
    std::vector<kv::zip::DirEntry> v;
    kv::zip::WalkCentralDirectory(s, s.Size(), r.ArchiveStart, r.End.CentralSize, [&](const kv::zip::DirEntry& e) {
        v.push_back(e);
        return true;
    });
    return v;
}

struct Method {
    const char* name;  // as -mm names it
    std::uint16_t code;
};
const Method kMethods[] = {{"deflate", 8}, {"store", 0}, {"bzip2", 12}, {"lzma", 14}, {"xz", 95}, {"zstd", 93}};

struct Cipher {
    const char* name;
    kv::TEncryptionMethod method;
    std::uint8_t strength;
};
const Cipher kCiphers[] = {{"none", kv::emNone, 0},
                           {"AES-128", kv::emAES2_128, 1},
                           {"AES-192", kv::emAES2_192, 2},
                           {"AES-256", kv::emAES2_256, 3}};

class ZipWriterAes : public ::testing::Test {
protected:
    TempDir dir;
    std::map<std::string, std::string> files;

    void Put(const std::string& name, std::string content) {
        WriteFile(dir / "src" / name, content);
        files[name] = std::move(content);
    }

    int Write(const fs::path& archive, const Method& m, const Cipher& c, const std::string& password = "secret") {
        kv::TZip z;
        z.SetArchiveFile(archive.string());
        z.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
        z.DefaultDir = (dir / "src").string();
        z.RecurseDirs = true;
        z.TempDir = (dir / "tmp").string();
        z.InMemoryLimit = 48 * K;
        z.PieceSize = 40 * K;
        z.FileSpec = {(dir / "src" / "*").string()};
        EXPECT_TRUE(kv::SetWriterMethod(kv::atZip, z, m.name));
        if (c.method != kv::emNone) {
            z.EncryptionMethod = c.method;
            z.Password = password;
        }
        return z.Compress();
    }
};

}  // namespace

TEST_F(ZipWriterAes, EveryMethodWithAndWithoutAesOverEverySize) {
    // Around 20 bytes (AE-1 from there on for stored entries), the cipher's
    // key-stream block (8 KiB), the lowered in-memory limit and pieces, the
    // libraries' input block (256 KiB) and output block (1 MiB).
    std::vector<std::size_t> sizes{0, 1, 19, 20, 21};
    for (std::size_t b : {8 * K, 40 * K, 48 * K, 256 * K, 1024 * K})
        for (std::size_t d : {b - 1, b, b + 1}) sizes.push_back(d);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::size_t n = sizes[i];
        // Text for most, noise for some: the store fallback of small files.
        Put("f" + std::to_string(n), i % 3 == 2 ? Noise(n, static_cast<unsigned>(i)) : Compressible(n, i));
    }
    for (const auto& m : kMethods)
        for (const auto& c : kCiphers) {
            SCOPED_TRACE(std::string(m.name) + " " + c.name);
            const fs::path arc = dir / (std::string(m.name) + "-" + c.name + ".zip");
            ASSERT_EQ(Write(arc, m, c), static_cast<int>(files.size()));
            const Extracted r = ExtractAll(arc, "secret");
            EXPECT_TRUE(r.errors.empty());
            EXPECT_EQ(r.count, static_cast<int>(files.size()));
            EXPECT_EQ(r.files, files);

            std::set<std::string> salts;
            kv::TFileStream32 s(arc.string(), kv::fmOpenRead);
            for (const auto& e : Records(arc)) {
                SCOPED_TRACE(e.RawName);
                const std::size_t size = files[e.RawName].size();
                const bool enciphered = c.method != kv::emNone && size > 0;
                EXPECT_EQ(e.Encrypted(), enciphered);
                std::uint16_t inner = e.Method;
                if (enciphered) {
                    ASSERT_EQ(e.Method, kv::zip::kMethodAes);
                    ASSERT_TRUE(e.Extras.HasAes);
                    EXPECT_EQ(e.Extras.AesStrength, c.strength);
                    EXPECT_EQ(e.Extras.AesVendorId, kv::zip::kAesVendorId);
                    inner = e.Extras.AesMethod;
                    // AE-1 only for stored entries long enough that their
                    // CRC says nothing about their contents.
                    const bool ae1 = inner == 0 && size >= 20;
                    EXPECT_EQ(e.Extras.AesVendorVersion, ae1 ? 1 : 2);
                    EXPECT_EQ(e.Crc == 0, !ae1);
                    // Each entry its own salt.
                    std::string salt(kv::zip::AesSaltLength(c.strength), '\0');
                    std::uint8_t h[30];
                    s.SetPosition(static_cast<std::int64_t>(e.LocalOffset));
                    s.ReadBuffer(h, 30);
                    s.Seek(kv::zip::Get16(h + 26) + kv::zip::Get16(h + 28), kv::SeekOrigin::Current);
                    s.ReadBuffer(salt.data(), static_cast<std::int64_t>(salt.size()));
                    EXPECT_TRUE(salts.insert(salt).second);
                }
                if (size == 0) {
                    EXPECT_EQ(inner, 0);
                } else if (m.code != 8 && m.code != 0) {
                    EXPECT_EQ(inner, m.code);
                    EXPECT_EQ(e.Flags & kv::kZipFlagLzmaEos, m.code == 14 ? kv::kZipFlagLzmaEos : 0);
                }
            }
        }
}

TEST_F(ZipWriterAes, WrongPasswordLeavesNothingAndTheRightOneReadsAll) {
    Put("a.txt", Compressible(100 * K, 1));
    Put("b.bin", Noise(70 * K, 2));
    for (const auto& m : kMethods) {
        SCOPED_TRACE(m.name);
        const fs::path arc = dir / (std::string(m.name) + ".zip");
        ASSERT_EQ(Write(arc, m, kCiphers[3], "right"), 2);
        Extracted r = ExtractAll(arc, "wrong");
        EXPECT_TRUE(r.files.empty());
        EXPECT_EQ(r.count, 0);
        EXPECT_NE(std::find(r.errors.begin(), r.errors.end(), kv::E_INVALIDPASSWORD), r.errors.end());
        r = ExtractAll(arc, "right");
        EXPECT_EQ(r.files, files);
    }
}

TEST_F(ZipWriterAes, WindowChoicesOfTheCipherReachTheArchive) {
    // The window sets EncryptionMethod to an AES value on the writer;
    // writers without AES take it as their traditional cipher.
    Put("a.txt", Compressible(5000, 3));
    const fs::path arc = dir / "w.zip";
    ASSERT_EQ(Write(arc, kMethods[0], kCiphers[2]), 1);
    const auto recs = Records(arc);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].Method, kv::zip::kMethodAes);
    EXPECT_EQ(recs[0].Extras.AesStrength, 2);
    // "-mm" names nothing else.
    kv::TZip z;
    EXPECT_FALSE(kv::SetWriterMethod(kv::atZip, z, "ppmd"));
}
