/*
 * Converts bytes to and from UU, XX and base64 text lines. Encoding goes through a pair table per
 * alphabet, so each 24-bit group costs two lookups, and EncodeLines cuts the data into lines of
 * BytesPerLine bytes, each ending in CR LF. Decoding runs in three stages: TLineReader splits the
 * input into lines or pieces, ScanHeader consumes lines up to the begin line, and DecodeSection
 * feeds each following line to a TLineDecoder. It stops at an end line, a non-data line, a
 * malformed line or the end of the input. The decoder carries an unfinished base64 group between
 * calls, so lines and pieces must reach it in input order, and Finish must come after the last
 * one.
 */
#include "formats/uue/uu_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace kv::uue {

namespace {

// Two output characters for every 12-bit value: one lookup encodes half a
// group of three bytes.
struct PairTable {
    // Entry 2*v holds the character for the high six bits of v, and entry 2*v+1 the one for the
    // low six; for example, v=515 gives alphabet[8] then alphabet[3].
    std::array<char, 2 * 4096> pairs;
    explicit PairTable(std::string_view alphabet) {
        for (int v = 0; v < 4096; ++v) {
            pairs[2 * v] = alphabet[static_cast<std::size_t>(v >> 6)];
            pairs[2 * v + 1] = alphabet[static_cast<std::size_t>(v & 63)];
        }
    }
};

// The three tables are built once, on first use; any Encoding other than UU or XX gets the base64
// table.
const PairTable& PairsOf(Encoding e) {
    static const PairTable uu(kUUAlphabet), xx(kXXAlphabet), b64(kBase64Alphabet);
    return e == Encoding::UU ? uu : e == Encoding::XX ? xx : b64;
}

// Packs the three bytes into 24 bits and copies two characters for each 12-bit half. For bytes
// 0x01 0x02 0x03, v is 0x010203: the high half 0x010 gives alphabet[0] alphabet[16], and the low
// half 0x203 gives alphabet[8] alphabet[3].
inline void EncodeGroup(const PairTable& t, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, char* out) {
    const std::uint32_t v = (std::uint32_t{b0} << 16) | (std::uint32_t{b1} << 8) | b2;
    std::memcpy(out, &t.pairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &t.pairs[2 * (v & 0xFFF)], 2);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// CR is dropped along with blanks, so a stray CR left at the end of a line does not stop it from
// matching "end".
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// Accepts "end" alone, or followed by a space and anything after it, with trailing blanks ignored;
// "ending" does not match.
bool IsEndLine(std::string_view line) {
    line = TrimRight(line);
    return line == "end" || StartsWith(line, "end ");
}

// Value tables shifted into place for a whole group: a character outside
// the alphabet sets the top bit.
struct GroupTables {
    // d[k][c] is the value of character c, shifted to the bit position of the k-th character of a
    // group: by 18, 12, 6 or 0.
    std::uint32_t d[4][256];
    void Build(const std::int8_t* value) {
        for (int c = 0; c < 256; ++c) {
            const std::int8_t v = value[c];
            for (int k = 0; k < 4; ++k)
                d[k][c] = v < 0 ? 0x80000000u : static_cast<std::uint32_t>(v) << (18 - 6 * k);
        }
    }
    // ORs the four shifted values into the 24-bit group. Any invalid character sets bit 31, so one
    // test after the OR checks all four. Reads exactly four characters at p.
    std::uint32_t Group(const char* p) const {
        return d[0][static_cast<std::uint8_t>(p[0])] | d[1][static_cast<std::uint8_t>(p[1])] |
               d[2][static_cast<std::uint8_t>(p[2])] | d[3][static_cast<std::uint8_t>(p[3])];
    }
};

// One table set per decoder would cost 4 KiB of set-up each; the decoders
// of a run share the few alphabets there are.
const GroupTables& TablesFor(const std::int8_t* value) {
    // Kept per thread, so there is no locking. Keyed by the full 256-entry value table, it holds
    // at most 8 entries and drops the oldest first. A returned reference lives until its entry is
    // dropped, so callers use it only within a single decode call.
    thread_local std::vector<std::pair<std::array<std::int8_t, 256>, std::unique_ptr<GroupTables>>> cache;
    std::array<std::int8_t, 256> key;
    std::memcpy(key.data(), value, 256);
    for (auto& [k, t] : cache)
        if (k == key) return *t;
    if (cache.size() >= 8) cache.erase(cache.begin());
    auto t = std::make_unique<GroupTables>();
    t->Build(value);
    cache.emplace_back(key, std::move(t));
    return *cache.back().second;
}

}  // namespace

std::string_view AlphabetOf(Encoding e) {
    return e == Encoding::UU ? kUUAlphabet : e == Encoding::XX ? kXXAlphabet : kBase64Alphabet;
}

// 57 bytes make a 76-character base64 line; 45 bytes make 60 characters, plus the length
// character, for UU and XX.
std::size_t BytesPerLine(Encoding e) { return e == Encoding::Base64 ? 57 : 45; }

std::size_t LineLength(Encoding e, std::size_t n) {
    // Rounds n up to whole groups of three: 10 bytes need 4 groups, which is 16 characters;
    // outside base64 the length character makes 17.
    const std::size_t chars = (n + 2) / 3 * 4;
    return e == Encoding::Base64 ? chars : chars + 1;
}

std::size_t EncodeLine(Encoding e, const std::uint8_t* data, std::size_t n, char* out) {
    const PairTable& t = PairsOf(e);
    char* o = out;
    // The length character is the alphabet entry for n, so n must stay below 64; BytesPerLine
    // keeps it at 45.
    if (e != Encoding::Base64) *o++ = AlphabetOf(e)[n];
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) EncodeGroup(t, data[i], data[i + 1], data[i + 2], o);
    const std::size_t rest = n - i;
    if (rest > 0) {
        // The missing bytes of the last group count as zeros.
        EncodeGroup(t, data[i], rest > 1 ? data[i + 1] : 0, 0, o);
        // base64 marks the missing bytes with '=': one byte left gives two '=', two bytes left
        // give one. UU and XX keep the zero characters, since their length character already gives
        // the real count.
        if (e == Encoding::Base64) {
            o[3] = '=';
            if (rest == 1) o[2] = '=';
        }
        o += 4;
    }
    return static_cast<std::size_t>(o - out);
}

// Each line adds CR LF. For 100 UU bytes there are two full lines of 61+2 characters and a 10-byte
// line of 17+2, 145 in all; zero bytes give 0.
std::size_t EncodedSize(Encoding e, std::size_t n) {
    const std::size_t bpl = BytesPerLine(e);
    const std::size_t full = n / bpl, rest = n % bpl;
    return full * (LineLength(e, bpl) + 2) + (rest ? LineLength(e, rest) + 2 : 0);
}

std::size_t EncodeLines(Encoding e, const std::uint8_t* data, std::size_t n, char* out) {
    const std::size_t bpl = BytesPerLine(e);
    char* o = out;
    // Every line gets CR LF, the short last one included, which matches the count that EncodedSize
    // gives.
    for (std::size_t i = 0; i < n; i += bpl) {
        o += EncodeLine(e, data + i, std::min(bpl, n - i), o);
        *o++ = '\r';
        *o++ = '\n';
    }
    return static_cast<std::size_t>(o - out);
}

// --- TLineReader -------------------------------------------------------------

TLineReader::TLineReader(TTextRead read, std::size_t bufferSize)
    : read_(std::move(read)), buf_(std::max(bufferSize, 2 * kMaxLine)) {}

// Reads into the free tail of buf_. Returns false when the input has ended, earlier or now, or
// when the buffer has no free room. A read of 0 marks the end for good.
bool TLineReader::Fill() {
    if (eof_ || end_ >= buf_.size()) return false;
    const std::size_t n = read_(buf_.data() + end_, buf_.size() - end_);
    if (n == 0) {
        eof_ = true;
        return false;
    }
    end_ += n;
    return true;
}

// Returns a view into buf_ that is valid until the next call. A line found whole is cut at LF. A
// line with no LF yet is moved to the front and more text is read, unless it already holds
// kMaxLine bytes; then the bytes at hand go out as a piece and the line stays open (ended_ false).
bool TLineReader::Next(std::string_view& line) {
    for (;;) {
        if (pos_ < end_) {
            const std::uint8_t* base = buf_.data();
            const void* nl = std::memchr(base + pos_, '\n', end_ - pos_);
            std::size_t len;
            bool ends = true;
            if (nl) {
                len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - (base + pos_));
            } else if (!eof_) {
                const std::size_t partial = end_ - pos_;
                // The buffer holds at least 2*kMaxLine bytes, so after the move there is always
                // room for Fill to add text.
                if (partial < kMaxLine) {
                    // Move the start of the line to the front and read on.
                    std::memmove(buf_.data(), base + pos_, partial);
                    consumed_ += static_cast<std::int64_t>(pos_);
                    pos_ = 0;
                    end_ = partial;
                    Fill();
                    continue;
                }
                // A very long line goes out in pieces; a CR at the end of a
                // piece waits, it may belong to the line end.
                len = partial - (base[end_ - 1] == '\r' ? 1 : 0);
                ends = false;
            } else {
                len = end_ - pos_;  // the last line has no LF
            }
            // A piece that follows one without a line end continues that line, and it keeps the
            // line number and offset of the line's first piece.
            continued_ = !ended_;
            if (!continued_) {
                ++lineNo_;
                lineOffset_ = consumed_ + static_cast<std::int64_t>(pos_);
            }
            ended_ = ends;
            const std::size_t start = pos_;
            pos_ += len + (nl ? 1 : 0);
            // Only a real line end drops the CR before LF; the last line, which has no LF, also
            // loses a trailing CR.
            if (ends && len > 0 && base[start + len - 1] == '\r') --len;
            line = std::string_view(reinterpret_cast<const char*>(base + start), len);
            return true;
        }
        // All buffered text has been handed out. The input offset of buf_[0] moves on by what the
        // buffer held, and then the buffer is refilled from its start.
        if (eof_) return false;
        consumed_ += static_cast<std::int64_t>(end_);
        pos_ = end_ = 0;
        Fill();
    }
}

// --- header --------------------------------------------------------------------

THeader ScanHeader(TLineReader& in, int maxLines, std::int64_t minOffset, char dataLead) {
    THeader h;
    int lines = 0;
    int tableLeft = 0;  // alphabet lines still expected
    std::string_view line;
    while (in.Next(line)) {
        if (in.Continued() || !in.LineEnded()) continue;  // a line this long is nothing of the header
        ++lines;
        const std::string_view t = TrimRight(line);
        // Lines after "table" (two) or after a short "charmap" (one) are joined as alphabet
        // characters. At the last of them the result is cut to 64, or dropped when it is shorter.
        if (tableLeft > 0) {
            h.Alphabet.append(t);
            if (--tableLeft == 0) {
                if (h.Alphabet.size() >= 64)
                    h.Alphabet.resize(64);
                else
                    h.Alphabet.clear();
            }
            continue;
        }
        std::string_view rest;
        bool begin = false;
        // Each begin form sets Base64 at once; if no mode follows, Base64 is reset below so that
        // later lines start clean.
        if (StartsWith(t, "begin-base64 ")) {
            rest = t.substr(13);
            begin = true;
            h.Base64 = true;
        } else if (StartsWith(t, "begin ")) {
            rest = t.substr(6);
            begin = true;
            h.Base64 = false;
        }
        if (begin) {
            rest = TrimLeft(rest);
            std::size_t digits = 0;
            while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
            // "begin" in running text is no begin line: the mode must follow.
            if (digits > 0 && (digits == rest.size() || rest[digits] == ' ' || rest[digits] == '\t')) {
                // Mode keeps the digits as written. Name is the rest of the line after its leading
                // blanks, and t has already dropped the trailing ones.
                h.Found = true;
                h.Mode.assign(rest.substr(0, digits));
                h.Name.assign(TrimLeft(rest.substr(digits)));
                h.BeginOffset = in.LineOffset();
                return h;
            }
            h.Base64 = false;
        } else if (StartsWith(t, "size ")) {
            const std::string_view n = TrimLeft(t.substr(5));
            std::int64_t v = 0;
            std::size_t i = 0;
            // The digit loop stops once the value reaches 2^56, which leaves i short of the end.
            // So an over-long number sets no Size instead of wrapping, and text after the digits
            // also rejects the line.
            for (; i < n.size() && n[i] >= '0' && n[i] <= '9' && v < (std::int64_t{1} << 56); ++i) v = v * 10 + (n[i] - '0');
            if (i > 0 && i == n.size()) h.Size = v;
        } else if (t == "table") {
            h.Alphabet.clear();
            // Any earlier alphabet is discarded; the next two whole lines hold the new one.
            tableLeft = 2;
        } else if (StartsWith(t, "charmap")) {
            // The characters that follow, in order, are the alphabet; they may
            // run on to the next line.
            h.Alphabet.assign(TrimLeft(t.substr(7)));
            if (h.Alphabet.size() >= 64)
                h.Alphabet.resize(64);
            else
                tableLeft = 1;
        } else if (dataLead && !line.empty() && line[0] == dataLead && line.size() >= 60) {
            h.DataBeforeBegin = static_cast<unsigned char>(line[0]);
            return h;
        }
        if (lines >= maxLines && (minOffset < 0 || in.LineOffset() >= minOffset)) break;
    }
    // An alphabet still being collected when the input ends is incomplete, so it is dropped.
    if (tableLeft > 0) h.Alphabet.clear();
    return h;
}

int ParseMode(std::string_view mode) {
    // More than six digits, or any digit 8 or 9, gives -1. "644" gives 420 (0644), and bits above
    // 07777 are masked off.
    if (mode.empty() || mode.size() > 6) return -1;
    int v = 0;
    for (char c : mode) {
        if (c < '0' || c > '7') return -1;
        v = v * 8 + (c - '0');
    }
    return v & 07777;
}

Encoding GuessEncoding(std::string_view line) {
    auto fits = [&](std::string_view alphabet, bool uu) {
        // UU keeps trailing blanks because a space is the value 0 there; XX ignores them.
        std::string_view l = uu ? line : TrimRight(line);
        if (l.empty()) return false;
        auto value = [&](char c) -> int {
            if (uu && c == ' ') return 0;
            const std::size_t p = alphabet.find(c);
            return p == std::string_view::npos ? -1 : static_cast<int>(p);
        };
        const int n = value(l[0]);
        if (n < 0) return false;
        // need is the character count for n bytes, rounded up to whole groups. The UU length
        // character 'M' (45) needs 60, so a 61-character line fits.
        const std::size_t need = (static_cast<std::size_t>(n) + 2) / 3 * 4, have = l.size() - 1;
        // UU lines may carry a check character; XX lines are exact.
        if (uu ? (have < need || have > need + 1) : have != need) return false;
        // Only the first need characters are checked; a UU check character may be anything.
        for (std::size_t i = 1; i <= std::min(have, need); ++i)
            if (value(l[i]) < 0) return false;
        return true;
    };
    if (fits(kUUAlphabet, true)) return Encoding::UU;
    if (fits(kXXAlphabet, false)) return Encoding::XX;
    // When neither fits, a leading 'h', the XX length character for 45 bytes, still points to XX;
    // anything else falls back to UU.
    if (!line.empty() && line[0] == 'h') return Encoding::XX;
    return Encoding::UU;
}

// --- TLineDecoder ------------------------------------------------------------

TLineDecoder::TLineDecoder(Encoding e, std::string_view alphabet) : enc_(e) {
    // Every byte starts as invalid (-1). Without a 64-character replacement the encoding's own
    // alphabet is used, and a character that appears twice keeps its first position.
    std::memset(value_, -1, sizeof value_);
    const std::string_view a = alphabet.size() == 64 ? alphabet : AlphabetOf(e);
    for (std::size_t i = 0; i < 64; ++i)
        if (value_[static_cast<std::uint8_t>(a[i])] < 0) value_[static_cast<std::uint8_t>(a[i])] = static_cast<std::int8_t>(i);
    // UU and XX read a space as 0 unless the alphabet gives it another value, so UU lines that
    // have spaces in place of '`' still decode.
    if (e != Encoding::Base64 && value_[static_cast<std::uint8_t>(' ')] < 0) value_[static_cast<std::uint8_t>(' ')] = 0;
}

LineResult TLineDecoder::Line(std::string_view line, bool continued, std::vector<std::uint8_t>& out) {
    if (enc_ == Encoding::Base64) return LineBase64(line, continued, out);
    if (continued) return LineResult::Over;  // no UU or XX line is that long
    return LineUU(line, out);
}

LineResult TLineDecoder::LineUU(std::string_view line, std::vector<std::uint8_t>& out) {
    // XX lines lose trailing blanks; UU lines keep them as zero values.
    if (enc_ == Encoding::XX) line = TrimRight(line);
    // An empty line decodes to nothing and keeps the section going.
    if (line.empty()) return LineResult::Data;
    if (IsEndLine(line)) return LineResult::End;
    const int n = value_[static_cast<std::uint8_t>(line[0])];
    // A first character outside the alphabet means the data have stopped, and the caller ends the
    // section without an error.
    if (n < 0) return LineResult::Over;
    const std::size_t need = (static_cast<std::size_t>(n) + 2) / 3 * 4, have = line.size() - 1;
    // A short line lost characters; extra ones on an XX line do not belong
    // there (a UU line may end in a check character).
    if (have < need || (enc_ == Encoding::XX && have > need)) return LineResult::Bad;
    const GroupTables& t = TablesFor(value_);
    const std::size_t at = out.size();
    // Makes room for whole groups, then cuts the result to n: a length of 10 decodes 4 groups into
    // 12 bytes and keeps 10. A length of 0 decodes nothing.
    out.resize(at + need / 4 * 3);
    std::uint8_t* o = out.data() + at;
    const char* p = line.data() + 1;
    for (std::size_t g = 0; g < need; g += 4, p += 4, o += 3) {
        const std::uint32_t v = t.Group(p);
        // A bad group removes every byte this line added, so out keeps only whole good lines.
        if (v & 0x80000000u) {
            out.resize(at);
            return LineResult::Bad;
        }
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    out.resize(at + static_cast<std::size_t>(n));
    return LineResult::Data;
}

LineResult TLineDecoder::LineBase64(std::string_view line, bool continued, std::vector<std::uint8_t>& out) {
    if (!continued) {
        // These terminators count only at the start of a line, never inside a continued piece.
        if (StartsWith(line, "====") || IsEndLine(line)) return LineResult::End;
    }
    const GroupTables& t = TablesFor(value_);
    const std::size_t at = out.size();
    // Reserves enough for this line's characters plus up to three bytes from a group carried over;
    // the vector is cut back to the bytes actually written at the end.
    out.resize(at + (line.size() + 4) / 4 * 3 + 3);
    std::uint8_t* o = out.data() + at;
    std::size_t i = 0;
    // Whole groups of valid characters, the common case.
    if (have_ == 0 && !padded_) {
        for (; i + 4 <= line.size(); i += 4, o += 3) {
            const std::uint32_t v = t.Group(line.data() + i);
            // A group containing '=', a blank or an invalid character leaves the fast loop, and
            // the slow loop below goes on from the same i.
            if (v & 0x80000000u) break;
            o[0] = static_cast<std::uint8_t>(v >> 16);
            o[1] = static_cast<std::uint8_t>(v >> 8);
            o[2] = static_cast<std::uint8_t>(v);
        }
    }
    for (; i < line.size(); ++i) {
        const char c = line[i];
        const int v = value_[static_cast<std::uint8_t>(c)];
        if (v >= 0) {
            // A data character after padding starts a new group, so base64 bodies that were joined
            // after their padding still decode.
            padded_ = false;
            group_[have_++] = static_cast<std::uint8_t>(v);
            if (have_ == 4) {
                *o++ = static_cast<std::uint8_t>((group_[0] << 2) | (group_[1] >> 4));
                *o++ = static_cast<std::uint8_t>((group_[1] << 4) | (group_[2] >> 2));
                *o++ = static_cast<std::uint8_t>((group_[2] << 6) | group_[3]);
                have_ = 0;
            }
        } else if (c == '=') {
            // '=' after two or three characters closes the group with one or two bytes, and
            // further '=' after that are skipped. '=' with fewer than two characters and no
            // padding before it makes the line Bad.
            if (have_ >= 2) {
                *o++ = static_cast<std::uint8_t>((group_[0] << 2) | (group_[1] >> 4));
                if (have_ == 3) *o++ = static_cast<std::uint8_t>((group_[1] << 4) | (group_[2] >> 2));
                have_ = 0;
                padded_ = true;
            } else if (!padded_) {
                out.resize(at);
                return LineResult::Bad;
            }
        } else if (c != ' ' && c != '\t') {
            out.resize(at);
            return LineResult::Bad;
        }
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return LineResult::Data;
}

bool TLineDecoder::Finish(std::vector<std::uint8_t>& out) {
    // UU, XX and an empty carry need nothing. One leftover character holds only 6 bits, less than
    // a byte, so it fails; two characters give one byte and three give two.
    if (enc_ != Encoding::Base64 || have_ == 0) return true;
    if (have_ == 1) return false;
    out.push_back(static_cast<std::uint8_t>((group_[0] << 2) | (group_[1] >> 4)));
    if (have_ == 3) out.push_back(static_cast<std::uint8_t>((group_[1] << 4) | (group_[2] >> 2)));
    have_ = 0;
    return true;
}

// --- the line loop ---------------------------------------------------------------

TSectionResult DecodeSection(TLineReader& in, TLineDecoder& dec, std::string_view firstLine, bool firstContinued,
                             const TByteSink& sink) {
    // Decoded bytes build up to 256 KiB before each call of sink.
    constexpr std::size_t kFlushAt = 1 << 18;
    TSectionResult r;
    std::vector<std::uint8_t> buf;
    buf.reserve(kFlushAt + TLineReader::kMaxLine);
    // A sink that refuses sets Stopped and leaves Stop at its default, Over; the bytes it refused
    // are not counted in Bytes.
    auto flush = [&] {
        if (buf.empty()) return true;
        if (!sink(buf.data(), buf.size())) {
            r.Stopped = true;
            return false;
        }
        r.Bytes += buf.size();
        buf.clear();
        return true;
    };
    std::string_view line = firstLine;
    bool continued = firstContinued;
    // The given first line is decoded before any line is read from in.
    bool have = true;
    for (;;) {
        if (!have) {
            if (!in.Next(line)) {
                r.Stop = LineResult::Over;  // input used up: the data may go on in another volume
                flush();
                return r;
            }
            continued = in.Continued();
        }
        have = false;
        const LineResult lr = dec.Line(line, continued, buf);
        switch (lr) {
            case LineResult::Data:
                // Only in this case does a refused flush make the loop return; every other case
                // returns after its flush anyway.
                if (buf.size() >= kFlushAt && !flush()) return r;
                continue;
            case LineResult::End:
                // A lone base64 character left over at the end line is reported as Bad on that
                // line.
                if (!dec.Finish(buf)) {
                    r.Stop = LineResult::Bad;
                    r.BadLine = in.LineNumber();
                    flush();
                    return r;
                }
                r.Stop = LineResult::End;
                flush();
                return r;
            case LineResult::Over:
                r.Stop = LineResult::Over;
                flush();
                return r;
            case LineResult::Bad:
                r.Stop = LineResult::Bad;
                r.BadLine = in.LineNumber();
                flush();
                return r;
        }
    }
}

}  // namespace kv::uue
