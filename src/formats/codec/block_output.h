// Output buffer of the legacy decoders: collects decoded bytes and hands
// them to the sink in 32 KiB pieces.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "formats/codec/bit_reader.h"
#include "formats/codec/codec_errors.h"

namespace kv {

class TBlockOutput {
public:
    static constexpr std::size_t kSize = 32768;

    void Start(const TSinkFn& sink, const std::atomic<bool>* cancel) {
        if (!buf_) buf_.reset(new std::uint8_t[kSize]);
        sink_ = &sink;
        cancel_ = cancel;
        fill_ = 0;
        total_ = 0;
        failed_ = codec::kOk;
    }
    // False once the sink refused a piece or the run was cancelled; Error()
    // then says which.
    bool Put(std::uint8_t b) {
        buf_[fill_++] = b;
        ++total_;
        return fill_ < kSize || Flush();
    }
    bool Flush() {
        if (fill_ && failed_ == codec::kOk && !(*sink_)(buf_.get(), fill_)) failed_ = codec::kWrite;
        fill_ = 0;
        if (failed_ == codec::kOk && cancel_ && cancel_->load(std::memory_order_relaxed)) failed_ = codec::kCancelled;
        return failed_ == codec::kOk;
    }
    int Error() const { return failed_; }
    std::uint64_t Total() const { return total_; }

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    const TSinkFn* sink_ = nullptr;
    const std::atomic<bool>* cancel_ = nullptr;
    std::size_t fill_ = 0;
    std::uint64_t total_ = 0;
    int failed_ = codec::kOk;
};

}  // namespace kv
