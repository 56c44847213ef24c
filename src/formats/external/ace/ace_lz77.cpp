#include "formats/external/ace/ace_lz77.h"

#include <algorithm>
#include <cstring>

namespace kv::ace {

namespace {

constexpr unsigned kMaxCodeWidth = 11;
constexpr unsigned kWidthWidthBits = 3;
constexpr unsigned kMaxWidthWidth = 7;
constexpr unsigned kTypeCode = 260 + 22 + 1;  // the mode switch of ACE 2.0
constexpr std::size_t kWindow = std::size_t{1} << 22;
constexpr std::size_t kInBlock = 64 * 1024;
constexpr std::size_t kOutBlock = 64 * 1024;
constexpr std::uint64_t kOpen = ~std::uint64_t{0};  // a region the stream is still in

// The descending sort the writer used: an unstable quicksort, whose order
// among equal widths decides which symbol gets which code. Its two parts
// may share an element, so they are sorted in its order, the left one
// first. At most 512 widths: the recursion stays shallow.
void SortDescending(std::vector<std::uint8_t>& keys, std::vector<std::uint16_t>& values, int l, int r) {
    auto swap = [&](int a, int b) {
        std::swap(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
        std::swap(values[static_cast<std::size_t>(a)], values[static_cast<std::size_t>(b)]);
    };
    auto key = [&](int a) { return keys[static_cast<std::size_t>(a)]; };
    int nl = l, nr = r;
    const std::uint8_t m = key(r);
    for (;;) {
        while (key(nl) > m) ++nl;
        while (key(nr) < m) --nr;
        if (nl <= nr) {
            swap(nl, nr);
            ++nl;
            --nr;
        }
        if (nl >= nr) break;
    }
    if (l < nr) {
        if (l < nr - 1)
            SortDescending(keys, values, l, nr);
        else if (key(l) < key(nr))
            swap(l, nr);
    }
    if (r > nl) {
        if (nl < r - 1)
            SortDescending(keys, values, nl, r);
        else if (key(nl) < key(r))
            swap(nl, r);
    }
}

}  // namespace

TLz77Decoder::TLz77Decoder() : in_(kInBlock) {}
TLz77Decoder::~TLz77Decoder() = default;

void TLz77Decoder::Reset() {
    total_ = 0;
    std::memset(dist_, 0, sizeof dist_);
    symbolsLeft_ = 0;
    fresh_ = true;
    mode_ = 0;
    exeParam_ = 0;
}

bool TLz77Decoder::Refill() {
    while (bitCount_ <= 32) {
        std::uint32_t word = 0;
        unsigned got = 0;
        for (; got < 4; ++got) {
            if (inPos_ == inLen_) {
                inPos_ = 0;
                inLen_ = (*pull_)(in_.data(), in_.size());
                if (inLen_ == 0) break;
            }
            word |= static_cast<std::uint32_t>(in_[inPos_++]) << (8 * got);
        }
        if (got == 0 && ++overrun_ > 2) return false;
        bitBuf_ |= static_cast<std::uint64_t>(word) << (32 - bitCount_);
        bitCount_ += 32;
    }
    return true;
}

std::uint32_t TLz77Decoder::Peek(unsigned bits) {
    return bits == 0 ? 0 : static_cast<std::uint32_t>(bitBuf_ >> (64 - bits));
}

void TLz77Decoder::Skip(unsigned bits) {
    bitBuf_ = bits >= 64 ? 0 : bitBuf_ << bits;
    bitCount_ -= bits;
}

std::uint32_t TLz77Decoder::Bits(unsigned bits) {
    const std::uint32_t v = Peek(bits);
    Skip(bits);
    return v;
}

bool TLz77Decoder::MakeTable(const std::vector<std::uint8_t>& widths, unsigned maxWidth, Table& t) {
    t.maxWidth = maxWidth;
    t.widths = widths;
    std::vector<std::uint8_t> keys = widths;
    std::vector<std::uint16_t> symbols(widths.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) symbols[i] = static_cast<std::uint16_t>(i);
    if (keys.empty()) return false;
    SortDescending(keys, symbols, 0, static_cast<int>(keys.size()) - 1);
    std::size_t used = 0;
    while (used < keys.size() && keys[used] != 0) {
        if (keys[used] > maxWidth) return false;
        ++used;
    }
    const std::size_t full = std::size_t{1} << maxWidth;
    t.codes.clear();
    if (used < 2) {
        // One symbol (or none): it takes no bits at all.
        t.codes.assign(full, symbols[0]);
        t.widths[symbols[0]] = 0;
        return true;
    }
    t.codes.reserve(full);
    for (std::size_t i = used; i-- > 0;) {
        const std::size_t n = std::size_t{1} << (maxWidth - keys[i]);
        if (t.codes.size() + n > full) return false;
        t.codes.insert(t.codes.end(), n, symbols[i]);
    }
    // Writers leave codes unused; a stream that reaches one is caught by
    // the CRC of the file at worst.
    t.codes.resize(full, symbols[0]);
    return true;
}

bool TLz77Decoder::ReadTable(unsigned maxWidth, Table& t) {
    if (!Refill()) return false;
    const unsigned count = Bits(9) + 1;
    const unsigned lower = Bits(4);
    const unsigned upper = Bits(4);
    std::vector<std::uint8_t> ww(upper + 1);
    for (auto& w : ww) {
        if (!Refill()) return false;
        w = static_cast<std::uint8_t>(Bits(kWidthWidthBits));
    }
    Table wt;
    if (!MakeTable(ww, kMaxWidthWidth, wt)) return false;
    std::vector<std::uint8_t> widths;
    widths.reserve(count);
    while (widths.size() < count) {
        if (!Refill()) return false;
        const int s = Symbol(wt);
        if (static_cast<unsigned>(s) < upper) {
            widths.push_back(static_cast<std::uint8_t>(s));
        } else {
            const std::size_t run = std::min<std::size_t>(Bits(4) + 4, count - widths.size());
            widths.insert(widths.end(), run, 0);
        }
    }
    if (upper > 0)
        for (std::size_t i = 1; i < widths.size(); ++i)
            widths[i] = static_cast<std::uint8_t>((widths[i] + widths[i - 1]) % upper);
    for (auto& w : widths)
        if (w > 0) w = static_cast<std::uint8_t>(w + lower);
    return MakeTable(widths, maxWidth, t);
}

int TLz77Decoder::Symbol(const Table& t) {
    const std::uint16_t s = t.codes[Peek(t.maxWidth)];
    Skip(t.widths[s]);
    return s;
}

bool TLz77Decoder::SwitchMode(unsigned mode, unsigned p1, unsigned p2) {
    if (!regions_.empty()) {
        Region& last = regions_.back();
        if (last.end == kOpen) {
            last.end = total_;
            if (last.start == last.end) regions_.pop_back();
        } else if (last.mode == 1 && last.end > total_) {
            return false;  // the delta block is not complete yet
        }
    }
    mode_ = 0;
    if (mode == 1) {
        if (p1 == 0) return false;
        if (p2 > 0) regions_.push_back(Region{total_, total_ + p2, 1, static_cast<std::uint8_t>(p1), {}});
    } else if (mode == 2) {
        if (p1 > 1) return false;
        mode_ = 2;
        exeParam_ = static_cast<std::uint8_t>(p1);
        regions_.push_back(Region{total_, kOpen, 2, exeParam_, {}});
    }
    return true;
}

bool TLz77Decoder::Emit(const SinkFn& sink, bool final, bool& stopped) {
    const std::size_t mask = kWindow - 1;
    const std::uint64_t total = total_;
    std::uint64_t limit = total;
    for (const Region& r : regions_) {
        if (r.mode == 1 && r.end > total) {
            // Its lanes are only known once the whole block is there.
            if (final) return false;
            limit = std::min(limit, r.start);
        } else if (r.mode == 2 && r.end == kOpen && !final) {
            // The operand of a call near the end is still to come.
            limit = std::min(limit, std::max(emitted_, total >= 4 ? total - 4 : 0));
        }
    }
    if (limit <= emitted_) return true;
    const std::uint64_t copyEnd = std::min(total, limit + 4);
    out_.resize(static_cast<std::size_t>(copyEnd - emitted_));
    for (std::size_t i = 0, from = static_cast<std::size_t>(emitted_ & mask); i < out_.size();) {
        const std::size_t n = std::min(out_.size() - i, kWindow - from);
        std::memcpy(out_.data() + i, window_.data() + from, n);
        i += n;
        from = (from + n) & mask;
    }
    std::uint64_t end = limit;
    for (Region& r : regions_) {
        if (r.mode == 1) {
            if (r.end > total || r.end <= emitted_ || r.start >= copyEnd) continue;
            if (r.data.empty()) {
                const std::size_t n = static_cast<std::size_t>(r.end - r.start);
                r.data.resize(n);
                std::size_t at = static_cast<std::size_t>(r.start & mask);
                for (std::size_t lane = 0; lane < r.param && lane < n; ++lane) {
                    std::uint8_t last = 0;
                    for (std::size_t k = lane; k < n; k += r.param) {
                        last = static_cast<std::uint8_t>(last + window_[at]);
                        at = (at + 1) & mask;
                        r.data[k] = last;
                    }
                }
            }
            const std::uint64_t a = std::max(r.start, emitted_), b = std::min(r.end, copyEnd);
            for (std::uint64_t q = a; q < b; ++q) out_[static_cast<std::size_t>(q - emitted_)] = r.data[static_cast<std::size_t>(q - r.start)];
        } else if (r.mode == 2) {
            const std::uint64_t rend = r.end == kOpen ? total : r.end;
            std::uint64_t q = std::max({r.start, emitted_, exeNext_});
            const std::uint64_t to = std::min(rend, limit);
            while (q < to) {
                std::uint8_t* b = out_.data() + (q - emitted_);
                const std::uint32_t offset = static_cast<std::uint32_t>(q - fileStart_);
                if (b[0] == 0xE8 && q + 5 <= rend) {
                    std::uint32_t v = static_cast<std::uint32_t>(b[1]) | static_cast<std::uint32_t>(b[2]) << 8 |
                                      static_cast<std::uint32_t>(b[3]) << 16 | static_cast<std::uint32_t>(b[4]) << 24;
                    v -= offset;
                    for (int k = 1; k <= 4; ++k) b[k] = static_cast<std::uint8_t>(v >> (8 * (k - 1)));
                    q += 5;
                } else if (b[0] == 0xE9 && r.param == 1 && q + 3 <= rend) {
                    std::uint16_t v = static_cast<std::uint16_t>(b[1] | b[2] << 8);
                    v = static_cast<std::uint16_t>(v - offset);
                    b[1] = static_cast<std::uint8_t>(v);
                    b[2] = static_cast<std::uint8_t>(v >> 8);
                    q += 3;
                } else {
                    ++q;
                }
            }
            exeNext_ = std::max(exeNext_, q);
            end = std::max(end, std::min(q, copyEnd));
        }
    }
    if (!sink(out_.data(), static_cast<std::size_t>(end - emitted_))) {
        stopped = true;
        return false;
    }
    emitted_ = end;
    regions_.erase(std::remove_if(regions_.begin(), regions_.end(),
                                  [this](const Region& r) { return r.end != kOpen && r.end <= emitted_; }),
                   regions_.end());
    return true;
}

DecodeResult TLz77Decoder::Decode(const PullFn& pull, const SinkFn& sink, std::uint64_t size, bool solid) {
    if (!solid || fresh_) Reset();
    if (window_.empty()) window_.resize(kWindow);
    pull_ = &pull;
    inPos_ = inLen_ = 0;
    bitBuf_ = 0;
    bitCount_ = 0;
    overrun_ = 0;
    // A file that fails leaves nothing a solid file after it could use.
    fresh_ = true;
    fileStart_ = emitted_ = exeNext_ = total_;
    regions_.clear();
    if (mode_ == 2) regions_.push_back(Region{total_, kOpen, 2, exeParam_, {}});
    const std::size_t mask = kWindow - 1;
    std::uint64_t left = size;
    std::uint64_t nextEmit = total_ + kOutBlock;
    bool stopped = false;
    auto put = [&](std::uint8_t c) {
        window_[static_cast<std::size_t>(total_ & mask)] = c;
        ++total_;
    };
    while (left > 0) {
        if (!Refill()) return DecodeResult::ShortInput;
        if (symbolsLeft_ == 0) {
            if (!ReadTable(kMaxCodeWidth, main_) || !ReadTable(kMaxCodeWidth, lens_)) {
                return overrun_ > 2 ? DecodeResult::ShortInput : DecodeResult::Corrupt;
            }
            if (!Refill()) return DecodeResult::ShortInput;
            symbolsLeft_ = Bits(15);
            if (!Refill()) return DecodeResult::ShortInput;
        }
        if (symbolsLeft_ > 0) --symbolsLeft_;
        const int c = Symbol(main_);
        if (c <= 255) {
            put(static_cast<std::uint8_t>(c));
            --left;
        } else {
            std::uint32_t d;
            std::uint32_t len;
            if (c < 260) {
                const unsigned off = static_cast<unsigned>(c - 256);
                const unsigned at = 3 - off;
                d = dist_[at];
                for (unsigned i = at; i < 3; ++i) dist_[i] = dist_[i + 1];
                dist_[3] = d;
                if (!Refill()) return DecodeResult::ShortInput;
                len = static_cast<std::uint32_t>(Symbol(lens_)) + (off > 1 ? 3 : 2);
            } else if (static_cast<unsigned>(c) < kTypeCode) {
                unsigned bits = static_cast<unsigned>(c - 260);
                if (bits < 2) {
                    d = bits;
                } else {
                    --bits;
                    d = Bits(bits) | (1u << bits);
                }
                dist_[0] = dist_[1];
                dist_[1] = dist_[2];
                dist_[2] = dist_[3];
                dist_[3] = d;
                if (!Refill()) return DecodeResult::ShortInput;
                len = static_cast<std::uint32_t>(Symbol(lens_)) + 2;
                if (d > 255) ++len;
                if (d > 8191) ++len;
            } else if (static_cast<unsigned>(c) == kTypeCode) {
                if (!Refill()) return DecodeResult::ShortInput;
                const unsigned mode = Bits(8);
                unsigned p1 = 0, p2 = 0;
                if (mode == 1) {
                    p1 = Bits(8);
                    if (!Refill()) return DecodeResult::ShortInput;
                    p2 = Bits(17);
                    // A block reaching past the file cannot be turned back.
                    if (p2 > left) return DecodeResult::Corrupt;
                } else if (mode == 2) {
                    p1 = Bits(8);
                } else if (mode >= 3 && mode <= 7) {
                    return DecodeResult::Unsupported;
                } else if (mode != 0) {
                    return DecodeResult::Corrupt;
                }
                if (!SwitchMode(mode, p1, p2)) return DecodeResult::Corrupt;
                continue;
            } else {
                return DecodeResult::Corrupt;
            }
            if (static_cast<std::uint64_t>(d) + 1 > total_ || d + 1 > kWindow) return DecodeResult::Corrupt;
            if (len > left) len = static_cast<std::uint32_t>(left);
            std::size_t from = static_cast<std::size_t>((total_ - d - 1) & mask);
            for (std::uint32_t i = 0; i < len; ++i) {
                put(window_[from]);
                from = (from + 1) & mask;
            }
            left -= len;
        }
        if (total_ >= nextEmit) {
            if (!Emit(sink, false, stopped)) return stopped ? DecodeResult::Stopped : DecodeResult::Corrupt;
            nextEmit = std::max(emitted_ + kOutBlock, total_ + 4096);
        }
    }
    if (!Emit(sink, true, stopped)) return stopped ? DecodeResult::Stopped : DecodeResult::Corrupt;
    fresh_ = false;
    return DecodeResult::Ok;
}

}  // namespace kv::ace
