// TLastArchive: a most-recently-used list of paths kept in a key of the
// settings store and mirrored into a menu.
//
// Storage: the store's ordered list under Regkey, oldest first. Paths are
// compared exactly (file names on Linux are case-sensitive, so "a.zip" and
// "A.zip" are two archives). Every change reads the list from the store
// first and writes it back at once, so two running copies of the program
// add to one list instead of undoing each other's entries.
//
// The menu: the items after the last separator of MenuItem belong to the
// list (a separator is put in first when MenuItem already holds items of
// its own); newest first, each with the full path as its hint, the path cut
// with an ellipsis to 300 pixels as its text, and, with an ImageList, the
// path's icon. Paths that no longer name a file or a folder are dropped from
// the store when the menu is rebuilt. Choosing an item calls OnClick.
#pragma once

#include <QAction>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

class QFileIconProvider;

namespace kv::platform {
class SettingsStore;
}

namespace kv::workspace {

class TLastArchive : public QObject {
    Q_OBJECT
public:
    TLastArchive(platform::SettingsStore& store, QObject* parent = nullptr);

    QString Regkey() const { return regkey_; }
    void SetRegkey(const QString& key) { regkey_ = key; }
    // The menu whose submenu shows the list.
    QMenu* MenuItem() const { return menu_; }
    void SetMenuItem(QMenu* menu);
    // The alternative of a pop-up menu: it becomes MenuItem.
    void SetPopupMenu(QMenu* menu) { SetMenuItem(menu); }
    // Pictures of the items; none without.
    void SetImageList(QFileIconProvider* icons) { icons_ = icons; }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool on);
    // Numbered captions ("&1 path") with Ctrl+number shortcuts.
    bool EnableShortCut = false;
    // 100 or more is kept as 99, less than 1 as 4.
    int MaxItem() const { return max_; }
    void SetMaxItem(int n);

    std::function<void(TLastArchive* sender, const QString& fileName)> OnClick;

    // The path becomes the newest item (an item already there moves up);
    // the oldest goes when the list is full.
    void Add(const QString& path);
    void Delete(const QString& path);
    // Rebuilds the menu from the store.
    void Refresh();
    // The stored paths, newest first.
    QStringList Items() const;

private:
    void ClearMenu();

    platform::SettingsStore& store_;
    QString regkey_;
    QPointer<QMenu> menu_;
    QFileIconProvider* icons_ = nullptr;
    bool enabled_ = true;
    int max_ = 4;
    QList<QPointer<QAction>> items_;
    QPointer<QAction> separator_;
};

}  // namespace kv::workspace
