// Panes of the main window and what they may ask of it.
//
// A pane is a frame that builds its own controls, tool bars and pop-up
// menus, keeps the object names the language table and the tests find
// them by, and offers its commands to the window's menus by the menu
// items' object names. The window composes the panes in its splitters,
// owns their life cycle and the menu bar, and routes:
//
//   menu item triggered      -> RunCommand(name, checked) of the pane that
//                               lists the name in Commands()
//   pane's commandsChanged   -> the window enables (and ticks) those items
//                               from CommandEnabled / CommandChecked
//   language loaded/switched -> the window applies the tags to everything
//                               it owns, then each pane's LanguageChanged
//   busy mode entered/left   -> each pane's BusyChanged
//   Abort                    -> each pane's Cancel
//
// A pane never looks up the window's controls by name and never includes
// the window's header: it talks to the window through TPaneHost only.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QStringList>

class QStatusBar;
class QToolButton;
class QMenu;
class QVBoxLayout;

namespace kv::platform {
class SettingsStore;
}

namespace kv::app {

class LanguageTable;

inline constexpr const char* kProgramTitle = "Kestrova";

// The services of the main window that panes use.
class TPaneHost {
public:
    virtual ~TPaneHost() = default;
    virtual const LanguageTable& Lang() const = 0;
    virtual int frmmainlangindex() const = 0;
    virtual platform::SettingsStore& Settings() = 0;
    virtual QString ProgramFolder() const = 0;
    virtual QString TempFolder() const = 0;
    // Busy mode; the "1" pair only writes the "Busy" marker.
    virtual void ApplicationBusy() = 0;
    virtual void ApplicationWaiting() = 0;
    virtual void ApplicationBusy1() = 0;
    virtual void ApplicationWaiting1() = 0;
    // The make-visible rule a command calls before it runs.
    virtual void NezetMeghatarozas(int type, int kind) = 0;
    // Shows a file the program wrote (a report) in the browser pane.
    virtual void ShowDocument(const QString& path) {}
    // The self-extractor language: 0 Hungarian, 1 English.
    virtual int SfxLanguageIndex() const { return 1; }
};

class TPane : public QFrame {
    Q_OBJECT
public:
    TPane(TPaneHost& host, const char* objectName, QWidget* parent);

    // Object names of the window's menu items this pane serves.
    virtual QStringList Commands() const { return {}; }
    virtual bool CommandEnabled(const QString& name) const { return false; }
    virtual bool CommandChecked(const QString& name) const { return false; }
    virtual void RunCommand(const QString& name, bool checked) {}

    // After the window applied the table's tags: texts the tags do not reach.
    virtual void LanguageChanged() {}
    virtual void BusyChanged(bool busy) {}
    // The running operation is to stop (Abort, Ctrl+F7, closing the window).
    virtual void Cancel() {}

signals:
    // Some command's enabled or ticked state may have changed.
    void commandsChanged();

protected:
    TPaneHost& host_;
    QVBoxLayout* Box() const;
};

// A status bar one line high whatever room its pane has.
QStatusBar* NewStatusBar(QWidget* parent, const char* name);

// A status panel whose text is cut with an ellipsis where the bar ends,
// instead of asking the window to be as wide as the text. The whole text
// stays the panel's text and its hint.
class TStatusPanel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
};

// A list's view-style button: a tool button that drops down the four-item
// menu (large icons, small icons, list, details; tags 125..128). The
// chosen item becomes the menu's default; the hint is message 134 + style.
class TViewStyleButton : public QObject {
    Q_OBJECT
public:
    TViewStyleButton(QWidget* toolBar, const char* buttonName, const char* menuName, const char* const itemNames[4]);
    QToolButton* Button() const { return button_; }
    QMenu* Menu() const { return menu_; }
    int Style() const { return style_; }
    // Marks the style chosen; the list's own look is its pane's business.
    void SetStyle(int style, const LanguageTable& lang);
    void LanguageChanged(const LanguageTable& lang);

signals:
    void chosen(int style);

private:
    QToolButton* button_;
    QMenu* menu_;
    int style_ = 3;
};

}  // namespace kv::app
