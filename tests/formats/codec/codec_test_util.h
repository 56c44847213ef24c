// Helpers of the codec tests: zlib as the reference encoder, a minimal walk
// over ZIP local headers (the record layer is tested on its own), and
// decoders run from memory into a vector.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/codec/bit_reader.h"

namespace kvtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline std::uint32_t Crc(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// Raw Deflate (no zlib header) with the given level and strategy.
inline Bytes ZDeflate(const Bytes& in, int level = 6, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's verdict on a raw stream: Z_STREAM_END when it decodes completely.
inline int ZInflateStatus(const Bytes& in, Bytes* out = nullptr) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    Bytes buf(1 << 16);
    int r;
    do {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        r = inflate(&z, Z_NO_FLUSH);
        if (out) out->insert(out->end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (r == Z_OK);
    inflateEnd(&z);
    return r;
}

struct ZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t packSize = 0;
    std::uint64_t unpackSize = 0;
    Bytes data;
};

inline std::uint32_t Le(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Consecutive local headers from offset 0 (entries must carry their sizes).
inline std::vector<ZipEntry> LocalEntries(const std::string& file) {
    std::vector<ZipEntry> out;
    std::size_t off = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(file.data());
    while (off + 30 <= file.size() && Le(p + off, 4) == 0x04034B50) {
        ZipEntry e;
        e.flags = static_cast<std::uint16_t>(Le(p + off + 6, 2));
        e.method = static_cast<std::uint16_t>(Le(p + off + 8, 2));
        e.crc = Le(p + off + 14, 4);
        e.packSize = Le(p + off + 18, 4);
        e.unpackSize = Le(p + off + 22, 4);
        std::size_t nameLen = Le(p + off + 26, 2), extraLen = Le(p + off + 28, 2);
        std::size_t data = off + 30 + nameLen + extraLen;
        if (data + e.packSize > file.size()) break;
        e.name = file.substr(off + 30, nameLen);
        e.data.assign(p + data, p + data + e.packSize);
        out.push_back(std::move(e));
        off = data + e.packSize;
    }
    return out;
}

// Pull callback over a buffer in pieces of at most `step` bytes, so
// decoders see block boundaries in awkward places.
inline kv::TPullFn PullFrom(const Bytes& b, std::size_t step = ~std::size_t{0}) {
    auto pos = std::make_shared<std::size_t>(0);
    return [&b, pos, step](std::uint8_t* buf, std::size_t max) {
        std::size_t n = std::min({max, step, b.size() - *pos});
        std::copy(b.begin() + *pos, b.begin() + *pos + n, buf);
        *pos += n;
        return n;
    };
}

inline kv::TSinkFn AppendTo(Bytes& out) {
    return [&out](const std::uint8_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    };
}

// LSB-first bit writer for hand-made streams.
struct BitWriter {
    Bytes out;
    std::uint32_t acc = 0;
    unsigned n = 0;
    void Put(std::uint32_t v, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) {
            acc |= ((v >> i) & 1u) << n;
            if (++n == 8) {
                out.push_back(static_cast<std::uint8_t>(acc));
                acc = n = 0;
            }
        }
    }
    Bytes Done() {
        if (n) out.push_back(static_cast<std::uint8_t>(acc));
        acc = n = 0;
        return out;
    }
};

// Canonical prefix codes (RFC 1951) for hand-made Deflate blocks; codes
// are written most significant bit first.
struct Canon {
    std::vector<std::uint8_t> len;
    std::vector<std::uint32_t> code;
    explicit Canon(std::vector<std::uint8_t> lens) : len(std::move(lens)), code(len.size()) {
        unsigned count[17] = {}, next[17] = {};
        for (auto l : len) count[l]++;
        count[0] = 0;
        unsigned c = 0;
        for (int b = 1; b <= 16; ++b) next[b] = c = (c + count[b - 1]) << 1;
        for (std::size_t s = 0; s < len.size(); ++s)
            if (len[s]) code[s] = next[len[s]]++;
    }
    void Put(BitWriter& w, unsigned sym) const {
        for (int i = len[sym] - 1; i >= 0; --i) w.Put((code[sym] >> i) & 1, 1);
    }
};

}  // namespace kvtest
