// The main window TfrmMain: start-up, heartbeat and hand-over, busy mode,
// layouts, the menu bar and shutdown. It composes the panes (two file panes,
// the archive pane, the browser pane; see app/pane.h) in its splitters and
// routes its menu items, busy mode, language switches and Abort to them.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QStringList>
#include <functional>
#include <memory>

#include "app/language.h"
#include "app/layouts.h"
#include "app/pane.h"

class QAction;
class QMenu;
class QTimer;

namespace kv::platform {
class SettingsStore;
}
namespace kv::platform {
class TRegArchive;
}
namespace kv::workspace {
class TArchivePane;
class TFilePane;
class TLastArchive;
class TfrmErrorMsgs;
}

namespace kv::browser {
class TBrowserPane;
}

namespace kv::app {

using browser::TBrowserPane;

class TfrmMain : public QMainWindow, public TPaneHost {
    Q_OBJECT
public:
    static constexpr const char* kTitle = kProgramTitle;
    static constexpr const char* kVersionDate = "2005.11.15.";

    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    // Runs the start-up sequence with the program's arguments (without the
    // program name) and shows the window. False when the program must end
    // (the language file is missing).
    bool FormCreate(const QStringList& args);

    // Busy mode. The "1" pair only writes the "Busy" marker.
    void ApplicationBusy() override;
    void ApplicationWaiting() override;
    void ApplicationBusy1() override;
    void ApplicationWaiting1() override;
    bool IsBusy() const { return busy_; }

    // Layout selection and the make-visible rule of the commands.
    void ApplyLayoutCmd(Layout l);
    void NezetMeghatarozas(int type, int kind) override;
    void ShowDocument(const QString& path) override;
    int SfxLanguageIndex() const override { return sfxLangIndex_; }
    PaneTree Panes() const { return tree_; }

    // Language.
    bool Nyelvvaltas();
    int frmmainlangindex() const override { return langIndex_; }
    const LanguageTable& Lang() const override { return lang_; }
    void SetLanguage(int index);  // the language menu's handler

    // Skins.
    QString CurrentSkin() const { return skin_; }
    bool ApplySkin(const QString& name);

    platform::SettingsStore& Settings() override { return *settings_; }
    workspace::TArchivePane* ArchivePane() const { return pane_; }
    workspace::TFilePane* ArchiveSideFilePane() const { return archiveSide_; }
    workspace::TFilePane* FileSideFilePane() const { return fileSide_; }
    TBrowserPane* BrowserPane() const { return browser_; }
    QAction* Action(const QString& objectName) const { return actions_.value(objectName); }
    QMenu* TopMenu(const QString& objectName) const;
    QList<QMenu*> TopMenus() const { return topMenus_; }
    bool StartupComplete() const { return startupComplete_; }
    QString ProgramFolder() const override { return programFolder_; }
    QString TempFolder() const override { return tempFolder_; }
    QString DataFolder() const { return dataFolder_; }
    QString PendingOpenRequest() const { return pendingOpen_; }
    int ViewStyle(int list) const;  // 0 ZipListView1, 1 ZipListView11, 2 ZipFileView1

    // An open request that names no existing file: a file path (to report as
    // missing) rather than a web address?
    static bool LooksLikeFilePath(const QString& text);

    // Timers' handlers (public so tests can drive them).
    void Timer1Timer();
    void Timer2Timer();
    void pbxLedClick();
    void dw0Click(int value);
    void SetViewStyle(int list, int style);
    // Rebuilds the panes' filter menus from the edition's "filter.txt".
    void SzuroMenuBeallit();
    void About3Click();
    void Felsznvlaszts1Click();
    void About1Click();

    // Recent lists, associations, the error window (mainwindow_lists.cpp).
    // LastArchive(1..6); 0 is the extract dialog's list's key owner.
    workspace::TLastArchive* LastArchive(int n) const;
    void LastArchiveClick(int n, const QString& path);
    platform::TRegArchive& RegArchive1() const { return *regArchive1_; }
    void ArcdefaultClick();
    // The question; true when the user said yes. Tests replace it.
    std::function<bool(const QString& text)> AskAssociation;
    bool RegArchive1Association(const QString& appName);
    workspace::TfrmErrorMsgs* ErrorMsgs() const { return errorMsgs_; }
    void mnuErrorMessages1Click();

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

private:
    void BuildPanes();
    void BuildMenus();
    void BuildHotKeys();
    // Menu items to the panes' commands, and the window's options to the panes.
    void RoutePanes();
    void UpdatePaneCommands(TPane* pane);
    QAction* Act(QMenu* m, const char* name, int tag, bool enabled = false);
    QMenu* Sub(QMenu* m, const char* name, int tag, bool enabled = true);
    QMenu* Top(const char* barName, const char* menuName, int tag);
    void ChooseLanguages();
    void UpdateSfxCaption();
    void FormShow();
    void HideSplash();
    // Keeps the window's size within the available screen and places it
    // centred with its title bar on screen.
    void FitToScreen();
    void FormClose();
    void FormDestroy();
    void RestoreSettings();
    void Relayout();
    void Trace(const QString& what) const;
    void BuildLists();
    void RefreshRecentMenus();
    void CheckAssociationAtStart();

    std::unique_ptr<platform::SettingsStore> settings_;
    LanguageTable lang_;
    int langIndex_ = 0;
    int sfxLangIndex_ = 1;
    QString programFolder_, tempFolder_, dataFolder_;
    QString skin_;
    QString path1_, path2_;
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
    workspace::TFilePane* archiveSide_ = nullptr;
    workspace::TArchivePane* pane_ = nullptr;
    workspace::TFilePane* fileSide_ = nullptr;
    TBrowserPane* browser_ = nullptr;
    QList<TPane*> panes_;
    QTimer* timer1_ = nullptr;
    QTimer* timer2_ = nullptr;
    QHash<QString, QAction*> actions_;
    QList<QMenu*> topMenus_;
    QAction* megszakts1_ = nullptr;
    QMenu* defaultView_ = nullptr;
    workspace::TLastArchive* lastArchive_[6] = {};
    std::unique_ptr<platform::TRegArchive> regArchive1_;
    workspace::TfrmErrorMsgs* errorMsgs_ = nullptr;
};

}  // namespace kv::app
