// The main window TfrmMain: start-up, heartbeat and hand-over, busy mode,
// layouts, menus and shutdown. The archive, file and browser panes are
// placeholders here; the Parts that build them override the hooks below.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QStringList>
#include <memory>

#include "app/language.h"
#include "app/layouts.h"

class QAction;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QStatusBar;
class QTabWidget;
class QTimer;
class QToolBar;
class QToolButton;
class QTreeView;

namespace kv::platform {
class SettingsStore;
}
namespace kv::workspace {
class TArchivePane;
}

namespace kv::app {

class TfrmMain : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kTitle = "Kestrova";
    static constexpr const char* kVersionDate = "2005.11.15.";

    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Runs the start-up sequence with the program's arguments (without the
    // program name) and shows the window. False when the program must end
    // (the language file is missing).
    bool FormCreate(const QStringList& args);

    // Busy mode. The "1" pair only writes the "Busy" marker.
    void ApplicationBusy();
    void ApplicationWaiting();
    void ApplicationBusy1();
    void ApplicationWaiting1();
    bool IsBusy() const { return busy_; }

    // Layout selection and the make-visible rule of the commands.
    void ApplyLayoutCmd(Layout l);
    void NezetMeghatarozas(int type, int kind);
    PaneTree Panes() const { return tree_; }

    // Language.
    bool Nyelvvaltas();
    int frmmainlangindex() const { return langIndex_; }
    const LanguageTable& Lang() const { return lang_; }
    void SetLanguage(int index);  // the language menu's handler

    // Skins.
    QString CurrentSkin() const { return skin_; }
    bool ApplySkin(const QString& name);

    platform::SettingsStore& Settings() { return *settings_; }
    workspace::TArchivePane* ArchivePane() const { return pane_; }
    QAction* Action(const QString& objectName) const { return actions_.value(objectName); }
    QMenu* TopMenu(const QString& objectName) const;
    QList<QMenu*> TopMenus() const { return topMenus_; }
    bool StartupComplete() const { return startupComplete_; }
    QString ProgramFolder() const { return programFolder_; }
    QString TempFolder() const { return tempFolder_; }
    QString DataFolder() const { return dataFolder_; }
    QString PendingOpenRequest() const { return pendingOpen_; }
    int ViewStyle(int list) const { return viewStyle_[list]; }  // 0 ZipListView1, 1 ZipListView11, 2 ZipFileView1

    // An open request that names no existing file: a file path (to report as
    // missing) rather than a web address?
    static bool LooksLikeFilePath(const QString& text);

    // Timers' handlers (public so tests can drive them).
    void Timer1Timer();
    void Timer2Timer();
    void pbxLedClick();
    void dw0Click(int value);
    void SetViewStyle(int list, int style);
    void About3Click();
    void Felsznvlaszts1Click();
    void About1Click();

signals:
    // The cancel request of the running archive operation.
    void cancelRequested();
    // Emitted when an open request routes an archive to the archive pane.
    void archiveOpenRequested(const QString& path);
    void addressOpenRequested(const QString& address);

protected:
    // Hooks that the archive, file and browser panes fill.
    virtual bool IsListableArchive(const QString& path) const;
    virtual void OpenArchive(const QString& path);
    virtual void OpenAddress(const QString& address);
    virtual void KvfOpen(const QString& path);
    virtual void SelectInArchiveSideList(const QString& path);

    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    void BuildPanes();
    void BuildMenus();
    void BuildHotKeys();
    QAction* Act(QMenu* m, const char* name, int tag, bool enabled = false);
    QMenu* Sub(QMenu* m, const char* name, int tag, bool enabled = true);
    QMenu* Top(const char* barName, const char* menuName, int tag);
    void ChooseLanguages();
    void UpdateSfxCaption();
    void SetColumnHeaders();
    void FormShow();
    void HideSplash();
    // Keeps the window's size within the available screen and places it
    // centred with its title bar on screen.
    void FitToScreen();
    void FormClose();
    void FormDestroy();
    void RestoreSettings();
    void Relayout();
    void TidyStatusBar(QStatusBar* bar);
    void Trace(const QString& what) const;

    std::unique_ptr<platform::SettingsStore> settings_;
    LanguageTable lang_;
    int langIndex_ = 0;
    int sfxLangIndex_ = 1;
    QString programFolder_, tempFolder_, dataFolder_;
    QString skin_;
    QString path1_, path2_;
    int viewStyle_[3] = {3, 3, 3};
    int dlctl_[10] = {112, 112, 112, 112, 112, 112, 112, 112, 112, 112};
    double lastUpdate_ = 0;
    QStringList memo7_;
    QString pendingOpen_;
    bool closing_ = false;
    bool startupComplete_ = false;
    bool busy_ = false;
    bool destroyed_ = false;
    bool reportStartup_ = false;

    PaneTree tree_;
    PTSplitter* s5_ = nullptr;
    QListWidget* zipListView1_ = nullptr;
    QListWidget* zipListView11_ = nullptr;
    QTreeView* zipFileView1_ = nullptr;
    workspace::TArchivePane* pane_ = nullptr;
    QTabWidget* pageControl1_ = nullptr;
    QLineEdit* edit4_ = nullptr;
    QStatusBar* statusBar1_ = nullptr;
    QLabel* statusBar1Simple_ = nullptr;
    QStatusBar* statusBar2_ = nullptr;
    QStatusBar* statusBar3_ = nullptr;
    QStatusBar* statusBar14_ = nullptr;
    QLabel* browserPlaceholder_ = nullptr;
    QToolButton* viewButtons_[3] = {};
    QMenu* viewMenus_[3] = {};
    QTimer* timer1_ = nullptr;
    QTimer* timer2_ = nullptr;
    QHash<QString, QAction*> actions_;
    QList<QMenu*> topMenus_;
    QAction* megszakts1_ = nullptr;
    QMenu* defaultView_ = nullptr;
};

}  // namespace kv::app
