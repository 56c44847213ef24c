#include "formats/cab/folder_decoder.h"

#include <algorithm>
#include <cstring>

#include "formats/codec/codec_errors.h"

namespace kv::cabinet {

namespace {

constexpr std::size_t kWindow = 32768;
// Room for a block's output: one byte more than a block may give, so a
// stream that goes on past its size is seen.
constexpr std::size_t kBlockRoom = cab::kBlockSize + 1;
// Decoded bytes held before they go out: large writes, few buffer moves.
constexpr std::size_t kOutSize = (1u << 20) + kBlockRoom;
// Input read ahead; holds the largest block (header and 65535 data bytes).
constexpr std::size_t kInSize = 512u << 10;

}  // namespace

FolderDecoder::FolderDecoder(PFNOPEN open, PFNREAD read, PFNWRITE write, PFNCLOSE close, PFNSEEK seek)
    : open_(open), read_(read), write_(write), close_(close), seek_(seek) {}

FolderDecoder::~FolderDecoder() { Close(); }

bool FolderDecoder::Handles(const cab::Cabinet& cab, int folder) {
    if (folder < 0 || static_cast<std::size_t>(folder) >= cab.Folders.size()) return false;
    const std::uint16_t comp = cab.Folders[folder].CompType & cab::kCompMask;
    if (comp != cab::kCompNone && comp != cab::kCompMsZip) return false;
    if (cab.DataReserve != 0) return false;
    // The first folder may begin in the cabinet before, the last run on
    // into the next: the library joins those.
    if (folder == 0 && (cab.Flags & cab::kHdrPrevCabinet)) return false;
    if (static_cast<std::size_t>(folder) + 1 == cab.Folders.size() && (cab.Flags & cab::kHdrNextCabinet)) return false;
    return true;
}

void FolderDecoder::Close() {
    if (in_ != kBadHandle) close_(in_);
    in_ = kBadHandle;
    path_.clear();
    inStart_ = 0;
    inLen_ = 0;
    cab_ = nullptr;
    folder_ = -1;
    broken_ = false;
    origin_ = 0;
    fill_ = 0;
}

bool FolderDecoder::Restart(const std::string& path, const cab::Cabinet& cab, int folder) {
    if (in_ == kBadHandle || path != path_) {
        Close();
        in_ = open_(path.c_str(), kOpenRead | kOpenBinary, 0);
        if (in_ == kBadHandle) return false;
        path_ = path;
    }
    if (inBuf_.empty()) {
        inBuf_.resize(kInSize + TRawInflate::kBlockSlack);
        out_.resize(kOutSize);
    }
    cab_ = &cab;
    folder_ = folder;
    broken_ = false;
    blocks_ = 0;
    blockPos_ = cab.Base + cab.Folders[folder].DataOffset;
    origin_ = 0;
    fill_ = 0;
    return true;
}

const std::uint8_t* FolderDecoder::Input(std::int64_t pos, std::size_t len) {
    const std::int64_t end = inStart_ + static_cast<std::int64_t>(inLen_);
    if (pos >= inStart_ && pos + static_cast<std::int64_t>(len) <= end) return inBuf_.data() + (pos - inStart_);
    if (len > kInSize || pos < 0) return nullptr;
    if (pos >= inStart_ && pos < end) {
        // Reading on: keep the tail already here; the handle stands at end.
        const std::size_t keep = static_cast<std::size_t>(end - pos);
        std::memmove(inBuf_.data(), inBuf_.data() + (pos - inStart_), keep);
        inLen_ = keep;
    } else {
        inLen_ = 0;
        if (seek_(in_, static_cast<long>(pos), kSeekSet) != static_cast<long>(pos)) {
            inStart_ = 0;
            return nullptr;
        }
    }
    inStart_ = pos;
    while (inLen_ < len) {
        const std::uint32_t n = read_(in_, inBuf_.data() + inLen_, static_cast<std::uint32_t>(kInSize - inLen_));
        if (n == 0 || n == static_cast<std::uint32_t>(-1)) break;
        inLen_ += std::min<std::size_t>(n, kInSize - inLen_);
    }
    return inLen_ >= len ? inBuf_.data() : nullptr;
}

bool FolderDecoder::NextBlock() {
    const cab::Folder& fo = cab_->Folders[folder_];
    if (blocks_ >= fo.BlockCount) return false;
    const std::uint8_t* h = Input(blockPos_, cab::kDataHeaderSize);
    if (!h) return false;
    const std::uint32_t sum = cab::Get32(h);
    const std::uint16_t packed = cab::Get16(h + 4);
    const std::uint16_t unpacked = cab::Get16(h + 6);
    if (unpacked > cab::kBlockSize) return false;
    const std::uint8_t* data = Input(blockPos_ + cab::kDataHeaderSize, packed);
    if (!data) return false;
    // A stored sum of zero means none was computed.
    if (sum != 0 && cab::BlockChecksum(data, packed, unpacked) != sum) return false;
    std::uint8_t* dst = out_.data() + fill_;
    if ((fo.CompType & cab::kCompMask) == cab::kCompNone) {
        if (packed != unpacked) return false;
        std::memcpy(dst, data, packed);
    } else {
        if (packed < 2 || data[0] != 'C' || data[1] != 'K') return false;
        // out_ always holds the last 32 KiB decoded (or all of it, nearer
        // the folder's start) right before dst.
        const std::size_t dictLen = std::min(fill_, kWindow);
        if (inflater_.DecodeBlock(dst - dictLen, dictLen, data + 2, packed - 2u, dst, unpacked, kBlockRoom) !=
            codec::kOk)
            return false;
    }
    fill_ += unpacked;
    blockPos_ += static_cast<std::int64_t>(cab::kDataHeaderSize) + packed;
    ++blocks_;
    return true;
}

bool FolderDecoder::Copy(const std::string& path, const cab::Cabinet& cab, int folder, std::uint32_t offset,
                         std::uint32_t size, Handle out, bool& outputFailed) {
    outputFailed = false;
    if (!Handles(cab, folder)) return false;
    const std::uint64_t start = offset;
    const std::uint64_t end = start + size;
    if (end > std::uint64_t{cab.Folders[folder].BlockCount} * cab::kBlockSize) return false;
    if (size == 0) return true;
    if (in_ == kBadHandle || path != path_ || &cab != cab_ || folder != folder_ || broken_ || start < origin_) {
        if (!Restart(path, cab, folder)) return false;
    }
    std::uint64_t done = start;
    for (;;) {
        const std::uint64_t have = origin_ + fill_;
        const bool full = fill_ + kBlockRoom > out_.size();
        if (have >= end || full) {
            const std::uint64_t to = std::min(have, end);
            if (to > done) {
                const auto n = static_cast<std::uint32_t>(to - done);
                if (write_(out, out_.data() + (done - origin_), n) != n) {
                    outputFailed = true;
                    return false;
                }
                done = to;
            }
            if (done == end) return true;
            // Keep the window for the next block; the rest has gone out
            // (or lies before the file).
            const std::size_t keep = std::min(fill_, kWindow);
            std::memmove(out_.data(), out_.data() + fill_ - keep, keep);
            origin_ += fill_ - keep;
            fill_ = keep;
        }
        if (!NextBlock()) {
            broken_ = true;
            return false;
        }
    }
}

}  // namespace kv::cabinet
