// TRegArchive: ties archive file extensions to the program on a freedesktop
// desktop, checks that the tie is in place, and removes it.
//
// What registering writes (all below the user's own XDG folders):
//  * $XDG_DATA_HOME/applications/<id>.desktop: our desktop entry. <id> is the
//    class name (ExtDescription resolved) made into a desktop-file id (a
//    Windows ".exe" ending dropped, characters outside [A-Za-z0-9_.-] as
//    "_"). Exec is the canonical program path, quoted by the entry rules,
//    with ParamString's "%1" as "%f"; Name is MenuName (the class name when
//    that is empty); Icon is an icon of ours installed in the user's hicolor
//    theme; MimeType lists every extension's type.
//  * $XDG_DATA_HOME/mime/packages/<id>.xml: types of our own for extensions
//    the shared MIME database does not know (".arc", ".kvf", ...). The other
//    extensions use the database's types (application/zip, ...).
//  * $XDG_CONFIG_HOME/mimeapps.list: our entry put in front of each type's
//    line in [Default Applications] and [Added Associations] (a line made
//    when the type has none). Entries already named there stay behind ours,
//    so unregistering gives them back their place. The file is edited in
//    place: every other line
//    (other types, other sections, comments) stays as it was, and the new
//    file replaces the old one only once it is completely written (temporary
//    file and rename).
//  * update-mime-database and update-desktop-database run on the user's
//    folders when they are installed (fixed argument lists, no shell).
//
// CheckAssociations reads what a desktop would: for each extension's type,
// the first [Default Applications] entry found in the mimeapps.list files
// in the freedesktop order (desktop-specific lists first, config before
// data folders, the user's before the system's) whose desktop file is
// installed. It is true when every type's default entry runs this program:
// the entry's Exec program, resolved through PATH when it has no folder, and
// the program path compare as canonical paths. Anything unreadable counts
// as false.
//
// UnregisterExtensions removes only what is ours: our desktop entry, our MIME
// package and icon, and our entry's id from mimeapps.list (a line left empty
// goes). Other programs' defaults and associations stay as they were.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace kv::platform {

class TRegArchive {
public:
    TRegArchive();

    // ".exe" is never kept (dropped when the list is assigned).
    QStringList ArcExtensions() const { return exts_; }
    void SetArcExtensions(const QStringList& exts);
    // "[Appname]" (or "Delphi32") = the program's file name without its
    // extension.
    QString ExtDescription = "[Appname]";
    // "[Appname file]" (or "Delphi32 file") = the class name and " file".
    QString FileDescription = "[Appname file]";
    // Argument after the program; empty reads as "%1".
    QString ParamString() const { return param_.isEmpty() ? QStringLiteral("%1") : param_; }
    void SetParamString(const QString& p) { param_ = p; }
    // Which of the program's pictures the icon shows (0 the program's own).
    int IconIndex = 0;
    // The entry's name in menus; the class name when empty.
    QString MenuName;
    bool ActivateOnStartup = true;
    std::function<void(TRegArchive* sender, const QString& appName)> OnAssociation;

    // The program the entry starts: the running executable unless set.
    QString ProgramPath() const;
    void SetProgramPath(const QString& path) { program_ = path; }

    // Resolved names.
    QString ClassName() const;
    QString ClassDescription() const;
    // The desktop-file id (with ".desktop").
    QString DesktopId() const;
    // The MIME type an extension is registered under.
    QString MimeTypeFor(const QString& ext) const;
    // The extension is given a type of our own.
    static bool OwnType(const QString& ext);

    bool RegisterExtensions();
    bool CheckAssociations() const;
    bool UnregisterExtensions();
    // The load-time check: with ActivateOnStartup and an OnAssociation
    // handler, a failed check raises OnAssociation with the upper-cased class
    // name. Answers the check (true when not run).
    bool Loaded();

    // Where things go (the XDG folders as they are now).
    static QString DataHome();
    static QString ConfigHome();
    QString DesktopFilePath() const;
    QString MimePackagePath() const;
    QString IconPath() const;

    // The text of mimeapps.list with our defaults set (register) or with
    // every mention of desktopId taken out (unregister); other lines as
    // they were.
    static QString WithDefaults(const QString& text, const QString& desktopId, const QStringList& types);
    static QString WithoutEntry(const QString& text, const QString& desktopId);
    // The default desktop id for a MIME type by the freedesktop lookup order;
    // empty when none is set.
    static QString DefaultFor(const QString& mimeType);

private:
    QString DesktopEntryText(const QStringList& types) const;
    QString MimePackageText() const;
    QStringList Types() const;

    QStringList exts_;
    QString param_;
    QString program_;
};

}  // namespace kv::platform
