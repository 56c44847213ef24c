// TUnArc (ARC and PAK, also behind a self-extractor stub) and TUnZoo: the
// extraction bodies of the two families.
//
// Two passes over one open archive: the scan walks the headers and keeps
// the selected entries (folders are not entries: their names are part of
// the names inside them); the extraction then handles them in archive order
// under the names they were listed with. Every name goes through the output
// gate. The CRC-16 of the header is compared with the CRC-16 of what was
// produced, and an entry must come out exactly as long as its header says.
// ZOO's deleted entries (old versions) are neither listed nor extracted.
//
// Errors (OnError):
//   25114  a header that cannot be read ends the scan (25176 for one cut
//          off by the end of the file); the entries found before it are
//          still extracted. A ZOO file whose header offsets disagree
//          extracts nothing.
//   25326  a method nothing here decodes (ARC 10 and 11, PAK's "Crushed"
//          and "Distill", ZOO above 2): the entry is skipped, the run goes
//          on.
//   25245  a name that would leave the target folder (entry failed).
//   25235  the output cannot be created; 25136 a short write.
//   25152  a squeezed entry's tree is no tree; 25134 a method-8 entry not
//          packed with 12 bits; 25305 an LZW string longer than the stack;
//          25121 an LZW code past the table; 25176 data that end before
//          the entry's size (the file is cut short); ZOO method 2: the
//          block decoder's 25116/25152. Data that go on past the size are
//          cut there; the CRC decides.
//          Each fails the entry (OnEnd with CRC_PASS false; without OnEnd,
//          25151 for a plain CRC mismatch).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/extract.h"

namespace kv {

class TArcDecoder;
class TLzhDecoder;

class TUnArcZooBase : public TUnBase {
public:
    TUnArcZooBase();
    ~TUnArcZooBase() override;

protected:
    bool CheckCRC(std::uint32_t storedCrc) override;

    struct Item {
        std::int64_t DataPos = 0;
        std::uint32_t PackSize = 0;
        std::uint32_t UnpackSize = 0;
        std::uint16_t Crc = 0;
        int Method = 0;
    };
    // Extracts (or tests) one selected entry whose record and name were
    // filled; decode runs the entry's decoder and returns its result.
    void ExtractItem(const Item& it, const TEntryMeta& meta, bool decodable);
    // The entry's packed bytes, from DataPos for PackSize bytes.
    std::size_t Pull(std::uint8_t* buf, std::size_t max);
    // Decodes it into Emit; a codec result or E_UNSUPPORTEDMETHOD.
    virtual int Decode(const Item& it) = 0;

    std::unique_ptr<TArcDecoder> arc_;
    std::int64_t readPos_ = 0;
    std::uint64_t remaining_ = 0;
    bool inputShort_ = false;
    std::uint16_t crc16_ = 0;
    std::uint64_t produced_ = 0;
    std::uint64_t expected_ = 0;
};

class TUnArc : public TUnArcZooBase {
protected:
    void ExtractArchive() override;
    int Decode(const Item& it) override;
};

class TUnZoo : public TUnArcZooBase {
public:
    TUnZoo();
    ~TUnZoo() override;

protected:
    void ExtractArchive() override;
    int Decode(const Item& it) override;

private:
    std::unique_ptr<TLzhDecoder> lzh_;
};

}  // namespace kv
