// Runs a streaming decoder on a worker thread while the calling thread reads
// its input and takes its output, so decoding one large stream keeps both
// cores busy: the worker only decodes; reading (with deciphering and volume
// changes), the output's CRC, progress, writing and every event stay on the
// calling thread, where the pull and sink given to Run are called.
//
// Input and output travel in a few pieces of fixed size (kPieces of kPiece
// bytes each way), so memory stays bounded whatever the stream's size.
// Output reaches the sink in the decoder's order; bytes decoded before an
// error are delivered before the error is returned.
//
// Results: the decoder's own, or kWrite when the sink refused (the worker
// is stopped), or kCancelled when the cancel flag was set. An exception
// from the pull or the sink stops and joins the worker before it leaves
// Run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

namespace kv {

class TDecodeAhead {
public:
    static constexpr std::size_t kPiece = 1u << 20;
    static constexpr int kPieces = 4;

    // Runs on the worker: decodes from pull into sink, stopping (pull gives
    // 0, sink refuses) once stop is set.
    using TDecodeFn = std::function<int(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* stop)>;

    TDecodeAhead();
    ~TDecodeAhead();
    TDecodeAhead(const TDecodeAhead&) = delete;
    TDecodeAhead& operator=(const TDecodeAhead&) = delete;

    int Run(const TDecodeFn& decode, const TPullFn& pull, const TSinkFn& sink,
            const std::atomic<bool>* cancel = nullptr);

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace kv
