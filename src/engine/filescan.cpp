#include "engine/filescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/helpers.h"
#include "engine/wildcard.h"

namespace kv {

namespace {

// Deeper folder trees than this are a loop or a trap, not user data.
constexpr int kMaxDepth = 256;

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

bool HasAttr(std::uint32_t a, TztvFileAttribute which) {
    switch (which) {
        case fsZeroAttr: return a == 0 || a == 0x80;
        case fsReadOnly: return a & 0x01;
        case fsHidden: return a & 0x02;
        case fsSysFile: return a & 0x04;
        case fsVolumeID: return false;
        case fsDirectory: return a & 0x10;
        case fsArchive: return a & 0x20;
        case fsCompressed: return a & 0x800;
        case fsEncrypted: return a & 0x4000;
    }
    return false;
}

bool AnyOf(std::uint32_t a, TztvFileAttributes set) {
    for (int i = fsZeroAttr; i <= fsEncrypted; ++i)
        if ((set & AttrBit(static_cast<TztvFileAttribute>(i))) && HasAttr(a, static_cast<TztvFileAttribute>(i)))
            return true;
    return false;
}

std::string Extension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace

// The kernel's work for each name (the lookup and the inode's attributes)
// is nearly all of a walk's time, and it runs in parallel: a folder's names
// are read first, then a second thread takes part of the lookups. The
// thread starts at the first folder big enough to share and stays for the
// rest of the scan; small scans never start it. It only fills slots the
// caller handed out; every callback stays on the caller's thread.
struct TztvFileScan::StatWorker {
    std::mutex m;
    std::condition_variable wake, finished;
    const std::function<void(std::size_t)>* job = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    unsigned generation = 0;
    bool busy = false, quit = false;
    std::thread thread;

    StatWorker() {
        thread = std::thread([this] {
            unsigned seen = 0;
            std::unique_lock lock(m);
            for (;;) {
                wake.wait(lock, [&] { return quit || generation != seen; });
                if (quit) return;
                seen = generation;
                lock.unlock();
                Share();
                lock.lock();
                busy = false;
                finished.notify_one();
            }
        });
    }
    ~StatWorker() {
        {
            std::lock_guard lock(m);
            quit = true;
        }
        wake.notify_one();
        thread.join();
    }
    // Both threads take slices of 16 names until none are left.
    void Share() {
        for (;;) {
            const std::size_t from = next.fetch_add(16, std::memory_order_relaxed);
            if (from >= count) return;
            const std::size_t to = std::min(count, from + 16);
            for (std::size_t i = from; i < to; ++i) (*job)(i);
        }
    }
    void Run(std::size_t n, const std::function<void(std::size_t)>& fn) {
        {
            std::lock_guard lock(m);
            job = &fn;
            count = n;
            next.store(0, std::memory_order_relaxed);
            busy = true;
            ++generation;
        }
        wake.notify_one();
        Share();
        std::unique_lock lock(m);
        finished.wait(lock, [&] { return !busy; });
    }
};

std::uint32_t TztvFileScan::AttributesOf(const std::string& name, bool isDir, bool ownerWritable) {
    std::uint32_t a = isDir ? 0x10 : 0x20;
    if (!name.empty() && name[0] == '.') a |= 0x02;
    if (!ownerWritable) a |= 0x01;
    return a;
}

bool TztvFileScan::Passes(std::uint32_t attr, TztvFileAttributes include, TztvFileAttributes exclude) {
    const bool taken = (attr & 0x2000) || AnyOf(attr, include);
    return taken && !AnyOf(attr, exclude);
}

void TztvFileScan::Take(const TFileObject& f) {
    if (UpdateList) {
        if (OnAcceptFile && !OnAcceptFile(f)) return;
        ++FilesCount;
        FilesSize += f.Size;
        if (OnScanFile) OnScanFile(this, f.Path(), FilesCount, FilesSize);
    } else {
        ++FilesCount;
        FilesSize += f.Size;
        Files.push_back(f);
    }
}

void TztvFileScan::Walk(const std::string& folder, const std::vector<std::string>& masks, bool recurse, int depth) {
    if (depth > kMaxDepth || Cancelled()) return;
    const std::string dir = WithSlash(folder);
    if (OnRecurseDir) OnRecurseDir(this, dir);
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    struct Item {
        std::string name;
        struct stat st;
        bool link;
        bool ok;
    };
    std::vector<Item> items;
    const int dfd = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        items.push_back(Item{n, {}, false, false});
    }
    const bool reportLinks = ReportLinks;
    const std::function<void(std::size_t)> look = [&items, dfd, reportLinks](std::size_t i) {
        Item& it = items[i];
        if (fstatat(dfd, it.name.c_str(), &it.st, AT_SYMLINK_NOFOLLOW) != 0) return;
        it.ok = true;
        if (S_ISLNK(it.st.st_mode)) {
            it.link = true;
            struct stat target;
            if (fstatat(dfd, it.name.c_str(), &target, 0) == 0) {
                // A link to a file counts as the file; one to a folder too,
                // unless the owner stores links (it keeps the link's own).
                if (!reportLinks || !S_ISDIR(target.st_mode)) it.st = target;
            } else if (!reportLinks) {
                it.ok = false;  // dangling
            }
        }
    };
    constexpr std::size_t kShareFrom = 64;
    if (items.size() >= kShareFrom && !worker_) {
        try {
            worker_ = new StatWorker;
        } catch (const std::system_error&) {
            // No thread to be had: the walk goes on alone.
        }
    }
    if (worker_ && items.size() >= kShareFrom) {
        worker_->Run(items.size(), look);
    } else {
        for (std::size_t i = 0; i < items.size(); ++i) look(i);
    }
    items.erase(std::remove_if(items.begin(), items.end(), [](const Item& it) { return !it.ok; }), items.end());
    closedir(d);
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

    for (const auto& it : items) {
        if (Cancelled()) return;
        if (Pump) Pump();
        const bool isDir = S_ISDIR(it.st.st_mode);
        const bool asLink = S_ISLNK(it.st.st_mode);  // only with ReportLinks
        if (!isDir && !asLink && !S_ISREG(it.st.st_mode)) continue;  // devices, sockets, FIFOs
        const std::uint32_t attr = AttributesOf(it.name, isDir, asLink || (it.st.st_mode & S_IWUSR));
        if (Passes(attr, Attributes, AttributesEx)) {
            bool report = false;
            if (isDir) {
                report = Attributes & AttrBit(fsDirectory);
            } else {
                // As the entry-selection rule does: a name without a dot
                // gets a second chance with one, so "*.*" takes "README".
                const bool dotless = it.name.find('.') == std::string::npos;
                for (const auto& m : masks)
                    if (MatchMask(it.name, m) || (dotless && MatchMask(it.name + ".", m))) {
                        report = true;
                        break;
                    }
            }
            if (report) {
                TFileObject f;
                f.Dir = dir;
                f.Name = it.name;
                f.DosDate = UnixToDosDate(it.st.st_mtime);
                f.Attr = attr;
                f.Size = isDir || asLink ? 0 : static_cast<std::uint64_t>(it.st.st_size);
                f.Link = asLink;
                Take(f);
            }
        }
        if (isDir && recurse && !it.link && (!(attr & 0x02) || IncludeHiddenDirs)) {
            ++DirCount;
            Walk(dir + it.name, masks, recurse, depth + 1);
        }
    }
}

void TztvFileScan::Scan() {
    struct Release {
        StatWorker*& worker;
        ~Release() {
            delete worker;
            worker = nullptr;
        }
    } release{worker_};
    FilesCount = 0;
    FilesSize = 0;
    DirCount = 0;
    Files.clear();
    FileSpec.erase(std::remove_if(FileSpec.begin(), FileSpec.end(),
                                  [](const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }),
                   FileSpec.end());
    auto split = [this](const std::string& spec, std::string& folder, std::string& mask) {
        std::size_t slash = spec.rfind('/');
        if (slash == std::string::npos) {
            folder = RootDir;
            mask = spec;
        } else {
            folder = spec.substr(0, slash + 1);
            mask = spec.substr(slash + 1);
        }
        if (folder.empty()) {
            char buf[4096];
            folder = getcwd(buf, sizeof buf) ? buf : ".";
        }
        folder = WithSlash(folder);
        if (mask.empty()) mask = "*";
    };

    if (!RecurseDirs) {
        for (const auto& spec : FileSpec) {
            if (Cancelled()) break;
            std::string folder, mask;
            split(spec, folder, mask);
            if (OnRootDirChange) OnRootDirChange(this, folder);
            Walk(folder, {mask}, false, 0);
        }
    } else {
        while (!FileSpec.empty() && !Cancelled()) {
            std::string base, mask;
            split(FileSpec.front(), base, mask);
            if (ScanOptions == soScanDrvs) base = "/";
            std::vector<std::string> masks;
            for (auto it = FileSpec.begin(); it != FileSpec.end();) {
                std::string f, m;
                split(*it, f, m);
                if (ScanOptions == soScanDrvs || f == base) {
                    masks.push_back(m);
                    it = FileSpec.erase(it);
                } else {
                    ++it;
                }
            }
            // Merge: a mask that another one matches adds nothing.
            std::vector<std::string> merged;
            for (std::size_t i = 0; i < masks.size(); ++i) {
                bool covered = false;
                for (std::size_t j = 0; j < masks.size() && !covered; ++j) {
                    if (i == j) continue;
                    if (MatchMask(masks[i], masks[j]) && (!MatchMask(masks[j], masks[i]) || j < i)) covered = true;
                }
                if (!covered) merged.push_back(masks[i]);
            }
            RootDir = base;
            if (OnRootDirChange) OnRootDirChange(this, base);
            Walk(base, merged, true, 0);
        }
    }
    SortFiles();
    if (OnFinished) OnFinished(this, FilesCount, FilesSize);
}

void TztvFileScan::SortFiles() {
    auto by = [this](const TFileObject& a, const TFileObject& b) {
        switch (Sorted) {
            case soByName: return a.Name < b.Name;
            case soByType: return Extension(a.Name) < Extension(b.Name);
            case soBySize: return a.Size < b.Size;
            case soByTime: return a.DosDate < b.DosDate;
            case soByPath: return a.Path() < b.Path();
            default: return false;
        }
    };
    if (Sorted != soUnsort) std::stable_sort(Files.begin(), Files.end(), by);
}

}  // namespace kv
