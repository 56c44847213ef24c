// The tab model of the browser pane: what the window keeps per tab 1..10
// (the browsers carry LastURL, Click, Reset, ZoomBody and FavIcon), and the
// rules the tab events follow that need no view to be worked out.
//
// TBrowserPane's tab logic (browser_tabs.cpp) runs the navigation routine,
// the tab events, stop / refresh / reset and their all-tabs forms, automatic
// refresh, site icons and the page scan on this state.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QUrl>

class QTimer;

namespace kv::browser {

// The six page-command flags.
enum PageFlag : int {
    kFlagSaveFind = 1,     // save as, find
    kFlagPrintPreview = 2,
    kFlagProperties = 3,
    kFlagPage = 4,         // refresh, stop, source, reset
    kFlagZoom = 5,         // text size, zoom
    kFlagPrint = 6,        // print, page setup
};

// Slots of the browser image list: the loading animation and the site icons
// of tabs 1..10 (68 + n).
inline constexpr int kAnimFirst = 39, kAnimLast = 42, kSiteIconBase = 68;

struct TTabState {
    bool loading = false;
    bool canGoBack = false, canGoForward = false;
    bool flags[7] = {};    // 1..6 used
    int highestProgress = 0;
    bool rescanAfterRefresh = false;
    int opener = 0;        // tab 1..10 whose page opened a window into this tab
    QString autoRefreshAddress;
    QTimer* autoRefresh = nullptr;  // Timer101..Timer110; interval 0 = off
    int helpContext = -1;  // 68 + n while the tab shows an icon, else -1
    int iconIndex = -1;    // the tab's icon: a site icon slot or an animation frame
    int shownIcon = -2;    // what the tab strip shows now
    QElapsedTimer iconClock;
};

// The progress a tab shows for an engine progress (progress - 1) * 100 /
// maximum within 0..99; 0 unless both are positive.
int ProgressPercent(int progress, int maximum);
// The tab caption for a page title: the tab number and "." for an empty
// title or "about:blank", else the title cut to 70 characters and "...".
QString TabCaption(int tab, const QString& title);
// A caption or menu text from an address or title (70 characters + "...").
QString ShortCaption(const QString& text);
// The next frame of the loading animation.
int NextAnimationFrame(int index);
// Where a page's site icon is fetched: its scheme, host and port with
// "/favicon.ico"; empty for an address that is not http or https.
QString IconAddress(const QUrl& page);
// The kind of feed a page shown as XML is, from the name of the document's
// root as the engine's XML viewer keeps it (and, failing that, from the
// page's text): "rss" (RSS 0.9x / 2.0), "rdf" (RSS 1.0), "atom", or empty.
QString FeedKind(const QString& rootName, const QString& text);

}  // namespace kv::browser
