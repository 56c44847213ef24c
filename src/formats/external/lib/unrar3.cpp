// unrar3.so: the RAR decoding library of this project, with the entry
// points and records of the RAR vendor's published decoding library
// (unrar_dll.h). Headers come from our own walk (rar_headers.h), which also
// checks every header before the decoder sees the archive; data are decoded
// by libarchive, fed through our own read callbacks so that a decoder that
// stops making progress is stopped.
//
// What libarchive cannot decode is refused up front rather than turned into
// garbage: encrypted entries (it deciphers no RAR data), RAR 1.5 and 2.0
// compression, and solid RAR 2.9 entries after the first. They answer
// ERAR_UNKNOWN_FORMAT.
//
// Volumes: at the first header read, the whole set is walked. Each further
// volume is announced through UCM_CHANGEVOLUME (RAR_VOL_NOTIFY when it is
// found by the naming rule, RAR_VOL_ASK when it is not, and the host may
// name another file); libarchive then gets all of them as one set.
//
// Output of RAR_EXTRACT: DestName as given (its folders are made when
// missing); without DestName, DestPath joined with the entry's name cleaned
// so that it stays below DestPath (entries that would leave it are refused
// with ERAR_ECREATE). Files are created new (a link in the way is replaced,
// never followed) and removed again when they fail. Symbolic links are made
// only when their target stays inside the folder they are extracted to.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/oem.h"
#include "engine/pathgate.h"
#include "formats/external/file_window.h"
#include "formats/external/rar_headers.h"
#include "formats/external/split_files.h"
#include "formats/external/unrar_dll.h"

// Gives the entry points below C linkage and default visibility, so the shared object exports them
// even when other symbols are hidden.
#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using File = kv::ext::SetFile<kv::rar::Entry>;

// Caps the volumes Collect walks: the check index + 1 >= kMaxVolumes stops it once 1000 have been
// listed.
constexpr int kMaxVolumes = 1000;
// Each VolRead asks pread for up to this many bytes (1 MiB) into the volume's reused buffer.
constexpr std::size_t kReadBlock = 1 << 20;
// A decoder that hands back nothing this many times in a row is stuck.
constexpr int kMaxIdleCalls = 10000;
// Consecutive zero-byte reads allowed on one volume before VolRead reports an error; any read that
// returns data resets the count.
constexpr int kMaxEofReads = 1000;

// True only for an existing regular file; stat follows symbolic links, so a link to a regular file
// also counts.
bool IsFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Treats each wchar_t as one code point and picks the UTF-8 length by range: below 0x80 one byte,
// below 0x800 two, below 0x10000 three, otherwise four. For example U+00E9 becomes 0xC3 0xA9. A
// null pointer gives an empty string.
std::string WideToUtf8(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) {
        const auto c = static_cast<char32_t>(*w);
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return s;
}

// Writes at most cap - 1 characters plus a terminator, so cap must be at least 1. A byte that
// kv::DecodeUtf8 rejects is stored as its own value and passed over, so decoding goes on after it.
void Utf8ToWide(const std::string& s, wchar_t* out, std::size_t cap) {
    std::size_t i = 0, n = 0;
    while (i < s.size() && n + 1 < cap) {
        char32_t c;
        if (!kv::DecodeUtf8(s, i, c)) {
            c = static_cast<unsigned char>(s[i]);
            ++i;
        }
        out[n++] = static_cast<wchar_t>(c);
    }
    out[n] = 0;
}

// Truncating copy that always ends in a null; cap must be nonzero because cap - 1 would wrap. For
// example "abc" with cap 3 gives "ab".
void CopyName(const std::string& s, char* out, std::size_t cap) {
    const std::size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    std::memcpy(out, s.data(), n);
    out[n] = 0;
}

// Unpacks an MS-DOS date and time word: bits 25 to 31 are years since 1980 (tm_year counts from
// 1900, hence +80), 21 to 24 the month, 16 to 20 the day, 11 to 15 the hour, 5 to 10 the minute
// and 0 to 4 two-second units. mktime reads the fields as local time and lets the C library decide
// daylight saving time.
std::int64_t DosToUnix(std::uint32_t dos) {
    struct tm t {};
    t.tm_year = static_cast<int>((dos >> 25) & 0x7F) + 80;
    t.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    t.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    t.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    t.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    t.tm_sec = static_cast<int>((dos & 0x1F) * 2);
    t.tm_isdst = -1;
    return static_cast<std::int64_t>(mktime(&t));
}

// Declared ahead so that Volume can hold a pointer back to its Archive.
struct Archive;

// One volume as libarchive's client data.
struct Volume {
    Archive* owner = nullptr;
    std::string path;
    std::int64_t start = 0;  // where the archive begins (a self-extractor's stub is hidden)
    int fd = -1;
    std::int64_t pos = 0;    // relative to start
    // Bytes from start to the end of the file, set by VolOpen; VolSkip and VolSeek clamp pos to
    // it.
    std::int64_t size = 0;
    // Reused read buffer. The pointer handed to libarchive stays valid only until the next VolRead
    // on this volume.
    std::vector<std::uint8_t> buf;
    // Consecutive zero-length reads, reset by VolOpen and by any read that returns data.
    int eofReads = 0;
};

// State behind one HANDLE: created by Open, owned by the host until RARCloseArchive deletes it.
struct Archive {
    std::string firstName;
    // Offset of the marker in the first volume as found by FindStart; every later volume begins at
    // 0.
    std::int64_t start = 0;
    unsigned openMode = RAR_OM_EXTRACT;
    UNRARCALLBACK callback = nullptr;
    LPARAM userData = 0;
    kv::rar::ArchiveInfo info;
    // Code page used by DisplayName to turn names stored as OEM bytes into UTF-8.
    kv::OemCodePage cp = kv::OemCodePage::Cp437;

    // Set on the first ReadHeader, so the set is walked once per handle.
    bool collected = false;
    // Paths in walk order; a path is listed before it is opened, so a volume that failed to open
    // stays in the list. FillHeader indexes it with File::FirstVolume.
    std::vector<std::string> volumes;
    std::vector<File> files;  // files that can be reported, in order
    int walkError = 0;        // where the walk stopped, reported after the last file
    // Ensures the walk's error reaches the host only once; later calls get ERAR_END_ARCHIVE.
    bool walkErrorGiven = false;

    std::size_t next = 0;     // next file to report
    // Set by ReadHeader and cleared by Process and by the next ReadHeader, so each reported file
    // is processed at most once.
    long current = -1;        // file reported and not yet processed
    // Set when the host's UCM_PROCESSDATA callback answers -1.
    bool cancelled = false;

    // libarchive: decodes the files in order; la position is the index of
    // the file whose entry it read last.
    struct archive* la = nullptr;
    // One Volume per entry of volumes. libarchive holds raw pointers to them, so they must outlive
    // la.
    std::vector<std::unique_ptr<Volume>> clients;
    // -1 until libarchive returns its first counted header; after that it is an index into files.
    long laAt = -1;
    // Set after end of data, a fatal error, a name mismatch or a stall, so SyncDecoder rebuilds
    // the decoder instead of reading on.
    bool laDead = false;
    // Rebuilds over the whole life of the handle; SyncDecoder gives up after 8.
    int reopenings = 0;
    std::string skippedName;  // a first piece our list leaves out

    ~Archive() { CloseDecoder(); }

    // archive_read_free may still close through the callbacks, so la is freed before the Volumes
    // it points at are released.
    void CloseDecoder() {
        if (la) archive_read_free(la);
        la = nullptr;
        clients.clear();
        laAt = -1;
    }
};

// --- libarchive's read callbacks over our volumes --------------------------

int VolOpen(struct archive*, void* data) {
    auto* v = static_cast<Volume*>(data);
    // A descriptor already open is kept as it is, and so is its position.
    if (v->fd >= 0) return ARCHIVE_OK;
    v->fd = ::open(v->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (v->fd < 0) return ARCHIVE_FATAL;
    struct stat st {};
    if (::fstat(v->fd, &st) != 0) return ARCHIVE_FATAL;
    // For example, a 10 MiB file whose marker sits at 200 KiB gives size = 10 MiB - 200 KiB, and
    // every read then goes to start + pos.
    v->size = st.st_size - v->start;
    if (v->size < 0) v->size = 0;
    v->pos = 0;
    v->eofReads = 0;
    return ARCHIVE_OK;
}

// Reads with pread at start + pos, so the descriptor's own file offset is never used; an EINTR is
// retried.
la_ssize_t VolRead(struct archive*, void* data, const void** out) {
    auto* v = static_cast<Volume*>(data);
    if (v->fd < 0) return -1;
    if (v->buf.size() < kReadBlock) v->buf.resize(kReadBlock);
    for (;;) {
        const ssize_t n = ::pread(v->fd, v->buf.data(), v->buf.size(), v->start + v->pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) {
            // A decoder that asks again and again at the end is stuck.
            if (++v->eofReads > kMaxEofReads) return -1;
            *out = v->buf.data();
            // A zero return tells libarchive this volume has ended.
            return 0;
        }
        v->eofReads = 0;
        v->pos += n;
        *out = v->buf.data();
        return n;
    }
}

// Moves forward without reading, clamped to the bytes left, and returns the distance moved. For
// example size 100, pos 90 and request 50 move 10; a negative request moves 0.
la_int64_t VolSkip(struct archive*, void* data, la_int64_t request) {
    auto* v = static_cast<Volume*>(data);
    la_int64_t n = request;
    if (n > v->size - v->pos) n = v->size - v->pos;
    if (n < 0) n = 0;
    v->pos += n;
    return n;
}

// Positions are relative to start, so a self-extractor's stub stays hidden. A target before 0
// fails; a target past the end is clamped to size.
la_int64_t VolSeek(struct archive*, void* data, la_int64_t offset, int whence) {
    auto* v = static_cast<Volume*>(data);
    la_int64_t to = offset;
    if (whence == SEEK_CUR) to = v->pos + offset;
    else if (whence == SEEK_END) to = v->size + offset;
    if (to < 0) return ARCHIVE_FATAL;
    if (to > v->size) to = v->size;
    v->pos = to;
    return to;
}

int VolClose(struct archive*, void* data) {
    auto* v = static_cast<Volume*>(data);
    if (v->fd >= 0) ::close(v->fd);
    v->fd = -1;
    return ARCHIVE_OK;
}

// Called when libarchive moves between appended client data. Closing the old volume first keeps
// only one descriptor open while a set is read.
int VolSwitch(struct archive* a, void* from, void* to) {
    if (from) VolClose(a, from);
    return to ? VolOpen(a, to) : ARCHIVE_OK;
}

// --- the set ------------------------------------------------------------------

std::string DisplayName(const Archive& ar, const kv::rar::Entry& e);

// With no callback, RAR_VOL_ASK counts as refused (-1) and RAR_VOL_NOTIFY as accepted (0). The
// host may rewrite name in place; Collect's buffer holds 1024 bytes.
int Notify(Archive& ar, char* name, int mode) {
    if (!ar.callback) return mode == RAR_VOL_ASK ? -1 : 0;
    return ar.callback(UCM_CHANGEVOLUME, ar.userData, reinterpret_cast<LPARAM>(name), mode);
}

// Walks every volume of the set; the volumes after the first are announced
// to the host as they are reached.
void Collect(Archive& ar) {
    // Set before walking, so a walk that fails is never repeated.
    ar.collected = true;
    // The merger joins the pieces of split files across volumes and appends whole Files to done in
    // archive order.
    kv::ext::PieceMerger<kv::rar::Entry> merger;
    std::vector<File> done;
    std::string volume = ar.firstName;
    std::int64_t start = ar.start;
    for (int index = 0;; ++index) {
        ar.volumes.push_back(volume);
        kv::ext::FileWindow w;
        if (!w.Open(volume)) {
            ar.walkError = ERAR_EOPEN;
            break;
        }
        // The walker reads through the window by offset; w lives for this iteration, as long as
        // the walker does.
        kv::rar::Walker walker([&w](std::int64_t p, std::size_t n) { return w.Get(p, n); }, w.Size());
        std::string why;
        kv::rar::Status st = walker.Begin(start, why);
        if (st != kv::rar::Status::Ok) {
            // Headers the walker reports as encrypted are answered like other encrypted content,
            // with ERAR_UNKNOWN_FORMAT.
            ar.walkError = st == kv::rar::Status::Encrypted ? ERAR_UNKNOWN_FORMAT : ERAR_BAD_DATA;
            break;
        }
        bool first = true;
        bool stop = false;
        for (;;) {
            kv::rar::Entry e;
            st = walker.Next(e, why);
            if (st == kv::rar::Status::End) break;
            if (st != kv::rar::Status::Ok) {
                ar.walkError = st == kv::rar::Status::Encrypted ? ERAR_UNKNOWN_FORMAT : ERAR_BAD_DATA;
                stop = true;
                break;
            }
            // first tells the merger that this entry opens the volume, where a piece continued
            // from the previous volume would sit.
            merger.Add(e, e.Name, e.SplitBefore, e.SplitAfter, e.PackSize, index, first, done);
            first = false;
            // A next header beyond the file's end means the volume is cut short, and the walk
            // stops.
            if (e.Next > w.Size()) {
                ar.walkError = ERAR_BAD_DATA;
                stop = true;
                break;
            }
        }
        if (stop) break;
        const kv::rar::ArchiveInfo& info = walker.Info();
        // If an end-of-archive record was seen, its flag decides. Otherwise the walk goes on when
        // a piece is still open or the archive is marked as a volume.
        const bool more = info.EndSeen ? info.MoreVolumes : (merger.Pending() || info.Volume);
        if (!more || index + 1 >= kMaxVolumes) break;
        char name[1024];
        // The name comes from the naming rule and is copied into a writable buffer that the host
        // may overwrite with another path.
        CopyName(kv::rar::NextVolumeName(volume), name, sizeof name);
        // A volume is required when a split file is unfinished or the end record says more follow.
        // A missing volume that is not required ends the set quietly.
        const bool needed = merger.Pending() || (info.EndSeen && info.MoreVolumes);
        if (IsFile(name)) {
            if (Notify(ar, name, RAR_VOL_NOTIFY) == -1) break;
        } else {
            if (!needed) break;  // old sets end without saying so
            bool found = false;
            // Asks at most 20 times. The loop stops when the host answers -1 or when the named
            // file exists.
            for (int ask = 0; ask < 20 && !found; ++ask) {
                if (Notify(ar, name, RAR_VOL_ASK) == -1) break;
                found = IsFile(name);
            }
            if (!found) break;
        }
        volume = name;
        // Only the first volume can carry a stub.
        start = 0;
    }
    // Hands over whatever the merger still holds before the list is stored.
    merger.Finish(done);
    ar.files = std::move(done);
    // A first piece whose beginning lies in a volume before the one opened
    // is not offered: nothing of it can be decoded. (Pieces orphaned later
    // in the set are offered and fail as a broken chain.)
    if (!ar.files.empty() && ar.files.front().ContinuedFromBefore) {
        ar.skippedName = DisplayName(ar, ar.files.front().First);
        ar.files.erase(ar.files.begin());
    }
}

// Name of an entry as libarchive and the host compare it.
std::string DisplayName(const Archive& ar, const kv::rar::Entry& e) {
    // For example "dir/" becomes "dir", while a lone "/" is kept.
    std::string n = e.NameIsOem ? kv::OemToUtf8(e.Name, ar.cp) : e.Name;
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    return n;
}

// True when every byte is below 0x80. SyncDecoder uses it so that names are compared only when
// both sides are plain ASCII.
bool Ascii(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// --- the decoder -----------------------------------------------------------------

bool OpenDecoder(Archive& ar) {
    // Any earlier decoder is dropped; decoding starts again from the first entry.
    ar.CloseDecoder();
    ar.la = archive_read_new();
    if (!ar.la) return false;
    archive_read_support_format_rar(ar.la);
    archive_read_support_format_rar5(ar.la);
    for (std::size_t i = 0; i < ar.volumes.size(); ++i) {
        auto v = std::make_unique<Volume>();
        v->owner = &ar;
        v->path = ar.volumes[i];
        // Only the first volume skips a stub.
        v->start = i == 0 ? ar.start : 0;
        // The first volume becomes the client data and the rest are appended in volume order;
        // libarchive reads them as one set.
        if (i == 0)
            archive_read_set_callback_data(ar.la, v.get());
        else
            archive_read_append_callback_data(ar.la, v.get());
        ar.clients.push_back(std::move(v));
    }
    archive_read_set_open_callback(ar.la, VolOpen);
    archive_read_set_read_callback(ar.la, VolRead);
    archive_read_set_skip_callback(ar.la, VolSkip);
    archive_read_set_seek_callback(ar.la, VolSeek);
    archive_read_set_close_callback(ar.la, VolClose);
    archive_read_set_switch_callback(ar.la, VolSwitch);
    // Opening reads from the first volume. On failure everything is freed, ar.la is null again,
    // and the next SyncDecoder call tries anew.
    if (archive_read_open1(ar.la) != ARCHIVE_OK) {
        ar.CloseDecoder();
        return false;
    }
    ar.laAt = -1;
    ar.laDead = false;
    return true;
}

// Index -1 selects the last filter, so this counts the bytes taken from the volumes. SyncDecoder
// uses it to tell a passed-over header that made progress from one that did not.
std::int64_t BytesRead(Archive& ar) { return archive_filter_bytes(ar.la, -1); }

// Moves libarchive to the entry of file k. ERAR_SUCCESS or a result code.
int SyncDecoder(Archive& ar, long k, struct archive_entry*& entry) {
    // A file earlier than or equal to the last one read (laAt >= k), or a dead decoder, forces a
    // rebuild from the start.
    if (ar.la && (ar.laDead || ar.laAt >= k)) {
        // Gone past it, or stopped by damage: begin again (non-solid
        // archives skip to it by seeking). Not for ever.
        if (++ar.reopenings > 8) return ERAR_EREAD;
        ar.CloseDecoder();
    }
    if (!ar.la && !OpenDecoder(ar)) return ERAR_BAD_ARCHIVE;
    int idle = 0;
    // For example, a first call with k = 2 opens the decoder and reads three counted headers,
    // taking laAt from -1 to 0, 1, 2.
    while (ar.laAt < k) {
        const std::int64_t before = BytesRead(ar);
        const int r = archive_read_next_header(ar.la, &entry);
        // Running out of entries before reaching k means the decoder's view of the set differs
        // from ours.
        if (r == ARCHIVE_EOF) {
            ar.laDead = true;
            return ERAR_BAD_DATA;
        }
        if (r == ARCHIVE_FATAL) {
            ar.laDead = true;
            return ERAR_BAD_DATA;
        }
        // Any other result, such as ARCHIVE_RETRY, is read past; more than three such calls that
        // take no bytes end it as a stall.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            // A header it passes over: it must have read something.
            if (BytesRead(ar) == before && ++idle > 3) {
                ar.laDead = true;
                return ERAR_BAD_DATA;
            }
            continue;
        }
        idle = 0;
        // The UTF-8 form is preferred, with the raw pathname used when there is none.
        const char* la = archive_entry_pathname_utf8(entry);
        if (!la) la = archive_entry_pathname(entry);
        std::string theirs = la ? la : "";
        // Backslashes become slashes and trailing slashes are trimmed, like DisplayName, so both
        // names are compared in the same form.
        for (char& c : theirs)
            if (c == '\\') c = '/';
        while (theirs.size() > 1 && theirs.back() == '/') theirs.pop_back();
        // libarchive still lists the first piece that Collect dropped. It is passed over without
        // counting, so laAt keeps matching indexes into files. This happens only before the first
        // counted header.
        if (ar.laAt == -1 && !ar.skippedName.empty() && theirs == ar.skippedName) continue;
        ++ar.laAt;
        const std::string ours = DisplayName(ar, ar.files[static_cast<std::size_t>(ar.laAt)].First);
        // An empty or non-ASCII name on either side is accepted as matching.
        if (!theirs.empty() && Ascii(theirs) && Ascii(ours) && theirs != ours) {
            // Out of step with our headers: nothing it decodes can be trusted.
            ar.laDead = true;
            return ERAR_BAD_DATA;
        }
    }
    return ERAR_SUCCESS;
}

// Why libarchive cannot be asked to decode this file, or 0.
int Unsupported(const Archive& ar, const File& f) {
    // Only the first piece's header decides.
    const kv::rar::Entry& e = f.First;
    if (e.Encrypted) return ERAR_UNKNOWN_FORMAT;
    if (e.Layout == kv::rar::Format::Rar4) {
        // Stored entries (Method 0) pass at any version; compressed ones need version 29 or above.
        if (e.Method != 0 && e.UnpVer < 29) return ERAR_UNKNOWN_FORMAT;
        // Every Rar4 entry that is flagged Solid and compressed is refused.
        if (e.Solid && e.Method != 0) return ERAR_UNKNOWN_FORMAT;
    }
    // For the Rar5 layout, only version 50 is accepted.
    if (e.Layout == kv::rar::Format::Rar5 && e.UnpVer != 50) return ERAR_UNKNOWN_FORMAT;
    (void)ar;
    return 0;
}

// The file being written. The destructor only closes descriptors, so a finished file stays; only
// Remove deletes.
struct Output {
    int fd = -1;
    std::string path;
    int dirFd = -1;
    std::string leaf;
    ~Output() {
        if (fd >= 0) ::close(fd);
        if (dirFd >= 0) ::close(dirFd);
    }
    // Closes first, then unlinks by leaf within dirFd when both are set, otherwise by path.
    void Remove() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        if (dirFd >= 0 && !leaf.empty())
            ::unlinkat(dirFd, leaf.c_str(), 0);
        else if (!path.empty())
            ::unlink(path.c_str());
    }
};

// Creates each folder prefix up to the last slash. The search starts at 1, so a leading '/' is not
// made. For example "a/b/c" makes "a" and "a/b", and "a/b/" also makes "a/b". Returns the errno of
// the first failure other than EEXIST.
int MakeParents(const std::string& path) {
    std::size_t slash = path.find('/', 1);
    while (slash != std::string::npos) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return errno;
        slash = path.find('/', slash + 1);
    }
    return 0;
}

// Where RAR_EXTRACT writes: ERAR_SUCCESS or ERAR_ECREATE.
int Destination(const Archive& ar, const File& f, const char* destPath, const char* destName, std::string& root,
                std::string& rel, std::string& full) {
    // DestName is taken verbatim and root and rel stay empty; callers use an empty rel to tell
    // this mode apart.
    if (destName && *destName) {
        full = destName;
        return ERAR_SUCCESS;
    }
    std::string clean;
    // Any verdict other than Ok, such as a name that would climb out of the root, refuses the
    // entry.
    if (kv::CleanEntryName(DisplayName(ar, f.First), clean) != kv::NameVerdict::Ok) return ERAR_ECREATE;
    while (!clean.empty() && clean.back() == '/') clean.pop_back();
    // A null or empty DestPath means the current folder.
    root = destPath && *destPath ? destPath : ".";
    rel = clean;
    // For example, root "out/" or "out" with clean "a/b.txt" both give "out/a/b.txt".
    full = root + (root.back() == '/' ? "" : "/") + clean;
    return ERAR_SUCCESS;
}

void FinishOutput(int fd, const kv::rar::Entry& e) {
    struct timespec times[2];
    // Access and modification times both get the entry's time: Unix time when present, otherwise
    // the DOS word.
    times[0].tv_sec = times[1].tv_sec = e.HasUnixTime ? static_cast<time_t>(e.UnixTime) : DosToUnix(e.DosTime);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::futimens(fd, times);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    mode_t mode = st.st_mode & 0777;
    // A Unix host with permission bits gives those bits. Otherwise the DOS read-only attribute
    // (bit 0x01) clears the write bits, so 0644 becomes 0444.
    if (e.HostOs == kv::rar::hostUnix && (e.Attr & 0777))
        mode = e.Attr & 0777;
    else if (e.Attr & 0x01)
        mode &= ~static_cast<mode_t>(0222);
    // fchmod runs only when the mode changes. Neither futimens nor fchmod is checked, so a file
    // whose time or mode cannot be set still counts as extracted.
    if (mode != (st.st_mode & 0777)) ::fchmod(fd, mode);
}

// Order per block: the CRC is updated, then the host sees the data, then it is written. The host
// therefore sees the data in tests too, and a cancel by the host means nothing of that block is
// written.
int Emit(Archive& ar, const void* p, std::size_t n, Output* out, std::uint32_t& crc) {
    if (n == 0) return ERAR_SUCCESS;
    crc = static_cast<std::uint32_t>(::crc32(crc, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
    if (ar.callback &&
        ar.callback(UCM_PROCESSDATA, ar.userData, reinterpret_cast<LPARAM>(p), static_cast<LPARAM>(n)) == -1) {
        ar.cancelled = true;
        return ERAR_UNKNOWN;
    }
    if (out && out->fd >= 0) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        while (n > 0) {
            const ssize_t w = ::write(out->fd, b, n);
            if (w < 0 && errno == EINTR) continue;
            // A write that returns 0 counts as a failure, so this loop cannot spin.
            if (w <= 0) return ERAR_EWRITE;
            b += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    return ERAR_SUCCESS;
}

int Process(Archive& ar, int op, const char* destPath, const char* destName) {
    if (ar.current < 0) return ERAR_BAD_ARCHIVE;
    const long k = ar.current;
    // Cleared before anything else, so every return, including a failure, uses up the report.
    ar.current = -1;
    const File& f = ar.files[static_cast<std::size_t>(k)];
    const kv::rar::Entry& e = f.First;
    // Skipping decodes nothing and leaves libarchive where it is.
    if (op == RAR_SKIP) return ERAR_SUCCESS;
    if (op != RAR_TEST && op != RAR_EXTRACT) return ERAR_UNKNOWN;
    // The set ends before its last piece, or its first piece is missing.
    if (!f.Complete || f.ContinuedFromBefore) return ERAR_UNKNOWN;

    std::string root, rel, full;
    if (op == RAR_EXTRACT) {
        // Only extraction needs a destination; a test leaves root, rel and full empty.
        if (const int rc = Destination(ar, f, destPath, destName, root, rel, full)) return rc;
    }
    if (e.Directory) {
        if (op != RAR_EXTRACT) return ERAR_SUCCESS;
        // With rel, the gate builds folders under root. With DestName, MakeParents on full plus
        // "/" also creates full itself.
        kv::TOutputGate gate;
        if (!rel.empty()) {
            gate.SetRoot(root);
            return gate.MakeDirs(root + "/" + rel) == 0 ? ERAR_SUCCESS : ERAR_ECREATE;
        }
        return MakeParents(full + "/") == 0 ? ERAR_SUCCESS : ERAR_ECREATE;
    }
    if (e.LinkType != kv::rar::Link::None) {
        // Nothing to decode. Links to other entries are the host's to make.
        if (op != RAR_EXTRACT) return ERAR_SUCCESS;
        // Hard links and other references are left to the host and answered with ERAR_EREFERENCE.
        if (e.LinkType != kv::rar::Link::Symlink) return ERAR_EREFERENCE;
        kv::TOutputGate gate;
        // In DestName mode, the folder that holds full is the root against which the link's target
        // is checked.
        gate.SetRoot(rel.empty() ? full.substr(0, full.rfind('/')) : root);
        const std::string at = rel.empty() ? full : root + "/" + rel;
        return gate.MakeSymlink(at, e.LinkTarget) == 0 ? ERAR_SUCCESS : ERAR_ECREATE;
    }
    // Checked after directories and links, so those are still handled for entries that cannot be
    // decoded.
    if (const int why = Unsupported(ar, f)) return why;

    struct archive_entry* entry = nullptr;
    if (const int rc = SyncDecoder(ar, k, entry)) return rc;

    Output out;
    // A symlink by our header or by libarchive's entry type gets no output file; its data is the
    // target text.
    const bool symlink = e.IsUnixSymlink() || archive_entry_filetype(entry) == AE_IFLNK;
    if (op == RAR_EXTRACT && !symlink) {
        if (!rel.empty()) {
            kv::TOutputGate gate;
            gate.SetRoot(root);
            const std::string at = root + "/" + rel;
            if (gate.MakeDirs(at.substr(0, at.rfind('/'))) != 0) return ERAR_ECREATE;
            out.fd = gate.OpenForWrite(at, false);
            out.path = at;
            if (out.fd < 0) return ERAR_ECREATE;
        } else {
            // Its result is not checked here; a missing folder shows up as the open failing.
            MakeParents(full);
            ::unlink(full.c_str());  // a link in the way is replaced, not followed
            // O_NOFOLLOW together with the unlink above means a symbolic link at full is never
            // written through.
            out.fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            out.path = full;
            if (out.fd < 0) return ERAR_ECREATE;
        }
    }

    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    int rc = ERAR_SUCCESS;
    std::string linkTarget;
    // libarchive hands the target in the entry itself. It is passed through Emit so that the size
    // and CRC checks below still apply.
    if (symlink && archive_entry_filetype(entry) == AE_IFLNK) {
        const char* t = archive_entry_symlink_utf8(entry);
        if (!t) t = archive_entry_symlink(entry);
        linkTarget = t ? t : "";
        produced = linkTarget.size();
        rc = Emit(ar, linkTarget.data(), linkTarget.size(), nullptr, crc);
    } else {
        int idle = 0;
        for (;;) {
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            // offset is the block's position within the file; a gap before it is filled below.
            const int r = archive_read_data_block(ar.la, &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            // ARCHIVE_FAILED ends only this entry; ARCHIVE_FATAL also marks the decoder dead.
            if (r == ARCHIVE_FATAL || r == ARCHIVE_FAILED) {
                rc = ERAR_BAD_DATA;
                if (r == ARCHIVE_FATAL) ar.laDead = true;
                break;
            }
            // Empty blocks are counted, and more than kMaxIdleCalls in a row count as a stalled
            // decoder.
            if (size == 0) {
                if (++idle > kMaxIdleCalls) {
                    ar.laDead = true;
                    rc = ERAR_BAD_DATA;
                    break;
                }
                continue;
            }
            idle = 0;
            // A hole the decoder leaves is zeros.
            static const std::uint8_t kZeros[4096] = {};
            // For example, produced 0 and offset 10000 emit 4096, 4096 and then 1808 zeros before
            // the block.
            while (offset > static_cast<la_int64_t>(produced) && rc == ERAR_SUCCESS) {
                const std::size_t z = static_cast<std::size_t>(
                    std::min<la_int64_t>(offset - static_cast<la_int64_t>(produced), sizeof kZeros));
                rc = Emit(ar, kZeros, z, &out, crc);
                produced += z;
            }
            if (rc != ERAR_SUCCESS) break;
            // A symlink's data blocks are gathered as its target and never written to a file.
            if (symlink) linkTarget.append(static_cast<const char*>(buf), size);
            rc = Emit(ar, buf, size, symlink ? nullptr : &out, crc);
            produced += size;
            if (rc != ERAR_SUCCESS) break;
            // Stops as soon as the output exceeds the size in the header, instead of decoding on.
            if (e.UnpSizeKnown && produced > e.UnpSize) {
                rc = ERAR_BAD_DATA;
                break;
            }
        }
    }
    if (rc == ERAR_SUCCESS) {
        const kv::rar::Entry& last = f.Last;
        // The CRC is the one stored with the last piece, compared with the CRC taken over every
        // byte emitted, zeros included.
        if ((e.UnpSizeKnown && produced != e.UnpSize) || (last.HasCrc && crc != last.Crc)) rc = ERAR_BAD_DATA;
    }
    if (rc == ERAR_SUCCESS && op == RAR_EXTRACT) {
        if (symlink) {
            kv::TOutputGate gate;
            gate.SetRoot(rel.empty() ? full.substr(0, full.rfind('/')) : root);
            rc = gate.MakeSymlink(rel.empty() ? full : root + "/" + rel, linkTarget) == 0 ? ERAR_SUCCESS
                                                                                            : ERAR_ECREATE;
        } else {
            // Done before close, so the time and mode are set on the open descriptor.
            FinishOutput(out.fd, e);
            const int fd = out.fd;
            // Cleared first so the Output destructor does not close the descriptor a second time.
            out.fd = -1;
            if (::close(fd) != 0) rc = ERAR_ECLOSE;
        }
    }
    // Any failure removes the partial file; symlinks never opened one.
    if (rc != ERAR_SUCCESS && op == RAR_EXTRACT && !symlink) out.Remove();
    return rc;
}

void FillHeader(const Archive& ar, const File& f, RARHeaderDataEx* d) {
    const kv::rar::Entry& e = f.First;
    CopyName(ar.volumes[static_cast<std::size_t>(f.FirstVolume)], d->ArcName, sizeof d->ArcName);
    // Volume paths are kept as UTF-8, so the wide name is decoded from the 8-bit copy.
    Utf8ToWide(d->ArcName, d->ArcNameW, 1024);
    const std::string name = DisplayName(ar, e);
    // FileName carries the raw OEM bytes for OEM names and UTF-8 otherwise; FileNameW is always
    // the decoded name.
    CopyName(e.NameIsOem ? e.Name : name, d->FileName, sizeof d->FileName);
    Utf8ToWide(name, d->FileNameW, 1024);
    // RHDF_SPLITAFTER marks a file whose set ended before its last piece.
    d->Flags = (f.Complete ? 0u : RHDF_SPLITAFTER) | (e.Encrypted ? RHDF_ENCRYPTED : 0u) |
               (e.Solid ? RHDF_SOLID : 0u) | (e.Directory ? RHDF_DIRECTORY : 0u);
    // The packed sum of all pieces is split into halves: for example 5 GiB (0x140000000) gives
    // high 1 and low 0x40000000.
    d->PackSize = static_cast<unsigned>(f.PackSum & 0xFFFFFFFFu);
    d->PackSizeHigh = static_cast<unsigned>(f.PackSum >> 32);
    d->UnpSize = static_cast<unsigned>(e.UnpSize & 0xFFFFFFFFu);
    d->UnpSizeHigh = static_cast<unsigned>(e.UnpSize >> 32);
    d->HostOS = e.HostOs;
    d->FileCRC = f.Last.HasCrc ? f.Last.Crc : 0;
    d->FileTime = e.DosTime;
    d->UnpVer = e.UnpVer;
    // The stored method number is reported offset by 0x30, so method 3 is reported as 0x33.
    d->Method = 0x30u + e.Method;
    d->FileAttr = e.Attr;
    d->CmtSize = 0;
    d->CmtState = 0;
    d->DictSize = e.DictKB;
    d->HashType = f.Last.HasCrc ? RAR_HASH_CRC32 : RAR_HASH_NONE;
    d->RedirType = static_cast<unsigned>(e.LinkType);
    // Filled only when the host supplied a buffer.
    if (d->RedirName && d->RedirNameSize > 0) Utf8ToWide(e.LinkTarget, d->RedirName, d->RedirNameSize);
    d->DirTarget = e.LinkTargetIsDir ? 1 : 0;
    // Without a Unix time, MtimeLow and MtimeHigh keep what the caller put there; RARReadHeader
    // zeroes them.
    if (e.HasUnixTime) {
        // FILETIME counts 100-nanosecond steps from 1601, and 11644473600 is the number of seconds
        // from 1601 to 1970. For example Unix time 0 becomes 116444736000000000.
        const std::uint64_t ft = (static_cast<std::uint64_t>(e.UnixTime) + 11644473600ULL) * 10000000ULL;
        d->MtimeLow = static_cast<unsigned>(ft & 0xFFFFFFFFu);
        d->MtimeHigh = static_cast<unsigned>(ft >> 32);
    }
}

int ReadHeader(Archive& ar, RARHeaderDataEx* d) {
    if (!ar.collected) Collect(ar);
    // A file reported and never processed is passed over.
    ar.current = -1;
    if (ar.next >= ar.files.size()) {
        // The walk's error is given once, after the last file that could be reported.
        if (ar.walkError && !ar.walkErrorGiven) {
            ar.walkErrorGiven = true;
            return ar.walkError;
        }
        return ERAR_END_ARCHIVE;
    }
    FillHeader(ar, ar.files[ar.next], d);
    ar.current = static_cast<long>(ar.next);
    ++ar.next;
    return ERAR_SUCCESS;
}

// The marker: at the start, or behind a self-extractor's stub.
bool FindStart(const std::string& name, std::int64_t& start, kv::rar::ArchiveInfo& info) {
    kv::ext::FileWindow w;
    if (!w.Open(name)) return false;
    const auto src = [&w](std::int64_t p, std::size_t n) { return w.Get(p, n); };
    // Scans at most the first 64 MiB, in 64 KiB blocks.
    constexpr std::int64_t kScanLimit = 64ll << 20;
    constexpr std::size_t kBlock = 64 * 1024;
    const std::int64_t end = w.Size() < kScanLimit ? w.Size() : kScanLimit;
    for (std::int64_t base = 0; base < end; base += kBlock) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, w.Size() - base));
        std::vector<std::uint8_t> block;
        // If the window cannot supply the block, it stays empty and is passed over.
        if (const std::uint8_t* b = w.Get(base, len)) block.assign(b, b + len);
        for (std::size_t i = 0; i < block.size(); ++i) {
            const void* r = std::memchr(block.data() + i, 'R', block.size() - i);
            if (!r) break;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(r) - block.data());
            const std::int64_t p = base + static_cast<std::int64_t>(i);
            // MarkerAt reads through the window rather than the block, so a marker that crosses a
            // block boundary is still found.
            if (kv::rar::MarkerAt(src, p) == kv::rar::Format::None) continue;
            kv::rar::Walker walker(src, w.Size());
            std::string why;
            const kv::rar::Status st = walker.Begin(p, why);
            // An encrypted archive still records its start and info but returns false; Open then
            // reads info.HeadersEncrypted. Any other failure of Begin goes on scanning.
            if (st == kv::rar::Status::Ok || st == kv::rar::Status::Encrypted) {
                start = p;
                info = walker.Info();
                return st == kv::rar::Status::Ok;
            }
        }
    }
    return false;
}

HANDLE Open(const std::string& name, unsigned mode, unsigned& result, unsigned* flags) {
    // The unique_ptr frees the Archive on every failure; release hands ownership to the host on
    // success.
    auto ar = std::make_unique<Archive>();
    ar->firstName = name;
    ar->openMode = mode;
    ar->cp = kv::DefaultOemCodePage();
    if (!IsFile(name)) {
        result = ERAR_EOPEN;
        return nullptr;
    }
    if (!FindStart(name, ar->start, ar->info)) {
        result = ar->info.HeadersEncrypted ? ERAR_UNKNOWN_FORMAT : ERAR_BAD_ARCHIVE;
        return nullptr;
    }
    if (flags) {
        const auto& i = ar->info;
        *flags = (i.Volume ? ROADF_VOLUME : 0u) | (i.Comment ? ROADF_COMMENT : 0u) | (i.Locked ? ROADF_LOCK : 0u) |
                 (i.Solid ? ROADF_SOLID : 0u) | (i.NewNumbering ? ROADF_NEWNUMBERING : 0u) |
                 (i.Recovery ? ROADF_RECOVERY : 0u) | (i.FirstVolume ? ROADF_FIRSTVOLUME : 0u);
    }
    result = ERAR_SUCCESS;
    return ar.release();
}

}  // namespace

KV_EXPORT HANDLE RAROpenArchiveEx(RAROpenArchiveDataEx* d) {
    if (!d) return nullptr;
    // A non-empty wide name wins over the 8-bit one.
    const std::string name = d->ArcNameW && *d->ArcNameW ? WideToUtf8(d->ArcNameW) : (d->ArcName ? d->ArcName : "");
    unsigned result = 0;
    HANDLE h = Open(name, d->OpenMode, result, &d->Flags);
    d->OpenResult = result;
    d->CmtSize = 0;
    d->CmtState = 0;
    // The callback is taken only when one is given; RARSetCallback can install it later.
    if (h && d->Callback) {
        static_cast<Archive*>(h)->callback = d->Callback;
        static_cast<Archive*>(h)->userData = d->UserData;
    }
    return h;
}

KV_EXPORT HANDLE RAROpenArchive(RAROpenArchiveData* d) {
    if (!d) return nullptr;
    unsigned result = 0;
    HANDLE h = Open(d->ArcName ? d->ArcName : "", d->OpenMode, result, nullptr);
    d->OpenResult = result;
    d->CmtSize = 0;
    d->CmtState = 0;
    return h;
}

KV_EXPORT int RARCloseArchive(HANDLE h) {
    // Deleting a null handle does nothing; the destructor frees the decoder and its volumes.
    delete static_cast<Archive*>(h);
    return ERAR_SUCCESS;
}

KV_EXPORT void RARSetCallback(HANDLE h, UNRARCALLBACK cb, LPARAM user) {
    if (!h) return;
    static_cast<Archive*>(h)->callback = cb;
    static_cast<Archive*>(h)->userData = user;
}

KV_EXPORT int RARReadHeaderEx(HANDLE h, RARHeaderDataEx* d) {
    if (!h || !d) return ERAR_BAD_ARCHIVE;
    return ReadHeader(*static_cast<Archive*>(h), d);
}

KV_EXPORT int RARReadHeader(HANDLE h, RARHeaderData* d) {
    if (!h || !d) return ERAR_BAD_ARCHIVE;
    // A zeroed record leaves RedirName null, so FillHeader writes no link target here.
    auto ex = std::make_unique<RARHeaderDataEx>();
    std::memset(ex.get(), 0, sizeof *ex);
    const int rc = ReadHeader(*static_cast<Archive*>(h), ex.get());
    if (rc != ERAR_SUCCESS) return rc;
    // The names are truncated to the smaller fields, and the high halves of the sizes are dropped.
    CopyName(ex->ArcName, d->ArcName, sizeof d->ArcName);
    CopyName(ex->FileName, d->FileName, sizeof d->FileName);
    d->Flags = ex->Flags;
    d->PackSize = ex->PackSize;
    d->UnpSize = ex->UnpSize;
    d->HostOS = ex->HostOS;
    d->FileCRC = ex->FileCRC;
    d->FileTime = ex->FileTime;
    d->UnpVer = ex->UnpVer;
    d->Method = ex->Method;
    d->FileAttr = ex->FileAttr;
    d->CmtSize = 0;
    d->CmtState = 0;
    return ERAR_SUCCESS;
}

KV_EXPORT int RARProcessFile(HANDLE h, int op, char* destPath, char* destName) {
    if (!h) return ERAR_BAD_ARCHIVE;
    return Process(*static_cast<Archive*>(h), op, destPath, destName);
}

KV_EXPORT int RARProcessFileW(HANDLE h, int op, wchar_t* destPath, wchar_t* destName) {
    if (!h) return ERAR_BAD_ARCHIVE;
    const std::string p = WideToUtf8(destPath), n = WideToUtf8(destName);
    // A null wide pointer is passed on as null, not as an empty string, so Destination falls back
    // to its defaults.
    return Process(*static_cast<Archive*>(h), op, destPath ? p.c_str() : nullptr, destName ? n.c_str() : nullptr);
}

KV_EXPORT int RARGetDllVersion() { return 8; }
