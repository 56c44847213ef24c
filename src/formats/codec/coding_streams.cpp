/*
 * Streams that wrap another TStream32 and process the data on the way: zlib deflate for writing,
 * zlib inflate for reading, plain storing, and CRC-only counting. TCustomStream keeps its own
 * position in the wrapped stream: each operation seeks there first (Reposition) and saves the new
 * place afterwards (Remember), so other readers or writers can share the wrapped stream between
 * calls. Encryption applies only to emZIP_v2 with Keys set. The CRC always covers the uncompressed
 * plaintext: the input of the compressor, the output of the decompressor, and the bytes given to
 * the store stream.
 */
#include "formats/codec/coding_streams.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "engine/crc32.h"
#include "formats/zip/zip_crypt.h"

namespace kv {

// --- TCustomStream ---------------------------------------------------------

TCustomStream::TCustomStream(TStream32* wrapped) : wrapped_(wrapped) {
    // A stream with no wrapped stream (the CRC calculator) never repositions, so it needs no
    // position.
    if (wrapped_) cachedPos_ = wrapped_->Position();
}

void TCustomStream::Reposition() { wrapped_->Seek(cachedPos_, SeekOrigin::Begin); }
void TCustomStream::Remember() { cachedPos_ = wrapped_->Position(); }

void TCustomStream::Encipher(std::uint8_t* p, std::size_t n) {
    if (EncryptionMethod == emZIP_v2 && Keys) Keys->Encipher(p, n);
}
void TCustomStream::Decipher(std::uint8_t* p, std::size_t n) {
    if (EncryptionMethod == emZIP_v2 && Keys) Keys->Decipher(p, n);
}

void TCustomStream::UpdateCrc(const std::uint8_t* p, std::size_t n) {
    // Any kind other than 16 means CRC-32; the 16-bit value is kept in the low half of crc_.
    if (crcKind_ == 16)
        crc_ = Crc16Update(static_cast<std::uint16_t>(crc_), p, n);
    else
        crc_ = Crc32Update(crc_, p, n);
}

// --- TCompressStream -------------------------------------------------------

int TCompressStream::LevelOf(TDeflateType type) {
    switch (type) {
        // The S, F and X types map to zlib levels 0, 1 and 9; any other type gets zlib's default
        // level.
        case dtDeflateS: return 0;
        case dtDeflateF: return 1;
        case dtDeflateX: return 9;
        default: return Z_DEFAULT_COMPRESSION;
    }
}

std::uint16_t TCompressStream::FlagBitsOf(TDeflateType type) {
    switch (type) {
        // Values for the deflate option bits of the ZIP general-purpose flag word, matching the
        // levels that LevelOf picks.
        case dtDeflateS: return 6;
        case dtDeflateF: return 4;
        case dtDeflateX: return 2;
        default: return 0;
    }
}

TCompressStream::TCompressStream(TStream32& dest, TDeflateType type, int windowBits)
    : TCustomStream(&dest), z_(new z_stream{}) {
    // On failure the z_stream is freed here, because the destructor never runs for an object whose
    // constructor threw.
    if (deflateInit2(z_, LevelOf(type), Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z_;
        throw std::bad_alloc();
    }
    buffer_.resize(kBufferSize);
    z_->next_out = buffer_.data();
    z_->avail_out = kBufferSize;
}

TCompressStream::~TCompressStream() {
    // Finish may throw from the wrapped write, and a destructor must not let that escape, so the
    // error is dropped.
    if (!finished_) {
        try {
            Finish();
        } catch (...) {
        }
    }
    deflateEnd(z_);
    delete z_;
}

void TCompressStream::WriteOut(std::size_t n) {
    if (n == 0) return;
    // Enciphered in place, since the buffer is refilled by deflate anyway.
    Encipher(buffer_.data(), n);
    wrapped_->WriteBuffer(buffer_.data(), static_cast<std::int64_t>(n));
    totalOut_ += static_cast<std::int64_t>(n);
    z_->next_out = buffer_.data();
    z_->avail_out = kBufferSize;
}

std::int64_t TCompressStream::Write(const void* buffer, std::int64_t count) {
    if (finished_ || count <= 0) return 0;
    Reposition();
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (done < count && !Cancelled()) {
        // Pieces of at most 1 MiB keep avail_in within zlib's uInt range.
        const uInt piece = static_cast<uInt>(std::min<std::int64_t>(count - done, 1 << 20));
        z_->next_in = const_cast<Bytef*>(p + done);
        z_->avail_in = piece;
        while (z_->avail_in > 0) {
            const uInt before = z_->avail_in;
            deflate(z_, Z_NO_FLUSH);
            // The CRC covers exactly the bytes deflate took in this call: with a 1000-byte piece
            // of which 600 are taken first, the next call has before 400 and starts its CRC at
            // offset 600.
            UpdateCrc(p + done + (piece - before), before - z_->avail_in);
            if (z_->avail_out == 0) WriteOut(kBufferSize);
        }
        done += piece;
        totalIn_ += piece;
        TakeOff(piece);
        if (Progress) Progress(totalIn_);
    }
    Remember();
    return done;
}

void TCompressStream::Finish() {
    if (finished_) return;
    finished_ = true;
    Reposition();
    z_->next_in = nullptr;
    z_->avail_in = 0;
    int r;
    do {
        r = deflate(z_, Z_FINISH);
        // The buffer is written out when it is full, or partly filled once the stream has ended.
        if (z_->avail_out == 0 || r == Z_STREAM_END) WriteOut(kBufferSize - z_->avail_out);
    } while (r == Z_OK || r == Z_BUF_ERROR);
    Remember();
}

std::int64_t TCompressStream::Seek(std::int64_t offset, SeekOrigin origin) {
    // Only the position query works; it reports uncompressed input so far, and any real seek gives
    // -1.
    return (offset == 0 && origin == SeekOrigin::Current) ? totalIn_ : -1;
}

// --- TDecompressStream -----------------------------------------------------

TDecompressStream::TDecompressStream(TStream32& source, int windowBits, TEncryptionMethod method)
    : TCustomStream(&source), z_(new z_stream{}) {
    EncryptionMethod = method;
    if (inflateInit2(z_, windowBits) != Z_OK) {
        delete z_;
        throw std::bad_alloc();
    }
    buffer_.resize(kBufferSize);
    // Saved so that Seek(0, Begin) can return to where the compressed data start.
    start_ = cachedPos_;
}

TDecompressStream::~TDecompressStream() {
    inflateEnd(z_);
    delete z_;
}

// Continues the same inflate state from another source; a pending out-of-input error is cleared,
// since the new source may supply the missing bytes.
void TDecompressStream::ChangeSource(TStream32& source, std::int64_t pos) {
    wrapped_ = &source;
    cachedPos_ = pos;
    sourceDry_ = false;
    if (pending_ == Z_BUF_ERROR) pending_ = 0;
}

// Returns bytes produced, 0 at the end, or a negative zlib code. Data errors are returned on every
// later call; a buffer error is returned once and is retried after ChangeSource.
std::int64_t TDecompressStream::ReadLimited(void* buffer, std::int64_t inputLimit, std::int64_t count) {
    if (pending_) {
        int r = pending_;
        if (r != Z_BUF_ERROR) return r;  // invalid data stays invalid
        pending_ = 0;
        if (sourceDry_) return r;
    }
    if (ended_ || count <= 0) return 0;
    Reposition();
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t produced = 0;
    while (produced < count && !Cancelled()) {
        if (z_->avail_in == 0 && !sourceDry_) {
            // inputLimit caps each refill rather than the total: with a limit of 100 at most 100
            // bytes are read per refill, and a limit of 0 or less reads nothing and marks the
            // source dry.
            std::int64_t want = std::min<std::int64_t>(kBufferSize, std::max<std::int64_t>(inputLimit, 0));
            std::int64_t n = want > 0 ? wrapped_->Read(buffer_.data(), want) : 0;
            if (n <= 0) {
                sourceDry_ = true;
                n = 0;
            }
            Decipher(buffer_.data(), static_cast<std::size_t>(n));
            z_->next_in = buffer_.data();
            z_->avail_in = static_cast<uInt>(n);
            totalIn_ += n;
            if (n && Progress) Progress(totalIn_);
        }
        const uInt room = static_cast<uInt>(std::min<std::int64_t>(count - produced, UINT_MAX));
        z_->next_out = out + produced;
        z_->avail_out = room;
        int r = inflate(z_, Z_NO_FLUSH);
        const uInt got = room - z_->avail_out;
        UpdateCrc(out + produced, got);
        produced += got;
        totalOut_ += got;
        if (r == Z_STREAM_END) {
            ended_ = true;
            break;
        }
        // Out of input with nothing more produced: the data end early, and the error is kept until
        // it can be returned.
        if (r == Z_BUF_ERROR && sourceDry_ && got == 0) {
            pending_ = Z_BUF_ERROR;
            break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR) {
            // No dictionary is ever supplied, so a request for one counts as bad data.
            pending_ = r == Z_NEED_DICT ? Z_DATA_ERROR : r;
            break;
        }
    }
    Remember();
    // Bytes produced before an error are returned first; the pending error comes with the next
    // call.
    if (produced > 0) return produced;
    if (pending_) {
        int r = pending_;
        if (r == Z_BUF_ERROR) pending_ = 0;
        return r;
    }
    return 0;
}

// Seek(0, Current) reports the uncompressed position and Seek(0, Begin) restarts from start_.
// Other seeks only go forward, by decoding into a scratch buffer; a target behind the position,
// and any seek from the end, give -1.
std::int64_t TDecompressStream::Seek(std::int64_t offset, SeekOrigin origin) {
    if (origin == SeekOrigin::Current && offset == 0) return totalOut_;
    if (origin == SeekOrigin::Begin && offset == 0) {
        inflateReset(z_);
        z_->avail_in = 0;
        cachedPos_ = start_;
        totalIn_ = totalOut_ = 0;
        crc_ = 0;
        ended_ = sourceDry_ = false;
        pending_ = 0;
        return 0;
    }
    std::int64_t target = origin == SeekOrigin::Current ? totalOut_ + offset
                          : origin == SeekOrigin::Begin ? offset
                                                        : -1;
    if (target < totalOut_) return -1;
    std::uint8_t scratch[4096];
    while (totalOut_ < target) {
        std::int64_t n = Read(scratch, std::min<std::int64_t>(sizeof scratch, target - totalOut_));
        if (n <= 0) break;
    }
    return totalOut_;
}

// --- TStoreStream ----------------------------------------------------------

TStoreStream::TStoreStream(TStream32& dest, int crcKind, TEncryptionMethod method) : TCustomStream(&dest) {
    // Any kind other than 16 means CRC-32.
    crcKind_ = crcKind == 16 ? 16 : 32;
    EncryptionMethod = method;
}

std::int64_t TStoreStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    Reposition();
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (done < count) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(count - done, kStep));
        // The CRC is taken before enciphering, so it covers the plaintext.
        UpdateCrc(p + done, n);
        if (EncryptionMethod == emZIP_v2) {
            // Enciphered in a copy so the caller's buffer is left unchanged.
            buffer_.assign(p + done, p + done + n);
            Encipher(buffer_.data(), n);
            wrapped_->WriteBuffer(buffer_.data(), static_cast<std::int64_t>(n));
        } else {
            wrapped_->WriteBuffer(p + done, static_cast<std::int64_t>(n));
        }
        done += static_cast<std::int64_t>(n);
    }
    total_ += done;
    Remember();
    return done;
}

// A count of 0 means the whole source from its start. Stops early when the source runs dry or the
// run is cancelled, and returns the bytes actually stored.
std::int64_t TStoreStream::StoreFrom(TStream32& source, std::int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    // At least one byte, so the step buffer is never empty.
    std::vector<std::uint8_t> step(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(count, 1), kStep)));
    std::int64_t done = 0;
    while (done < count && !Cancelled()) {
        const std::int64_t want = std::min<std::int64_t>(kStep, count - done);
        const std::int64_t n = source.Read(step.data(), want);
        if (n <= 0) break;
        TakeOff(n);
        Write(step.data(), n);
        done += n;
        if (Progress) Progress(done);
        if (Pump) Pump();
    }
    return done;
}

std::int64_t TStoreStream::Seek(std::int64_t offset, SeekOrigin origin) {
    return (offset == 0 && origin == SeekOrigin::Current) ? total_ : -1;
}

// --- TCalcStreamCRC --------------------------------------------------------

TCalcStreamCRC::TCalcStreamCRC(int crcKind) : TCustomStream(nullptr) { crcKind_ = crcKind == 16 ? 16 : 32; }

// Only counts the bytes and updates the CRC; nothing is written anywhere.
std::int64_t TCalcStreamCRC::Write(const void* buffer, std::int64_t count) {
    if (count <= 0) return 0;
    UpdateCrc(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(count));
    total_ += count;
    TakeOff(count);
    return count;
}

std::int64_t TCalcStreamCRC::Seek(std::int64_t offset, SeekOrigin origin) {
    return (offset == 0 && origin == SeekOrigin::Current) ? total_ : -1;
}

// The CRC is built up by Write as CopyFrom passes the source through this stream.
std::uint32_t TCalcStreamCRC::Calc(TStream32& source) {
    CopyFrom(source, 0);
    return crc_;
}

}  // namespace kv
