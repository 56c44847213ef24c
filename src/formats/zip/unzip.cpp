/*
 * Extracts the selected entries of a ZIP-family archive. ExtractArchive selects entries from the
 * central directory, or by scanning local headers when there is no usable directory, and sorts
 * them into archive order. It may start a worker thread that derives AES keys ahead. For each
 * entry it then changes split volumes as needed, locates the local header and hands the entry to
 * ProcessEntry. ProcessEntry settles the name, overwrite decision, cipher and password, then calls
 * DecodeEntry. The decoders draw bytes through Pull and ReadAt, a 1 MiB window over positioned
 * reads that deciphers as it goes. ProcessEntry must set the shared per-entry state first:
 * readPos_, remaining_, keys_, aes_ and inputFailed_.
 */
#include "formats/zip/unzip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "formats/codec/codec_errors.h"
#include "formats/codec/inflate.h"
#include "formats/codec/library_codecs.h"
#include "formats/codec/raw_inflate.h"
#include "formats/codec/shrink.h"
#include "engine/errors.h"
#include "engine/wildcard.h"
#include "engine/oem.h"
#include "formats/zip/zip_catalog.h"
#include "formats/zip/zip_methods.h"
#if __has_include("formats/codec/reduce.h")
#include "formats/codec/reduce.h"
#define KV_HAVE_REDUCE 1
#endif
#if __has_include("formats/codec/implode.h")
#include "formats/codec/implode.h"
#define KV_HAVE_EXPLODE 1
#endif

namespace kv {

namespace {

// kReadBlock sizes the buffer for stored data and for draining AES data; kWindow is the read-ahead
// window of ReadAt; kLinkLimit caps the bytes captured for a symlink target.
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kWindow = 1024 * 1024;
constexpr std::size_t kLinkLimit = 4096;
constexpr std::uint32_t kUnixHost = 3;

// Bytes of an encrypted entry that are not its (compressed) data.
std::uint64_t CipherOverhead(const zip::DirEntry& e) {
    // For AES entries of a known strength this is the salt, verifier and authentication code; any
    // other encrypted entry has the fixed traditional encryption header.
    if (!e.Encrypted()) return 0;
    if (e.Method == zip::kMethodAes && e.Extras.HasAes && zip::AesKeyLength(e.Extras.AesStrength))
        return zip::AesOverhead(e.Extras.AesStrength);
    return zip::kEncryptionHeaderSize;
}

bool IsSymlinkEntry(const TEntryMeta& m) {
    // On Unix the high 16 bits of the external attributes hold st_mode, and the file type bits
    // 0170000 equal to 0120000 mean a symbolic link.
    return m.MadeOnUnix && ((m.ExternalAttr >> 16) & 0170000) == 0120000;
}

}  // namespace

// One set of decoder states and buffers, created in the constructor and reused for every entry.
struct TUnZip::Decoders {
    TRawInflate raw;
    TInflater inflater;
    TBitReader bits;
    TUnshrinker unshrink;
    TLibraryCodecs library;
    zip::AesCipher aes;
#ifdef KV_HAVE_REDUCE
    TUnreducer unreduce;
#endif
#ifdef KV_HAVE_EXPLODE
    TExploder explode;
#endif
    std::vector<std::uint8_t> readBuf;
    std::vector<std::uint8_t> window;
};

struct TUnZip::KeysAhead {
    struct Slot {
        std::uint8_t strength = 0;
        std::uint8_t salt[16] = {};
        zip::AesKeys keys;
        bool ok = false;
        // State moves from 0 to 1 when Claim takes the slot and from 1 to 2 once derivation is
        // done, both under m. Only the claiming thread writes keys and ok, before 2 is published,
        // so a thread that sees 2 under m reads complete keys.
        int state = 0;  // 0 waiting, 1 being derived, 2 derived (under m)
    };
    std::string password;
    std::vector<std::unique_ptr<Slot>> slots;
    bool stop = false;
    std::mutex m;
    std::condition_variable cv;
    std::thread worker;

    // Takes slot i when nobody has: true when the caller is to derive it.
    bool Claim(std::size_t i) {
        // The check and the change happen under one lock, so exactly one thread wins each slot.
        std::lock_guard<std::mutex> l(m);
        if (slots[i]->state != 0) return false;
        slots[i]->state = 1;
        return true;
    }
    // Derivation runs outside the lock, so both threads can derive different slots at once;
    // notify_all wakes any Get waiting, whichever slot it wants.
    void Derive(std::size_t i) {
        Slot& slot = *slots[i];
        slot.ok = zip::AesDeriveKeys(password, slot.strength, slot.salt, slot.keys);
        std::lock_guard<std::mutex> l(m);
        slot.state = 2;
        cv.notify_all();
    }
    // Every other slot first, so that the run's own thread, which derives
    // the slots it reaches untaken, works beside it rather than behind it;
    // then whatever is left.
    void Run() {
        // The first pass takes slots 1, 3, 5 and so on, the second 0, 2, 4, skipping any the run's
        // thread has claimed. stop is checked between slots, so the destructor waits for at most
        // one derivation.
        for (std::size_t first : {std::size_t{1}, std::size_t{0}})
            for (std::size_t i = first; i < slots.size(); i += 2) {
                {
                    std::lock_guard<std::mutex> l(m);
                    if (stop) return;
                }
                if (Claim(i)) Derive(i);
            }
    }
    // The keys of slot i: derived here when the worker has not begun them,
    // else awaited. The two threads share the work.
    const Slot& Get(std::size_t i) {
        // A slot that is already claimed blocks here until its derivation finishes.
        if (Claim(i)) {
            Derive(i);
        } else {
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return slots[i]->state == 2; });
        }
        return *slots[i];
    }
    // stop is set under the lock and the worker joined before the password copy is zeroed, so the
    // worker never reads a wiped password.
    ~KeysAhead() {
        {
            std::lock_guard<std::mutex> l(m);
            stop = true;
        }
        if (worker.joinable()) worker.join();
        std::fill(password.begin(), password.end(), '\0');
    }
};

TUnZip::TUnZip() : dec_(std::make_unique<Decoders>()) {}
TUnZip::~TUnZip() = default;

void TUnZip::ExtractArchive() {
    // atZipDS and every type outside the ZIP family are refused.
    if (arcType_ == atZipDS || !ArcTypeIsZipFamily(arcType_)) {
        DoError(ArchiveFile(), "", E_INVALIDARC);
        return;
    }
    // The end record gives the last disk's number, so a set with ThisDisk 2 has 3 volumes, and the
    // open volume is the last one, where the end record was read.
    diskCount_ = EndRecord.ThisDisk + 1;
    openVolume_ = diskCount_;
    DropWindow();
    correction_ = 0;
    correctionTried_ = false;

    std::vector<Selected> list;
    // The central directory is used when it was read and either the end record was found or the
    // archive is a split set.
    const bool central = (HeaderState & hsCentral) && ((HeaderState & hsEnd) || arcType_ == atZipMV);
    const bool ok = central ? SelectCentral(list) : SelectLocal(list);
    // The catalog is released on every return from here; dropAhead, declared later, is destroyed
    // first, so the key worker is stopped and joined before the catalog goes.
    struct DropCatalog {
        std::unique_ptr<zip::Catalog>& c;
        ~DropCatalog() { c.reset(); }
    } drop{catalog_};
    if (!ok) return;

    // Archive order: one forward pass over each volume (usually the
    // directory's order already).
    auto before = [](const Selected& a, const Selected& b) {
        // Sorts by starting disk, then local header offset, so each volume is read once, front to
        // back; the stable sort keeps directory order for equal keys, and a list already in order
        // is not re-sorted.
        if (a.entry.DiskStart != b.entry.DiskStart) return a.entry.DiskStart < b.entry.DiskStart;
        return a.localPos < b.localPos;
    };
    if (!std::is_sorted(list.begin(), list.end(), before)) std::stable_sort(list.begin(), list.end(), before);
    std::uint64_t total = 0;
    for (const auto& s : list) total += s.entry.UncompressedSize;
    SetRunTotal(total);
    struct DropAhead {
        std::unique_ptr<KeysAhead>& a;
        ~DropAhead() { a.reset(); }
    } dropAhead{ahead_};
    StartKeysAhead(list);

    for (auto& s : list) {
        if (IsCancelled()) break;
        // A failed volume change ends the run, since later entries lie on that volume or beyond.
        if (arcType_ == atZipMV) {
            const int want = s.entry.DiskStart + 1;
            if (openVolume_ != want && !GoToVolume(want)) break;
        }
        // Entries with a refusal go on to ProcessEntry, which reports them. Any other entry needs
        // its local header: one found bad during selection, or one whose header was not read then
        // and cannot be read now, fails as unreachable. Split sets read their headers here, on the
        // entry's own volume, without offset correction.
        if (!s.refusal && (s.badLocal || (s.dataStart < 0 && !ReadLocal(s, false, false)))) {
            FailUnreachable(s);
            continue;
        }
        ProcessEntry(s);
        CallPump();
    }
}

void TUnZip::StartKeysAhead(std::vector<Selected>& list) {
    // Split sets change volumes under the reads; a run without a password
    // learns it only when asked.
    if (arcType_ == atZipMV || Password.empty()) return;
    // Slots are made only for entries that ProcessEntry will decrypt as AES, tested by the same
    // conditions, with the salt read now from the start of the data.
    auto ahead = std::make_unique<KeysAhead>();
    for (auto& s : list) {
        const auto& e = s.entry;
        const bool strong = (e.Flags & zip::kFlagStrong) || e.Extras.HasStrong || e.Extras.LastId == zip::kExtraStrong;
        if (s.refusal || s.badLocal || s.dataStart < 0 || !e.Encrypted() || strong || e.Method != zip::kMethodAes ||
            !e.Extras.HasAes || !zip::AesKeyLength(e.Extras.AesStrength) ||
            e.CompressedSize < zip::AesOverhead(e.Extras.AesStrength))
            continue;
        auto slot = std::make_unique<KeysAhead::Slot>();
        slot->strength = e.Extras.AesStrength;
        const std::size_t saltLen = zip::AesSaltLength(slot->strength);
        try {
            if (ReadAt(s.dataStart, slot->salt, saltLen) != saltLen) continue;
        } catch (const EStreamError&) {
            // A read error abandons the work ahead entirely, leaving every entry to derive its
            // keys in ProcessEntry; a short read skips only that entry.
            return;
        }
        s.aheadSlot = static_cast<int>(ahead->slots.size());
        ahead->slots.push_back(std::move(slot));
    }
    // One entry gains nothing from a second thread.
    if (ahead->slots.size() < 2) {
        // Entries keep no slot index when no thread is started.
        for (auto& s : list) s.aheadSlot = -1;
        return;
    }
    // ProcessEntry uses a slot only while Password still equals this copy.
    ahead->password = Password;
    KeysAhead* a = ahead.get();
    // If the thread cannot be created, every entry derives its keys itself.
    try {
        ahead->worker = std::thread([a] { a->Run(); });
    } catch (const std::system_error&) {
        for (auto& s : list) s.aheadSlot = -1;
        return;
    }
    // ahead_ is set only once the worker is running, so ProcessEntry sees either a working helper
    // or none.
    ahead_ = std::move(ahead);
}

bool TUnZip::SelectCentral(std::vector<Selected>& list) {
    std::int64_t start = ArchiveStart;
    // When the directory starts on a volume other than the open one, it is read from its recorded
    // offset on that volume; otherwise from ArchiveStart.
    if (arcType_ == atZipMV && EndRecord.CentralDisk + 1 != openVolume_) {
        // The directory starts on an earlier volume: read it there.
        if (!GoToVolume(EndRecord.CentralDisk + 1)) return false;
        start = static_cast<std::int64_t>(EndRecord.CentralOffset);
    }
    TEntrySelector selector(FileSpec, ExcludeSpec, RecurseDirs);
    // A selection that can match nothing yields an empty list and success.
    if (selector.SelectsNothing()) return true;
    const auto cp = kv::DefaultOemCodePage();
    auto onExclude = [this](const std::string& n) {
        if (OnExcludeFile) OnExcludeFile(this, n);
    };
    // Room for the recorded count, as far as the file could hold that many
    // headers and within reason (the count is outside input); a larger
    // directory grows the list as it goes.
    const std::int64_t size = archive_->Size();
    const std::uint64_t fits = static_cast<std::uint64_t>(size) / zip::kCentralHeaderSize;
    // The reserve is the least of the recorded count, the number of headers the file's size could
    // hold, and 262144; a record claiming 10 entries reserves 10.
    list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({EndRecord.TotalEntries, fits, 1u << 18})));
    zip::CatalogSource src = zip::SourceOf(*this, size, true, static_cast<std::size_t>(cmntBufSize_));
    src.Start = start;
    catalog_ = std::make_unique<zip::Catalog>(*archive_, src);
    // Returning false stops the walk, which happens only on cancellation; names not selected are
    // passed to OnExcludeFile.
    catalog_->Walk([&](const zip::DirEntry& e) {
        std::string name = zip::EntryDisplayName(e, TranslateOemChar, cp);
        if (!selector.Select(name, onExclude)) return !IsCancelled();
        Selected s;
        s.entry = e;
        s.name = std::move(name);
        // A recorded local offset is shifted back by SfxAdjustment; an entry recovered from its
        // local header already knows where its header and data begin.
        if (e.Central) {
            s.localPos = static_cast<std::int64_t>(e.LocalOffset) - SfxAdjustment;
        } else {
            // Lost from the directory, found by its local header.
            s.localPos = e.HeaderPos;
            s.dataStart = e.HeaderPos + static_cast<std::int64_t>(zip::kLocalHeaderSize + e.RawName.size() + e.Extra.size());
        }
        // Totals count selected entries only. The packed size leaves out cipher overhead, but a
        // size smaller than its overhead is counted whole.
        if (e.DosDate > MaxFileDate) MaxFileDate = e.DosDate;
        ++NumFiles;
        TotalUnpackSize += e.UncompressedSize;
        const std::uint64_t overhead = CipherOverhead(e);
        TotalPackSize += e.CompressedSize >= overhead ? e.CompressedSize - overhead : e.CompressedSize;
        list.push_back(std::move(s));
        return !IsCancelled();
    });
    // The damage is reported, and extraction goes on with the recovered entries.
    if (catalog_->Incomplete())
        DoError(ArchiveFile(),
                "central directory damaged; " + std::to_string(catalog_->RecoveredCount()) +
                    " entries read from their local headers",
                E_BADHEADER);

    for (std::size_t i = 0; i < list.size(); ++i) {
        Selected& s = list[i];
        // Data overlapping another entry or the directory are refused before any of them are read.
        if (s.entry.Central && catalog_->Overlaps(s.entry.HeaderPos)) {
            s.refusal = E_BADHEADER;
            s.refusalText = "its data overlaps another entry or the directory";
        }
    }
    // Single-file archives read every local header now; split sets read them in ExtractArchive, on
    // the right volume.
    if (arcType_ != atZipMV && arcType_ != atZipDS) {
        bool first = true;
        for (auto& s : list) {
            if (IsCancelled()) break;
            if (s.refusal || s.dataStart >= 0) continue;
            if (!ReadLocal(s, true, first)) s.badLocal = true;
            // Only the first header read may search for an offset correction.
            first = false;
        }
    }
    return true;
}

bool TUnZip::SelectLocal(std::vector<Selected>& list) {
    if (OnCorruptZipHeader) {
        // cancel starts as true, so a handler that does not clear it stops the run; without a
        // handler the scan goes on.
        bool cancel = true;
        CallPaused(OnCorruptZipHeader, HeaderState, cancel);
        if (cancel) return false;
    }
    TEntrySelector selector(FileSpec, ExcludeSpec, RecurseDirs);
    if (selector.SelectsNothing()) return true;
    const auto cp = kv::DefaultOemCodePage();
    auto onExclude = [this](const std::string& n) {
        if (OnExcludeFile) OnExcludeFile(this, n);
    };
    zip::CatalogSource src = zip::SourceOf(*this, archive_->Size(), false, static_cast<std::size_t>(cmntBufSize_));
    // A negative ArchiveStart scans from offset 0.
    src.Start = ArchiveStart < 0 ? 0 : ArchiveStart;
    catalog_ = std::make_unique<zip::Catalog>(*archive_, src);
    catalog_->Walk([&](const zip::DirEntry& e) {
        std::string name = zip::EntryDisplayName(e, TranslateOemChar, cp);
        if (!selector.Select(name, onExclude)) return !IsCancelled();
        Selected s;
        s.entry = e;
        s.name = std::move(name);
        s.localPos = e.HeaderPos;
        s.dataStart = e.HeaderPos + static_cast<std::int64_t>(zip::kLocalHeaderSize + e.RawName.size() + e.Extra.size());
        // The entry is kept, so ProcessEntry reports it, but it is never decoded.
        if (e.SizesUnknown) {
            s.refusal = E_BADHEADER;
            s.refusalText = "its sizes are only in a data descriptor, which was not found";
        }
        if (e.DosDate > MaxFileDate) MaxFileDate = e.DosDate;
        ++NumFiles;
        TotalUnpackSize += e.UncompressedSize;
        TotalPackSize += e.CompressedSize;
        list.push_back(std::move(s));
        return !IsCancelled();
    });
    if (catalog_->DamagedStretches())
        DoError(ArchiveFile(),
                "local headers damaged; " + std::to_string(catalog_->DamagedStretches()) +
                    " damaged stretch(es) passed over",
                E_BADHEADER);
    return true;
}

bool TUnZip::ReadLocal(Selected& s, bool allowCorrection, bool first) {
    // The volume size is read once and then cached; -1 means not yet known.
    if (volSize_ < 0) volSize_ = archive_->Size();
    const std::int64_t size = volSize_;
    // A position counts only when a whole header fits in the volume, carries the local signature,
    // parses (after deciphering the record when the signature says it is enciphered) and its name
    // and extra field end within the volume.
    auto tryAt = [&](std::int64_t pos) -> bool {
        if (pos < 0 || pos + static_cast<std::int64_t>(zip::kLocalHeaderSize) > size) return false;
        std::uint8_t rec[zip::kLocalHeaderSize];
        if (ReadAt(pos, rec, sizeof rec) != sizeof rec) return false;
        zip::SigInfo sig = zip::ClassifySignature(rec);
        if (sig.Kind != zip::SigKind::Local) return false;
        if (sig.Encrypted) zip::DecipherHeaderRecord(rec, sizeof rec);
        zip::LocalHeader h;
        if (!zip::ParseLocalHeader(rec, sizeof rec, h)) return false;
        s.dataStart = pos + static_cast<std::int64_t>(zip::kLocalHeaderSize) + h.NameLength + h.ExtraLength;
        return s.dataStart <= size;
    };
    // A correction found earlier applies to every later entry.
    const std::int64_t recorded = s.localPos + correction_;
    if (tryAt(recorded)) {
        s.localPos = recorded;
        return true;
    }
    if (allowCorrection && first && !correctionTried_ && recorded >= 0) {
        // An archive glued behind something without its offsets rewritten:
        // find the first real local header after the recorded place once,
        // and shift every entry by the same distance.
        correctionTried_ = true;
        // Up to 32768 bytes after the recorded place are searched; the 3 extra bytes let a
        // signature that starts near the end still be read whole, as the i + 4 <= n bound needs.
        std::vector<std::uint8_t> buf(32768 + 3);
        archive_->SetPosition(recorded + 1);
        const std::int64_t n = archive_->Read(buf.data(), static_cast<std::int64_t>(buf.size()));
        // Only a header of this very entry proves the shift: a damaged
        // first header must not move every other entry onto its neighbour.
        auto sameName = [&](std::int64_t pos) {
            std::uint8_t rec[zip::kLocalHeaderSize];
            if (ReadAt(pos, rec, sizeof rec) != sizeof rec) return false;
            // Enciphered names cannot be compared, so such a header is accepted as proof.
            if (zip::ClassifySignature(rec).Encrypted) return true;  // names enciphered: nothing to compare
            const std::size_t len = s.entry.RawName.size();
            std::string name(len, '\0');
            return ReadAt(pos + static_cast<std::int64_t>(zip::kLocalHeaderSize),
                          reinterpret_cast<std::uint8_t*>(name.data()), len) == len &&
                   name == s.entry.RawName;
        };
        for (std::int64_t i = 0; i + 4 <= n; ++i) {
            // The single-byte test on 'P' passes over most bytes before the full signature check.
            if (buf[i] != 'P' || !zip::IsLocalSignature(&buf[i])) continue;
            if (tryAt(recorded + 1 + i) && sameName(recorded + 1 + i)) {
                // A header found 100 bytes past the recorded place (i = 99) adds 100 to the
                // correction, so every later entry is looked for 100 bytes further on.
                correction_ += i + 1;
                s.localPos = recorded + 1 + i;
                return true;
            }
        }
    }
    // A record whose offset is wrong: its entry's header may still be in
    // the archive where no record points.
    if (catalog_) {
        // Found by its raw name among the local headers no directory record points to; the entry
        // goes on, but the wrong offset is still reported.
        const std::int64_t loose = catalog_->FindLooseLocal(s.entry.RawName);
        if (loose >= 0 && tryAt(loose)) {
            s.localPos = loose;
            DoError(s.name, "local header found at " + std::to_string(loose), E_BADLOCALOFFSET);
            return true;
        }
    }
    DoError(s.name, "", E_BADLOCALOFFSET);
    return false;
}

bool TUnZip::GoToVolume(int volume) {
    std::string name = zip::SplitVolumeName(ArchiveFile(), volume, diskCount_);
    // Without OnNextVolume no volume can be changed, so the change fails before the open volume is
    // closed.
    if (!OnNextVolume) {
        DoError(name, "OnNextVolume", E_REQUIREDEVENT);
        return false;
    }
    // The current volume and its window are dropped before asking, so the file can be swapped
    // while the handler runs.
    archive_.reset();
    DropWindow();
    auto exists = [](const std::string& n) {
        struct stat st {};
        return ::stat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    // The handler is asked again while the file is missing, and is told each time whether it
    // exists; only its cancel or a cancelled run ends the loop without a volume.
    for (;;) {
        bool cancel = false;
        CallPaused(OnNextVolume, name, volume, exists(name), cancel);
        if (cancel) {
            DoError(name, "", E_USERCANCEL);
            return false;
        }
        if (exists(name)) break;
        if (IsCancelled()) return false;
    }
    archive_ = OpenArchiveFile(name);
    if (!archive_) {
        DoError(name, std::strerror(errno), E_OPEN);
        return false;
    }
    // The new volume shares the run's cancel flag.
    archive_->CancelFlag = CancelFlag();
    openVolume_ = volume;
    VolumeName = name;
    return true;
}

std::size_t TUnZip::ReadAt(std::int64_t pos, std::uint8_t* dst, std::size_t n) {
    // A negative position or no open archive reads nothing.
    if (!archive_ || pos < 0) return 0;
    auto& win = dec_->window;
    const int fd = archive_->Handle();
    std::size_t got = 0;
    auto readSome = [&](std::uint8_t* to, std::size_t count, std::int64_t at) -> std::size_t {
        for (;;) {
            const ssize_t r = ::pread(fd, to, count, at);
            if (r >= 0) return static_cast<std::size_t>(r);
            if (errno == EINTR) continue;
            throw EStreamError(std::strerror(errno), errno);
        }
    };
    // Bytes inside the window are copied from it. A request of a full window or more reads
    // straight into the caller's buffer, and anything smaller refills the window at pos. With a
    // window over [0, 1 MiB), 100 bytes at 1 MiB - 40 take 40 from it, then refill at 1 MiB for
    // the other 60. Fewer than n bytes come back only at end of file; read errors other than EINTR
    // throw EStreamError.
    while (got < n) {
        if (pos >= winStart_ && pos < winStart_ + static_cast<std::int64_t>(winLen_)) {
            const std::size_t off = static_cast<std::size_t>(pos - winStart_);
            const std::size_t take = std::min(n - got, winLen_ - off);
            std::memcpy(dst + got, win.data() + off, take);
            got += take;
            pos += static_cast<std::int64_t>(take);
            continue;
        }
        std::size_t r;
        if (n - got >= kWindow) {
            // Large pieces go straight to the caller's buffer.
            r = readSome(dst + got, n - got, pos);
            got += r;
            pos += static_cast<std::int64_t>(r);
        } else {
            if (win.size() < kWindow) win.resize(kWindow);
            // The window is emptied before the refill, so if the read throws, no window describes
            // bytes that were partly overwritten.
            winLen_ = 0;
            r = readSome(win.data(), kWindow, pos);
            winStart_ = pos;
            winLen_ = r;
        }
        // A read of zero bytes is end of file.
        if (r == 0) break;
    }
    return got;
}

std::size_t TUnZip::Pull(std::uint8_t* buf, std::size_t max) {
    // Never reads past the entry's remaining compressed bytes; after a read error or end of data,
    // inputFailed_ stops every further Pull for the entry.
    std::size_t want = remaining_ < max ? static_cast<std::size_t>(remaining_) : max;
    std::size_t got = 0;
    while (got < want && !inputFailed_) {
        std::size_t n = 0;
        try {
            n = ReadAt(readPos_, buf + got, want - got);
        } catch (const EStreamError&) {
            inputFailed_ = true;
            break;
        }
        if (n == 0) {
            // Split sets carry on at the start of the next volume.
            if (arcType_ == atZipMV && openVolume_ < diskCount_ && GoToVolume(openVolume_ + 1)) {
                // Reading goes on at offset 0 of the next volume, up to the last volume of the
                // set.
                readPos_ = 0;
                continue;
            }
            inputFailed_ = true;
            break;
        }
        got += n;
        readPos_ += static_cast<std::int64_t>(n);
    }
    remaining_ -= got;
    // Only the bytes returned are deciphered, in place, traditional keys before AES, so each
    // cipher's state advances in step with the read position.
    if (keys_ && got) keys_->Decipher(buf, got);
    if (aes_ && got) aes_->Decrypt(buf, got);
    return got;
}

int TUnZip::Decode(Selected& s, std::uint64_t packSize, zip::ZipCipher* keys, std::uint16_t method) {
    const auto& e = s.entry;
    keys_ = keys;
    remaining_ = packSize;
    // Never more than the entry says it holds: data that goes on is
    // damaged, however good its CRC (stored entries whose sizes disagree,
    // sizes cut to 32 bits).
    const std::uint64_t limit = e.UncompressedSize;
    // The sink stops at the entry's size: with a limit of 100, 90 bytes written and a chunk of 20,
    // it writes 10, flags overflow and refuses; the decoder then fails with kWrite, which is
    // turned into kSizeDiffers below.
    bool overflow = false;
    TSinkFn sink = [this, limit, &overflow](const std::uint8_t* p, std::size_t n) {
        const std::uint64_t done = WrittenThisEntry();
        if (n > limit - done) {
            overflow = true;
            if (limit > done) Emit(p, static_cast<std::size_t>(limit - done));
            return false;
        }
        return Emit(p, n);
    };
    TPullFn pull = [this](std::uint8_t* b, std::size_t m) { return Pull(b, m); };
    const std::atomic<bool>* cancel = CancelFlag();
    int rc = codec::kOk;
    switch (method) {
        // Stored data are copied in kReadBlock chunks; an input that stops before the compressed
        // size is used up gives kUnexpectedEof.
        case zip::kMethodStored: {
            auto& buf = dec_->readBuf;
            if (buf.size() < kReadBlock) buf.resize(kReadBlock);
            while (remaining_ > 0) {
                const std::size_t n = Pull(buf.data(), buf.size());
                if (n == 0) break;
                if (!sink(buf.data(), n)) {
                    rc = codec::kWrite;
                    break;
                }
            }
            if (rc == codec::kOk && remaining_ > 0) rc = codec::kUnexpectedEof;
            break;
        }
        case zip::kMethodDeflated:
            // No compressed bytes at all: nothing to inflate (an empty entry
            // is fine, anything else is cut off).
            if (packSize == 0)
                rc = e.UncompressedSize == 0 ? codec::kOk : codec::kUnexpectedEof;
            else
                rc = dec_->raw.Decode(pull, sink, packSize, e.UncompressedSize, cancel);
            break;
        // The inflater and bit reader are reset, so nothing carries over from the previous entry.
        case zip::kMethodDeflate64:
            dec_->inflater.Reset();
            dec_->bits.Reset(pull);
            rc = dec_->inflater.Inflate(dec_->bits, true, sink, cancel);
            break;
        case zip::kMethodShrunk:
            dec_->bits.Reset(pull);
            rc = dec_->unshrink.Decode(dec_->bits, sink, e.UncompressedSize, cancel);
            break;
#ifdef KV_HAVE_REDUCE
        case 2:
        case 3:
        case 4:
        case 5:
            dec_->bits.Reset(pull);
            // Methods 2 to 5 give the unreducer a factor of Method - 1, so method 3 uses factor 2.
            rc = dec_->unreduce.Decode(dec_->bits, e.Method - 1, sink, e.UncompressedSize, cancel);
            break;
#endif
#ifdef KV_HAVE_EXPLODE
        case zip::kMethodImploded:
            dec_->bits.Reset(pull);
            rc = dec_->explode.Decode(dec_->bits, e.Flags, sink, e.UncompressedSize, cancel);
            break;
#endif
        case kZipMethodBzip2:
        case kZipMethodLzma:
        case kZipMethodZstd:
        case kZipMethodXz:
            // An empty input is judged without the library: success only for an empty entry.
            if (packSize == 0)
                rc = e.UncompressedSize == 0 ? codec::kOk : codec::kUnexpectedEof;
            else
                rc = dec_->library.Decode(method, e.Flags, pull, sink, e.UncompressedSize, cancel);
            break;
        default:
            // The unsupported-method error code itself is returned, and reportDecodeError passes
            // it on to DoError.
            rc = E_UNSUPPORTEDMETHOD;
            break;
    }
    // Cleared so that later Pulls, the AES drain and the authentication code, are not deciphered
    // with the traditional keys.
    keys_ = nullptr;
    // A refusal caused by the size limit is reported as a size mismatch, not as a write failure.
    if (overflow && rc == codec::kWrite) rc = codec::kSizeDiffers;
    // Fewer bytes than the entry says: a stream that ended early, or a size
    // that was never true.
    if (rc == codec::kOk && WrittenThisEntry() != limit) rc = codec::kSizeDiffers;
    return rc;
}

int TUnZip::DecodeEntry(Selected& s, std::uint64_t packSize, zip::ZipCipher* keys, std::uint16_t method) {
    // Reset per entry; set only when a failed authentication has already been reported.
    authReported_ = false;
    int rc = Decode(s, packSize, keys, method);
    zip::AesCipher* aes = aes_;
    if (!aes) return rc;
    // A cancelled run skips the drain and the authentication check.
    if (rc == codec::kCancelled || IsCancelled()) {
        aes_ = nullptr;
        return rc;
    }
    // The code covers every enciphered byte, also those the decoder did not
    // need (or did not reach, when it failed).
    auto& buf = dec_->readBuf;
    // The remaining enciphered bytes are read through Pull so that the authentication covers all
    // of them, even those the decoder did not reach.
    if (buf.size() < kReadBlock) buf.resize(kReadBlock);
    while (remaining_ > 0 && !inputFailed_ && !IsCancelled())
        if (Pull(buf.data(), buf.size()) == 0) break;
    // aes_ is cleared before the code is read, so the code's bytes are not decrypted.
    aes_ = nullptr;
    if (IsCancelled()) return codec::kCancelled;
    std::uint8_t code[zip::kAesAuthSize];
    const bool dataWhole = remaining_ == 0 && !inputFailed_;
    // The code lies just after the data that Pull counted down, so remaining_ is set to the code's
    // size for one more read.
    remaining_ = sizeof code;
    const bool codeRead = dataWhole && Pull(code, sizeof code) == sizeof code;
    if (!codeRead) {
        // Cut short: the decoder's own complaint, or the missing code.
        return rc != codec::kOk ? rc : codec::kUnexpectedEof;
    }
    // A mismatch is reported here and marked, so reportDecodeError does not report it again.
    if (!aes->Authentic(code)) {
        DoError(FileName, "the data do not match their authentication code: they are damaged", E_CRCERROR);
        authReported_ = true;
        return codec::kCrc;
    }
    return rc;
}

void TUnZip::FailUnreachable(const Selected& s) {
    // The entry's size still counts toward progress; a directory ends silently, and a file ends
    // failed under its recorded CRC and size.
    SkipProgress(s.entry.UncompressedSize);
    if (s.entry.IsDirectory()) return;
    FileName = s.name;
    CRC = s.entry.Crc;
    UnpackSize = s.entry.UncompressedSize;
    EndEntry(s.entry.Crc, true, false);
}

void TUnZip::ProcessEntry(Selected& s) {
    const auto& e = s.entry;
    const bool jar = arcType_ == atJar || arcType_ == atJarExe;
    // In JAR archives a name ending in a slash is also a directory.
    const bool isDir = e.IsDirectory() || (jar && !s.name.empty() && s.name.back() == '/');

    // The current-entry record, for the handlers: as the lister shows it.
    zip::FillEntryRecord(*this, e, static_cast<std::size_t>(cmntBufSize_));
    const bool strong = (e.Flags & zip::kFlagStrong) || e.Extras.HasStrong || e.Extras.LastId == zip::kExtraStrong;
    // AES as other archivers write it: method 99 with a complete 0x9901
    // field of a known strength, the method inside it doing the rest.
    const bool aes = e.Encrypted() && !strong && e.Method == zip::kMethodAes && e.Extras.HasAes &&
                     zip::AesKeyLength(e.Extras.AesStrength) != 0;
    const std::uint16_t method = aes ? e.Extras.AesMethod : e.Method;
    static constexpr TEncryptionMethod kAesKinds[] = {emAES2_128, emAES2_192, emAES2_256};
    // Strength 1, 2 or 3 picks the AES-128, 192 or 256 kind; this index is used only after
    // AesKeyLength has accepted the strength.
    EncryptionMethod = !Encrypted ? emNone : aes ? kAesKinds[e.Extras.AesStrength - 1] : emZIP_v2;
    if (arcType_ == atZipMV) VolumeName = zip::SplitVolumeName(ArchiveFile(), e.DiskStart + 1, diskCount_);

    TEntryMeta meta;
    meta.StoredName = s.name;
    meta.DosDate = e.DosDate;
    // External attributes come only from a central record; an entry found by its local header gets
    // 0.
    meta.ExternalAttr = e.Central ? e.ExternalAttr : 0;
    meta.MadeOnUnix = e.HasUnixMode();
    meta.UnpackSize = e.UncompressedSize;
    meta.PackSize = PackSize;

    if (ToFiles()) {
        if (!BuildFileName(s.name)) {
            DoError(s.name, "", E_INVALIDNAME);
            SkipProgress(e.UncompressedSize);
            if (!isDir) EndEntry(e.Crc, true, false);
            return;
        }
    } else {
        FileName = s.name;
    }

    // An entry that DecideEntry turns down still counts toward progress, but is neither reported
    // nor ended.
    if (!DecideEntry(isDir)) {
        SkipProgress(e.UncompressedSize);
        return;
    }
    if (isDir) {
        MakeFolderEntry();
        if (OnEnd) OnEnd(this, FileName, true);
        return;
    }

    // Entries refused before any output: their data cannot be read safely.
    auto refuse = [&](int code, const std::string& why) {
        // Refused entries count toward progress and end as failed under their recorded CRC, with
        // no output opened.
        DoError(FileName, why, code);
        SkipProgress(e.UncompressedSize);
        EndEntry(e.Crc, true, false);
    };
    if (s.refusal) return refuse(s.refusal, s.refusalText);
    // Encryption this reader cannot undo: AES fields it does not know, the
    // strong encryption.
    const bool foreignCipher = !aes && (strong || e.Method == zip::kMethodAes || e.Extras.HasAes ||
                                        e.Extras.LastId == zip::kExtraAes);
    // An unknown method inside a cipher this code cannot undo passes this check, so it is reported
    // as unsupported encryption below instead.
    if (!zip::MethodSupported(method) && !(e.Encrypted() && foreignCipher))
        return refuse(E_UNSUPPORTEDMETHOD, zip::EntryMethodName(e));

    bool bad = false;
    zip::ZipCipher keys;
    std::uint64_t pack = e.CompressedSize;
    // Per-entry read state is reset before the first Pull of this entry.
    inputFailed_ = false;
    keys_ = nullptr;
    aes_ = nullptr;
    readPos_ = s.dataStart;
    if (e.Encrypted()) {
        if (foreignCipher) {
            EncryptionMethod = emUnsupported;
            bad = true;
        } else if (aes) {
            const std::uint8_t strength = e.Extras.AesStrength;
            const std::size_t saltLen = zip::AesSaltLength(strength);
            std::uint8_t head[16 + zip::kAesVerifierSize];
            const std::size_t headLen = saltLen + zip::kAesVerifierSize;
            if (pack < zip::AesOverhead(strength)) {
                DoError(FileName, "too short for its encryption", E_BADHEADER);
                bad = true;
            } else {
                // remaining_ leaves out the trailing authentication code, so no Pull reads into
                // it; the salt (up to 16 bytes) and the verifier are read raw, because aes_ is
                // still unset.
                remaining_ = pack - zip::kAesAuthSize;
                if (Pull(head, headLen) != headLen) {
                    DoError(FileName, "", E_UNEXPECTEDEOF);
                    bad = true;
                } else {
                    zip::AesCipher& cipher = dec_->aes;
                    // Keys derived ahead for the password in force: no search.
                    bool known = false;
                    // Keys derived ahead are used only when the slot's strength and salt match
                    // what was just read; otherwise FindPasswordWith tries passwords until the
                    // cipher accepts one.
                    if (ahead_ && s.aheadSlot >= 0 && Password == ahead_->password) {
                        const KeysAhead::Slot& slot = ahead_->Get(static_cast<std::size_t>(s.aheadSlot));
                        known = slot.ok && slot.strength == strength && std::memcmp(slot.salt, head, saltLen) == 0 &&
                                cipher.InitFromKeys(slot.keys, head + saltLen);
                    }
                    bad = !known && !zip::FindPasswordWith(*this, s.name, [&](const std::string& pw) {
                        return cipher.InitForReading(pw, strength, head, head + saltLen);
                    });
                    // The AES cipher is active only from here on, after its own header.
                    if (!bad) aes_ = &cipher;
                    // pack now counts only the compressed data between the header and the code.
                    pack -= zip::AesOverhead(strength);
                }
            }
        } else {
            // The traditional encryption header is read raw and passed to FindPassword with the
            // entry's flags, date, CRC and last extra id for checking.
            std::uint8_t header[zip::kEncryptionHeaderSize];
            remaining_ = pack;
            if (Pull(header, sizeof header) != sizeof header) {
                bad = true;
            } else {
                zip::PasswordQuery q;
                q.FileName = s.name;
                q.Header = header;
                q.Flags = e.Flags;
                q.DosDate = e.DosDate;
                q.Crc = e.Crc;
                q.LastExtraId = e.Extras.LastId;
                bad = !zip::FindPassword(*this, q, keys);
                pack -= zip::kEncryptionHeaderSize;
            }
        }
    }
    // A failed entry ends under its stored name and recorded CRC, with its size counted toward
    // progress.
    if (bad) {
        SkipProgress(e.UncompressedSize);
        FileName = s.name;
        EndEntry(e.Crc, true);
        return;
    }

    // AE-2 entries carry no CRC: their authentication code vouched for them.
    const bool noCrc = aes && e.Extras.AesVendorVersion == 2;
    // For AE-2 the CRC of the written data stands in for the recorded one, so the CRC check always
    // agrees and the authentication code decides.
    auto crcOf = [&] { return noCrc ? RunCrc() : e.Crc; };
    auto reportDecodeError = [&](int rc) {
        if (rc == codec::kOk || rc == codec::kCancelled || rc == codec::kWrite || IsCancelled() || authReported_)
            return;
        // Success, cancellation, write failures and an already reported authentication failure add
        // no message here; an early end caused by a failed read is reported as an unexpected end
        // of file.
        DoError(FileName, "", inputFailed_ && rc == codec::kUnexpectedEof ? E_UNEXPECTEDEOF : rc);
    };

    if (ToFiles() && IsSymlinkEntry(meta)) {
        std::string target;
        BeginEntryData(meta);
        // The link target is captured into a string of at most kLinkLimit bytes instead of being
        // written to a file.
        capture_ = &target;
        captureLimit_ = kLinkLimit;
        const int rc = DecodeEntry(s, pack, e.Encrypted() && !aes ? &keys : nullptr, method);
        capture_ = nullptr;
        if (rc != codec::kOk || !CheckCRC(crcOf())) {
            reportDecodeError(rc);
            EndEntry(crcOf(), true, rc == codec::kOk);
            return;
        }
        // The gate creates the link; EPERM from it means the target leads outside the target
        // folder.
        const int err = Gate().MakeSymlink(FileName, target);
        if (err != 0) {
            DoError(FileName, err == EPERM ? "link leads outside the target folder: " + target : std::strerror(err),
                    err == EPERM ? E_INVALIDNAME : E_CREATE);
            EndEntry(e.Crc, true, false);
            return;
        }
        EndEntry(crcOf());
        return;
    }

    if (!OpenOutput(meta)) {
        EndEntry(e.Crc, true, false);
        return;
    }
    // A regular file is decoded into the output opened just above. On failure the output is
    // abandoned, so nothing partial stays; on success it is closed with its metadata and then
    // ended with the CRC.
    const int rc = DecodeEntry(s, pack, e.Encrypted() && !aes ? &keys : nullptr, method);
    reportDecodeError(rc);
    if (rc != codec::kOk) {
        AbandonOutput();
        EndEntry(e.Crc, true, false);
        return;
    }
    CloseOutput(meta);
    EndEntry(crcOf());
}

}  // namespace kv
