// The one place that decides where an archive entry may be written.
//
// Entry names are outside input. Every extractor turns a stored name into an
// output path with CleanEntryName (through TCustomDClass::BuildFileName) and
// creates every file, folder and link through a TOutputGate. Together they
// keep every write of an entry inside the target folder:
//
//  * Names: "\" counts as a folder separator; a drive ("C:") and any number
//    of leading separators are dropped, so absolute names land below the
//    target folder ("/a/x", "//a/x" and "\\a\x" all become "a/x"); "." and
//    empty components are dropped; ".." takes back the component before it.
//    A ".." that would climb above the target folder refuses the whole entry
//    (25245 "Invalid file name") rather than guessing where the author meant
//    it to go. A name holding a NUL byte is refused too.
//  * Links: below the target folder no symbolic link is ever followed. Each
//    folder component is entered with O_NOFOLLOW through openat, and the file
//    itself is opened with O_NOFOLLOW, so a link planted by an earlier entry
//    or found on disk cannot redirect a later write. A link that sits where
//    a file is to be written is replaced, not followed. Symbolic-link entries
//    are created only when their target is relative and stays inside the
//    target folder (MakeSymlink refuses the others). The link is made with
//    its target resolved by name ("x/../y" becomes "y"), so a ".." can never
//    undo a link met on the way: what the check saw is what the link does.
//  * Depth: the folder chain last entered is kept open so that files of one
//    folder cost one openat each, but only its deepest levels and one level
//    in every 256 stay open; a shallower folder is entered again from the
//    nearest open one, component by component, with the same no-link rule.
//    The descriptors a gate holds are bounded whatever the depth of a name.
//  * Outputs under way (OpenPending): the file is written under its own
//    name. What was there before (a file, a link) is first moved aside under
//    a hidden name; when the entry is complete it is dropped
//    (CommitPending), when the entry fails the partial file goes and it is
//    moved back (DiscardPending), so a failed entry never leaves a file
//    that looks good and never costs the file it was to replace.
//
// The target folder itself is the caller's choice and may be reached through
// links. Paths outside it (a name the user typed in OnFileExists or
// OnRenameFile, or ExtractDir "*", which writes where the archive says) are
// the user's decision: they are opened as given, still without following a
// link in the last component.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class NameVerdict {
    Ok,
    Empty,    // nothing left (".", "/", "a/..")
    Climbs,   // a ".." would leave the target folder
    Invalid,  // NUL byte
};

// Cleans a stored entry name into a relative path with "/" separators that
// stays inside whatever folder it is joined to (rules above). A trailing
// separator (folder entries) is kept in `out` so callers can still tell.
NameVerdict CleanEntryName(std::string_view stored, std::string& out);

// Drops a leading drive ("C:") or network share root ("//server/share") from
// a name whose separators are already "/"; used for ExtractDir "*".
std::string_view StripDrive(std::string_view name);

// True when a link stored at relative path linkPath (inside the target
// folder) with the given target text resolves inside the target folder:
// the target is relative and, resolved by name from the link's folder, never
// climbs above the target folder.
bool LinkStaysInside(std::string_view linkPath, std::string_view target);
// The same check; on success `out` is the target resolved by name relative
// to the link's folder: a run of ".." then plain components ("." when it is
// the link's own folder). This is the text MakeSymlink gives the link.
bool ResolveLinkTarget(std::string_view linkPath, std::string_view target, std::string& out);

// An output file under way (TOutputGate::OpenPending).
struct TPendingFile {
    int dirFd = -1;     // the folder that holds it (owned by the record)
    std::string leaf;   // its name in that folder
    std::string aside;  // where what was there before waits; empty: nothing was
    bool Active() const { return dirFd >= 0; }
};

class TOutputGate {
public:
    TOutputGate() = default;
    ~TOutputGate();
    TOutputGate(const TOutputGate&) = delete;
    TOutputGate& operator=(const TOutputGate&) = delete;

    // The target folder ("" for none: every path is then the caller's own).
    // A trailing "/" is optional.
    void SetRoot(const std::string& root);
    const std::string& Root() const { return root_; }

    // Splits path into the part below the root; false when path is not
    // below it (or is the root itself).
    bool Below(const std::string& path, std::string& rel) const;

    // Creates the target folder when missing and checks that files can be
    // made in it. Returns 0 or an errno value (EACCES, EROFS, ENOTDIR ...),
    // so a run can stop with one message instead of failing every entry.
    int CheckRoot();
    // Creates the folder path (with parents). Returns 0 or an errno value;
    // ELOOP/ENOTDIR when a component below the root is a link or a file.
    int MakeDirs(const std::string& path);
    // Opens path for writing (created, truncated unless append). Returns the
    // descriptor, or -errno. The folders above must exist (MakeDirs). When
    // modeOut is given it receives the permission bits the file has now, so
    // the caller can skip a chmod that would change nothing.
    int OpenForWrite(const std::string& path, bool append, mode_t* modeOut = nullptr);
    // What is at path, without following a link at any component below the
    // root. False when nothing is there (or a component is not a folder).
    bool Stat(const std::string& path, struct stat& st);
    // Makes path writable for the owner (an existing read-only file about to
    // be replaced). Returns 0 or errno.
    int MakeWritable(const std::string& path);
    // Creates a symbolic link at path (below the root) to target, resolved by
    // name (ResolveLinkTarget), when it stays inside; an existing link or file
    // there is replaced. Returns 0, EPERM for a target that leaves the
    // folder, or errno.
    int MakeSymlink(const std::string& path, const std::string& target);

    // Opens a new file at path for writing (folders are made), moving what
    // is there aside first. Returns the descriptor or -errno (EISDIR for a
    // folder in the way); pf says what to finish.
    int OpenPending(const std::string& path, TPendingFile& pf, mode_t* modeOut = nullptr);
    // The file is whole: what was moved aside goes. pf is released.
    static void CommitPending(TPendingFile& pf);
    // The file failed: it goes, and what was moved aside comes back. pf is
    // released.
    static void DiscardPending(TPendingFile& pf);
    // The file failed but is wanted: it is renamed to its name plus suffix
    // (numbered when that is taken, never over an existing file) and what
    // was moved aside comes back. Returns 0 or errno (the file is then
    // removed); keptLeaf is the name it got. pf is released.
    static int KeepPendingAs(TPendingFile& pf, const std::string& suffix, std::string& keptLeaf);

    // Drops cached folder descriptors (the tree may have changed).
    void Flush();

private:
    // Descriptor of the folder that holds path's last component, and that
    // component's name. create: make missing folders. Returns -errno.
    int ParentOf(const std::string& path, bool create, std::string& leaf);
    // Descriptor of the folder rel (below the root, "" for the root itself),
    // entering every component with O_NOFOLLOW. Returns -errno.
    int EnterBelow(std::string_view rel, bool create);
    void DropPath(std::size_t keep);
    int OpenRoot();
    // Descriptor of the folder `levels` components down the kept chain
    // (0: the root), entered again from the nearest open level when its own
    // was closed. Returns -errno (the chain is then cut there).
    int LevelFd(std::size_t levels);
    // Whether the descriptor of chain level i (0-based) is kept open once
    // the chain is `depth` levels deep.
    static bool KeepOpen(std::size_t i, std::size_t depth);

    std::string root_;  // without trailing "/"
    int rootFd_ = -1;
    // The folder chain below the root that was entered last: archives list
    // the files of a folder together, so a file then costs one openat, and a
    // sibling folder one mkdirat and one openat. The gate never removes a
    // folder, so an entered chain stays valid. Levels whose descriptor was
    // closed (KeepOpen) hold -1.
    std::vector<std::string> pathNames_;
    std::vector<int> pathFds_;
    // The last folder outside the root (the caller's own paths).
    std::string otherDir_;
    int otherFd_ = -1;
    // The process's umask (read once, -1 unknown): a file created here has
    // mode 0666 & ~umask, which spares an fstat.
    int umask_ = -2;
};

}  // namespace kv
