/*
 * Compresses input into a single GZIP member by deflating fixed-size pieces independently with
 * libdeflate on worker threads and splicing the outputs into one Deflate stream. A small Deflate
 * parser (Bits, Code, SkipCodes, ScanDeflateBlocks) finds each piece's last block so that its
 * final bit can be cleared and an empty stored block appended. Write gathers bytes into gather_,
 * and each full kChunk goes to Submit, which updates the CRC and queues a Job. Drain then sends
 * finished jobs to the sink in input order. Calls run Begin, then Write or Truncate, then Finish.
 * The caller thread and the workers share queue_, pending_ and stop_ under m_ and cv_.
 */
#include "formats/tar_gzip/gzip_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kv::gz {

// --- the block scan -------------------------------------------------------------

namespace {

// Reads bits least significant first, as Deflate stores them; pos_ counts bits from the start of
// the buffer.
class Bits {
public:
    Bits(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    // The next k (<= 25) bits without using them; bits past the end read 0.
    std::uint32_t Peek(unsigned k) const {
        const std::size_t byte = static_cast<std::size_t>(pos_ >> 3);
        std::uint64_t v = 0;
        if (byte + 8 <= n_) {
            std::memcpy(&v, p_ + byte, 8);
        } else {
            // Near the end, bytes are assembled one by one in little-endian order; bytes past n_
            // stay zero.
            for (std::size_t i = 0; i < 8 && byte + i < n_; ++i) v |= std::uint64_t{p_[byte + i]} << (8 * i);
        }
        // Shifts by the bit offset within the byte and masks k bits. For example, pos_ 13 and k 3
        // reads byte 1 shifted by 5, which gives stream bits 13 to 15.
        return static_cast<std::uint32_t>((v >> (pos_ & 7)) & ((std::uint64_t{1} << k) - 1));
    }
    std::uint32_t Get(unsigned k) {
        const std::uint32_t v = Peek(k);
        pos_ += k;
        return v;
    }
    void Skip(std::uint64_t k) { pos_ += k; }
    // Rounds up to a multiple of 8, for example 19 to 24, which is where a stored block's LEN
    // begins.
    void Align() { pos_ = (pos_ + 7) & ~std::uint64_t{7}; }
    // Being exactly at n_*8 is still valid; only a position beyond it means zero bits past the end
    // were consumed.
    bool Over() const { return pos_ > std::uint64_t{n_} * 8; }
    std::uint64_t Pos() const { return pos_; }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::uint64_t pos_ = 0;
};

// A canonical Huffman code: a table indexed by the next kFast bits for the
// short codes, and the canonical walk for the few longer ones (building a
// table of 2^15 entries for every block would cost more than the scan).
class Code {
public:
    static constexpr unsigned kFast = 10;

    // Rejects lengths above 15 and over-subscribed sets, accepts incomplete ones, and sorts
    // symbols by length into sorted_ and fills fast_. Length 0 marks an unused symbol, which is
    // why blCount[0] is cleared.
    bool Build(const std::uint8_t* lengths, unsigned count) {
        unsigned blCount[16] = {};
        maxLen_ = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (lengths[i] > 15) return false;
            ++blCount[lengths[i]];
            maxLen_ = std::max<unsigned>(maxLen_, lengths[i]);
        }
        blCount[0] = 0;
        // Kraft check: left doubles per length and loses each code used. Lengths {1,1} leave 0;
        // {1,1,1} give -1 and fail.
        int left = 1;
        for (unsigned len = 1; len <= 15; ++len) {
            left <<= 1;
            left -= static_cast<int>(blCount[len]);
            if (left < 0) return false;  // over-subscribed
        }
        // Symbols sorted by code length, as the canonical walk needs them.
        unsigned offs[16] = {};
        // offs[len] is where the symbols of that length start in sorted_.
        for (unsigned len = 1; len < 15; ++len) offs[len + 1] = offs[len] + blCount[len];
        for (unsigned len = 1; len <= 15; ++len) count_[len] = static_cast<std::uint16_t>(blCount[len]);
        for (unsigned sym = 0; sym < count; ++sym)
            if (lengths[sym]) sorted_[offs[lengths[sym]]++] = static_cast<std::uint16_t>(sym);
        // Each entry packs the symbol in the low 11 bits and the code length above them; 0xFFFF
        // means that no code of at most kFast bits starts with these bits.
        fast_.assign(std::size_t{1} << kFast, 0xFFFF);
        unsigned code = 0, index = 0;
        for (unsigned len = 1; len <= kFast && len <= maxLen_; ++len) {
            for (unsigned k = 0; k < blCount[len]; ++k, ++code, ++index) {
                unsigned rev = 0;
                // Codes are defined most significant bit first but read least significant first,
                // so the index is the reversed code. Every slot whose low len bits match gets
                // filled. For example, len 2 with code 01 fills slots 2, 6, 10 and so on.
                for (unsigned i = 0; i < len; ++i) rev |= ((code >> i) & 1) << (len - 1 - i);
                for (std::size_t e = rev; e < fast_.size(); e += std::size_t{1} << len)
                    fast_[e] = static_cast<std::uint16_t>(sorted_[index] | (len << 11));
            }
            // code is now the first canonical code of the next length.
            code <<= 1;
        }
        return true;
    }
    // Symbol, or -1 for a code the set leaves unused.
    int Decode(Bits& b) const {
        const std::uint16_t e = fast_[b.Peek(kFast)];
        if (e != 0xFFFF) {
            b.Skip(e >> 11);
            return e & 0x7FF;
        }
        // Longer than kFast bits: walk the canonical code bit by bit.
        const std::uint32_t bits = b.Peek(15);
        // first is the first code of the current length and index is where its symbols start in
        // sorted_; the code grows one stream bit at a time.
        int code = 0, first = 0, index = 0;
        for (unsigned len = 1; len <= maxLen_; ++len) {
            code |= (bits >> (len - 1)) & 1;
            const int n = count_[len];
            if (code - first < n) {
                b.Skip(len);
                return sorted_[index + code - first];
            }
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::vector<std::uint16_t> fast_;
    std::uint16_t count_[16] = {};
    // Room for 320 symbols; callers pass at most 288.
    std::uint16_t sorted_[320] = {};
    unsigned maxLen_ = 0;
};

// Extra bits per length symbol 257 to 285, indexed by symbol minus 257; 285 (length 258) has none.
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block stores the code-length code's lengths.
constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Walks one compressed block's symbols only to advance the bit position. Nothing is copied, so
// only bit counts matter: a literal continues, 256 ends the block, and a length skips its extra
// bits, a distance symbol and the distance's extra bits.
bool SkipCodes(Bits& b, const Code& lit, const Code& dist) {
    for (;;) {
        // Checked before every symbol, because bits past the end read as zeros and could otherwise
        // decode forever.
        if (b.Over()) return false;
        const int sym = lit.Decode(b);
        if (sym < 0) return false;
        if (sym < 256) continue;
        if (sym == 256) return true;
        // Symbols 286 and 287 exist in the fixed code but are not valid.
        if (sym > 285) return false;
        b.Skip(kLenExtra[sym - 257]);
        const int d = dist.Decode(b);
        if (d < 0 || d > 29) return false;
        b.Skip(kDistExtra[d]);
    }
}

}  // namespace

// Handles blocks from bit 0 until the final one, recording where that block starts; lit and dist
// are rebuilt for each Huffman block.
bool ScanDeflateBlocks(const std::uint8_t* p, std::size_t n, std::uint64_t& lastBlockBit, std::uint64_t& endBit) {
    Bits b(p, n);
    Code lit, dist;
    for (;;) {
        const std::uint64_t start = b.Pos();
        const bool final = b.Get(1);
        const unsigned type = b.Get(2);
        if (type == 0) {
            b.Align();
            const std::uint32_t len = b.Get(16), nlen = b.Get(16);
            // NLEN must be the complement of LEN; LEN 5 needs 0xFFFA.
            if ((len ^ 0xFFFF) != nlen) return false;
            b.Skip(std::uint64_t{len} * 8);
        } else if (type == 1) {
            // The fixed code: literals 0 to 143 get 8 bits, 144 to 255 get 9, 256 to 279 get 7,
            // 280 to 287 get 8, and every distance gets 5.
            std::uint8_t l[288], d[30];
            std::memset(l, 8, 144);
            std::memset(l + 144, 9, 112);
            std::memset(l + 256, 7, 24);
            std::memset(l + 280, 8, 8);
            std::memset(d, 5, 30);
            if (!lit.Build(l, 288) || !dist.Build(d, 30) || !SkipCodes(b, lit, dist)) return false;
        } else if (type == 2) {
            // The stored counts are offsets, so a field of 29 gives hlit 286.
            const unsigned hlit = b.Get(5) + 257, hdist = b.Get(5) + 1, hclen = b.Get(4) + 4;
            std::uint8_t cl[19] = {};
            for (unsigned i = 0; i < hclen; ++i) cl[kOrder[i]] = static_cast<std::uint8_t>(b.Get(3));
            Code pre;
            if (!pre.Build(cl, 19)) return false;
            std::uint8_t lens[320] = {};
            unsigned i = 0;
            // Literal and distance lengths form one sequence, so a repeat may run from one into
            // the other.
            while (i < hlit + hdist) {
                if (b.Over()) return false;
                const int sym = pre.Decode(b);
                if (sym < 0) return false;
                if (sym < 16) {
                    lens[i++] = static_cast<std::uint8_t>(sym);
                    continue;
                }
                unsigned repeat;
                std::uint8_t value = 0;
                if (sym == 16) {
                    // Symbol 16 repeats the previous length 3 to 6 times; 17 gives 3 to 10 zeros
                    // and 18 gives 11 to 138 zeros.
                    if (i == 0) return false;
                    value = lens[i - 1];
                    repeat = 3 + b.Get(2);
                } else if (sym == 17) {
                    repeat = 3 + b.Get(3);
                } else {
                    repeat = 11 + b.Get(7);
                }
                if (i + repeat > hlit + hdist) return false;
                while (repeat--) lens[i++] = value;
            }
            if (!lit.Build(lens, hlit) || !dist.Build(lens + hlit, hdist) || !SkipCodes(b, lit, dist)) return false;
        } else {
            return false;
        }
        if (b.Over()) return false;
        // endBit follows the final block's end code; any bits after it are not examined.
        if (final) {
            lastBlockBit = start;
            endBit = b.Pos();
            return true;
        }
    }
}

// --- the writer -----------------------------------------------------------------

struct TGzipWriter::Job {
    // in holds the piece's input, out holds its Deflate output, final keeps the stream's final
    // bit, done is set under m_ (or directly in Submit), and failed makes Drain throw.
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
    bool final = false;
    bool done = false;
    bool failed = false;
};

// Levels clamp to 0..12. With threads 0 the count is hardware_concurrency clamped to 1..8, and a
// reported 0 becomes 1. Workers start only at the first multi-piece Submit.
TGzipWriter::TGzipWriter(Sink sink, int level, unsigned threads)
    : sink_(std::move(sink)), level_(std::clamp(level, 0, 12)) {
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    threads_ = threads;
    gather_.reserve(kChunk);
}

// Work returns as soon as it sees stop_, even with jobs still queued, then each thread is joined.
TGzipWriter::~TGzipWriter() {
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
}

// Writes the fixed 10-byte header (magic, method 8, FNAME flag when a name is given, MTIME
// little-endian, XFL, OS), then the name with its NUL. It goes straight to the sink, so it must
// come before any piece is drained.
void TGzipWriter::Begin(const TGzipHeader& h) {
    std::uint8_t hdr[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, h.os};
    if (!h.name.empty()) hdr[3] = 0x08;
    hdr[4] = static_cast<std::uint8_t>(h.mtime);
    hdr[5] = static_cast<std::uint8_t>(h.mtime >> 8);
    hdr[6] = static_cast<std::uint8_t>(h.mtime >> 16);
    hdr[7] = static_cast<std::uint8_t>(h.mtime >> 24);
    // XFL is 2 for levels 8 and above and 4 for levels 1 and 2; levels 0 and 3 to 7 give 0.
    hdr[8] = level_ >= 8 ? 2 : (level_ <= 2 && level_ > 0 ? 4 : 0);
    sink_(hdr, sizeof hdr);
    out_ += sizeof hdr;
    if (!h.name.empty()) {
        sink_(reinterpret_cast<const std::uint8_t*>(h.name.c_str()), h.name.size() + 1);
        out_ += h.name.size() + 1;
    }
}

void TGzipWriter::Compress(Job& job, int level) {
    // One compressor per thread, kept for the next piece.
    struct Cached {
        libdeflate_compressor* c = nullptr;
        int level = -1;
        ~Cached() {
            if (c) libdeflate_free_compressor(c);
        }
    };
    // Compress runs on the workers and, for a single piece, on the caller thread; each thread
    // keeps its own compressor and replaces it when the level differs.
    thread_local Cached cached;
    if (cached.level != level) {
        if (cached.c) libdeflate_free_compressor(cached.c);
        cached.c = libdeflate_alloc_compressor(level);
        cached.level = cached.c ? level : -1;
    }
    libdeflate_compressor* c = cached.c;
    if (!c) {
        job.failed = true;
        return;
    }
    const std::size_t bound = libdeflate_deflate_compress_bound(c, job.in.size()) + 16;
    job.out.resize(bound);
    std::size_t n = libdeflate_deflate_compress(c, job.in.data(), job.in.size(), job.out.data(), bound);
    // libdeflate returns 0 when the output did not fit in bound.
    if (n == 0) {
        job.failed = true;
        return;
    }
    job.out.resize(n);
    if (job.final) return;
    // Not the end of the stream: the last block is not final, and an empty
    // stored block brings the next piece back to a byte boundary.
    std::uint64_t last = 0, end = 0;
    // The last block must end in the last output byte, so only padding bits follow endBit.
    if (!ScanDeflateBlocks(job.out.data(), job.out.size(), last, end) || (end + 7) / 8 != job.out.size()) {
        job.failed = true;
        return;
    }
    // BFINAL is the first bit of the block header, at bit last.
    job.out[static_cast<std::size_t>(last >> 3)] &= static_cast<std::uint8_t>(~(1u << (last & 7)));
    // spare is the unused high bits of the last byte: endBit 1003 leaves 5. The empty stored
    // block's three header bits are zeros and reuse those padding bits, which relies on them being
    // zero. With fewer than 3 spare bits, a zero byte is added; the block then pads to a byte
    // boundary.
    const unsigned spare = static_cast<unsigned>((8 - end % 8) % 8);
    if (spare < 3) job.out.push_back(0);
    // LEN 0 and NLEN 0xFFFF, little-endian.
    const std::uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
    job.out.insert(job.out.end(), marker, marker + 4);
}

// Compresses outside the lock so that the workers run in parallel; the input is freed once done
// and notify_all wakes Drain.
void TGzipWriter::Work() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lk(m_);
            cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            job = queue_.front();
            queue_.pop_front();
        }
        Compress(*job, level_);
        {
            std::lock_guard<std::mutex> lk(m_);
            job->done = true;
            job->in.clear();
            job->in.shrink_to_fit();
        }
        cv_.notify_all();
    }
}

void TGzipWriter::Submit(bool final) {
    // The CRC is taken on the caller thread in input order, before the bytes leave gather_.
    crc_ = libdeflate_crc32(crc_, gather_.data(), gather_.size());
    auto job = std::make_shared<Job>();
    job->in.swap(gather_);
    job->final = final;
    // gather_ now starts at input offset in_, which Truncate checks against.
    gatherStart_ = in_;
    gather_.clear();
    if (!final) gather_.reserve(kChunk);
    // The whole input is one piece (including empty input at Finish), so it is compressed inline
    // with no threads.
    if (final && pending_.empty()) {
        // Everything in one piece: no thread needed.
        Compress(*job, level_);
        job->done = true;
        pending_.push_back(job);
        Drain(true);
        return;
    }
    if (workers_.empty())
        for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    {
        std::lock_guard<std::mutex> lk(m_);
        queue_.push_back(job);
        pending_.push_back(job);
    }
    cv_.notify_all();
    Drain(final);
}

// Writes the finished pieces at the front; waits while too many are in
// flight (or for all of them).
void TGzipWriter::Drain(bool all) {
    for (;;) {
        std::shared_ptr<Job> front;
        {
            std::unique_lock<std::mutex> lk(m_);
            if (pending_.empty()) return;
            // Blocks when all pieces are wanted or more than 2*threads_ are pending (a ninth with
            // 4 threads); otherwise it writes finished front pieces only.
            const bool mustWait = all || pending_.size() > 2 * threads_;
            if (mustWait)
                cv_.wait(lk, [this] { return pending_.front()->done; });
            else if (!pending_.front()->done)
                return;
            front = pending_.front();
            pending_.pop_front();
        }
        // A failed piece reaches the caller of Write or Finish as std::bad_alloc.
        if (front->failed) throw std::bad_alloc();
        sink_(front->out.data(), front->out.size());
        out_ += front->out.size();
    }
}

// Fills gather_ up to kChunk and submits each full piece. With an empty gather_, 5 MiB submits two
// 2 MiB pieces and leaves 1 MiB gathering.
void TGzipWriter::Write(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const std::size_t take = std::min(n, kChunk - gather_.size());
        gather_.insert(gather_.end(), data, data + take);
        in_ += take;
        data += take;
        n -= take;
        if (gather_.size() == kChunk) Submit(false);
    }
}

// Works only within gather_, whose bytes are not yet in the CRC, so dropped bytes never count.
bool TGzipWriter::Truncate(std::uint64_t pos) {
    if (pos < gatherStart_ || pos > in_) return false;
    gather_.resize(static_cast<std::size_t>(pos - gatherStart_));
    in_ = pos;
    return true;
}

// The trailer is the CRC-32 and the low 32 bits of in_, both little-endian; a second call does
// nothing.
void TGzipWriter::Finish() {
    if (finished_) return;
    Submit(true);
    std::uint8_t t[8];
    for (int i = 0; i < 4; ++i) {
        t[i] = static_cast<std::uint8_t>(crc_ >> (8 * i));
        t[4 + i] = static_cast<std::uint8_t>(in_ >> (8 * i));
    }
    sink_(t, 8);
    out_ += 8;
    finished_ = true;
}

}  // namespace kv::gz
