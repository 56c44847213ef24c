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
#include <QPointer>

#include "app/pane.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QStatusBar;
class QTabWidget;
class QToolButton;
class QWebEngineDownloadRequest;
class QNetworkInformation;

namespace kv::browser {

class TKesWB;
class TFindBar;

class TBrowserPane : public app::TPane {
    Q_OBJECT
public:
    TBrowserPane(app::TPaneHost& host, QWidget* parent);
    ~TBrowserPane() override;

    // Tab 1..10 becomes the current page.
    void SelectTab(int number);
    int CurrentTab() const;
    // Opens an address in tab 1 (the window's open requests).
    void Navigate(const QString& address);
    // The address last asked for, or the one tab 1 shows.
    QString ShownAddress() const;

    // Makes the profile and the ten views (once; after the window shows).
    void CreateBrowsers();
    bool BrowsersCreated() const { return created_; }
    // Tab browser 1..10; null before CreateBrowsers or when the engine
    // cannot run here.
    TKesWB* Webbrowser(int number) const;
    TKesWB* CurrentBrowser() const;
    TFindBar* FindBar(int number) const;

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

private:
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
};

}  // namespace kv::browser
