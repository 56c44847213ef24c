#include "formats/codec/library_codecs.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kv {

using namespace codec;

namespace {

bool Cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// Level 1..9 to each library's scale.
int Clamp(int level) { return level < 1 ? 1 : (level > 9 ? 9 : level); }

constexpr std::size_t kLzmaHeader = 4 + 5;  // version, properties size, properties
constexpr std::size_t kAloneHeader = 13;    // properties, 64-bit size

}  // namespace

struct TLibraryCodecs::Zstd {
    ZSTD_DCtx* d = nullptr;
    ZSTD_CCtx* c = nullptr;
    ~Zstd() {
        ZSTD_freeDCtx(d);
        ZSTD_freeCCtx(c);
    }
};

TLibraryCodecs::TLibraryCodecs() : zstd_(std::make_unique<Zstd>()) {}
TLibraryCodecs::~TLibraryCodecs() = default;

std::uint16_t TLibraryCodecs::VersionOf(std::uint16_t method) {
    switch (method) {
        case kZipMethodBzip2: return 46;
        default: return 63;
    }
}

int TLibraryCodecs::Decode(std::uint16_t method, std::uint16_t flags, const TPullFn& pull, const TSinkFn& sink,
                           std::uint64_t unpackSize, const std::atomic<bool>* cancel) {
    if (in_.size() < kInBlock) in_.resize(kInBlock);
    if (out_.size() < kOutBlock) out_.resize(kOutBlock);
    try {
        switch (method) {
            case kZipMethodBzip2: return DecodeBzip2(pull, sink, cancel);
            case kZipMethodLzma: return DecodeLzma(flags & kZipFlagLzmaEos, pull, sink, unpackSize, cancel);
            case kZipMethodXz: return DecodeXz(pull, sink, cancel);
            case kZipMethodZstd: return DecodeZstd(pull, sink, cancel);
            default: return E_UNSUPPORTEDMETHOD;
        }
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
}

namespace {

// Before each call into a stream library: the input refilled once the
// library has taken all of it (inputDone when pull has no more), the whole
// output buffer offered.
template <class Stream>
void Feed(Stream& s, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, const TPullFn& pull,
          bool& inputDone) {
    if (s.avail_in == 0 && !inputDone) {
        const std::size_t n = pull(in.data(), in.size());
        if (n == 0) inputDone = true;
        s.next_in = reinterpret_cast<decltype(s.next_in)>(in.data());
        s.avail_in = static_cast<decltype(s.avail_in)>(n);
    }
    s.next_out = reinterpret_cast<decltype(s.next_out)>(out.data());
    s.avail_out = static_cast<decltype(s.avail_out)>(out.size());
}

// The same for Zstandard's input buffer.
void FeedZstd(ZSTD_inBuffer& in, std::vector<std::uint8_t>& buf, const TPullFn& pull, bool& inputDone) {
    if (in.pos == in.size && !inputDone) {
        const std::size_t n = pull(buf.data(), buf.size());
        if (n == 0) inputDone = true;
        in = ZSTD_inBuffer{buf.data(), n, 0};
    }
}

}  // namespace

// --- BZip2 ----------------------------------------------------------------------

int TLibraryCodecs::DecodeBzip2(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return kOutOfMemory;
    struct End {
        bz_stream& s;
        ~End() { BZ2_bzDecompressEnd(&s); }
    } end{s};
    bool inputDone = false;
    for (;;) {
        if (Cancelled(cancel)) return kCancelled;
        Feed(s, in_, out_, pull, inputDone);
        const unsigned inBefore = s.avail_in;
        const int rc = BZ2_bzDecompress(&s);
        const std::size_t got = out_.size() - s.avail_out;
        if (got && !sink(out_.data(), got)) return kWrite;
        if (rc == BZ_STREAM_END) return kOk;
        if (rc == BZ_MEM_ERROR) return kOutOfMemory;
        if (rc != BZ_OK) return kDecompress;
        // No progress with the input used up: the stream was cut short.
        if (got == 0 && s.avail_in == inBefore && inputDone) return kUnexpectedEof;
    }
}

int TLibraryCodecs::EncodeBzip2(int level, const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel) {
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, Clamp(level), 0, 0) != BZ_OK) return kOutOfMemory;
    struct End {
        bz_stream& s;
        ~End() { BZ2_bzCompressEnd(&s); }
    } end{s};
    bool inputDone = false;
    for (;;) {
        if (Cancelled(cancel)) return kCancelled;
        Feed(s, in_, out_, pull, inputDone);
        const int rc = BZ2_bzCompress(&s, inputDone ? BZ_FINISH : BZ_RUN);
        const std::size_t got = out_.size() - s.avail_out;
        if (got && !sink(out_.data(), got)) return kWrite;
        if (rc == BZ_STREAM_END) return kOk;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) return kDecompress;
    }
}

// --- LZMA and XZ ------------------------------------------------------------------

namespace {

int LzmaResult(lzma_ret rc) {
    switch (rc) {
        case LZMA_MEM_ERROR:
        case LZMA_MEMLIMIT_ERROR: return kOutOfMemory;
        case LZMA_BUF_ERROR: return kUnexpectedEof;
        default: return kDecompress;
    }
}

// Runs a liblzma decoder to its stream end.
int RunLzmaDecoder(lzma_stream& s, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out, const TPullFn& pull,
                   const TSinkFn& sink, const std::atomic<bool>* cancel) {
    bool inputDone = false;
    for (;;) {
        if (Cancelled(cancel)) return kCancelled;
        Feed(s, in, out, pull, inputDone);
        const lzma_ret rc = lzma_code(&s, inputDone ? LZMA_FINISH : LZMA_RUN);
        const std::size_t got = out.size() - s.avail_out;
        if (got && !sink(out.data(), got)) return kWrite;
        if (rc == LZMA_STREAM_END) return kOk;
        if (rc != LZMA_OK) return LzmaResult(rc);
    }
}

}  // namespace

int TLibraryCodecs::DecodeLzma(bool endMarker, const TPullFn& pull, const TSinkFn& sink, std::uint64_t unpackSize,
                               const std::atomic<bool>* cancel) {
    // The ZIP header becomes the header liblzma's .lzma decoder reads.
    std::uint8_t head[kLzmaHeader];
    std::size_t have = 0;
    while (have < sizeof head) {
        const std::size_t n = pull(head + have, sizeof head - have);
        if (n == 0) return have == 0 && unpackSize == 0 ? kOk : kUnexpectedEof;
        have += n;
    }
    if (head[2] != 5 || head[3] != 0) return kDecompress;
    std::uint8_t alone[kAloneHeader];
    alone[0] = head[4];
    std::uint32_t dict = static_cast<std::uint32_t>(head[5]) | (static_cast<std::uint32_t>(head[6]) << 8) |
                         (static_cast<std::uint32_t>(head[7]) << 16) | (static_cast<std::uint32_t>(head[8]) << 24);
    // Nothing refers back further than the entry is long.
    const std::uint64_t need = std::max<std::uint64_t>(unpackSize, 4096);
    if (dict > need) dict = static_cast<std::uint32_t>(need);
    for (int i = 0; i < 4; ++i) alone[1 + i] = static_cast<std::uint8_t>(dict >> (8 * i));
    const std::uint64_t size = endMarker ? ~std::uint64_t{0} : unpackSize;
    for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));

    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, MemoryLimit) != LZMA_OK) return kOutOfMemory;
    struct End {
        lzma_stream& s;
        ~End() { lzma_end(&s); }
    } end{s};
    s.next_in = alone;
    s.avail_in = sizeof alone;
    s.next_out = out_.data();
    s.avail_out = out_.size();
    const lzma_ret rc = lzma_code(&s, LZMA_RUN);
    if (rc != LZMA_OK) return LzmaResult(rc);
    if (s.avail_in != 0) return kDecompress;
    return RunLzmaDecoder(s, in_, out_, pull, sink, cancel);
}

int TLibraryCodecs::DecodeXz(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, MemoryLimit, 0) != LZMA_OK) return kOutOfMemory;
    struct End {
        lzma_stream& s;
        ~End() { lzma_end(&s); }
    } end{s};
    return RunLzmaDecoder(s, in_, out_, pull, sink, cancel);
}

int TLibraryCodecs::EncodeLzma(bool xz, int level, const TPullFn& pull, const TSinkFn& sink,
                               const std::atomic<bool>* cancel) {
    lzma_stream s = LZMA_STREAM_INIT;
    // Presets above 7 ask for 300 MiB and more to compress, for little gain.
    const std::uint32_t preset = static_cast<std::uint32_t>(std::min(Clamp(level), 7));
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset) != 0) return kDecompress;
    const lzma_ret init = xz ? lzma_easy_encoder(&s, preset, LZMA_CHECK_CRC64) : lzma_alone_encoder(&s, &opt);
    if (init != LZMA_OK) return init == LZMA_MEM_ERROR ? kOutOfMemory : kDecompress;
    struct End {
        lzma_stream& s;
        ~End() { lzma_end(&s); }
    } end{s};
    // Method 14: the .lzma header (properties, size) turns into the ZIP one
    // (version, properties size, properties).
    std::size_t skip = xz ? 0 : kAloneHeader;
    std::uint8_t alone[kAloneHeader];
    std::size_t aloneHave = 0;
    auto emit = [&](const std::uint8_t* p, std::size_t n) -> bool {
        while (skip > 0 && n > 0) {
            alone[aloneHave++] = *p++;
            --n;
            if (--skip == 0) {
                const std::uint8_t head[kLzmaHeader] = {LZMA_VERSION_MAJOR, LZMA_VERSION_MINOR, 5, 0, alone[0],
                                                        alone[1], alone[2], alone[3], alone[4]};
                if (!sink(head, sizeof head)) return false;
            }
        }
        return n == 0 || sink(p, n);
    };
    bool inputDone = false;
    for (;;) {
        if (Cancelled(cancel)) return kCancelled;
        Feed(s, in_, out_, pull, inputDone);
        const lzma_ret rc = lzma_code(&s, inputDone ? LZMA_FINISH : LZMA_RUN);
        const std::size_t got = out_.size() - s.avail_out;
        if (got && !emit(out_.data(), got)) return kWrite;
        if (rc == LZMA_STREAM_END) return kOk;
        if (rc != LZMA_OK) return rc == LZMA_MEM_ERROR ? kOutOfMemory : kDecompress;
    }
}

// --- Zstandard ------------------------------------------------------------------------

int TLibraryCodecs::DecodeZstd(const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel) {
    if (!zstd_->d) {
        zstd_->d = ZSTD_createDCtx();
        if (!zstd_->d) return kOutOfMemory;
    }
    ZSTD_DCtx* d = zstd_->d;
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    // The library's default window bound (128 MiB), or less, keeps hostile
    // frames from asking for more.
    int windowLog = 10;
    while (windowLog < 27 && (std::uint64_t{1} << (windowLog + 1)) <= MemoryLimit) ++windowLog;
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, windowLog);
    ZSTD_inBuffer in{in_.data(), 0, 0};
    std::size_t last = 1;  // 0 once a frame is complete and flushed
    bool inputDone = false;
    for (;;) {
        if (Cancelled(cancel)) return kCancelled;
        FeedZstd(in, in_, pull, inputDone);
        // A frame ends at its last block; input after it may start another.
        if (in.pos == in.size && inputDone && last == 0) return kOk;
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        last = ZSTD_decompressStream(d, &out, &in);
        if (ZSTD_isError(last))
            return ZSTD_getErrorCode(last) == ZSTD_error_memory_allocation ? kOutOfMemory : kDecompress;
        if (out.pos && !sink(out_.data(), out.pos)) return kWrite;
        // Everything read and flushed, and still inside a frame.
        if (in.pos == in.size && inputDone && last != 0 && out.pos == 0) return kUnexpectedEof;
    }
}

int TLibraryCodecs::EncodeZstd(int level, const TPullFn& pull, const TSinkFn& sink, const std::atomic<bool>* cancel) {
    if (!zstd_->c) {
        zstd_->c = ZSTD_createCCtx();
        if (!zstd_->c) return kOutOfMemory;
    }
    ZSTD_CCtx* c = zstd_->c;
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    // 1..9 onto the library's 1..19 (its "ultra" levels need a large window
    // of every reader).
    static constexpr int kLevels[10] = {3, 1, 2, 3, 5, 7, 9, 12, 15, 19};
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kLevels[Clamp(level)]);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    bool inputDone = false;
    ZSTD_inBuffer in{in_.data(), 0, 0};
    for (;;) {
        if (Cancelled(cancel)) return kCancelled;
        FeedZstd(in, in_, pull, inputDone);
        ZSTD_outBuffer out{out_.data(), out_.size(), 0};
        const std::size_t left = ZSTD_compressStream2(c, &out, &in, inputDone ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) return kDecompress;
        if (out.pos && !sink(out_.data(), out.pos)) return kWrite;
        if (inputDone && left == 0) return kOk;
    }
}

int TLibraryCodecs::Encode(std::uint16_t method, int level, const TPullFn& pull, const TSinkFn& sink,
                           const std::atomic<bool>* cancel) {
    if (in_.size() < kInBlock) in_.resize(kInBlock);
    if (out_.size() < kOutBlock) out_.resize(kOutBlock);
    try {
        switch (method) {
            case kZipMethodBzip2: return EncodeBzip2(level, pull, sink, cancel);
            case kZipMethodLzma: return EncodeLzma(false, level, pull, sink, cancel);
            case kZipMethodXz: return EncodeLzma(true, level, pull, sink, cancel);
            case kZipMethodZstd: return EncodeZstd(level, pull, sink, cancel);
            default: return E_UNSUPPORTEDMETHOD;
        }
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
}

}  // namespace kv
