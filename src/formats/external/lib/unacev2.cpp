// unacev2.so: the ACE decoding library of this project, with the entry
// points, records and callbacks of the ACE vendor's published decoding
// library (unace_dll.h), over our own header walk (ace_headers.h) and ACE
// decoder (ace/ace_lz77.h).
//
// What it cannot decode is refused per file with ACE_CALLBACK_ERROR_METHOD
// rather than turned into garbage: ACE 2.0 data that switch to the sound or
// picture modes, and enciphered files. The files of a solid archive after
// one whose stream could not be followed fail with
// ACE_CALLBACK_ERROR_UNCOMPRESS.
//
// Every file and folder is offered through the state callback
// (STARTFILE, answer NO to pass it over), its data through PROGRESS and its
// end through ENDCRCCHECK. Files of a solid archive that are passed over
// are still decoded, without output, to keep the window. Volumes: each
// next volume is asked for through REQUEST_CHANGEVOLUME before it is read
// (the host may name another file or cancel).
//
// ACEExtract writes below DestinationDir through the output gate (names
// that would leave it are refused with ACE_CALLBACK_ERROR_CREATE), a new
// file beside an existing one renamed over it only once its CRC checked.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "engine/pathgate.h"
#include "formats/external/ace/ace_lz77.h"
#include "formats/external/ace_headers.h"
#include "formats/external/file_window.h"
#include "formats/external/unace_dll.h"

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxVolumes = 1000;
constexpr std::size_t kCopyBlock = 256 * 1024;

tACEGlobalDataStruc g_global{};
bool g_init = false;

bool IsFile(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Piece {
    int volume = 0;
    std::int64_t pos = 0;
    std::uint64_t size = 0;
};

struct File {
    kv::ace::Entry first;
    kv::ace::Entry last;
    std::vector<Piece> pieces;
    std::uint64_t packSum = 0;
    bool complete = true;
    bool orphan = false;  // continued from a volume before the one opened
};

struct Run {
    int operation = ACE_CALLBACK_OPERATION_TEST;
    std::string firstName;
    std::vector<std::string> volumes;
    std::vector<File> files;
    tACEArchiveDataStruc archive{};
    char archiveName[ACE_MAX_PATH] = {};
    std::vector<std::string> masks;
    std::string destDir;
    bool excludePath = false;
    bool cancelled = false;
    int result = ACE_ERROR_NOERROR;
};


int Error(Run& run, unsigned code, tACEFileDataStruc* file) {
    if (!g_global.ErrorCallbackProc) return ACE_CALLBACK_RETURN_OK;
    tACEErrorCallbackProcStruc e{};
    if (file) {
        e.ArchivedFile.StructureType = ACE_CALLBACK_TYPE_ARCHIVEDFILE;
        e.ArchivedFile.Code = code;
        e.ArchivedFile.Operation = static_cast<unsigned>(run.operation);
        e.ArchivedFile.GlobalData = &g_global;
        e.ArchivedFile.ArchiveData = &run.archive;
        e.ArchivedFile.FileData = file;
    } else {
        e.Archive.StructureType = ACE_CALLBACK_TYPE_ARCHIVE;
        e.Archive.Code = code;
        e.Archive.Operation = static_cast<unsigned>(run.operation);
        e.Archive.GlobalData = &g_global;
        e.Archive.ArchiveData = &run.archive;
    }
    const int a = g_global.ErrorCallbackProc(&e);
    if (a == ACE_CALLBACK_RETURN_CANCEL) run.cancelled = true;
    return a;
}

int State(Run& run, tACEStateCallbackProcStruc& s) {
    if (!g_global.StateCallbackProc) return ACE_CALLBACK_RETURN_OK;
    const int a = g_global.StateCallbackProc(&s);
    if (a == ACE_CALLBACK_RETURN_CANCEL) run.cancelled = true;
    return a;
}

// Asks for volume `name` (it may be renamed); false when refused.
bool AskVolume(Run& run, std::string& name) {
    if (!g_global.RequestCallbackProc) return IsFile(name);
    std::snprintf(run.archiveName, sizeof run.archiveName, "%s", name.c_str());
    tACERequestCallbackProcStruc r{};
    r.Archive.StructureType = ACE_CALLBACK_TYPE_ARCHIVE;
    r.Archive.Code = ACE_CALLBACK_REQUEST_CHANGEVOLUME;
    r.Archive.Operation = static_cast<unsigned>(run.operation);
    r.Archive.GlobalData = &g_global;
    r.Archive.ArchiveData = &run.archive;
    const int a = g_global.RequestCallbackProc(&r);
    run.archiveName[sizeof run.archiveName - 1] = 0;
    name = run.archiveName;
    if (a == ACE_CALLBACK_RETURN_CANCEL) run.cancelled = true;
    return a == ACE_CALLBACK_RETURN_OK && IsFile(name);
}

// The archive header: at the start, or behind a self-extractor's stub.
bool FindStart(kv::ext::FileWindow& w, std::int64_t& start, kv::ace::ArchiveInfo& info) {
    const auto src = [&w](std::int64_t p, std::size_t n) { return w.Get(p, n); };
    constexpr std::int64_t kScanLimit = 8ll << 20;
    const std::int64_t end = std::min<std::int64_t>(w.Size(), kScanLimit);
    constexpr std::size_t kBlock = 64 * 1024;
    for (std::int64_t base = 0; base < end; base += kBlock) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(kBlock + 7, w.Size() - base));
        std::vector<std::uint8_t> block;
        if (const std::uint8_t* b = w.Get(base, len)) block.assign(b, b + len);
        for (std::size_t i = 0; i + 7 <= block.size() && i < kBlock; ++i) {
            if (std::memcmp(block.data() + i, "**ACE**", 7) != 0) continue;
            const std::int64_t at = base + static_cast<std::int64_t>(i) - 7;
            if (at < 0) continue;
            kv::ace::Walker walker(src, w.Size());
            std::string why;
            if (walker.Begin(at, why) == kv::ace::Status::Ok) {
                start = at;
                info = walker.Info();
                return true;
            }
        }
    }
    return false;
}

// Walks the whole set, volume after volume.
bool Collect(Run& run) {
    std::string volume = run.firstName;
    std::int64_t start = 0;
    bool pending = false;
    for (int index = 0; index < kMaxVolumes; ++index) {
        kv::ext::FileWindow w;
        if (!w.Open(volume)) {
            Error(run, index == 0 ? ACE_CALLBACK_ERROR_OPENARCHIVE : ACE_CALLBACK_ERROR_VOLUME, nullptr);
            run.result = ACE_ERROR_OPEN;
            return index > 0;
        }
        kv::ace::ArchiveInfo info;
        if (index == 0) {
            if (!FindStart(w, start, info)) {
                Error(run, ACE_CALLBACK_ERROR_ARCHIVEBROKEN, nullptr);
                run.result = ACE_ERROR_READ;
                return false;
            }
            run.archive.Flags = info.Flags;
            run.archive.Host = info.Host;
            run.archive.TimeCreated = info.Time;
            run.archive.VolumeNumber = info.VolumeNumber;
        }
        run.volumes.push_back(volume);
        kv::ace::Walker walker([&w](std::int64_t p, std::size_t n) { return w.Get(p, n); }, w.Size());
        std::string why;
        if (walker.Begin(start, why) != kv::ace::Status::Ok) {
            Error(run, ACE_CALLBACK_ERROR_ARCHIVEBROKEN, nullptr);
            run.result = ACE_ERROR_READ;
            break;
        }
        info = walker.Info();
        bool first = true;
        bool broken = false;
        for (;;) {
            kv::ace::Entry e;
            const kv::ace::Status st = walker.Next(e, why);
            if (st == kv::ace::Status::End) break;
            if (st != kv::ace::Status::Ok) {
                Error(run, ACE_CALLBACK_ERROR_ARCHIVEBROKEN, nullptr);
                run.result = ACE_ERROR_READ;
                broken = true;
                break;
            }
            const std::uint64_t avail =
                e.DataPos >= w.Size() ? 0 : std::min<std::uint64_t>(e.PackSize, static_cast<std::uint64_t>(w.Size() - e.DataPos));
            const Piece piece{index, e.DataPos, avail};
            if (e.SplitBefore() && first && pending && run.files.back().first.Name == e.Name) {
                File& f = run.files.back();
                f.pieces.push_back(piece);
                f.packSum += e.PackSize;
                f.last = e;
            } else {
                if (pending) run.files.back().complete = false;
                File f;
                f.first = f.last = e;
                f.pieces.push_back(piece);
                f.packSum = e.PackSize;
                f.orphan = e.SplitBefore();
                run.files.push_back(std::move(f));
            }
            pending = e.SplitAfter();
            if (avail < e.PackSize) {
                // The data run past the end of the volume.
                run.files.back().complete = false;
                pending = false;
                broken = true;
                break;
            }
            first = false;
        }
        if (broken || run.cancelled) break;
        if (!pending && !(info.Volume() && IsFile(kv::ace::NextVolumeName(volume)))) break;
        std::string next = kv::ace::NextVolumeName(volume);
        if (!AskVolume(run, next)) {
            if (!run.cancelled) Error(run, ACE_CALLBACK_ERROR_VOLUME, nullptr);
            break;
        }
        volume = next;
        start = 0;
    }
    if (pending && !run.files.empty()) run.files.back().complete = false;
    return true;
}

bool Selected(const Run& run, const std::string& name) {
    if (run.masks.empty()) return true;
    const std::size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    for (const std::string& m : run.masks) {
        if (m == "*" || m == "*.*") return true;
        if (::fnmatch(m.c_str(), name.c_str(), 0) == 0) return true;
        if (m.find('/') == std::string::npos && ::fnmatch(m.c_str(), base.c_str(), 0) == 0) return true;
    }
    return false;
}

// Reads the pieces of a file one after the other.
class PieceReader {
public:
    PieceReader(const Run& run, const File& f) : run_(run), f_(f) {}
    ~PieceReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::size_t Pull(std::uint8_t* buf, std::size_t max) {
        while (index_ < f_.pieces.size()) {
            const Piece& p = f_.pieces[index_];
            if (fd_ < 0) {
                fd_ = ::open(run_.volumes[static_cast<std::size_t>(p.volume)].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd_ < 0) {
                    failed_ = true;
                    return 0;
                }
                done_ = 0;
            }
            if (done_ < p.size) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, p.size - done_));
                const ssize_t n = ::pread(fd_, buf, want, p.pos + static_cast<std::int64_t>(done_));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed_ = true;
                    return 0;
                }
                done_ += static_cast<std::uint64_t>(n);
                return static_cast<std::size_t>(n);
            }
            ::close(fd_);
            fd_ = -1;
            ++index_;
        }
        return 0;
    }
    bool Failed() const { return failed_; }

private:
    const Run& run_;
    const File& f_;
    std::size_t index_ = 0;
    int fd_ = -1;
    std::uint64_t done_ = 0;
    bool failed_ = false;
};

void FillFileData(const File& f, const std::string& name, tACEFileDataStruc& d, char* src, char* dst) {
    std::snprintf(src, ACE_MAX_PATH, "%s", name.c_str());
    d.SourceFileName = src;
    d.DestinationFileName = dst;
    d.Flags = f.first.Flags;
    d.CRC32 = f.last.Crc;
    d.Method = f.first.Type;
    d.Dictionary = f.first.DictBits();
    d.CompressedSize = f.packSum;
    d.Size = f.first.UnpSize;
    d.Time = f.first.DosTime;
    d.Attributes = f.first.Attr;
}

struct Output {
    kv::TOutputGate gate;
    kv::TPendingFile pending;
    int fd = -1;
    bool Open(const std::string& root, const std::string& path) {
        gate.SetRoot(root);
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos && gate.MakeDirs(path.substr(0, slash)) != 0) return false;
        fd = gate.OpenPending(path, pending, nullptr);
        return fd >= 0;
    }
    void Finish(bool keep, std::uint32_t dosTime) {
        if (fd >= 0) {
            if (keep) {
                struct tm t {};
                t.tm_year = static_cast<int>((dosTime >> 25) & 0x7F) + 80;
                t.tm_mon = static_cast<int>((dosTime >> 21) & 0x0F) - 1;
                t.tm_mday = static_cast<int>((dosTime >> 16) & 0x1F);
                t.tm_hour = static_cast<int>((dosTime >> 11) & 0x1F);
                t.tm_min = static_cast<int>((dosTime >> 5) & 0x3F);
                t.tm_sec = static_cast<int>((dosTime & 0x1F) * 2);
                t.tm_isdst = -1;
                struct timespec ts[2];
                ts[0].tv_sec = ts[1].tv_sec = mktime(&t);
                ts[0].tv_nsec = ts[1].tv_nsec = 0;
                ::futimens(fd, ts);
            }
            if (::close(fd) != 0) keep = false;
            fd = -1;
        }
        if (keep)
            kv::TOutputGate::CommitPending(pending);
        else
            kv::TOutputGate::DiscardPending(pending);
    }
};

int Process(Run& run) {
    if (!g_init) return ACE_ERROR_PARAM;
    std::snprintf(run.archiveName, sizeof run.archiveName, "%s", run.firstName.c_str());
    run.archive.ArchiveName = run.archiveName;
    if (!Collect(run)) return run.result ? run.result : ACE_ERROR_OPEN;

    kv::ace::TLz77Decoder decoder;
    bool chainBroken = false;  // a compressed file before could not be decoded
    std::vector<std::uint8_t> buf(kCopyBlock);
    auto src = std::make_unique<char[]>(ACE_MAX_PATH);
    auto dst = std::make_unique<char[]>(ACE_MAX_PATH);
    for (std::size_t index = 0; index < run.files.size(); ++index) {
        const File& f = run.files[index];
        if (run.cancelled) break;
        const kv::ace::Entry& e = f.first;
        tACEFileDataStruc fd{};
        dst[0] = 0;
        FillFileData(f, e.Name, fd, src.get(), dst.get());
        const bool selected = Selected(run, e.Name) && !f.orphan;
        bool offer = selected;
        std::string rel;
        if (offer && run.operation == ACE_CALLBACK_OPERATION_EXTRACT && !e.IsDir()) {
            std::string clean;
            const std::string stored = run.excludePath ? e.Name.substr(e.Name.rfind('/') + 1) : e.Name;
            if (kv::CleanEntryName(stored, clean) == kv::NameVerdict::Ok) {
                rel = clean;
                std::snprintf(dst.get(), ACE_MAX_PATH, "%s/%s", run.destDir.c_str(), clean.c_str());
            }
        }
        tACEStateCallbackProcStruc s{};
        s.ArchivedFile.StructureType = ACE_CALLBACK_TYPE_ARCHIVEDFILE;
        s.ArchivedFile.Code = ACE_CALLBACK_STATE_STARTFILE;
        s.ArchivedFile.Operation = static_cast<unsigned>(run.operation);
        s.ArchivedFile.GlobalData = &g_global;
        s.ArchivedFile.ArchiveData = &run.archive;
        s.ArchivedFile.FileData = &fd;
        if (offer && State(run, s) != ACE_CALLBACK_RETURN_OK) offer = false;
        if (run.cancelled) break;
        if (e.IsDir() || run.operation == ACE_CALLBACK_OPERATION_LIST) continue;
        // ACE 2.0 data are the LZ77 stream with modes (see TLz77Decoder).
        const bool lz77 = e.Type == kv::ace::ctLz77 || e.Type == kv::ace::ctBlocked;
        // Passed over: only compressed data a solid file after it builds on
        // must be read.
        bool neededLater = false;
        for (std::size_t k = index + 1; k < run.files.size(); ++k) {
            if (run.files[k].first.IsDir()) continue;
            neededLater = run.files[k].first.Solid() &&
                          (run.files[k].first.Type == kv::ace::ctLz77 || run.files[k].first.Type == kv::ace::ctBlocked);
            break;
        }
        if (!offer && !(lz77 && !chainBroken && neededLater)) {
            if (lz77) chainBroken = true;
            continue;
        }
        auto end = [&](bool ok) {
            if (!offer) return;
            tACEStateCallbackProcStruc c{};
            c.CRCCheck.StructureType = ACE_CALLBACK_TYPE_CRCCHECK;
            c.CRCCheck.Code = ACE_CALLBACK_STATE_ENDCRCCHECK;
            c.CRCCheck.Operation = static_cast<unsigned>(run.operation);
            c.CRCCheck.GlobalData = &g_global;
            c.CRCCheck.ArchiveData = &run.archive;
            c.CRCCheck.FileData = &fd;
            c.CRCCheck.CRCOk = ok ? 1 : 0;
            State(run, c);
        };
        if (e.Encrypted() || (e.Type != kv::ace::ctStored && !lz77)) {
            if (lz77) chainBroken = true;
            if (offer) Error(run, ACE_CALLBACK_ERROR_METHOD, &fd);
            end(false);
            continue;
        }
        if (lz77 && e.Solid() && chainBroken && e.UnpSize > 0) {
            if (offer) Error(run, ACE_CALLBACK_ERROR_UNCOMPRESS, &fd);
            end(false);
            continue;
        }
        Output out;
        if (offer && run.operation == ACE_CALLBACK_OPERATION_EXTRACT) {
            if (rel.empty() || !out.Open(run.destDir, run.destDir + "/" + rel)) {
                Error(run, ACE_CALLBACK_ERROR_CREATE, &fd);
                end(false);
                if (!lz77) continue;
                offer = false;  // decoded all the same, for the files after it
            }
        }
        std::uint32_t crc = 0xFFFFFFFFu;
        std::uint64_t produced = 0;
        bool outputOk = true;
        tACEProgressDataStruc progress{};
        progress.FileSize = f.first.UnpSize;
        progress.FileCompressedSize = f.packSum;
        auto sink = [&](const std::uint8_t* p, std::size_t n) {
            crc = kv::ace::AceCrc(crc, p, n);
            produced += n;
            if (!offer || !outputOk) return !run.cancelled;
            if (out.fd >= 0) {
                std::size_t done = 0;
                while (done < n) {
                    const ssize_t w = ::write(out.fd, p + done, n - done);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        Error(run, ACE_CALLBACK_ERROR_WRITE, &fd);
                        outputOk = false;
                        return !run.cancelled;
                    }
                    done += static_cast<std::size_t>(w);
                }
            }
            progress.Addr = reinterpret_cast<const char*>(p);
            progress.Size = static_cast<unsigned>(n);
            progress.FileProcessedSize = produced;
            tACEStateCallbackProcStruc ps{};
            ps.Progress.StructureType = ACE_CALLBACK_TYPE_PROGRESS;
            ps.Progress.Code = ACE_CALLBACK_STATE_PROGRESS;
            ps.Progress.Operation = static_cast<unsigned>(run.operation);
            ps.Progress.GlobalData = &g_global;
            ps.Progress.ArchiveData = &run.archive;
            ps.Progress.FileData = &fd;
            ps.Progress.ProgressData = &progress;
            const int a = State(run, ps);
            if (a == ACE_CALLBACK_RETURN_NO) outputOk = false;  // the host gives up this file
            return !run.cancelled;
        };
        PieceReader reader(run, f);
        bool decoded;
        if (lz77) {
            const auto r = decoder.Decode([&reader](std::uint8_t* b, std::size_t m) { return reader.Pull(b, m); },
                                          sink, e.UnpSize, e.Solid());
            decoded = r == kv::ace::DecodeResult::Ok;
            chainBroken = !decoded;
            if (r == kv::ace::DecodeResult::Unsupported && offer) {
                Error(run, ACE_CALLBACK_ERROR_METHOD, &fd);
            } else if (!decoded && offer && !run.cancelled) {
                Error(run, ACE_CALLBACK_ERROR_UNCOMPRESS, &fd);
            }
        } else {
            std::uint64_t left = e.UnpSize;
            decoded = true;
            while (left > 0 && !run.cancelled) {
                const std::size_t n = reader.Pull(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
                if (n == 0) break;
                left -= n;
                if (!sink(buf.data(), n)) break;
            }
            if (left > 0) {
                decoded = false;
                if (offer && !run.cancelled) Error(run, ACE_CALLBACK_ERROR_UNCOMPRESS, &fd);
            }
        }
        const bool ok = decoded && f.complete && produced == e.UnpSize && ~crc == f.last.Crc && outputOk &&
                        !run.cancelled;
        if (offer) {
            out.Finish(ok, e.DosTime);
            end(ok);
            if (!ok && run.result == ACE_ERROR_NOERROR) run.result = decoded ? ACE_ERROR_CRC : ACE_ERROR_READ;
        }
    }
    if (run.cancelled) return ACE_ERROR_USER;
    return run.result;
}

std::vector<std::string> Masks(const char* list) {
    std::vector<std::string> out;
    if (!list) return out;
    std::string cur;
    for (const char* p = list;; ++p) {
        if (*p == '\r' || *p == '\n' || *p == 0) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == 0) break;
        } else {
            cur += *p == '\\' ? '/' : *p;
        }
    }
    return out;
}

}  // namespace

KV_EXPORT int ACEInitDll(pACEInitDllStruc d) {
    if (!d) return ACE_ERROR_PARAM;
    g_global = d->GlobalData;
    g_init = true;
    return ACE_ERROR_NOERROR;
}

KV_EXPORT int ACEReadArchiveData(const char* name, pACEReadArchiveDataStruc d) {
    if (!name || !d) return ACE_ERROR_PARAM;
    static tACEArchiveDataStruc data;
    static char buf[ACE_MAX_PATH];
    kv::ext::FileWindow w;
    if (!w.Open(name)) return ACE_ERROR_OPEN;
    std::int64_t start = 0;
    kv::ace::ArchiveInfo info;
    if (!FindStart(w, start, info)) return ACE_ERROR_READ;
    std::snprintf(buf, sizeof buf, "%s", name);
    data = tACEArchiveDataStruc{};
    data.ArchiveName = buf;
    data.Flags = info.Flags;
    data.Host = info.Host;
    data.TimeCreated = info.Time;
    data.VolumeNumber = info.VolumeNumber;
    d->ArchiveData = &data;
    return ACE_ERROR_NOERROR;
}

KV_EXPORT int ACEList(const char* name, pACEListStruc l) {
    if (!name || !l) return ACE_ERROR_PARAM;
    Run run;
    run.operation = ACE_CALLBACK_OPERATION_LIST;
    run.firstName = name;
    run.masks = Masks(l->Files.FileList);
    return Process(run);
}

KV_EXPORT int ACETest(const char* name, pACETestStruc t) {
    if (!name || !t) return ACE_ERROR_PARAM;
    Run run;
    run.operation = ACE_CALLBACK_OPERATION_TEST;
    run.firstName = name;
    run.masks = Masks(t->Files.FileList);
    return Process(run);
}

KV_EXPORT int ACEExtract(const char* name, pACEExtractStruc x) {
    if (!name || !x || !x->DestinationDir) return ACE_ERROR_PARAM;
    Run run;
    run.operation = ACE_CALLBACK_OPERATION_EXTRACT;
    run.firstName = name;
    run.masks = Masks(x->Files.FileList);
    run.destDir = x->DestinationDir;
    while (run.destDir.size() > 1 && run.destDir.back() == '/') run.destDir.pop_back();
    run.excludePath = x->ExcludePath != 0;
    return Process(run);
}
