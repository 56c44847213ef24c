#include "engine/detect.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/component.h"
#include "engine/helpers.h"
#include "engine/stream32.h"
#include "formats/zip/zip_endrecord.h"

namespace kv {

namespace {

constexpr std::int64_t kHeadSize = 32767;   // read from the start
constexpr std::int64_t kBlock = 32768;      // scan block
constexpr int kScanBlocks = 11;
constexpr std::int64_t kExeScanStart = 17000;

inline std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t U64(const std::uint8_t* p) { return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32); }

// "PK", "PM" and the header-encrypted "PL", "PN" local header signatures.
inline bool IsLocalSig(const std::uint8_t* p) {
    return p[0] == 'P' && (p[1] == 'K' || p[1] == 'L' || p[1] == 'M' || p[1] == 'N') && p[2] == 3 && p[3] == 4;
}

// Reads up to count bytes at pos, clamped to the file; returns the number read.
std::int64_t ReadAt(TStream32& s, std::int64_t fileSize, std::int64_t pos, void* buf, std::int64_t count) {
    if (pos < 0 || pos >= fileSize || count <= 0) return 0;
    count = std::min(count, fileSize - pos);
    s.Seek(pos, SeekOrigin::Begin);
    std::int64_t done = 0;
    auto* p = static_cast<std::uint8_t*>(buf);
    while (done < count) {
        const std::int64_t n = s.Read(p + done, count - done);
        if (n <= 0) break;
        done += n;
    }
    return done;
}

bool ReadExact(TStream32& s, std::int64_t fileSize, std::int64_t pos, void* buf, std::int64_t count) {
    return ReadAt(s, fileSize, pos, buf, count) == count;
}

// The ZIP end-record search; true when it left a usable archive start.
bool EndRecordSearch(TStream32& s, TDuvAvimon& st) {
    zip::FindEndRecord(s, st.FileSize, st);
    return st.ArchiveStart >= 0;
}

bool FindsCentralAtPositive(TDuvAvimon& st) { return (st.HeaderState & hsCentral) && st.ArchiveStart > 0; }

class Detector {
public:
    Detector(TStream32& s, const std::string& path, TDuvAvimon& st, const TDriveProbe& probe)
        : s_(s), path_(path), st_(st), probe_(probe) {}

    TArcType Run();

private:
    TArcType Executable();
    TArcType ElfExecutable();
    TArcType PlainFile();
    TArcType Classify(const std::uint8_t* sig, SigContext ctx, std::int64_t candidate);
    TArcType ZipAfterClassify(TArcType t);
    TArcType StringTableProbe();
    bool UuTest();
    bool TarTest();
    TArcType Scan(std::int64_t from, bool fromExe);
    bool PlausibleLhaHeader(std::int64_t start);
    int HeadTypeByte(std::int64_t at);

    TStream32& s_;
    const std::string& path_;
    TDuvAvimon& st_;
    const TDriveProbe& probe_;
    std::int64_t size_ = 0;
    std::vector<std::uint8_t> head_;
};

TArcType Detector::Run() {
    size_ = st_.FileSize;
    if (size_ <= 19) return atNA;
    head_.resize(static_cast<std::size_t>(kHeadSize) + 1);
    head_.resize(static_cast<std::size_t>(ReadAt(s_, size_, 0, head_.data(), kHeadSize)));
    if (head_.size() < 4) return atNA;

    TArcType t;
    if (head_[0] == 'M' && head_[1] == 'Z')
        t = Executable();
    else if (head_[0] == 0x7F && head_[1] == 'E' && head_[2] == 'L' && head_[3] == 'F')
        t = ElfExecutable();
    else
        t = PlainFile();

    if (t == atZip && path_.size() >= 4 && path_.compare(path_.size() - 4, 4, ".jar") == 0) t = atJar;
    // LHA data in a file named ".lzh" (any case) is shown and written as LZH.
    if ((t == atLha || t == atLhaExe) && path_.size() >= 4 &&
        strncasecmp(path_.c_str() + path_.size() - 4, ".lzh", 4) == 0)
        t = t == atLha ? atLzh : atLzhExe;
    return t;
}

// Classifies and, for the ZIP family, lets the end record decide the start.
TArcType Detector::Classify(const std::uint8_t* sig, SigContext ctx, std::int64_t candidate) {
    std::int64_t start = candidate;
    const TArcType t = ClassifySignature(sig, ctx, start, path_, probe_);
    if (t != atNA) st_.ArchiveStart = start;
    return t;
}

// Runs the end-record search after a ZIP-family signature was found behind
// a stub: the end record knows better where the archive starts, and the
// probe's position stays when there is none.
TArcType Detector::ZipAfterClassify(TArcType t) {
    const std::int64_t before = st_.ArchiveStart;
    EndRecordSearch(s_, st_);
    if (!(st_.HeaderState & hsEnd)) st_.ArchiveStart = before;
    return t;
}

TArcType Detector::Executable() {
    // 1. Stubs of known self-extractors put the archive at fixed offsets.
    static constexpr std::int64_t kStubOffsets[] = {6674, 6867, 7716, 8601, 13138};
    for (std::int64_t off : kStubOffsets) {
        if (size_ - off < 3) break;
        std::uint8_t b[2];
        if (!ReadExact(s_, size_, off, b, 2)) break;
        if (b[0] == 0x1A && (b[1] == 0x08 || b[1] == 0x09)) {
            st_.ArchiveStart = off;
            return atArcExe;
        }
        if (b[0] == 0x1A && (b[1] == 0x0A || b[1] == 0x0B)) {
            st_.ArchiveStart = off;
            return atPakExe;
        }
    }
    if (size_ > 1949) {
        std::uint8_t b[5];
        if (ReadExact(s_, size_, 1947, b, 5) && b[0] == '-' && b[1] == 'l' && b[2] == 'h' && b[4] == '-') {
            st_.ArchiveStart = 1945;
            return atLhaExe;
        }
    }
    for (std::int64_t off : {std::int64_t{7612}, std::int64_t{25661}}) {
        std::uint8_t b[4];
        if (size_ > off + 4 && ReadExact(s_, size_, off, b, 4) && IsLocalSig(b)) {
            st_.ArchiveStart = off;
            return ZipAfterClassify(atZipExe);
        }
    }

    // 2. Stubs that name the archive position in their string table.
    if (TArcType t = StringTableProbe(); t != atNA) return t;

    // 3. Data glued right behind the DOS image.
    if (head_.size() >= 6) {
        const std::int64_t image = std::int64_t{U16(&head_[4])} * 512 + U16(&head_[2]) - 512;
        if (image > 0 && size_ - image >= 4) {
            std::uint8_t b[4];
            std::int64_t candidate = image;
            if (ReadExact(s_, size_, image + 2, b, 2) && b[0] == 0x60 && b[1] == 0xEA) candidate = image + 2;
            if (ReadExact(s_, size_, candidate, b, 4) && !IsLocalSig(b)) {
                const std::int64_t saved = st_.ArchiveStart;
                TArcType t = Classify(b, SigContext::Embedded, candidate);
                if (ArcTypeIsValid(t)) {
                    if (ArcTypeIsZipFamily(t) || t == atZipDS) return ZipAfterClassify(t);
                    return t;
                }
                st_.ArchiveStart = saved;
            }
        }
    }

    // 4. A ZIP archive appended to any executable.
    EndRecordSearch(s_, st_);
    if (FindsCentralAtPositive(st_)) return atZipExe;
    st_.ArchiveStart = -1;
    st_.HeaderState = 0;

    // 5. Anything else behind the stub.
    return Scan(kExeScanStart, true);
}

// A Linux executable gets the same treatment as a DOS one where it makes
// sense: the end of the ELF image plays the part of the DOS image length,
// then the end-record search, then a scan that starts behind the image
// (the code and data of the stub would only give false hits).
TArcType Detector::ElfExecutable() {
    const std::uint8_t* h = head_.data();
    const std::int64_t n = static_cast<std::int64_t>(head_.size());
    std::int64_t imageEnd = -1;
    const bool is64 = n >= 64 && h[4] == 2, is32 = n >= 52 && h[4] == 1;
    if ((is64 || is32) && h[5] == 1) {  // little-endian only
        const std::uint64_t phoff = is64 ? U64(h + 0x20) : U32(h + 0x1C);
        const std::uint64_t shoff = is64 ? U64(h + 0x28) : U32(h + 0x20);
        const std::uint16_t phentsize = U16(h + (is64 ? 0x36 : 0x2A)), phnum = U16(h + (is64 ? 0x38 : 0x2C));
        const std::uint16_t shentsize = U16(h + (is64 ? 0x3A : 0x2E)), shnum = U16(h + (is64 ? 0x3C : 0x30));
        std::uint64_t end = 0;
        if (shoff > 0 && shoff < static_cast<std::uint64_t>(size_)) end = shoff + std::uint64_t{shnum} * shentsize;
        for (std::uint32_t i = 0; i < phnum && phentsize >= (is64 ? 40u : 32u); ++i) {
            const std::uint64_t at = phoff + std::uint64_t{i} * phentsize;
            if (at + phentsize > static_cast<std::uint64_t>(n)) break;
            const std::uint64_t off = is64 ? U64(h + at + 8) : U32(h + at + 4);
            const std::uint64_t filesz = is64 ? U64(h + at + 32) : U32(h + at + 16);
            if (off < static_cast<std::uint64_t>(size_) && filesz < static_cast<std::uint64_t>(size_))
                end = std::max(end, off + filesz);
        }
        if (end > 0 && end < static_cast<std::uint64_t>(size_)) imageEnd = static_cast<std::int64_t>(end);
    }

    if (imageEnd > 0 && size_ - imageEnd >= 4) {
        std::uint8_t b[4];
        if (ReadExact(s_, size_, imageEnd, b, 4) && !IsLocalSig(b)) {
            TArcType t = Classify(b, SigContext::Embedded, imageEnd);
            if (ArcTypeIsValid(t)) {
                if (ArcTypeIsZipFamily(t) || t == atZipDS) return ZipAfterClassify(t);
                return t;
            }
            st_.ArchiveStart = -1;
        }
    }
    EndRecordSearch(s_, st_);
    if (FindsCentralAtPositive(st_)) return atZipExe;
    st_.ArchiveStart = -1;
    st_.HeaderState = 0;
    return Scan(imageEnd > 0 ? imageEnd : kExeScanStart, true);
}

TArcType Detector::StringTableProbe() {
    std::string res[7];
    if (!ReadExeStringResources(s_, size_, res)) return atNA;
    for (const std::string& r : res) {
        if (r.empty() || !std::all_of(r.begin(), r.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
        const std::int64_t candidate = std::stoll(r);
        std::uint8_t b[14];
        if (!ReadExact(s_, size_, candidate, b, 14)) continue;
        if (std::memcmp(b + 7, "**ACE**", 7) == 0) {
            st_.ArchiveStart = candidate;
            return atAceExe;
        }
        TArcType t = Classify(b, SigContext::Embedded, candidate);
        if (t == atNA) continue;
        if (t == atZip || t == atZipExe) return ZipAfterClassify(t);
        return t;
    }
    return atNA;
}

TArcType Detector::PlainFile() {
    const std::int64_t n = static_cast<std::int64_t>(head_.size());
    std::int64_t z = 0;
    if (head_[0] == 0) {
        while (z < n && head_[static_cast<std::size_t>(z)] == 0) ++z;
        // A 128-byte prefix (MacBinary) in front of an LHA header.
        if (n > 132 && head_[130] == '-' && head_[131] == 'l') {
            st_.ArchiveStart = 128;
            return atLha;
        }
    }

    TArcType t = atNA;
    if (z + 4 <= n) t = Classify(&head_[static_cast<std::size_t>(z)], SigContext::Plain, z);
    if (t == atJar || t == atJarExe || t == atZip || t == atZipExe) {
        if (!EndRecordSearch(s_, st_)) return atUnsupported;
        if (st_.ArchiveStart == 0) st_.ArchiveStart = z;
        return t;
    }
    if (t == atZipDS || t == atZipMV) {
        if (!EndRecordSearch(s_, st_)) return atUnsupported;
        return t;
    }
    if (t != atNA) return t;
    if (n >= 14 && std::memcmp(&head_[7], "**ACE**", 7) == 0) {
        st_.ArchiveStart = 0;
        return atAce;
    }

    st_.ArchiveStart = -1;
    // A tar header's checksum is the stronger sign: a tar may well hold a
    // text with a "begin 644 name" line.
    if (TarTest()) return atTar;
    if (UuTest()) return atUUE;
    EndRecordSearch(s_, st_);
    if (FindsCentralAtPositive(st_)) {
        if (st_.EndRecord.ThisDisk > 0) {
            // The end record says the archive is one part of a set.
            return SpannedOrSplit(path_, probe_);
        }
        return atZip;
    }
    st_.ArchiveStart = -1;
    st_.HeaderState = 0;
    return Scan(0, false);
}

bool Detector::UuTest() {
    const std::size_t n = std::min<std::size_t>(head_.size(), 5000);
    const auto* b = head_.data();
    bool armed = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (i != 0 && b[i - 1] != '\n') continue;
        if (i + 2 > n) break;
        auto startsWith = [&](const char* text) {
            const std::size_t len = std::strlen(text);
            return i + len <= n && std::memcmp(b + i, text, len) == 0;
        };
        if (startsWith("begin 6") || startsWith("begin 7")) {
            st_.ArchiveStart = static_cast<std::int64_t>(i);
            return true;
        }
        // Any mode ("begin 444 x", "begin 600 x", 999 of a ZIP set) and base64 begin
        // lines: short files have no full "M" line to arm the test with.
        if (startsWith("begin ") || startsWith("begin-base64 ")) {
            std::size_t k = i + (b[i + 5] == ' ' ? 6 : 13), digits = 0;
            while (k < n && b[k] >= '0' && b[k] <= '9' && digits < 4) ++k, ++digits;
            if (digits >= 3 && k < n && b[k] == ' ') {
                st_.ArchiveStart = static_cast<std::int64_t>(i);
                return true;
            }
        }
        if (startsWith("begin")) {
            armed = true;
            st_.ArchiveStart = static_cast<std::int64_t>(i);
        } else if (armed && b[i] == 'M') {
            return true;
        }
    }
    st_.ArchiveStart = -1;
    return false;
}

bool Detector::TarTest() {
    if (size_ <= 512) return false;
    std::uint8_t hdr[512];
    std::int64_t start = 0;
    if (!ReadExact(s_, size_, 0, hdr, 512)) return false;
    if (hdr[156] == 'V') {
        // A volume label leads the archive: its first member decides, and
        // a label with nothing after it is checked itself.
        std::uint8_t next[512];
        if (ReadExact(s_, size_, 512, next, 512) && next[0] != 0) {
            start = 512;
            std::memcpy(hdr, next, 512);
        }
    }
    // Octal checksum, blanks and NULs around the digits.
    std::uint32_t stored = 0;
    bool digits = false;
    for (int i = 148; i < 156; ++i) {
        const std::uint8_t c = hdr[i];
        if (c >= '0' && c <= '7') {
            stored = stored * 8 + (c - '0');
            digits = true;
        } else if (c == ' ' || c == 0) {
            if (digits) break;
        } else {
            digits = false;
            break;
        }
    }
    std::uint32_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32u : hdr[i];
    if (digits && stored == sum) {
        st_.ArchiveStart = start;
        return true;
    }
    st_.ArchiveStart = -1;
    return false;
}

// "-lh5-" is also text: manuals and lists of LHA archives name it. Inside a
// file only a header the reader would take counts: level 0 or 1 with its
// checksum, level 2 with a sane size, level 3 with its word size.
bool Detector::PlausibleLhaHeader(std::int64_t start) {
    std::uint8_t h[2 + 255];
    const std::int64_t got = ReadAt(s_, size_, start, h, sizeof h);
    if (got < 24) return false;
    switch (h[20]) {
        case 0:
        case 1: {
            const std::int64_t size = h[0];
            if (size < (h[20] == 0 ? 22 : 25) || 2 + size > got) return false;
            unsigned sum = 0;
            for (std::int64_t i = 2; i < 2 + size; ++i) sum += h[i];
            return (sum & 0xFF) == h[1];
        }
        case 2: return U16(h) >= 26;
        case 3: return U16(h) == 4;
        default: return false;
    }
}

int Detector::HeadTypeByte(std::int64_t at) {
    std::uint8_t b = 0;
    return ReadExact(s_, size_, at, &b, 1) ? b : -1;
}

// Tests every byte position of up to 11 blocks for a header signature. A few
// bytes at the end of each block are carried into the next one, so a
// signature that straddles two blocks is still seen.
TArcType Detector::Scan(std::int64_t from, bool fromExe) {
    if (size_ <= from) return atNA;
    constexpr std::int64_t kCarry = 16;
    std::vector<std::uint8_t> win(static_cast<std::size_t>(kBlock + kCarry));
    std::int64_t winPos = from;  // file offset of win[0]
    std::int64_t have = 0;       // bytes in win
    std::int64_t next = from;    // next file offset to read
    auto typed = [&](std::int64_t start, TArcType plain, TArcType embedded) {
        st_.ArchiveStart = start;
        return start == 0 ? plain : embedded;
    };
    for (int block = 0; block < kScanBlocks && next < size_; ++block) {
        const std::int64_t got = ReadAt(s_, size_, next, win.data() + have, kBlock);
        if (got <= 0) break;
        next += got;
        have += got;
        const bool atEof = next >= size_;
        // Positions whose longest test would run past the window wait for
        // the next block (unless the file ends here).
        const std::int64_t limit = atEof || block == kScanBlocks - 1 ? have : have - kCarry;
        const std::uint8_t* w = win.data();
        for (std::int64_t i = 0; i < limit; ++i) {
            const std::int64_t pos = winPos + i;
            const std::int64_t left = have - i;
            const std::uint8_t* p = w + i;
            // Prose names these signatures too; a real main header has type 0
            // right in front of its flags, and RAR's mark goes on to 1A 07.
            if (left >= 5 && p[0] == '*' && p[1] == '*' && p[2] == 'A' && p[3] == 'C' && p[4] == 'E' && pos >= 7 &&
                pos + 10 <= size_ && HeadTypeByte(pos - 3) == 0)
                return typed(pos - 7, atAce, atAceExe);
            if (left >= 5 && p[0] == '-' && p[1] == 'l' && p[2] == 'h' && p[4] == '-' && pos >= 2 &&
                PlausibleLhaHeader(pos - 2))
                return typed(pos - 2, atLha, atLhaExe);
            if (left >= 8 && p[0] == 'B' && p[1] == 'H' && p[2] == 5 && p[3] == 7 && U32(p + 4) != 0x84C3940F)
                return typed(pos, atBh, atBhExe);
            if (left >= 8 && p[0] == 'M' && p[1] == 'S' && p[2] == 'C' && p[3] == 'F' && U32(p + 4) == 0) {
                if (fromExe) return typed(pos, atCab, atCabExe);
                break;  // a plain file: give up on this block
            }
            if (left >= 8 && IsLocalSig(p) && U32(p + 4) != 0x003D0B74) {
                const TArcType t = typed(pos, atZip, atZipExe);
                EndRecordSearch(s_, st_);
                if (!(st_.HeaderState & hsEnd)) return atUnsupported;
                return t;
            }
            if (left >= 6 && p[0] == 'R' && p[1] == 'a' && p[2] == 'r' && p[3] == '!' && p[4] == 0x1A && p[5] == 0x07)
                return typed(pos, atRar, atRarExe);
            if (left >= 4 && p[0] == 0x60 && p[1] == 0xEA) {
                const std::int64_t h = U16(p + 2);
                if (i + h + 12 <= have && w[i + h + 10] == 0x60 && w[i + h + 11] == 0xEA) return typed(pos, atArj, atArjExe);
            }
        }
        // Keep the unexamined tail for the next block.
        const std::int64_t keep = have - limit;
        if (keep > 0) std::memmove(win.data(), win.data() + limit, static_cast<std::size_t>(keep));
        winPos += limit;
        have = keep;
    }
    return atNA;
}

std::uint32_t FileCreationDosDate(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        // Not every file system keeps a birth time; the modification time is
        // the closest thing a user would recognise.
        if (sx.stx_mask & STATX_BTIME) return UnixToDosDate(sx.stx_btime.tv_sec);
        if (sx.stx_mask & STATX_MTIME) return UnixToDosDate(sx.stx_mtime.tv_sec);
    }
    return 0x00210020;
}

std::string ReadFirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

TDriveInfo ProbeDrive(const std::string& path) {
    namespace fs = std::filesystem;
    TDriveInfo info;
    std::error_code ec;
    fs::path p = path.empty() ? fs::current_path(ec) : fs::path(path);
    if (p.is_relative()) p = fs::current_path(ec) / p;
    fs::path dir = p.has_filename() && !fs::is_directory(p, ec) ? p.parent_path() : p;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return info;
    info.examined = true;
    // The block device behind the folder, as "MAJ:MIN" in /sys/dev/block;
    // file systems without one (tmpfs, network, overlay) are not removable.
    const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::string removable = ReadFirstLine(sys + "/removable");
    if (removable.empty() && fs::exists(sys + "/partition", ec)) removable = ReadFirstLine(sys + "/../removable");
    info.removable = removable == "1";
    if (!info.removable) return info;
    // The label: /dev/disk/by-label names the device, with blanks as "\x20".
    std::string devName;
    {
        std::ifstream ue(sys + "/uevent");
        for (std::string line; std::getline(ue, line);)
            if (line.rfind("DEVNAME=", 0) == 0) devName = "/dev/" + line.substr(8);
    }
    if (devName.empty()) return info;
    for (const auto& e : fs::directory_iterator("/dev/disk/by-label", ec)) {
        if (fs::canonical(e.path(), ec) != fs::path(devName)) continue;
        std::string raw = e.path().filename().string(), label;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
                label.push_back(static_cast<char>(std::stoi(raw.substr(i + 2, 2), nullptr, 16)));
                i += 3;
            } else {
                label.push_back(raw[i]);
            }
        }
        info.label = label;
        break;
    }
    return info;
}

TArcType SpannedOrSplit(const std::string& archivePath, const TDriveProbe& probe) {
    const TDriveInfo d = probe ? probe(archivePath) : ProbeDrive(archivePath);
    if (!d.examined) return atNA;
    if (!d.removable) return atZipMV;
    std::string first = d.label.substr(0, d.label.find(' '));
    for (char& c : first)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return first == "PKBACK#" ? atZipDS : atZipMV;
}

TArcType ClassifySignature(const std::uint8_t sig[4], SigContext context, std::int64_t& start,
                           const std::string& archivePath, const TDriveProbe& probe) {
    const bool plain = context == SigContext::Plain;
    const std::uint8_t a = sig[0], b = sig[1], c = sig[2], d = sig[3];
    auto is4 = [&](std::uint8_t w, std::uint8_t x, std::uint8_t y, std::uint8_t z) {
        return a == w && b == x && c == y && d == z;
    };
    if (is4('P', 'K', 'G', '5')) return atUnknown;
    if (is4(0x13, 0x5D, 0x65, 0x8C)) return plain ? atMsGZ : atUnsupported;
    if (is4('B', 'H', 5, 7)) return plain ? atBh : atBhExe;
    if (is4('R', 'a', 'r', '!')) return plain ? atRar : atRarExe;
    if (is4('M', 'S', 'C', 'F')) return plain ? atCab : atCabExe;
    if (is4(0xB7, 0xDF, 0x54, 0x57)) {
        if (plain) return atArc;
        start = 7716;
        return atArcExe;
    }
    if (c == '-' && d == 'l') return plain ? atLha : atLhaExe;
    if (a == 0x1A && (b == 0x02 || b == 0x1E)) return plain ? atArc : atUnsupported;
    if (a == 0x1A && (b == 0x08 || b == 0x09)) return plain ? atArc : atArcExe;
    if (a == 0x1A && (b == 0x0A || b == 0x0B)) return plain ? atPak : atPakExe;
    // ARC archives start with whatever method their first entry has (arc
    // packs, squeezes or stores it as it sees fit); a name must follow.
    if (plain && a == 0x1A && b >= 0x01 && b <= 0x07 && c > 0x20 && c != 0x7F) return atArc;
    if ((a == 0x1F && (b == 0x1E || b == 0x8B || b == 0x9D || b == 0x9E || b == 0xA0)) || (a == 0x25 && b == 0x21))
        return plain ? atGZip : atUnsupported;
    if (a == 'H' && b == 'A') return plain ? atHA : atUnsupported;
    if (a == 'P' && (b == 'K' || b == 'L' || b == 'M' || b == 'N')) {
        if ((c == 1 && d == 2) || (c == 7 && d == 8)) return SpannedOrSplit(archivePath, probe);
        if ((c == 'G' && d == '4') || (c == 'C' && d == 'I')) return atNA;
        return plain ? atZip : atZipExe;
    }
    if (a == 'Z' && b == 'O') return plain ? atZoo : atUnsupported;
    if (a == 0xB7 && (b == 0x92 || b == 0xDF)) {
        start = 7716;
        return atArcExe;
    }
    if (a == 0x60 && b == 0xEA) return plain ? atArj : atArjExe;
    return atNA;
}

bool ReadExeStringResources(TStream32& s, std::int64_t fileSize, std::string out[7]) {
    for (int i = 0; i < 7; ++i) out[i].clear();
    std::uint8_t b[64];
    if (!ReadExact(s, fileSize, 0x3C, b, 4)) return false;
    const std::int64_t pe = U32(b);
    if (!ReadExact(s, fileSize, pe, b, 24) || std::memcmp(b, "PE\0\0", 4) != 0) return false;
    const std::uint16_t numSections = U16(b + 6), optSize = U16(b + 20);
    const std::int64_t opt = pe + 24;
    if (!ReadExact(s, fileSize, opt, b, 2)) return false;
    const std::uint16_t magic = U16(b);
    const std::int64_t ddir = magic == 0x10B ? opt + 96 : magic == 0x20B ? opt + 112 : -1;
    if (ddir < 0 || ddir + 24 > opt + optSize) return false;
    if (!ReadExact(s, fileSize, ddir + 16, b, 8)) return false;
    const std::uint32_t resRva = U32(b);
    if (resRva == 0) return false;

    // Section table: maps RVAs to file offsets.
    struct Section { std::uint32_t va, vsize, raw, rawSize; };
    std::vector<Section> sections;
    const std::int64_t secTable = opt + optSize;
    for (int i = 0; i < numSections && i < 96; ++i) {
        if (!ReadExact(s, fileSize, secTable + 40 * i, b, 40)) return false;
        sections.push_back({U32(b + 12), U32(b + 8), U32(b + 20), U32(b + 16)});
    }
    auto toOffset = [&](std::uint32_t rva) -> std::int64_t {
        for (const auto& sec : sections) {
            const std::uint32_t span = std::max(sec.vsize, sec.rawSize);
            if (rva >= sec.va && rva - sec.va < span && rva - sec.va < sec.rawSize)
                return std::int64_t{sec.raw} + (rva - sec.va);
        }
        return -1;
    };
    const std::int64_t resBase = toOffset(resRva);
    if (resBase < 0) return false;

    // One level of the resource tree: the entry with the given id (or the
    // first entry when id < 0); returns its OffsetToData.
    auto findEntry = [&](std::int64_t dirOffset, int id, std::uint32_t& result) {
        std::uint8_t dh[16];
        if (!ReadExact(s, fileSize, resBase + dirOffset, dh, 16)) return false;
        const int count = U16(dh + 12) + U16(dh + 14);
        for (int i = 0; i < count && i < 4096; ++i) {
            std::uint8_t e[8];
            if (!ReadExact(s, fileSize, resBase + dirOffset + 16 + 8 * i, e, 8)) return false;
            const std::uint32_t name = U32(e);
            if (id < 0 || (!(name & 0x80000000u) && name == static_cast<std::uint32_t>(id))) {
                result = U32(e + 4);
                return true;
            }
        }
        return false;
    };
    std::uint32_t typeDir, blockDir, langEntry;
    constexpr int kRtString = 6;
    // Strings 0..15 live in block 1.
    if (!findEntry(0, kRtString, typeDir) || !(typeDir & 0x80000000u)) return false;
    if (!findEntry(typeDir & 0x7FFFFFFF, 1, blockDir) || !(blockDir & 0x80000000u)) return false;
    if (!findEntry(blockDir & 0x7FFFFFFF, -1, langEntry) || (langEntry & 0x80000000u)) return false;
    if (!ReadExact(s, fileSize, resBase + langEntry, b, 8)) return false;
    const std::int64_t dataOff = toOffset(U32(b));
    const std::uint32_t dataSize = std::min<std::uint32_t>(U32(b + 4), 65536);
    if (dataOff < 0) return false;
    std::vector<std::uint8_t> data(dataSize);
    data.resize(static_cast<std::size_t>(ReadAt(s, fileSize, dataOff, data.data(), dataSize)));

    std::size_t p = 0;
    for (int index = 0; index < 8 && p + 2 <= data.size(); ++index) {
        const std::size_t len = U16(&data[p]);
        p += 2;
        std::string text;
        for (std::size_t k = 0; k < len && p + 2 * k + 2 <= data.size(); ++k) {
            const std::uint16_t ch = U16(&data[p + 2 * k]);
            if (text.size() < 5) text.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
        }
        p += 2 * len;
        if (index >= 1) out[index - 1] = text;
    }
    return true;
}

TArcType DetectArchiveType(TStream32& stream, const std::string& archivePath, TDuvAvimon& state,
                           const TDriveProbe& probe) {
    struct PositionGuard {
        TStream32& s;
        std::int64_t pos;
        ~PositionGuard() {
            try {
                s.Seek(pos, SeekOrigin::Begin);
            } catch (...) {
            }
        }
    } guard{stream, stream.Position()};

    state.ArchiveStart = -1;
    state.SfxAdjustment = 0;
    state.HeaderState = 0;
    state.EndRecord = zip::EndRecord{};
    std::memset(state.FirstCentral, 0, sizeof state.FirstCentral);
    state.FileSize = stream.Size();
    state.ArchiveFileDate = 0x00210020;
    if (state.FileSize <= 19) return atNA;

    const TArcType t = Detector(stream, archivePath, state, probe).Run();
    state.ArchiveFileDate = FileCreationDosDate(archivePath);
    return t;
}

bool DetectionReports(TArcType type) {
    switch (type) {
        case atAce: case atAceExe: case atArc: case atArcExe: case atArj: case atArjExe: case atBh: case atBhExe:
        case atCab: case atCabExe: case atGZip: case atHA: case atJar: case atJarExe: case atLha: case atLhaExe:
        case atLzh: case atLzhExe: case atMsGZ: case atPak: case atPakExe: case atRar: case atRarExe: case atTar:
        case atUUE: case atZip: case atZipExe: case atZipDS: case atZipMV: case atZoo:
            return true;
        default:
            return false;
    }
}

}  // namespace kv
