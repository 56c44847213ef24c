// Helpers of the ARJ tests: headers built byte by byte (so a test can break
// exactly the field it is about, then give the header its right CRC again),
// a small method-4 coder to feed the decoder more than hand-made streams,
// and an extraction run that records what the handlers saw.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "formats/arj/unarj.h"
#include "support/test_support.h"

namespace kvtest::arj {

inline std::uint32_t Crc(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline void Le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Entry {
    std::string name;     // as stored
    std::string data;     // packed bytes
    std::uint32_t unpack = 0;
    std::uint32_t crc = 0;
    std::uint8_t method = 0;
    std::uint8_t type = 0;        // 0 binary, 1 text, 2 main, 3 folder, 4 label
    std::uint8_t flags = 0x10;    // "/" separators
    std::uint8_t host = 0;        // DOS
    std::uint8_t version = 11;
    std::uint8_t minVersion = 1;
    std::uint8_t modifier = 0;
    std::uint32_t time = 0x5A8D7738;  // DOS date-time (Unix seconds for host 2)
    std::uint16_t mode = 0x20;
    std::uint32_t piecePos = 0;       // written when firstSize is 34 or more
    std::uint8_t firstSize = 30;
    std::string comment;
    std::vector<std::string> ext;     // extended headers' data
};

inline Entry Stored(const std::string& name, const std::string& content) {
    Entry e;
    e.name = name;
    e.data = content;
    e.unpack = static_cast<std::uint32_t>(content.size());
    e.crc = Crc(content);
    return e;
}

// The basic header of an entry (from the first-header-size byte to the end
// of the comment).
inline std::string Basic(const Entry& e) {
    std::string b;
    b.push_back(static_cast<char>(e.firstSize));
    b.push_back(static_cast<char>(e.version));
    b.push_back(static_cast<char>(e.minVersion));
    b.push_back(static_cast<char>(e.host));
    b.push_back(static_cast<char>(e.flags));
    b.push_back(static_cast<char>(e.method));
    b.push_back(static_cast<char>(e.type));
    b.push_back(static_cast<char>(e.modifier));
    Le(b, e.time, 4);
    Le(b, e.data.size(), 4);
    Le(b, e.unpack, 4);
    Le(b, e.crc, 4);
    Le(b, 0, 2);  // file-spec position
    Le(b, e.mode, 2);
    Le(b, 0, 2);  // host data
    if (e.firstSize >= 34) Le(b, e.piecePos, 4);
    while (b.size() < e.firstSize) b.push_back(0);
    b += e.name;
    b.push_back(0);
    b += e.comment;
    b.push_back(0);
    return b;
}

// Id, size, basic header, its CRC, extended headers, then the data.
inline std::string Header(const Entry& e, bool withData = true) {
    const std::string b = Basic(e);
    std::string h = "\x60\xEA";
    Le(h, b.size(), 2);
    h += b;
    Le(h, Crc(b), 4);
    for (const auto& x : e.ext) {
        Le(h, x.size(), 2);
        h += x;
        Le(h, Crc(x), 4);
    }
    Le(h, 0, 2);
    return withData ? h + e.data : h;
}

inline Entry Main(const std::string& name = "test.arj", std::uint8_t flags = 0x10) {
    Entry m;
    m.name = name;
    m.type = 2;
    m.flags = flags;
    m.firstSize = 34;
    return m;
}

inline const std::string kEnd = std::string("\x60\xEA\x00\x00", 4);

inline std::string Archive(const std::vector<Entry>& entries, const Entry& main = Main()) {
    std::string a = Header(main);
    for (const auto& e : entries) a += Header(e);
    return a + kEnd;
}

// Sets the CRC of the header at pos again after a test changed its bytes.
inline void Recrc(std::string& a, std::size_t pos) {
    const std::size_t size = static_cast<unsigned char>(a[pos + 2]) | (static_cast<unsigned char>(a[pos + 3]) << 8);
    const std::uint32_t c = Crc(a.substr(pos + 4, size));
    for (int i = 0; i < 4; ++i) a[pos + 4 + size + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
}

// XOR with the password's bytes plus the modifier, as garbling does.
inline std::string Garble(std::string data, const std::string& password, std::uint8_t modifier) {
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(data[i] ^ static_cast<char>(password[i % password.size()] + modifier));
    return data;
}

// MSB-first bits.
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

// Method 4 symbols.
inline void PutLiteral(BitWriter& w, std::uint8_t c) {
    w.Put(1, 0);
    w.Put(8, c);
}
inline void PutMatch(BitWriter& w, unsigned length, unsigned distance) {
    // length 3..256: n = length - 2 as k one-bits (a 0 after fewer than 7)
    // and k further bits over 2^k - 1.
    unsigned n = length - 2, k = 0;
    while (k < 7 && n >= (2u << k) - 1) ++k;
    for (unsigned i = 0; i < k; ++i) w.Put(1, 1);
    if (k < 7) w.Put(1, 0);
    w.Put(k, n - ((1u << k) - 1));
    // distance 1..15872: d = distance - 1 over 512 * (2^k - 1), 9 + k bits.
    unsigned d = distance - 1, f = 0;
    while (f < 4 && d >= 512u * ((2u << f) - 1)) ++f;
    for (unsigned i = 0; i < f; ++i) w.Put(1, 1);
    if (f < 4) w.Put(1, 0);
    w.Put(9 + f, d - 512u * ((1u << f) - 1));
}

// A plain greedy method-4 coder (3-byte hash, one candidate): not arj's
// output, but a stream of every kind of symbol the format has.
inline std::string EncodeFastest(const std::string& in) {
    BitWriter w;
    std::vector<int> head(1 << 16, -1);
    auto hash = [&](std::size_t i) {
        return ((static_cast<unsigned char>(in[i]) << 8) ^ (static_cast<unsigned char>(in[i + 1]) << 4) ^
                static_cast<unsigned char>(in[i + 2])) & 0xFFFF;
    };
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t best = 0, dist = 0;
        if (i + 3 <= in.size()) {
            const int cand = head[hash(i)];
            if (cand >= 0 && i - static_cast<std::size_t>(cand) <= 15872) {
                std::size_t l = 0;
                while (i + l < in.size() && l < 256 && in[static_cast<std::size_t>(cand) + l] == in[i + l]) ++l;
                if (l >= 3) {
                    best = l;
                    dist = i - static_cast<std::size_t>(cand);
                }
            }
            head[hash(i)] = static_cast<int>(i);
        }
        if (best) {
            PutMatch(w, static_cast<unsigned>(best), static_cast<unsigned>(dist));
            for (std::size_t k = 1; k < best && i + k + 3 <= in.size(); ++k) head[hash(i + k)] = static_cast<int>(i + k);
            i += best;
        } else {
            PutLiteral(w, static_cast<std::uint8_t>(in[i]));
            ++i;
        }
    }
    return w.Bytes();
}

// What an extraction run reported.
struct Outcome {
    int extracted = 0;
    std::vector<int> errors;
    std::vector<std::pair<std::string, bool>> ends;  // OnEnd: name, CRC_PASS
    int asked = 0;                                   // OnGetPassword calls
    int volumesAsked = 0;
    int Failed() const {
        int n = 0;
        for (const auto& e : ends) n += e.second ? 0 : 1;
        return n;
    }
    int Count(int code) const {
        int n = 0;
        for (int c : errors) n += c == code;
        return n;
    }
    bool HasError(int code) const { return Count(code) > 0; }
};

struct RunOptions {
    std::string password;
    std::vector<std::string> answers;  // OnGetPassword answers in turn; empty: no handler
    bool handler = false;              // an OnGetPassword that answers from `answers`
    int attempts = 3;
    bool confirmOverwrites = false;
    int* fileExistsCalls = nullptr;
    bool test = false;                 // Test() instead of Extract()
    std::function<void(kv::TUnARJ&)> setUp;
};

inline Outcome Extract(const fs::path& archive, const fs::path& out, const RunOptions& o = {}) {
    Outcome r;
    kv::TUnARJ un;
    un.SetArchiveFile(archive.string());
    un.SetExtractDir(out.string());
    un.FileSpec = {"*"};
    un.CreateStoredDirs = true;
    un.Password = o.password;
    un.PasswordAttempts = o.attempts;
    un.OnError = [&r](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        r.errors.push_back(code);
    };
    un.OnEnd = [&r](kv::TDuvAvimon*, const std::string& name, bool pass) { r.ends.emplace_back(name, pass); };
    if (o.handler) {
        std::size_t next = 0;
        un.OnGetPassword = [&r, &o, next](kv::TDuvAvimon*, const std::string&, std::string& pw, bool& again) mutable {
            ++r.asked;
            if (next < o.answers.size())
                pw = o.answers[next++];
            else
                again = false;
        };
    }
    un.OnNextVolume = [&r](kv::TDuvAvimon*, std::string&, int, bool exists, bool& cancel) {
        ++r.volumesAsked;
        if (!exists) cancel = true;
    };
    if (o.confirmOverwrites) {
        un.ConfirmOverwrites = true;
        un.OnFileExists = [&o](kv::TDuvAvimon*, const std::string&, std::string&, kv::TOverwriteMode& m) {
            if (o.fileExistsCalls) ++*o.fileExistsCalls;
            m = kv::omOverwrite;
        };
    }
    if (o.setUp) o.setUp(un);
    r.extracted = o.test ? un.Test() : un.Extract();
    return r;
}

// Regular files below dir: relative name -> content.
inline std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (fs::is_regular_file(fs::symlink_status(e.path())))
            out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
    return out;
}

}  // namespace kvtest::arj
