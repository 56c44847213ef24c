/*
 * Finds the final block of a raw Deflate stream and reruns libdeflate's output so that separately
 * compressed pieces can be concatenated, and runs the ZIP writer's compression jobs on worker
 * threads. FindLastBlock decodes block headers and Huffman tables with TBits and the shape tables,
 * skipping symbols without producing output. Continue then clears that block's final bit and pads
 * to a byte boundary. TDeflateWorkers keeps one mutex over its queue, its job states and its free
 * list of jobs keyed by buffer size. The expected sequence is Acquire, Submit, Wait and Release,
 * with Process doing the reading, checksumming, compressing and enciphering.
 */
#include "formats/zip/zipwriter_deflate.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "formats/codec/huffman.h"
#include "formats/zip/zip_crypt.h"

namespace kv::zipw {

namespace {

using namespace kv::huff;

// --- finding the last block of a stream -------------------------------------------

constexpr unsigned kLitRoot = 10, kDistRoot = 8, kPreRoot = 7;
constexpr unsigned kFixedLitRoot = 9, kFixedDistRoot = 5;
// Table sizes for a root table plus its subtables, for each alphabet size and longest code; the
// fixed tables use roots as long as their longest codes.
constexpr std::size_t kLitCap = TableCapacity(kLitRoot, 288, 15);
constexpr std::size_t kDistCap = TableCapacity(kDistRoot, 32, 15);
constexpr std::size_t kPreCap = TableCapacity(kPreRoot, 19, 7);
constexpr std::size_t kFixedLitCap = TableCapacity(kFixedLitRoot, 288, 9);
constexpr std::size_t kFixedDistCap = TableCapacity(kFixedDistRoot, 32, 5);

// Extra-bit counts per length code from 257 on, and per distance code; SkipSymbols drops that many
// bits after each symbol.
constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic header lists the code lengths of the 19 code-length symbols.
constexpr std::uint8_t kPreOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Only the shape of each symbol matters here: a literal, the end, or how
// many extra bits follow.
struct TShapes {
    // Per-symbol entries with no code bits, given to BuildTable as the value each decoded symbol
    // turns into: its tag says literal, end, invalid or how many extra bits follow.
    std::uint32_t lit[288];
    std::uint32_t dist[32];
    std::uint32_t pre[19];
    std::uint32_t fixedLit[kFixedLitCap];
    std::uint32_t fixedDist[kFixedDistCap];
    TShapes() {
        for (unsigned s = 0; s < 256; ++s) lit[s] = Entry(0, kTagLiteral);
        lit[256] = Entry(0, kTagEnd);
        for (unsigned s = 257; s < 286; ++s) lit[s] = Entry(0, kLenExtra[s - 257]);
        lit[286] = lit[287] = Entry(0, kTagInvalid);
        for (unsigned s = 0; s < 30; ++s) dist[s] = Entry(0, kDistExtra[s]);
        dist[30] = dist[31] = Entry(0, kTagInvalid);
        for (unsigned s = 0; s < 19; ++s) pre[s] = Entry(s, 0);
        // The fixed literal/length code lengths, built once into a table so fixed blocks skip as
        // fast as dynamic ones.
        std::uint8_t lens[288];
        std::fill(lens, lens + 144, 8);
        std::fill(lens + 144, lens + 256, 9);
        std::fill(lens + 256, lens + 280, 7);
        std::fill(lens + 280, lens + 288, 8);
        BuildTable(fixedLit, kFixedLitRoot, lens, 288, lit);
        std::fill(lens, lens + 32, 5);
        BuildTable(fixedDist, kFixedDistRoot, lens, 32, dist);
    }
};
// Function-local static, so the tables are built once, on first use, even when called from several
// workers.
const TShapes& Shapes() {
    static const TShapes s;
    return s;
}

// LSB-first reader over memory that knows its bit position. Past the end it
// feeds zero bytes and counts them.
struct TBits {
    const std::uint8_t* start;
    const std::uint8_t* p;
    const std::uint8_t* end;
    // Bit buffer, least significant bit next; bc counts its valid bits.
    std::uint64_t bb = 0;
    unsigned bc = 0;
    // Zero bytes fed past the end, counted so Pos stays exact and callers can tell a truncated
    // stream.
    unsigned pad = 0;

    // Tops the buffer up to at least 56 bits. The fast path loads 8 bytes but advances only by
    // whole bytes that fit: with bc=5 it advances 7 bytes and bc becomes 5|56 = 61, and the high
    // bits loaded beyond that are read again next time.
    void Refill() {
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            bb |= w << bc;
            p += (63 - bc) >> 3;
            bc |= 56;
            return;
        }
        // Near the end it goes byte by byte so it never reads beyond end.
        while (bc <= 56) {
            std::uint64_t b = 0;
            if (p < end)
                b = *p++;
            else
                ++pad;
            bb |= b << bc;
            bc += 8;
        }
    }
    // Takes n bits, n at most 32; after a refill at least 56 bits are buffered.
    std::uint32_t Get(unsigned n) {
        if (bc < n) Refill();
        const std::uint32_t v = static_cast<std::uint32_t>(bb & ((std::uint64_t{1} << n) - 1));
        bb >>= n;
        bc -= n;
        return v;
    }
    // Bits consumed so far: bytes taken in, including padding, minus bits still buffered.
    std::uint64_t Pos() const { return static_cast<std::uint64_t>(p - start) * 8 + std::uint64_t{pad} * 8 - bc; }
    // Jumps to a byte offset and drops buffered bits, which are the bits of bytes before the new
    // position.
    void SeekByte(std::uint64_t byte) {
        p = start + byte;
        bb = 0;
        bc = 0;
        pad = 0;
    }
};

// Decodes one symbol from a root table, following one link into a subtable when the code is longer
// than the root; it consumes the code's bits from bb and bc and returns the entry.
inline std::uint32_t Lookup(const std::uint32_t* t, std::uint64_t mask, std::uint64_t& bb, unsigned& bc) {
    std::uint32_t e = t[bb & mask];
    // A link entry first drops the root bits, then indexes its subtable with as many further bits
    // as its tag gives.
    if (e & (kTagLink << 8)) {
        bb >>= DropOf(e);
        bc -= DropOf(e);
        e = t[ValueOf(e) + (bb & ((1u << (TagOf(e) & 31)) - 1))];
    }
    bb >>= DropOf(e);
    bc -= DropOf(e);
    return e;
}

// Runs through one Huffman block's symbols up to its end code.
bool SkipSymbols(TBits& br, const std::uint32_t* lt, unsigned lb, const std::uint32_t* dt, unsigned db) {
    const std::uint64_t lmask = (1u << lb) - 1, dmask = (1u << db) - 1;
    std::uint64_t bb = br.bb;
    unsigned bc = br.bc;
    bool ok = false;
    for (;;) {
        // A length symbol with its distance takes at most 15+5+15+13 bits.
        if (bc < 48) {
            br.bb = bb, br.bc = bc;
            br.Refill();
            bb = br.bb, bc = br.bc;
            // More than two bytes of padding means the symbols ran past the data: the block is
            // truncated.
            if (br.pad > 16) break;
        }
        std::uint32_t e = Lookup(lt, lmask, bb, bc);
        unsigned tag = TagOf(e);
        // A literal carries no extra bits.
        if (tag & kTagLiteral) continue;
        if (tag >= kTagEnd) {
            ok = tag == kTagEnd;
            break;
        }
        // For a length symbol the tag is its count of extra bits.
        bb >>= tag;
        bc -= tag;
        e = Lookup(dt, dmask, bb, bc);
        tag = TagOf(e);
        // Only an invalid distance code reaches here, since distances have no end tag.
        if (tag >= kTagEnd) break;
        bb >>= tag;
        bc -= tag;
    }
    br.bb = bb;
    br.bc = bc;
    return ok;
}

// Working tables for one dynamic block; large, so callers allocate them once on the heap and reuse
// them.
struct TTables {
    std::uint32_t lit[kLitCap];
    std::uint32_t dist[kDistCap];
    std::uint32_t pre[kPreCap];
};

// Reads a dynamic block's header, builds its three tables and skips its symbols; false for any
// header or code that cannot decode.
bool DynamicBlock(TBits& br, TTables& t) {
    const TShapes& s = Shapes();
    const unsigned hlit = br.Get(5) + 257;
    const unsigned hdist = br.Get(5) + 1;
    const unsigned hclen = br.Get(4) + 4;
    // More than 286 literal/length codes or 30 distance codes is invalid.
    if (hlit > 286 || hdist > 30) return false;
    std::uint8_t lens[288 + 32] = {};
    // Lengths not listed stay zero, which is why lens starts cleared.
    for (unsigned i = 0; i < hclen; ++i) lens[kPreOrder[i]] = static_cast<std::uint8_t>(br.Get(3));
    // The code-length code must be complete, and with a 7-bit root no entry links to a subtable,
    // so the plain lookup below is enough.
    if (BuildTable(t.pre, kPreRoot, lens, 19, s.pre) != TBuild::Complete) return false;
    const unsigned total = hlit + hdist;
    std::memset(lens, 0, sizeof lens);
    for (unsigned i = 0; i < total;) {
        if (br.bc < 14) br.Refill();
        // A code-length symbol takes at most 7 bits and its repeat count at most 7, hence the
        // 14-bit refill check.
        const std::uint32_t e = t.pre[br.bb & ((1u << kPreRoot) - 1)];
        br.bb >>= DropOf(e);
        br.bc -= DropOf(e);
        const unsigned sym = ValueOf(e);
        if (sym < 16) {
            lens[i++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        unsigned rep;
        std::uint8_t val = 0;
        // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to
        // 138; runs may cross from literal into distance lengths since both share lens.
        if (sym == 16) {
            if (i == 0) return false;
            val = lens[i - 1];
            rep = 3 + br.Get(2);
        } else if (sym == 17) {
            rep = 3 + br.Get(3);
        } else {
            rep = 11 + br.Get(7);
        }
        // A run past the declared count is invalid rather than clipped.
        if (i + rep > total) return false;
        std::memset(lens + i, val, rep);
        i += rep;
    }
    // Without a code for the end symbol the block could never end.
    if (lens[256] == 0 || br.pad > 16) return false;
    const TBuild b = BuildTable(t.lit, kLitRoot, lens, hlit, s.lit);
    // The literal/length code must be complete, while the distance code may be incomplete; only an
    // oversubscribed one fails.
    if (b == TBuild::OverSubscribed || b == TBuild::Incomplete) return false;
    if (BuildTable(t.dist, kDistRoot, lens + hlit, hdist, s.dist) == TBuild::OverSubscribed) return false;
    return SkipSymbols(br, t.lit, kLitRoot, t.dist, kDistRoot);
}

// Bit positions of the last block's header and of the bit after its end.
bool FindLastBlock(const std::uint8_t* data, std::size_t n, TTables& t, std::uint64_t& lastHeader,
                   std::uint64_t& endBit) {
    // Aggregate initialization fills start, p and end; the bit state starts empty.
    TBits br{data, data, data + n};
    const std::uint64_t limit = std::uint64_t{n} * 8;
    for (;;) {
        // Running out of data before a final block fails.
        if (br.pad > 16 || br.Pos() > limit) return false;
        const std::uint64_t header = br.Pos();
        const bool last = br.Get(1) != 0;
        bool ok = false;
        switch (br.Get(2)) {
            // Since p sits on a byte boundary, bc&7 is exactly the bits left in the current byte.
            case 0: {
                br.Get(br.bc & 7);  // to the byte boundary
                const std::uint32_t len = br.Get(16);
                const std::uint32_t nlen = br.Get(16);
                const std::uint64_t at = br.Pos();
                // LEN must be NLEN's complement and the stored bytes must lie inside the data;
                // SeekByte then skips them without reading.
                ok = len == (~nlen & 0xFFFF) && at + std::uint64_t{len} * 8 <= limit;
                if (ok) br.SeekByte(at / 8 + len);
                break;
            }
            // Type 1 is a fixed Huffman block, type 3 is reserved and fails.
            case 1: ok = SkipSymbols(br, Shapes().fixedLit, kFixedLitRoot, Shapes().fixedDist, kFixedDistRoot); break;
            case 2: ok = DynamicBlock(br, t); break;
            default: break;
        }
        if (!ok) return false;
        if (last) {
            lastHeader = header;
            endBit = br.Pos();
            // endBit can exceed the data when decoding ran into padding.
            return endBit <= limit;
        }
    }
}

// Reads up to n bytes at offset (pread) or from the current position; fewer
// only at the end of the file. -1 with errno on a failure.
std::int64_t ReadAt(int fd, std::uint8_t* p, std::size_t n, std::int64_t offset) {
    std::size_t got = 0;
    while (got < n) {
        // A negative offset reads sequentially, for the File job's descriptor; interrupted calls
        // are retried.
        const ssize_t r = offset >= 0 ? ::pread(fd, p + got, n - got, offset + static_cast<std::int64_t>(got))
                                      : ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(got);
}

// Contents are not kept: every caller fills the buffer after growing it.
void Grow(TPageBuffer& b, std::size_t n) { b.Reserve(n); }

}  // namespace

namespace {

// Turns the stream in data[0..len) into one that continues, updating len; false leaves the data as
// it was and the caller stores the piece instead.
bool Continue(std::uint8_t* data, std::size_t& len, TTables& tables) {
    std::uint64_t header = 0, end = 0;
    if (!FindLastBlock(data, len, tables, header, end)) return false;
    if ((end + 7) / 8 != len) return false;  // bytes behind the stream
    // Bits are numbered least significant first, so the final-block flag is bit header%8 of byte
    // header/8.
    data[header / 8] = static_cast<std::uint8_t>(data[header / 8] & ~(1u << (header % 8)));
    // Bits of the last byte the stream uses; a stream ending at bit 1003 uses 3 bits of its last
    // byte.
    const unsigned used = static_cast<unsigned>(end % 8);
    if (used == 0) return true;  // the next block starts on a byte boundary as it is
    std::size_t n = len;
    // Clears the unused high bits, which also makes the empty block's three header bits zero.
    data[n - 1] = static_cast<std::uint8_t>(data[n - 1] & ((1u << used) - 1));
    // An empty stored block: its 3 header bits (all zero) follow the end
    // code, in this byte when they fit, then the byte boundary, LEN, NLEN.
    if (used > 5) data[n++] = 0;
    // Following the example, used=3 leaves the stored header in bits 3 to 5 and len grows by 4;
    // used=6 spills one header bit into an extra byte and len grows by 5.
    data[n++] = 0;
    data[n++] = 0;
    data[n++] = 0xFF;
    data[n++] = 0xFF;
    len = n;
    return true;
}

}  // namespace

// Never shrinks. The new size is at least 1.5 times the old one, rounded up to 64 KiB: a first
// Reserve(100000) maps 131072 bytes.
void TPageBuffer::Reserve(std::size_t n) {
    if (n <= cap_) return;
    constexpr std::size_t kStep = 64u << 10;
    std::size_t want = std::max(n, cap_ + cap_ / 2);
    want = (want + kStep - 1) / kStep * kStep;
    // The old mapping goes before the new one is made, so peak use stays at one buffer and its
    // contents are lost.
    Free();
    void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<std::uint8_t*>(p);
    cap_ = want;
}

void TPageBuffer::Free() {
    if (p_) ::munmap(p_, cap_);
    p_ = nullptr;
    cap_ = 0;
}

// An empty input is not called text.
bool LooksLikeText(const std::uint8_t* p, std::size_t n) {
    n = std::min<std::size_t>(n, 4096);
    if (n == 0) return false;
    return std::memchr(p, 0, n) == nullptr;
}

bool MakeContinuable(std::uint8_t* data, std::size_t& len) {
    auto tables = std::make_unique<TTables>();
    return Continue(data, len, *tables);
}

// Splits data into blocks of at most 65535 bytes, each with a 5-byte header; n=70000 gives 65535 +
// 4465 and 70010 bytes, matching StoredBlocksSize.
std::size_t StoredBlocks(const std::uint8_t* data, std::size_t n, std::uint8_t* out, bool final) {
    std::size_t o = 0;
    do {
        // The do-while writes one empty block even when n is 0.
        const std::size_t k = std::min<std::size_t>(n, 65535);
        n -= k;
        // The header byte holds the final flag with type 00 in its low bits; its padding bits are
        // zero, so out must begin on a byte boundary.
        out[o++] = final && n == 0 ? 1 : 0;
        out[o++] = static_cast<std::uint8_t>(k);
        out[o++] = static_cast<std::uint8_t>(k >> 8);
        out[o++] = static_cast<std::uint8_t>(~k);
        out[o++] = static_cast<std::uint8_t>(~k >> 8);
        std::memcpy(out + o, data, k);
        data += k;
        o += k;
    } while (n > 0);
    return o;
}

// --- the workers ----------------------------------------------------------------------

struct TDeflateWorkers::Worker {
    // One compressor per level, indexed 1 to 12 and allocated on first use; each worker owns its
    // own, so they are never shared across threads.
    libdeflate_compressor* comp[13] = {};
    TPageBuffer in;
    std::unique_ptr<TTables> tables;
    ~Worker() {
        for (auto* c : comp)
            if (c) libdeflate_free_compressor(c);
    }
    libdeflate_compressor* Compressor(int level) {
        // A level of 0 or below uses level 1 here; File jobs store such data without asking.
        level = std::clamp(level, 1, 12);
        if (!comp[level]) {
            comp[level] = libdeflate_alloc_compressor(level);
            if (!comp[level]) throw std::bad_alloc();
        }
        return comp[level];
    }
};

// Always at least one worker.
TDeflateWorkers::TDeflateWorkers(unsigned threads) : count_(std::max(1u, threads)) {}

TDeflateWorkers::~TDeflateWorkers() { Stop(); }

// Picks the free job with the smallest buffer of at least outBytes, or the largest one when none
// is that big, and makes a new job only when none is free.
TDeflateJob* TDeflateWorkers::Acquire(std::size_t outBytes) {
    std::lock_guard<std::mutex> lk(mu_);
    TDeflateJob* job;
    if (free_.empty()) {
        jobs_.push_back(std::make_unique<TDeflateJob>());
        job = jobs_.back().get();
    } else {
        auto it = free_.lower_bound(outBytes);
        if (it == free_.end()) it = std::prev(it);
        job = it->second;
        free_.erase(it);
    }
    // Resetting the whole job would free its buffer, so the buffer and its accounted size are
    // moved out and back.
    TPageBuffer keep = std::move(job->out);
    const std::size_t counted = job->counted_;
    *job = TDeflateJob{};
    job->out = std::move(keep);
    job->counted_ = counted;
    return job;
}

void TDeflateWorkers::Submit(TDeflateJob* job) {
    std::unique_lock<std::mutex> lk(mu_);
    job->state_ = TDeflateJob::State::Queued;
    job->drop_ = false;
    // Threads start on first submit and again after Stop.
    if (threads_.empty()) {
        while (workers_.size() < count_) workers_.push_back(std::make_unique<Worker>());
        try {
            for (unsigned i = 0; i < count_; ++i) threads_.emplace_back(&TDeflateWorkers::Run, this, std::ref(*workers_[i]));
        } catch (const std::system_error&) {
            // No thread to be had: what did start does the work, or, with
            // none, this thread does it now.
        }
        // With no thread at all, the job runs here on the calling thread, outside the lock, using
        // the first worker's state.
        if (threads_.empty()) {
            job->state_ = TDeflateJob::State::Running;
            lk.unlock();
            Worker& w = *workers_[0];
            try {
                Process(w, *job);
            } catch (...) {
                job->result = TDeflateJob::Result::NoMemory;
            }
            lk.lock();
            job->state_ = TDeflateJob::State::Done;
            return;
        }
    }
    queue_.push_back(job);
    lk.unlock();
    work_.notify_one();
}

// Records the job as awaited so Run wakes this thread when it finishes; false only when poll stops
// the wait before the job is done.
bool TDeflateWorkers::Wait(TDeflateJob* job, const std::function<bool()>& poll) {
    std::unique_lock<std::mutex> lk(mu_);
    awaited_ = job;
    bool done = true;
    while (job->state_ != TDeflateJob::State::Done) {
        // Wakes at least every 20 ms to give poll a turn.
        if (done_.wait_for(lk, std::chrono::milliseconds(20), [job] { return job->state_ == TDeflateJob::State::Done; }))
            break;
        lk.unlock();
        const bool go = poll();
        lk.lock();
        if (!go) {
            // Even when poll says stop, a job that finished meanwhile still counts as done.
            done = job->state_ == TDeflateJob::State::Done;
            break;
        }
    }
    awaited_ = nullptr;
    return done;
}

// A queued job has not been touched by any worker and just leaves the queue; a running one is
// waited for, since its worker still writes into it.
void TDeflateWorkers::Release(TDeflateJob* job) {
    std::unique_lock<std::mutex> lk(mu_);
    if (job->state_ == TDeflateJob::State::Queued) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), job));
    } else if (job->state_ == TDeflateJob::State::Running) {
        job->drop_ = true;
        awaited_ = job;
        done_.wait(lk, [job] { return job->state_ == TDeflateJob::State::Done; });
        awaited_ = nullptr;
    }
    Recycle(job);
}

// Returns a job to the free list, called with the lock held, and charges heldBytes_ only for the
// growth of its buffer since it was last counted.
void TDeflateWorkers::Recycle(TDeflateJob* job) {
    job->state_ = TDeflateJob::State::Free;
    std::size_t cap = job->out.capacity();
    heldBytes_ += cap - job->counted_;
    // Once the total passes kRetainBytes, buffers over 64 KiB are given back and the job returns
    // with capacity 0.
    if (heldBytes_ > kRetainBytes && cap > (64u << 10)) {
        job->out.Free();
        heldBytes_ -= cap;
        cap = 0;
    }
    job->counted_ = cap;
    free_.emplace(cap, job);
}
// Queued jobs end as Dropped and Done so their waiters return; running jobs finish before the join
// returns.
void TDeflateWorkers::Stop() noexcept {
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (TDeflateJob* job : queue_) {
            job->result = TDeflateJob::Result::Dropped;
            job->state_ = TDeflateJob::State::Done;
        }
        queue_.clear();
        stopping_ = true;
    }
    work_.notify_all();
    done_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lk(mu_);
    threads_.clear();
    // Cleared so a later Submit can start threads again.
    stopping_ = false;
}

// Worker loop: takes jobs in queue order and processes them outside the lock, leaving only when
// stopping and the queue is empty.
void TDeflateWorkers::Run(Worker& w) {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        work_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        TDeflateJob* job = queue_.front();
        queue_.pop_front();
        job->state_ = TDeflateJob::State::Running;
        // Read under the lock, so a job released or cancelled before its turn never runs.
        const bool skip = job->drop_ || (cancel_ && cancel_->load(std::memory_order_relaxed));
        lk.unlock();
        if (skip) {
            job->result = TDeflateJob::Result::Dropped;
        } else {
            try {
                Process(w, *job);
            } catch (...) {
                // Out of memory: the writer finds out when it takes the job.
                job->result = TDeflateJob::Result::NoMemory;
            }
        }
        lk.lock();
        job->state_ = TDeflateJob::State::Done;
        // Only the job the writer waits for wakes it: on a busy machine every
        // needless wake-up costs the writer its turn on a core.
        if (job == awaited_) done_.notify_one();
    }
}

// Fills the job's result fields; runs without the lock and touches only this job and this worker's
// state.
void TDeflateWorkers::Process(Worker& w, TDeflateJob& job) {
    using R = TDeflateJob::Result;
    if (job.kind == TDeflateJob::Kind::Piece) {
        Grow(w.in, job.length);
        // A short read means the file is shorter than the writer expected.
        const std::int64_t got = ReadAt(job.fd, w.in.data(), job.length, static_cast<std::int64_t>(job.offset));
        if (got < 0) {
            job.result = R::ReadFailed;
            job.err = errno;
            return;
        }
        if (static_cast<std::size_t>(got) != job.length) {
            job.result = R::Changed;
            return;
        }
        const std::uint8_t* in = w.in.data();
        job.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, in, job.length));
        job.text = LooksLikeText(in, job.length);
        libdeflate_compressor* c = w.Compressor(job.level);
        // Eight spare bytes let Continue append its empty block; out is also big enough for the
        // stored fallback.
        const std::size_t bound = libdeflate_deflate_compress_bound(c, job.length) + 8;
        Grow(job.out, std::max(bound, StoredBlocksSize(job.length)));
        std::size_t n = libdeflate_deflate_compress(c, in, job.length, job.out.data(), bound);
        // Every piece but the last must leave the stream open for the next.
        if (n > 0 && !job.final) {
            if (!w.tables) w.tables = std::make_unique<TTables>();
            if (!Continue(job.out.data(), n, *w.tables)) n = 0;
        }
        // Never expected: a piece that could not be joined goes in stored.
        if (n == 0) n = StoredBlocks(in, job.length, job.out.data(), job.final);
        job.outLen = n;
        job.result = R::Ok;
        return;
    }

    // Opened non-blocking so that opening a FIFO does not wait for a writer, and back to blocking
    // once it is known to be a regular file.
    const int fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        job.result = R::OpenFailed;
        job.err = errno;
        return;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &job.st) != 0 || !S_ISREG(job.st.st_mode)) {
        job.result = R::NotRegular;
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::uint64_t size = static_cast<std::uint64_t>(job.st.st_size);
    if (size > job.limit) {
        job.result = R::TooBig;
        return;
    }
    // One byte more than fstat's size is read: a file that grew yields size+1 bytes and ends as
    // Changed.
    Grow(w.in, size + 1);
    const std::int64_t got = ReadAt(fd, w.in.data(), size + 1, -1);
    if (got < 0) {
        job.result = R::ReadFailed;
        job.err = errno;
        return;
    }
    if (static_cast<std::uint64_t>(got) != size) {
        job.result = R::Changed;
        return;
    }
    const std::size_t n = static_cast<std::size_t>(size);
    const std::uint8_t* in = w.in.data();
    job.size = size;
    job.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, in, n));
    job.text = LooksLikeText(in, n);
    // An empty file gets no encryption header.
    const bool encrypt = job.encrypt && n > 0;
    const std::size_t head = encrypt ? zip::kEncryptionHeaderSize : 0;
    Grow(job.out, head + n + 8);
    std::size_t dataLen = 0;
    // Inputs under 2 bytes are stored, since the size limit n-1 below would leave no room.
    job.stored = job.level <= 0 || n < 2;
    if (!job.stored) {
        // Room for one byte less than the file: what does not fit is stored.
        dataLen = libdeflate_deflate_compress(w.Compressor(job.level), in, n, job.out.data() + head, n - 1);
        job.stored = dataLen == 0;
    }
    if (job.stored) {
        if (n) std::memcpy(job.out.data() + head, in, n);
        dataLen = n;
    }
    // The encryption header is written before the data, which is then enciphered in place with the
    // same keys.
    if (encrypt) {
        zip::ZipCipher keys;
        keys.Init(job.password);
        zip::MakeEncryptionHeader(keys, job.crc, job.out.data());
        keys.Encipher(job.out.data() + head, dataLen);
    }
    job.outLen = head + dataLen;
    job.result = R::Ok;
}

// want holds the settings the writer would use now; job is the one finished ahead.
bool JobStillCurrent(const TDeflateJob& want, const TDeflateJob& job) {
    if (want.level != job.level || want.encrypt != job.encrypt || want.password != job.password) return false;
    struct stat now;
    using R = TDeflateJob::Result;
    // A failed open still stands only while the path still cannot be stat'ed.
    if (job.result == R::OpenFailed) return ::stat(want.path.c_str(), &now) != 0;
    // Dropped and out-of-memory jobs never produced output, so they never stand.
    if (job.result == R::Dropped || job.result == R::NoMemory) return false;
    if (::stat(want.path.c_str(), &now) != 0) return false;
    const struct stat& then = job.st;
    return now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_size == then.st_size &&
           now.st_mode == then.st_mode && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

}  // namespace kv::zipw
