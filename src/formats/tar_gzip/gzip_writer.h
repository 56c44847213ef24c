// Writing one GZIP member on both cores.
//
// The input is cut into pieces of kChunk bytes that are deflated on their
// own by worker threads (libdeflate) and joined into ONE Deflate stream:
// the last block of every piece but the final one loses its "final" bit and
// is followed by an empty stored block, which brings the stream back to a
// byte boundary for the next piece. So the file is a single member with a
// true CRC-32 and size in its trailer: gzip -l, gzip -t and every other
// reader see an ordinary file. Pieces do not refer back to each other,
// which costs a few hundred bytes per piece against one long stream.
//
// Memory is bounded: at most 2 pieces per worker are in flight; the caller
// thread writes finished pieces in order through the sink.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::gz {

// Finds, in a complete raw Deflate stream, the bit where its last block
// starts (its "final" bit) and the bit just after that block's end code.
// False when the data are not a complete valid stream.
bool ScanDeflateBlocks(const std::uint8_t* p, std::size_t n, std::uint64_t& lastBlockBit, std::uint64_t& endBit);

struct TGzipHeader {
    std::string name;  // FNAME, none when empty
    std::uint32_t mtime = 0;
    std::uint8_t os = 3;  // Unix
};

class TGzipWriter {
public:
    static constexpr std::size_t kChunk = 2u << 20;
    using Sink = std::function<void(const std::uint8_t* data, std::size_t n)>;

    // level 0 (stored blocks) to 12; threads 0: as many as the machine has
    // (at most 8).
    TGzipWriter(Sink sink, int level, unsigned threads = 0);
    ~TGzipWriter();
    TGzipWriter(const TGzipWriter&) = delete;
    TGzipWriter& operator=(const TGzipWriter&) = delete;

    void Begin(const TGzipHeader& h);
    void Write(const std::uint8_t* data, std::size_t n);
    // Takes the input back to `pos` bytes when those are still in the piece
    // being gathered; false when they are gone to the compressor already.
    bool Truncate(std::uint64_t pos);
    // Compresses what is left, writes the trailer. The writer is done then.
    void Finish();

    std::uint64_t In() const { return in_; }
    std::uint64_t Out() const { return out_; }

private:
    struct Job;
    void Submit(bool final);
    void Drain(bool all);
    void Work();
    static void Compress(Job& job, int level);

    Sink sink_;
    int level_;
    unsigned threads_;
    std::vector<std::uint8_t> gather_;
    std::uint64_t gatherStart_ = 0;  // input offset of gather_[0]
    std::uint64_t in_ = 0, out_ = 0;
    std::uint32_t crc_ = 0;
    bool finished_ = false;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Job>> queue_;    // waiting for a worker
    std::deque<std::shared_ptr<Job>> pending_;  // in input order, until written
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kv::gz
