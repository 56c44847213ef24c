// ZIP record layouts as the engine reads and writes them.
#pragma once

#include <cstdint>

namespace kv::zip {

// The end-of-central-directory record as read, whichever variant it was
// (22-byte, the 26-byte large record, or values taken from ZIP64 records).
struct EndRecord {
    std::int64_t Position = -1;        // of the record in the file
    std::uint16_t ThisDisk = 0;
    std::uint16_t CentralDisk = 0;
    std::uint64_t EntriesThisDisk = 0;
    std::uint64_t TotalEntries = 0;
    std::uint64_t CentralSize = 0;
    std::uint64_t CentralOffset = 0;
    std::uint16_t CommentLength = 0;
    bool Large = false;                // "P[" / "P\" 26-byte record
    bool Encrypted = false;            // header-encrypted variant
};

}  // namespace kv::zip
