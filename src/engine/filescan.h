// TztvFileScan: walks the disk for the writers. FileSpec entries (masks,
// each with an optional folder) become one walk per base folder, with the
// masks of the same folder merged (a mask that another one matches is
// dropped), an attribute filter, recursion into sub-folders, and each hit
// handed to the owner (UpdateList) or collected in Files.
//
// Attributes on Linux: there are no DOS attribute bits, so they are derived
// from what the file system has: hidden (0x02) = the name starts with ".",
// read-only (0x01) = the owner may not write, directory (0x10), and the
// archive bit (0x20) set for every regular file. With the default
// Attributes every regular file is therefore taken, hidden or not; drop
// hidden files with fsHidden in AttributesEx. Only "." and ".." are left out
// of a folder listing. Links to folders are listed but never walked into
// (no loops); links to files count as the files they point to. Writers that
// store links themselves (ReportLinks) get links to folders and dangling
// links as entries of their own (Link set), matched by their names.
// soScanDrvs walks "/".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/enums.h"

namespace kv {

enum TfsScanOptions : std::uint8_t { soScanDir, soScanDrvs };

struct TFileObject {
    std::string Dir;   // with a trailing "/"
    std::string Name;
    std::uint32_t DosDate = 0;  // local time
    std::uint32_t Attr = 0;
    std::uint64_t Size = 0;
    bool Link = false;  // a link reported as a link (ReportLinks)
    std::string Path() const { return Dir + Name; }
};
using TFilesList = std::vector<TFileObject>;

class TztvFileScan {
public:
    static constexpr TztvFileAttributes kDefaultAttributes =
        AttrBit(fsZeroAttr) | AttrBit(fsReadOnly) | AttrBit(fsArchive) | AttrBit(fsCompressed) | AttrBit(fsEncrypted);

    std::vector<std::string> FileSpec;
    std::string RootDir = "/";
    bool RecurseDirs = true;
    bool IncludeHiddenDirs = false;
    // Links to folders and links to nothing are reported as links rather
    // than as the folder (or left out).
    bool ReportLinks = false;
    TztvFileAttributes Attributes = kDefaultAttributes;
    TztvFileAttributes AttributesEx = 0;
    TfsScanOptions ScanOptions = soScanDir;
    bool UpdateList = true;
    TztvSortOptions Sorted = soUnsort;
    int DirCount = 0;

    std::function<void(TztvFileScan* Sender, const std::string& FileName, int FilesCount, std::uint64_t FilesSize)>
        OnScanFile;
    std::function<void(TztvFileScan* Sender, const std::string& Directory)> OnRecurseDir;
    std::function<void(TztvFileScan* Sender, const std::string& Dir)> OnRootDirChange;
    std::function<void(TztvFileScan* Sender, int FilesCount, std::uint64_t FilesSize)> OnFinished;
    // The owner's per-file decision when UpdateList is set (the writers);
    // without it every file taken is accepted.
    std::function<bool(const TFileObject& file)> OnAcceptFile;

    // Shared with the owning component; may be null.
    const std::atomic<bool>* CancelFlag = nullptr;
    std::function<void()> Pump;

    // Runs the walk. FileSpec is consumed by a recursive scan.
    void Scan();

    TFilesList Files;  // hits when UpdateList is false
    int FilesCount = 0;
    std::uint64_t FilesSize = 0;

    // The attribute bits of a file as described above.
    static std::uint32_t AttributesOf(const std::string& name, bool isDir, bool ownerWritable);
    // The attribute filter: taken by Attributes, not dropped by AttributesEx.
    static bool Passes(std::uint32_t attr, TztvFileAttributes include, TztvFileAttributes exclude);

private:
    struct StatWorker;
    StatWorker* worker_ = nullptr;  // lives for one Scan()

    bool Cancelled() const { return CancelFlag && CancelFlag->load(std::memory_order_relaxed); }
    void Walk(const std::string& folder, const std::vector<std::string>& masks, bool recurse, int depth);
    void Take(const TFileObject& f);
    void SortFiles();
};

}  // namespace kv
