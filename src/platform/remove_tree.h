// TRemove: clears the program's temporary folders.
//
// Contract:
//  * Execute walks Path (hidden entries included). A file whose extension
//    (compared in upper case, with its leading ".") equals an item's
//    Extension is deleted; a folder whose name equals an item's Folder
//    (compared in upper case) is deleted with everything below it; any other
//    folder is walked the same way unless Subfolders is off, in which case
//    only the entries directly in Path are looked at.
//  * Nothing outside Path is ever touched. Every step below Path goes
//    through openat/unlinkat with O_NOFOLLOW: a symbolic link is never
//    entered and never followed, whatever it points at. A link that sits in
//    a folder being deleted is removed itself (its target stays); a link
//    named like an Extension item is removed the same way; a link named like
//    a Folder item is no folder and is left alone. Path itself must be a
//    real folder, not a link to one (Execute refuses it).
//  * Permissions are changed only on what is deleted: a folder that is
//    being removed and that we may not write to is made writable by its
//    owner (through its open descriptor, so again no link is followed).
//    Read-only files need no change: deleting a name is the folder's right.
//  * When Question is set, Ask decides first (the window shows the warning
//    box); without Ask nothing is deleted.
//  * Execute answers whether everything it meant to delete is gone; callers
//    that clean at exit ignore the answer.
#pragma once

#include <QList>
#include <QString>
#include <functional>

namespace kv::platform {

class TRemoveItem {
public:
    enum Kind { None, Extension, Folder };
    // Setting one kind clears the other. An extension is stored in upper
    // case with a leading ".".
    void SetExtension(const QString& ext);
    void SetFolder(const QString& name);
    Kind kind() const { return kind_; }
    QString Value() const { return value_; }
    // "Extension: .TMP", "Folder: Setup" or "Unknown".
    QString DisplayName() const;

private:
    Kind kind_ = None;
    QString value_;
};

class TRemove {
public:
    // The folder to clean; a trailing "/" is added when missing.
    void SetPath(const QString& path);
    QString Path() const { return path_; }
    QList<TRemoveItem> RemoveItems;
    bool Question = true;
    // Look below the entries directly in Path (the walk of the original
    // component). The window's uses turn it off: they clean one folder of
    // their own, never folders of the same name further down.
    bool Subfolders = true;
    // The warning box; true = go ahead.
    std::function<bool()> Ask;

    bool Execute();

    // The warning box's title and text.
    static QString QuestionTitle();
    static QString QuestionText();

private:
    QString path_;
};

// Deletes exactly `folder` (one real folder of this user, not a link) with everything
// below it, by the rules above: the program's own work folder at exit.
bool RemoveOwnFolder(const QString& folder);

}  // namespace kv::platform
