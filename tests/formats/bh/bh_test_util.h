// Helpers of the BH tests: entries built byte by byte (so a test can break
// exactly the field it is about), a bitwise CRC-32 and a plain copy of the
// traditional cipher as references, and runs of the lister and extractor
// that record what the handlers saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ziptv.h"
#include "formats/bh/unbh.h"
#include "support/test_support.h"

namespace kvtest::bh {

inline std::uint32_t RefCrc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

inline void Le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The traditional cipher written out plainly, byte at a time.
class RefCipher {
public:
    explicit RefCipher(const std::string& password) {
        for (unsigned char c : password) Update(c);
    }
    std::string Encipher(const std::string& plain) {
        std::string out;
        for (unsigned char p : plain) {
            out.push_back(static_cast<char>(p ^ Stream()));
            Update(p);
        }
        return out;
    }

private:
    static std::uint32_t Step(std::uint32_t reg, std::uint8_t b) {
        reg ^= b;
        for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
        return reg;
    }
    std::uint8_t Stream() const {
        const std::uint32_t t = (k2_ & 0xFFFF) | 2;
        return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
    }
    void Update(std::uint8_t p) {
        k0_ = Step(k0_, p);
        k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
        k2_ = Step(k2_, static_cast<std::uint8_t>(k1_ >> 24));
    }
    std::uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

// The 12 plain bytes in front of enciphered data: ten fillers, then the two
// high bytes of the CRC (or the check byte the flags ask for).
inline std::string CipherHeader(std::uint32_t crc) {
    std::string h = "0123456789";
    h.push_back(static_cast<char>(crc >> 16));
    h.push_back(static_cast<char>(crc >> 24));
    return h;
}

struct Entry {
    std::string name;   // as stored
    std::string data;   // packed bytes (after the cipher header, in clear)
    std::string extra;  // extra bytes after the name
    std::uint8_t method = 0;
    std::uint8_t flags = 0;
    std::uint8_t major = 7, minor = 0;
    std::uint32_t unpack = 0;
    std::uint32_t crc = 0;
    std::uint32_t time = 0x5A8D7738;  // 2025-04-13 14:57:48
    std::uint16_t attr = 0x20;
    // Enciphered with this password (flag bit 0 is set): a cipher header,
    // then data continuing the key stream (version 3 and later) or starting
    // it afresh (before version 3).
    std::string password;
    bool cipherData = true;      // false: the data stay in clear after the cipher header
    std::int64_t packFix = 0;    // added to the packed-size field
    std::int64_t totalFix = 0;   // added to the total-size field
    bool zeroTotal = false;
};

inline Entry Stored(const std::string& name, const std::string& content) {
    Entry e;
    e.name = name;
    e.data = content;
    e.unpack = static_cast<std::uint32_t>(content.size());
    e.crc = RefCrc32(content);
    return e;
}

inline std::string Build(const Entry& e) {
    std::string body = e.data;
    std::uint8_t flags = e.flags;
    if (!e.password.empty()) {
        flags |= 1;
        RefCipher c(e.password);
        std::string head = c.Encipher(CipherHeader((flags & 8) ? (e.time & 0xFFFF) << 16 : e.crc));
        std::string data = e.data;
        if (e.cipherData) data = e.major < 3 ? RefCipher(e.password).Encipher(e.data) : c.Encipher(e.data);
        body = head + data;
    }
    std::string h = "BH\x05\x07";
    const std::size_t total = e.zeroTotal ? 0 : 37 + e.name.size() + e.extra.size() + e.totalFix;
    Le(h, total, 2);
    h.push_back(37);
    h.push_back(static_cast<char>(e.major));
    h.push_back(static_cast<char>(e.minor));
    h.push_back(static_cast<char>(flags));
    h.push_back(static_cast<char>(e.method));
    Le(h, e.time, 4);
    Le(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(body.size()) + e.packFix), 4);
    Le(h, e.unpack, 4);
    Le(h, e.crc, 4);
    Le(h, e.attr, 2);
    Le(h, 0, 4);
    Le(h, e.name.size(), 2);
    Le(h, e.extra.size(), 2);
    return h + e.name + e.extra + body;
}

inline std::string Build(const std::vector<Entry>& entries) {
    std::string out;
    for (const auto& e : entries) out += Build(e);
    return out;
}

// What a run reported.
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
// selected; passwords offered by OnGetPassword in turn, then TryAgain false.
inline Outcome RunUnBh(const fs::path& archive, const fs::path& dir, std::vector<std::string> answers = {},
                       bool createDirs = true) {
    Outcome o;
    kv::TUnBh un;
    un.SetArchiveFile(archive.string());
    un.FileSpec = {"*"};
    un.CreateStoredDirs = createDirs;
    un.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        o.errors.push_back(code);
    };
    un.OnEnd = [&](kv::TDuvAvimon*, const std::string& name, bool pass) { o.ends.emplace_back(name, pass); };
    std::size_t next = 0;
    un.OnGetPassword = [&](kv::TDuvAvimon*, const std::string&, std::string& pw, bool& again) {
        if (next < answers.size())
            pw = answers[next++];
        else
            again = false;
    };
    if (dir.empty()) {
        o.extracted = un.Test();
    } else {
        un.SetExtractDir(dir.string());
        o.extracted = un.Extract();
    }
    return o;
}

struct Row {
    std::string name;
    std::string method;
    std::uint64_t pack = 0, unpack = 0;
    std::uint32_t crc = 0;
    bool encrypted = false;
};
struct Listing {
    std::vector<Row> rows;
    std::vector<int> errors;
    bool ok = false;
    kv::TArcType type = kv::atNA;
    std::uint64_t totalPack = 0, totalUnpack = 0;
    bool HasError(int code) const {
        for (int e : errors)
            if (e == code) return true;
        return false;
    }
};
inline Listing List(const fs::path& archive, bool showDirs = false) {
    Listing l;
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.ShowEmptyDirs = showDirs;
    tv.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        l.rows.push_back({s->FileName, s->MethodName, s->PackSize, s->UnpackSize, s->CRC, s->Encrypted});
    };
    tv.OnTotals = [&](kv::TDuvAvimon*, std::uint64_t unpack, std::uint64_t pack, int, int) {
        l.totalPack = pack;
        l.totalUnpack = unpack;
    };
    tv.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        l.errors.push_back(code);
    };
    tv.SetArchiveFile(archive.string());
    l.type = tv.ArcType();
    l.ok = tv.Activate();
    return l;
}

}  // namespace kvtest::bh
