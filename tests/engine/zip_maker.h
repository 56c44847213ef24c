// Builds small ZIP archives byte by byte for the extraction tests, so that a
// test can hold exactly the names, attributes, flags and CRCs whose handling
// it checks (other programs refuse to write most hostile ones).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/crc32.h"

namespace kvtest {

struct ZipItem {
    std::string name;
    std::string data;                   // stored as is (method `method`)
    std::uint32_t externalAttr = 0x20;  // DOS archive bit
    std::uint16_t madeBy = 20;          // 0x0314 = Unix host, version 20
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t dosDate = 0x58A16B2A;  // 2024-05-01 13:25:20
    bool badCrc = false;                // store a CRC that does not match
};

inline void Put(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string MakeZip(const std::vector<ZipItem>& items) {
    std::string out, central;
    for (const auto& it : items) {
        std::uint32_t crc = kv::Crc32(it.data.data(), it.data.size());
        if (it.badCrc) crc ^= 0x5A5A5A5A;
        const std::uint64_t offset = out.size();
        Put(out, 0x04034B50, 4);
        Put(out, 20, 2);
        Put(out, it.flags, 2);
        Put(out, it.method, 2);
        Put(out, it.dosDate, 4);
        Put(out, crc, 4);
        Put(out, it.data.size(), 4);
        Put(out, it.data.size(), 4);
        Put(out, it.name.size(), 2);
        Put(out, 0, 2);
        out += it.name;
        out += it.data;

        Put(central, 0x02014B50, 4);
        Put(central, it.madeBy, 2);
        Put(central, 20, 2);
        Put(central, it.flags, 2);
        Put(central, it.method, 2);
        Put(central, it.dosDate, 4);
        Put(central, crc, 4);
        Put(central, it.data.size(), 4);
        Put(central, it.data.size(), 4);
        Put(central, it.name.size(), 2);
        Put(central, 0, 2);  // extra
        Put(central, 0, 2);  // comment
        Put(central, 0, 2);  // disk
        Put(central, 0, 2);  // internal attributes
        Put(central, it.externalAttr, 4);
        Put(central, offset, 4);
        central += it.name;
    }
    const std::uint64_t cdOffset = out.size();
    out += central;
    Put(out, 0x06054B50, 4);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, items.size(), 2);
    Put(out, items.size(), 2);
    Put(out, central.size(), 4);
    Put(out, cdOffset, 4);
    Put(out, 0, 2);
    return out;
}

// A symbolic-link entry as Unix archivers write it.
inline ZipItem LinkItem(const std::string& name, const std::string& target) {
    ZipItem it;
    it.name = name;
    it.data = target;
    it.madeBy = 0x0314;
    it.externalAttr = (0120777u << 16);
    return it;
}

}  // namespace kvtest
