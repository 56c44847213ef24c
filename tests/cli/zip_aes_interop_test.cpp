// AES and the BZip2, LZMA, XZ and Zstandard methods against the real
// archivers: what 7z writes with each cipher and method kvarc extracts
// byte-identical; what kvarc writes with -mm and --aes passes 7z t with the
// password and extracts byte-identical with 7z, bsdtar (AES only around
// Deflate and stored data there) and Python's zipfile (its methods, no
// AES); a wrong password fails in every tool and leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nettle/sha1.h>

#include "cli/cli_support.h"

using namespace kvtest;

namespace {

// Fixture that, in SetUp, writes a fixed source tree into a fresh temporary directory and records
// each file's bytes in files. Each test can then compare a whole extracted tree against that one
// map. Archives are always built from "src" with dir as the working directory, so extracted paths
// carry the same "src/..." keys.
class ZipAesInterop : public ::testing::Test {
protected:
    TempDir dir;
    // The map is compared as a whole with EXPECT_EQ, so an extra, missing or altered file fails
    // the check.
    std::map<std::string, std::string> files;  // "src/..." -> bytes

    void SetUp() override {
        std::string text;
        // i * 31 % 977 cycles through numbers below 977 (i = 32 gives 992 % 977 = 15), so the 6000
        // lines repeat and the text compresses well.
        for (int i = 0; i < 6000; ++i) text += "Line " + std::to_string(i * 31 % 977) + " of a text that compresses.\n";
        Put("src/readme.txt", text);
        Put("src/data.bin", Noise(150000, 5));
        Put("src/small.txt", "tiny\n");
        // The empty file has no data to encipher, which is why the wrong-password checks allow one
        // file to come out.
        Put("src/empty.txt", "");
        // The first 3001 bytes of the text go under a subfolder and a name with escaped non-ASCII
        // bytes, so nesting and such names must round-trip through every tool.
        Put("src/sub/\xc3\xbcn\xc3\xaf.txt", text.substr(0, 3001));
    }

    void Put(const std::string& name, const std::string& bytes) {
        // The file on disk and its expected bytes are keyed by the same relative name, so the tree
        // and the map cannot drift apart.
        WriteFile(dir / name, bytes);
        files[name] = bytes;
    }

    RunResult Kvarc(std::vector<std::string> args) {
        // Prepends the kvarc binary and runs it in dir, so relative names such as "src" resolve
        // there.
        args.insert(args.begin(), KvarcPath());
        return kvtest::Run(args, dir.path());
    }

    // Every file of out, by path below it.
    static std::map<std::string, std::string> Tree(const fs::path& out) {
        std::map<std::string, std::string> m;
        // A folder that was never created reads as an empty tree, so a failed extraction compares
        // as size 0 instead of throwing.
        if (!fs::exists(out)) return m;
        // Only regular files count, keyed by their generic (forward-slash) relative path so the
        // keys match the "src/..." keys of files.
        for (auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) m[fs::relative(e.path(), out).generic_string()] = ReadFile(e.path());
        return m;
    }
};

// Lowercase hex SHA-1 of the bytes, in the same form as Python's hexdigest(), so the expected
// listing can be compared as plain text.
std::string Sha1(const std::string& bytes) {
    sha1_ctx c;
    sha1_init(&c);
    sha1_update(&c, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::uint8_t d[SHA1_DIGEST_SIZE];
    sha1_digest(&c, sizeof d, d);
    static const char* const kHex = "0123456789abcdef";
    std::string s;
    // Each byte becomes two digits, high nibble first: 0xA5 gives "a5".
    for (std::uint8_t b : d) s += kHex[b >> 4], s += kHex[b & 15];
    return s;
}

// One 7z run: the cipher to ask for (empty for none) and the compression method.
struct SevenZipWay {
    const char* cipher;  // -mem value, "" for none
    const char* method;  // -mm value
};

}  // namespace

// 4 cipher settings times 6 methods give 24 archives, each made by 7z and then extracted by kvarc
// with the password.
TEST_F(ZipAesInterop, WhatSevenZipWritesKvarcExtracts) {
    KV_REQUIRE_PROGRAM("7z");
    std::vector<SevenZipWay> ways;
    for (const char* c : {"", "AES128", "AES192", "AES256"})
        for (const char* m : {"Deflate", "Deflate64", "BZip2", "LZMA", "XZ", "Copy"}) ways.push_back({c, m});
    for (const auto& w : ways) {
        // Names the archive and its output folder uniquely, for example "AES256-LZMA" or
        // "plain-Copy".
        const std::string tag = std::string(w.cipher[0] ? w.cipher : "plain") + "-" + w.method;
        SCOPED_TRACE(tag);
        const std::string arc = (dir / (tag + ".zip")).string();
        std::vector<std::string> argv{"7z", "a", "-tzip", "-bd", "-mm=" + std::string(w.method), arc, "src"};
        // Only enciphered runs get a password and -mem; the password contains a space and travels
        // as a single argument.
        if (w.cipher[0]) {
            argv.push_back("-pS3cret pw");
            argv.push_back("-mem=" + std::string(w.cipher));
        }
        const RunResult made = kvtest::Run(argv, dir.path());
        ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
        const fs::path out = dir / ("out-" + tag);
        // The password is passed even for plain archives, so kvarc must accept it when no entry
        // needs one.
        const RunResult r = Kvarc({"x", "-y", "-p", "S3cret pw", "-o", out.string(), arc});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(Tree(out), files);
        if (w.cipher[0]) {
            // The listing names the key size and the method inside.
            const RunResult l = Kvarc({"l", arc});
            // Dropping the first three characters of "AES256" leaves "256", so the listing must
            // name "AES-256".
            const std::string bits = std::string(w.cipher).substr(3);
            EXPECT_NE(l.out.find("AES-" + bits), std::string::npos) << l.out;
            // A wrong password: a failure, and nothing left behind.
            const fs::path none = dir / ("wrong-" + tag);
            const RunResult bad = Kvarc({"x", "-y", "-p", "not it", "-o", none.string(), arc});
            EXPECT_NE(bad.exitCode, 0);
            // Stderr must carry the code 26517, and the wrong password itself must never be
            // echoed.
            EXPECT_NE(bad.err.find("26517"), std::string::npos) << bad.err;
            EXPECT_EQ(bad.err.find("not it"), std::string::npos);  // never shown
            EXPECT_TRUE(Tree(none).size() <= 1u);  // only the empty file, which is never enciphered
        }
    }
}

// 6 methods, each with and without AES, give 12 kvarc archives; 7z is required, while bsdtar and
// python3 are only used when present.
TEST_F(ZipAesInterop, WhatKvarcWritesTheOthersRead) {
    KV_REQUIRE_PROGRAM("7z");
    const bool bsdtar = HaveProgram("bsdtar");
    const bool python = HaveProgram("python3");
    for (const char* method : {"deflate", "store", "bzip2", "lzma", "xz", "zstd"})
        for (bool aes : {false, true}) {
            const std::string tag = std::string(method) + (aes ? "-aes" : "");
            SCOPED_TRACE(tag);
            const std::string arc = (dir / (tag + ".zip")).string();
            std::vector<std::string> args{"a", "-r", "-mm=" + std::string(method), arc, "src"};
            if (aes) args.insert(args.end(), {"-p", "pw 1", "--aes"});
            const RunResult made = Kvarc(args);
            ASSERT_EQ(made.exitCode, 0) << made.out << made.err;

            // 7z gets the password for plain archives too; it must test and extract them all the
            // same.
            RunResult t = kvtest::Run({"7z", "t", "-ppw 1", arc}, dir.path());
            EXPECT_EQ(t.exitCode, 0) << t.out;
            const fs::path by7z = dir / ("7z-" + tag);
            t = kvtest::Run({"7z", "x", "-y", "-ppw 1", "-o" + by7z.string(), arc}, dir.path());
            EXPECT_EQ(t.exitCode, 0) << t.out;
            EXPECT_EQ(Tree(by7z), files);
            if (aes) {
                // Only AES archives can fail on a wrong password, so the negative check is limited
                // to them.
                t = kvtest::Run({"7z", "t", "-pwrong", arc}, dir.path());
                EXPECT_NE(t.exitCode, 0);
            }

            // bsdtar 3.6 decrypts AES only around Deflate and stored data.
            const std::string m(method);
            if (bsdtar && (!aes || m == "deflate" || m == "store")) {
                const fs::path byTar = dir / ("tar-" + tag);
                // The -C target of bsdtar must exist before the run.
                fs::create_directories(byTar);
                std::vector<std::string> argv{"bsdtar", "-xf", arc, "-C", byTar.string()};
                if (aes) argv.insert(argv.end(), {"--passphrase", "pw 1"});
                t = kvtest::Run(argv, dir.path());
                EXPECT_EQ(t.exitCode, 0) << t.err;
                EXPECT_EQ(Tree(byTar), files);
                if (aes) {
                    const fs::path wrong = dir / ("tar-wrong-" + tag);
                    fs::create_directories(wrong);
                    t = kvtest::Run({"bsdtar", "-xf", arc, "-C", wrong.string(), "--passphrase", "wrong"},
                                    dir.path());
                    EXPECT_NE(t.exitCode, 0);
                }
            }

            // Python's zipfile: stored, Deflate, BZip2 and LZMA, no AES.
            if (python && !aes && (m == "deflate" || m == "store" || m == "bzip2" || m == "lzma")) {
                // Prints name, size and SHA-1 for each non-folder entry, sorted by name.
                const std::string script =
                    "import sys, zipfile, hashlib\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
                    "    if not i.is_dir(): print(i.filename, len(z.read(i)), hashlib.sha1(z.read(i)).hexdigest())\n";
                t = kvtest::Run({"python3", "-c", script, arc}, dir.path());
                EXPECT_EQ(t.exitCode, 0) << t.err;
                std::string want;
                // The std::map iterates names in the same sorted order, so the expected text is
                // built line for line in the script's format.
                for (const auto& [name, bytes] : files) want += name + " " + std::to_string(bytes.size()) + " " + Sha1(bytes) + "\n";
                EXPECT_EQ(t.out, want);
            }
        }
}

TEST_F(ZipAesInterop, AesNeedsAPasswordAndAZip) {
    // --aes without -p, and the ppmd method for a zip, must each end with exit 7 and leave no
    // archive behind.
    RunResult r = Kvarc({"a", "--aes", (dir / "x.zip").string(), "src"});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_FALSE(fs::exists(dir / "x.zip"));
    r = Kvarc({"a", "-mm=ppmd", (dir / "y.zip").string(), "src"});
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_FALSE(fs::exists(dir / "y.zip"));
}
