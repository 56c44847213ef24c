// Deflate work of the ZIP writer on two worker threads.
//
// Two kinds of job:
//  - File: a whole source file (up to the writer's in-memory limit) is
//    opened, read, checksummed, deflated in one libdeflate call (or kept
//    stored when that is not smaller) and enciphered when asked. The writer
//    hands these out ahead of its position in the entry list and takes the
//    results in entry order.
//  - Piece: one stretch of a big file (read with pread from a descriptor the
//    writer keeps open) deflated in one libdeflate call. libdeflate always
//    ends its output with a final block; every piece but the last is then
//    made to continue: the final block is found by walking the blocks, its
//    BFINAL bit is cleared and an empty stored block brings the stream back
//    to a byte boundary. The pieces joined are one valid Deflate stream.
//
// Threads: a worker touches only the job it runs, its own coder states and
// its own input buffer. The writer submits jobs, waits for them and releases
// them, all from one thread. Jobs keep their output buffers when released,
// so a run allocates (and touches) its memory once; buffers beyond a retained
// total are given back.
//
// Results of a File job follow what reading the file in place would give:
// OpenFailed (errno), NotRegular (a FIFO, a folder...), TooBig (grew past
// the limit: the writer streams it itself), ReadFailed (errno), Changed (its
// size differs from what fstat said). A job that was dropped or whose run
// was cancelled ends as Dropped; one that ran out of memory as NoMemory.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::zipw {

// A byte buffer of its own pages: it grows without copying (its bytes need
// not survive growth) and gives its pages back when it is freed or grows,
// so big buffers never stay behind as holes in the heap. Pages count only
// once written.
class TPageBuffer {
public:
    TPageBuffer() = default;
    ~TPageBuffer() { Free(); }
    TPageBuffer(TPageBuffer&& o) noexcept : p_(o.p_), cap_(o.cap_) { o.p_ = nullptr, o.cap_ = 0; }
    TPageBuffer& operator=(TPageBuffer&& o) noexcept {
        if (this != &o) {
            Free();
            p_ = o.p_, cap_ = o.cap_;
            o.p_ = nullptr, o.cap_ = 0;
        }
        return *this;
    }
    std::uint8_t* data() const { return p_; }
    std::size_t capacity() const { return cap_; }
    // At least n bytes; what it held is lost when it has to grow.
    void Reserve(std::size_t n);
    void Free();

private:
    std::uint8_t* p_ = nullptr;
    std::size_t cap_ = 0;
};

struct TDeflateJob {
    enum class Kind : std::uint8_t { File, Piece };
    enum class Result : std::uint8_t { Ok, OpenFailed, NotRegular, TooBig, ReadFailed, Changed, Dropped, NoMemory };

    // --- filled in by the writer ---------------------------------------------
    Kind kind = Kind::File;
    int level = 6;                // libdeflate level; 0 stores
    // File
    std::string path;
    std::uint64_t limit = 0;      // larger files end as TooBig
    bool encrypt = false;         // traditional ZIP cipher with password
    std::string password;
    // Piece
    int fd = -1;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    bool final = false;           // the stream ends with this piece

    // --- filled in by the worker -------------------------------------------
    Result result = Result::Ok;
    int err = 0;
    struct stat st {};            // File: of the source as opened
    std::uint64_t size = 0;       // File: bytes read
    std::uint32_t crc = 0;        // CRC-32 of the plain bytes
    bool text = false;            // the first 4 KiB hold no NUL byte
    bool stored = false;          // File: out holds the plain bytes
    TPageBuffer out;              // kept with the job when it is released
    std::size_t outLen = 0;       // bytes of out to write (File: with the 12-byte encryption header)

private:
    friend class TDeflateWorkers;
    enum class State : std::uint8_t { Free, Queued, Running, Done };
    State state_ = State::Free;
    bool drop_ = false;
    std::size_t counted_ = 0;     // capacity of out counted in heldBytes_
};

// Whether a file job done ahead of its turn still stands for what the
// writer would ask now (want: the job it would fill now): same settings,
// and the file on disk the one that was read (identity, size, mode, both
// times to the nanosecond); a file that could not be opened still cannot.
bool JobStillCurrent(const TDeflateJob& want, const TDeflateJob& job);

class TDeflateWorkers {
public:
    // Output buffer bytes (of all jobs) beyond which a released job's
    // buffer is given back instead of kept for reuse.
    static constexpr std::size_t kRetainBytes = 16u << 20;

    explicit TDeflateWorkers(unsigned threads = 2);
    ~TDeflateWorkers();
    TDeflateWorkers(const TDeflateWorkers&) = delete;
    TDeflateWorkers& operator=(const TDeflateWorkers&) = delete;

    // A job whose output buffer is preferably at least outBytes big, reset
    // to defaults except for that buffer.
    TDeflateJob* Acquire(std::size_t outBytes);
    // Queues a job (starting the threads on first use). Workers skip queued
    // jobs once *cancel is set.
    void Submit(TDeflateJob* job);
    // Waits for the job; poll() runs every few milliseconds meanwhile and
    // ends the wait (false) by returning false.
    bool Wait(TDeflateJob* job, const std::function<bool()>& poll);
    // Back for reuse. A queued job is taken off the queue; a running one is
    // waited for.
    void Release(TDeflateJob* job);
    // Drops every queued job and ends the threads once the running jobs are
    // done. Jobs not released stay valid (their results are Dropped or
    // complete). Submit starts the threads again.
    void Stop() noexcept;

    void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    bool Running() const { return !threads_.empty(); }

private:
    struct Worker;
    void Run(Worker& w);
    void Process(Worker& w, TDeflateJob& job);
    void Recycle(TDeflateJob* job);

    const unsigned count_;
    const std::atomic<bool>* cancel_ = nullptr;
    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<TDeflateJob*> queue_;
    TDeflateJob* awaited_ = nullptr;   // the job the writer is waiting for
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::unique_ptr<TDeflateJob>> jobs_;   // every job ever made
    std::multimap<std::size_t, TDeflateJob*> free_;    // by buffer capacity
    std::size_t heldBytes_ = 0;
};

// No NUL byte in the first 4 KiB (the central record's text flag).
bool LooksLikeText(const std::uint8_t* p, std::size_t n);

// Makes a complete raw Deflate stream in data[0..len) continuable: clears
// the BFINAL bit of its last block and appends what brings the next bit to
// a byte boundary (an empty stored block, or nothing when the stream already
// ends on one). data must have room for 5 more bytes; len is updated. False
// (data unchanged) when the bytes are not one complete stream.
bool MakeContinuable(std::uint8_t* data, std::size_t& len);

// Writes data as stored blocks, the last one final when asked (the fallback
// when a piece cannot be made continuable); returns the bytes written to
// out, which needs StoredBlocksSize(n) bytes.
std::size_t StoredBlocks(const std::uint8_t* data, std::size_t n, std::uint8_t* out, bool final);
constexpr std::size_t StoredBlocksSize(std::size_t n) { return n + 5 * (n / 65535 + 1); }

}  // namespace kv::zipw
