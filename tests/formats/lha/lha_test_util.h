// Helpers of the LHA tests: headers of every level built byte by byte (so
// a test can break exactly the field it is about), a bitwise CRC-16 as the
// reference, an MSB-first bit writer for hand-made LZH streams, and an
// extraction run that records what the handlers saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "formats/lha/unlha.h"
#include "support/test_support.h"

namespace kvtest::lha {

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

// One extended header: type and data (the size field is added when the
// chain is built).
struct Ext {
    std::uint8_t type;
    std::string data;
};
inline std::string U16(std::uint16_t v) {
    std::string s;
    Le(s, v, 2);
    return s;
}
inline std::string U32(std::uint32_t v) {
    std::string s;
    Le(s, v, 4);
    return s;
}

struct Entry {
    std::string method = "-lh0-";
    std::string name;  // as stored
    std::string data;  // packed bytes
    std::uint32_t unpack = 0;
    std::uint32_t time = 0x5A8D7738;  // DOS date-time (levels 0, 1) or Unix time (2, 3)
    std::uint8_t attr = 0x20;
    std::uint16_t crc = 0;
    std::uint8_t os = 'U';
    std::vector<Ext> ext;
    std::string level0Extension;  // bytes after the CRC of a level-0 header
};

// A stored entry of the given content.
inline Entry Stored(const std::string& name, const std::string& content) {
    Entry e;
    e.name = name;
    e.data = content;
    e.unpack = static_cast<std::uint32_t>(content.size());
    e.crc = RefCrc16(content);
    return e;
}

inline std::string Level0(const Entry& e) {
    std::string b = e.method;
    Le(b, e.data.size(), 4);
    Le(b, e.unpack, 4);
    Le(b, e.time, 4);
    b.push_back(static_cast<char>(e.attr));
    b.push_back(0);
    b.push_back(static_cast<char>(e.name.size()));
    b += e.name;
    Le(b, e.crc, 2);
    b += e.level0Extension;
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    std::string h;
    h.push_back(static_cast<char>(b.size()));
    h.push_back(static_cast<char>(sum & 0xFF));
    return h + b + e.data;
}

inline std::string Level1(const Entry& e) {
    std::string exts;
    for (std::size_t i = 0; i < e.ext.size(); ++i) {
        exts.push_back(static_cast<char>(e.ext[i].type));
        exts += e.ext[i].data;
        Le(exts, i + 1 < e.ext.size() ? e.ext[i + 1].data.size() + 3 : 0, 2);
    }
    std::string b = e.method;
    Le(b, e.data.size() + exts.size(), 4);
    Le(b, e.unpack, 4);
    Le(b, e.time, 4);
    b.push_back(static_cast<char>(e.attr));
    b.push_back(1);
    b.push_back(static_cast<char>(e.name.size()));
    b += e.name;
    Le(b, e.crc, 2);
    b.push_back(static_cast<char>(e.os));
    Le(b, e.ext.empty() ? 0 : e.ext[0].data.size() + 3, 2);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    std::string h;
    h.push_back(static_cast<char>(b.size()));
    h.push_back(static_cast<char>(sum & 0xFF));
    return h + b + exts + e.data;
}

// The level-0/1 checksum again, after a test changed a byte of the base
// header.
inline void Resum(std::string& b) {
    const std::size_t end = static_cast<unsigned char>(b[0]) + 2u;
    unsigned sum = 0;
    for (std::size_t i = 2; i < end; ++i) sum += static_cast<unsigned char>(b[i]);
    b[1] = static_cast<char>(sum);
}

// Level 2 (sizeBytes 2) or 3 (4). withCrc: a leading 0x00 header with the
// header CRC.
inline std::string Level23(const Entry& e, int level, bool withCrc = true) {
    const int sb = level == 2 ? 2 : 4;
    std::vector<Ext> ext = e.ext;
    if (withCrc) ext.insert(ext.begin(), Ext{0x00, std::string(2, '\0')});
    std::string h;
    if (level == 2)
        Le(h, 0, 2);
    else
        Le(h, 4, 2);
    h += e.method;
    Le(h, e.data.size(), 4);
    Le(h, e.unpack, 4);
    Le(h, e.time, 4);
    h.push_back(static_cast<char>(e.attr));
    h.push_back(static_cast<char>(level));
    Le(h, e.crc, 2);
    h.push_back(static_cast<char>(e.os));
    if (level == 3) Le(h, 0, 4);  // total size, set below
    Le(h, ext.empty() ? 0 : ext[0].data.size() + 1 + sb, sb);
    for (std::size_t i = 0; i < ext.size(); ++i) {
        h.push_back(static_cast<char>(ext[i].type));
        h += ext[i].data;
        Le(h, i + 1 < ext.size() ? ext[i + 1].data.size() + 1 + sb : 0, sb);
    }
    if (level == 2) {
        h[0] = static_cast<char>(h.size() & 0xFF);
        h[1] = static_cast<char>(h.size() >> 8);
    } else {
        for (int i = 0; i < 4; ++i) h[24 + i] = static_cast<char>((h.size() >> (8 * i)) & 0xFF);
    }
    if (withCrc) {
        const std::uint16_t crc = RefCrc16(h);
        const std::size_t at = (level == 2 ? 26 : 32) + 1;
        h[at] = static_cast<char>(crc & 0xFF);
        h[at + 1] = static_cast<char>(crc >> 8);
    }
    return h + e.data;
}

// MSB-first bits, for hand-made LZH block streams.
class BitWriter {
public:
    void Put(unsigned n, std::uint32_t v) {
        for (int i = static_cast<int>(n) - 1; i >= 0; --i) {
            acc_ = (acc_ << 1) | ((v >> i) & 1);
            if (++n_ == 8) {
                out_.push_back(static_cast<char>(acc_));
                acc_ = 0;
                n_ = 0;
            }
        }
    }
    std::string Bytes() const {
        std::string s = out_;
        if (n_) s.push_back(static_cast<char>(acc_ << (8 - n_)));
        return s;
    }

private:
    std::string out_;
    unsigned acc_ = 0;
    unsigned n_ = 0;
};

// What an extraction run reported.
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

// Extracts archive into dir (Test() when dir is empty) with every entry selected.
inline Outcome RunUnLha(const fs::path& archive, const fs::path& dir, bool createDirs = true) {
    Outcome o;
    kv::TUnLha un;
    un.SetArchiveFile(archive.string());
    un.FileSpec = {"*"};
    un.CreateStoredDirs = createDirs;
    un.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        o.errors.push_back(code);
    };
    un.OnEnd = [&](kv::TDuvAvimon*, const std::string& name, bool pass) { o.ends.emplace_back(name, pass); };
    if (dir.empty()) {
        o.extracted = un.Test();
    } else {
        un.SetExtractDir(dir.string());
        o.extracted = un.Extract();
    }
    return o;
}

}  // namespace kvtest::lha
