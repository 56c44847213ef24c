#include "engine/helpers.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kv {

namespace {

constexpr std::uint32_t kDosDefault = 0x00210020;  // 1980-01-01 00:01:00

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && IsLeap(y)) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Day number 0 is 1899-12-30.
constexpr std::int64_t kEpochOffset = 25569;  // days from 1899-12-30 to 1970-01-01

bool ValidDos(const DateFields& f) {
    return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) && f.hour <= 23 &&
           f.minute <= 59 && f.second <= 59;
}

DateFields SplitDos(std::uint32_t v) {
    return DateFields{static_cast<int>((v >> 25) & 0x7F) + 1980, static_cast<int>((v >> 21) & 0x0F),
                      static_cast<int>((v >> 16) & 0x1F), static_cast<int>((v >> 11) & 0x1F),
                      static_cast<int>((v >> 5) & 0x3F), static_cast<int>((v & 0x1F) * 2)};
}

std::uint32_t PackDos(const DateFields& f) {
    if (f.year < 1980) return 0x00210000;  // the earliest DOS date
    if (f.year > 2107) return 0xFF9FBF7D;  // 2107-12-31 23:59:58
    return (static_cast<std::uint32_t>(f.year - 1980) << 25) | (static_cast<std::uint32_t>(f.month) << 21) |
           (static_cast<std::uint32_t>(f.day) << 16) | (static_cast<std::uint32_t>(f.hour) << 11) |
           (static_cast<std::uint32_t>(f.minute) << 5) | static_cast<std::uint32_t>(f.second / 2);
}

}  // namespace

TDateTime EncodeDateTime(const DateFields& f) {
    const std::int64_t days = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) + kEpochOffset;
    return static_cast<double>(days) + (f.hour * 3600.0 + f.minute * 60.0 + f.second) / 86400.0;
}

DateFields DecodeDateTime(TDateTime t) {
    if (!std::isfinite(t)) t = 0;
    // Whole seconds, rounded, so 12:00:00 stored as 0.49999999 is not 11:59:59.
    const double secsTotal = std::llround(t * 86400.0);
    std::int64_t secs = static_cast<std::int64_t>(secsTotal);
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    DateFields f{};
    CivilFromDays(days - kEpochOffset, f.year, f.month, f.day);
    f.hour = static_cast<int>(rem / 3600);
    f.minute = static_cast<int>(rem / 60 % 60);
    f.second = static_cast<int>(rem % 60);
    return f;
}

TDateTime DosDateToDateTime(std::uint32_t dosDate) {
    DateFields f = SplitDos(dosDate == 0 ? kDosDefault : dosDate);
    if (!ValidDos(f)) f = SplitDos(kDosDefault);
    return EncodeDateTime(f);
}

std::uint32_t DateTimeToDosDate(TDateTime t) { return PackDos(DecodeDateTime(t)); }

std::uint32_t UnixToDosDate(std::int64_t unixTime) {
    const std::time_t tt = static_cast<std::time_t>(unixTime);
    std::tm tm{};
    if (!localtime_r(&tt, &tm)) return kDosDefault;
    return PackDos(DateFields{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

std::int64_t DosDateToUnix(std::uint32_t dosDate) {
    DateFields f = SplitDos(dosDate == 0 ? kDosDefault : dosDate);
    if (!ValidDos(f)) f = SplitDos(kDosDefault);
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

std::string FormatDateTime(TDateTime t) {
    const DateFields f = DecodeDateTime(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
    return buf;
}

int RatioOf(std::uint64_t unpacked, std::uint64_t packed) {
    if (unpacked == 0 || packed >= unpacked) return 0;
    return static_cast<int>(std::llround(100.0 * static_cast<double>(unpacked - packed) / static_cast<double>(unpacked)));
}

std::string AttrString(std::uint32_t attr, char filler, TArcType type, bool unixStyle) {
    if (!ArcTypeIsValid(type)) return {};
    if (!unixStyle) {
        std::string s(5, filler);
        if (attr & 0x20) s[0] = 'a';
        if (attr & 0x10) s[0] = 'd';
        if (attr & 0x01) s[1] = 'r';
        if (attr & 0x04) s[2] = 's';
        if (attr & 0x02) s[3] = 'h';
        if (attr & 0x4000) s[3] = 'e';
        return s;
    }
    std::string s(10, filler);
    auto put = [&](int i, std::uint32_t bit, char c) {
        if (attr & bit) s[static_cast<std::size_t>(i)] = c;
    };
    auto exec = [&](int i, std::uint32_t xbit, std::uint32_t special) {
        const bool x = attr & xbit, sp = attr & special;
        if (x) s[static_cast<std::size_t>(i)] = sp ? 's' : 'x';
        else if (sp) s[static_cast<std::size_t>(i)] = 'S';
    };
    put(0, 0x4000, 'd');
    put(1, 0x100, 'r');
    put(2, 0x80, 'w');
    exec(3, 0x40, 0x800);
    put(4, 0x20, 'r');
    put(5, 0x10, 'w');
    exec(6, 0x08, 0x400);
    put(7, 0x04, 'r');
    put(8, 0x02, 'w');
    put(9, 0x01, 'x');
    return s;
}

std::string_view EncryptionTypeName(int index) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "none", "unknown", "Zip_V2", "Aes1_128", "Aes1_192", "Aes1_256", "Aes2_128", "Aes2_192", "Aes2_256", "unsupported"};
    if (index < 0 || index >= static_cast<int>(kNames.size())) return {};
    return kNames[static_cast<std::size_t>(index)];
}

int EncryptionTypeOf(bool encrypted, std::uint16_t lastExtraId, std::uint16_t aesVendorVersion, std::uint8_t aesStrength) {
    if (!encrypted) return 0;
    if (lastExtraId == 0x0017) return 9;
    if (lastExtraId != 0x9901) return 2;
    if (aesStrength < 1 || aesStrength > 3) return 0;
    if (aesVendorVersion == 1) return 3 + aesStrength - 1;
    if (aesVendorVersion == 2) return 6 + aesStrength - 1;
    return 0;
}

std::string FileTypeName(std::string_view fileName) {
    const auto slash = fileName.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    if (dot == std::string_view::npos || dot + 1 == base.size()) return "File";
    std::string ext(base.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ext + " File";
}

}  // namespace kv
