// ZIP methods 12 (BZip2), 14 (LZMA), 93 (Zstandard) and 95 (XZ) through
// their libraries (libbz2, liblzma, libzstd), streaming in both directions
// with bounded memory.
//
// Decoding: Decode pulls compressed bytes, hands every decoded block to the
// sink and stops at the end of the stream. Results: kOk; kDecompress for
// invalid data (a method-14 header that is not one, a damaged stream);
// kUnexpectedEof when the input ends inside the stream; kOutOfMemory when a
// stream asks for more memory than kMemoryLimit (or the library cannot get
// it); kWrite when the sink refuses; kCancelled. Bytes after the end of the
// stream are left unread.
//
// Method 14 is an LZMA stream behind a 4-byte header (version, properties
// size 5) and the 5 property bytes; flag bit 1 says the stream ends with an
// end marker, otherwise it ends after the entry's uncompressed size. The
// dictionary is never made larger than the entry needs, whatever the
// properties ask for.
//
// Encoding: Encode reads the source through pull (0: its end), writes the
// compressed stream to the sink, and returns kOk, kWrite, kCancelled,
// kOutOfMemory or kDecompress for a library failure. Level 1 (fast) to 9
// (best) is mapped onto each library's own scale. Method 14 is written
// with the end marker (flag bit 1, see FlagsOf).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

namespace kv {

enum : std::uint16_t {
    kZipMethodBzip2 = 12,
    kZipMethodLzma = 14,
    kZipMethodZstd = 93,
    kZipMethodXz = 95,
};
inline constexpr std::uint16_t kZipFlagLzmaEos = 0x0002;

class TLibraryCodecs {
public:
    // The most any one stream may take for its tables and window (LZMA, XZ;
    // Zstandard's window stays within it and within 128 MiB).
    static constexpr std::uint64_t kMemoryLimit = 1024ull << 20;
    std::uint64_t MemoryLimit = kMemoryLimit;
    static constexpr std::size_t kInBlock = 256u << 10;
    static constexpr std::size_t kOutBlock = 1u << 20;

    TLibraryCodecs();
    ~TLibraryCodecs();
    TLibraryCodecs(const TLibraryCodecs&) = delete;
    TLibraryCodecs& operator=(const TLibraryCodecs&) = delete;

    static bool Handles(std::uint16_t method) {
        return method == kZipMethodBzip2 || method == kZipMethodLzma || method == kZipMethodZstd ||
               method == kZipMethodXz;
    }

    // unpackSize: the entry's size (the end of a method-14 stream without
    // end marker; the dictionary bound).
    int Decode(std::uint16_t method, std::uint16_t flags, const TPullFn& pull, const TSinkFn& sink,
               std::uint64_t unpackSize, const std::atomic<bool>* cancel = nullptr);

    int Encode(std::uint16_t method, int level, const TPullFn& pull, const TSinkFn& sink,
               const std::atomic<bool>* cancel = nullptr);
    // Flag bits an entry written with the method carries.
    static std::uint16_t FlagsOf(std::uint16_t method) { return method == kZipMethodLzma ? kZipFlagLzmaEos : 0; }
    // Version needed to extract, as other writers set it.
    static std::uint16_t VersionOf(std::uint16_t method);

private:
    int DecodeBzip2(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel);
    int DecodeLzma(bool endMarker, const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                   const std::atomic<bool>* cancel);
    int DecodeXz(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel);
    int DecodeZstd(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel);
    int EncodeBzip2(int level, const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel);
    int EncodeLzma(bool xz, int level, const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel);
    int EncodeZstd(int level, const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel);

    std::vector<std::uint8_t> in_, out_;
    struct Zstd;
    std::unique_ptr<Zstd> zstd_;
};

}  // namespace kv
