#include "formats/tools/archive_splitter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "engine/detect.h"
#include "engine/errors.h"
#include "engine/stream32.h"
#include "engine/oem.h"
#include "formats/zip/zip_crypt.h"
#include "formats/zip/zip_directory.h"
#include "formats/zip/zip_records.h"
#include "engine/trash.h"

namespace kv {

namespace {

constexpr std::int64_t kMinPartSize = 65536;
constexpr std::size_t kCopyBlock = 128 * 1024;
// Disk numbers are 16-bit in the records we write.
constexpr int kMaxVolumes = 65535;
constexpr std::uint8_t kSplitMarker[4] = {0x50, 0x4B, 0x07, 0x08};

struct Failed {};  // already reported

bool FileExists(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0;
}

std::string NumberedVolume(const std::string& target, int k) { return zip::SplitVolumeName(target, k, INT_MAX); }

bool SameFile(const std::string& a, const std::string& b) {
    namespace fs = std::filesystem;
    std::error_code ec1, ec2;
    if (fs::equivalent(a, b, ec1)) return true;
    const fs::path ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Volumes in progress are named ".~BASE.PID-K" beside the target.
std::string TempPrefix(const std::string& target) { return ".~" + BaseOf(target) + "."; }

// A split that was killed leaves its finished volumes under their temporary
// names; the next split of the same target removes those whose process is
// gone.
void RemoveOrphanedTemps(const std::string& target) {
    const std::string folder = FolderOf(target), prefix = TempPrefix(target);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash > 10 ||
            rest.find_first_not_of("0123456789") != dash)
            continue;
        const long long id = std::stoll(rest.substr(0, dash));
        const pid_t pid = id > 0 && id <= INT_MAX ? static_cast<pid_t>(id) : 0;
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(d);
}

// Finds the data of extra field `id` inside a central record's extra area.
std::uint8_t* FindExtra(std::uint8_t* p, std::size_t n, std::uint16_t id, std::uint16_t& size) {
    std::size_t i = 0;
    while (i + 4 <= n) {
        const std::uint16_t fid = zip::Get16(p + i), fsize = zip::Get16(p + i + 2);
        if (i + 4 + fsize > n) break;
        if (fid == id) {
            size = fsize;
            return p + i + 4;
        }
        i += 4 + fsize;
    }
    return nullptr;
}

}  // namespace

struct TArchiveSplitter::Run {
    TStream32* src = nullptr;
    std::unique_ptr<TFileStream32> ownedSrc;
    std::int64_t srcSize = 0;
    std::int64_t partSize = 0;
    int estimate = 0;
    std::string target;

    std::unique_ptr<TFileStream32> volume;
    int number = 0;              // of the volume being written (1-based)
    std::int64_t pos = 0;        // in that volume
    std::vector<std::string> temps;  // temporary names, volume k at k-1
    bool complete = false;
};

TArchiveSplitter::TArchiveSplitter() {
    TranslateOemChar = false;
    PartTypeNames = {"1.0mb",         "1.2mb floppy",  "1.44mb floppy", "2.88mb floppy", "100mb ZipDisk",
                     "250mb ZipDisk", "650mb CD-Rom",  "700mb CD-Rom",  "Other Size"};
}

TArchiveSplitter::~TArchiveSplitter() = default;

void TArchiveSplitter::SetArchiveFile(const std::string& name) {
    sourceStream_ = nullptr;
    sourceName_.clear();
    archiveSize_ = 0;
    if (name.empty()) {
        archiveFile_.clear();
        arcType_ = atNA;
        return;
    }
    TDuvAvimon::SetArchiveFile(name);
    struct stat st {};
    if (!archiveFile_.empty() && ::stat(archiveFile_.c_str(), &st) == 0) archiveSize_ = st.st_size;
}

void TArchiveSplitter::SetSourceStream(TStream32* stream, const std::string& name) {
    sourceStream_ = stream;
    sourceName_ = name;
    archiveSize_ = 0;
    arcType_ = atNA;
    if (!stream) return;
    try {
        const std::int64_t keep = stream->Position();
        archiveSize_ = stream->Size();
        arcType_ = DetectArchiveType(*stream, name, *this, DriveProbe);
        stream->SetPosition(keep);
    } catch (const std::exception&) {
        arcType_ = atUnsupported;
    }
}

void TArchiveSplitter::SetPartSize(std::int64_t v) {
    partSize_ = partType_ == ptOtherSize ? v : PartTypeBytes(partType_);
}

std::int64_t TArchiveSplitter::PartTypeBytes(TPartType t) const {
    switch (t) {
        case pt1mb: return 1024000;
        case ptFloppy_120mb: return 1213952;
        case ptFloppy_144mb: return 1457664;
        case ptFloppy_288mb: return 2915328;
        case ptZipDisk_100mb: return 102400000;
        case ptZipDisk_250mb: return 256000000;
        case ptCDRom_650mb: return 665600000;
        case ptCDRom_700mb: return 716800000;
        case ptOtherSize: {
            const std::int64_t unit = CustomSizeType == stKB ? 1024 : CustomSizeType == stMB ? 1024000 : 1;
            if (partSize_ <= 0 || partSize_ > INT64_MAX / unit) return 0;
            const std::int64_t bytes = partSize_ * unit;
            return bytes <= 65535 ? 0 : bytes;
        }
        case ptNoSplit: return 0;
    }
    return 0;
}

std::string TArchiveSplitter::PartSizeText() const {
    std::string digits = std::to_string(PartTypeBytes(partType_));
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::int64_t TArchiveSplitter::EffectivePartSize() const {
    const std::int64_t table = PartTypeBytes(partType_);
    if (table != 0 && archiveSize_ >= table) return table;
    return kv::ArcTypeIsZipFamily(arcType_) ? archiveSize_ : table;
}

int TArchiveSplitter::VolumeEstimate() const {
    const std::int64_t p = EffectivePartSize();
    if (p <= 0 || p >= archiveSize_ || !kv::ArcTypeIsZipFamily(arcType_)) return 0;
    return static_cast<int>(std::min<std::int64_t>(archiveSize_ / p, kMaxVolumes));
}

bool TArchiveSplitter::Check(std::int64_t& partSize) {
    const std::string source = sourceStream_ ? sourceName_ : archiveFile_;
    const bool haveSource = sourceStream_ || !archiveFile_.empty();
    if (!haveSource || !kv::ArcTypeIsZipFamily(arcType_)) {
        DoError(source, "", E_INVALIDARC);
        return false;
    }
    if (SplitArchiveFile.empty()) {
        DoError(source, "", E_NOTHINGTODO);
        return false;
    }
    if (!sourceStream_ && SameFile(archiveFile_, SplitArchiveFile)) {
        DoError(SplitArchiveFile, "", 25191);
        return false;
    }
    partSize = EffectivePartSize();
    if (partSize < kMinPartSize) {
        DoError(source, "", 25298);
        return false;
    }
    if (partSize >= archiveSize_) {
        DoError(source, "", E_NOTHINGTODO);
        return false;
    }
    if (arcType_ != atZip && arcType_ != atZipExe && arcType_ != atJar && arcType_ != atJarExe) {
        DoError(source, "", E_INVALIDARC);
        return false;
    }
    return true;
}

bool TArchiveSplitter::ConfirmTarget() {
    if (!FileExists(SplitArchiveFile) || !ConfirmOverwrites) return true;
    if (!OnFileExists) {
        // Nobody to ask: the old target goes (it is replaced only when the
        // new set is complete).
        DoError(SplitArchiveFile, "OnFileExists", E_REQUIREDEVENT);
        return true;
    }
    bool overwrite = false;
    CallPaused(OnFileExists, SplitArchiveFile, overwrite);
    if (!overwrite) {
        DoError(SplitArchiveFile, "", E_USERCANCEL);
        return false;
    }
    return true;
}

int TArchiveSplitter::Activate() {
    if (running_) return 0;
    running_ = true;
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{running_};
    cancel_.store(false, std::memory_order_relaxed);

    std::int64_t partSize = 0;
    if (!Check(partSize) || !ConfirmTarget()) return 0;

    Run run;
    run.partSize = partSize;
    run.estimate = VolumeEstimate();
    run.target = SplitArchiveFile;
    Timer.Start();
    RemoveOrphanedTemps(run.target);

    if (sourceStream_) {
        run.src = sourceStream_;
    } else {
        try {
            run.ownedSrc = std::make_unique<TFileStream32>(archiveFile_, fmOpenRead | fmShareDenyWrite);
        } catch (const EStreamError& e) {
            DoError(archiveFile_, e.what(), E_OPEN);
            Timer.Stop();
            return 0;
        }
        run.src = run.ownedSrc.get();
    }
    run.srcSize = run.src->Size();
    if (OnBegin) CallPaused(OnBegin);

    try {
        Split(run);
    } catch (const Failed&) {
    } catch (const E_RAISE&) {
    }

    // Close and settle the volumes: a complete set takes its real names,
    // anything else is removed.
    int written = 0;
    if (run.volume) {
        try {
            run.volume->Close();
        } catch (const EStreamError& e) {
            if (run.complete) DoError(run.target, e.what(), e.err() == ENOSPC ? E_DISKFULL : E_WRITE);
            run.complete = false;
        }
        run.volume.reset();
    }
    const int count = static_cast<int>(run.temps.size());
    if (run.complete && !IsCancelled()) {
        for (int k = 1; k <= count; ++k) {
            const std::string final = k < count ? NumberedVolume(run.target, k) : run.target;
            if (::rename(run.temps[k - 1].c_str(), final.c_str()) != 0) {
                DoError(final, std::strerror(errno), E_CREATE);
                break;
            }
            run.temps[k - 1].clear();
            ++written;
        }
    }
    for (const auto& t : run.temps)
        if (!t.empty()) ::unlink(t.c_str());
    run.ownedSrc.reset();

    const float elapsed = Timer.Stop();
    if (written == count && written > 0) {
        if (OnElapsedTime) OnElapsedTime(this, elapsed);
        RemoveStaleVolumes(run.target, count);
    } else {
        written = 0;
    }
    if (OnEnd) OnEnd(this, written > 0 ? written - 1 : 0);
    return written;
}

void TArchiveSplitter::Split(Run& run) {
    TStream32& src = *run.src;
    auto fail = [&](const std::string& name, const std::string& msg, int code) {
        DoError(name, msg, code);
        throw Failed{};
    };
    auto checkCancel = [&] {
        CallPump();
        if (IsCancelled()) fail(run.target, "", E_USERCANCEL);
    };
    std::int64_t copyBudget = run.srcSize;
    auto readAt = [&](std::int64_t at, void* buf, std::int64_t n) {
        if (at < 0 || n < 0 || at > run.srcSize || n > run.srcSize - at) return false;
        try {
            src.SetPosition(at);
            src.ReadBuffer(buf, n);
        } catch (const EStreamError&) {
            return false;
        }
        return true;
    };
    const std::string srcName = sourceStream_ ? sourceName_ : archiveFile_;

    // --- volumes --------------------------------------------------------
    const std::string folder = FolderOf(run.target);
    auto nameByRule = [&](int k) { return k <= run.estimate ? NumberedVolume(run.target, k) : run.target; };
    auto newVolume = [&] {
        if (OnProgress) {
            const int pct = run.estimate == 0
                                ? 0
                                : std::min(100, static_cast<int>(std::lround(100.0 * run.number / run.estimate)));
            OnProgress(this, pct, pct);
        }
        if (run.volume) {
            try {
                run.volume->Close();
            } catch (const EStreamError& e) {
                fail(nameByRule(run.number), e.what(), e.err() == ENOSPC ? E_DISKFULL : E_WRITE);
            }
            run.volume.reset();
        }
        const int k = run.number + 1;
        if (k > kMaxVolumes) fail(run.target, std::to_string(k), E_MAXVOLUMES);
        // A name of our own beside the target: nothing of an earlier set is
        // touched until the new one is complete.
        std::string temp;
        for (int attempt = 0; attempt < 100 && temp.empty(); ++attempt) {
            std::string candidate = folder + "/" + TempPrefix(run.target) + std::to_string(::getpid()) + "-" +
                                    std::to_string(k) + (attempt ? "-" + std::to_string(attempt) : "");
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                temp = std::move(candidate);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (temp.empty()) fail(nameByRule(k), std::to_string(k), E_OPEN);
        run.temps.push_back(temp);
        try {
            run.volume = std::make_unique<TFileStream32>(temp, fmOpenReadWrite);
        } catch (const EStreamError&) {
            fail(nameByRule(k), std::to_string(k), E_OPEN);
        }
        run.volume->CancelFlag = CancelFlag();
        run.number = k;
        run.pos = 0;
        if (OnSplitNewVolume) CallPaused(OnSplitNewVolume, k, nameByRule(k));
    };
    auto put = [&](const void* p, std::int64_t n) {
        try {
            run.volume->WriteBuffer(p, n);
        } catch (const EStreamError& e) {
            fail(nameByRule(run.number), e.what(), e.err() == ENOSPC ? E_DISKFULL : E_WRITE);
        }
        run.pos += n;
    };
    // Headers stay in one piece; a full volume hands over first.
    auto putHeader = [&](const void* p, std::int64_t n) {
        if (run.pos >= run.partSize) newVolume();
        put(p, n);
    };
    std::vector<std::uint8_t> buf(kCopyBlock);
    // Data fill each volume up to the part size.
    auto copyData = [&](std::int64_t at, std::int64_t n, const std::string& entry) {
        if (at < 0 || n < 0 || at > run.srcSize || n > run.srcSize - at) fail(entry, srcName, E_READ);
        // Entries of a sound archive do not share bytes, so all of them
        // together are never more than the source; records that point at
        // the same data over and over would multiply it.
        if (n > copyBudget) fail(entry, srcName, E_BADHEADER);
        copyBudget -= n;
        src.SetPosition(at);
        while (n > 0) {
            checkCancel();
            if (run.pos >= run.partSize) newVolume();
            const std::int64_t piece =
                std::min<std::int64_t>({n, run.partSize - run.pos, static_cast<std::int64_t>(buf.size())});
            try {
                src.ReadBuffer(buf.data(), piece);
            } catch (const EStreamError& e) {
                fail(entry, e.what(), E_READ);
            }
            put(buf.data(), piece);
            n -= piece;
        }
    };

    // --- the central directory ------------------------------------------
    if (!(HeaderState & hsCentral) || ArchiveStart < 0) fail(srcName, "", E_INVALIDARC);
    const std::int64_t cdStart = ArchiveStart;
    const std::int64_t endPos = EndRecord.Zip64EndPosition >= 0 ? EndRecord.Zip64EndPosition : EndRecord.Position;
    std::int64_t cdLen = static_cast<std::int64_t>(std::min<std::uint64_t>(EndRecord.CentralSize, INT64_MAX));
    if (endPos > cdStart) cdLen = std::min(cdLen, endPos - cdStart);
    cdLen = std::min(cdLen, run.srcSize - cdStart);
    if (cdLen <= 0) fail(srcName, "", E_INVALIDARC);
    std::vector<std::uint8_t> cd(static_cast<std::size_t>(cdLen));
    if (!readAt(cdStart, cd.data(), cdLen)) fail(srcName, "", E_READ);

    newVolume();
    put(kSplitMarker, sizeof kSplitMarker);

    const auto cp = kv::DefaultOemCodePage();
    std::size_t p = 0;
    while (p + zip::kCentralHeaderSize <= cd.size()) {
        checkCancel();
        const zip::SigInfo sig = zip::ClassifySignature(&cd[p]);
        if (sig.Kind != zip::SigKind::Central) break;
        std::uint8_t plain[zip::kCentralHeaderSize];
        std::memcpy(plain, &cd[p], sizeof plain);
        if (sig.Encrypted) zip::DecipherHeaderRecord(plain, sizeof plain);
        zip::CentralHeader h;
        if (!zip::ParseCentralHeader(plain, sizeof plain, h)) break;
        const std::size_t recLen =
            zip::kCentralHeaderSize + std::size_t{h.NameLength} + h.ExtraLength + h.CommentLength;
        if (p + recLen > cd.size()) break;
        std::uint8_t* name = &cd[p + zip::kCentralHeaderSize];
        std::uint8_t* extra = name + h.NameLength;
        std::string plainName(reinterpret_cast<const char*>(name), h.NameLength);
        if (sig.Encrypted) {
            // The name continues the header's key stream.
            std::memcpy(plain, &cd[p], sizeof plain);
            zip::DecipherHeaderRecord(plain, sizeof plain, reinterpret_cast<std::uint8_t*>(plainName.data()),
                                      plainName.size());
        }
        zip::EntrySizes sizes;
        sizes.CompressedSize = h.CompressedSize;
        sizes.UncompressedSize = h.UncompressedSize;
        sizes.LocalOffset = h.LocalOffset;
        const zip::ExtraInfo xi = zip::WalkExtraField(extra, h.ExtraLength, true, sizes);

        // The entry's local header in the source.
        const std::int64_t localPos = static_cast<std::int64_t>(sizes.LocalOffset) - SfxAdjustment;
        std::uint8_t local[zip::kLocalHeaderSize];
        zip::LocalHeader lh;
        bool haveLocal = readAt(localPos, local, sizeof local);
        zip::SigInfo lsig;
        if (haveLocal) {
            lsig = zip::ClassifySignature(local);
            std::uint8_t probe[zip::kLocalHeaderSize];
            std::memcpy(probe, local, sizeof probe);
            if (lsig.Kind == zip::SigKind::Local && lsig.Encrypted) zip::DecipherHeaderRecord(probe, sizeof probe);
            haveLocal = lsig.Kind == zip::SigKind::Local && zip::ParseLocalHeader(probe, sizeof probe, lh);
        }
        if (!haveLocal) {
            // Nothing to copy; the record keeps its old place.
            DoError(kv::OemToUtf8(plainName, cp), "", E_BADLOCALOFFSET);
            p += recLen;
            continue;
        }
        std::string localName(lh.NameLength, '\0'), localExtra(lh.ExtraLength, '\0');
        if (!readAt(localPos + 30, localName.data(), lh.NameLength) ||
            !readAt(localPos + 30 + lh.NameLength, localExtra.data(), lh.ExtraLength))
            fail(kv::OemToUtf8(plainName, cp), srcName, E_READ);
        const std::int64_t dataStart = localPos + 30 + lh.NameLength + lh.ExtraLength;

        if (TranslateOemChar && !(lh.Flags & zip::kFlagUtf8)) {
            std::uint8_t rec[zip::kLocalHeaderSize];
            std::memcpy(rec, local, sizeof rec);
            std::string n = localName;
            auto* np = reinterpret_cast<std::uint8_t*>(n.data());
            if (lsig.Encrypted) zip::DecipherHeaderRecord(rec, sizeof rec, np, n.size());
            // Only text of ours is converted; bytes that are already in a
            // code page stay as they are.
            if (kv::IsValidUtf8(n)) {
                n = kv::Utf8ToOem(n, cp);
                if (n.size() > 0xFFFF) n.resize(0xFFFF);
                zip::Put16(rec + 26, static_cast<std::uint16_t>(n.size()));
                np = reinterpret_cast<std::uint8_t*>(n.data());
                if (lsig.Encrypted) zip::EncipherHeaderRecord(rec, sizeof rec, np, n.size());
                std::memcpy(local, rec, sizeof rec);
                localName = std::move(n);
            }
        }

        // Where the header lands decides the central record's disk and offset.
        std::string header(reinterpret_cast<const char*>(local), sizeof local);
        header += localName;
        header += localExtra;
        if (run.pos >= run.partSize) newVolume();
        const std::uint64_t newOffset = static_cast<std::uint64_t>(run.pos);
        const int disk = run.number - 1;
        if (static_cast<std::int64_t>(header.size()) > copyBudget) fail(kv::OemToUtf8(plainName, cp), srcName, E_BADHEADER);
        copyBudget -= static_cast<std::int64_t>(header.size());
        putHeader(header.data(), static_cast<std::int64_t>(header.size()));

        const std::int64_t dataLen = static_cast<std::int64_t>(std::min<std::uint64_t>(sizes.CompressedSize, INT64_MAX));
        const std::string shown = kv::OemToUtf8(plainName, cp);
        copyData(dataStart, dataLen, shown);
        if (lh.Flags & zip::kFlagDescriptor) {
            // Kept with its entry: readers that walk local headers (and
            // tools that join the set) need it to find the next header.
            std::int64_t len = xi.HasZip64 ? 20 : 12;
            std::uint8_t s4[4];
            if (readAt(dataStart + dataLen, s4, 4) && std::memcmp(s4, kSplitMarker, 4) == 0) len += 4;
            len = std::min(len, run.srcSize - (dataStart + dataLen));
            if (len > 0) copyData(dataStart + dataLen, len, shown);
        }

        // Rewrite the record for its new place.
        zip::Put16(plain + 34, h.DiskStart == 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(disk));
        if (h.LocalOffset == 0xFFFFFFFF || h.DiskStart == 0xFFFF) {
            std::uint16_t size = 0;
            if (std::uint8_t* z = FindExtra(extra, h.ExtraLength, zip::kExtraZip64, size)) {
                std::size_t at = 0;
                if (h.UncompressedSize == 0xFFFFFFFF) at += 8;
                if (h.CompressedSize == 0xFFFFFFFF) at += 8;
                if (h.LocalOffset == 0xFFFFFFFF) {
                    if (at + 8 <= size) zip::Put64(z + at, newOffset);
                    at += 8;
                }
                if (h.DiskStart == 0xFFFF && at + 4 <= size) zip::Put32(z + at, static_cast<std::uint32_t>(disk));
            }
        }
        if (h.LocalOffset != 0xFFFFFFFF) {
            if (newOffset > 0xFFFFFFFF) fail(shown, "", E_INVALIDARC);
            zip::Put32(plain + 42, static_cast<std::uint32_t>(newOffset));
        }
        std::uint16_t lsize = 0;
        if (std::uint8_t* l = FindExtra(extra, h.ExtraLength, zip::kExtraLargeFile, lsize); l && lsize >= 6)
            zip::Put16(l + 4, static_cast<std::uint16_t>(newOffset >> 32));
        if (sig.Encrypted)
            zip::EncipherHeaderRecord(plain, sizeof plain, reinterpret_cast<std::uint8_t*>(plainName.data()),
                                      plainName.size());
        std::memcpy(&cd[p], plain, sizeof plain);
        if (sig.Encrypted) std::memcpy(name, plainName.data(), plainName.size());
        p += recLen;
    }

    // --- directory and end records, all in the last volume ----------------
    std::string comment(EndRecord.CommentLength, '\0');
    const std::int64_t commentAt =
        EndRecord.Position + static_cast<std::int64_t>(EndRecord.Large ? zip::kLargeEndRecordSize : zip::kEndRecordSize);
    const std::int64_t commentLen = std::max<std::int64_t>(0, std::min<std::int64_t>(comment.size(), run.srcSize - commentAt));
    comment.resize(static_cast<std::size_t>(commentLen));
    if (commentLen > 0 && !readAt(commentAt, comment.data(), commentLen)) comment.clear();

    const std::uint64_t entries = EndRecord.TotalEntries;
    const bool zip64 = EndRecord.Zip64 || entries > 0xFFFF || static_cast<std::uint64_t>(cdLen) > 0xFFFFFFFFull;
    const std::int64_t tail = cdLen + (zip64 ? 76 : 0) + 22 + commentLen;
    if (run.pos > 0 && run.pos + tail > run.partSize) newVolume();
    checkCancel();
    const std::uint64_t cdOffset = static_cast<std::uint64_t>(run.pos);
    const int lastDisk = run.number - 1;
    put(cd.data(), cdLen);
    if (zip64 || cdOffset > 0xFFFFFFFFull) {
        zip::Zip64End z;
        z.Disk = static_cast<std::uint32_t>(lastDisk);
        z.CentralDisk = static_cast<std::uint32_t>(lastDisk);
        z.EntriesThisDisk = entries;
        z.TotalEntries = entries;
        z.CentralSize = static_cast<std::uint64_t>(cdLen);
        z.CentralOffset = cdOffset;
        zip::Zip64Locator loc;
        loc.Disk = static_cast<std::uint32_t>(lastDisk);
        loc.EndOffset = static_cast<std::uint64_t>(run.pos);
        loc.TotalDisks = static_cast<std::uint32_t>(run.number);
        std::uint8_t zb[zip::kZip64EndSize], lb[zip::kZip64LocatorSize];
        zip::WriteZip64End(z, zb);
        zip::WriteZip64Locator(loc, lb);
        put(zb, sizeof zb);
        put(lb, sizeof lb);
    }
    zip::EndRecord e;
    e.ThisDisk = static_cast<std::uint16_t>(lastDisk);
    e.CentralDisk = static_cast<std::uint16_t>(lastDisk);
    e.EntriesThisDisk = entries;
    e.TotalEntries = entries;
    e.CentralSize = static_cast<std::uint64_t>(cdLen);
    e.CentralOffset = cdOffset;
    e.CommentLength = static_cast<std::uint16_t>(commentLen);
    std::uint8_t eb[zip::kEndRecordSize];
    zip::WriteEndRecord(e, eb);
    put(eb, sizeof eb);
    if (commentLen > 0) put(comment.data(), commentLen);
    checkCancel();
    run.complete = true;
}

void TArchiveSplitter::RecycleOrDelete(const std::string& path, bool toRecycleBin) {
    if (toRecycleBin) {
        const bool moved = RecycleFile ? RecycleFile(path) : MoveToTrash(path);
        if (moved) return;
    }
    ::unlink(path.c_str());
}

void TArchiveSplitter::RemoveStaleVolumes(const std::string& target, int from) {
    for (int k = std::max(from, 1); k <= kMaxVolumes; ++k) {
        const std::string name = NumberedVolume(target, k);
        if (!FileExists(name)) break;
        bool toRecycleBin = true;
        if (OnSplitDeleteVolume) {
            toRecycleBin = false;
            CallPaused(OnSplitDeleteVolume, name, toRecycleBin);
        }
        RecycleOrDelete(name, toRecycleBin);
        if (FileExists(name)) break;
    }
}

}  // namespace kv
