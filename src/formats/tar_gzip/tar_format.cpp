/*
 * Parses and writes tar header fields: octal and base-256 numbers, the header checksum, pax
 * records, pax times and decimal values. Readers return nullopt or false on malformed input.
 * BuildHeader fills a ustar header with SplitName, PutOctal and PutText; values that do not fit go
 * through AddRecord into a preceding pax extended header, and SetChecksum finishes each block.
 */
#include "formats/tar_gzip/tar_format.h"

#include <cstdio>
#include <cstring>

namespace kv::tar {

// Base-256 when the top bit is set; otherwise it reads octal after leading spaces and NULs,
// stopping at the first non-octal byte. For example, "0000644" NUL gives 420.
std::optional<std::int64_t> ParseNumber(const std::uint8_t* f, std::size_t len) {
    if (len == 0) return std::nullopt;
    if (f[0] & 0x80) {
        // Base-256: big-endian two's complement over the whole field, the
        // marker bit included for negative values (0xFF lead).
        const bool negative = f[0] == 0xFF;
        std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
        for (std::size_t i = 0; i < len; ++i) {
            const std::uint8_t b = i == 0 && !negative ? (f[0] & 0x7F) : f[i];
            // Bits 55 to 63 must be pure sign before each shift, so no significant bit is pushed
            // out.
            if (!negative && (v >> 55) != 0) return std::nullopt;
            if (negative && (v >> 55) != 0x1FF) return std::nullopt;
            v = (v << 8) | b;
        }
        const auto s = static_cast<std::int64_t>(v);
        if (negative != (s < 0)) return std::nullopt;
        return s;
    }
    std::size_t i = 0;
    while (i < len && (f[i] == ' ' || f[i] == 0)) ++i;
    if (i == len || f[i] < '0' || f[i] > '7') return std::nullopt;
    std::uint64_t v = 0;
    for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
        // Stops before v*8 could pass 64 bits.
        if (v >> 60) return std::nullopt;
        v = v * 8 + static_cast<unsigned>(f[i] - '0');
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

// The checksum field counts as eight spaces. Either the unsigned byte sum or the signed-char sum
// is accepted; for all-ASCII headers the two are equal.
bool ChecksumMatches(const std::uint8_t* h) {
    const auto stored = ParseNumber(h + kChksum, kChksumLen);
    if (!stored) return false;
    std::int64_t unsignedSum = 0, signedSum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= kChksum && i < kChksum + kChksumLen;
        unsignedSum += inField ? 32 : h[i];
        signedSum += inField ? 32 : static_cast<std::int8_t>(h[i]);
    }
    return *stored == unsignedSum || *stored == signedSum;
}

// A field of only blanks and NULs counts as zero; anything unparsable otherwise does not.
bool ChecksumIsZero(const std::uint8_t* h) {
    const auto stored = ParseNumber(h + kChksum, kChksumLen);
    if (stored) return *stored == 0;
    // No digits at all (blanks and NULs) is zero too; anything else is a
    // damaged header, not filler.
    for (std::size_t i = kChksum; i < kChksum + kChksumLen; ++i)
        if (h[i] != ' ' && h[i] != 0) return false;
    return true;
}

bool IsZeroBlock(const std::uint8_t* h) {
    for (std::size_t i = 0; i < kBlock; ++i)
        if (h[i]) return false;
    return true;
}

// Reads up to the first NUL or the field's end, so a full field needs no terminator.
std::string FieldText(const std::uint8_t* f, std::size_t len) {
    std::size_t n = 0;
    while (n < len && f[n]) ++n;
    return std::string(reinterpret_cast<const char*>(f), n);
}

// Searches from the back, so the last record for a duplicated key wins.
const std::string* PaxRecords::Find(std::string_view key) const {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->first == key) return &it->second;
    return nullptr;
}

// Each record is "LEN key=value\n", with LEN counting the whole record including its own digits;
// "12 path=a/b\n" is 12 bytes.
bool ParsePax(std::string_view data, PaxRecords& out) {
    std::size_t at = 0;
    while (at < data.size()) {
        if (data[at] == 0) break;  // padding after the last record
        std::size_t i = at;
        std::uint64_t len = 0;
        while (i < data.size() && data[i] >= '0' && data[i] <= '9' && i - at < 12) len = len * 10 + (data[i++] - '0');
        // LEN must exceed its digits plus the space and fit the remaining data, and a record must
        // end in a newline.
        if (i == at || i >= data.size() || data[i] != ' ' || len <= i - at + 1 || len > data.size() - at) return false;
        const std::string_view rec = data.substr(at, static_cast<std::size_t>(len));
        if (rec.back() != '\n') return false;
        const std::string_view kv = rec.substr(i - at + 1, rec.size() - (i - at + 1) - 1);
        const std::size_t eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) return false;
        std::string key(kv.substr(0, eq)), value(kv.substr(eq + 1));
        // Sparse offsets and sizes repeat in pairs, so they keep their order in their own list.
        if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes")
            out.sparsePairs.emplace_back(key, value);
        else
            out.items.emplace_back(std::move(key), std::move(value));
        at += static_cast<std::size_t>(len);
    }
    return true;
}

std::optional<std::uint64_t> ParseDecimal(std::string_view t) {
    // At most 19 digits, which stays below 2^64.
    if (t.empty() || t.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// Seconds rounded toward negative infinity: "1.5" gives 1 and "-1.5" gives -2, while "-1.0" gives
// -1. The limit INT64_MAX-1 leaves room for the extra -1.
std::optional<std::int64_t> ParsePaxTime(std::string_view t) {
    bool negative = false;
    if (!t.empty() && t[0] == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    const std::size_t dot = t.find('.');
    const std::string_view whole = t.substr(0, dot);
    bool fraction = false;
    if (dot != std::string_view::npos) {
        for (char c : t.substr(dot + 1)) {
            if (c < '0' || c > '9') return std::nullopt;
            if (c != '0') fraction = true;
        }
    }
    const auto w = ParseDecimal(whole);
    if (!w || *w > static_cast<std::uint64_t>(INT64_MAX) - 1) return std::nullopt;
    std::int64_t s = static_cast<std::int64_t>(*w);
    if (negative) s = -s - (fraction ? 1 : 0);
    return s;
}

// --- writing ---------------------------------------------------------------

namespace {

// Octal digits right-aligned in len-1 characters and a NUL; false when the
// value does not fit.
bool PutOctal(std::uint8_t* f, std::size_t len, std::uint64_t v) {
    // Zero-padded to len-1 digits: 0644 in 8 bytes becomes "0000644" and a NUL. 8^7 needs 8 digits
    // there, so the call fails and leaves the field unchanged.
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
    if (n < 0 || static_cast<std::size_t>(n) > len - 1) return false;
    std::memcpy(f, buf, len - 1);
    f[len - 1] = 0;
    return true;
}

// Adds no NUL when s fills the field; the rest stays as it was (zero in BuildHeader).
void PutText(std::uint8_t* f, std::size_t len, std::string_view s) {
    std::memcpy(f, s.data(), std::min<std::size_t>(len, s.size()));
}

void AddRecord(std::string& pax, std::string_view key, std::string_view value) {
    // The length counts itself: find the fixed point.
    const std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
    std::size_t len = body + 1;
    while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
    pax += std::to_string(len);
    pax += ' ';
    pax.append(key);
    pax += '=';
    pax.append(value);
    pax += '\n';
}

// Splits a long name at a "/" so that the tail fits the name field and the
// head the prefix field; false when no split works.
bool SplitName(const std::string& name, std::string& prefix, std::string& rest) {
    if (name.size() <= kNameLen) {
        prefix.clear();
        rest = name;
        return true;
    }
    // The slash itself is dropped, so kNameLen+kPrefixLen+1 is the longest name that can split.
    if (name.size() > kNameLen + kPrefixLen + 1) return false;
    // The first "/" whose head fits the prefix and whose tail fits the name
    // (a folder's own trailing "/" stays in the tail).
    for (std::size_t slash = 1; slash + 1 < name.size() && slash <= kPrefixLen; ++slash) {
        if (name[slash] != '/') continue;
        const std::size_t tail = name.size() - slash - 1;
        // The first slash that fits gives the shortest prefix; the tail may not be empty or just
        // "/".
        if (tail <= kNameLen && tail > 0 && !(tail == 1 && name.back() == '/')) {
            prefix = name.substr(0, slash);
            rest = name.substr(slash + 1);
            return true;
        }
    }
    return false;
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// Sums with the field set to spaces, then writes six octal digits, a NUL and a space; a sum of
// 4000 gives "007640".
void SetChecksum(std::uint8_t* h) {
    std::memset(h + kChksum, ' ', kChksumLen);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += h[i];
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", sum & 0777777);
    std::memcpy(h + kChksum, buf, 6);
    h[kChksum + 6] = 0;
    h[kChksum + 7] = ' ';
}

void BuildHeader(const HeaderFields& f, std::string& out) {
    std::uint8_t h[kBlock] = {};
    std::string pax;

    std::string prefix, rest;
    // The full name goes into a pax path record, and the header keeps its first kNameLen bytes.
    if (!SplitName(f.name, prefix, rest)) {
        AddRecord(pax, "path", f.name);
        rest = f.name.substr(0, kNameLen);
        prefix.clear();
    }
    PutText(h + kName, kNameLen, rest);
    PutText(h + kPrefix, kPrefixLen, prefix);

    if (f.linkName.size() > kLinkNameLen) AddRecord(pax, "linkpath", f.linkName);
    PutText(h + kLinkName, kLinkNameLen, f.linkName.substr(0, std::min<std::size_t>(f.linkName.size(), kLinkNameLen)));

    // Only permission and setuid, setgid and sticky bits are kept.
    PutOctal(h + kMode, 8, f.mode & 07777);
    // A negative id becomes 0 with no record; one too large for 7 octal digits also gets a pax
    // record.
    auto idField = [&](std::size_t at, std::int64_t id, const char* key) {
        if (id < 0 || !PutOctal(h + at, 8, static_cast<std::uint64_t>(id))) {
            if (id >= 0) AddRecord(pax, key, std::to_string(id));
            PutOctal(h + at, 8, 0);
        }
    };
    idField(kUid, f.uid, "uid");
    idField(kGid, f.gid, "gid");
    if (!PutOctal(h + kSize, kSizeLen, f.size)) {
        AddRecord(pax, "size", std::to_string(f.size));
        PutOctal(h + kSize, kSizeLen, 0);
    }
    // A negative or too large mtime goes to a pax record, and the field holds 0 or 077777777777.
    if (f.mtime < 0 || !PutOctal(h + kMtime, kMtimeLen, static_cast<std::uint64_t>(f.mtime))) {
        AddRecord(pax, "mtime", std::to_string(f.mtime));
        PutOctal(h + kMtime, kMtimeLen, f.mtime < 0 ? 0 : 077777777777);
    }
    h[kType] = static_cast<std::uint8_t>(f.type);
    std::memcpy(h + kMagic, "ustar", 6);  // with its NUL
    h[kVersion] = '0';
    h[kVersion + 1] = '0';
    // Owner names that are not plain ASCII or too long go as pax records
    // (readers that follow them get the whole name).
    if (f.uname.size() > kOwnerLen - 1 || !IsAscii(f.uname)) AddRecord(pax, "uname", f.uname);
    else PutText(h + kUname, kOwnerLen, f.uname);
    if (f.gname.size() > kOwnerLen - 1 || !IsAscii(f.gname)) AddRecord(pax, "gname", f.gname);
    else PutText(h + kGname, kOwnerLen, f.gname);
    PutOctal(h + kDevMajor, 8, 0);
    PutOctal(h + kDevMinor, 8, 0);
    SetChecksum(h);

    // An 'x' header block precedes the records, which are padded with zeros to a multiple of
    // kBlock (no padding when already a multiple).
    if (!pax.empty()) {
        std::uint8_t x[kBlock] = {};
        // A name of our own for the extended header, as pax readers that do
        // not know it would extract it as a file.
        std::string xname = "PaxHeaders/" + (rest.size() > 80 ? rest.substr(0, 80) : rest);
        // A trailing "/" is dropped so that the extended header does not name a folder.
        if (!xname.empty() && xname.back() == '/') xname.pop_back();
        PutText(x + kName, kNameLen, xname);
        PutOctal(x + kMode, 8, 0644);
        PutOctal(x + kUid, 8, 0);
        PutOctal(x + kGid, 8, 0);
        PutOctal(x + kSize, kSizeLen, pax.size());
        PutOctal(x + kMtime, kMtimeLen, f.mtime < 0 ? 0 : std::min<std::uint64_t>(f.mtime, 077777777777));
        x[kType] = 'x';
        std::memcpy(x + kMagic, "ustar", 6);
        x[kVersion] = '0';
        x[kVersion + 1] = '0';
        SetChecksum(x);
        out.append(reinterpret_cast<const char*>(x), kBlock);
        out += pax;
        out.append((kBlock - pax.size() % kBlock) % kBlock, '\0');
    }
    out.append(reinterpret_cast<const char*>(h), kBlock);
}

}  // namespace kv::tar
