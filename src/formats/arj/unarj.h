// TUnARJ: the ARJ extraction body (ARJ, and ARJ behind a self-extractor
// stub), volume sets included.
//
// Each volume is read in two passes: the scan walks its headers and keeps
// the selected entries, then they are extracted in archive order. When the
// volume's main header says the set goes on, the next volume is taken
// through the driver's next-volume step (OnNextVolume; x.arj, x.a01 ...)
// and read the same way. A file split over volumes is written into one
// output: the piece that continues it is appended (no second overwrite
// question), each piece checked against its own CRC-32 and size, and the
// file is kept only when every piece passed.
//
// Methods: 0 copied, 1 to 3 the shared LZH block decoder (CRC-32, 16 window
// bits, 5 position-count bits), 4 the fastest decoder. Garbled entries are
// deciphered with the password (Password, the Passwords found before, then
// OnGetPassword); garbling has no password check of its own, so a decoding
// failure or a wrong CRC means a wrong password: the password is cleared and
// asked for again, up to PasswordAttempts times (at most 10). After the last
// refusal the run stops asking and fails the remaining garbled entries.
// Every name goes through the output gate.
//
// Errors (OnError):
//   25114  a header that cannot be read (or a first header that is no main
//          header) ends the volume's scan; 25176 one cut off by the end of
//          the file. The entries found before it are still extracted.
//   25402  minimum version above 3; 25326 a method that is not known (the
//          entry is left out by the scan). 25327 a file type that is not
//          known.
//   25245  a name that would leave the target folder (entry failed).
//   25235  the output cannot be created; 25136 a short write.
//   25176  an entry's data end before its packed size (entry failed).
//   25116, 25152  the block decoder stopped on a bad block or table.
//   25270  "OnGetPassword" for a garbled entry with no password source;
//          26517 a refused password; 26522 the attempts are used up.
//   25270  "OnNextVolume" when the next volume is missing and nobody can be
//          asked; 25192 a missing piece of a split file (it fails).
//   26800  a piece continued from a volume before the one opened.
// A failed entry ends with OnEnd CRC_PASS false (without OnEnd, 25151 for a
// plain CRC mismatch).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/extract.h"
#include "engine/wildcard.h"

namespace kv {

namespace arj {
struct Header;
}

class TUnARJ : public TUnBase {
public:
    TUnARJ();
    ~TUnARJ() override;

protected:
    void ExtractArchive() override;
    // The piece just decoded: its CRC-32 and size against its header.
    bool CheckCRC(std::uint32_t storedCrc) override;

private:
    struct Decoders;
    struct Split;
    // The volume's headers, selected and checked; setGoesOn: its main
    // header says another volume follows. False after a header that could
    // not be read.
    bool Scan(const std::string& volume, std::int64_t start, int volumeIndex, std::vector<arj::Header>& list,
              bool& setGoesOn);
    void ProcessEntry(const arj::Header& h);
    void ContinueSplit(const arj::Header& h);
    // A split file that cannot be finished fails (reason and code reported
    // first unless code is 0).
    void FailSplit(const std::string& reason, int code);
    // Decodes the piece's data (into Emit when emit, else only counted and
    // checked); 0 or an error code. Sets piecePassed_.
    int DecodePiece(const arj::Header& h, const std::string& password, bool emit);
    // Garbled pieces: finds the password that decodes the piece (a first
    // piece may have its output opened again for each try). Returns 0 when
    // the piece passed, else an error code (already reported unless it is a
    // decoder's).
    int DecodeGarbled(const arj::Header& h, const TEntryMeta& meta, std::string& password, bool firstPiece);
    std::size_t Pull(std::uint8_t* buf, std::size_t max);
    // Reports a decoder's stop (not a cancel or a failed write).
    void ReportDecodeError(const std::string& name, int rc);

    std::unique_ptr<Decoders> dec_;
    std::unique_ptr<Split> split_;
    TEntrySelector selector_;
    std::string volume_;
    int attempts_ = 3;
    bool passwordFailed_ = false;
    // Input of the piece being decoded.
    std::int64_t readPos_ = 0;
    std::uint64_t remaining_ = 0;
    bool inputShort_ = false;
    // Check of the piece being decoded.
    std::uint32_t pieceCrc_ = 0;
    std::uint64_t produced_ = 0;
    std::uint64_t expected_ = 0;
    bool decodedWhole_ = false;
};

}  // namespace kv
