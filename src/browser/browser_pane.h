// The browser pane: tool bar, side panel, the page tabs PageControl1 (tabs
// 1..10 with their address boxes, the RSS page, the hidden catcher page) and
// the status bar StatusBar14.
//
// Each tab 1..10 holds a TKesWB (Webbrowser1..10, Tag 1000 + n, user-agent
// token "Kestrova") and a find bar. The views are made after the window is
// shown (CreateBrowsers), so that the engine's start does not hold the
// window back; an address asked for before then is opened once they exist.
// Tab 1 takes the window's open requests.
//
// The pane serves the window's browser commands on the current tab: the
// download options menu of ToolButton17, the script-error switch "Java",
// text size (MenuZoom, PopupMenu9), page zoom (ZoomBody, PopupMenu18 of
// ToolButton22), Work offline ("kapcs", kept as "WorkOffline"), the eight
// page commands, the tab browsers' keys and context-menu rule, and page
// downloads (a save box, progress and cancel in StatusBar14; a download that
// does not complete leaves no file).
#pragma once

#include <QHash>
#include <QIcon>
#include <QKeySequence>
#include <QPointer>
#include <QVector>
#include <functional>

#include "app/pane.h"
#include "browser/browser_tabs.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QStatusBar;
class QTabWidget;
class QToolButton;
class QWebEngineDownloadRequest;
class QNetworkInformation;
class QProgressBar;
class QTimer;

namespace kv::net {
class THTTPGet;
}

namespace kv::browser {

class TKesWB;
class TFindBar;
class TKesIEAddress;

class TBrowserPane : public app::TPane {
    Q_OBJECT
public:
    TBrowserPane(app::TPaneHost& host, QWidget* parent);
    ~TBrowserPane() override;

    // Tab 1..10 becomes the current page.
    void SelectTab(int number);
    int CurrentTab() const;
    // Opens an address from outside the browser (the window, the file
    // lists) in the current tab (tab 1 while the RSS page is in front).
    void Navigate(const QString& address);
    // The address last asked for from outside.
    QString ShownAddress() const;

    // Starts the engine (once; after the window shows): the profile and the
    // browser of the tab in front. The other tabs get theirs when they are
    // first shown or navigated.
    void CreateBrowsers();
    bool BrowsersCreated() const { return created_; }
    // Tab browser 1..10 if it was made; null before, or when the engine
    // cannot run here.
    TKesWB* Webbrowser(int number) const;
    // Tab browser 1..10, made now if it was not yet.
    TKesWB* Browser(int number);
    TKesWB* CurrentBrowser() const;
    TFindBar* FindBar(int number) const;
    TKesIEAddress* IEAddress(int number) const;
    QTabWidget* PageControl1() const { return pageControl1_; }
    const TTabState& Tab(int number) const { return tabs_[qBound(1, number, 10) - 1]; }

    // ---- tabs and navigation (browser_tabs.cpp)
    // The navigation routine: the current tab goes to the address ("URLs").
    void NavigateCurrent(const QString& address);
    // Navigates a tab browser (re-made first when it holds a page's window).
    void WBNav(TKesWB* wb, const QString& address);
    // Re-creates tab n's browser (the special browsers -1, -2, -3 have no
    // view here and only keep their rules).
    void ResetTab(int n);
    void Stop();
    void StopAll();
    void Refresh();
    void RefreshAll();
    // Blanks tab n (0: the right-clicked tab, else the current one).
    void ResetPage(int n = 0);
    void ResetAllPages();
    void ResetPageAndRefresh();
    // Automatic refresh of the current tab every ms milliseconds (0: off).
    void SetAutoRefresh(int ms);
    int AutoRefreshInterval(int tab) const;
    // The auto-refresh menu opens: a tab showing another page stops.
    void AutoRefreshMenuOpened();
    // One tick of tab n's timer (public so tests drive it).
    void AutoRefreshTick(int n);
    // Open: an address or a local file for the current tab.
    void WBOpen();
    // Enables the browser's buttons and items for the current tab.
    void menuesbutton();
    // Records an address tab n reached into its address list.
    void RecordAddress(int n, const QString& address);
    // The tab's site icon (IconBeolvas).
    void IconBeolvas(int n);
    // Looks whether tab n shows a news feed as XML.
    void PageScan(int n);
    // Stops tab n's page and takes it as it stands.
    void StopTab(int n);
    // The icon in slot i of the browser image list (null when empty).
    QIcon Image(int slot) const;
    // The reset menu of ToolButton30 and the tab strip's menu.
    QMenu* ResetMenu() const { return resetMenu_; }
    QMenu* TabStripMenu() const { return tabMenu_; }
    // Right click on the tab strip at pos (tab bar coordinates): the tab
    // under the mouse is what the reset commands of the menu act on.
    void TabStripContextMenu(const QPoint& pos, bool exec = true);
    // The window's hot keys of the browser, as command names RunCommand takes.
    QVector<QPair<QKeySequence, QString>> HotKeys() const;
    // Address lists: loaded once the settings are there, saved at close.
    void LoadAddressLists();
    void SaveAddressLists();
    // The engine's version as the print-preview rule compares it (text).
    QString BrowserVersion;
    // A tab showed a news feed as XML (the feed reader's hook).
    std::function<void(const QString& address)> OnFeedFound;

    // Start: the stored "dlctl_N" values; exit: the values to store.
    void RestoreDownloadOptions(const int values[10]);
    void StoreDownloadOptions(int values[10]);
    // Work offline (start-up reads "WorkOffline").
    void SetWorkOffline(bool offline);
    bool WorkOffline() const;
    // The caption's connection message (686..689), 0 when none is known.
    int ConnectionMessage() const;
    // The window closes: page dialogs are answered unseen, loads stop.
    void Closing();

    QStringList Commands() const override;
    bool CommandEnabled(const QString& name) const override;
    bool CommandChecked(const QString& name) const override;
    void RunCommand(const QString& name, bool checked) override;
    void LanguageChanged() override;

    // The window's accelerators inside a tab page; true when handled.
    bool TranslateAccelerator(TKesWB* wb, int key, Qt::KeyboardModifiers mods);
    // The tab browsers' context-menu rule (banner markers).
    bool ShowContextMenu(TKesWB* wb, const QPoint& pos);
    // Download options menu, text size and page zoom (public for tests).
    QMenu* DownloadOptionsMenu() const { return dlMenu_; }
    QMenu* PageZoomMenu() const { return zoomPopup_; }
    QMenu* TextSizeMenu() const { return textPopup_; }
    void DownloadOptionClicked();
    void SetTextSizeLevel(int level);
    void SetPageZoom(int percent);
    void SetZoomMenu();
    // The page download under way, if any.
    QWebEngineDownloadRequest* CurrentDownload() const;

signals:
    // The skin button was pressed: the window's skin chooser.
    void skinChooserRequested();
    // A tab showed a news feed as XML.
    void feedFound(const QString& address);

private:
    TKesWB* MakeBrowser(int n);
    void WireTabEvents(TKesWB* wb, int n);
    void WireAddressBar(TKesIEAddress* bar, int n);
    void BuildResetMenus();
    void ShowTabIcon(int n);
    void ShowGauge();
    bool OtherTabHasPage(int n) const;
    int TabOf(const TKesWB* wb) const;
    TKesWB* NewWindowFor(TKesWB* source);
    void WireBrowser(TKesWB* wb, int n);
    void HandleDownload(QWebEngineDownloadRequest* d);
    void UpdateButtons();
    void ApplyDownloadSet(TKesWB* wb, quint32 set);

    QTabWidget* pageControl1_ = nullptr;
    QStatusBar* statusBar14_ = nullptr;
    QLabel* downloadLabel_ = nullptr;
    QToolButton* downloadCancel_ = nullptr;
    QPointer<QWebEngineDownloadRequest> download_;
    QToolButton* toolButton22_ = nullptr;
    QMenu* dlMenu_ = nullptr;
    QMenu* zoomPopup_ = nullptr;
    QMenu* textPopup_ = nullptr;
    QHash<QString, QAction*> dl_;  // the download options items by name
    TKesWB* wb_[10] = {};
    TFindBar* find_[10] = {};
    QLabel* placeholder_[10] = {};
    int dlctl_[10] = {112, 112, 112, 112, 112, 112, 112, 112, 112, 112};
    bool created_ = false;
    bool javaChecked_ = true;
    QString pending_;
    QString shown_;
    QNetworkInformation* netInfo_ = nullptr;
    TTabState tabs_[10];
    TKesIEAddress* bars_[10] = {};
    net::THTTPGet* iconGet_[10] = {};
    QVector<QIcon> images_;  // ImageList2
    QMenu* resetMenu_ = nullptr;
    QMenu* tabMenu_ = nullptr;
    QProgressBar* gauge_ = nullptr;
    int tabHelpContext_ = 0;  // the right-clicked tab, 0 when none
    bool deciding_ = false, navigationCompleted_ = false;
    bool listsLoaded_ = false;
    bool closing_ = false;
    QString lastCommandState_;
};

}  // namespace kv::browser
