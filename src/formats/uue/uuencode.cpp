/*
 * Encodes one regular file, or each volume of a split ZIP set, as UU, XX or base64 text. Compress
 * checks the settings and the source, fills a Job with the sources, file mode and date, and calls
 * Encode. Encode builds lines in the Job's text buffer and flushes them to the newest output. It
 * opens a further output volume when a volume's line budget is spent or the next ZIP volume
 * begins. Each output is written under a hidden temporary name in the folder of its final name.
 * The outputs are renamed only after all text is written and every descriptor is closed, and the
 * Job's destructor closes and unlinks whatever was not renamed.
 */
#include "formats/uue/uuencode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/helpers.h"
#include "engine/trash.h"
#include "formats/uue/uu_codec.h"
#include "formats/uue/uudecode.h"

namespace kv {

namespace {

using uue::Encoding;

// Everything after the last slash: the whole path when there is none, and an empty string for a
// path that ends in a slash.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Returns "." for a bare name and "/" for a file in the root, so the result can always be joined
// with "/" and a name; "d/e/f" gives "d/e" and "/a" gives "/".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// Only the base name is searched, so a dot in a folder name does not count, and neither does a
// leading dot (".profile" has no extension).
bool HasExtension(const std::string& path) {
    const std::string base = BaseName(path);
    const std::size_t dot = base.rfind('.');
    return dot != std::string::npos && dot > 0;
}

// Replaces the base name's last extension, or appends ext when there is none; "dir.v/a.tar.gz"
// with ".uue" keeps 11 of 14 characters and gives "dir.v/a.tar.uue", and ".rc" gives ".rc.uue". An
// empty ext strips the extension, which Compress uses for the common stem of a ZIP set.
std::string ChangeExt(const std::string& path, const std::string& ext) {
    const std::string base = BaseName(path);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return path + ext;
    return path.substr(0, path.size() - (base.size() - dot)) + ext;
}

// A name goes on one line of text: line breaks and other control
// characters in it become "_".
std::string LineSafe(std::string name) {
    // Comparing as unsigned char leaves bytes of 0x80 and above, such as UTF-8 name bytes, as they
    // are; only ASCII controls and DEL are replaced.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return name;
}

// Reads the mask as octal from the "Umask:" line of /proc/self/status, which leaves the process
// mask untouched, whereas umask() can only report it by setting it. A line "Umask:\t0022" gives
// 022, and a missing file or line also gives 022.
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    return 022;
}

// Compares device and inode numbers, so a hard link or another spelling of the same path counts as
// the same file. It is false when either path does not exist yet, as with a new output.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Looks at no more than four characters from the base name's last dot, upper-cased: "photo.jpeg"
// is tested as ".JPE" and "page.html" as ".HTM", while "x.aux" matches nothing. A name without a
// dot, or with an unlisted extension, gets application/octet-stream.
std::string MediaTypeOf(const std::string& fileName) {
    const std::string base = BaseName(fileName);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    std::string ext = base.substr(dot, 4);
    for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (ext == ".HTM") return "text/html";
    if (ext == ".TXT") return "text/plain; Charset=US-ASCII";
    if (ext == ".GIF") return "image/gif";
    if (ext == ".JPG" || ext == ".JPE") return "image/jpeg";
    if (ext == ".AIF") return "audio/aiff";
    if (ext == ".AU" || ext == ".SND") return "audio/basic";
    if (ext == ".AVI") return "video/avi";
    if (ext == ".RTF") return "text/rtf";
    return "application/octet-stream";
}

TUUEncode::TUUEncode() {
    // With doAllowUndo, Encode moves an output it replaces to the trash before renaming the new
    // one into place.
    CompressMethod = cmUUEncode;
    DeleteOptions = doAllowUndo;
}

TUUEncode::~TUUEncode() = default;

void TUUEncode::SetArchiveFile(const std::string& name) {
    // The detected type is reset so Compress detects it anew. A name is derived only while
    // OutFilename is empty, so a name set earlier, or one derived from a previous source, is kept.
    archiveFile_ = name;
    arcType_ = atNA;
    if (outFilename_.empty() && !name.empty()) outFilename_ = ChangeExt(name, defaultExt_);
}

void TUUEncode::SetOutFilename(const std::string& name) {
    // "out" becomes "out.uue" and "out.txt" stays as it is; the extension in force at this call is
    // used, and a later SetDefaultExt does not rename.
    outFilename_ = name;
    if (!name.empty() && !HasExtension(name)) outFilename_ += defaultExt_;
}

void TUUEncode::SetDefaultExt(const std::string& ext) {
    // "txt" and ".txt" both give ".txt".
    if (ext.empty() || ext == ".")
        defaultExt_ = ".uue";
    else
        defaultExt_ = ext[0] == '.' ? ext : "." + ext;
}

// One run: the sources (one file, or the volumes of a ZIP set), the outputs
// written so far (under temporary names) and the text buffer.
struct TUUEncode::Job {
    Encoding enc = Encoding::UU;
    std::vector<std::string> sources;
    bool zipSet = false;
    // The sum of all source sizes: the base of the progress percentage, and the count written on
    // the closing "bytes" line.
    std::uint64_t totalBytes = 0;
    std::uint64_t doneBytes = 0;
    std::uint32_t dosDate = 0;
    std::int64_t mtime = 0;
    // Replaced in Compress by 0666 less the umask, so umask 022 gives 0644.
    mode_t fileMode = 0644;

    // temp is the hidden name being written and final the name it is renamed to. replaces records
    // that final already existed when the volume began. Clearing temp marks the volume as renamed,
    // so the destructor leaves it alone.
    struct Output {
        std::string temp, final;
        int fd = -1;
        bool replaces = false;
    };
    std::vector<Output> outs;
    std::string text;  // pending output of the current volume

    // Every return from Encode, and any exception, passes through here: open descriptors are
    // closed and temporary files not yet renamed are unlinked, so a failed run leaves no partial
    // output.
    ~Job() {
        for (auto& o : outs) {
            if (o.fd >= 0) ::close(o.fd);
            if (!o.temp.empty()) ::unlink(o.temp.c_str());
        }
    }
};

int TUUEncode::Compress() {
    // Resets the per-run results, so Volumes and Skipped describe this run only, even when it
    // fails in the checks below.
    cancel_.store(false);
    volumes_.clear();
    skipped_ = false;
    if (outFilename_.empty()) {
        DoError("", "OutFile", E_INVALIDNAME);
        return 0;
    }
    if (Switch == swDelete || (CompressMethod != cmUUEncode && CompressMethod != cmXXEncode && CompressMethod != cmBase64)) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return 0;
    }
    struct stat st {};
    if (ArchiveFile().empty() || ::stat(ArchiveFile().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        DoError(ArchiveFile(), "", E_FILENOTFOUND);
        return 0;
    }
    // The string test catches equal names; SameFile also catches links and other spellings of an
    // existing output.
    if (ArchiveFile() == outFilename_ || SameFile(ArchiveFile(), outFilename_)) {
        DoError(outFilename_, "", 25191);
        return 0;
    }

    Job job;
    job.enc = CompressMethod == cmUUEncode ? Encoding::UU : CompressMethod == cmXXEncode ? Encoding::XX : Encoding::Base64;
    job.fileMode = 0666 & ~CurrentUmask();
    // daSysDate stamps the outputs with the current time; any other setting uses the source's
    // modification time.
    job.mtime = DateAttribute == daSysDate ? static_cast<std::int64_t>(::time(nullptr)) : static_cast<std::int64_t>(st.st_mtime);
    job.dosDate = UnixToDosDate(job.mtime);

    // A ZIP volume set goes out volume by volume.
    {
        // A throwaway extractor is used only to detect the source's archive type, and it is gone
        // before encoding starts.
        TUnBase probe;
        probe.SetArchiveFile(ArchiveFile());
        arcType_ = probe.ArcType();
    }
    if (arcType_ == atZipMV) {
        job.zipSet = true;
        // The stem's ".z01", ".z02" and so on are taken up to the first one that is missing, then
        // ".zip" as the last; "set.zip" beside set.z01 and set.z02 gives three sources in that
        // order, at most 999 numbered ones.
        const std::string base = ChangeExt(ArchiveFile(), "");
        for (int k = 1; k < 1000; ++k) {
            char ext[8];
            std::snprintf(ext, sizeof ext, ".z%02d", k);
            struct stat vs {};
            if (::stat((base + ext).c_str(), &vs) != 0) break;
            job.sources.push_back(base + ext);
        }
        job.sources.push_back(base + ".zip");
    } else {
        job.sources.push_back(ArchiveFile());
    }

    if (OnActivate) OnActivate(this);
    Timer.Start();
    bool ok = false;
    // E_RAISE ends the run as a failure without a further report; an allocation failure is
    // reported as out of memory.
    try {
        ok = Encode(job);
    } catch (const E_RAISE&) {
        ok = false;
    } catch (const std::bad_alloc&) {
        DoError(ArchiveFile(), "", E_OUTOFMEMORY);
        ok = false;
    }
    const float elapsed = Timer.Stop();
    // Only a successful run lists its outputs; all of them have been renamed by then, so the Job's
    // destructor finds nothing to unlink.
    if (ok) {
        for (const auto& o : job.outs) volumes_.push_back(o.final);
        for (auto& o : job.outs) o.temp.clear();  // renamed: nothing to clean up
    }
    // OnEnd fires on success or on cancellation, not on other failures, and its flag is true only
    // for an uncancelled success.
    if (OnEnd && (ok || IsCancelled())) OnEnd(this, outFilename_, ok && !IsCancelled());
    if (OnDeactivate) OnDeactivate(this);
    if (OnElapsedTime) OnElapsedTime(this, elapsed);
    return ok ? 1 : 0;
}

bool TUUEncode::Encode(Job& job) {
    const Encoding enc = job.enc;
    const std::size_t bpl = uue::BytesPerLine(enc);
    const std::string_view alphabet = uue::AlphabetOf(enc);
    // Text is buffered up to 1 MiB before it is written.
    constexpr std::size_t kFlushAt = 1 << 20;

    // Every source is checked first, so a missing ZIP volume fails before any output is created
    // and the progress total is known.
    for (const auto& s : job.sources) {
        struct stat vs {};
        if (::stat(s.c_str(), &vs) != 0 || !S_ISREG(vs.st_mode)) {
            DoError(s, "", E_OPEN);
            return false;
        }
        job.totalBytes += static_cast<std::uint64_t>(vs.st_size);
    }
    bool extract = true;
    // OnBegin can decline by clearing extract; the run then ends with no output and no error.
    if (OnBegin) OnBegin(this, ArchiveFile(), 1, extract);
    if (!extract || IsCancelled()) return false;

    // Writes the whole buffer to the newest output, retrying on EINTR and short writes. A write of
    // zero bytes counts as ENOSPC, and ENOSPC or EDQUOT is reported as disk full. The buffer is
    // cleared only when everything was written.
    auto writeOut = [&]() -> bool {
        Job::Output& o = job.outs.back();
        const char* p = job.text.data();
        std::size_t n = job.text.size();
        while (n > 0) {
            const ssize_t w = ::write(o.fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const int err = w < 0 ? errno : ENOSPC;
                DoError(o.final, std::strerror(err), err == ENOSPC || err == EDQUOT ? E_DISKFULL : E_WRITE);
                return false;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        job.text.clear();
        return true;
    };
    auto line = [&](std::string_view l) {
        job.text.append(l);
        job.text.append("\r\n");
    };

    // Starts output volume `number` (0 the first): asks about an existing
    // file, then creates its temporary file.
    auto startVolume = [&](int number) -> bool {
        // The previous volume's text is flushed before the new output is pushed, because writeOut
        // always writes to the last one.
        if (!job.outs.empty() && !writeOut()) return false;
        const std::string final = number == 0 ? outFilename_ : UuVolumeName(outFilename_, number, NextVolumeName, false);
        // UuVolumeName covers volumes 1 to 999, so a thousandth volume is refused after its name
        // is formed.
        if (number > 999) {
            DoError(final, "", E_MAXVOLUMES);
            return false;
        }
        struct stat es {};
        // lstat makes a symlink at the final name count as existing, and rename later replaces the
        // link itself, not its target.
        bool replaces = ::lstat(final.c_str(), &es) == 0;
        // Only omSkip asks; other modes replace without asking. An answer of omSkip marks the run
        // as skipped and stops it; any other answer goes on.
        if (replaces && OverwriteMode == omSkip) {
            if (!OnFileExists) {
                DoError(final, "OnFileExists", E_REQUIREDEVENT);
                return false;
            }
            TOverwriteMode mode = omSkip;
            CallPaused(OnFileExists, final, DosDateToDateTime(UnixToDosDate(es.st_mtime)), mode);
            if (mode == omSkip) {
                skipped_ = true;  // the run ends without output and without an error
                return false;
            }
        }
        // The temporary file sits in the final name's folder so the later rename stays within one
        // filesystem; "out/a.uue" gives "out/.a.uue.kv-XXXXXX".
        std::string temp = FolderOf(final) + "/." + BaseName(final) + ".kv-XXXXXX";
        std::vector<char> tmpl(temp.begin(), temp.end());
        tmpl.push_back('\0');
        // mkostemp replaces the X characters in the buffer in place, so the name actually created
        // is read back from tmpl. The file is created with mode 0600, which the next line widens
        // to the umask-based mode.
        const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd < 0) {
            DoError(final, std::strerror(errno), E_OPEN);
            return false;
        }
        ::fchmod(fd, job.fileMode);
        job.outs.push_back({tmpl.data(), final, fd, replaces});
        return true;
    };
    // The mode field is 999 only on the first begin line of a ZIP set; otherwise base64 writes 664
    // and UU or XX write 644. Only the source's base name, made line-safe, is written.
    auto beginLine = [&](const std::string& name, bool first) {
        const std::string n = LineSafe(BaseName(name));
        if (enc == Encoding::Base64)
            line("begin-base64 " + std::string(job.zipSet && first ? "999" : "664") + " " + n);
        else
            line("begin " + std::string(job.zipSet && first ? "999" : "644") + " " + n);
    };

    if (!startVolume(0)) return false;
    line(HeadingAddress.empty() ? std::string("Kestrova") : "Kestrova - " + HeadingAddress);
    line("");
    // The 64-character alphabet goes out as two lines of 32.
    if (WriteTableToFile) {
        line("table");
        line(alphabet.substr(0, 32));
        line(alphabet.substr(32, 32));
    }
    if (enc == Encoding::Base64) {
        const std::string n = LineSafe(BaseName(job.sources[0]));
        line("Content-Type: " + MediaTypeOf(n) + "; name=\"" + n + "\";");
        line("Content-Transfer-Encoding: base64");
        line("Content-Disposition: attachment; filename=\"" + n + "\"");
        line("");
    }
    beginLine(job.sources[0], true);

    // K kilobytes allow 16K - 3 data lines per volume, and at least 1; K = 10 gives 157. A value
    // of -1 means no limit, which is also used for ZIP sets.
    const std::int64_t perVolume =
        KBytesPerVolume > 0 && !job.zipSet ? std::max<std::int64_t>(1, std::int64_t{KBytesPerVolume} * 16 - 3) : -1;
    std::int64_t linesLeft = perVolume;
    int volume = 0;
    // The input buffer holds a whole number of lines (16384 lines of bpl bytes), so a full buffer
    // encodes with no remainder.
    std::vector<std::uint8_t> in(bpl * 16384);
    std::size_t have = 0;  // bytes in `in` not yet encoded
    int lastPercent = -1;

    for (std::size_t si = 0; si < job.sources.size(); ++si) {
        const std::string& src = job.sources[si];
        const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            DoError(src, std::strerror(errno), E_OPEN);
            return false;
        }
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (si > 0) {
            // The next volume of a ZIP set: an output volume of its own.
            if (!startVolume(++volume)) return false;
            line("part " + std::to_string(volume));
            beginLine(src, false);
        }
        bool eof = false;
        while (!eof || have > 0) {
            if (IsCancelled()) return false;
            // Reads until the buffer is full or the source ends, and only then encodes, so short
            // reads never produce extra partial lines.
            if (!eof && have < in.size()) {
                const ssize_t r = ::read(fd, in.data() + have, in.size() - have);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    DoError(src, std::strerror(errno), E_READ);
                    return false;
                }
                if (r == 0)
                    eof = true;
                else
                    have += static_cast<std::size_t>(r);
                if (!eof && have < in.size()) continue;
            }
            // Whole lines, and at the end of a source what is left.
            std::size_t lines = eof ? (have + bpl - 1) / bpl : have / bpl;
            // A budget of zero starts the next volume only here, where data are known to remain (a
            // full buffer or unencoded bytes at the end), so no empty trailing volume appears.
            if (linesLeft == 0) {
                if (!startVolume(++volume)) return false;
                line("part " + std::to_string(volume));
                beginLine(src, false);
                linesLeft = perVolume;
            }
            // At end of input the last line may be partial: with 100 bytes left and bpl 45, the
            // count is 3 lines and bytes is 100, so the last line holds 10 bytes.
            if (perVolume > 0) lines = std::min<std::size_t>(lines, static_cast<std::size_t>(linesLeft));
            const std::size_t bytes = std::min(have, lines * bpl);
            const std::size_t at = job.text.size();
            // The text is first sized for the worst case, then cut to the length EncodeLines
            // reports.
            job.text.resize(at + uue::EncodedSize(enc, bytes));
            job.text.resize(at + uue::EncodeLines(enc, in.data(), bytes, job.text.data() + at));
            if (perVolume > 0) linesLeft -= static_cast<std::int64_t>(lines);
            // Bytes left for a later line move to the front of the buffer.
            std::memmove(in.data(), in.data() + bytes, have - bytes);
            have -= bytes;
            job.doneBytes += bytes;
            if (job.text.size() >= kFlushAt && !writeOut()) return false;
            CallPump();
            // An empty source counts as 100 percent; the percentage covers all sources together.
            const int percent =
                job.totalBytes ? static_cast<int>(job.doneBytes * 100 / job.totalBytes) : 100;
            if (OnProgress && percent != lastPercent) OnProgress(this, percent, percent);
            lastPercent = percent;
        }
    }
    // The closing line: a lone length character for 0 bytes, or an empty one.
    line(enc == Encoding::Base64 ? std::string_view() : alphabet.substr(0, 1));
    line("end");
    // The byte count covers all sources together, as does the number of files that follows.
    line(std::to_string(job.totalBytes) + " bytes");
    if (job.outs.size() > 1) line("encoded into " + std::to_string(job.outs.size()) + " file(s)");
    if (!writeOut()) return false;

    // Every volume is complete: date them, then move them into place.
    for (auto& o : job.outs) {
        // Access and modification times are both set to the chosen date, in whole seconds.
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(job.mtime);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::futimens(o.fd, times);
        // Every volume is closed before any rename, so a close error fails the run while all final
        // names are still untouched.
        const int rc = ::close(o.fd);
        o.fd = -1;
        if (rc != 0) {
            DoError(o.final, std::strerror(errno), E_WRITE);
            return false;
        }
    }
    for (auto& o : job.outs) {
        struct stat es {};
        // An existing final name goes to the trash first when undo is allowed, except for a
        // directory. rename then replaces the final name in one step.
        if (o.replaces && ::lstat(o.final.c_str(), &es) == 0 && DeleteOptions == doAllowUndo && !S_ISDIR(es.st_mode) &&
            !MoveToTrash(o.final)) {
            DoError(o.final, std::strerror(errno), E_WRITE);
            return false;
        }
        if (::rename(o.temp.c_str(), o.final.c_str()) != 0) {
            DoError(o.final, std::strerror(errno), E_WRITE);
            return false;
        }
        // Cleared at once, so the destructor does not unlink a file already in place.
        o.temp.clear();
    }
    return true;
}

}  // namespace kv
