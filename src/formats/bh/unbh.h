// TUnBh: the BH extraction body (BH, and BH behind a self-extractor stub).
//
// Two passes over one open archive: the scan walks every header and keeps
// the selected entries; the extraction then handles them in archive order.
// Methods: 0 copied, 1 and 3 through the shared LZH block decoder (8 KiB and
// 32 KiB windows), 2 and 8 raw inflate. Enciphered entries (the traditional
// ZIP cipher) are tested against their 12-byte cipher header before any
// output exists; archives older than version 3 start the data's key stream
// afresh from the password and keep stored data in clear. Every name goes
// through the output gate. The CRC-32 of what was written, and its length,
// are compared with the header.
//
// Errors (OnError):
//   25326  a method not listed above: the entry fails, the run goes on.
//   25245  a name of 256 bytes or more is left out by the scan; a name that
//          would leave the target folder fails its entry.
//   25176  a header cut off by the end of the file ends the scan (the
//          entries found before it are still extracted); an entry whose
//          data end early fails.
//   25114  bytes that are no header before the end of the file end the
//          scan likewise.
//   26517  a password refused (never shown); 26522 when none passed: the
//          entry fails without output.
//   25235  the output cannot be created; 25136 a short write.
//   25116, 25152, 25153  the data cannot be decoded (the entry fails).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/extract.h"

namespace kv {

namespace bh {
struct Header;
}
namespace zip {
class ZipCipher;
}

class TUnBh : public TUnBase {
public:
    TUnBh();
    ~TUnBh() override;

protected:
    void ExtractArchive() override;
    // The CRC-32 and the length of what was written against the header.
    bool CheckCRC(std::uint32_t storedCrc) override;

private:
    struct Decoders;
    void ProcessEntry(const bh::Header& h);
    // Decodes the entry's data (after its cipher header) into Emit; 0 or an
    // error code. keys: the entry's key stream, null when in clear.
    int Decode(const bh::Header& h, std::uint64_t packSize, zip::ZipCipher* keys);
    std::size_t Pull(std::uint8_t* buf, std::size_t max);

    std::unique_ptr<Decoders> dec_;
    std::int64_t readPos_ = 0;
    std::uint64_t remaining_ = 0;
    bool inputShort_ = false;
    zip::ZipCipher* pullKeys_ = nullptr;  // deciphers what Pull reads
    std::uint64_t expected_ = 0;
};

}  // namespace kv
