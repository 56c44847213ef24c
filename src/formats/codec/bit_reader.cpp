#include "formats/codec/bit_reader.h"

namespace kv {

bool TBitReader::Pull() {
    if (dry_ || !pull_) {
        dry_ = true;
        return false;
    }
    std::size_t n = pull_(block_.get(), kBlockSize);
    if (n == 0 || n > kBlockSize) {
        dry_ = true;
        return false;
    }
    next_ = block_.get();
    end_ = next_ + n;
    fed_ += n;
    return true;
}

void TBitReader::FillSlow() {
    // A fast refill may have left look-ahead copies of the next bytes above
    // count_; they equal what is ORed in below, but padding must be clean.
    while (count_ <= kMaxNeed) {
        if (next_ == end_ && !Pull()) {
            bits_ &= count_ ? (~std::uint64_t{0} >> (64 - count_)) : 0;
            do {
                ++pad_;
                count_ += 8;
            } while (count_ <= kMaxNeed);
            return;
        }
        bits_ |= static_cast<std::uint64_t>(*next_++) << count_;
        count_ += 8;
    }
}

std::size_t TBitReader::ReadBytes(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    unsigned realBits = count_ > pad_ * 8 ? count_ - pad_ * 8 : 0;
    while (done < n && realBits >= 8) {
        dst[done++] = static_cast<std::uint8_t>(bits_);
        Drop(8);
        realBits -= 8;
    }
    if (done == n) return done;
    if (realBits == 0 && pad_ > 0) {
        // Only invented bytes are left: the input has ended.
        return done;
    }
    bits_ = 0;  // drop look-ahead copies of the bytes taken directly below
    count_ = 0;
    while (done < n) {
        if (next_ == end_ && !Pull()) break;
        std::size_t k = static_cast<std::size_t>(end_ - next_);
        if (k > n - done) k = n - done;
        std::memcpy(dst + done, next_, k);
        next_ += k;
        done += k;
    }
    return done;
}

}  // namespace kv
