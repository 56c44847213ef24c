#include "formats/tools/search_match.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace kv {

namespace {

// Lower case of the letters a DOS page can hold: Latin-1, Latin
// Extended-A, Greek and Cyrillic capitals.
char32_t LowerOf(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    return c;
}

char32_t CodePointOf(std::uint8_t b, OemCodePage page) {
    const char raw = static_cast<char>(b);
    const std::string u = OemToUtf8(std::string_view(&raw, 1), page);
    std::size_t i = 0;
    char32_t c = 0;
    return DecodeUtf8(u, i, c) ? c : 0xFFFD;
}

}  // namespace

void MakeSearchCaseMap(bool caseSensitive, OemCodePage page, std::uint8_t map[256]) {
    for (int b = 0; b < 256; ++b) map[b] = static_cast<std::uint8_t>(b);
    if (caseSensitive) return;
    for (int b = 'A'; b <= 'Z'; ++b) map[b] = static_cast<std::uint8_t>(b + 32);
    // Upper half: a capital maps to the byte holding its small letter, when
    // the page has one.
    std::unordered_map<char32_t, std::uint8_t> byCode;
    char32_t code[256];
    for (int b = 0x80; b < 256; ++b) {
        code[b] = CodePointOf(static_cast<std::uint8_t>(b), page);
        byCode.emplace(code[b], static_cast<std::uint8_t>(b));
    }
    for (int b = 0x80; b < 256; ++b) {
        const char32_t lower = LowerOf(code[b]);
        if (lower == code[b]) continue;
        auto it = byCode.find(lower);
        if (it != byCode.end()) map[b] = it->second;
    }
}

bool TSearchObj::Prepare(std::string_view pattern, bool caseSensitive, OemCodePage page) {
    found_ = false;
    pat_ = TSPatternData{};
    pat_.CaseSensitive = caseSensitive;
    MakeSearchCaseMap(caseSensitive, page, pat_.Map);
    const std::size_t m = std::min(pattern.size(), kMaxSearchPattern);
    pat_.Length = m;
    pat_.Half = m / 2;
    for (std::size_t i = 0; i < m; ++i) pat_.Pattern[i] = pat_.Map[static_cast<std::uint8_t>(pattern[i])];
    for (auto& s : pat_.Skip) s = m;
    for (std::size_t i = 0; i < m; ++i) pat_.Skip[pat_.Pattern[i]] = m - i;
    return m > 0;
}

template <class Take>
void TSearchObj::ScanAll(const std::uint8_t* buf, std::size_t len, Take&& take) {
    const std::size_t m = pat_.Length;
    if (m == 0 || len < m) return;
    if (pat_.CaseSensitive) {
        // The C library's search is far faster than a byte loop and finds
        // the same (overlapping) matches when restarted one byte on.
        const std::uint8_t* p = buf;
        const std::uint8_t* end = buf + len;
        while (static_cast<std::size_t>(end - p) >= m) {
            const void* hit = memmem(p, static_cast<std::size_t>(end - p), pat_.Pattern, m);
            if (!hit) return;
            const auto* h = static_cast<const std::uint8_t*>(hit);
            found_ = true;
            if (!take(static_cast<std::int64_t>(h - buf) + 1)) return;
            p = h + 1;
        }
        return;
    }
    const std::uint8_t* map = pat_.Map;
    const std::uint8_t* pat = pat_.Pattern;
    const std::uint8_t last = pat[m - 1];
    std::size_t pos = m - 1;  // the window's last byte
    while (pos < len) {
        std::size_t p = m - 1;  // where the comparison failed
        if (map[buf[pos]] == last) {
            std::size_t i = m - 1;
            std::size_t j = pos;
            while (i > 0 && map[buf[j - 1]] == pat[i - 1]) --i, --j;
            if (i == 0) {
                found_ = true;
                if (!take(static_cast<std::int64_t>(pos - m + 1) + 1)) return;
                ++pos;
                continue;
            }
            p = i - 1;
        }
        if (p < pat_.Half) {
            ++pos;
        } else {
            if (pos + 1 >= len) return;
            pos += pat_.Skip[map[buf[pos + 1]]];
        }
    }
}

std::int64_t TSingleFindSearchObj::Scan(const std::uint8_t* buf, std::size_t len) {
    found_ = false;
    std::int64_t first = -1;
    ScanAll(buf, len, [&](std::int64_t off) {
        first = off;
        return false;
    });
    return first;
}

std::int64_t TTurboSearchObj::Scan(const std::uint8_t* buf, std::size_t len) {
    found_ = false;
    list_.Clear();
    ScanAll(buf, len, [&](std::int64_t off) {
        list_.Add(off, 0);
        return true;
    });
    return list_.First();
}

TSFileObj::TSFileObj(TSearchObj& finder, bool firstOnly)
    : finder_(finder), firstOnly_(firstOnly), turbo_(firstOnly ? nullptr : dynamic_cast<TTurboSearchObj*>(&finder)) {}

void TSFileObj::Reset(std::uint64_t base) {
    base_ = base;
    tail_.clear();
    done_ = false;
    matches_ = 0;
}

bool TSFileObj::ScanPiece(const std::uint8_t* p, std::size_t n, std::int64_t start,
                          const std::function<void(std::int64_t)>& onMatch) {
    const std::int64_t first = finder_.Scan(p, n);
    if (first < 0) return true;
    if (!turbo_) {
        ++matches_;
        onMatch(start + first);
        done_ = firstOnly_;
        return !done_;
    }
    for (std::int64_t off = turbo_->NextOffset(); off >= 0; off = turbo_->NextOffset()) {
        ++matches_;
        onMatch(start + off);
    }
    return true;
}

bool TSFileObj::Feed(const std::uint8_t* data, std::size_t size, const std::function<void(std::int64_t)>& onMatch) {
    if (done_) return false;
    const std::size_t m = finder_.Pattern().Length;
    if (m == 0 || size == 0) {
        base_ += size;
        return true;
    }
    const auto base = static_cast<std::int64_t>(base_);
    base_ += size;
    // Matches that begin in the bytes kept from before and end in this
    // block: the tail holds fewer than m bytes, so every match of the joint
    // starts in it and none is found twice.
    if (!tail_.empty()) {
        const std::size_t take = std::min(size, m - 1);
        joint_.assign(tail_.begin(), tail_.end());
        joint_.insert(joint_.end(), data, data + take);
        if (!ScanPiece(joint_.data(), joint_.size(), base - static_cast<std::int64_t>(tail_.size()), onMatch))
            return false;
    }
    if (!ScanPiece(data, size, base, onMatch)) return false;
    // The last m - 1 bytes of the tail and the block together: a block
    // shorter than that keeps part of the old tail.
    if (size >= m - 1) {
        tail_.assign(data + size - (m - 1), data + size);
    } else {
        tail_.insert(tail_.end(), data, data + size);
        if (tail_.size() > m - 1) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(m - 1));
    }
    return true;
}

namespace {

bool IsBlank(char c) { return c == ' '; }

// Digits of the base, kept in order; the others are dropped.
std::string KeepDigits(const std::string& token, int base) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : token)
        if (const char* d = std::strchr(kDigits, c); c && d && d - kDigits < base) out += c;
    return out;
}

// The value of a kept-digits token; false when it is out of range of a
// 32-bit number (the text then converts to nothing).
bool TokenValue(const std::string& digits, int base, std::uint64_t& value) {
    value = 0;
    for (char c : digits) {
        const int d = c <= '9' ? c - '0' : c - 'A' + 10;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (value > (base == 16 ? 0xFFFFFFFFull : 0x7FFFFFFFull)) return false;
    }
    return true;
}

}  // namespace

std::string SearchTextToPattern(const std::string& text, TztvSearchMode mode) {
    if (mode == smAsc) return text;
    const int base = mode == smBin ? 2 : mode == smDec ? 10 : mode == smHex ? 16 : 8;
    std::string t = text;
    if (mode == smHex)
        for (char& c : t)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (std::all_of(t.begin(), t.end(), IsBlank)) return t;
    std::string out;
    std::string token;
    auto flush = [&]() {
        const std::string digits = KeepDigits(token, base);
        token.clear();
        if (digits.empty()) return true;
        std::uint64_t v = 0;
        if (!TokenValue(digits, base, v)) return false;
        out += static_cast<char>(v & 0xFF);
        return true;
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!IsBlank(t[i])) {
            token += t[i];
            continue;
        }
        if (!flush()) return {};
        // A blank followed by another blank stands for the blank byte.
        if (i + 1 < t.size() && IsBlank(t[i + 1])) out += ' ';
    }
    if (!flush()) return {};
    return out;
}

}  // namespace kv
