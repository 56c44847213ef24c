#include "formats/sfx/makesfx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "engine/errors.h"
#include "engine/format_registry.h"
#include "engine/helpers.h"

namespace kv {

namespace {

inline std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t U32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t U64(const std::uint8_t* p) { return U32(p) | (static_cast<std::uint64_t>(U32(p + 4)) << 32); }
inline void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline bool Sig(const std::uint8_t* p, std::uint8_t a, std::uint8_t b) {
    return p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
}

constexpr std::int64_t kEndSize = 22, kLocatorSize = 20, kZip64EndSize = 56, kCentralSize = 46;

bool Fail(std::string* why, const char* what) {
    if (why) *why = what;
    return false;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    return 022;
}

std::string ProgramFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    return FolderOf(std::string(buf, static_cast<std::size_t>(n)));
}

class TFdSlideFile : public TSlideFile {
public:
    explicit TFdSlideFile(int fd) : fd_(fd) {}
    std::int64_t Size() override {
        struct stat st {};
        return ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    }
    bool ReadAt(std::int64_t pos, void* buf, std::size_t n) override {
        return pos >= 0 && ::pread(fd_, buf, n, pos) == static_cast<ssize_t>(n);
    }
    bool WriteAt(std::int64_t pos, const void* buf, std::size_t n) override {
        return pos >= 0 && ::pwrite(fd_, buf, n, pos) == static_cast<ssize_t>(n);
    }

private:
    int fd_;
};

}  // namespace

bool SlideZipOffsets(TSlideFile& f, std::int64_t shift, std::string* why) {
    const std::int64_t size = f.Size();
    if (shift < 0 || size < shift + kEndSize) return Fail(why, "no end record");
    // The end record lies within its comment's reach of the end: 65535 bytes
    // of comment, then the record itself.
    const std::int64_t span = std::min<std::int64_t>(size - shift, 65535 + kEndSize);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(span));
    const std::int64_t tailPos = size - span;
    if (!f.ReadAt(tailPos, tail.data(), tail.size())) return Fail(why, "cannot read the end of the archive");
    // The record whose comment ends exactly at the end of the file; a
    // signature inside a comment does not qualify.
    std::int64_t endPos = -1;
    for (std::int64_t i = span - kEndSize; i >= 0; --i) {
        const std::uint8_t* p = tail.data() + i;
        if (Sig(p, 5, 6) && tailPos + i + kEndSize + U16(p + 20) == size) {
            endPos = tailPos + i;
            break;
        }
    }
    if (endPos < 0) return Fail(why, "no end record");
    std::uint8_t end[kEndSize];
    std::memcpy(end, tail.data() + (endPos - tailPos), kEndSize);
    if (U16(end + 4) != 0 || U16(end + 6) != 0) return Fail(why, "a volume of a split archive");

    std::uint64_t entries = U16(end + 10), cdSize = U32(end + 12), cdOffset = U32(end + 16);
    bool zip64 = false;
    std::int64_t zip64EndPos = -1;
    std::uint8_t loc[kLocatorSize];
    if (endPos - kLocatorSize >= shift && f.ReadAt(endPos - kLocatorSize, loc, kLocatorSize) && Sig(loc, 6, 7)) {
        zip64 = true;
        const std::uint64_t recorded = U64(loc + 8);
        if (recorded > static_cast<std::uint64_t>(size)) return Fail(why, "bad ZIP64 locator");
        zip64EndPos = static_cast<std::int64_t>(recorded) + shift;
        Put64(loc + 8, static_cast<std::uint64_t>(zip64EndPos));
        std::uint8_t rec[kZip64EndSize];
        if (zip64EndPos + kZip64EndSize > endPos || !f.ReadAt(zip64EndPos, rec, kZip64EndSize) || !Sig(rec, 6, 6))
            return Fail(why, "no ZIP64 end record where the locator says");
        entries = U64(rec + 32);
        cdSize = U64(rec + 40);
        cdOffset = U64(rec + 48) + static_cast<std::uint64_t>(shift);
        Put64(rec + 48, cdOffset);
        if (!f.WriteAt(zip64EndPos, rec, kZip64EndSize) || !f.WriteAt(endPos - kLocatorSize, loc, kLocatorSize))
            return Fail(why, "cannot write the ZIP64 records");
        if (U32(end + 16) != 0xFFFFFFFFu) {
            const std::uint64_t moved = U32(end + 16) + static_cast<std::uint64_t>(shift);
            Put32(end + 16, moved > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(moved));
        }
    } else {
        cdOffset += static_cast<std::uint64_t>(shift);
        if (cdOffset > 0xFFFFFFFFu) return Fail(why, "the directory offset outgrows its field (no ZIP64 records)");
        Put32(end + 16, static_cast<std::uint32_t>(cdOffset));
    }
    if (!f.WriteAt(endPos, end, kEndSize)) return Fail(why, "cannot write the end record");

    // The central directory: every record's local-header offset.
    const std::int64_t cdEnd = zip64 ? zip64EndPos : endPos;
    if (cdOffset < static_cast<std::uint64_t>(shift) || cdOffset > static_cast<std::uint64_t>(cdEnd))
        return Fail(why, "the directory is not where the end record says");
    std::int64_t pos = static_cast<std::int64_t>(cdOffset);
    std::uint64_t walked = 0;
    std::vector<std::uint8_t> rec;
    for (;;) {
        std::uint8_t h[kCentralSize];
        if (pos + 4 > size || !f.ReadAt(pos, h, 4)) return Fail(why, "the directory ends early");
        if (!Sig(h, 1, 2)) {
            // The walk ends at the records that follow the directory.
            if (Sig(h, 5, 6) || Sig(h, 6, 6) || Sig(h, 5, 5)) break;
            if (h[0] == 'P' && (h[1] == 'L' || h[1] == 'N') && h[2] == 1 && h[3] == 2)
                return Fail(why, "header-encrypted directory");
            return Fail(why, "unexpected signature in the directory");
        }
        if (pos + kCentralSize > size || !f.ReadAt(pos, h, kCentralSize)) return Fail(why, "the directory ends early");
        const std::uint16_t nameLen = U16(h + 28), extraLen = U16(h + 30), commentLen = U16(h + 32);
        const std::uint32_t local = U32(h + 42);
        if (local == 0xFFFFFFFFu) {
            // The real offset is in the ZIP64 extra, after the sizes that
            // are there too.
            if (extraLen == 0) return Fail(why, "a full offset field without its ZIP64 extra");
            rec.resize(extraLen);
            if (!f.ReadAt(pos + kCentralSize + nameLen, rec.data(), extraLen)) return Fail(why, "the directory ends early");
            bool done = false;
            for (std::size_t i = 0; i + 4 <= rec.size();) {
                const std::uint16_t id = U16(&rec[i]), len = U16(&rec[i + 2]);
                if (i + 4 + len > rec.size()) break;
                if (id == 0x0001) {
                    std::size_t at = i + 4;
                    if (U32(h + 24) == 0xFFFFFFFFu) at += 8;
                    if (U32(h + 20) == 0xFFFFFFFFu) at += 8;
                    if (at + 8 > i + 4 + len) break;
                    Put64(&rec[at], U64(&rec[at]) + static_cast<std::uint64_t>(shift));
                    if (!f.WriteAt(pos + kCentralSize + nameLen, rec.data(), extraLen))
                        return Fail(why, "cannot write a directory record");
                    done = true;
                    break;
                }
                i += 4 + len;
            }
            if (!done) return Fail(why, "a full offset field without its ZIP64 extra");
        } else {
            const std::uint64_t moved = local + static_cast<std::uint64_t>(shift);
            if (moved >= 0xFFFFFFFFu) return Fail(why, "a local-header offset outgrows its field");
            Put32(h + 42, static_cast<std::uint32_t>(moved));
            if (!f.WriteAt(pos + 42, h + 42, 4)) return Fail(why, "cannot write a directory record");
        }
        ++walked;
        pos += kCentralSize + nameLen + extraLen + commentLen;
        if (pos > cdEnd) return Fail(why, "a directory record runs past the directory");
    }
    if (walked != entries && !(entries == 0xFFFF && !zip64)) return Fail(why, "the entry count does not match the directory");
    (void)cdSize;
    return true;
}

// --- TMakeSFX ------------------------------------------------------------------

TMakeSFX::TMakeSFX() = default;
TMakeSFX::~TMakeSFX() = default;

void TMakeSFX::SetArchiveFile(const std::string& name) {
    TDuvAvimon::SetArchiveFile(name);
    if (targetFile_.empty()) targetFile_ = TargetFile();
}

std::string TMakeSFX::TargetFile() {
    if (!targetFile_.empty() || ArchiveFile().empty()) return targetFile_;
    const std::string& a = ArchiveFile();
    const std::string base = BaseName(a);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return a + ".run";
    return a.substr(0, a.size() - (base.size() - dot)) + ".run";
}

std::string TMakeSFX::StubStem(TArcType type) {
    switch (type) {
        case atAce: return "Ace";
        case atArj: return "Arj";
        case atBh: return "Bh";
        case atJar: return "Jar";
        case atLha:
        case atLzh: return "Lha";
        case atRar: return "Rar";
        case atZip: return "Zip";
        default: return {};
    }
}

std::string TMakeSFX::StubFile(TArcType type) const {
    const std::string stem = StubStem(type);
    if (stem.empty()) return {};
    std::string dir = IsFolder(SfxStubDir) ? SfxStubDir : ProgramFolder() + "/Full/Lang/English";
    if (dir.back() != '/') dir += '/';
    return dir + "kestrova_" + stem + ".SFX";
}

bool TMakeSFX::Execute() {
    cancel_.store(false);
    const std::string archive = ArchiveFile();
    struct stat ast {};
    if (archive.empty() || ::stat(archive.c_str(), &ast) != 0 || !S_ISREG(ast.st_mode)) {
        DoError(archive, "", E_FILENOTFOUND);
        return false;
    }
    const std::string target = TargetFile();
    struct stat tst {};
    const bool targetExists = ::lstat(target.c_str(), &tst) == 0;
    if (target.empty() || target == archive ||
        (targetExists && tst.st_dev == ast.st_dev && tst.st_ino == ast.st_ino)) {
        DoError(target, "", 25191);
        return false;
    }
    if (targetExists) {
        TOverwriteMode mode = omOverwrite;
        if (!OnFileExists) {
            DoError(target, "OnFileExists", E_REQUIREDEVENT);
            return false;
        }
        CallPaused(OnFileExists, target, DosDateToDateTime(UnixToDosDate(tst.st_mtime)), mode);
        OverwriteMode = mode;
        if (mode == omSkip || IsCancelled()) return false;
    }
    if (StubStem(arcType_).empty() || !FormatCan(arcType_, fcSfx)) {
        DoError(archive, "", E_INVALIDARC);
        return false;
    }
    const std::string stub = StubFile(arcType_);
    struct stat sst {};
    if (::stat(stub.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode)) {
        DoError(stub, "", E_FILENOTFOUND);
        return false;
    }

    // The new program, under a temporary name beside the target.
    std::string tmpl = FolderOf(target) + "/." + BaseName(target) + ".kv-XXXXXX";
    const int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (out < 0) {
        DoError(target, std::strerror(errno), E_OPEN);
        return false;
    }
    struct Temp {
        int fd;
        std::string name;
        bool keep = false;
        ~Temp() {
            if (fd >= 0) ::close(fd);
            if (!keep) ::unlink(name.c_str());
        }
    } temp{out, tmpl};

    auto append = [&](const std::string& from, std::int64_t& copied) -> bool {
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            DoError(from, std::strerror(errno), E_OPEN);
            return false;
        }
        std::vector<char> buf(1 << 20);
        copied = 0;
        bool ok = true;
        for (;;) {
            const ssize_t r = ::read(in, buf.data(), buf.size());
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                DoError(from, std::strerror(errno), E_READ);
                ok = false;
                break;
            }
            if (r == 0) break;
            for (ssize_t done = 0; done < r;) {
                const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(r - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    const int err = w < 0 ? errno : ENOSPC;
                    DoError(target, std::strerror(err), err == ENOSPC || err == EDQUOT ? E_DISKFULL : E_WRITE);
                    ::close(in);
                    return false;
                }
                done += w;
            }
            copied += r;
            CallPump();
            if (IsCancelled()) {
                ok = false;
                break;
            }
        }
        ::close(in);
        return ok;
    };
    std::int64_t stubLength = 0, archiveLength = 0;
    if (!append(stub, stubLength) || !append(archive, archiveLength)) return false;

    if (arcType_ == atZip || arcType_ == atJar) {
        TFdSlideFile file(out);
        std::string why;
        if (!SlideZipOffsets(file, stubLength, &why)) {
            DoError(archive, "SlideZipOffset error... (" + why + ")", E_BADLOCALOFFSET);
            return false;
        }
    }
    ::fchmod(out, 0777 & ~CurrentUmask());
    if (::fsync(out) != 0 || ::close(out) != 0) {
        temp.fd = -1;
        DoError(target, std::strerror(errno), E_WRITE);
        return false;
    }
    temp.fd = -1;
    if (::rename(tmpl.c_str(), target.c_str()) != 0) {
        DoError(target, std::strerror(errno), E_WRITE);
        return false;
    }
    temp.keep = true;
    return true;
}

}  // namespace kv
