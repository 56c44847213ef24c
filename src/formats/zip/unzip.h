// TUnZip: the ZIP-family extraction body (ZIP, ZIP behind a stub, split
// ZIP volumes, JAR).
//
// A run selects entries from the archive's catalog (zip_catalog.h: the
// central directory, damaged records passed over and lost entries read from
// their local headers; or, for an archive without a directory, the local
// headers after OnCorruptZipHeader), corrects a wrong local-header offset
// once (or finds the header where no record points), refuses entries whose
// data overlaps another's (25114), and then extracts the selection in archive
// order: password search for traditionally encrypted entries, decoding by
// method (0 stored, 1 shrunk, 2-5 reduced, 6 imploded, 8 deflated, 9
// Deflate64, 12 BZip2, 14 LZMA, 93 Zstandard, 95 XZ; anything else 25326,
// before any output), the size check (data that gives more or fewer bytes
// than the entry says fails with 25193) and the CRC check against the
// central record.
// AES entries (zip_aes.h) go through the same password search as the
// traditional cipher, tested against their verifier (a wrong password is
// 26517); their data count as good only once the authentication code after
// them matches (otherwise 25151, "damaged"), and AE-2 entries, which carry
// no CRC, are judged by that code alone. Strong-encryption entries are not
// decrypted: they fail (OnEnd false) without a password prompt. Split sets (atZipMV, .z01 .. volumes)
// are followed through OnNextVolume. Spanned removable-disk sets (atZipDS)
// are not supported here (25244).
//
// Symbolic-link entries (Unix mode in the external attributes) become links
// only when extracting to files and only when the link stays inside the
// target folder; others are refused with 25245 (see pathgate.h).
//
// Decoders, buffers and tables live as long as the component and are reused
// for every entry and run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/extract.h"
#include "formats/zip/zip_aes.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_directory.h"

namespace kv {

class TUnZip : public TUnBase {
public:
    TUnZip();
    ~TUnZip() override;

    int ZipCmntBufSize() const { return cmntBufSize_; }
    void SetZipCmntBufSize(int v) { cmntBufSize_ = v < 2000 ? 2000 : (v > 32767 ? 32767 : v); }

protected:
    void ExtractArchive() override;

private:
    struct Selected {
        zip::DirEntry entry;
        std::string name;            // as shown, "/" separators
        std::int64_t dataStart = -1;  // known after the local header was read
        std::int64_t localPos = 0;
        bool badLocal = false;        // no local header where the directory says
        int refusal = 0;              // refused before decoding (code), and why
        std::string refusalText;
        int aheadSlot = -1;           // its AES keys derived ahead (KeysAhead)
    };
    struct Decoders;
    // Keys of AES entries derived for the run's password on another
    // thread, ahead of their turn: for small entries the derivation is most
    // of the work, and it does not depend on the entries before.
    struct KeysAhead;
    void StartKeysAhead(std::vector<Selected>& list);

    bool SelectCentral(std::vector<Selected>& list);
    bool SelectLocal(std::vector<Selected>& list);
    bool ReadLocal(Selected& s, bool allowCorrection, bool first);
    // An entry that cannot be reached is a failed entry, not a missing one.
    void FailUnreachable(const Selected& s);
    bool GoToVolume(int volume);
    void ProcessEntry(Selected& s);
    // Decodes the entry's data (method: the one inside any AES layer) into
    // Emit; returns 0 or an error code.
    int Decode(Selected& s, std::uint64_t packSize, zip::ZipCipher* keys, std::uint16_t method);
    // Decode, then for an AES entry the rest of its data and its
    // authentication code; a code that does not match is reported here and
    // gives kCrc with authReported_ set.
    int DecodeEntry(Selected& s, std::uint64_t packSize, zip::ZipCipher* keys, std::uint16_t method);
    std::size_t Pull(std::uint8_t* buf, std::size_t max);
    // Reads up to n bytes of the open volume at pos through the read window;
    // returns fewer at its end. Throws EStreamError on an I/O error.
    std::size_t ReadAt(std::int64_t pos, std::uint8_t* dst, std::size_t n);
    void DropWindow() {
        winLen_ = 0;
        volSize_ = -1;
    }

    int cmntBufSize_ = 32000;
    std::int64_t correction_ = 0;
    bool correctionTried_ = false;
    int diskCount_ = 1;

    // Local headers and small entries lie back to back: one large read
    // serves many of them (the archive is read in a forward pass).
    std::int64_t winStart_ = 0;
    std::size_t winLen_ = 0;
    std::int64_t volSize_ = -1;  // size of the open volume, once asked

    // Input state of the entry being decoded.
    std::int64_t readPos_ = 0;
    std::uint64_t remaining_ = 0;
    zip::ZipCipher* keys_ = nullptr;
    zip::AesCipher* aes_ = nullptr;
    bool inputFailed_ = false;
    bool authReported_ = false;

    std::unique_ptr<Decoders> dec_;
    std::unique_ptr<KeysAhead> ahead_;
    // The entries of the run's archive (zip_catalog.h), while it runs.
    std::unique_ptr<zip::Catalog> catalog_;
};

// JAR archives: a ZIP with a different name.
class TUnJar : public TUnZip {};

}  // namespace kv
