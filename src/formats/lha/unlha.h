// TUnLha: the LHA/LZH extraction body (LHA, LZH and both behind a stub).
//
// Two passes over one open archive: the scan walks every header and keeps
// the selected entries; the extraction then handles them in archive order.
// Methods: "-lh0-" and "-lz4-" are copied, "-lh1-" (LZHUF), "-lh4-" to
// "-lh7-" (the shared LZH block decoder), "-lzs-" and "-lz5-" (LArc)
// decoded; "-lhd-" makes a folder (CreateStoredDirs) or, with a Unix link
// mode, a symbolic link, made only through the output gate's link rule.
// Every name goes through the output gate.
//
// Errors (OnError):
//   25326  an entry whose method is not known is left out by the scan (a
//          warning), and "-lh2-"/"-lh3-" entries are refused; the run goes
//          on with the next entry.
//   25114  a header that cannot be read ends the scan; 25176 likewise for a
//          header cut off by the end of the file. The entries found before
//          it are still extracted.
//   25245  a name that would leave the target folder (entry failed).
//   25235  the output cannot be created; 25136 a short write.
//   25176  an entry's data end before its packed size (entry failed).
//   25116, 25152  the block decoder stopped on a bad block or table (entry
//          failed: OnEnd with CRC_PASS false; without OnEnd, 25151).
// The CRC-16 of the header is compared with the CRC-16 of what was written.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/extract.h"

namespace kv {

namespace lha {
struct Header;
}

class TUnLha : public TUnBase {
public:
    TUnLha();
    ~TUnLha() override;

protected:
    void ExtractArchive() override;
    // The entry's CRC-16 (and the size produced) against the header.
    bool CheckCRC(std::uint32_t storedCrc) override;

private:
    struct Decoders;
    void ProcessEntry(const lha::Header& h);
    // Decodes the entry's data into Emit; 0 or an error code.
    int Decode(const lha::Header& h);
    std::size_t Pull(std::uint8_t* buf, std::size_t max);

    std::unique_ptr<Decoders> dec_;
    // Input of the entry being decoded.
    std::int64_t readPos_ = 0;
    std::uint64_t remaining_ = 0;
    bool inputShort_ = false;
    // Output check of the entry being decoded.
    std::uint16_t crc16_ = 0;
    bool haveCrc_ = true;
    std::uint64_t produced_ = 0;
    std::uint64_t expected_ = 0;
};

}  // namespace kv
