// The tab logic of the browser pane: navigation, the tab events, stop,
// refresh, reset, automatic refresh, site icons and the page scan.
#include "browser/browser_tabs.h"

#include <QPixmap>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QStyle>
#include <QToolBar>
#include <QWebEngineScript>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>

#include "app/language.h"
#include "browser/address_bar.h"
#include "browser/browser_pane.h"
#include "browser/findbar.h"
#include "browser/keswb.h"
#include "net/httpget.h"
#include "platform/settings_store.h"

namespace kv::browser {

// ---------------------------------------------------------------- rules

int ProgressPercent(int progress, int maximum) {
    if (progress <= 0 || maximum <= 0) return 0;
    return static_cast<int>(qBound(qint64(0), (qint64(progress) - 1) * 100 / maximum, qint64(99)));
}

QString ShortCaption(const QString& text) { return text.size() > 70 ? text.left(70) + "..." : text; }

QString TabCaption(int tab, const QString& title) {
    if (title.trimmed().isEmpty() || title.compare("about:blank", Qt::CaseInsensitive) == 0)
        return QString::number(tab) + ".";
    return ShortCaption(title);
}

int NextAnimationFrame(int index) {
    if (index <= kAnimFirst - 1 || index == kAnimLast) return kAnimFirst;
    if (index >= kAnimFirst && index < kAnimLast) return index + 1;
    return index;  // a site icon stays
}

QString IconAddress(const QUrl& page) {
    const QString scheme = page.scheme().toLower();
    if ((scheme != "http" && scheme != "https") || page.host().isEmpty()) return QString();
    QUrl icon;
    icon.setScheme(scheme);
    icon.setHost(page.host());
    icon.setPort(page.port());
    icon.setPath("/favicon.ico");
    return icon.toString();
}

QString FeedKind(const QString& rootName, const QString& text) {
    const QString root = rootName.toLower();
    if (root == "rss") return "rss";
    if (root == "rdf:rdf") return "rdf";
    if (root == "feed") return "atom";
    const QString low = text.toLower();
    const QString lead = QString(low).remove(QRegularExpression("^\\s+"));
    auto kind = [](const QString& t) { return t.startsWith("<rss") ? QString("rss") : QString("rdf"); };
    if (lead.startsWith("<?xml version")) {
        if (lead.contains("<rss")) return "rss";
        if (lead.contains("<rdf:rdf")) return "rdf";
    }
    if (low.mid(2).startsWith("<rss") || low.mid(2).startsWith("<rdf:rdf")) return kind(low.mid(2));
    return QString();
}

// ---------------------------------------------------------------- helpers

namespace {

// A frame of the loading animation: a quarter arc turned by step quarters.
QIcon AnimationFrame(int step) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(150, 150, 150), 2));
    p.drawEllipse(QRectF(2, 2, 12, 12));
    p.setPen(QPen(QColor(30, 110, 210), 2.5));
    p.drawArc(QRectF(2, 2, 12, 12), (90 - step * 90) * 16, -120 * 16);
    return QIcon(pm);
}

}  // namespace

int TBrowserPane::TabOf(const TKesWB* wb) const {
    for (int n = 1; n <= 10; ++n)
        if (wb_[n - 1] == wb) return n;
    // Any other browser counts as the current tab.
    const int c = CurrentTab();
    return c >= 1 && c <= 10 ? c : 0;
}

TKesIEAddress* TBrowserPane::IEAddress(int number) const {
    return number >= 1 && number <= 10 ? bars_[number - 1] : nullptr;
}

QIcon TBrowserPane::Image(int slot) const { return slot >= 0 && slot < images_.size() ? images_[slot] : QIcon(); }

TKesWB* TBrowserPane::Browser(int number) {
    if (number < 1 || number > 10) return nullptr;
    if (!wb_[number - 1]) MakeBrowser(number);
    return wb_[number - 1];
}

TKesWB* TBrowserPane::MakeBrowser(int n) {
    if (!created_ || !EngineAvailable() || closing_) return nullptr;
    QWidget* page = pageControl1_->widget(n - 1);
    auto* wb = new TKesWB(page);
    wb->setObjectName(QString("Webbrowser%1").arg(n));
    wb->Tag = 1000 + n;
    wb->setProperty("Tag", 1000 + n);
    // The stored value, then the set as a re-created browser takes it.
    wb->SetDownloadOptionValue(static_cast<quint32>(dlctl_[n - 1]));
    wb->SetDownloadOptions(wb->DownloadOptions());
    wb->SetUserAgent(app::kProgramTitle);
    wb->ScriptError = !javaChecked_;
    auto* box = static_cast<QVBoxLayout*>(page->layout());
    if (placeholder_[n - 1]->isVisibleTo(page) || box->indexOf(placeholder_[n - 1]) >= 0) {
        box->replaceWidget(placeholder_[n - 1], wb);
        placeholder_[n - 1]->hide();
    } else {
        box->insertWidget(1, wb, 1);
    }
    find_[n - 1]->Attach(wb);
    wb_[n - 1] = wb;
    WireBrowser(wb, n);
    WireTabEvents(wb, n);
    wb->Page();
    wb->show();
    return wb;
}

// A tab without an icon keeps an empty one of the same size: a strip whose
// height changed with every icon resized the page under it, and the engine
// laid out and drew the whole page again, twice a load.
static QIcon NoIcon() {
    static const QIcon none = [] {
        QPixmap blank(16, 16);
        blank.fill(Qt::transparent);
        return QIcon(blank);
    }();
    return none;
}

void TBrowserPane::ShowTabIcon(int n) {
    // The tab strip is laid out again for every new icon: only a change
    // (at most one animation frame in 100 ms) is shown.
    TTabState& t = tabs_[n - 1];
    const bool frame = t.iconIndex >= kAnimFirst && t.iconIndex <= kAnimLast;
    if (t.shownIcon == t.iconIndex && t.iconIndex < kSiteIconBase) return;
    if (frame && t.shownIcon >= kAnimFirst && t.shownIcon <= kAnimLast && t.iconClock.isValid() &&
        t.iconClock.elapsed() < 100)
        return;
    t.iconClock.start();
    t.shownIcon = t.iconIndex;
    pageControl1_->setTabIcon(n - 1, t.iconIndex >= 0 ? Image(t.iconIndex) : NoIcon());
}

void TBrowserPane::ShowGauge() {
    const int n = CurrentTab();
    if (!gauge_) return;
    if (n < 1 || n > 10) {
        gauge_->hide();
        return;
    }
    const TTabState& t = tabs_[n - 1];
    gauge_->setValue(t.highestProgress);
    gauge_->setVisible(t.loading);
}

bool TBrowserPane::OtherTabHasPage(int n) const {
    for (int i = 1; i <= 10; ++i)
        if (i != n && tabs_[i - 1].flags[kFlagPage]) return true;
    return false;
}

// ---------------------------------------------------------------- events

void TBrowserPane::WireTabEvents(TKesWB* wb, int n) {
    TTabState* t = &tabs_[n - 1];
    TKesIEAddress* bar = bars_[n - 1];
    auto inFront = [this] { return window()->isActiveWindow(); };
    auto sameAddress = [](TKesWB* w, const QUrl& url) {
        return w->LocationURL1().compare(DisplayAddress(url.toString()), Qt::CaseInsensitive) == 0;
    };
    auto firstUpdate = [t](TKesWB* w) {
        if (!w->HasDocument()) return;
        for (int f = 1; f <= 6; ++f) t->flags[f] = true;
    };

    wb->OnBeforeNavigate2 = [this, t, bar, n](TKesWB* w, const QUrl& url, bool top, bool&) {
        t->highestProgress = 0;
        if (w->Click == 2) w->LastURL.clear();
        const QString address = url.toString();
        if (address.startsWith("res://", Qt::CaseInsensitive)) RecordAddress(n, w->LocationURL1());
        const QString low = address.toLower();
        t->loading = !low.startsWith("mailto") && !low.startsWith("javascript");
        if (top) {
            if (w->OldDownLoadOptions()) {
                w->SetDownloadOptions(w->OldDownLoadOptions());
                w->SetOldDownLoadOptions(0);
            }
            if (t->loading) {
                t->iconIndex = -1;
                t->helpContext = -1;
                bar->SetImageIndex(-1);
                ShowTabIcon(n);
                RecordAddress(n, address);
            }
        }
        if (n == CurrentTab()) ShowGauge();
    };
    wb->OnDownloadBegin = [this, t, n, firstUpdate](TKesWB* w) {
        if (!net::WorkOffline()) t->loading = true;
        // The engine's first command update comes with its first load.
        firstUpdate(w);
        if (n == CurrentTab()) ShowGauge();
        menuesbutton();
    };
    wb->OnDownloadComplete = [this, t, n](TKesWB*) {
        t->loading = false;
        if (n == CurrentTab()) {
            ShowGauge();
            SetZoomMenu();
        }
        IconBeolvas(n);
    };
    wb->OnProgressChange = [this, t, n](TKesWB*, int progress, int maximum) {
        t->highestProgress = qMax(t->highestProgress, ProgressPercent(progress, maximum));
        if (n == CurrentTab()) ShowGauge();
        if (t->loading && !net::WorkOffline()) {
            t->iconIndex = NextAnimationFrame(t->iconIndex);
            ShowTabIcon(n);
        }
    };
    wb->OnNavigateComplete2 = [this, t, n, inFront, sameAddress, firstUpdate](TKesWB* w, const QUrl& url) {
        navigationCompleted_ = true;
        if (sameAddress(w, url)) {
            t->loading = true;
            RecordAddress(n, url.toString());
        }
        firstUpdate(w);
        if (n == CurrentTab() && inFront()) w->ActivateUI();
        IconBeolvas(n);
        menuesbutton();
    };
    wb->OnDocumentComplete = [this, t, n, inFront, sameAddress, firstUpdate](TKesWB* w, const QUrl& url, bool) {
        firstUpdate(w);
        t->loading = w->Loading();
        menuesbutton();
        PageScan(n);
        if (sameAddress(w, url)) {
            RecordAddress(n, url.toString());
            if (n == CurrentTab() && inFront()) w->ActivateUI();
        }
        IconBeolvas(n);
        if (n == CurrentTab()) {
            ShowGauge();
            SetZoomMenu();
        }
    };
    wb->OnTitleChange = [this, n](TKesWB* w, const QString& title) {
        // A page without a title gets its address as the engine's title:
        // that is no title.
        const QUrl u = w->url();
        const bool none = title == u.toString() || title == u.toString(QUrl::RemoveScheme).mid(2) ||
                          title == u.toString(QUrl::RemoveScheme | QUrl::RemoveQuery | QUrl::RemoveFragment).mid(2);
        const QString caption = TabCaption(n, none ? QString() : title);
        if (pageControl1_->tabText(n - 1) != caption) pageControl1_->setTabText(n - 1, caption);
        pageControl1_->setTabToolTip(n - 1, none ? QString() : title);
    };
    wb->OnCommandStateChange = [this, t](TKesWB*, int command, bool enabled) {
        if (command == 2) t->canGoBack = enabled;
        if (command == 1) t->canGoForward = enabled;
        menuesbutton();
    };
    wb->OnRefresh = [t](TKesWB*, int, bool&) {
        t->loading = true;
        t->rescanAfterRefresh = true;
    };
    wb->OnUnload = [this, t, n](TKesWB*) {
        t->loading = false;
        if (t->rescanAfterRefresh) {
            t->rescanAfterRefresh = false;
            PageScan(n);
        }
    };
    wb->OnNewWindow2 = [this](TKesWB* source) { return NewWindowFor(source); };
}

TKesWB* TBrowserPane::NewWindowFor(TKesWB* source) {
    // Until the new-window policy is there: a window the user opens from a
    // page goes to the next tab, made current; others are not opened.
    if (!source->NewWindowUserInitiated || deciding_) {
        source->NewWindowRefused = true;
        return nullptr;
    }
    const int from = TabOf(source);
    const int target = from % 10 + 1;
    deciding_ = true;
    SelectTab(target);
    if (wb_[target - 1]) ResetTab(target);
    TKesWB* wb = Browser(target);
    deciding_ = false;
    if (!wb) {
        source->NewWindowRefused = true;
        return nullptr;
    }
    wb->Reset = 1;
    tabs_[target - 1].opener = from;
    return wb;
}

// ---------------------------------------------------------------- navigation

void TBrowserPane::NavigateCurrent(const QString& address) {
    if (address.trimmed().isEmpty()) return;
    int n = CurrentTab();
    if (n < 1 || n > 10) {
        SelectTab(1);
        n = 1;
    }
    if (!created_) {
        pending_ = address;
        return;
    }
    tabs_[n - 1].loading = false;
    if (TKesWB* wb = Browser(n)) WBNav(wb, address.trimmed());
    else if (!EngineAvailable()) placeholder_[n - 1]->setText(address);
}

void TBrowserPane::WBNav(TKesWB* wb, const QString& address) {
    if (!wb || address.isEmpty()) return;
    const int n = TabOf(wb);
    if (n >= 1) {
        tabs_[n - 1].opener = 0;
        for (TTabState& t : tabs_)
            if (t.opener == n) t.opener = 0;
    }
    wb->LastURL.clear();
    wb->Click = 0;
    if (wb->Reset == 1 && n >= 1 && wb == wb_[n - 1]) {
        ResetTab(n);
        wb = Browser(n);
        if (!wb) return;
    }
    wb->Navigate(address);
}

// ---------------------------------------------------------------- reset

void TBrowserPane::ResetTab(int n) {
    if (n < 1 || n > 10) {
        // The pop-up sink (-1), the banner strip (-2, which stays hidden) and
        // the catcher (-3) have no views of their own in this window.
        return;
    }
    const bool wasDeciding = deciding_;
    deciding_ = true;
    TTabState& t = tabs_[n - 1];
    t.loading = false;
    t.rescanAfterRefresh = false;
    TKesWB* old = wb_[n - 1];
    quint32 options = DownloadSetFromValue(static_cast<quint32>(dlctl_[n - 1]));
    int zoom = 100;
    if (old) {
        options = old->OldDownLoadOptions() ? old->OldDownLoadOptions() : old->DownloadOptions();
        zoom = old->ZoomBody() * old->Reset;
        if (zoom == 0) zoom = 100;
    }
    t.iconIndex = -1;
    t.helpContext = -1;
    bars_[n - 1]->SetImageIndex(-1);
    ShowTabIcon(n);
    if (old) {
        // The old view goes quietly: its events no longer reach the tab.
        old->OnBeforeNavigate2 = nullptr;
        old->OnNavigateComplete2 = nullptr;
        old->OnDocumentComplete = nullptr;
        old->OnTitleChange = nullptr;
        old->OnStatusTextChange = nullptr;
        old->OnProgressChange = nullptr;
        old->OnCommandStateChange = nullptr;
        old->OnDownloadBegin = old->OnDownloadComplete = nullptr;
        old->OnRefresh = nullptr;
        old->OnUnload = nullptr;
        old->OnNewWindow2 = nullptr;
        old->StopLoading();
        old->hide();
        static_cast<QVBoxLayout*>(pageControl1_->widget(n - 1)->layout())->removeWidget(old);
        wb_[n - 1] = nullptr;
        old->deleteLater();
    }
    TKesWB* wb = created_ ? MakeBrowser(n) : nullptr;
    pageControl1_->setTabText(n - 1, QString::number(n) + ".");
    pageControl1_->setTabToolTip(n - 1, QString());
    bars_[n - 1]->clearEditText();
    if (n == CurrentTab()) bars_[n - 1]->setFocus();
    if (wb) {
        wb->SetZoomBody(zoom);
        wb->SetDownloadOptions(options);
        wb->SetOldDownLoadOptions(0);
        wb->SetUserInterfaceOptions(wb->UserInterfaceOptions() | NO3DBORDER);
    }
    for (TTabState& other : tabs_)
        if (other.opener == n) other.opener = 0;
    if (t.opener >= 1 && t.opener <= 10) SelectTab(t.opener);
    t.opener = 0;
    for (bool& f : t.flags) f = false;
    t.canGoBack = t.canGoForward = false;
    menuesbutton();
    deciding_ = wasDeciding;
}

void TBrowserPane::ResetPage(int n) {
    if (n == 0) n = tabHelpContext_ ? tabHelpContext_ : CurrentTab();
    tabHelpContext_ = 0;
    if (n < 1 || n > 10) return;  // the feed page's browser comes with the feed reader
    if (n != CurrentTab()) tabs_[n - 1].opener = 0;
    TKesWB* wb = wb_[n - 1];
    if (!wb) return;  // never made: blank already
    wb->StopLoading();
    wb->Reset = 0;
    wb->setToolTip("about:blank");
    wb->Navigate("about:blank");
}

void TBrowserPane::ResetAllPages() {
    StopAll();
    for (int code : {-1, -2, -3}) ResetTab(code);
    for (int n = 1; n <= 10; ++n) {
        tabs_[n - 1].opener = 0;
        if (TKesWB* wb = wb_[n - 1]) {
            wb->Reset = 0;
            wb->setToolTip("about:blank");
            wb->Navigate("about:blank");
        }
    }
    pending_.clear();
}

void TBrowserPane::ResetPageAndRefresh() {
    const int n = CurrentTab();
    if (n < 1 || n > 10) return;
    deciding_ = true;
    navigationCompleted_ = false;
    const QString address = wb_[n - 1] ? wb_[n - 1]->LocationURL1() : QString();
    tabs_[n - 1].opener = 0;
    ResetTab(n);
    if (TKesWB* wb = Browser(n); wb && !address.isEmpty()) wb->Navigate(address);
    navigationCompleted_ = true;
    deciding_ = false;
}

// ---------------------------------------------------------------- stop, refresh

// A stopped page is taken as it stands: its icon, its address in the
// list, the feed scan.
void TBrowserPane::StopTab(int n) {
    TKesWB* wb = wb_[n - 1];
    if (!wb || !tabs_[n - 1].flags[kFlagPage]) return;
    wb->StopLoading();
    IconBeolvas(n);
    RecordAddress(n, wb->LocationURL1());
    PageScan(n);
}

void TBrowserPane::Stop() {
    const int n = CurrentTab();
    if (n < 1 || n > 10) return;
    tabs_[n - 1].loading = false;
    StopTab(n);
    ShowGauge();
    menuesbutton();
}

void TBrowserPane::StopAll() {
    for (int n = 1; n <= 10; ++n) {
        if (!wb_[n - 1] || !tabs_[n - 1].flags[kFlagPage]) continue;
        tabs_[n - 1].loading = false;
        StopTab(n);
    }
    ShowGauge();
    menuesbutton();
}

void TBrowserPane::Refresh() {
    const int n = CurrentTab();
    if (n < 1 || n > 10) return;
    TKesWB* wb = wb_[n - 1];
    if (!wb) return;
    if (wb->Reset == 1) {
        ResetPageAndRefresh();
        return;
    }
    tabs_[n - 1].loading = false;
    if (tabs_[n - 1].flags[kFlagPage]) {
        RecordAddress(n, wb->LocationURL1());
        wb->LastURL.clear();
        wb->Refresh();
        wb->ActivateUI();
    }
}

void TBrowserPane::RefreshAll() {
    for (TTabState& t : tabs_) t.opener = 0;
    for (int n = 1; n <= 10; ++n) {
        TKesWB* wb = wb_[n - 1];
        if (!wb || !tabs_[n - 1].flags[kFlagPage]) continue;
        tabs_[n - 1].loading = false;
        RecordAddress(n, wb->LocationURL1());
        wb->Refresh();
    }
}

// ---------------------------------------------------------------- auto refresh

void TBrowserPane::SetAutoRefresh(int ms) {
    const int n = CurrentTab();
    if (n < 1 || n > 10) return;
    TTabState& t = tabs_[n - 1];
    t.autoRefresh->setInterval(ms);
    if (ms > 0) t.autoRefresh->start();
    else t.autoRefresh->stop();
    t.autoRefreshAddress = wb_[n - 1] ? wb_[n - 1]->LocationURL1() : QString();
    emit commandsChanged();
}

int TBrowserPane::AutoRefreshInterval(int tab) const {
    if (tab < 1 || tab > 10) return 0;
    const QTimer* timer = tabs_[tab - 1].autoRefresh;
    return timer->isActive() ? timer->interval() : 0;
}

void TBrowserPane::AutoRefreshMenuOpened() {
    const int n = CurrentTab();
    if (n < 1 || n > 10) return;
    TTabState& t = tabs_[n - 1];
    const QString shown = wb_[n - 1] ? wb_[n - 1]->LocationURL1() : QString();
    if (shown != t.autoRefreshAddress) {
        t.autoRefresh->stop();
        t.autoRefresh->setInterval(0);
    }
    emit commandsChanged();
}

void TBrowserPane::AutoRefreshTick(int n) {
    if (n < 1 || n > 10) return;
    if (host_.Settings().Read("Busy") == "Busy") return;
    TTabState& t = tabs_[n - 1];
    TKesWB* wb = wb_[n - 1];
    if (!wb || wb->LocationURL1() != t.autoRefreshAddress) {
        t.autoRefresh->stop();
        t.autoRefresh->setInterval(0);
        emit commandsChanged();
        return;
    }
    if (!wb->Loading()) wb->Refresh();
}

// ---------------------------------------------------------------- open

void TBrowserPane::WBOpen() {
    QDialog dlg(window());
    dlg.setObjectName("OpenAddressDialog");
    dlg.setWindowTitle(app::kProgramTitle);
    auto* box = new QVBoxLayout(&dlg);
    box->addWidget(new QLabel(host_.Lang().Msg(39).remove(QChar(0x2026)).remove("..."), &dlg));
    auto* row = new QHBoxLayout;
    auto* edit = new QLineEdit(&dlg);
    edit->setObjectName("OpenAddress");
    edit->setMinimumWidth(360);
    auto* browse = new QPushButton(QStringLiteral("…"), &dlg);
    browse->setObjectName("OpenBrowse");
    browse->setToolTip("Choose a file");
    row->addWidget(edit, 1);
    row->addWidget(browse);
    box->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
    box->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
    connect(browse, &QPushButton::clicked, &dlg, [&dlg, edit] {
        QFileDialog files(&dlg, QString());
        files.setObjectName("OpenFileDialog");
        files.setOption(QFileDialog::DontUseNativeDialog);
        files.setFileMode(QFileDialog::ExistingFile);
        files.setNameFilters({"Web pages (*.htm *.html *.xhtml *.mht *.mhtml *.xml *.txt)", "All files (*)"});
        if (files.exec() == QDialog::Accepted && !files.selectedFiles().isEmpty())
            edit->setText(QUrl::fromLocalFile(files.selectedFiles().first()).toString());
    });
    if (dlg.exec() != QDialog::Accepted) return;
    const QString text = edit->text().trimmed();
    if (text.isEmpty()) return;
    const int n = CurrentTab();
    if (TKesIEAddress* bar = IEAddress(n)) bar->HelpContext = 1;  // chosen by the user: listed
    NavigateCurrent(text);
}

// ---------------------------------------------------------------- buttons

void TBrowserPane::menuesbutton() {
    const int n = CurrentTab();
    const bool tabPage = n >= 1 && n <= 10;
    static const TTabState kNone;
    const TTabState& t = tabPage ? tabs_[n - 1] : kNone;
    const TKesWB* wb = tabPage ? wb_[n - 1] : nullptr;
    auto set = [this](const char* name, bool on) {
        if (auto* b = findChild<QToolButton*>(name)) b->setEnabled(on);
    };
    set("BackBtn", t.canGoBack);
    set("ForwardBtn", t.canGoForward);
    // Stop is there while the page loads.
    set("StopBtn", wb && wb->Loading());
    const bool pageIndex10 = pageControl1_->currentIndex() == 10;
    set("RefreshBtn", t.flags[kFlagPage] && !pageIndex10);
    set("ToolButton17", tabPage);
    const bool r1 = t.flags[kFlagPage];
    const bool r2 = OtherTabHasPage(tabPage ? n : 0) || r1;
    set("ToolButton30", (r1 || r2) && !pageIndex10);
    set("TextSizeBtn", tabPage && wb);
    toolButton22_->setEnabled(tabPage && wb);
    if (resetMenu_) {
        if (QAction* a = resetMenu_->findChild<QAction*>("R1")) a->setEnabled(r1);
        if (QAction* a = resetMenu_->findChild<QAction*>("R2")) a->setEnabled(r2);
    }
    // The window's items follow only when something they show changed.
    QString state = QString::number(n) + (wb ? "w" : "-") + (r2 ? "a" : "-") + BrowserVersion;
    for (int f = 1; f <= 6; ++f) state += t.flags[f] ? '1' : '0';
    if (state == lastCommandState_) return;
    lastCommandState_ = state;
    emit commandsChanged();
}

// ---------------------------------------------------------------- address lists

void TBrowserPane::RecordAddress(int n, const QString& address) {
    TKesIEAddress* bar = IEAddress(n);
    if (!bar) return;
    bar->Record(address, listsLoaded_ ? &host_.Settings() : nullptr);
}

void TBrowserPane::LoadAddressLists() {
    if (listsLoaded_) return;
    listsLoaded_ = true;
    for (TKesIEAddress* bar : bars_) {
        bar->Store = &host_.Settings();
        bar->LoadList(host_.Settings());
    }
}

void TBrowserPane::SaveAddressLists() {
    if (!listsLoaded_) return;
    for (TKesIEAddress* bar : bars_) bar->SaveList(host_.Settings());
}

// ---------------------------------------------------------------- site icons

void TBrowserPane::IconBeolvas(int n) {
    if (closing_ || n < 1 || n > 10) return;
    TKesWB* wb = wb_[n - 1];
    if (!wb) return;
    TTabState& t = tabs_[n - 1];
    TKesIEAddress* bar = bars_[n - 1];
    const QUrl raw = wb->url();
    const QString rawText = raw.toString();
    if (rawText.isEmpty() || rawText == "about:blank") {
        t.helpContext = -1;
        bar->SetImageIndex(-1);
        return;
    }
    const QString file = QDir(host_.TempFolder()).filePath(QString("favicon%1.ico").arg(n));
    const int slot = kSiteIconBase + n;
    // The icon keeps the page's scheme and port.
    const QString iconAddress = IconAddress(raw);
    if (iconAddress.isEmpty()) {
        wb->FavIcon.clear();
        QFile::remove(file);
    } else if (iconAddress != wb->FavIcon) {
        wb->FavIcon = iconAddress;
        QFile::remove(file);
        t.helpContext = -1;
        bar->SetImageIndex(-1);
        net::THTTPGet*& get = iconGet_[n - 1];
        if (!get) {
            get = new net::THTTPGet(this);
            get->setObjectName(QString("IconGet%1").arg(n));
            get->UseCache = true;
            get->BinaryData = false;
            get->StallTimeout = 20;
            get->ConnectTimeout = 15;
            // The download's end shows the icon, or the address's own when
            // there is none.
            auto done = [this, n] {
                net::THTTPGet* g = iconGet_[n - 1];
                if (g->property("pending").toBool()) {
                    // A transfer cut short for a newer icon: that one now.
                    g->setProperty("pending", false);
                    g->GetFile();
                    return;
                }
                if (tabs_[n - 1].helpContext == -1) IconBeolvas(n);
            };
            get->OnDoneFile = [done](net::THTTPGet*, const QString&, qint64) { done(); };
            get->OnError = [done](net::THTTPGet*) { done(); };
        }
        QDir().mkpath(host_.TempFolder());
        get->URL = iconAddress;
        get->FileName = file;
        if (get->Busy()) {
            get->setProperty("pending", true);
            get->Abort();
        } else {
            get->GetFile();
        }
        return;
    }
    // The icon is still on its way: its end runs this again.
    if (!iconAddress.isEmpty() && iconGet_[n - 1] && iconGet_[n - 1]->Busy() && t.helpContext == -1) return;
    if (!wb->FavIcon.isEmpty() && wb->FavIcon == iconAddress && QFile::exists(file)) {
        QImageReader reader(file);
        const QImage image = reader.read();
        if (!image.isNull()) {
            images_[slot] = QIcon(QPixmap::fromImage(
                image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
            t.helpContext = slot;
            t.iconIndex = slot;
            bar->SetImageIndex(slot);
            ShowTabIcon(n);
            return;
        }
        // Not an icon: it goes, and the address's own icon stands in.
        QFile::remove(file);
    }
    images_[slot] = TKesIEAddress::AddressIcon(wb->LocationURL1());
    t.helpContext = slot;
    t.iconIndex = slot;
    bar->SetImageIndex(-1);
    ShowTabIcon(n);
}

// ---------------------------------------------------------------- page scan

void TBrowserPane::PageScan(int n) {
    if (closing_ || n < 1 || n > 10) return;
    TKesWB* wb = wb_[n - 1];
    if (!wb || !wb->HasDocument()) return;
    const QString raw = wb->url().toString();
    if (!raw.startsWith("http") || raw == wb->LastURL) return;
    wb->rss = 0;
    QPointer<TKesWB> view(wb);
    QPointer<TBrowserPane> self(this);
    // The engine shows XML as a tree and keeps the document itself as the
    // first element of its source holder.
    static const QString kScript = QStringLiteral(
        "(function(){var s=document.getElementById('webkit-xml-viewer-source-xml');"
        "var r=s&&s.firstElementChild?s.firstElementChild.tagName:'';"
        "var b=document.body;return [r,b?b.innerText.substring(0,1024):'',b?b.innerHTML.length:0];})()");
    wb->page()->runJavaScript(kScript, QWebEngineScript::ApplicationWorld, [view, self, raw](const QVariant& v) {
        if (!view || !self || self->closing_) return;
        const QVariantList r = v.toList();
        if (r.size() < 3 || view->url().toString() != raw) return;
        view->LastURL = raw;
        if (r[2].toInt() == 0 && r[0].toString().isEmpty()) return;
        if (FeedKind(r[0].toString(), r[1].toString()).isEmpty()) return;
        view->rss = 1;
        emit self->feedFound(raw);
        if (self->OnFeedFound) self->OnFeedFound(raw);
    });
}

// ---------------------------------------------------------------- menus, keys

void TBrowserPane::BuildResetMenus() {
    images_.resize(kSiteIconBase + 11);
    for (int i = kAnimFirst; i <= kAnimLast; ++i) images_[i] = AnimationFrame(i - kAnimFirst);

    auto* tb = findChild<QToolBar*>("ToolBar2");
    auto* b30 = new QToolButton(tb);
    b30->setObjectName("ToolButton30");
    b30->setProperty("Tag", 73);
    b30->setIcon(style()->standardIcon(QStyle::SP_DialogResetButton));
    b30->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b30->setPopupMode(QToolButton::InstantPopup);
    b30->setEnabled(false);
    resetMenu_ = new QMenu(b30);
    resetMenu_->setObjectName("PopupMenu30");
    for (int n = 1; n <= 10; ++n) {
        QAction* a = resetMenu_->addAction(QString::number(n) + ".");
        a->setObjectName(QString("rp%1").arg(n));
        connect(a, &QAction::triggered, this, [this, n] { ResetPage(n); });
    }
    resetMenu_->addSeparator();
    QAction* r1 = resetMenu_->addAction(QString());
    r1->setObjectName("R1");
    r1->setProperty("Tag", 73);
    connect(r1, &QAction::triggered, this, [this] { ResetPage(CurrentTab()); });
    QAction* r2 = resetMenu_->addAction(QString());
    r2->setObjectName("R2");
    r2->setProperty("Tag", 74);
    connect(r2, &QAction::triggered, this, &TBrowserPane::ResetAllPages);
    connect(resetMenu_, &QMenu::aboutToShow, this, [this] {
        for (int n = 1; n <= 10; ++n) {
            QAction* a = resetMenu_->findChild<QAction*>(QString("rp%1").arg(n));
            a->setText(ShortCaption(QString::number(n) + ". " +
                                    (wb_[n - 1] ? wb_[n - 1]->LocationURL1() : QString())).trimmed());
            a->setIcon(tabs_[n - 1].helpContext >= 0 ? Image(tabs_[n - 1].helpContext) : QIcon());
            a->setEnabled(wb_[n - 1] != nullptr);
        }
    });
    b30->setMenu(resetMenu_);
    // After the refresh button.
    QAction* before = nullptr;
    const QList<QAction*> acts = tb->actions();
    for (int i = 0; i + 1 < acts.size(); ++i)
        if (tb->widgetForAction(acts[i]) == findChild<QToolButton*>("RefreshBtn")) before = acts[i + 1];
    if (before) tb->insertWidget(before, b30);
    else tb->addWidget(b30);

    // The tab strip's menu.
    tabMenu_ = new QMenu(pageControl1_);
    tabMenu_->setObjectName("PageControl1Popup");
    QAction* rp = tabMenu_->addAction(QString());
    rp->setObjectName("Resetpage");
    rp->setProperty("Tag", 73);
    connect(rp, &QAction::triggered, this, [this] { ResetPage(0); });
    QAction* ra = tabMenu_->addAction(QString());
    ra->setObjectName("Resetallpages");
    ra->setProperty("Tag", 74);
    connect(ra, &QAction::triggered, this, &TBrowserPane::ResetAllPages);
    pageControl1_->tabBar()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(pageControl1_->tabBar(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { TabStripContextMenu(pos); });

    gauge_ = new QProgressBar(statusBar14_);
    gauge_->setObjectName("bsSkinGauge1");
    gauge_->setRange(0, 100);
    gauge_->setMaximumWidth(120);
    gauge_->setMaximumHeight(14);
    gauge_->setTextVisible(false);
    gauge_->hide();
    statusBar14_->addPermanentWidget(gauge_);

    for (int n = 1; n <= 10; ++n) {
        auto* timer = new QTimer(this);
        timer->setObjectName(QString("Timer%1").arg(100 + n));
        tabs_[n - 1].autoRefresh = timer;
        connect(timer, &QTimer::timeout, this, [this, n] { AutoRefreshTick(n); });
    }
}

void TBrowserPane::TabStripContextMenu(const QPoint& pos, bool exec) {
    const int index = pageControl1_->tabBar()->tabAt(pos);
    tabHelpContext_ = index >= 0 && index <= 9 ? index + 1 : 0;
    if (!exec) return;
    const bool rpOn = tabHelpContext_ && wb_[tabHelpContext_ - 1];
    tabMenu_->findChild<QAction*>("Resetpage")->setEnabled(rpOn || !tabHelpContext_);
    tabMenu_->exec(pageControl1_->tabBar()->mapToGlobal(pos));
    tabHelpContext_ = 0;
}

QVector<QPair<QKeySequence, QString>> TBrowserPane::HotKeys() const {
    return {{QKeySequence(Qt::CTRL | Qt::Key_F6), "StopCurrent1"},
            {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F6), "StopAll1"},
            {QKeySequence(Qt::CTRL | Qt::Key_F5), "RefreshCurrent1"},
            {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F5), "RefreshAll1"},
            {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F4), "R1"},
            {QKeySequence(Qt::CTRL | Qt::ALT | Qt::SHIFT | Qt::Key_F4), "R2"},
            {QKeySequence(Qt::CTRL | Qt::Key_L), "FocusAddress"},
            {QKeySequence(Qt::ALT | Qt::Key_D), "FocusAddress"}};
}

}  // namespace kv::browser
