#include "engine/filescan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
    };
    std::vector<Item> items;
    const int dfd = dirfd(d);
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        Item it{name, {}, false};
        if (fstatat(dfd, name.c_str(), &it.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(it.st.st_mode)) {
            it.link = true;
            struct stat target;
            if (fstatat(dfd, name.c_str(), &target, 0) == 0) {
                // A link to a file counts as the file; one to a folder too,
                // unless the owner stores links (it keeps the link's own).
                if (!ReportLinks || !S_ISDIR(target.st_mode)) it.st = target;
            } else if (!ReportLinks) {
                continue;  // dangling
            }
        }
        items.push_back(std::move(it));
    }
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
