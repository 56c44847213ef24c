// Helpers of the ARC and ZOO tests: headers and whole archives built byte by
// byte (so a test can break exactly the field it is about), a bitwise CRC-16
// as the reference, and small encoders for what no packaged program writes:
// ARC's old stored entries (method 1) and its static LZW (methods 5 to 7),
// whose output `arc t` accepts. ZOO archives are assembled around packed
// data made elsewhere (stored bytes, LZH blocks of an LHA archive).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/format_registry.h"
#include "formats/arc_zoo/unarc.h"
#include "support/test_support.h"

namespace kvtest::arczoo {

inline std::uint16_t RefCrc16(const std::string& data) {
    std::uint16_t crc = 0;
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

inline void Le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// --- ARC --------------------------------------------------------------------

constexpr std::uint16_t kDate = 0x5822;  // 2024-01-02
constexpr std::uint16_t kTime = 0x1883;  // 03:04:06

struct ArcEntry {
    int method = 2;
    std::string name;    // at most 12 characters
    std::string packed;  // the data as stored
    std::uint32_t unpack = 0;
    std::uint16_t crc = 0;
};

inline std::string ArcHeader(const ArcEntry& e) {
    std::string h;
    h.push_back('\x1A');
    h.push_back(static_cast<char>(e.method));
    std::string name = e.name.substr(0, 12);
    name.resize(13, '\0');
    h += name;
    Le(h, e.packed.size(), 4);
    Le(h, kDate, 2);
    Le(h, kTime, 2);
    Le(h, e.crc, 2);
    if (e.method != 1) Le(h, e.unpack, 4);
    return h + e.packed;
}

// Run-length coding as ARC writes it: a run of three or more becomes the
// byte, 0x90 and the count; 0x90 itself is 0x90 0x00.
inline std::string ArcRle(const std::string& in) {
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        std::size_t run = 1;
        while (i + run < in.size() && in[i + run] == c) ++run;
        i += run;
        if (c == '\x90') {
            for (std::size_t k = 0; k < run; ++k) out += std::string("\x90\x00", 2);
            continue;
        }
        out += c;
        --run;
        while (run > 0) {
            const std::size_t k = run < 254 ? run : 254;
            if (k >= 2) {
                out += '\x90';
                out += static_cast<char>(k + 1);
            } else {
                out += c;
            }
            run -= k;
        }
    }
    return out;
}

// Static LZW (methods 5 to 7): the table as the decoder builds it, 12-bit
// codes two in three bytes.
class StaticLzw {
public:
    // kUnsquared: the old hash's key taken as the slot, not squared (what
    // arc does not do; only to show that it refuses such data).
    enum Hash { kOld, kNew, kUnsquared };
    explicit StaticLzw(Hash hash) : hash_(hash) {
        for (unsigned c = 0; c < 256; ++c) Add(kNone, static_cast<std::uint8_t>(c));
    }

    std::string Encode(const std::string& in) {
        std::string out;
        if (in.empty()) return out;
        int half = -1;
        auto put = [&](unsigned code) {
            if (half < 0) {
                out.push_back(static_cast<char>(code >> 4));
                half = static_cast<int>(code & 0x0F);
            } else {
                out.push_back(static_cast<char>((half << 4) | (code >> 8)));
                out.push_back(static_cast<char>(code & 0xFF));
                half = -1;
            }
        };
        unsigned adds = 4096 - 256;
        std::uint16_t pred = Find(kNone, static_cast<std::uint8_t>(in[0]));
        for (std::size_t i = 1; i < in.size(); ++i) {
            const auto c = static_cast<std::uint8_t>(in[i]);
            const std::uint16_t f = Find(pred, c);
            if (f != kNone) {
                pred = f;
                continue;
            }
            put(pred);
            if (adds > 0) {
                Add(pred, c);
                --adds;
            }
            pred = Find(kNone, c);
        }
        put(pred);
        if (half >= 0) out.push_back(static_cast<char>(half << 4));
        return out;
    }

private:
    static constexpr std::uint16_t kNone = 0xFFFF;
    struct Slot {
        bool used = false;
        std::uint16_t next = 0, pred = 0;
        std::uint8_t foll = 0;
    };
    std::uint16_t SlotOf(std::uint16_t p, std::uint8_t c) const {
        const std::uint32_t sum = (std::uint32_t{p} + c) & 0xFFFF;
        if (hash_ == kNew) return static_cast<std::uint16_t>((sum * 15073u) & 0xFFF);
        const std::uint32_t k = (sum | 0x800) & 0xFFFF;
        if (hash_ == kUnsquared) return static_cast<std::uint16_t>(k & 0xFFF);
        return static_cast<std::uint16_t>(((k * k) >> 6) & 0xFFF);
    }
    std::uint16_t Find(std::uint16_t p, std::uint8_t c) const {
        std::uint16_t at = SlotOf(p, c);
        if (!tab_[at].used) return kNone;
        for (;;) {
            if (tab_[at].pred == p && tab_[at].foll == c) return at;
            if (tab_[at].next == 0) return kNone;
            at = tab_[at].next;
        }
    }
    void Add(std::uint16_t p, std::uint8_t c) {
        std::uint16_t at = SlotOf(p, c);
        if (tab_[at].used) {
            while (tab_[at].next) at = tab_[at].next;
            std::uint16_t t = (at + 101) & 0xFFF;
            while (tab_[t].used) t = (t + 1) & 0xFFF;
            tab_[at].next = t;
            at = t;
        }
        tab_[at] = Slot{true, 0, p, c};
    }
    Hash hash_;
    Slot tab_[4096];
};

// An entry of `content` packed with the given method (1, 2, 3, 5, 6, 7).
inline ArcEntry ArcPacked(int method, const std::string& name, const std::string& content) {
    ArcEntry e;
    e.method = method;
    e.name = name;
    e.unpack = static_cast<std::uint32_t>(content.size());
    e.crc = RefCrc16(content);
    switch (method) {
        case 3: e.packed = ArcRle(content); break;
        case 5: e.packed = StaticLzw(StaticLzw::kOld).Encode(content); break;
        case 6: e.packed = StaticLzw(StaticLzw::kOld).Encode(ArcRle(content)); break;
        case 7: e.packed = StaticLzw(StaticLzw::kNew).Encode(ArcRle(content)); break;
        default: e.packed = content; break;
    }
    return e;
}

inline std::string ArcArchive(const std::vector<ArcEntry>& entries) {
    std::string a;
    for (const auto& e : entries) a += ArcHeader(e);
    return a + std::string("\x1A\x00", 2);
}

// A folder header (method 30) or its end (31); size: what it holds.
inline std::string ArcFolder(const std::string& name, std::uint32_t size = 0) {
    ArcEntry e;
    e.method = 30;
    e.name = name;
    std::string h = ArcHeader(e);
    for (int i = 0; i < 4; ++i) h[15 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return h;
}
inline std::string ArcEndFolder() {
    ArcEntry e;
    e.method = 31;
    return ArcHeader(e);
}

// --- ZOO --------------------------------------------------------------------

struct ZooEntry {
    int method = 0;
    std::string name;      // short name
    std::string longName;  // type 2 only
    std::string folder;    // type 2 only
    std::string packed;
    std::uint32_t unpack = 0;
    std::uint16_t crc = 0;
    bool deleted = false;
    std::string comment;
    int type = 2;
    std::uint32_t unixMode = 0;  // 0: none
};

inline ZooEntry ZooStored(const std::string& name, const std::string& content) {
    ZooEntry e;
    e.name = name;
    e.packed = content;
    e.unpack = static_cast<std::uint32_t>(content.size());
    e.crc = RefCrc16(content);
    return e;
}

constexpr std::uint32_t kZooTag = 0xFDC4A7DC;

inline std::string ZooEntryHeader(const ZooEntry& e, std::uint32_t next, std::uint32_t data, std::uint32_t cmtPos) {
    std::string h;
    Le(h, kZooTag, 4);
    h.push_back(static_cast<char>(e.type));
    h.push_back(static_cast<char>(e.method));
    Le(h, next, 4);
    Le(h, data, 4);
    Le(h, kDate, 2);
    Le(h, kTime, 2);
    Le(h, e.crc, 2);
    Le(h, e.unpack, 4);
    Le(h, e.packed.size(), 4);
    h.push_back(2);
    h.push_back(0);
    h.push_back(e.deleted ? 1 : 0);
    h.push_back(0);
    Le(h, cmtPos, 4);
    Le(h, e.comment.size(), 2);
    std::string name = e.name.substr(0, 12);
    name.resize(13, '\0');
    h += name;
    if (e.type != 2) return h;
    std::string var;
    const std::string ln = e.longName.empty() ? "" : e.longName + std::string(1, '\0');
    const std::string dn = e.folder.empty() ? "" : e.folder + std::string(1, '\0');
    var.push_back(static_cast<char>(ln.size()));
    var.push_back(static_cast<char>(dn.size()));
    var += ln + dn;
    Le(var, 0, 2);  // system: Unix
    Le(var, e.unixMode ? (0x400000 | e.unixMode) : 0, 3);
    var.push_back(0);
    Le(var, 0, 2);
    Le(h, var.size(), 2);
    h.push_back(0);
    Le(h, 0, 2);
    return h + var;
}

// The archive: header, then each entry's header, comment and data, then the
// chain's end. archiveComment: stored behind the header when not empty.
inline std::string ZooArchive(const std::vector<ZooEntry>& entries, const std::string& archiveComment = {}) {
    std::string a = "ZOO 2.10 Archive.\x1A";
    a.resize(20, '\0');
    Le(a, kZooTag, 4);
    Le(a, 42, 4);
    Le(a, static_cast<std::uint32_t>(-42), 4);
    a.push_back(2);
    a.push_back(0);
    a.push_back(1);
    const std::size_t cmtField = a.size();
    Le(a, 0, 4);
    Le(a, archiveComment.size(), 2);
    a.push_back(0);
    std::string body;
    std::size_t pos = 42;
    std::vector<std::string> parts;
    for (const auto& e : entries) {
        const std::size_t hlen = ZooEntryHeader(e, 0, 0, 0).size();
        const std::size_t cmt = pos + hlen;
        const std::size_t data = cmt + e.comment.size();
        const std::size_t next = data + e.packed.size();
        body += ZooEntryHeader(e, static_cast<std::uint32_t>(next), static_cast<std::uint32_t>(data),
                               e.comment.empty() ? 0 : static_cast<std::uint32_t>(cmt));
        body += e.comment + e.packed;
        pos = next;
    }
    // The chain ends with an entry whose next offset is 0, as zoo writes it:
    // a type-2 header with an empty variable part.
    std::string end;
    Le(end, kZooTag, 4);
    end.push_back(2);
    end.resize(56, '\0');
    body += end;
    pos += end.size();
    if (!archiveComment.empty()) {
        for (int i = 0; i < 4; ++i) a[cmtField + i] = static_cast<char>((pos >> (8 * i)) & 0xFF);
        body += archiveComment;
    }
    return a + body;
}

// --- extraction runs ----------------------------------------------------------

struct Outcome {
    int extracted = 0;
    std::vector<int> errors;
    std::vector<std::pair<std::string, bool>> ends;  // OnEnd: name, CRC_PASS
    int Failed() const {
        int n = 0;
        for (const auto& e : ends) n += e.second ? 0 : 1;
        return n;
    }
    bool HasError(int code) const {
        for (int e : errors)
            if (e == code) return true;
        return false;
    }
};

// Extracts archive into dir (Test() when dir is empty) with every entry
// selected, through the extractor the registry gives for its type.
inline Outcome RunExtract(const fs::path& archive, const fs::path& dir, bool createDirs = true) {
    Outcome o;
    kv::TUnBase probe;
    probe.SetArchiveFile(archive.string());
    auto un = kv::CreateExtractor(probe.ArcType());
    if (!un) {
        o.errors.push_back(kv::E_INVALIDARC);
        return o;
    }
    un->SetArchiveFile(archive.string());
    un->FileSpec = {"*"};
    un->CreateStoredDirs = createDirs;
    un->OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        o.errors.push_back(code);
    };
    un->OnEnd = [&](kv::TDuvAvimon*, const std::string& name, bool pass) { o.ends.emplace_back(name, pass); };
    if (dir.empty()) {
        o.extracted = un->Test();
    } else {
        un->SetExtractDir(dir.string());
        o.extracted = un->Extract();
    }
    return o;
}

}  // namespace kvtest::arczoo
