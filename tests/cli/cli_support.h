// Listings of kvarc and of the reference archivers, parsed into comparable rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/test_support.h"

namespace kvtest {

struct Row {
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    std::string crc;     // 8 lower-case hex digits
    std::string date;    // YYYY-MM-DD HH:MM:SS
    std::string method;
    bool encrypted = false;
};
using Listing = std::map<std::string, Row>;

inline std::string KvarcPath() { return KVARC_PATH; }

// kvarc l -s ARCHIVE: the rows and the totals line ("total" key, crc empty).
Listing KvarcList(const fs::path& archive, int* exitCode = nullptr);
// 7z l -slt ARCHIVE: files only (folders left out).
Listing SevenZipList(const fs::path& archive);

// The source tree the interop tests archive: a compressible text of
// textLines lines, noiseBytes of random data, an empty file, nested folders,
// a UTF-8 name and an empty folder; every file dated on the given day at
// 03:04 with its own even second.
void MakeSampleTree(const fs::path& src, int textLines, std::size_t noiseBytes, unsigned seed, int year, int month,
                    int day);

}  // namespace kvtest
