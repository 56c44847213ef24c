/*
 * Decodes gzip members, in both the mgGzip and mgOldGzip forms, and compress data into plain
 * bytes. ParseMemberHeader checks one member header. TGzipStream pulls raw input through a
 * TPullFn, inflates concatenated members with zlib, and checks each member's CRC-32 and size
 * trailer. FilePull supplies that input from a file descriptor, starting at an offset.
 * TUnpackSource runs the decoder on a worker thread that fills a fixed pool of buffers, which the
 * consumer takes through PeekStart and Fetch. Both sides share one mutex and condition variable,
 * and the header, end offset and last CRC are read under that lock.
 */
#include "formats/tar_gzip/gzip_stream.h"

#include <unistd.h>
#include <zlib.h>

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "formats/codec/codec_errors.h"
#include "formats/codec/unlzw.h"

namespace kv::gz {

using namespace codec;

namespace {

// Starting size of the input buffer; Fill doubles it whenever a header fills it completely.
constexpr std::size_t kInBlock = 256 * 1024;
// Longest name or comment kept from a header; longer text is cut short here, but the whole field
// is still skipped.
constexpr std::size_t kNameKeep = 4096;

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

// Only the second byte after 0x1F decides the kind; fewer than two bytes give mgNone.
TMagic MagicOf(const std::uint8_t* p, std::size_t n) {
    if (n < 2 || p[0] != 0x1F) return mgNone;
    switch (p[1]) {
        case 0x8B: return mgGzip;
        case 0x9E: return mgOldGzip;
        case 0x9D: return mgCompress;
        case 0x1E: return mgPack;
        case 0xA0: return mgLzh;
        default: return mgNone;
    }
}

// Returns kUnexpectedEof whenever the header runs past n, so a caller can read more and retry.
// info is reset first, so a failed parse leaves no stale fields.
int ParseMemberHeader(const std::uint8_t* b, std::size_t n, TMemberInfo& info) {
    info = TMemberInfo{};
    if (n < 10) return kUnexpectedEof;
    info.magic = MagicOf(b, n);
    if (info.magic != mgGzip && info.magic != mgOldGzip) return kBadHeader;
    info.method = b[2];
    info.flags = b[3];
    info.mtime = Le32(b + 4);
    info.xfl = b[8];
    info.os = b[9];
    const bool old = info.magic == mgOldGzip;
    // In the old form the 0x02 flag marks a multipart member and is refused; in gzip the same bit
    // announces the header CRC that is checked below.
    if (old && (info.flags & 0x02)) return E_MULTIPART;
    if (info.flags & 0x20) return E_ENCRYPTED;
    // The two top flag bits are reserved, so either one makes the header invalid.
    if (info.flags & 0xC0) return kBadHeader;
    if (info.method != 8) return E_UNSUPPORTEDMETHOD;
    std::size_t at = 10;
    if (info.flags & 0x04) {
        if (n < at + 2) return kUnexpectedEof;
        const std::size_t xlen = b[at] | (b[at + 1] << 8);
        at += 2;
        if (n < at + xlen) return kUnexpectedEof;
        info.extra.assign(reinterpret_cast<const char*>(b + at), xlen);
        at += xlen;
    }
    // Reads a zero-terminated field starting at at; false when no terminator lies within n, which
    // the callers turn into kUnexpectedEof.
    auto zeroText = [&](std::string& out) {
        const std::uint8_t* z = static_cast<const std::uint8_t*>(std::memchr(b + at, 0, n - at));
        if (!z) return false;
        const std::size_t len = static_cast<std::size_t>(z - (b + at));
        out.assign(reinterpret_cast<const char*>(b + at), std::min(len, kNameKeep));
        at += len + 1;
        return true;
    };
    if (info.flags & 0x08) {
        if (!zeroText(info.name)) return kUnexpectedEof;
        info.hasName = true;
    }
    if (info.flags & 0x10) {
        if (!zeroText(info.comment)) return kUnexpectedEof;
    }
    if (!old && (info.flags & 0x02)) {
        if (n < at + 2) return kUnexpectedEof;
        const std::uint32_t want = b[at] | (b[at + 1] << 8);
        // The header CRC is the low 16 bits of the CRC-32 over every header byte before it, extra,
        // name and comment included.
        const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0L, b, static_cast<uInt>(at))) & 0xFFFF;
        if (want != crc) return kBadHeader;
        at += 2;
    }
    info.headerLength = static_cast<std::uint32_t>(at);
    return kOk;
}

// --- TGzipStream -----------------------------------------------------------------

TGzipStream::TGzipStream(TPullFn pull) : pull_(std::move(pull)), z_(new z_stream{}) {
    // Negative window bits make zlib inflate raw deflate data, because headers and trailers are
    // parsed here and not by zlib.
    if (inflateInit2(z_, -15) != Z_OK) {
        delete z_;
        z_ = nullptr;
        throw std::bad_alloc();
    }
    in_.resize(kInBlock);
}

TGzipStream::~TGzipStream() {
    if (z_) {
        inflateEnd(z_);
        delete z_;
    }
}

// Moves what is left to the front and reads more; false when nothing new came.
bool TGzipStream::Fill() {
    // After the pull has once reported nothing, it is never called again.
    if (inEof_) return false;
    if (inPos_ > 0) {
        std::memmove(in_.data(), in_.data() + inPos_, inLen_ - inPos_);
        // inBase_ keeps the stream offset of in_[0], so inBase_ + inPos_ stays the absolute
        // position that EndOfData reports.
        inBase_ += inPos_;
        inLen_ -= inPos_;
        inPos_ = 0;
    }
    if (inLen_ == in_.size()) in_.resize(in_.size() * 2);  // a header longer than the buffer
    const std::size_t n = pull_(in_.data() + inLen_, in_.size() - inLen_);
    // A pull that claims more bytes than there was room for is treated as end of input too.
    if (n == 0 || n > in_.size() - inLen_) {
        inEof_ = true;
        return false;
    }
    inLen_ += n;
    return true;
}

int TGzipStream::StartMember() {
    for (;;) {
        TMemberInfo info;
        const int rc = ParseMemberHeader(in_.data() + inPos_, inLen_ - inPos_, info);
        // An incomplete header first pulls more input and retries; kUnexpectedEof only stands once
        // the input is exhausted.
        if (rc == kUnexpectedEof && Fill()) continue;
        if (members_ > 0) {
            // After a member: another one, or the end (trailing bytes that
            // are no member are ignored, as gzip does).
            const TMagic m = MagicOf(in_.data() + inPos_, inLen_ - inPos_);
            if (inLen_ - inPos_ < 2 || (m != mgGzip && m != mgOldGzip)) {
                // With fewer than two bytes left the magic cannot be judged yet, so more is read
                // before deciding.
                if (inLen_ - inPos_ < 2 && Fill()) continue;
                st_ = St::Done;
                return kOk;
            }
        }
        // For the first member no end check applies: its header must parse, or its error is
        // returned.
        if (rc != kOk) return rc;
        // first_ keeps only the first member's header, for example its stored name.
        if (members_ == 0) first_ = info;
        ++members_;
        inPos_ += info.headerLength;
        // Each member is a fresh deflate stream with its own CRC and its own length count.
        inflateReset(z_);
        crc_ = 0;
        memberOut_ = 0;
        st_ = St::Data;
        return kOk;
    }
}

// The 8-byte trailer holds the CRC-32 and then the uncompressed length modulo 2^32, both
// little-endian.
int TGzipStream::FinishMember() {
    while (inLen_ - inPos_ < 8)
        if (!Fill()) return kUnexpectedEof;
    const std::uint32_t crc = Le32(in_.data() + inPos_);
    const std::uint32_t size = Le32(in_.data() + inPos_ + 4);
    inPos_ += 8;
    // endOfData_ and lastCrc_ are set before the checks, so they describe this trailer even when
    // it does not match.
    endOfData_ = inBase_ + inPos_;
    lastCrc_ = crc;
    if (crc != crc_) return kCrc;
    // memberOut_ is cut to 32 bits, so a 5 GiB member is compared against 1 GiB, its length modulo
    // 4 GiB.
    if (size != static_cast<std::uint32_t>(memberOut_)) return kSizeDiffers;
    st_ = St::Header;
    return kOk;
}

int TGzipStream::Read(std::uint8_t* out, std::size_t cap, std::size_t& got) {
    got = 0;
    if (error_) return error_;
    while (got < cap && st_ != St::Done) {
        if (st_ == St::Header) {
            // Running out of input between members ends the stream. If no member was read yet,
            // StartMember runs on the empty buffer and returns kUnexpectedEof.
            if (inLen_ == inPos_ && !Fill() && members_ > 0) {
                st_ = St::Done;
                break;
            }
            // error_ keeps the first failure, and every later Read returns it at once.
            if (const int rc = StartMember()) return error_ = rc;
            continue;
        }
        if (inPos_ == inLen_ && !Fill()) return error_ = kUnexpectedEof;
        z_->next_in = in_.data() + inPos_;
        z_->avail_in = static_cast<uInt>(inLen_ - inPos_);
        z_->next_out = out + got;
        // avail_out is a 32-bit uInt, so one inflate call is held to 1 GiB of output, and the loop
        // covers a larger cap.
        const std::size_t room = std::min<std::size_t>(cap - got, 1u << 30);
        z_->avail_out = static_cast<uInt>(room);
        const int r = inflate(z_, Z_NO_FLUSH);
        const std::size_t produced = room - z_->avail_out;
        // The input zlib used is written back into inPos_, so leftover bytes carry over to the
        // trailer and the next header.
        inPos_ = static_cast<std::size_t>(z_->next_in - in_.data());
        if (produced) {
            crc_ = libdeflate_crc32(crc_, out + got, produced);
            memberOut_ += produced;
            totalOut_ += produced;
            got += produced;
        }
        if (r == Z_STREAM_END) {
            if (const int rc = FinishMember()) return error_ = rc;
            continue;
        }
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT) return error_ = kDecompress;
        if (r == Z_MEM_ERROR) return error_ = kOutOfMemory;
        // Z_BUF_ERROR with no output and no further input means the deflate data is cut short.
        if (r == Z_BUF_ERROR && produced == 0 && inPos_ == inLen_ && !Fill()) return error_ = kUnexpectedEof;
    }
    return kOk;
}

// --- input from a file ------------------------------------------------------------

TPullFn FilePull(int fd, std::int64_t offset, std::atomic<int>* failed) {
    // The read position lives in a shared_ptr, so every copy of the returned function advances the
    // same position.
    auto pos = std::make_shared<std::int64_t>(offset);
    return [fd, pos, failed](std::uint8_t* buf, std::size_t max) -> std::size_t {
        for (;;) {
            const ssize_t n = ::pread(fd, buf, max, *pos);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // A read error looks like end of input to the stream; failed, when given, records
                // E_READ so the caller can tell the two apart.
                if (failed) failed->store(E_READ);
                return 0;
            }
            *pos += n;
            return static_cast<std::size_t>(n);
        }
    };
}

// --- TUnpackSource ------------------------------------------------------------

TUnpackSource::TUnpackSource(TMagic magic, TPullFn pull, const std::atomic<bool>* cancel)
    : magic_(magic), pull_(std::move(pull)), cancel_(cancel) {
    // A fixed pool of kBuffers buffers bounds memory: the worker waits in Acquire while the
    // consumer holds them all.
    for (int i = 0; i < kBuffers; ++i) {
        store_.emplace_back(new std::uint8_t[kBuffer]);
        free_.push_back(store_.back().get());
    }
    worker_ = std::thread([this] { Work(); });
}

// stop_ wakes a worker that is waiting in Acquire so that join can finish; after that no error is
// recorded.
TUnpackSource::~TUnpackSource() {
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

std::uint8_t* TUnpackSource::Acquire() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return stop_ || !free_.empty(); });
    if (stop_) return nullptr;
    std::uint8_t* b = free_.back();
    free_.pop_back();
    return b;
}

void TUnpackSource::Publish(std::uint8_t* buf, std::size_t n) {
    {
        std::lock_guard<std::mutex> lk(m_);
        // An empty buffer goes straight back to the free list, so filled_ never holds an entry of
        // zero length.
        if (n)
            filled_.push_back({buf, n});
        else
            free_.push_back(buf);
    }
    cv_.notify_all();
}

void TUnpackSource::Work() {
    int rc = kOk;
    auto cancelled = [this] { return cancel_ && cancel_->load(std::memory_order_relaxed); };
    if (magic_ == mgGzip || magic_ == mgOldGzip) {
        try {
            TGzipStream gz(pull_);
            for (;;) {
                std::uint8_t* buf = Acquire();
                if (!buf) break;
                std::size_t got = 0;
                rc = gz.Read(buf, kBuffer, got);
                totalOut_ += got;
                Publish(buf, got);
                // A short read means the stream ended or failed, because Read only returns below
                // cap at Done or on an error.
                if (rc || got < kBuffer) break;
                if (cancelled()) {
                    rc = kCancelled;
                    break;
                }
            }
            // These fields are copied only when the gzip loop ends without a bad_alloc.
            std::lock_guard<std::mutex> lk(m_);
            first_ = gz.First();
            endOfData_ = gz.EndOfData();
            lastCrc_ = gz.LastCrc();
        } catch (const std::bad_alloc&) {
            rc = kOutOfMemory;
        }
    } else if (magic_ == mgCompress) {
        std::uint8_t* buf = nullptr;
        std::size_t fill = 0;
        // Repacks the decoder's output into full pool buffers. It returns false once Acquire
        // reports a stop, to end decoding.
        TSinkFn sink = [&](const std::uint8_t* p, std::size_t n) {
            while (n > 0) {
                if (!buf) {
                    buf = Acquire();
                    if (!buf) return false;
                    fill = 0;
                }
                const std::size_t take = std::min(n, kBuffer - fill);
                std::memcpy(buf + fill, p, take);
                fill += take;
                p += take;
                n -= take;
                totalOut_ += take;
                if (fill == kBuffer) {
                    Publish(buf, fill);
                    buf = nullptr;
                }
            }
            return true;
        };
        try {
            TUnLzw lzw;
            rc = lzw.Decode(pull_, sink, cancel_);
        } catch (const std::bad_alloc&) {
            rc = kOutOfMemory;
        }
        // The last, partly filled buffer is published; Publish puts it back in the pool when it
        // holds no bytes.
        if (buf) Publish(buf, fill);
        std::lock_guard<std::mutex> lk(m_);
        first_.magic = mgCompress;
    } else {
        rc = E_UNSUPPORTEDMETHOD;
    }
    {
        std::lock_guard<std::mutex> lk(m_);
        done_ = true;
        // Once stop_ is set the result is dropped, so the destructor's stop is never reported as a
        // failure.
        if (!stop_) error_ = rc;
    }
    cv_.notify_all();
}

// Shows the start of the first filled buffer without consuming it, so the data can be sniffed;
// after any Fetch it returns 0.
std::size_t TUnpackSource::PeekStart(const std::uint8_t*& p, std::size_t n) {
    if (fetched_) return 0;
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return !filled_.empty() || done_; });
    if (filled_.empty()) return 0;
    p = filled_.front().buf;
    return std::min(n, filled_.front().n);
}

std::size_t TUnpackSource::Fetch(const std::uint8_t*& p, std::size_t max) {
    fetched_ = true;
    // The previous buffer goes back to the pool only when the next one is needed, so the pointer
    // from the last Fetch stays valid until then.
    if (curPos_ == curLen_) {
        std::unique_lock<std::mutex> lk(m_);
        if (cur_) {
            free_.push_back(cur_);
            cur_ = nullptr;
            cv_.notify_all();
        }
        cv_.wait(lk, [this] { return !filled_.empty() || done_; });
        if (filled_.empty()) return 0;
        cur_ = filled_.front().buf;
        curLen_ = filled_.front().n;
        curPos_ = 0;
        filled_.erase(filled_.begin());
    }
    const std::size_t n = std::min(max, curLen_ - curPos_);
    p = cur_ + curPos_;
    curPos_ += n;
    return n;
}

int TUnpackSource::Failure() const {
    std::lock_guard<std::mutex> lk(const_cast<std::mutex&>(m_));
    // An error shows only after every decoded byte has been fetched, so the data produced before a
    // failure is delivered first.
    return done_ && filled_.empty() && curPos_ == curLen_ ? error_ : 0;
}

TMemberInfo TUnpackSource::First() {
    std::lock_guard<std::mutex> lk(m_);
    return first_;
}

std::uint64_t TUnpackSource::EndOfData() {
    std::lock_guard<std::mutex> lk(m_);
    return endOfData_;
}

std::uint32_t TUnpackSource::LastCrc() {
    std::lock_guard<std::mutex> lk(m_);
    return lastCrc_;
}

}  // namespace kv::gz
