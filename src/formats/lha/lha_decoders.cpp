/*
 * Decodes LHA-family compressed data: LZHUF (an LZ window whose literals and lengths use an
 * adaptive Huffman tree and whose positions use a fixed code) and the two LArc methods, Lzs and
 * the 4 KB variant. Each decoder reads through TMsbInput, which takes bits most significant first,
 * refills from the pull function and hands out counted zero bytes once the input is dry. Output
 * goes one byte at a time into TPieceOut, which passes 32 KB pieces to the sink and checks for
 * cancellation at each flush. Decode keeps its State between calls but resets it on each call, and
 * Finish turns the way the loop ended into a result code.
 */
#include "formats/lha/lha_decoders.h"

#include <cstring>
#include <vector>

namespace kv {

namespace {

constexpr std::size_t kInBuffer = 32768;
constexpr std::size_t kOutBuffer = 32768;
// Decoding stops once more than 16 zero bytes have been handed out past the end of input; Overrun
// then tells whether any of those bits were really used.
constexpr unsigned kMaxPadBytes = 16;

// MSB-first bits from a pull source; zero bytes past the end are counted.
class TMsbInput {
public:
    // The buffer is allocated once and kept; the bit state is cleared so a new run never sees bits
    // left over from the last one.
    void Reset(const TPullFn* pull) {
        if (buf_.empty()) buf_.resize(kInBuffer);
        pull_ = pull;
        next_ = end_ = nullptr;
        bits_ = 0;
        count_ = 0;
        pad_ = 0;
        dry_ = false;
    }
    // bits_ gains whole bytes until n bits are there, so at most 23 bits are pending. Example:
    // count_=3, n=8 reads one byte (count_=11), returns bits 10..3 and leaves count_=3.
    unsigned Bits(unsigned n) {  // n <= 16
        while (count_ < n) {
            bits_ = (bits_ << 8) | NextByte();
            count_ += 8;
        }
        count_ -= n;
        return static_cast<unsigned>((bits_ >> count_) & ((1u << n) - 1));
    }
    unsigned Bit() { return Bits(1); }
    // Bits past the end of the input were taken.
    bool Overrun() const { return pad_ * 8 > count_; }
    bool Starved() const { return pad_ > kMaxPadBytes; }

private:
    // Once pull answers 0, dry_ is set and pull is never called again; each later byte is a zero
    // counted in pad_.
    std::uint8_t NextByte() {
        if (next_ == end_) {
            if (!dry_) {
                const std::size_t n = (*pull_)(buf_.data(), buf_.size());
                if (n == 0) {
                    dry_ = true;
                } else {
                    next_ = buf_.data();
                    end_ = next_ + n;
                }
            }
            if (next_ == end_) {
                ++pad_;
                return 0;
            }
        }
        return *next_++;
    }

    std::vector<std::uint8_t> buf_;
    const TPullFn* pull_ = nullptr;
    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::uint32_t bits_ = 0;
    unsigned count_ = 0;
    unsigned pad_ = 0;
    bool dry_ = false;
};

// Collects output and hands it on in pieces.
class TPieceOut {
public:
    void Start(const TSinkFn* sink, const std::atomic<bool>* cancel) {
        if (buf_.empty()) buf_.resize(kOutBuffer);
        sink_ = sink;
        cancel_ = cancel;
        used_ = 0;
        rc_ = codec::kOk;
    }
    // A full buffer flushes at once, and false from the flush makes the caller stop decoding.
    bool Put(std::uint8_t b) {
        buf_[used_++] = b;
        return used_ < buf_.size() || Flush();
    }
    // After the first error rc_ stays set and later pieces are dropped without reaching the sink.
    // Cancellation is only seen at a flush, that is every 32 KB and at the end.
    bool Flush() {
        if (used_ && rc_ == codec::kOk && !(*sink_)(buf_.data(), used_)) rc_ = codec::kWrite;
        used_ = 0;
        if (rc_ == codec::kOk && cancel_ && cancel_->load(std::memory_order_relaxed)) rc_ = codec::kCancelled;
        return rc_ == codec::kOk;
    }
    int Error() const { return rc_; }

private:
    std::vector<std::uint8_t> buf_;
    const TSinkFn* sink_ = nullptr;
    const std::atomic<bool>* cancel_ = nullptr;
    std::size_t used_ = 0;
    int rc_ = codec::kOk;
};

// Ends a decoder run: flushes what was decoded and says how it ended.
int Finish(TPieceOut& out, const TMsbInput& in, bool complete) {
    const bool flushed = out.Flush();
    if (!flushed || out.Error() != codec::kOk) return out.Error();
    return complete && !in.Overrun() ? codec::kOk : codec::kUnexpectedEof;
}

}  // namespace

// --- LZHUF ----------------------------------------------------------------------

namespace {

// Symbols 0..255 are literals and 256..313 are match lengths 3..60 in a 4096-byte window. The tree
// has 627 nodes, the root is at 626, and it is rebuilt when the root count reaches 0x8000.
constexpr unsigned kN = 4096;
constexpr unsigned kF = 60;
constexpr unsigned kThreshold = 2;
constexpr unsigned kNChar = 256 - kThreshold + kF;  // 314
constexpr unsigned kT = kNChar * 2 - 1;             // 627 nodes
constexpr unsigned kR = kT - 1;                     // the root
constexpr unsigned kMaxFreq = 0x8000;

// The fixed code of the upper 6 position bits: 1 value of 3 bits, 3 of 4,
// 8 of 5, 12 of 6, 24 of 7 and 16 of 8, assigned in order. Indexed by the
// next 8 bits: the value and its code length.
struct TPositionCode {
    std::uint8_t value[256];
    std::uint8_t length[256];
    // Codes are assigned canonically: count up within a length and shift left when the length
    // grows. The counts fill all 256 entries (32+48+64+48+48+16) with 64 values. Example: the one
    // 3-bit code 000 fills entries 0..31 with value 0, then codes 0010..0100 fill entries 32..79
    // with values 1..3.
    TPositionCode() {
        static const unsigned kCounts[9] = {0, 0, 0, 1, 3, 8, 12, 24, 16};
        unsigned sym = 0, code = 0;
        for (unsigned len = 3; len <= 8; ++len) {
            for (unsigned k = 0; k < kCounts[len]; ++k, ++sym, ++code) {
                const unsigned from = code << (8 - len), span = 1u << (8 - len);
                for (unsigned i = 0; i < span; ++i) {
                    value[from + i] = static_cast<std::uint8_t>(sym);
                    length[from + i] = static_cast<std::uint8_t>(len);
                }
            }
            code <<= 1;
        }
    }
};

// Built once, on first use.
const TPositionCode& PositionCode() {
    static const TPositionCode code;
    return code;
}

}  // namespace

// A son at or above kT marks a leaf for symbol son-kT. Otherwise the node's children are son and
// son+1. prnt[kT+symbol] gives the symbol's leaf, and freq[kT] is a 0xFFFF sentinel that ends
// Update's search.
struct TLzhufDecoder::State {
    std::uint16_t freq[kT + 1];
    std::uint16_t prnt[kT + kNChar];
    std::uint16_t son[kT];
    std::uint8_t text[kN];
    TMsbInput in;
    TPieceOut out;

    // Every leaf starts with count 1, and node j pairs nodes i and i+1, so counts rise with the
    // index. prnt[kR]=0 is what ends Update's climb.
    void Start() {
        for (unsigned i = 0; i < kNChar; ++i) {
            freq[i] = 1;
            son[i] = static_cast<std::uint16_t>(i + kT);
            prnt[i + kT] = static_cast<std::uint16_t>(i);
        }
        for (unsigned i = 0, j = kNChar; j <= kR; i += 2, ++j) {
            freq[j] = static_cast<std::uint16_t>(freq[i] + freq[i + 1]);
            son[j] = static_cast<std::uint16_t>(i);
            prnt[i] = prnt[i + 1] = static_cast<std::uint16_t>(j);
        }
        freq[kT] = 0xFFFF;
        prnt[kR] = 0;
    }

    // Halves the leaf counts and rebuilds the tree by insertion.
    void Rebuild() {
        // Leaves are moved to the front with their counts halved and rounded up, so no count
        // becomes 0. Example: 3 becomes 2 and 1 stays 1.
        unsigned j = 0;
        for (unsigned i = 0; i < kT; ++i) {
            if (son[i] >= kT) {
                freq[j] = static_cast<std::uint16_t>((freq[i] + 1) / 2);
                son[j] = son[i];
                ++j;
            }
        }
        // Each new parent is inserted where its sum keeps freq ascending by index, which Update
        // relies on.
        for (unsigned i = 0, jj = kNChar; jj < kT; i += 2, ++jj) {
            const std::uint16_t f = static_cast<std::uint16_t>(freq[i] + freq[i + 1]);
            freq[jj] = f;
            unsigned k = jj - 1;
            while (f < freq[k]) --k;
            ++k;
            std::memmove(&freq[k + 1], &freq[k], (jj - k) * sizeof freq[0]);
            freq[k] = f;
            std::memmove(&son[k + 1], &son[k], (jj - k) * sizeof son[0]);
            son[k] = static_cast<std::uint16_t>(i);
        }
        // Parents are set again from the final son layout.
        for (unsigned i = 0; i < kT; ++i) {
            const unsigned k = son[i];
            if (k >= kT)
                prnt[k] = static_cast<std::uint16_t>(i);
            else
                prnt[k] = prnt[k + 1] = static_cast<std::uint16_t>(i);
        }
    }

    // The count of every node from the symbol's leaf to the root goes up by one. A node that now
    // outranks its right neighbour trades places with the last node of lower count, and both
    // subtrees are rehung. Example: counts 6,5,5,7 after an increment move the node two places
    // right.
    void Update(unsigned c) {
        if (freq[kR] == kMaxFreq) Rebuild();
        c = prnt[c + kT];
        do {
            const unsigned k = ++freq[c];
            unsigned l = c + 1;
            if (k > freq[l]) {
                while (k > freq[++l]) {
                }
                --l;
                freq[c] = freq[l];
                freq[l] = static_cast<std::uint16_t>(k);
                const unsigned i = son[c];
                prnt[i] = static_cast<std::uint16_t>(l);
                if (i < kT) prnt[i + 1] = static_cast<std::uint16_t>(l);
                const unsigned j = son[l];
                son[l] = static_cast<std::uint16_t>(i);
                prnt[j] = static_cast<std::uint16_t>(c);
                if (j < kT) prnt[j + 1] = static_cast<std::uint16_t>(c);
                son[c] = static_cast<std::uint16_t>(j);
                c = l;
            }
        } while ((c = prnt[c]) != 0);
    }

    // Each bit chooses son (0) or son+1 (1) until a leaf is reached. The model is updated after
    // every symbol, in the same order as the encoder.
    unsigned DecodeChar() {
        unsigned c = son[kR];
        while (c < kT) c = son[c + in.Bit()];
        c -= kT;
        Update(c);
        return c;
    }

    // The first byte selects the upper 6 bits. Its remaining 8-len bits plus len-2 new bits make
    // the lower 6. Example: len=3 leaves 5 bits and reads one more.
    unsigned DecodePosition() {
        const TPositionCode& pc = PositionCode();
        // Peek 8 bits through the code, then 6 plain bits.
        const unsigned first = in.Bits(8);
        const unsigned len = pc.length[first];
        unsigned v = first;
        for (unsigned k = len; k > 2; --k) v = (v << 1) | in.Bit();
        return (static_cast<unsigned>(pc.value[first]) << 6) | (v & 0x3F);
    }
};

TLzhufDecoder::TLzhufDecoder() = default;
TLzhufDecoder::~TLzhufDecoder() = default;

int TLzhufDecoder::Decode(const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                          const std::atomic<bool>* cancel) {
    if (!s_) s_ = std::make_unique<State>();
    State& s = *s_;
    s.Start();
    // The window starts as spaces with its last 60 bytes zero, and writing starts at 4036.
    std::memset(s.text, ' ', kN - kF);
    std::memset(s.text + (kN - kF), 0, kF);
    s.in.Reset(&pull);
    s.out.Start(&sink, cancel);
    unsigned r = kN - kF;
    std::uint64_t count = 0;
    while (count < unpackSize) {
        // Checked before each symbol, so a truncated input ends within about 16 bytes of padding.
        if (s.in.Starved()) break;
        const unsigned c = s.DecodeChar();
        if (c < 256) {
            if (!s.out.Put(static_cast<std::uint8_t>(c))) break;
            s.text[r++] = static_cast<std::uint8_t>(c);
            r &= kN - 1;
            ++count;
            continue;
        }
        // Position 0 means the byte just written. Copying one byte at a time lets a match overlap
        // its own output. Example: c=256 gives length 3 and c=313 gives length 60.
        const unsigned from = (r - s.DecodePosition() - 1) & (kN - 1);
        const unsigned len = c - 255 + kThreshold;
        bool ok = true;
        for (unsigned k = 0; k < len && count < unpackSize; ++k) {
            const std::uint8_t b = s.text[(from + k) & (kN - 1)];
            if (!(ok = s.out.Put(b))) break;
            s.text[r++] = b;
            r &= kN - 1;
            ++count;
        }
        if (!ok) break;
    }
    return Finish(s.out, s.in, count == unpackSize);
}

// --- LArc ------------------------------------------------------------------------

struct TLarcDecoder::State {
    std::uint8_t ring[4096];
    TMsbInput in;
    TPieceOut out;
};

TLarcDecoder::TLarcDecoder() = default;
TLarcDecoder::~TLarcDecoder() = default;

int TLarcDecoder::Decode(Kind kind, const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                         const std::atomic<bool>* cancel) {
    if (!s_) s_ = std::make_unique<State>();
    State& s = *s_;
    s.in.Reset(&pull);
    s.out.Start(&sink, cancel);
    std::uint64_t count = 0;
    unsigned mask, r;
    // Lzs uses a 2 KB window of spaces and starts writing 17 bytes before its end.
    if (kind == Kind::Lzs) {
        mask = 2047;
        std::memset(s.ring, ' ', 2048);
        r = 2048 - 17;
    } else {
        // The window LArc starts from: every byte value 13 times, the values
        // up and down, zeros, then spaces up to where writing starts.
        mask = 4095;
        // 3328 + 256 + 256 + 128 + 110 + 18 bytes fill exactly 4096, and writing starts on the
        // last 18 zeros.
        std::uint8_t* p = s.ring;
        for (unsigned v = 0; v < 256; ++v)
            for (unsigned k = 0; k < 13; ++k) *p++ = static_cast<std::uint8_t>(v);
        for (unsigned v = 0; v < 256; ++v) *p++ = static_cast<std::uint8_t>(v);
        for (unsigned v = 0; v < 256; ++v) *p++ = static_cast<std::uint8_t>(255 - v);
        std::memset(p, 0, 128);
        p += 128;
        std::memset(p, ' ', 110);
        p += 110;
        std::memset(p, 0, 18);
        r = 4096 - 18;
    }
    // The byte is stored and counted before the sink is asked, so a false answer only ends the
    // loop.
    auto put = [&](std::uint8_t b) {
        s.ring[r] = b;
        r = (r + 1) & mask;
        ++count;
        return s.out.Put(b);
    };
    bool ok = true;
    unsigned flags = 0;
    while (ok && count < unpackSize && !s.in.Starved()) {
        bool literal;
        if (kind == Kind::Lzs) {
            literal = s.in.Bit() != 0;
        } else {
            flags >>= 1;
            // A fresh flag byte is read when bit 8 runs out. With 0xFF00 above it, that happens
            // after 8 flags, taken least significant bit first. The starting value 0 forces the
            // first read.
            if (!(flags & 0x100)) flags = s.in.Bits(8) | 0xFF00;
            literal = flags & 1;
        }
        if (literal) {
            ok = put(static_cast<std::uint8_t>(s.in.Bits(8)));
            continue;
        }
        unsigned from, len;
        if (kind == Kind::Lzs) {
            // Lzs positions are absolute 11-bit ring offsets, and lengths run from 2 to 17.
            from = s.in.Bits(11);
            len = s.in.Bits(4) + 2;
        } else {
            const unsigned lo = s.in.Bits(8), hi = s.in.Bits(8);
            // A 12-bit absolute offset and a length of 3..18. Example: lo 0x34 and hi 0x12 give
            // offset 0x134 and length 5.
            from = lo | ((hi & 0xF0) << 4);
            len = (hi & 0x0F) + 3;
        }
        for (unsigned k = 0; ok && k < len && count < unpackSize; ++k) ok = put(s.ring[(from + k) & mask]);
    }
    return Finish(s.out, s.in, count == unpackSize);
}

}  // namespace kv
