// Lays down ZIP archives field by field, so a test can hold exactly the
// damage it is about: sizes that disagree, offsets that point elsewhere,
// deflate streams without their final block, Unix modes beside odd DOS
// bytes, data descriptors, a directory or none.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/crc32.h"
#include "zip_test_util.h"

namespace kvtest::zipraw {

// One entry exactly as it is to be laid down; every field other programs
// may get wrong can be set on its own.
struct Raw {
    std::string name;
    std::string stored;              // the bytes after the local header
    std::uint16_t method = 0;
    std::int64_t crc = -1;           // -1: CRC of `plain`
    std::string plain;               // what the entry holds (CRC, default sizes)
    std::int64_t csize = -1;         // -1: stored.size()
    std::int64_t usize = -1;         // -1: plain.size()
    std::uint16_t madeBy = 20;
    std::uint32_t attr = 0x20;
    std::uint16_t flags = 0;
    std::string centralExtra;
    std::int64_t offset = -1;        // recorded local offset; -1: the real one
    bool streamed = false;           // sizes and CRC in a descriptor after the data
};

inline Raw Stored(std::string name, std::string data) {
    Raw r;
    r.name = std::move(name);
    r.stored = r.plain = std::move(data);
    return r;
}

inline std::string RawDeflate(const std::string& in, bool finish = true) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, finish ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline Raw Deflated(std::string name, std::string data, bool finish = true) {
    Raw r;
    r.name = std::move(name);
    r.plain = std::move(data);
    r.stored = RawDeflate(r.plain, finish);
    r.method = 8;
    return r;
}

struct Layout {
    std::string bytes;
    std::int64_t centralStart = 0;
    std::vector<std::int64_t> centralPos;  // of each record
    std::vector<std::int64_t> localPos;
};

// Local headers and data, then the directory and the end record. totalEntries
// overrides the count the end record gives (-1: the records written).
inline Layout BuildRaw(const std::vector<Raw>& entries, bool withDirectory = true, std::int64_t totalEntries = -1,
                const std::string& comment = {}) {
    using kvtest::zipfix::U16;
    using kvtest::zipfix::U32;
    Layout l;
    std::string& out = l.bytes;
    for (const auto& e : entries) {
        const std::uint32_t crc = e.crc >= 0 ? static_cast<std::uint32_t>(e.crc) : kv::Crc32(e.plain.data(), e.plain.size());
        const std::uint64_t cs = e.csize >= 0 ? static_cast<std::uint64_t>(e.csize) : e.stored.size();
        const std::uint64_t us = e.usize >= 0 ? static_cast<std::uint64_t>(e.usize) : e.plain.size();
        l.localPos.push_back(static_cast<std::int64_t>(out.size()));
        out += "PK\x03\x04" + U16(20) + U16(e.flags | (e.streamed ? 8 : 0)) + U16(e.method) + U32(0x58224862);
        out += e.streamed ? U32(0) + U32(0) + U32(0) : U32(crc) + U32(static_cast<std::uint32_t>(cs)) + U32(static_cast<std::uint32_t>(us));
        out += U16(static_cast<std::uint16_t>(e.name.size())) + U16(0) + e.name + e.stored;
        if (e.streamed) out += "PK\x07\x08" + U32(crc) + U32(static_cast<std::uint32_t>(cs)) + U32(static_cast<std::uint32_t>(us));
    }
    l.centralStart = static_cast<std::int64_t>(out.size());
    if (!withDirectory) return l;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const std::uint32_t crc = e.crc >= 0 ? static_cast<std::uint32_t>(e.crc) : kv::Crc32(e.plain.data(), e.plain.size());
        const std::uint64_t cs = e.csize >= 0 ? static_cast<std::uint64_t>(e.csize) : e.stored.size();
        const std::uint64_t us = e.usize >= 0 ? static_cast<std::uint64_t>(e.usize) : e.plain.size();
        l.centralPos.push_back(static_cast<std::int64_t>(out.size()));
        const std::int64_t off = e.offset >= 0 ? e.offset : l.localPos[i];
        out += "PK\x01\x02" + U16(e.madeBy) + U16(20) + U16(e.flags | (e.streamed ? 8 : 0)) + U16(e.method) +
               U32(0x58224862) + U32(crc) + U32(static_cast<std::uint32_t>(cs)) + U32(static_cast<std::uint32_t>(us)) +
               U16(static_cast<std::uint16_t>(e.name.size())) + U16(static_cast<std::uint16_t>(e.centralExtra.size())) +
               U16(0) + U16(0) + U16(0) + U32(e.attr) + U32(static_cast<std::uint32_t>(off)) + e.name + e.centralExtra;
    }
    const std::size_t cdSize = out.size() - static_cast<std::size_t>(l.centralStart);
    const std::uint16_t count = static_cast<std::uint16_t>(totalEntries >= 0 ? totalEntries : entries.size());
    out += "PK\x05\x06" + U16(0) + U16(0) + U16(count) + U16(count) + U32(static_cast<std::uint32_t>(cdSize)) +
           U32(static_cast<std::uint32_t>(l.centralStart)) + U16(static_cast<std::uint16_t>(comment.size())) + comment;
    return l;
}

}  // namespace kvtest::zipraw
