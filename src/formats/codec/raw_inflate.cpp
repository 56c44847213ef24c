#include "formats/codec/raw_inflate.h"

#include <libdeflate.h>
#include <zlib.h>
#ifdef KV_HAVE_ISAL
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/codec/decode_ahead.h"
#include "formats/codec/inflate.h"

namespace kv {

using namespace codec;

#ifdef KV_HAVE_ISAL
namespace {

struct TIsalApi {
    void (*init)(inflate_state*) = nullptr;
    int (*inflate)(inflate_state*) = nullptr;
    // Older builds of the library may lack it; only DecodeBlock needs it.
    int (*setDict)(inflate_state*, std::uint8_t*, std::uint32_t) = nullptr;
};

// Opened when first needed rather than linked: the self-extractor stub
// carries this code and runs where only the C library and zlib are sure to
// be; without the library the own inflater does the work.
const TIsalApi& Isal() {
    static const TIsalApi api = [] {
        TIsalApi a;
        if (void* h = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL)) {
            a.init = reinterpret_cast<void (*)(inflate_state*)>(dlsym(h, "isal_inflate_init"));
            a.inflate = reinterpret_cast<int (*)(inflate_state*)>(dlsym(h, "isal_inflate"));
            if (!a.init || !a.inflate) a = TIsalApi{};
            else
                a.setDict = reinterpret_cast<int (*)(inflate_state*, std::uint8_t*, std::uint32_t)>(
                    dlsym(h, "isal_inflate_set_dict"));
        }
        return a;
    }();
    return api;
}

}  // namespace
#endif

TRawInflate::TRawInflate() : z_(new z_stream{}) {
    if (inflateInit2(z_, -15) != Z_OK) {
        delete z_;
        throw std::bad_alloc();
    }
    ld_ = libdeflate_alloc_decompressor();
    if (!ld_) {
        inflateEnd(z_);
        delete z_;
        throw std::bad_alloc();
    }
}

TRawInflate::~TRawInflate() {
    ahead_.reset();
#ifdef KV_HAVE_ISAL
    delete isal_;
#endif
    inflateEnd(z_);
    delete z_;
    libdeflate_free_decompressor(ld_);
}

int TRawInflate::DecodeWhole(const std::uint8_t* in, std::size_t inSize, std::uint8_t* out, std::size_t outSize) {
    std::size_t inUsed = 0, outGot = 0;
    libdeflate_result r = libdeflate_deflate_decompress_ex(ld_, in, inSize, out, outSize, &inUsed, &outGot);
    if (r != LIBDEFLATE_SUCCESS || outGot != outSize) return kDecompress;
    totalIn_ = inUsed;
    totalOut_ = outGot;
    return kOk;
}

int TRawInflate::DecodeBlock(const std::uint8_t* dict, std::size_t dictLen, const std::uint8_t* in,
                             std::size_t inSize, std::uint8_t* out, std::size_t outSize, std::size_t outRoom) {
    if (dictLen > 32768 || outRoom <= outSize || inSize > 0xFFFFFFFFu || outRoom > 0xFFFFFFFFu) return kDecompress;
#ifdef KV_HAVE_ISAL
    if (Isal().setDict && !blockZlib_) {
        if (!isal_) isal_ = new inflate_state;
        inflate_state& st = *isal_;
        Isal().init(&st);
        st.crc_flag = ISAL_DEFLATE;
        if (dictLen && Isal().setDict(&st, const_cast<std::uint8_t*>(dict), static_cast<std::uint32_t>(dictLen)) !=
                           ISAL_DECOMP_OK)
            return kDecompress;
        st.next_in = const_cast<std::uint8_t*>(in);
        st.avail_in = static_cast<std::uint32_t>(inSize);
        st.next_out = out;
        st.avail_out = static_cast<std::uint32_t>(outRoom);
        const int r = Isal().inflate(&st);
        // Short of its final block (input used up, or the room filled by a
        // stream that goes on), the piece is damaged.
        if (r < 0 || st.block_state != ISAL_BLOCK_FINISH) return kDecompress;
        return outRoom - st.avail_out == outSize ? kOk : kDecompress;
    }
#endif
    if (inflateReset(z_) != Z_OK) return kDecompress;
    if (dictLen && inflateSetDictionary(z_, dict, static_cast<uInt>(dictLen)) != Z_OK) return kDecompress;
    z_->next_in = const_cast<std::uint8_t*>(in);
    z_->avail_in = static_cast<uInt>(inSize);
    z_->next_out = out;
    z_->avail_out = static_cast<uInt>(outRoom);
    if (inflate(z_, Z_FINISH) != Z_STREAM_END) return kDecompress;
    return outRoom - z_->avail_out == outSize ? kOk : kDecompress;
}

int TRawInflate::DecodeZlib(const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                            const std::atomic<bool>* cancel) {
    if (inBuf_.empty()) {
        inBuf_.resize(kInBlock);
        outBuf_.resize(kOutBlock);
    }
    inflateReset(z_);
    z_->avail_in = 0;
    totalIn_ = totalOut_ = 0;
    bool inputDone = false;
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return kCancelled;
        if (z_->avail_in == 0 && !inputDone) {
            std::size_t n = pull(inBuf_.data(), kInBlock);
            if (n == 0 || n > kInBlock) {
                inputDone = true;
                n = 0;
            }
            z_->next_in = inBuf_.data();
            z_->avail_in = static_cast<uInt>(n);
            totalIn_ += n;
        }
        std::uint64_t want = unpackSize == kUnknownSize ? kOutBlock : std::min<std::uint64_t>(kOutBlock, unpackSize - totalOut_);
        z_->next_out = outBuf_.data();
        z_->avail_out = static_cast<uInt>(want);
        int r = inflate(z_, Z_NO_FLUSH);
        std::size_t got = static_cast<std::size_t>(want - z_->avail_out);
        if (got) {
            if (!sink(outBuf_.data(), got)) return kWrite;
            totalOut_ += got;
        }
        if (r == Z_STREAM_END) break;
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT) return kDecompress;
        if (r == Z_MEM_ERROR) return kOutOfMemory;
        if (unpackSize != kUnknownSize && totalOut_ >= unpackSize) {
            // The entry's size is reached: the stream must end here, not go
            // on with more data or stop without its final block.
            const int end = FinishAtSize(pull, inputDone);
            if (end != kOk) return end;
            break;
        }
        if (r == Z_BUF_ERROR && inputDone && got == 0) return kUnexpectedEof;
        if (r != Z_OK && r != Z_BUF_ERROR) return kDecompress;
    }
    totalIn_ -= z_->avail_in;
    return kOk;
}

int TRawInflate::FinishAtSize(const TPullFn& pull, bool inputDone) {
    for (;;) {
        if (z_->avail_in == 0 && !inputDone) {
            std::size_t n = pull(inBuf_.data(), kInBlock);
            if (n == 0 || n > kInBlock) {
                inputDone = true;
                n = 0;
            }
            z_->next_in = inBuf_.data();
            z_->avail_in = static_cast<uInt>(n);
            totalIn_ += n;
        }
        std::uint8_t probe;
        z_->next_out = &probe;
        z_->avail_out = 1;
        const int r = inflate(z_, Z_NO_FLUSH);
        if (z_->avail_out == 0) return kSizeDiffers;
        if (r == Z_STREAM_END) return kOk;
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT) return kDecompress;
        if (r == Z_MEM_ERROR) return kOutOfMemory;
        if (inputDone && z_->avail_in == 0) return kUnexpectedEof;
    }
}

#ifdef KV_HAVE_ISAL
// The streaming inflater of the Intel storage library: about as fast as
// libdeflate's one-piece decoder, with its window kept between calls. Runs on
// the worker.
int TRawInflate::DecodeIsal(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* stop) {
    if (!isal_) isal_ = new inflate_state;
    if (isalIn_.empty()) {
        // Slack behind the input: the library reads whole words near the
        // end of what it is given.
        isalIn_.resize(kIsalIn + 64);
        isalOut_.resize(kIsalOut);
    }
    inflate_state& st = *isal_;
    Isal().init(&st);
    st.crc_flag = ISAL_DEFLATE;
    bool inputDone = false;
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed)) return kCancelled;
        if (st.avail_in == 0 && !inputDone) {
            std::size_t n = pull(isalIn_.data(), kIsalIn);
            if (n == 0 || n > kIsalIn) {
                inputDone = true;
                n = 0;
            }
            st.next_in = isalIn_.data();
            st.avail_in = static_cast<std::uint32_t>(n);
        }
        const std::uint32_t inBefore = st.avail_in;
        st.next_out = isalOut_.data();
        st.avail_out = static_cast<std::uint32_t>(kIsalOut);
        const int r = Isal().inflate(&st);
        const std::size_t got = kIsalOut - st.avail_out;
        // What was decoded before a fault is delivered, as zlib does.
        if (got && !sink(isalOut_.data(), got)) return kWrite;
        if (r < 0) return kDecompress;
        if (st.block_state == ISAL_BLOCK_FINISH) return kOk;
        if (got == 0 && st.avail_in == inBefore) {
            // No step forward: the input ended inside the stream, or the
            // decoder is stuck on what it has (which must not spin).
            if (st.avail_in != 0) return kDecompress;
            if (inputDone) return kUnexpectedEof;
        }
    }
}
#endif

int TRawInflate::DecodeAhead(const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                             const std::atomic<bool>* cancel) {
    if (!ahead_) {
        own_ = std::make_unique<TInflater>();
        ownBits_ = std::make_unique<TBitReader>();
        ahead_ = std::make_unique<TDecodeAhead>();
    }
    totalIn_ = totalOut_ = 0;
    // Both wrappers run on this thread; only the decoding is on the worker.
    TPullFn counted = [&](std::uint8_t* buf, std::size_t max) {
        const std::size_t n = pull(buf, max);
        if (n <= max) totalIn_ += n;
        return n;
    };
    bool over = false;
    TSinkFn limited = [&](const std::uint8_t* p, std::size_t n) {
        if (unpackSize != kUnknownSize && n > unpackSize - totalOut_) {
            // As zlib does: the bytes up to the size, then the stream is
            // found to go on.
            const std::size_t keep = static_cast<std::size_t>(unpackSize - totalOut_);
            if (keep && !sink(p, keep)) return false;
            totalOut_ += keep;
            over = true;
            return false;
        }
        if (!sink(p, n)) return false;
        totalOut_ += n;
        return true;
    };
    // A cut stream is decoded on from zero bits until the own inflater
    // notices; what came out after the input ended is no proof that the
    // stream goes on past its size. Written on the worker, read after it is
    // joined.
    std::uint64_t realOut = 0;
    bool pastEnd = false;
    TDecodeAhead::TDecodeFn decode = [&](const TPullFn& in, const TSinkFn& out, const std::atomic<bool>* stop) {
        ownBits_->Reset(in);
        TSinkFn watched = [&](const std::uint8_t* p, std::size_t n) {
            if (!pastEnd && ownBits_->Overrun()) pastEnd = true;
            if (!pastEnd) realOut += n;
            return out(p, n);
        };
        return own_->Inflate(*ownBits_, false, watched, stop);
    };
#ifdef KV_HAVE_ISAL
    if (Isal().inflate && !forceOwn_)
        decode = [this](const TPullFn& in, const TSinkFn& out, const std::atomic<bool>* stop) {
            return DecodeIsal(in, out, stop);
        };
#endif
    int rc = ahead_->Run(decode, counted, limited, cancel);
    switch (rc) {
        case kWrite:
            if (!over) return kWrite;
            return pastEnd && unpackSize >= realOut ? kUnexpectedEof : kSizeDiffers;
        case kBadBlock:
        case kBadHuffman:
        case kInvalidCode:
        case kIncomplete:
            return kDecompress;
        default:
            return rc;
    }
}

int TRawInflate::Decode(const TPullFn& pull, const TSinkFn& sink, std::uint64_t packSize, std::uint64_t unpackSize,
                        const std::atomic<bool>* cancel) {
    if (!FitsWhole(packSize, unpackSize)) {
        if (packSize == kUnknownSize) return DecodeZlib(pull, sink, unpackSize, cancel);
        return DecodeAhead(pull, sink, unpackSize, cancel);
    }

    // Gather the whole entry; buffers only grow, up to kWholeLimit.
    if (wholeIn_.size() < packSize) wholeIn_.resize(packSize);
    if (wholeOut_.size() < unpackSize + 1) wholeOut_.resize(unpackSize + 1);
    std::size_t have = 0;
    while (have < packSize) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return kCancelled;
        std::size_t n = pull(wholeIn_.data() + have, static_cast<std::size_t>(packSize - have));
        if (n == 0) break;
        have += std::min<std::size_t>(n, packSize - have);
    }
    if (DecodeWhole(wholeIn_.data(), have, wholeOut_.data(), static_cast<std::size_t>(unpackSize)) == kOk) {
        // One piece: the sink writes it with one call.
        if (cancel && cancel->load(std::memory_order_relaxed)) return kCancelled;
        if (unpackSize && !sink(wholeOut_.data(), static_cast<std::size_t>(unpackSize))) return kWrite;
        return kOk;
    }
    // Let zlib decide what a damaged or mis-sized entry yields.
    std::size_t served = 0;
    TPullFn fromMemory = [&](std::uint8_t* buf, std::size_t max) {
        std::size_t n = std::min(max, have - served);
        if (n) std::memcpy(buf, wholeIn_.data() + served, n);  // (an empty buffer has no data pointer)
        served += n;
        return n;
    };
    return DecodeZlib(fromMemory, sink, unpackSize, cancel);
}

}  // namespace kv
