// Coding streams: members of the TStream32 family that wrap another stream
// (the archive) and compress, decompress, copy or checksum entry data on the
// way through. Each carries the owner's cancel flag, progress callback and
// message pump (from TStream32), a pointer to the owner's count of bytes
// still to process, and the CRC of the plain data that passed.
//
// The wrapped stream is shared with other readers, so every transfer first
// moves it back to where this stream left it.
//
// With EncryptionMethod == emZIP_v2 the stream enciphers what it writes
// (compression, store) or deciphers what it reads (decompression) with
// *Keys, which the owner has initialised from the password.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/enums.h"
#include "engine/stream32.h"

struct z_stream_s;

namespace kv {

namespace zip {
class ZipCipher;
}

class TCustomStream : public TStream32 {
public:
    static constexpr std::size_t kBufferSize = 131070;

    // Owner's count of bytes still to process; may be null.
    std::int64_t* Remaining = nullptr;
    TEncryptionMethod EncryptionMethod = emNone;
    zip::ZipCipher* Keys = nullptr;

    // CRC-32 of the plain bytes so far (0 for none), or the CRC-16 register
    // for a store or checksum stream made with crcKind 16.
    std::uint32_t CRC() const { return crc_; }

protected:
    explicit TCustomStream(TStream32* wrapped);
    void Reposition();
    void Remember();
    void TakeOff(std::int64_t n) {
        if (Remaining) *Remaining -= n;
    }
    void Encipher(std::uint8_t* p, std::size_t n);
    void Decipher(std::uint8_t* p, std::size_t n);
    void UpdateCrc(const std::uint8_t* p, std::size_t n);

    TStream32* wrapped_;
    std::int64_t cachedPos_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t crc_ = 0;
    int crcKind_ = 32;
};

// Raw Deflate (no zlib header or trailer) into the destination.
class TCompressStream : public TCustomStream {
public:
    // zlib level of each DeflateType (dtDeflateS: 0, the writer stores
    // instead), and the general-purpose flag bits a ZIP entry records.
    static int LevelOf(TDeflateType type);
    static std::uint16_t FlagBitsOf(TDeflateType type);

    TCompressStream(TStream32& dest, TDeflateType type, int windowBits = -15);
    // Finishes the Deflate stream when Finish was not called; errors are
    // swallowed there, so call Finish to see them.
    ~TCompressStream() override;

    // Compresses; returns count, or less when the run was cancelled.
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    // Not readable: -1.
    std::int64_t Read(void* buffer, std::int64_t count) override { return -1; }
    // Seek(0, Current) gives the uncompressed bytes taken; anything else -1.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;

    // Writes the rest of the stream. Throws EStreamError on a short write.
    void Finish();
    std::int64_t TotalIn() const { return totalIn_; }
    std::int64_t TotalOut() const { return totalOut_; }

private:
    void WriteOut(std::size_t n);

    z_stream_s* z_ = nullptr;
    bool finished_ = false;
    std::int64_t totalIn_ = 0;
    std::int64_t totalOut_ = 0;
};

// Raw inflate from the source, positioned at the entry data.
class TDecompressStream : public TCustomStream {
public:
    static constexpr std::int64_t kNoLimit = INT64_MAX;

    TDecompressStream(TStream32& source, int windowBits = -15, TEncryptionMethod method = emNone);
    ~TDecompressStream() override;

    // Bytes produced, 0 after the end of the Deflate stream, or a negative
    // zlib status: -5 (Z_BUF_ERROR) when the source ran out first (the caller
    // may then switch volumes with ChangeSource), -3 for invalid data. Bytes
    // produced before a failure are returned first; the failure comes with
    // the next call.
    std::int64_t Read(void* buffer, std::int64_t count) override { return ReadLimited(buffer, kNoLimit, count); }
    // As Read, taking at most inputLimit bytes from the source per refill.
    std::int64_t ReadLimited(void* buffer, std::int64_t inputLimit, std::int64_t count);
    std::int64_t Write(const void* buffer, std::int64_t count) override { return -1; }
    // Seek(0, Current): bytes produced. Forward from the current position:
    // decode and discard. Seek(0, Begin): restart at the entry start.
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;

    // Continues with the data in another stream (the next volume), from pos.
    void ChangeSource(TStream32& source, std::int64_t pos = 0);

    bool Ended() const { return ended_; }
    std::int64_t TotalIn() const { return totalIn_; }

private:
    z_stream_s* z_ = nullptr;
    std::int64_t start_ = 0;
    std::int64_t totalIn_ = 0;
    std::int64_t totalOut_ = 0;
    bool ended_ = false;
    bool sourceDry_ = false;
    int pending_ = 0;  // failure to report with the next call
};

// Copies into the destination with CRC, optional encryption and progress.
class TStoreStream : public TCustomStream {
public:
    static constexpr std::int64_t kStep = 102400;

    // crcKind 16 or 32.
    TStoreStream(TStream32& dest, int crcKind = 32, TEncryptionMethod method = emNone);
    // Continues a CRC computed elsewhere (same kind).
    void SetCRC(std::uint32_t crc) { crc_ = crc; }

    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Read(void* buffer, std::int64_t count) override { return -1; }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;

    // Copies count bytes of source (0: all of it from position 0) in steps
    // of kStep, stopping on cancel. Returns the bytes copied. A short write
    // throws EStreamError (its err() is ENOSPC for a full disk).
    std::int64_t StoreFrom(TStream32& source, std::int64_t count = 0);

private:
    std::int64_t total_ = 0;
};

// Checksum only: what is written is counted into the CRC; Calc runs over a
// whole source.
class TCalcStreamCRC : public TCustomStream {
public:
    explicit TCalcStreamCRC(int crcKind = 32);

    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Read(void* buffer, std::int64_t count) override { return -1; }
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;

    // CRC of the whole source from position 0, with cancel and progress.
    std::uint32_t Calc(TStream32& source);

private:
    std::int64_t total_ = 0;
};

}  // namespace kv
