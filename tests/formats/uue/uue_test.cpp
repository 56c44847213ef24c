// UU, XX and base64: the encoder's lines and volumes, the decoder's header
// scan, detection and line loop, bad input, and round trips over sizes that
// straddle every line, buffer and volume boundary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <map>

#include "engine/errors.h"
#include "engine/ziptv.h"
#include "formats/uue/uu_codec.h"
#include "formats/uue/uudecode.h"
#include "formats/uue/uuencode.h"
#include "support/test_support.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Collects what a component reports through OnError, keeping only the error code and the file name
// and dropping the two other strings, so a test can compare the exact sequence of codes that one
// call produced.
struct Errors {
    std::vector<std::pair<int, std::string>> list;  // code, file name
    // The installed lambda captures this, so the Errors object has to stay alive while the
    // component can still report. Each helper below keeps both as locals and reads the list only
    // after Compress, Extract or Test has returned.
    void Attach(TDuvAvimon& c) {
        c.OnError = [this](TDuvAvimon*, const std::string& f, const std::string&, const std::string&, int code) {
            list.emplace_back(code, f);
        };
    }
    // Keeps the reporting order, so a test expecting {E_OPEN} fails if a second error is reported
    // or if a different one comes first.
    std::vector<int> Codes() const {
        std::vector<int> v;
        for (auto& e : list) v.push_back(e.first);
        return v;
    }
};

// count is Compress's return value and volumes is the list the encoder gives back afterwards.
// Tests index volumes[0] as the file that was named and the others as its continuations.
struct Encoded {
    int count = 0;
    std::vector<int> errors;
    std::vector<std::string> volumes;
};

// Runs one encoding with a fresh encoder per call, so no setting carries over between calls. kb
// becomes KBytesPerVolume, which the volume tests set to 1 or 4. table asks for the XX alphabet to
// be written in front of the begin line. The source name and the output name are set before
// Compress, and errors and volumes are read only after it returns.
Encoded Encode(const fs::path& src, const fs::path& out, TCompressMethod m, int kb = 0, bool table = false) {
    TUUEncode e;
    Errors err;
    err.Attach(e);
    e.SetArchiveFile(src.string());
    e.SetOutFilename(out.string());
    e.CompressMethod = m;
    e.KBytesPerVolume = kb;
    e.WriteTableToFile = table;
    e.DeleteOptions = doFinal;
    Encoded r;
    r.count = e.Compress();
    r.errors = err.Codes();
    r.volumes = e.Volumes();
    return r;
}

// algorithm starts at uudecode and is overwritten by the decoder's own choice, so a test can check
// which format the decoder detected in the input.
struct Decoded {
    int count = 0;
    std::vector<int> errors;
    std::vector<bool> ends;  // OnEnd results
    TUUAlgorithm algorithm = uudecode;
};

// FileSpec {"*"} selects every entry found in the input. test picks Test() instead of Extract(),
// which BadInput relies on to get the same error codes without writing files. OnEnd captures r by
// reference, which is valid because r is returned only after the call finishes.
Decoded Decode(const fs::path& file, const fs::path& dir, bool test = false) {
    TUUDecode d;
    Errors err;
    err.Attach(d);
    Decoded r;
    d.OnEnd = [&](TDuvAvimon*, const std::string&, bool pass) { r.ends.push_back(pass); };
    d.SetArchiveFile(file.string());
    d.FileSpec = {"*"};
    d.SetExtractDir(dir.string());
    r.count = test ? d.Test() : d.Extract();
    r.errors = err.Codes();
    r.algorithm = d.Algorithm;
    return r;
}

// Appends eol after every line, the last one included, so Lines({"a", "b"}) gives "a\nb\n", and
// passing "\r\n" builds CR LF input from the same list.
std::string Lines(std::initializer_list<const char*> lines, const char* eol = "\n") {
    std::string s;
    for (const char* l : lines) s += std::string(l) + eol;
    return s;
}

// Returns the lines after the first line that contains `from` and before the first line that
// equals `to` exactly, with a trailing CR stripped from each. For "begin 644
// f\r\nM...\r\n`\r\nend\r\n" with "begin 644" and "end" it gives {"M...", "`"}. If `from` is
// absent the result is empty, and if no line equals `to` it collects every line to the end of the
// text.
std::vector<std::string> DataLines(const std::string& text, const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    std::size_t at = text.find(from);
    if (at == std::string::npos) return out;
    at = text.find('\n', at) + 1;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string l = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l == to) break;
        out.push_back(l);
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// zlib's CRC-32 with a zero seed, written as exactly eight lowercase hex digits, zero-padded, so
// it can be compared as a string with a CRC taken from text.
std::string Crc(const std::string& s) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08lx", crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
    return buf;
}

}  // namespace

// --- the encoder's lines -------------------------------------------------------------

TEST(UuCodec, LineForms) {
    // b45 is 45 bytes, one full UU or XX line. The cases whose expected line is left empty are
    // built in the loop below.
    const std::string abc = "abc", b45(45, 'A');
    struct Case {
        uue::Encoding e;
        std::string data;
        std::string line;
    } cases[] = {
        {uue::Encoding::UU, "", "`"},
        {uue::Encoding::UU, "ab", "\"86(`"},  // the missing byte encodes as zero, value 0 is "`"
        {uue::Encoding::UU, abc, "#86)C"},
        {uue::Encoding::UU, b45, ""},  // filled in below
        {uue::Encoding::XX, "", "+"},
        {uue::Encoding::XX, "ab", "0MK6+"},
        {uue::Encoding::XX, b45, ""},
        {uue::Encoding::Base64, "a", "YQ=="},
        {uue::Encoding::Base64, "ab", "YWI="},
        {uue::Encoding::Base64, abc, "YWJj"},
    };
    // A full line: the length character and 60 characters, 15 times the
    // group of "AAA".
    for (auto& c : cases) {
        if (c.data == b45) {
            // "AAA" encodes to the same four characters in every group, so a full line is its
            // length character followed by that group 15 times (45 / 3 = 15, giving 60
            // characters). UU's length character for 45 bytes is 'M', and XX's is 'h'.
            const std::string group = c.e == uue::Encoding::UU ? "04%!" : "EI3-";
            c.line = std::string(1, c.e == uue::Encoding::UU ? 'M' : 'h');
            for (int i = 0; i < 15; ++i) c.line += group;
        }
        char out[128];
        // 128 characters is more than enough for the longest case here, which is 61 characters.
        const std::size_t n = uue::EncodeLine(c.e, reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size(), out);
        EXPECT_EQ(std::string(out, n), c.line) << c.data.size() << " bytes";
        // LineLength has to predict EncodeLine's output without encoding anything. For example, 3
        // UU bytes give "#86)C" (5 characters) and 1 base64 byte gives "YQ==" (4 characters,
        // padding included).
        EXPECT_EQ(n, uue::LineLength(c.e, c.data.size()));
    }
}

TEST(UuCodec, GuessTellsUuFromXxByTheLine) {
    const struct {
        const char* line;
        uue::Encoding want;
    } cases[] = {
        {"#86)C", uue::Encoding::UU},       // 3 bytes, short UU line
        {"`", uue::Encoding::UU},           // the closing zero line
        {"0MK6+", uue::Encoding::XX},       // 2 bytes, short XX line
        {"+", uue::Encoding::XX},           // XX closing line
        {"-Mk++", uue::Encoding::XX},       // 1 byte XX: "-" would say 13 bytes to UU
        {"M86)C", uue::Encoding::UU},       // inconsistent: falls back to the lead character
        {"hzzzz", uue::Encoding::XX},
        {"#86)Cx", uue::Encoding::UU},      // a check character after the data
    };
    // Each line is judged on its own, with no header or neighbouring lines. The table's notes give
    // the reason for each verdict.
    for (const auto& c : cases) EXPECT_EQ(uue::GuessEncoding(c.line), c.want) << c.line;
}

TEST(UuCodec, HeaderScan) {
    // The XX alphabet split into a 32-character line and a line with the rest, the two-line form
    // that a "table" block carries. The "table" case expects the scanner to rebuild the full
    // alphabet from these two lines.
    const std::string table = std::string(uue::kXXAlphabet.substr(0, 32)) + "\n" + std::string(uue::kXXAlphabet.substr(32)) + "\n";
    const struct {
        const char* what;
        std::string text;
        bool found;
        bool base64;
        std::string mode, name, alphabet;
        std::int64_t size;
    } cases[] = {
        {"plain", "begin 644 a.txt\n", true, false, "644", "a.txt", "", -1},
        {"name with blanks to the line end", "begin 600 my report  .txt  \r\n", true, false, "600", "my report  .txt", "", -1},
        {"base64", "begin-base64 664 x.bin\r\n", true, true, "664", "x.bin", "", -1},
        {"mail text before", "From: a\nSubject: begin here\n\nbegin 755 run.sh\n", true, false, "755", "run.sh", "", -1},
        {"begin in prose is no begin line", "begin the story\n", false, false, "", "", "", -1},
        {"size line", "size 1234\nbegin 644 f\n", true, false, "644", "f", "", 1234},
        {"table", "table\n" + table + "begin 644 f\n", true, false, "644", "f", std::string(uue::kXXAlphabet), -1},
        {"short table is ignored", "table\nabc\ndef\nbegin 644 f\n", true, false, "644", "f", "", -1},
        {"charmap on one line", "charmap " + std::string(uue::kXXAlphabet) + "\nbegin 644 f\n", true, false, "644", "f",
         std::string(uue::kXXAlphabet), -1},
        {"ZIP set mode", "begin 999 set.z01\n", true, false, "999", "set.z01", "", -1},
        {"nothing", "hello\n", false, false, "", "", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t pos = 0;
        // Feeds the case text to the line reader through a callback that copies at most n bytes
        // from pos and returns 0 once the text is used up, which the reader takes as end of input.
        uue::TLineReader in([&](std::uint8_t* b, std::size_t n) {
            n = std::min(n, c.text.size() - pos);
            std::memcpy(b, c.text.data() + pos, n);
            pos += n;
            return n;
        });
        // The header has to be found by reading the text line by line. Lines in front of the begin
        // line, such as mail headers or a "size" line, are either skipped or read into the result.
        const uue::THeader h = uue::ScanHeader(in, 100);
        EXPECT_EQ(h.Found, c.found);
        // When no header is found, none of the other fields carry an expected value, so they are
        // not checked.
        if (!c.found) continue;
        EXPECT_EQ(h.Base64, c.base64);
        EXPECT_EQ(h.Mode, c.mode);
        EXPECT_EQ(h.Name, c.name);
        EXPECT_EQ(h.Alphabet, c.alphabet);
        EXPECT_EQ(h.Size, c.size);
    }
}

TEST(UuCodec, VolumeNames) {
    const struct {
        const char* path;
        int n;
        TNextVolumeName how;
        bool longNames;
        const char* want;
    } cases[] = {
        {"/d/x.uue", 1, nvChangeExt, false, "/d/x.uu1"},
        {"/d/x.uue", 12, nvChangeExt, false, "/d/x.u12"},
        {"/d/x.uue", 123, nvChangeExt, false, "/d/x.123"},
        {"x.uu", 1, nvChangeExt, false, "x.uu1"},
        {"x.uu", 12, nvChangeExt, false, "x.u12"},
        {"noext", 3, nvChangeExt, false, "noext.3"},
        {"/d.e/data.uue", 1, nvChangeFilename, false, "/d.e/dat1.uue"},
        {"/d/data.uue", 12, nvChangeFilename, false, "/d/da12.uue"},
        {"/d/longfilename.uue", 1, nvChangeFilename, true, "/d/longfil1.uue"},
        {"/d/data.uue", 12, nvChangeFilename, true, "/d/data12.uue"},
    };
    // With nvChangeExt the number overwrites the end of the extension: x.uue gives uu1, u12 and
    // then 123. With nvChangeFilename it overwrites the end of the base name, which is kept to 4
    // characters in all ("da12"), or to 8 when long names are allowed ("longfil1", "data12"). A
    // dot in a directory name such as /d.e is not taken for the extension.
    for (const auto& c : cases) EXPECT_EQ(UuVolumeName(c.path, c.n, c.how, c.longNames), c.want) << c.path << " " << c.n;
}

// --- encoder files --------------------------------------------------------------------

TEST(UuEncode, FileLayout) {
    kvtest::TempDir dir;
    // Exactly 45 bytes, so the data is a single full 'M' line followed by the closing "`" line.
    kvtest::WriteFile(dir / "one.bin", std::string(45, 'A'));
    kvtest::WriteFile(dir / "b.txt", "a");
    ASSERT_EQ(Encode(dir / "one.bin", dir / "one.uue", cmUUEncode).count, 1);
    const std::string uu = kvtest::ReadFile(dir / "one.uue");
    // The file opens with a fixed first line before the begin line, and the begin line is written
    // with mode 644 and the bare source name.
    EXPECT_EQ(uu.substr(0, 10), "Kestrova\r\n");
    EXPECT_NE(uu.find("\r\nbegin 644 one.bin\r\nM"), std::string::npos);
    const auto data = DataLines(uu, "begin 644", "end");
    ASSERT_EQ(data.size(), 2u);
    // 61 characters: the length character plus 60 data characters.
    EXPECT_EQ(data[0].size(), 61u);
    EXPECT_EQ(data[1], "`");
    // After "end" the encoder writes the byte count, here 45.
    EXPECT_NE(uu.find("\r\nend\r\n45 bytes\r\n"), std::string::npos);
    // Every line ends with CR LF.
    for (std::size_t i = 0; i < uu.size(); ++i) {
        // uu starts with a character that is not a newline (checked above), so uu[i - 1] never
        // reads before the start.
        if (uu[i] == '\n') EXPECT_EQ(uu[i - 1], '\r');
    }

    // Base64 output has MIME headers in front. The .txt source gives text/plain, mode 664 is used
    // instead of 644, and an empty line comes before "end".
    ASSERT_EQ(Encode(dir / "b.txt", dir / "b.mim", cmBase64).count, 1);
    const std::string b64 = kvtest::ReadFile(dir / "b.mim");
    EXPECT_NE(b64.find("Content-Type: text/plain; Charset=US-ASCII; name=\"b.txt\";\r\n"
                       "Content-Transfer-Encoding: base64\r\n"
                       "Content-Disposition: attachment; filename=\"b.txt\"\r\n\r\n"
                       "begin-base64 664 b.txt\r\nYQ==\r\n\r\nend\r\n1 bytes\r\n"),
              std::string::npos)
        << b64;

    // table set to true writes "table" and the two alphabet lines in front of the begin line.
    ASSERT_EQ(Encode(dir / "b.txt", dir / "b.xxe", cmXXEncode, 0, true).count, 1);
    const std::string xx = kvtest::ReadFile(dir / "b.xxe");
    EXPECT_NE(xx.find("table\r\n+-0123456789ABCDEFGHIJKLMNOPQRST\r\nUVWXYZabcdefghijklmnopqrstuvwxyz\r\nbegin 644 b.txt"),
              std::string::npos);
}

TEST(UuEncode, MediaTypes) {
    // Extensions are matched without regard to case, as "a.HTML" shows. An extension not in the
    // list, and a name with no extension, both give application/octet-stream.
    const std::map<std::string, std::string> cases = {
        {"a.htm", "text/html"}, {"a.HTML", "text/html"}, {"a.gif", "image/gif"}, {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"}, {"a.au", "audio/basic"}, {"a.snd", "audio/basic"}, {"a.avi", "video/avi"},
        {"a.rtf", "text/rtf"}, {"a.aiff", "audio/aiff"}, {"a.zip", "application/octet-stream"},
        {"noext", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(MediaTypeOf(name), type) << name;
}

TEST(UuEncode, VolumesOfSixteenLinesPerKilobyte) {
    kvtest::TempDir dir;
    // 30 full lines. With kb 1 each volume holds 16 - 3 = 13 data lines, so the split is 13 + 13 +
    // 4 over three files.
    const std::string data = kvtest::Noise(45 * 30, 7);  // 30 data lines: 13 + 13 + 4
    kvtest::WriteFile(dir / "v.bin", data);
    const Encoded e = Encode(dir / "v.bin", dir / "v.uue", cmUUEncode, 1);
    ASSERT_EQ(e.count, 1);
    ASSERT_EQ(e.volumes.size(), 3u);
    // The first volume keeps the given name, and the later ones get names from the ext-changing
    // scheme (v.uu1, v.uu2).
    EXPECT_EQ(fs::path(e.volumes[1]).filename(), "v.uu1");
    EXPECT_EQ(fs::path(e.volumes[2]).filename(), "v.uu2");
    const std::string first = kvtest::ReadFile(e.volumes[0]), second = kvtest::ReadFile(e.volumes[1]);
    EXPECT_EQ(DataLines(first, "begin 644", "end").size(), 13u);
    // A continuation volume starts with "part N" and repeats the begin line, so it can be decoded
    // on its own.
    EXPECT_EQ(second.substr(0, 26), "part 1\r\nbegin 644 v.bin\r\nM");
    EXPECT_EQ(DataLines(second, "begin 644", "end").size(), 13u);
    // Only the last volume closes the data. It gives the total size of the whole file (45 * 30 =
    // 1350) and the number of files in the set.
    EXPECT_NE(kvtest::ReadFile(e.volumes[2]).find("end\r\n1350 bytes\r\nencoded into 3 file(s)\r\n"), std::string::npos);

    kvtest::TempDir out;
    // Decoding is started on the first volume only, and the decoder has to find the other volumes
    // itself to rebuild all 1350 bytes.
    const Decoded d = Decode(e.volumes[0], out.path());
    EXPECT_EQ(d.count, 1);
    EXPECT_TRUE(d.errors.empty());
    EXPECT_EQ(kvtest::ReadFile(out / "v.bin"), data);
}

TEST(UuEncode, FailuresLeaveExistingFiles) {
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "s.bin", "data");
    kvtest::WriteFile(dir / "s.uue", "old");
    {
        // Neither a source nor an output name is set, so Compress must fail with E_INVALIDNAME.
        TUUEncode e;  // no output name at all
        Errors err;
        err.Attach(e);
        EXPECT_EQ(e.Compress(), 0);
        EXPECT_EQ(err.Codes(), std::vector<int>{E_INVALIDNAME});
    }
    {
        // s.uue, the default output name, already exists. omSkip needs an OnFileExists answer, and
        // without a handler Compress reports E_REQUIREDEVENT.
        TUUEncode e;  // asking, nobody answers
        Errors err;
        err.Attach(e);
        e.SetArchiveFile((dir / "s.bin").string());
        e.OverwriteMode = omSkip;
        EXPECT_EQ(e.Compress(), 0);
        EXPECT_EQ(err.Codes(), std::vector<int>{E_REQUIREDEVENT});
    }
    {
        // The handler answers omSkip, so nothing is written. This is reported through Skipped()
        // rather than as an error.
        TUUEncode e;  // the answer keeps it
        Errors err;
        err.Attach(e);
        e.SetArchiveFile((dir / "s.bin").string());
        e.OverwriteMode = omSkip;
        e.OnFileExists = [](TDuvAvimon*, const std::string&, TDateTime, TOverwriteMode& m) { m = omSkip; };
        EXPECT_EQ(e.Compress(), 0);
        EXPECT_TRUE(e.Skipped());
        EXPECT_TRUE(err.Codes().empty());
    }
    {
        TUUEncode e;  // deleting an archive entry makes no sense here
        Errors err;
        err.Attach(e);
        e.SetArchiveFile((dir / "s.bin").string());
        e.Switch = swDelete;
        EXPECT_EQ(e.Compress(), 0);
        EXPECT_EQ(err.Codes(), std::vector<int>{E_INVALIDARC});
    }
    EXPECT_EQ(Encode(dir / "missing.bin", dir / "m.uue", cmUUEncode).errors, std::vector<int>{E_FILENOTFOUND});
    // Output and source are the same file. The code expected here is only checked, not
    // interpreted.
    EXPECT_EQ(Encode(dir / "s.bin", dir / "s.bin", cmUUEncode).errors, std::vector<int>{25191});
    EXPECT_EQ(Encode(dir / "s.bin", dir / "no-such-dir" / "s.uue", cmUUEncode).errors, std::vector<int>{E_OPEN});
    // Not one of the failures above has touched the existing output file.
    EXPECT_EQ(kvtest::ReadFile(dir / "s.uue"), "old");
    // Only the two files: no temporary left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    // The default output name: the source's with the default extension.
    TUUEncode e;
    e.SetArchiveFile((dir / "s.bin").string());
    // With no output name set, the source's extension is replaced by the default one.
    EXPECT_EQ(e.OutFilename(), (dir / "s.uue").string());
    e.SetOutFilename((dir / "plain").string());
    // A name given without an extension gets the default extension appended.
    EXPECT_EQ(e.OutFilename(), (dir / "plain.uue").string());
}

// --- round trips ---------------------------------------------------------------------

TEST(UuRoundTrip, SizesAcrossEveryBoundary) {
    // Lines (45/57 bytes), groups (3), the line reader's and the decoder's
    // buffers (256 KiB), the encoder's read buffer (16384 lines).
    const std::size_t sizes[] = {0, 1, 2, 3, 4, 44, 45, 46, 56, 57, 58, 89, 90, 91, 114, 262143, 262144, 262145,
                                 45 * 16384 - 1, 45 * 16384, 45 * 16384 + 1, 57 * 16384 + 2};
    const TCompressMethod methods[] = {cmUUEncode, cmXXEncode, cmBase64};
    kvtest::TempDir dir;
    for (TCompressMethod m : methods)
        for (std::size_t size : sizes) {
            SCOPED_TRACE(std::to_string(m) + " / " + std::to_string(size));
            // The seed depends on both the size and the method, so each run encodes different
            // bytes.
            const std::string data = kvtest::Noise(size, static_cast<unsigned>(size + m));
            kvtest::WriteFile(dir / "src" / "f.bin", data);
            // The output directory is cleared so that a file left by the previous size cannot pass
            // the check.
            fs::remove_all(dir / "out");
            // The output is named f.txt for all three methods, so the extension cannot tell the
            // decoder which method was used.
            const Encoded e = Encode(dir / "src" / "f.bin", dir / "f.txt", m);
            ASSERT_EQ(e.count, 1);
            const Decoded d = Decode(dir / "f.txt", dir / "out");
            ASSERT_EQ(d.count, 1);
            EXPECT_TRUE(d.errors.empty());
            EXPECT_EQ(d.algorithm, m == cmUUEncode ? uudecode : m == cmXXEncode ? xxdecode : base64decode);
            // EXPECT_TRUE on == keeps gtest from printing both strings, up to about a megabyte
            // each, when the check fails.
            EXPECT_TRUE(kvtest::ReadFile(dir / "out" / "f.bin") == data);
        }
}

TEST(UuRoundTrip, VolumesAtLineLimits) {
    kvtest::TempDir dir;
    const struct {
        TCompressMethod m;
        std::size_t size;
        int kb;
    } cases[] = {
        {cmUUEncode, 45 * 13, 1},      // exactly one volume's data
        {cmUUEncode, 45 * 13 + 1, 1},  // one byte into the second
        {cmXXEncode, 45 * 61 * 3, 4},
        {cmBase64, 57 * 13 * 5 + 7, 1},  // a base64 set: the groups go on across volumes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + " / " + std::to_string(c.size));
        const std::string data = kvtest::Noise(c.size, 3);
        kvtest::WriteFile(dir / "src" / "v.bin", data);
        fs::remove_all(dir / "enc");
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "enc");
        const Encoded e = Encode(dir / "src" / "v.bin", dir / "enc" / "v.uue", c.m, c.kb);
        ASSERT_EQ(e.count, 1);
        // Rounds up to whole data lines: 45 bytes per UU or XX line and 57 per base64 line. For
        // example, 45 * 13 + 1 bytes give 14 lines.
        const std::size_t lines = (c.size + (c.m == cmBase64 ? 56 : 44)) / (c.m == cmBase64 ? 57 : 45);
        // Data lines per volume, 16 per kilobyte less 3: 13 lines for kb 1 and 61 for kb 4. So 14
        // lines give 2 volumes, XX's 183 lines give 3, and base64's 57 * 13 * 5 + 7 bytes give 66
        // lines and 6 volumes.
        const std::size_t per = static_cast<std::size_t>(c.kb) * 16 - 3;
        // An empty input still produces one volume.
        EXPECT_EQ(e.volumes.size(), std::max<std::size_t>(1, (lines + per - 1) / per));
        const Decoded d = Decode(dir / "enc" / "v.uue", dir / "out");
        EXPECT_EQ(d.count, 1);
        EXPECT_TRUE(d.errors.empty());
        EXPECT_TRUE(kvtest::ReadFile(dir / "out" / "v.bin") == data);
    }
}

// --- the decoder on bad and unusual input ---------------------------------------

TEST(UuDecode, BadInput) {
    const struct {
        const char* what;
        std::string text;
        std::vector<int> errors;
        // An empty name means no file may be written and the decoded count must be 0.
        std::string file;   // expected output name ("" none)
        std::string bytes;  // its content
    } cases[] = {
        {"missing end", Lines({"begin 644 a.txt", "#86)C"}), {25178}, "", ""},
        {"garbage line inside the data", Lines({"begin 644 a.txt", "#86)C", "hello world", "`", "end"}), {25178}, "", ""},
        {"short line", Lines({"begin 644 a.txt", "M86)C", "`", "end"}), {25177}, "", ""},
        {"character outside the alphabet", Lines({"begin 644 a.txt", "#86)c", "`", "end"}), {25177}, "", ""},
        {"XX line with extra characters", Lines({"begin 644 a.txt", "0MK6+", "0MK6+zz", "+", "end"}), {25177}, "", ""},
        {"base64 with a stray character", Lines({"begin-base64 644 a.txt", "YW!j", "===="}), {25177}, "", ""},
        {"base64 with a lone last character", Lines({"begin-base64 644 a.txt", "YWJjY", "===="}), {25177}, "", ""},
        {"size line disagrees", Lines({"size 4", "begin 644 a.txt", "#86)C", "`", "end"}), {E_CRCERROR}, "", ""},
        {"climbing name", Lines({"begin 644 ../../evil.txt", "#86)C", "`", "end"}), {E_INVALIDNAME}, "", ""},
        {"absolute name lands inside", Lines({"begin 644 /etc/inside.txt", "#86)C", "`", "end"}), {}, "etc/inside.txt", "abc"},
        {"name with blanks", Lines({"begin 644 my file .txt ", "#86)C", "`", "end"}), {}, "my file .txt", "abc"},
        {"CR LF", Lines({"begin 644 c.txt", "#86)C", "`", "end"}, "\r\n"), {}, "c.txt", "abc"},
        {"no closing zero line", Lines({"begin 644 z.txt", "#86)C", "end"}), {}, "z.txt", "abc"},
        {"base64 ends at ====", Lines({"begin-base64 644 b.txt", "YWJj", "====", "trailing text"}), {}, "b.txt", "abc"},
        {"base64 ends at end", Lines({"begin-base64 664 b.txt", "YWJj", "", "end"}), {}, "b.txt", "abc"},
        {"unpadded base64", Lines({"begin-base64 664 b.txt", "YWI", "===="}), {}, "b.txt", "ab"},
        {"base64 in one long line", "begin-base64 644 l.txt\n" + std::string(400000, 'A') + "\n====\n", {}, "l.txt",
         std::string(300000, '\0')},
        {"a table of their own", "table\n" + std::string(uue::kXXAlphabet.substr(0, 32)) + "\n" +
                                      std::string(uue::kXXAlphabet.substr(32)) + "\nbegin 644 t.txt\n0MK6+\n+\nend\n",
         {}, "t.txt", "ab"},
        {"empty file", Lines({"begin 644 e.txt", "`", "end"}), {}, "e.txt", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::TempDir dir;
        kvtest::WriteFile(dir / "in.uue", c.text);
        const Decoded d = Decode(dir / "in.uue", dir / "out");
        EXPECT_EQ(d.errors, c.errors);
        // The count is 1 exactly when a file is expected and 0 otherwise.
        EXPECT_EQ(d.count, c.file.empty() ? 0 : 1);
        // Nothing but the expected file in the target, nothing beside it.
        std::vector<std::string> found;
        // The target directory may not have been created at all when decoding fails before
        // anything is written.
        if (fs::exists(dir / "out"))
            for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
                if (e.is_regular_file()) found.push_back(fs::relative(e.path(), dir / "out").string());
        EXPECT_EQ(found, c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.file});
        if (!c.file.empty()) {
            EXPECT_TRUE(kvtest::ReadFile(dir / "out" / c.file) == c.bytes);
        }
        // "../../evil.txt" taken from out would end up beside the temporary directory. These two
        // checks make sure the file landed neither there nor one level below.
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil.txt"));
        // Testing says the same without writing anything.
        kvtest::TempDir none;
        // Test mode has to report the same codes as extracting. The check for a file covers a.txt,
        // the name used by the failing cases.
        const Decoded t = Decode(dir / "in.uue", none / "t", true);
        EXPECT_EQ(t.errors, c.errors);
        EXPECT_FALSE(fs::exists(none / "t" / "a.txt"));
    }
}

TEST(UuDecode, ModeBitsWithoutSetIdAndWithUmask) {
    kvtest::TempDir dir;
    // The umask is set for the decoding and put back before the stat calls, so the expected modes
    // depend only on 022.
    const mode_t old = umask(022);
    kvtest::WriteFile(dir / "a.uue", Lines({"begin 4777 run.sh", "#86)C", "`", "end"}));
    kvtest::WriteFile(dir / "b.uue", Lines({"begin 600 key", "#86)C", "`", "end"}));
    Decode(dir / "a.uue", dir / "out");
    Decode(dir / "b.uue", dir / "out");
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat((dir / "out" / "run.sh").c_str(), &st), 0);
    // Mode 4777 comes back as 0755: the set-id bit is dropped and the umask removes group and
    // other write.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((dir / "out" / "key").c_str(), &st), 0);
    // 600 is already within the umask and stays 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(UuDecode, ContinuationVolumes) {
    kvtest::TempDir dir;
    // A set whose second part lost its begin line: its first data line says so.
    kvtest::WriteFile(dir / "s.uue", Lines({"begin 644 s.bin", std::string("M" + std::string(60, '!')).c_str()}));
    kvtest::WriteFile(dir / "s.uu1", Lines({"part 1", std::string("M" + std::string(60, '!')).c_str(), "`", "end"}));
    // A continuation volume without a begin line is rejected with this code, and no partial s.bin
    // is left behind.
    EXPECT_EQ(Decode(dir / "s.uue", dir / "out").errors, std::vector<int>{25241});
    EXPECT_FALSE(fs::exists(dir / "out" / "s.bin"));
    // With its begin line it goes on where the first stopped.
    kvtest::WriteFile(dir / "s.uu1",
                      Lines({"part 1", "begin 644 s.bin", std::string("M" + std::string(60, '!')).c_str(), "`", "end"}));
    const Decoded d = Decode(dir / "s.uue", dir / "out");
    EXPECT_TRUE(d.errors.empty());
    // 90 bytes: one full 45-byte line from each volume.
    EXPECT_EQ(fs::file_size(dir / "out" / "s.bin"), 90u);
}

TEST(UuDecode, ListingShowsTheWholeNameAndTheDecodedData) {
    kvtest::TempDir dir;
    // Mail text and a size line come before the header, and the name contains a blank that the
    // listing must keep.
    kvtest::WriteFile(dir / "a.uue", "some mail text\nsize 3\nbegin 644 report final.txt\n#86)C\n`\nend\n");
    TZipTV tv;
    tv.FileSpec = {"*"};
    std::vector<std::tuple<std::string, std::uint64_t, std::uint32_t, std::string>> rows;
    tv.OnRead = [&](TDuvAvimon* s, std::int64_t, int) { rows.emplace_back(s->FileName, s->UnpackSize, s->CRC, s->MethodName); };
    tv.SetArchiveFile((dir / "a.uue").string());
    // The input type is detected as UUE before the listing is run.
    ASSERT_EQ(tv.ArcType(), atUUE);
    EXPECT_TRUE(tv.Activate());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), "report final.txt");
    // The listed size and CRC are those of the decoded bytes ("abc"), not of the encoded text.
    EXPECT_EQ(std::get<1>(rows[0]), 3u);
    EXPECT_EQ(std::get<2>(rows[0]), 0x352441c2u);  // CRC-32 of "abc"
    EXPECT_EQ(std::get<3>(rows[0]), "UUE");
}

// --- other programs' files, and ours for them -------------------------------------

TEST(UuInterop, FixturesDecodeToTheirManifest) {
    KV_REQUIRE_FIXTURES();
    const fs::path uue = kvtest::FixturesDir() / "uue";
    const std::string manifest = kvtest::ReadFile(kvtest::FixturesDir() / "MANIFEST.md");
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(uue)) {
        const std::string rel = "uue/" + entry.path().filename().string();
        SCOPED_TRACE(rel);
        const std::size_t row = manifest.find("\n| " + rel + " |");
        ASSERT_NE(row, std::string::npos);
        // "| NAME · SIZE · CRC |" in the entries column
        const std::string line = manifest.substr(row + 1, manifest.find('\n', row + 1) - row - 1);
        // Fields are separated by a space, U+00B7 MIDDLE DOT and a space. The name starts after
        // the last "| " in front of the first separator, then come the size and an eight-character
        // CRC.
        const std::string sep = " \u00b7 ";
        const std::size_t dot = line.find(sep);
        ASSERT_NE(dot, std::string::npos);
        const std::size_t nameStart = line.rfind("| ", dot) + 2;
        const std::string name = line.substr(nameStart, dot - nameStart);
        const std::size_t dot2 = line.find(sep, dot + sep.size());
        const std::uint64_t size = std::stoull(line.substr(dot + sep.size(), dot2 - dot - sep.size()));
        const std::string crc = line.substr(dot2 + sep.size(), 8);
        kvtest::TempDir out;
        const Decoded d = Decode(entry.path(), out.path());
        EXPECT_TRUE(d.errors.empty());
        ASSERT_EQ(d.count, 1);
        const std::string got = kvtest::ReadFile(out / name);
        EXPECT_EQ(got.size(), size);
        EXPECT_EQ(Crc(got), crc);
        ++seen;
    }
    // Guards against a fixtures directory that is empty or nearly empty and so passes without
    // checking anything.
    EXPECT_GE(seen, 6);
}

TEST(UuInterop, OtherEncodersDecodeByteIdentical) {
    KV_REQUIRE_PROGRAM("uuencode");
    KV_REQUIRE_PROGRAM("uuenview");
    kvtest::TempDir dir;
    const std::size_t sizes[] = {0, 1, 44, 45, 46, 1000, 3 * 1024 * 1024 + 17};
    // Plain uuencode gives UU, "-m" gives base64 and "uuenview -x" gives XX. Each one is also
    // checked with every LF turned into CR LF.
    for (std::size_t size : sizes)
        for (const char* tool : {"uuencode", "uuencode -m", "uuenview -x"})
            for (bool crlf : {false, true}) {
                SCOPED_TRACE(std::string(tool) + " " + std::to_string(size) + (crlf ? " CRLF" : ""));
                const std::string name = "file with blanks.bin";
                const std::string data = kvtest::Noise(size, static_cast<unsigned>(size));
                kvtest::WriteFile(dir / "src" / name, data);
                kvtest::RunResult r;
                // uuenview is run inside src with the bare name, so its header carries the name
                // with blanks.
                if (std::string(tool) == "uuenview -x")
                    r = kvtest::Run({"uuenview", "-x", name}, dir / "src");
                else if (std::string(tool) == "uuencode -m")
                    r = kvtest::Run({"uuencode", "-m", (dir / "src" / name).string(), name});
                else
                    r = kvtest::Run({"uuencode", (dir / "src" / name).string(), name});
                ASSERT_EQ(r.exitCode, 0) << r.err;
                std::string text = r.out;
                // Puts a CR in front of every LF, turning the tool's LF output into CR LF.
                if (crlf) {
                    std::string c;
                    for (char ch : text) {
                        if (ch == '\n') c += '\r';
                        c += ch;
                    }
                    text = c;
                }
                kvtest::WriteFile(dir / "enc.txt", text);
                fs::remove_all(dir / "out");
                const Decoded d = Decode(dir / "enc.txt", dir / "out");
                EXPECT_TRUE(d.errors.empty());
                ASSERT_EQ(d.count, 1);
                EXPECT_TRUE(kvtest::ReadFile(dir / "out" / name) == data);
            }
}

TEST(UuInterop, OurDataLinesEqualTheirs) {
    KV_REQUIRE_PROGRAM("uuencode");
    KV_REQUIRE_PROGRAM("uudecode");
    KV_REQUIRE_PROGRAM("base64");
    KV_REQUIRE_PROGRAM("uuenview");
    kvtest::TempDir dir;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{44}, std::size_t{45},
                             std::size_t{46}, std::size_t{57}, std::size_t{58}, std::size_t{100000}}) {
        SCOPED_TRACE(size);
        const std::string data = kvtest::Noise(size, 11);
        kvtest::WriteFile(dir / "d.bin", data);
        ASSERT_EQ(Encode(dir / "d.bin", dir / "d.uue", cmUUEncode).count, 1);
        ASSERT_EQ(Encode(dir / "d.bin", dir / "d.xxe", cmXXEncode).count, 1);
        ASSERT_EQ(Encode(dir / "d.bin", dir / "d.mim", cmBase64).count, 1);

        const auto uu = kvtest::Run({"uuencode", (dir / "d.bin").string(), "d.bin"});
        // Only the data lines between begin and end are compared, so differing header lines or
        // mode lines don't matter.
        EXPECT_EQ(DataLines(kvtest::ReadFile(dir / "d.uue"), "begin 644", "end"), DataLines(uu.out, "begin 644", "end"));
        const auto xx = kvtest::Run({"uuenview", "-x", "d.bin"}, dir.path());
        EXPECT_EQ(DataLines(kvtest::ReadFile(dir / "d.xxe"), "begin 644", "end"), DataLines(xx.out, "begin 644", "end"));
        // 76 characters per line is 57 bytes, the same line length as our base64.
        const auto b64 = kvtest::Run({"base64", "-w", "76", (dir / "d.bin").string()});
        auto ours = DataLines(kvtest::ReadFile(dir / "d.mim"), "begin-base64", "end");
        ASSERT_FALSE(ours.empty());
        // Our base64 data ends with an empty line before "end". It is removed before comparing
        // with the tool's output.
        EXPECT_EQ(ours.back(), "");  // base64 closes with an empty line
        ours.pop_back();
        // "x\n" gives DataLines a start line, and "\x01" never equals a line, so every line of the
        // tool's output is collected.
        EXPECT_EQ(ours, DataLines("x\n" + b64.out, "x", "\x01"));

        // uudecode reads our UU files, CR LF and all.
        fs::remove(dir / "back.bin");
        // Checks that another decoder accepts our CR LF line ends and writes back the original
        // bytes.
        const auto back = kvtest::Run({"uudecode", "-o", (dir / "back.bin").string(), (dir / "d.uue").string()});
        EXPECT_EQ(back.exitCode, 0) << back.err;
        EXPECT_TRUE(kvtest::ReadFile(dir / "back.bin") == data);
    }
}

TEST(UuInterop, ZipVolumeSetComesBackVolumeByVolume) {
    KV_REQUIRE_PROGRAM("zip");
    kvtest::TempDir dir;
    kvtest::WriteFile(dir / "src" / "big.bin", kvtest::Noise(200000, 5));
    // "-0" stores big.bin without compression and "-s 64k" splits the 200000 bytes into set.z01
    // onward plus set.zip.
    auto r = kvtest::Run({"zip", "-q", "-0", "-s", "64k", (dir / "set.zip").string(), "big.bin"}, dir / "src");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(fs::exists(dir / "set.z01"));
    fs::create_directories(dir / "enc");
    // Encoding set.zip pulls in the whole split set. The set gives one encoded volume per zip
    // part, ignoring the 1 KB limit.
    const Encoded e = Encode(dir / "set.zip", dir / "enc" / "set.uue", cmUUEncode, 1);  // the set ignores the limit
    ASSERT_EQ(e.count, 1) << ::testing::PrintToString(e.errors);
    std::vector<std::string> vols;
    // The parts in the order the encoded volumes follow, with the .zip part last. Only the parts
    // zip actually wrote are counted.
    for (const auto& ext : {".z01", ".z02", ".z03", ".zip"})
        if (fs::exists(dir / ("set" + std::string(ext)))) vols.push_back("set" + std::string(ext));
    ASSERT_EQ(e.volumes.size(), vols.size());
    // The first encoded volume carries the first part, set.z01, with mode 999.
    EXPECT_NE(kvtest::ReadFile(e.volumes[0]).find("begin 999 set.z01\r\n"), std::string::npos);
    const Decoded d = Decode(dir / "enc" / "set.uue", dir / "out");
    EXPECT_TRUE(d.errors.empty());
    // Each part is extracted as its own file, so the count equals the number of parts.
    EXPECT_EQ(d.count, static_cast<int>(vols.size()));
    for (const auto& v : vols) EXPECT_TRUE(kvtest::ReadFile(dir / "out" / v) == kvtest::ReadFile(dir / v)) << v;
}
