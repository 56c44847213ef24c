#include "formats/codec/decode_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace kv {

using namespace codec;

// Two rings of kPieces buffers. Slots [tail, tail + count) are full; the
// slot at tail + count belongs to whoever fills next, the one at tail to
// whoever empties, so buffers are filled and emptied without the lock.
struct TDecodeAhead::State {
    struct Ring {
        std::unique_ptr<std::uint8_t[]> buf[kPieces];
        std::size_t len[kPieces] = {};
        unsigned tail = 0;
        unsigned count = 0;
        std::uint8_t* Head() { return buf[(tail + count) % kPieces].get(); }
        std::uint8_t* Tail() { return buf[tail % kPieces].get(); }
        std::size_t TailLen() const { return len[tail % kPieces]; }
        void Push(std::size_t n) {
            len[(tail + count) % kPieces] = n;
            ++count;
        }
        void Pop() {
            ++tail;
            --count;
        }
        void Clear() { tail = count = 0; }
    };

    std::mutex m;
    std::condition_variable cv;
    Ring in, out;
    bool inputDone = false;
    bool workerDone = false;
    int workerRc = kOk;
    std::atomic<bool> stop{false};

    State() {
        for (int i = 0; i < kPieces; ++i) {
            in.buf[i].reset(new std::uint8_t[kPiece]);
            out.buf[i].reset(new std::uint8_t[kPiece]);
        }
    }

    void Work(const TDecodeFn& decode) {
        // Worker side of the input: the piece at in.tail is read from.
        bool holding = false;
        std::size_t inPos = 0;
        TPullFn pull = [&](std::uint8_t* dst, std::size_t max) -> std::size_t {
            for (;;) {
                if (holding && inPos < in.TailLen()) {
                    const std::size_t n = std::min(max, in.TailLen() - inPos);
                    std::memcpy(dst, in.Tail() + inPos, n);
                    inPos += n;
                    return n;
                }
                std::unique_lock<std::mutex> lk(m);
                if (holding) {
                    in.Pop();
                    holding = false;
                    cv.notify_all();
                }
                cv.wait(lk, [&] { return in.count > 0 || inputDone || stop.load(); });
                if (stop.load() || in.count == 0) return 0;
                holding = true;
                inPos = 0;
            }
        };
        // Worker side of the output: the piece at out.tail + out.count is
        // filled, and handed over when full or at the end.
        std::uint8_t* piece = nullptr;
        std::size_t outPos = 0;
        auto handOver = [&] {
            std::lock_guard<std::mutex> lk(m);
            out.Push(outPos);
            piece = nullptr;
            cv.notify_all();
        };
        TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) -> bool {
            while (n > 0) {
                if (!piece) {
                    std::unique_lock<std::mutex> lk(m);
                    cv.wait(lk, [&] { return out.count < kPieces || stop.load(); });
                    if (stop.load()) return false;
                    piece = out.Head();
                    outPos = 0;
                }
                const std::size_t take = std::min(n, kPiece - outPos);
                std::memcpy(piece + outPos, p, take);
                outPos += take;
                p += take;
                n -= take;
                if (outPos == kPiece) handOver();
            }
            return !stop.load(std::memory_order_relaxed);
        };
        int rc;
        try {
            rc = decode(pull, sink, &stop);
        } catch (const std::bad_alloc&) {
            rc = kOutOfMemory;
        } catch (...) {
            rc = kDecompress;
        }
        if (piece && outPos > 0) handOver();
        std::lock_guard<std::mutex> lk(m);
        workerRc = rc;
        workerDone = true;
        cv.notify_all();
    }
};

TDecodeAhead::TDecodeAhead() = default;
TDecodeAhead::~TDecodeAhead() = default;

int TDecodeAhead::Run(const TDecodeFn& decode, const TPullFn& pull, const TSinkFn& sink,
                      const std::atomic<bool>* cancel) {
    if (!s_) s_ = std::make_unique<State>();
    State& s = *s_;
    s.in.Clear();
    s.out.Clear();
    s.inputDone = s.workerDone = false;
    s.workerRc = kOk;
    s.stop = false;

    std::thread worker([&] { s.Work(decode); });
    // Whatever way Run is left (a result, an exception from the pull or the
    // sink), the worker is stopped and joined first.
    struct Join {
        State& s;
        std::thread& t;
        ~Join() {
            {
                std::lock_guard<std::mutex> lk(s.m);
                s.stop = true;
            }
            s.cv.notify_all();
            t.join();
        }
    } join{s, worker};

    std::unique_lock<std::mutex> lk(s.m);
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return kCancelled;
        if (s.out.count > 0) {
            // Output first: it frees the worker soonest.
            const std::uint8_t* p = s.out.Tail();
            const std::size_t n = s.out.TailLen();
            lk.unlock();
            const bool ok = sink(p, n);
            lk.lock();
            s.out.Pop();
            s.cv.notify_all();
            if (!ok) return kWrite;
            continue;
        }
        if (s.workerDone) return s.workerRc;
        if (!s.inputDone && s.in.count < kPieces) {
            // Whole pieces: a source that gives little at a time (a volume's
            // end, a slow pipe) must not cost a hand-over per read.
            std::uint8_t* dst = s.in.Head();
            lk.unlock();
            std::size_t have = 0;
            bool end = false;
            while (have < kPiece) {
                const std::size_t n = pull(dst + have, kPiece - have);
                if (n == 0 || n > kPiece - have) {
                    end = true;
                    break;
                }
                have += n;
            }
            lk.lock();
            if (have) s.in.Push(have);
            if (end) s.inputDone = true;
            s.cv.notify_all();
            continue;
        }
        // Nothing to do until the worker moves; look at the cancel flag now
        // and then all the same.
        s.cv.wait_for(lk, std::chrono::milliseconds(20));
    }
}

}  // namespace kv
