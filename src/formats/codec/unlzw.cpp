#include "formats/codec/unlzw.h"

#include <cstring>

namespace kv {

using namespace codec;

namespace {

constexpr unsigned kInitBits = 9;
constexpr unsigned kMaxBits = 16;
constexpr std::uint32_t kClear = 256;
constexpr std::size_t kStack = 1u << 16;

}  // namespace

TUnLzw::TUnLzw()
    : prefix_(new std::uint16_t[1u << kMaxBits]),
      suffix_(new std::uint8_t[1u << kMaxBits]),
      stack_(new std::uint8_t[kStack + 1]) {}

TUnLzw::~TUnLzw() = default;

int TUnLzw::Decode(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel) {
    totalOut_ = 0;
    if (in_.size() < kInBlock + 8) in_.resize(kInBlock + 8);
    if (out_.size() < kOutBlock) out_.resize(kOutBlock);
    std::uint8_t* in = in_.data();
    std::size_t have = 0;        // bytes in the buffer
    std::uint64_t baseByte = 0;  // file offset of in[0]
    bool eof = false;

    // Makes the bytes holding bits [bit, bit + n) of the file available.
    auto ensure = [&](std::uint64_t bit, unsigned n) {
        const std::uint64_t endByte = (bit + n + 7) >> 3;
        while (baseByte + have < endByte && !eof) {
            const std::uint64_t keepFrom = bit >> 3;
            if (keepFrom > baseByte) {
                const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(keepFrom - baseByte, have));
                std::memmove(in, in + drop, have - drop);
                have -= drop;
                baseByte += drop;
            }
            const std::size_t n2 = pull(in + have, kInBlock - have);
            if (n2 == 0 || n2 > kInBlock - have)
                eof = true;
            else
                have += n2;
        }
        return baseByte + have >= endByte;
    };

    if (!ensure(0, 24)) return kBadHeader;
    if (in[0] != 0x1F || in[1] != 0x9D) return kBadHeader;
    const std::uint8_t flags = in[2];
    if (flags & 0x60) return kIncomplete;
    const unsigned maxBits = flags & 0x1F;
    // Below 9 bits no code could ever be written: no compressor makes that.
    if (maxBits > kMaxBits || maxBits < kInitBits) return kCorruptInput;
    const bool blockMode = flags & 0x80;
    const std::uint32_t maxMaxCode = 1u << maxBits;

    std::uint8_t* out = out_.data();
    std::size_t outFill = 0;
    auto flush = [&]() {
        if (outFill && !sink(out, outFill)) return false;
        totalOut_ += outFill;
        outFill = 0;
        return true;
    };

    unsigned nBits = kInitBits;
    // At the largest width the table may fill to its very end.
    auto widthMax = [&](unsigned bits) { return bits >= maxBits ? maxMaxCode : (1u << bits) - 1; };
    std::uint32_t maxCode = widthMax(nBits);
    std::uint32_t freeEnt = blockMode ? 257 : 256;
    std::uint64_t pos = 24;       // bit position of the next code
    std::uint64_t groupStart = 24;  // where the codes of this width began
    std::int32_t oldCode = -1;
    std::uint8_t finChar = 0;
    std::uint16_t* prefix = prefix_.get();
    std::uint8_t* suffix = suffix_.get();
    std::uint8_t* stackEnd = stack_.get() + kStack;
    unsigned sinceCheck = 0;

    // Skips the rest of the current group of eight codes.
    auto endGroup = [&]() {
        const std::uint64_t groupBits = std::uint64_t{nBits} * 8;
        const std::uint64_t used = pos - groupStart;
        pos = groupStart + (used + groupBits - 1) / groupBits * groupBits;
        groupStart = pos;
    };

    for (;;) {
        if (freeEnt > maxCode) {
            endGroup();
            ++nBits;
            maxCode = widthMax(nBits);
        }
        if (!ensure(pos, nBits)) break;  // the rest is padding
        const std::uint64_t rel = pos - baseByte * 8;
        const std::size_t byte = static_cast<std::size_t>(rel >> 3);
        std::uint32_t window = in[byte] | (std::uint32_t{in[byte + 1]} << 8) | (std::uint32_t{in[byte + 2]} << 16);
        std::uint32_t code = (window >> (rel & 7)) & ((1u << nBits) - 1);
        pos += nBits;

        if (oldCode == -1) {
            if (code >= 256) return kCorruptInput;
            finChar = static_cast<std::uint8_t>(code);
            oldCode = static_cast<std::int32_t>(code);
            out[outFill++] = finChar;
            if (outFill == kOutBlock && !flush()) return kWrite;
            continue;
        }
        if (code == kClear && blockMode) {
            freeEnt = 256;
            endGroup();
            nBits = kInitBits;
            maxCode = widthMax(nBits);
            continue;
        }
        const std::uint32_t inCode = code;
        std::uint8_t* sp = stackEnd;
        if (code >= freeEnt) {
            if (code > freeEnt) {
                flush();
                return kCorruptInput;
            }
            *--sp = finChar;  // the string just decoded plus its own first byte
            code = static_cast<std::uint32_t>(oldCode);
        }
        while (code >= 256) {
            if (sp == stack_.get()) {
                flush();
                return kCorruptInput;
            }
            *--sp = suffix[code];
            code = prefix[code];
        }
        finChar = static_cast<std::uint8_t>(code);
        *--sp = finChar;
        std::size_t len = static_cast<std::size_t>(stackEnd - sp);
        while (len > 0) {
            const std::size_t take = std::min(len, kOutBlock - outFill);
            std::memcpy(out + outFill, sp, take);
            outFill += take;
            sp += take;
            len -= take;
            if (outFill == kOutBlock && !flush()) return kWrite;
        }
        if (freeEnt < maxMaxCode) {
            prefix[freeEnt] = static_cast<std::uint16_t>(oldCode);
            suffix[freeEnt] = finChar;
            ++freeEnt;
        }
        oldCode = static_cast<std::int32_t>(inCode);
        if (++sinceCheck == 4096) {
            sinceCheck = 0;
            if (cancel && cancel->load(std::memory_order_relaxed)) return kCancelled;
        }
    }
    if (!flush()) return kWrite;
    if (cancel && cancel->load(std::memory_order_relaxed)) return kCancelled;
    return kOk;
}

}  // namespace kv
