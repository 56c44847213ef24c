/*
 * Decodes raw Deflate and Deflate64 streams, and gzip files made of Deflate members, into a sink.
 * Output is built in one window buffer that holds kHistory bytes of match history plus a kChunk
 * work area. FlushOut hands new bytes to the sink, and MakeRoom slides the history to the front
 * when the work area fills. DecodeStream walks the blocks and hands each one to Stored or
 * DecodeHuffman, which uses either the fixed tables built in the constructor or tables from
 * ReadDynamicTables. Inflate and InflateGzip set the mode, sink and cancel flag that these members
 * share through fields.
 */
#include "formats/codec/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "formats/codec/huffman.h"

namespace kv {

using namespace codec;
using namespace huff;

namespace {

constexpr std::size_t kCap = TInflater::kHistory + TInflater::kChunk;
// A match of up to 258 bytes plus the 8-byte overshoot of the chunked copy
// fits behind the fast-path limit.
constexpr std::size_t kMaxFastMatch = 258;
constexpr std::size_t kSlack = kMaxFastMatch + 16;
constexpr std::size_t kFastLimit = kCap - kMaxFastMatch - 8;

constexpr unsigned kLitBits = 9, kDistBits = 6, kPreBits = 7;
// The fixed codes are at most 9 and 5 bits, so root tables of that width never link to sub-tables.
// Code-length codes are at most 7 bits, so the pre table is read with a single Peek.
constexpr unsigned kFixedLitBits = 9, kFixedDistBits = 5;
constexpr std::size_t kLitCap = TableCapacity(kLitBits, 288, 15);
constexpr std::size_t kDistCap = TableCapacity(kDistBits, 32, 15);
constexpr std::size_t kPreCap = TableCapacity(kPreBits, 19, 7);
constexpr std::size_t kFixedLitCap = TableCapacity(kFixedLitBits, 288, 9);
constexpr std::size_t kFixedDistCap = TableCapacity(kFixedDistBits, 32, 5);

// Each length symbol from 257 to 285 has a base and a count of extra bits; the value of the extra
// bits is added to the base.
constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance codes 30 and 31 are valid only in Deflate64; their Deflate entries are made invalid
// below.
constexpr std::uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::uint8_t kPreOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Symbol entries per mode: [0] Deflate, [1] Deflate64.
struct TSymbols {
    std::uint32_t lit[2][288];
    std::uint32_t dist[2][32];
    std::uint32_t pre[19];
    TSymbols() {
        for (int m = 0; m < 2; ++m) {
            for (unsigned s = 0; s < 256; ++s) lit[m][s] = Entry(s, kTagLiteral);
            lit[m][256] = Entry(0, kTagEnd);
            for (unsigned s = 257; s < 286; ++s) lit[m][s] = Entry(kLenBase[s - 257], kLenExtra[s - 257]);
            lit[m][286] = lit[m][287] = Entry(0, kTagInvalid);
            for (unsigned s = 0; s < 32; ++s) dist[m][s] = Entry(kDistBase[s], kDistExtra[s]);
        }
        // In Deflate64, symbol 285 is base 3 with 16 extra bits, so all ones give 3 + 65535 =
        // 65538, the longest match.
        lit[1][285] = Entry(3, 16);
        dist[0][30] = dist[0][31] = Entry(0, kTagInvalid);
        for (unsigned s = 0; s < 19; ++s) pre[s] = Entry(s, 0);
    }
};
const TSymbols& Symbols() {
    static const TSymbols s;
    return s;
}

// Works on the caller's local bit buffer, which must already hold enough bits. After a refill to
// 32 bits, a 15-bit code plus up to 16 extra bits still fits.
inline std::uint32_t Lookup(const std::uint32_t* t, unsigned mask, std::uint64_t& bb, unsigned& bc) {
    std::uint32_t e = t[bb & mask];
    if (e & (kTagLink << 8)) {
        bb >>= DropOf(e);
        bc -= DropOf(e);
        e = t[ValueOf(e) + (bb & ((1u << (TagOf(e) & 31)) - 1))];
    }
    bb >>= DropOf(e);
    bc -= DropOf(e);
    return e;
}

}  // namespace

// All tables share one allocation. The fixed tables are built once per mode because the Deflate
// and Deflate64 symbol entries differ; both fixed length sets fill their code space exactly.
TInflater::TInflater()
    : win_(new std::uint8_t[kCap + kSlack]),
      tables_(new std::uint32_t[kLitCap + kDistCap + kPreCap + 2 * (kFixedLitCap + kFixedDistCap)]) {
    litTable_ = tables_.get();
    distTable_ = litTable_ + kLitCap;
    preTable_ = distTable_ + kDistCap;
    std::uint32_t* p = preTable_ + kPreCap;
    std::uint8_t lens[288];
    for (int m = 0; m < 2; ++m) {
        fixedLit_[m] = p;
        p += kFixedLitCap;
        fixedDist_[m] = p;
        p += kFixedDistCap;
        std::fill(lens, lens + 144, 8);
        std::fill(lens + 144, lens + 256, 9);
        std::fill(lens + 256, lens + 280, 7);
        std::fill(lens + 280, lens + 288, 8);
        BuildTable(fixedLit_[m], kFixedLitBits, lens, 288, Symbols().lit[m]);
        std::fill(lens, lens + 32, 5);
        BuildTable(fixedDist_[m], kFixedDistBits, lens, 32, Symbols().dist[m]);
    }
}

TInflater::~TInflater() = default;

// A new stream starts with no history, so the dist > pos check stops a first match from reaching
// before position 0.
void TInflater::Reset() {
    pos_ = flushed_ = 0;
}

// For gzip, bytes enter the running CRC before they are delivered. Cancel is polled on every call,
// even with nothing pending, so every MakeRoom is a cancel point.
int TInflater::FlushOut() {
    if (pos_ > flushed_) {
        std::size_t n = pos_ - flushed_;
        if (gzip_) crc_ = static_cast<std::uint32_t>(crc32(crc_, win_.get() + flushed_, static_cast<uInt>(n)));
        if (!(*sink_)(win_.get() + flushed_, n)) return kWrite;
        totalOut_ += n;
        memberOut_ += n;
        flushed_ = pos_;
    }
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) return kCancelled;
    return kOk;
}

// Hands the pending output over and slides the last kHistory bytes to the
// front, so matches never wrap around the buffer.
int TInflater::MakeRoom() {
    if (int rc = FlushOut()) return rc;
    // Only the last kHistory bytes matter for later matches. FlushOut has just made flushed_ equal
    // to pos_, so both become kHistory and nothing is left pending.
    if (pos_ > kHistory) {
        std::memmove(win_.get(), win_.get() + pos_ - kHistory, kHistory);
        pos_ = flushed_ = kHistory;
    }
    return kOk;
}

// Deflate64 matches can be 65538 bytes long: copy them in pieces.
int TInflater::LongCopy(std::size_t length, std::size_t dist) {
    while (length > 0) {
        if (pos_ >= kCap) {
            if (int rc = MakeRoom()) return rc;
        }
        // Copies byte by byte because dist may be shorter than the match, which then repeats the
        // last dist bytes.
        std::size_t n = std::min(length, kCap - pos_);
        std::uint8_t* d = win_.get() + pos_;
        const std::uint8_t* s = d - dist;
        for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
        pos_ += n;
        length -= n;
    }
    return kOk;
}

int TInflater::Stored(TBitReader& br) {
    br.AlignToByte();
    std::uint32_t len = br.Get(16);
    std::uint32_t nlen = br.Get(16);
    if (br.Overrun()) return kUnexpectedEof;
    // NLEN must be the ones' complement of LEN: LEN 5 needs NLEN 0xFFFA.
    if (len != (~nlen & 0xFFFF)) return kBadBlock;
    while (len > 0) {
        if (pos_ >= kCap) {
            if (int rc = MakeRoom()) return rc;
        }
        std::size_t n = std::min<std::size_t>(len, kCap - pos_);
        std::size_t got = br.ReadBytes(win_.get() + pos_, n);
        pos_ += got;
        len -= static_cast<std::uint32_t>(got);
        if (got < n) return kUnexpectedEof;
    }
    return kOk;
}

int TInflater::ReadDynamicTables(TBitReader& br) {
    // These are 5 + 5 + 4 header bits; hclen is 4 to 19.
    br.Need(14);
    unsigned hlit = br.Get(5) + 257;
    unsigned hdist = br.Get(5) + 1;
    unsigned hclen = br.Get(4) + 4;
    // RFC 1951 allows 286 literal/length and 30 distance codes; Deflate64
    // adds distance codes 30 and 31.
    if (hlit > 286 || hdist > (d64_ ? 32u : 30u)) return kBadBlock;

    // Sized for 288 + 32, the most that hlit + hdist can reach. It first holds the 19 code-length
    // lengths, and any of them not listed stay 0.
    std::uint8_t lens[288 + 32] = {};
    for (unsigned i = 0; i < hclen; ++i) lens[kPreOrder[i]] = static_cast<std::uint8_t>(br.Get(3));
    TBuild b = BuildTable(preTable_, kPreBits, lens, 19, Symbols().pre);
    if (b == TBuild::OverSubscribed) return kBadHuffman;
    // The code-length code must be complete; a single-code or incomplete one gives kIncomplete.
    if (b != TBuild::Complete) return kIncomplete;

    const unsigned total = hlit + hdist;
    std::memset(lens, 0, sizeof lens);
    unsigned i = 0;
    while (i < total) {
        // At most 7 code bits plus the 7 extra bits of symbol 18.
        br.Need(7 + 7);
        std::uint32_t e = preTable_[br.Peek(kPreBits)];
        br.Drop(DropOf(e));
        unsigned sym = ValueOf(e);
        if (sym < 16) {
            lens[i++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        unsigned rep;
        std::uint8_t val = 0;
        // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18
        // writes 11 to 138. A run may cross from the literal lengths into the distance lengths,
        // which sit next to each other in lens, but it may not pass total.
        if (sym == 16) {
            if (i == 0) return kBadBlock;
            val = lens[i - 1];
            rep = 3 + br.Get(2);
        } else if (sym == 17) {
            rep = 3 + br.Get(3);
        } else {
            rep = 11 + br.Get(7);
        }
        if (i + rep > total) return kBadBlock;
        std::memset(lens + i, val, rep);
        i += rep;
    }
    if (br.Overrun()) return kUnexpectedEof;
    if (lens[256] == 0) return kBadBlock;  // the block could never end

    // The literal code may be a single short code but not otherwise incomplete. The distance code
    // is refused only when over-subscribed; its unused patterns decode as invalid and fail only if
    // a block uses them.
    b = BuildTable(litTable_, kLitBits, lens, hlit, Symbols().lit[d64_]);
    if (b == TBuild::OverSubscribed) return kBadHuffman;
    if (b == TBuild::Incomplete) return kIncomplete;
    b = BuildTable(distTable_, kDistBits, lens + hlit, hdist, Symbols().dist[d64_]);
    if (b == TBuild::OverSubscribed) return kBadHuffman;
    return kOk;
}

// The bit buffer, bit count, input pointer and window position live in locals for the loop and are
// written back at done on every exit.
int TInflater::DecodeHuffman(TBitReader& br, const std::uint32_t* lt, unsigned lb, const std::uint32_t* dt,
                             unsigned db) {
    const unsigned lmask = (1u << lb) - 1, dmask = (1u << db) - 1;
    std::uint64_t bb = br.bits_;
    unsigned bc = br.count_;
    const std::uint8_t* in = br.next_;
    const std::uint8_t* inEnd = br.end_;
    std::uint8_t* const win = win_.get();
    std::size_t pos = pos_;
    int rc = kOk;

// Fast refill: an unaligned 8-byte load is ORed in above the bc valid bits, and in advances by the
// whole bytes that fit. With bc 10 that is (63 - 10) >> 3 = 6 bytes, and bc | 56 = 58 = 10 + 48.
// The extra loaded bits are the real next input bits, so ORing them again later changes nothing.
#define KV_REFILL()                                      \
    do {                                                 \
        if (inEnd - in >= 8) {                           \
            std::uint64_t w_;                            \
            std::memcpy(&w_, in, 8);                     \
            bb |= w_ << bc;                              \
            in += (63 - bc) >> 3;                        \
            bc |= 56;                                    \
        } else {                                         \
            br.bits_ = bb, br.count_ = bc, br.next_ = in; \
            br.FillSlow();                               \
            bb = br.bits_, bc = br.count_, in = br.next_; \
            inEnd = br.end_;                             \
            if (br.Starved()) {                          \
                rc = kUnexpectedEof;                     \
                goto done;                               \
            }                                            \
        }                                                \
    } while (0)

    for (;;) {
        // Past kFastLimit, a match of up to 258 bytes could run off the work area, so room is made
        // first.
        if (pos > kFastLimit) {
            pos_ = pos;
            rc = MakeRoom();
            pos = pos_;
            if (rc) goto done;
        }
        if (bc < 32) KV_REFILL();
        std::uint32_t e = Lookup(lt, lmask, bb, bc);
        unsigned tag = TagOf(e);
        if (tag & kTagLiteral) {
            win[pos++] = static_cast<std::uint8_t>(ValueOf(e));
            continue;
        }
        // Lookup has already followed any link, so a tag of 0x40 or above here either ends the
        // block or is an invalid code.
        if (tag >= kTagEnd) {
            if (tag == kTagEnd) break;
            rc = kInvalidCode;
            goto done;
        }
        // Symbol 266 is base 13 with 1 extra bit, so an extra bit of 1 gives length 14.
        std::size_t length = ValueOf(e) + (bb & ((1u << tag) - 1));
        bb >>= tag;
        bc -= tag;

        // Up to 15 distance code bits plus 14 extra bits need the refill.
        if (bc < 32) KV_REFILL();
        e = Lookup(dt, dmask, bb, bc);
        tag = TagOf(e);
        if (tag >= kTagEnd) {
            rc = kInvalidCode;
            goto done;
        }
        std::size_t dist = ValueOf(e) + (bb & ((1u << tag) - 1));
        bb >>= tag;
        bc -= tag;
        // pos counts every byte in the window, history included, so a larger distance would read
        // before the buffer.
        if (dist > pos) {
            rc = kDecompress;
            goto done;
        }
        // Only Deflate64's symbol 285 can exceed 258. LongCopy keeps such matches within kCap,
        // making room as it goes.
        if (length > kMaxFastMatch) {
            pos_ = pos;
            rc = LongCopy(length, dist);
            pos = pos_;
            if (rc) goto done;
            continue;
        }
        std::uint8_t* d = win + pos;
        const std::uint8_t* s = d - dist;
        pos += length;
        // With dist of at least 8, each 8-byte source chunk lies wholly before its destination.
        // The last chunk may write up to 7 bytes past the match; kFastLimit keeps them in the
        // buffer, and later output overwrites them.
        if (dist >= 8) {
            std::uint8_t* end = d + length;
            do {
                std::memcpy(d, s, 8);
                d += 8;
                s += 8;
            } while (d < end);
        } else if (dist == 1) {
            std::memset(d, *s, length);
        } else {
            // Distances 2 to 7 go byte by byte so the overlap repeats the pattern: dist 3 over
            // "abc" with length 7 gives "abcabca".
            for (std::size_t k = 0; k < length; ++k) d[k] = s[k];
        }
    }
#undef KV_REFILL
done:
    br.bits_ = bb;
    br.count_ = bc;
    br.next_ = in;
    pos_ = pos;
    return rc;
}

// History and pos_ carry over between blocks, so a match may reach into earlier blocks. Block type
// 3 is refused.
int TInflater::DecodeStream(TBitReader& br) {
    bool last = false;
    while (!last) {
        if (br.Starved()) return kUnexpectedEof;
        if (cancel_ && cancel_->load(std::memory_order_relaxed)) return kCancelled;
        br.Need(3);
        last = br.Get(1) != 0;
        int rc;
        switch (br.Get(2)) {
            case 0:
                rc = Stored(br);
                break;
            case 1:
                rc = DecodeHuffman(br, fixedLit_[d64_], kFixedLitBits, fixedDist_[d64_], kFixedDistBits);
                break;
            case 2:
                rc = ReadDynamicTables(br);
                if (rc == kOk) rc = DecodeHuffman(br, litTable_, kLitBits, distTable_, kDistBits);
                break;
            default:
                rc = kBadBlock;
                break;
        }
        if (rc) return rc;
    }
    // An overrun means padding bits past the end of the input were used, so the stream was cut
    // short.
    return br.Overrun() ? kUnexpectedEof : kOk;
}

int TInflater::Inflate(TBitReader& in, bool deflate64, const TSinkFn& sink, const std::atomic<bool>* cancel) {
    Reset();
    d64_ = deflate64;
    gzip_ = false;
    sink_ = &sink;
    cancel_ = cancel;
    totalOut_ = 0;
    int rc = DecodeStream(in);
    // Garbage decoded from the zero padding after a truncated stream is
    // not delivered, and the fault is the truncation.
    if (rc != kOk && rc != kWrite && rc != kCancelled && in.Overrun()) rc = kUnexpectedEof;
    // After kWrite no further flush is tried. Otherwise a failed flush replaces the result only
    // when decoding returned kOk.
    if (rc != kWrite) {
        int frc = FlushOut();
        if (rc == kOk) rc = frc;
    }
    return rc;
}

namespace {

// Reads exactly n bytes, or reports false.
bool ReadExact(TBitReader& br, std::uint8_t* dst, std::size_t n) { return br.ReadBytes(dst, n) == n; }

bool SkipZeroTerminated(TBitReader& br) {
    std::uint8_t c;
    do {
        if (!ReadExact(br, &c, 1)) return false;
    } while (c != 0);
    return true;
}

}  // namespace

// Decodes members until the input stops looking like a gzip header. Each member gets fresh
// history, CRC and memberOut_, while totalOut_ counts over the whole file.
int TInflater::InflateGzip(TBitReader& in, const TSinkFn& sink, const std::atomic<bool>* cancel) {
    d64_ = false;
    gzip_ = true;
    sink_ = &sink;
    cancel_ = cancel;
    totalOut_ = 0;
    members_ = 0;
    for (;;) {
        std::uint8_t h[10];
        // Needs ID bytes 1F 8B, method 8 and the three reserved flag bits clear.
        if (!ReadExact(in, h, 10) || h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0)) {
            // Bytes after a complete member that do not start another one
            // (padding, junk) end the file.
            return members_ == 0 ? kBadHeader : kOk;
        }
        const std::uint8_t flags = h[3];
        if (flags & 0x04) {  // FEXTRA
            std::uint8_t x[2];
            if (!ReadExact(in, x, 2)) return kUnexpectedEof;
            std::size_t xlen = x[0] | (x[1] << 8);
            std::uint8_t skip[256];
            while (xlen) {
                std::size_t k = std::min<std::size_t>(xlen, sizeof skip);
                if (!ReadExact(in, skip, k)) return kUnexpectedEof;
                xlen -= k;
            }
        }
        if ((flags & 0x08) && !SkipZeroTerminated(in)) return kUnexpectedEof;  // FNAME
        if ((flags & 0x10) && !SkipZeroTerminated(in)) return kUnexpectedEof;  // FCOMMENT
        if (flags & 0x02) {                                                    // FHCRC
            std::uint8_t x[2];
            if (!ReadExact(in, x, 2)) return kUnexpectedEof;
        }

        Reset();
        crc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        memberOut_ = 0;
        int rc = DecodeStream(in);
        if (rc != kOk && rc != kWrite && rc != kCancelled && in.Overrun()) rc = kUnexpectedEof;
        if (rc != kWrite) {
            int frc = FlushOut();
            if (rc == kOk) rc = frc;
        }
        if (rc) return rc;

        // The trailer starts at a byte boundary and holds CRC-32 then ISIZE, both little-endian.
        in.AlignToByte();
        std::uint8_t t[8];
        if (!ReadExact(in, t, 8)) return kUnexpectedEof;
        // t[3] is widened to unsigned before the shift by 24, because a byte above 0x7F promoted
        // to int would overflow.
        std::uint32_t crc = t[0] | (t[1] << 8) | (t[2] << 16) | (std::uint32_t{t[3]} << 24);
        std::uint32_t isize = t[4] | (t[5] << 8) | (t[6] << 16) | (std::uint32_t{t[7]} << 24);
        ++members_;
        if (crc != crc_) return kCrc;
        // ISIZE is the size modulo 2^32: a member of 5 GiB records 1 GiB, and the cast matches
        // that.
        if (isize != static_cast<std::uint32_t>(memberOut_)) return kSizeDiffers;
        if (cancel_ && cancel_->load(std::memory_order_relaxed)) return kCancelled;
    }
}

// Builds a fresh inflater on each call. The sink appends every byte and never refuses, so kWrite
// cannot occur, and after a failure out holds whatever was delivered before it.
int InflateBuffer(const std::uint8_t* data, std::size_t size, bool deflate64, std::vector<std::uint8_t>& out) {
    TInflater inflater;
    TBitReader br;
    br.ResetMemory(data, size);
    out.clear();
    TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    };
    return inflater.Inflate(br, deflate64, sink);
}

}  // namespace kv
