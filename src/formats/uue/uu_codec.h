// UU, XX and base64 text encodings: alphabets, the data-line coder, the
// header scan and the line loop that the encoder, the decoder, the listing
// and the fuzz targets share.
//
// The text is outside input. Lines may be of any length and end in LF or
// CR LF; the line loop never holds more than one buffer of text, so a
// single-line base64 body of any size decodes in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::uue {

enum class Encoding : std::uint8_t { UU, XX, Base64 };

// The 64 characters for the values 0 to 63.
inline constexpr std::string_view kUUAlphabet =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
inline constexpr std::string_view kXXAlphabet =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view AlphabetOf(Encoding e);
// Input bytes of a full data line: 45 (UU, XX) or 57 (base64).
std::size_t BytesPerLine(Encoding e);
// Characters of a data line holding n bytes, without the line end.
std::size_t LineLength(Encoding e, std::size_t n);

// Encodes n bytes (at most BytesPerLine) as one data line into out, without
// the line end; returns the characters written. base64 pads with "=".
std::size_t EncodeLine(Encoding e, const std::uint8_t* data, std::size_t n, char* out);
// Encodes whole lines of data, each followed by "\r\n", into out (room for
// EncodedSize(e, n) characters); returns the characters written.
std::size_t EncodeLines(Encoding e, const std::uint8_t* data, std::size_t n, char* out);
std::size_t EncodedSize(Encoding e, std::size_t n);

// --- reading ---------------------------------------------------------------

// The decoder's view of its input: fills buf with up to n bytes, 0 at the end.
using TTextRead = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;

// Splits the input into lines. A line is handed out whole up to kMaxLine
// characters; a longer one comes in pieces (Continued() tells), which only
// base64 bodies make use of.
class TLineReader {
public:
    static constexpr std::size_t kMaxLine = 1 << 16;

    explicit TLineReader(TTextRead read, std::size_t bufferSize = 1 << 18);
    // The next line (or piece) without its LF and CR; false at the end of
    // the input.
    bool Next(std::string_view& line);
    // The last piece handed out continues the line before it.
    bool Continued() const { return continued_; }
    // The last piece ends its line.
    bool LineEnded() const { return ended_; }
    // Lines handed out so far (pieces of one line count once).
    std::int64_t LineNumber() const { return lineNo_; }
    // Offset of the start of the last line in the input.
    std::int64_t LineOffset() const { return lineOffset_; }

private:
    bool Fill();

    TTextRead read_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    bool continued_ = false;
    bool ended_ = true;
    std::int64_t lineNo_ = 0;
    std::int64_t consumed_ = 0;  // input offset of buf_[0]
    std::int64_t lineOffset_ = 0;
};

// What the lines before the data say.
struct THeader {
    bool Found = false;          // a begin line was seen
    bool Base64 = false;         // it was "begin-base64"
    std::string Mode;            // the digits as written ("644", "999")
    std::string Name;            // to the end of the line, trailing blanks dropped
    std::string Alphabet;        // 64 characters from "table" or "charmap", else empty
    std::int64_t Size = -1;      // from a "size" line
    std::int64_t BeginOffset = -1;
    // Continuation volumes: the code of the first character of a data line
    // met before any begin line (0 when none).
    int DataBeforeBegin = 0;
};

// Reads lines up to and including the begin line. Gives up after maxLines
// lines unless the begin line is known to lie further (minOffset: where
// detection found it). dataLead, when not 0, is the first character of a
// full data line of the running encoding: such a line before the begin line
// ends the scan (THeader::DataBeforeBegin).
THeader ScanHeader(TLineReader& in, int maxLines, std::int64_t minOffset = -1, char dataLead = 0);

// The mode of a begin line as permission bits; -1 when it is not octal
// (999 marks a ZIP volume set).
int ParseMode(std::string_view mode);

// Tells UU from XX by a data line: the one whose length character agrees
// with the line's length and whose characters all belong to it. Falls back
// to "M" (UU) / "h" (XX), then UU.
Encoding GuessEncoding(std::string_view firstDataLine);

enum class LineResult : std::uint8_t {
    Data,     // decoded (maybe 0 bytes)
    End,      // "end", or "====" in base64: the section is complete
    Over,     // not a data line (UU/XX: its length character is invalid): the section stops here
    Bad,      // malformed data line (characters outside the alphabet, wrong length)
};

// Decodes data lines of one encoding into bytes.
class TLineDecoder {
public:
    // alphabet: 64 characters replacing the encoding's own (a "table").
    explicit TLineDecoder(Encoding e, std::string_view alphabet = {});
    Encoding Kind() const { return enc_; }

    // Decodes one line (a piece of one when continued) and appends to out.
    LineResult Line(std::string_view line, bool continued, std::vector<std::uint8_t>& out);
    // End of a base64 body: the bytes of an unpadded last group. False when
    // a lone character is left over.
    bool Finish(std::vector<std::uint8_t>& out);

private:
    LineResult LineUU(std::string_view line, std::vector<std::uint8_t>& out);
    LineResult LineBase64(std::string_view line, bool continued, std::vector<std::uint8_t>& out);

    Encoding enc_;
    std::int8_t value_[256];
    // base64: characters of an unfinished group, and the padding seen
    std::uint8_t group_[4] = {};
    int have_ = 0;
    bool padded_ = false;
};

// Outcome of decoding one section (from the first data line on).
struct TSectionResult {
    LineResult Stop = LineResult::Over;  // End, Over (input used up or a non-data line) or Bad
    std::int64_t BadLine = 0;            // line number of a Bad line
    std::uint64_t Bytes = 0;
    bool Stopped = false;                // the sink refused a piece
};

// The line loop: decodes lines from `in` (the first one given) until the
// section ends, handing the bytes to sink in pieces. sink returns false to
// stop (write failure, cancel): Stop is then Over with Bytes so far.
using TByteSink = std::function<bool(const std::uint8_t* data, std::size_t n)>;
TSectionResult DecodeSection(TLineReader& in, TLineDecoder& dec, std::string_view firstLine,
                             bool firstContinued, const TByteSink& sink);

}  // namespace kv::uue
