// Helpers of the RAR and ACE tests: listing an archive through the
// directory reader, the shared fixtures, and the byte surgery that makes
// damaged copies of them (headers patched with their CRCs made right again).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ziptv.h"
#include "support/test_support.h"

namespace kvtest::ext {

struct Listed {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    std::uint32_t crc = 0;
    std::uint32_t attr = 0;
    std::string method;
    bool encrypted = false;
};

struct Listing {
    std::vector<Listed> entries;
    std::vector<int> errors;
    bool ok = false;
    int numFiles = 0;
    std::uint64_t totalUnpack = 0;
    kv::TArcType type = kv::atNA;

    const Listed* Find(const std::string& name) const {
        for (const auto& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }
    bool HasError(int code) const {
        for (int c : errors)
            if (c == code) return true;
        return false;
    }
};

inline Listing List(const fs::path& archive, bool showDirs = false) {
    kv::TZipTV tv;
    tv.FileSpec = {"*"};
    tv.ShowEmptyDirs = showDirs;
    Listing out;
    tv.OnRead = [&](kv::TDuvAvimon* s, std::int64_t, int) {
        out.entries.push_back({s->FileName, s->UnpackSize, s->PackSize, s->CRC, s->ExternalAttr, s->MethodName,
                               s->Encrypted});
    };
    tv.OnError = [&](kv::TDuvAvimon*, const std::string&, const std::string&, const std::string&, int code) {
        out.errors.push_back(code);
    };
    tv.SetArchiveFile(archive.string());
    out.type = tv.ArcType();
    out.ok = tv.Activate();
    out.numFiles = tv.NumFiles;
    out.totalUnpack = tv.TotalUnpackSize;
    return out;
}

inline fs::path Fixture(const std::string& rel) { return FixturesDir() / rel; }

// The three files most of the shared RAR and ACE fixtures hold.
struct Expected {
    std::string name;
    std::uint64_t size;
    std::uint32_t crc;
};

inline std::uint16_t Get16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
inline void Put16(std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline std::uint32_t Crc32Of(const std::string& b, std::size_t at, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(b.data() + at), static_cast<uInt>(n)));
}
// A RAR 4 block at `at`: its header CRC made right after a patch.
inline void FixRar4HeaderCrc(std::string& b, std::size_t at) {
    const std::uint16_t size = Get16(b, at + 5);
    Put16(b, at, static_cast<std::uint16_t>(Crc32Of(b, at + 2, size - 2u) & 0xFFFF));
}

}  // namespace kvtest::ext
