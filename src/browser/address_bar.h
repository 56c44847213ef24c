// TKesIEAddress: the address box of a browser tab.
//
// An editable combo box that keeps the tab's typed-address list (at most 100
// entries, newest first) in the settings file under the key
// "Software\Selvane\Kestrova\TypedURLs\<Tag>" as "Url1", "Url2", ..., shows
// the icon of its address before the text, completes what is typed from its
// own list, the addresses visited in this run and, for paths, the file
// system, and reports the address the user chose through OnUrlSelected.
//
// Keys with the list open: Delete removes the highlighted entry, Enter takes
// it (it moves to the top), Esc / Alt+Up / Alt+Down close the list, Up and
// Down move the highlight. With the list closed: Enter chooses the text,
// Down and Alt+Down open the list, Up does nothing. A click on an entry
// chooses it unless Ctrl is held.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <functional>

class QAction;
class QCompleter;
class QStringListModel;
class QTimer;

namespace kv::platform {
class SettingsStore;
}

namespace kv::browser {

class TKesIEAddress : public QComboBox {
    Q_OBJECT
public:
    // Flags of the completion sources.
    enum : int { FileSystem = 1, UrlHistory = 2, UrlMRU = 4 };
    static constexpr int kMaxEntries = 100;

    explicit TKesIEAddress(QWidget* parent = nullptr);

    // Published properties, at this program's values.
    int Tag = 0;
    // The site icon's slot in ImageList; -1: the icon of the address itself.
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    std::function<QIcon(int slot)> ImageList;
    int FileOptions = FileSystem | UrlHistory | UrlMRU;
    bool HasBorder = true, HasDropDown = true;
    int IconLeft = 4, IconTop = 3;
    bool RegistryUpdate = false;
    // Where the list is saved after Enter in the open list (RegistryUpdate).
    platform::SettingsStore* Store = nullptr;
    std::function<void(TKesIEAddress* Sender, const QString& Url)> OnUrlSelected;
    // The window's keys while the box has the focus; true: handled.
    std::function<bool(TKesIEAddress* Sender, int key, Qt::KeyboardModifiers mods)> OnKey;
    // The box gained (true) or lost (false) the keyboard focus.
    std::function<void(TKesIEAddress* Sender, bool entered)> OnFocus;

    // 1 while the next new address the tab reaches is to be listed.
    int HelpContext = 0;
    QString LastChosen() const { return lastChosen_; }

    // The settings key of the list ("Software\Selvane\Kestrova\TypedURLs\1001").
    QString KeyPath() const;
    void LoadList(platform::SettingsStore& store);
    void SaveList(platform::SettingsStore& store);
    void SetAddressText(const QString& text);
    QStringList Entries() const;

    // Records an address the tab reached (the recording rule); true when
    // the list changed (it is saved a moment later, and at the latest by
    // SaveList at close).
    bool Record(const QString& address, platform::SettingsStore* store);

    // Addresses shown in any tab during this run (for completion).
    static void AddVisited(const QString& address);
    static QStringList Visited();
    // The icon drawn for an address: a folder or file icon for a local path,
    // a page icon otherwise.
    static QIcon AddressIcon(const QString& text);

    void showPopup() override;
    void hidePopup() override;

protected:
    bool eventFilter(QObject* o, QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    bool PopupKey(QKeyEvent* k);
    bool EditKey(QKeyEvent* k);
    void Choose(const QString& text);
    void UpdateIcon();
    void UpdateCompletion(const QString& text);
    void SetEntryIcons();

    int imageIndex_ = -1;
    QString lastChosen_;
    QAction* icon_ = nullptr;
    QCompleter* completer_ = nullptr;
    QStringListModel* completionModel_ = nullptr;
    bool mouseChoice_ = false, mouseCtrl_ = false;
    bool focused_ = false;
    bool choosing_ = false;
    QTimer* saveTimer_ = nullptr;
    platform::SettingsStore* saveStore_ = nullptr;
};

}  // namespace kv::browser
