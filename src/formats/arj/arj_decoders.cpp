/*
 * Decodes ARJ method 4 and applies the garbling XOR. TArjFastestDecoder::Decode pulls packed bytes
 * through a 64 KiB input buffer into a 64-bit MSB-first bit register, writes literals and matches
 * into a 64 KiB ring, and hands the ring to the sink each time it fills and once at the end,
 * keeping the CRC-32 and byte count that Crc and TotalOut report. The ring is zeroed on every
 * call, so matches reaching before the start read zeros. TArjGarble holds the password bytes plus
 * the modifier and its place in them, so successive Apply calls continue one key stream.
 */
#include "formats/arj/arj_decoders.h"

#include <libdeflate.h>

#include <cstring>

#include "formats/codec/codec_errors.h"

namespace kv {

namespace {

constexpr std::size_t kRing = 65536;
constexpr std::size_t kInBuffer = 65536;
// Zero bytes invented past the input before the stream counts as cut off:
// the bit buffer reads up to 8 bytes ahead of the last symbol.
constexpr unsigned kMaxPadBytes = 16;

// Byte-swapped so the first byte in the stream lands in the top bits, where the register keeps its
// valid bits.
std::uint64_t LoadBigEndian64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

}  // namespace

TArjFastestDecoder::TArjFastestDecoder() = default;
TArjFastestDecoder::~TArjFastestDecoder() = default;

int TArjFastestDecoder::Decode(const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                               const std::atomic<bool>* cancel) {
    crc_ = 0;
    total_ = 0;
    // Buffers are sized once per object; the ring is cleared on every call.
    if (ring_.size() != kRing) ring_.resize(kRing);
    if (in_.size() != kInBuffer) in_.resize(kInBuffer);
    std::memset(ring_.data(), 0, kRing);
    std::uint8_t* const ring = ring_.data();

    // Bit register: the valid bits at the top.
    std::uint64_t bb = 0;
    // bc counts the valid bits at the top of bb; pad counts zero bytes supplied after the input
    // ran out; dry stops pull from being called again once it returned 0.
    unsigned bc = 0;
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    unsigned pad = 0;
    bool dry = false;

    auto refill = [&]() {
        // Fast path: whole bytes that fit below the valid bits are taken, leaving bc between 56
        // and 63, which equals bc | 56; with bc 10, six bytes are taken and bc becomes 58.
        if (end - next >= 8) {
            bb |= LoadBigEndian64(next) >> bc;
            next += (63 - bc) >> 3;
            bc |= 56;
            return;
        }
        while (bc <= 56) {
            if (next == end && !dry) {
                const std::size_t n = pull(in_.data(), in_.size());
                if (n == 0) {
                    dry = true;
                } else {
                    next = in_.data();
                    end = next + n;
                    if (n >= 8) {
                        bb |= LoadBigEndian64(next) >> bc;
                        next += (63 - bc) >> 3;
                        bc |= 56;
                        return;
                    }
                }
            }
            if (next < end) {
                bb |= std::uint64_t{*next++} << (56 - bc);
            } else {
                // Past the end zero bits stand in, so a symbol near the end can still be read; pad
                // decides later whether they were used.
                ++pad;  // zero bits
            }
            bc += 8;
        }
    };

    std::size_t wp = 0;
    std::uint64_t left = unpackSize;
    // The CRC and count are updated before the sink is called, so they include a block the sink
    // refused; cancellation is seen only at a flush, about every 64 KiB.
    auto flush = [&](std::size_t n) -> int {
        if (n == 0) return codec::kOk;
        crc_ = static_cast<std::uint32_t>(libdeflate_crc32(crc_, ring, n));
        total_ += n;
        if (!sink(ring, n)) return codec::kWrite;
        if (cancel && cancel->load(std::memory_order_relaxed)) return codec::kCancelled;
        return codec::kOk;
    };

    int rc = codec::kOk;
    while (left > 0) {
        // A symbol takes at most 7 + 7 + 4 + 13 bits.
        if (bc < 32) {
            refill();
            if (pad > kMaxPadBytes) {
                rc = codec::kUnexpectedEof;
                break;
            }
        }
        // Counts the leading one-bits through the complement; the | 1 keeps the argument nonzero
        // when all 64 bits are ones, where the count would be undefined.
        unsigned ones = static_cast<unsigned>(__builtin_clzll(~bb | 1));
        if (ones > 7) ones = 7;
        const unsigned lenBits = ones + (ones < 7);
        bb <<= lenBits;
        bc -= lenBits;
        if (ones == 0) {
            ring[wp++] = static_cast<std::uint8_t>(bb >> 56);
            bb <<= 8;
            bc -= 8;
            --left;
            if (wp == kRing) {
                if ((rc = flush(wp)) != codec::kOk) break;
                wp = 0;
            }
            continue;
        }
        // Example: bits 110 then 01 give two one-bits and the number 1, so 3 + 1 = 4 and a match
        // of 6 bytes.
        std::size_t len = ((std::size_t{1} << ones) - 1) + static_cast<std::size_t>(bb >> (64 - ones)) + 2;
        bb <<= ones;
        bc -= ones;

        unsigned far = static_cast<unsigned>(__builtin_clzll(~bb | 1));
        if (far > 4) far = 4;
        const unsigned farBits = far + (far < 4);
        bb <<= farBits;
        bc -= farBits;
        const unsigned width = 9 + far;
        // Example: far 1 reads a 10-bit number d, giving a distance of 512 + d + 1.
        const std::size_t dist = 512 * ((std::size_t{1} << far) - 1) + static_cast<std::size_t>(bb >> (64 - width)) + 1;
        bb <<= width;
        bc -= width;

        if (len > left) len = static_cast<std::size_t>(left);
        left -= len;
        // A distance larger than the write position wraps to the ring's end, which holds either
        // earlier output or zeros.
        std::size_t from = wp >= dist ? wp - dist : wp + kRing - dist;
        // Straight copy when neither source nor destination wraps; the strict bound keeps wp below
        // kRing, so no flush is due after it.
        if (from + len <= kRing && wp + len < kRing) {
            std::uint8_t* d = ring + wp;
            const std::uint8_t* f = ring + from;
            if (dist >= len) {
                std::memcpy(d, f, len);
            } else {
                // Overlap repeats what was just written, as it must.
                for (std::size_t k = 0; k < len; ++k) d[k] = f[k];
            }
            wp += len;
            continue;
        }
        // Byte by byte when either end wraps, flushing each time the ring fills.
        for (std::size_t k = 0; k < len; ++k) {
            ring[wp++] = ring[from++];
            if (from == kRing) from = 0;
            if (wp == kRing) {
                if ((rc = flush(wp)) != codec::kOk) break;
                wp = 0;
            }
        }
        if (rc != codec::kOk) break;
    }
    // After a cut-off stream the bytes decoded so far still go to the sink; after a refused write
    // or a cancel nothing more is sent.
    if (rc == codec::kOk || rc == codec::kUnexpectedEof) {
        const int f = flush(wp);
        if (rc == codec::kOk) rc = f;
    }
    // Bits taken beyond the real input: the stream was cut off.
    if (rc == codec::kOk && pad * 8 > bc) rc = codec::kUnexpectedEof;
    return rc;
}

TArjGarble::TArjGarble(std::string_view password, std::uint8_t modifier) {
    key_.reserve(password.size());
    // The byte sum wraps modulo 256.
    for (char c : password) key_.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) + modifier));
}

void TArjGarble::Apply(std::uint8_t* data, std::size_t n) {
    // With an empty password the data pass unchanged.
    if (key_.empty()) return;
    const std::size_t k = key_.size();
    std::size_t at = at_;
    for (std::size_t i = 0; i < n; ++i) {
        data[i] ^= key_[at];
        if (++at == k) at = 0;
    }
    at_ = at;
}

}  // namespace kv
