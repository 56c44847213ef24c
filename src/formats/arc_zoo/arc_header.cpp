#include "formats/arc_zoo/arc_header.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/stream32.h"
#include "engine/ziptv.h"

namespace kv::arc {

namespace {

std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

void Say(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

}  // namespace

std::string_view MethodName(int method, bool pak) {
    static constexpr std::string_view kArc[] = {"",        "Stored",   "Stored", "Packed", "Squeezed", "Crunched",
                                                "Crunched", "Squashed", "Pack10", "Pack11", "Pack12",   "Stored"};
    static constexpr std::string_view kPak[] = {"",         "Stored",   "Stored",   "RLE",      "Squeezed", "FixedLen",
                                                "FixedLen", "FixedLen", "Varible", "Varible", "Crushed",  "Distill"};
    if (method == kFolder) return "<Dir>";
    if (method >= 1 && method <= 11) return pak ? kPak[method] : kArc[method];
    return "Unsupported";
}

std::string DisplayName(std::string_view raw, OemCodePage cp, bool translateOem) {
    std::string s;
    if (IsValidUtf8(raw))
        s.assign(raw);
    else if (translateOem)
        s = OemToUtf8(raw, cp);
    else
        for (unsigned char ch : raw) {  // as stored, one character per byte
            if (ch < 0x80) {
                s += static_cast<char>(ch);
            } else {
                s += static_cast<char>(0xC0 | (ch >> 6));
                s += static_cast<char>(0x80 | (ch & 0x3F));
            }
        }
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

THeaderSource::THeaderSource(TStream32& stream, std::int64_t fileSize) : size_(fileSize) {
    if (auto* h = dynamic_cast<THandleStream32*>(&stream))
        fd_ = h->Handle();
    else
        window_ = std::make_unique<TReadWindow>(stream, fileSize, 1024);
}

THeaderSource::~THeaderSource() = default;

const std::uint8_t* THeaderSource::Get(std::int64_t pos, std::size_t len) {
    if (pos < 0 || len > kSourceBuffer || pos > size_ || static_cast<std::uint64_t>(size_ - pos) < len) return nullptr;
    if (window_) return window_->Get(pos, len);
    if (bufPos_ >= 0 && pos >= bufPos_ && static_cast<std::uint64_t>(pos - bufPos_) + len <= bufLen_)
        return buf_ + (pos - bufPos_);
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kSourceBuffer, size_ - pos));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd_, buf_ + got, want - got, pos + static_cast<std::int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bufPos_ = pos;
    bufLen_ = got;
    return got >= len ? buf_ : nullptr;
}

Parse TWalk::Next(THeaderSource& win, Header& h, std::string* why) {
    const std::int64_t size = win.FileSize();
    for (;;) {
        if (pos_ >= size) return Parse::End;
        const std::uint8_t* b = win.Get(pos_, 2);
        if (!b) {
            Say(why, "a header is cut off by the end of the file");
            return Parse::Truncated;
        }
        if (b[0] != kMarker) {
            Say(why, "no header mark at offset " + std::to_string(pos_));
            return Parse::Bad;
        }
        const int method = b[1];
        if (method == 0) return Parse::End;
        if (method > kEndFolder) {
            Say(why, "unknown header type " + std::to_string(method) + " at offset " + std::to_string(pos_));
            return Parse::Bad;
        }
        const std::size_t len = method == 1 ? kOldHeader : kHeader;
        b = win.Get(pos_, len);
        if (!b) {
            Say(why, "a header is cut off by the end of the file");
            return Parse::Truncated;
        }
        const std::uint32_t packed = U32(b + 15);
        const std::int64_t data = pos_ + static_cast<std::int64_t>(len);
        if (method == kEndFolder) {
            // Closes the innermost folder (one that was never opened closes
            // nothing); the walk goes on behind it like behind any header.
            if (!folders_.empty()) {
                prefix_.resize(folders_.back());
                folders_.pop_back();
            }
            pos_ = data + packed;
            continue;
        }
        std::size_t nameLen = 0;
        while (nameLen < 13 && b[2 + nameLen] != 0) ++nameLen;
        const std::string name =
            DisplayName(std::string_view(reinterpret_cast<const char*>(b + 2), nameLen), cp_, translate_);
        h = Header{};
        h.Pos = pos_;
        h.DataPos = data;
        h.Method = static_cast<std::uint8_t>(method);
        h.Crc = U16(b + 23);
        h.DosTime = (std::uint32_t{U16(b + 19)} << 16) | U16(b + 21);
        h.Name = prefix_ + name;
        if (method == kFolder) {
            if (folders_.size() >= kMaxDepth) {
                Say(why, "folders nested too deep at offset " + std::to_string(pos_));
                return Parse::Bad;
            }
            // The folder's contents follow its header.
            folders_.push_back(prefix_.size());
            prefix_ += name;
            prefix_ += '/';
            h.Next = data;
        } else {
            h.PackSize = packed;
            h.UnpackSize = method == 1 ? packed : U32(b + 25);
            h.Next = data + packed;
        }
        pos_ = h.Next;
        return Parse::Ok;
    }
}

}  // namespace kv::arc
