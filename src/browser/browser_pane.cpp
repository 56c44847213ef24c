#include "browser/browser_pane.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QSettings>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QNetworkInformation>
#include <QStatusBar>
#include <QShortcut>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <memory>

#include "app/language.h"
#include "app/layouts.h"
#include "browser/address_bar.h"
#include "browser/findbar.h"
#include "browser/internet_options.h"
#include "browser/keswb.h"
#include "net/httpget.h"
#include "platform/settings_store.h"

namespace kv::browser {

namespace {

constexpr int kZoomPercents[] = {10, 25, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 200, 400};
const QStringList kPageCommands = {"MenuFind",      "Code",          "MenuSaveAs",    "MenuPrint",
                                   "MenuPrintPreview", "MenuPageSetup", "MenuProperties"};
// The tab commands of the window's Internet menu and the hot keys.
const QStringList kTabCommands = {"Megnyits1", "StopCurrent1", "StopAll1",      "RefreshCurrent1",  "RefreshAll1",
                                  "R1",        "R2",           "Reset1",        "ClearAddress1",    "ClearAllAddress1"};
// Auto refresh: the items and their intervals (their help-context numbers).
const struct {
    const char* name;
    int ms;
} kAutoRefresh[] = {{"None1", 0}, {"N1perc1", 60000}, {"N5perc1", 300000}, {"N10perc1", 600000}, {"N30perc1", 1800000}};

// The hidden catcher page is the last tab. The toolkit then judges the
// overflow by that hidden tab and leaves the right scroll arrow disabled
// while visible tabs lie beyond the bar; the arrow is set from the last
// visible tab instead.
class TPageTabBar : public QTabBar {
public:
    using QTabBar::QTabBar;

protected:
    void paintEvent(QPaintEvent* e) override {
        QToolButton* left = findChild<QToolButton*>("ScrollLeftButton");
        QToolButton* right = findChild<QToolButton*>("ScrollRightButton");
        if (left && right && right->isVisible()) {
            int end = 0;
            for (int i = 0; i < count(); ++i)
                if (isTabVisible(i)) end = qMax(end, tabRect(i).right());
            const int room = qMin(left->geometry().left(), right->geometry().left());
            const bool more = end >= room;
            if (right->isEnabled() != more) right->setEnabled(more);
        }
        QTabBar::paintEvent(e);
    }
};

class TPageControl : public QTabWidget {
public:
    explicit TPageControl(QWidget* parent) : QTabWidget(parent) { setTabBar(new TPageTabBar(this)); }
};

QString Size(qint64 bytes) { return QLocale().formattedDataSize(qMax<qint64>(0, bytes)); }

}  // namespace

TBrowserPane::TBrowserPane(app::TPaneHost& host, QWidget* parent) : TPane(host, "BrowserPane", parent) {
    auto* tb = new QToolBar(this);
    tb->setObjectName("ToolBar2");
    tb->setIconSize(QSize(16, 16));
    static const struct { const char* name; int tag; QStyle::StandardPixmap icon; } kButtons[] = {
        {"BackBtn", 171, QStyle::SP_ArrowBack},          {"ForwardBtn", 172, QStyle::SP_ArrowForward},
        {"StopBtn", 173, QStyle::SP_BrowserStop},        {"RefreshBtn", 174, QStyle::SP_BrowserReload},
        {"ToolButton11", 175, QStyle::SP_DirHomeIcon},   {"ToolButton13", 176, QStyle::SP_FileDialogContentsView},
        {"ToolButton12", 177, QStyle::SP_DirLinkIcon},   {"HistoryBtn", 178, QStyle::SP_FileDialogListView}};
    for (const auto& b : kButtons) {
        auto* btn = new QToolButton(tb);
        btn->setIcon(style()->standardIcon(b.icon));
        btn->setToolButtonStyle(Qt::ToolButtonIconOnly);
        btn->setObjectName(b.name);
        btn->setProperty("Tag", b.tag);
        btn->setEnabled(false);
        tb->addWidget(btn);
    }
    // Back and forward are navigations the user starts: the tab is not
    // loading until the engine says so.
    auto act = [this](const char* name, void (QWebEngineView::*fn)()) {
        connect(findChild<QToolButton*>(name), &QToolButton::clicked, this, [this, fn] {
            const int n = CurrentTab();
            if (n >= 1 && n <= 10) tabs_[n - 1].loading = false;
            if (TKesWB* wb = CurrentBrowser()) (wb->*fn)();
        });
    };
    act("BackBtn", &QWebEngineView::back);
    act("ForwardBtn", &QWebEngineView::forward);
    connect(findChild<QToolButton*>("StopBtn"), &QToolButton::clicked, this, &TBrowserPane::Stop);
    connect(findChild<QToolButton*>("RefreshBtn"), &QToolButton::clicked, this, &TBrowserPane::Refresh);

    // The download options and the (hidden) mail items: ToolButton17.
    auto* b17 = new QToolButton(tb);
    b17->setObjectName("ToolButton17");
    b17->setText("Posta");
    b17->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    b17->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b17->setPopupMode(QToolButton::InstantPopup);
    dlMenu_ = new QMenu(b17);
    dlMenu_->setObjectName("PopupMenu17");
    static const struct { const char* name; int tag; } kDl[] = {
        {"DLIMAGE", 770}, {"VIDEOS", 771},   {"BGSOUNDS", 772}, {"RUNACTIVEXCTLS", 773}, {"DLACTIVEXCTLS", 774},
        {"NO_SCRIPTS", 775}, {"NO_JAVA", 776}, {"AllPage", 777}, {"SaveDL", 778}};
    for (const auto& d : kDl) {
        if (QByteArray(d.name) == "AllPage") dlMenu_->addSeparator();
        QAction* a = dlMenu_->addAction(QString());
        a->setObjectName(d.name);
        a->setProperty("Tag", d.tag);
        a->setCheckable(true);
        dl_.insert(d.name, a);
        if (QByteArray(d.name) != "SaveDL")
            connect(a, &QAction::triggered, this, &TBrowserPane::DownloadOptionClicked);
    }
    dl_["AllPage"]->setChecked(true);
    dl_["SaveDL"]->setChecked(true);
    for (const char* mail : {"SendLink", "SendPage"}) {
        QAction* a = dlMenu_->addAction(QString());
        a->setObjectName(mail);
        a->setVisible(false);
    }
    connect(dlMenu_, &QMenu::aboutToShow, this, [this] {
        TKesWB* wb = CurrentBrowser();
        const int n = CurrentTab();
        const quint32 set = !wb ? quint32(n >= 1 && n <= 10 ? DownloadSetFromValue(dlctl_[n - 1]) : 0x70)
                            : wb->OldDownLoadOptions() ? wb->OldDownLoadOptions()
                                                       : wb->DownloadOptions();
        dl_["DLIMAGE"]->setChecked(!(set & DLCTL_DLIMAGES));
        dl_["VIDEOS"]->setChecked(!(set & DLCTL_VIDEOS));
        dl_["BGSOUNDS"]->setChecked(!(set & DLCTL_BGSOUNDS));
        dl_["NO_SCRIPTS"]->setChecked(set & DLCTL_NO_SCRIPTS);
        dl_["NO_JAVA"]->setChecked(set & DLCTL_NO_JAVA);
        dl_["RUNACTIVEXCTLS"]->setChecked(set & DLCTL_NO_RUNACTIVEXCTLS);
        dl_["DLACTIVEXCTLS"]->setChecked(set & DLCTL_NO_DLACTIVEXCTLS);
    });
    b17->setMenu(dlMenu_);
    tb->addWidget(b17);

    // Text size: PopupMenu9, twin of the window's MenuZoom.
    auto* textBtn = new QToolButton(tb);
    textBtn->setObjectName("TextSizeBtn");
    textBtn->setProperty("Tag", 43);
    textBtn->setIcon(style()->standardIcon(QStyle::SP_FileDialogInfoView));
    textBtn->setToolButtonStyle(Qt::ToolButtonIconOnly);
    textBtn->setPopupMode(QToolButton::InstantPopup);
    textPopup_ = new QMenu(textBtn);
    textPopup_->setObjectName("PopupMenu9");
    auto* textGroup = new QActionGroup(textPopup_);
    for (int level = 4; level >= 0; --level) {
        QAction* a = textPopup_->addAction(QString());
        a->setObjectName(QString("Zoom1%1").arg(level));
        a->setProperty("Tag", 48 - level);
        a->setCheckable(true);
        a->setData(level);
        textGroup->addAction(a);
        connect(a, &QAction::triggered, this, [this, level] { SetTextSizeLevel(level); });
    }
    textBtn->setMenu(textPopup_);
    tb->addWidget(textBtn);

    // Page zoom: ToolButton22 with PopupMenu18.
    toolButton22_ = new QToolButton(tb);
    toolButton22_->setObjectName("ToolButton22");
    toolButton22_->setText("100%");
    toolButton22_->setPopupMode(QToolButton::InstantPopup);
    zoomPopup_ = new QMenu(toolButton22_);
    zoomPopup_->setObjectName("PopupMenu18");
    auto* zoomGroup = new QActionGroup(zoomPopup_);
    for (int p : kZoomPercents) {
        QAction* a = zoomPopup_->addAction(QString("%1%").arg(p));
        a->setObjectName(QString("PopupZoom%1").arg(p));
        a->setCheckable(true);
        a->setChecked(p == 100);
        a->setData(p);  // its "help context"
        zoomGroup->addAction(a);
        connect(a, &QAction::triggered, this, [this, p] { SetPageZoom(p); });
    }
    connect(zoomPopup_, &QMenu::aboutToShow, this, [this] {
        const TKesWB* wb = CurrentBrowser();
        const int z = wb ? (wb->ZoomBody() ? wb->ZoomBody() : 100) : 100;
        for (QAction* a : zoomPopup_->actions()) a->setChecked(a->data().toInt() == z);
    });
    toolButton22_->setMenu(zoomPopup_);
    tb->addWidget(toolButton22_);

    auto* skinBtn = new QToolButton(tb);
    skinBtn->setObjectName("SkinBtn");
    skinBtn->setIcon(style()->standardIcon(QStyle::SP_DesktopIcon));
    skinBtn->setToolButtonStyle(Qt::ToolButtonIconOnly);
    skinBtn->setProperty("Tag", 183);
    connect(skinBtn, &QToolButton::clicked, this, &TBrowserPane::skinChooserRequested);
    tb->addWidget(skinBtn);
    Box()->addWidget(tb);

    auto* s4 = new app::PTSplitter(Qt::Horizontal, this);
    s4->setObjectName("PTSplitter4");
    auto* side = new QFrame(s4);
    side->setObjectName("SidePanel");
    s4->addWidget(side);
    pageControl1_ = new TPageControl(s4);
    pageControl1_->setObjectName("PageControl1");
    pageControl1_->setDocumentMode(true);
    pageControl1_->setUsesScrollButtons(true);
    // The skins draw the tabs; the platform's base line under them would
    // show as a light line through the gaps on a dark skin.
    pageControl1_->tabBar()->setDrawBase(false);
    for (int n = 1; n <= 12; ++n) {
        auto* page = new QWidget;
        page->setObjectName(QString("TabSheet%1").arg(n));
        auto* pv = new QVBoxLayout(page);
        pv->setContentsMargins(0, 0, 0, 0);
        pv->setSpacing(0);
        if (n <= 10) {
            auto* addr = new TKesIEAddress(page);
            addr->setObjectName(QString("IEAddress%1").arg(n));
            addr->Tag = 1000 + n;
            addr->setProperty("Tag", 1000 + n);
            bars_[n - 1] = addr;
            WireAddressBar(addr, n);
            pv->addWidget(addr);
            auto* note = new QLabel(page);
            note->setObjectName(QString("Placeholder%1").arg(n));
            note->setAlignment(Qt::AlignCenter);
            note->setWordWrap(true);
            placeholder_[n - 1] = note;
            pv->addWidget(note, 1);
            find_[n - 1] = new TFindBar(page);
            pv->addWidget(find_[n - 1]);
        } else {
            auto* wb = new QLabel(page);
            wb->setObjectName(n == 11 ? "WebbrowserRSS" : "WebbrowserCatcher");
            pv->addWidget(wb, 1);
        }
        pageControl1_->addTab(page, n <= 10 ? QString::number(n) + "." : (n == 11 ? QString("RSS") : QString()));
    }
    pageControl1_->setTabVisible(11, false);
    // The hidden catcher page still has a name for screen readers.
    pageControl1_->tabBar()->setAccessibleTabName(11, "Webbrowser catcher");
    connect(pageControl1_->tabBar(), &QTabBar::tabBarClicked, this, [this](int index) {
        // Before a change: only the tab being left keeps how its last
        // navigation was started.
        if (index == pageControl1_->currentIndex()) return;
        for (int i = 0; i < 10; ++i)
            if (wb_[i] && i != pageControl1_->currentIndex()) wb_[i]->Click = 0;
    });
    connect(pageControl1_, &QTabWidget::currentChanged, this, [this] {
        const int n = CurrentTab();
        TKesWB* wb = n >= 1 && n <= 10 ? Browser(n) : nullptr;
        SetZoomMenu();
        menuesbutton();
        ShowGauge();
        if (n >= 1 && n <= 10 && (!wb || !wb->HasDocument() || wb->url().toString() == "about:blank")) {
            if (isVisible()) bars_[n - 1]->setFocus();
        } else if (wb && window()->isActiveWindow()) {
            wb->ActivateUI();
        }
    });
    s4->addWidget(pageControl1_);
    s4->setSizes({0, 1});
    s4->SetBarWidth(0);
    Box()->addWidget(s4, 1);
    statusBar14_ = app::NewStatusBar(this, "StatusBar14");
    downloadLabel_ = new QLabel(statusBar14_);
    downloadLabel_->setObjectName("DownloadStatus");
    downloadCancel_ = new QToolButton(statusBar14_);
    downloadCancel_->setObjectName("DownloadCancel");
    downloadCancel_->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    downloadCancel_->setToolTip("Cancel the download");
    downloadCancel_->setAccessibleName("Cancel the download");
    downloadCancel_->hide();
    statusBar14_->addPermanentWidget(downloadLabel_);
    statusBar14_->addPermanentWidget(downloadCancel_);
    connect(downloadCancel_, &QToolButton::clicked, this, [this] {
        if (download_) download_->cancel();
    });
    Box()->addWidget(statusBar14_);
    BuildResetMenus();
    BrowserVersion = QStringLiteral(QT_VERSION_STR);  // the engine comes with the toolkit
    // Open (Ctrl+O) wherever the focus is in the pane, a page included.
    auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    open->setContext(Qt::WidgetWithChildrenShortcut);
    connect(open, &QShortcut::activated, this, &TBrowserPane::WBOpen);
}

TBrowserPane::~TBrowserPane() {
    closing_ = true;
    // Views (and their pages) go before the profile they use; their last
    // events no longer reach the tabs.
    for (TKesWB*& wb : wb_) {
        if (wb) {
            wb->OnUnload = nullptr;
            wb->OnBeforeNavigate2 = nullptr;
        }
        delete wb;
        wb = nullptr;
    }
}

void TBrowserPane::CreateBrowsers() {
    if (created_) return;
    created_ = true;
    LoadAddressLists();
    if (!EngineAvailable()) {
        for (QLabel* note : placeholder_)
            note->setText("The web browser does not run for the root user with its sandbox on.\n"
                          "Start Kestrova as an ordinary user, or set QTWEBENGINE_DISABLE_SANDBOX=1.");
        return;
    }
    // Connection state for the caption; none known where no backend loads.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        netInfo_ = QNetworkInformation::instance();
    // The tab in front gets its browser now, the others when first shown.
    const int n = CurrentTab() >= 1 && CurrentTab() <= 10 ? CurrentTab() : 1;
    Browser(n);
    if (!pending_.isEmpty()) {
        const QString address = pending_;
        pending_.clear();
        NavigateCurrent(address);
    }
    SetZoomMenu();
    emit commandsChanged();
}

void TBrowserPane::WireAddressBar(TKesIEAddress* bar, int n) {
    bar->ImageList = [this](int slot) { return Image(slot); };
    bar->OnUrlSelected = [this](TKesIEAddress* b, const QString& url) {
        b->HelpContext = 1;  // the address the tab reaches next is listed
        b->SetImageIndex(-1);
        NavigateCurrent(url);
    };
    bar->OnFocus = [this, n](TKesIEAddress*, bool entered) {
        // While the box has the keyboard, the page does not take it when
        // the mouse passes over it.
        if (TKesWB* wb = wb_[n - 1]) wb->SetActivationFlag(entered ? 1 : 0);
    };
    bar->OnKey = [this, n](TKesIEAddress*, int key, Qt::KeyboardModifiers mods) {
        if (TKesWB* wb = wb_[n - 1]) wb->SetActivationFlag(1);
        if (mods == Qt::NoModifier && key == Qt::Key_Escape) return Stop(), true;
        if (mods == Qt::NoModifier && key == Qt::Key_F5) return Refresh(), true;
        TKesWB* wb = wb_[n - 1];
        if (mods == Qt::AltModifier && key == Qt::Key_Home) return true;  // the home page comes with the start pages
        if (!wb) return false;
        if (mods == Qt::ControlModifier && key == Qt::Key_F) return wb->InvokeCommand(true, 1), true;
        if (mods == Qt::ControlModifier && key == Qt::Key_S) return wb->InvokeCommand(false, 4), true;
        if (mods == Qt::ControlModifier && key == Qt::Key_P) return wb->InvokeCommand(false, 6), true;
        if (mods == Qt::AltModifier && (key == Qt::Key_Left || key == Qt::Key_Right)) {
            tabs_[n - 1].loading = false;
            if (key == Qt::Key_Left) wb->back();
            else wb->forward();
            return true;
        }
        return false;
    };
}

void TBrowserPane::WireBrowser(TKesWB* wb, int n) {
    wb->OnTranslateAccelerator = [this](TKesWB* w, int key, Qt::KeyboardModifiers mods) {
        return TranslateAccelerator(w, key, mods);
    };
    wb->OnShowContextMenu = [this](TKesWB* w, const QPoint& pos) { return ShowContextMenu(w, pos); };
    // Assigned, so the script-error switch decides (see "Java").
    wb->OnScriptError = [](TKesWB*, int, const QString&, const QString&) {};
    wb->OnStatusTextChange = [this, n](TKesWB*, const QString& text) {
        if (CurrentTab() == n && !download_) statusBar14_->showMessage(text);
    };
    connect(wb, &TKesWB::findRequested, this, [this, n] { find_[n - 1]->Open(); });
    connect(wb, &TKesWB::downloadRequested, this, &TBrowserPane::HandleDownload);
    wb->HandlesDownloads = true;
}

void TBrowserPane::UpdateButtons() { menuesbutton(); }

void TBrowserPane::SelectTab(int number) { pageControl1_->setCurrentIndex(number - 1); }
int TBrowserPane::CurrentTab() const { return pageControl1_->currentIndex() + 1; }

TKesWB* TBrowserPane::Webbrowser(int number) const {
    return number >= 1 && number <= 10 ? wb_[number - 1] : nullptr;
}
TKesWB* TBrowserPane::CurrentBrowser() const { return Webbrowser(CurrentTab()); }
TFindBar* TBrowserPane::FindBar(int number) const {
    return number >= 1 && number <= 10 ? find_[number - 1] : nullptr;
}

void TBrowserPane::Navigate(const QString& address) {
    shown_ = address;
    NavigateCurrent(address);
}

QString TBrowserPane::ShownAddress() const { return shown_; }

// ---------------------------------------------------------------- options

void TBrowserPane::ApplyDownloadSet(TKesWB* wb, quint32 set) {
    if (wb->OldDownLoadOptions()) wb->SetOldDownLoadOptions(set);
    else wb->SetDownloadOptions(set);
}

void TBrowserPane::DownloadOptionClicked() {
    quint32 set = 0;
    if (!dl_["DLIMAGE"]->isChecked()) set |= DLCTL_DLIMAGES;
    if (!dl_["VIDEOS"]->isChecked()) set |= DLCTL_VIDEOS;
    if (!dl_["BGSOUNDS"]->isChecked()) set |= DLCTL_BGSOUNDS;
    if (dl_["NO_SCRIPTS"]->isChecked()) set |= DLCTL_NO_SCRIPTS;
    if (dl_["NO_JAVA"]->isChecked()) set |= DLCTL_NO_JAVA;
    if (dl_["RUNACTIVEXCTLS"]->isChecked()) set |= DLCTL_NO_RUNACTIVEXCTLS | DLCTL_SILENT;
    if (dl_["DLACTIVEXCTLS"]->isChecked()) set |= DLCTL_NO_DLACTIVEXCTLS;
    const int current = CurrentTab();
    if (current < 1 || current > 10) return;
    const bool all = dl_["AllPage"]->isChecked();
    for (int n = 1; n <= 10; ++n) {
        if (n != current && !all) continue;
        if (wb_[n - 1]) ApplyDownloadSet(wb_[n - 1], set);
        else dlctl_[n - 1] = static_cast<int>(set);
    }
}

void TBrowserPane::RestoreDownloadOptions(const int values[10]) {
    for (int n = 0; n < 10; ++n) {
        dlctl_[n] = values[n];
        if (wb_[n]) wb_[n]->SetDownloadOptionValue(static_cast<quint32>(values[n]));
    }
}

void TBrowserPane::StoreDownloadOptions(int values[10]) {
    const bool save = dl_["SaveDL"]->isChecked();
    for (int n = 0; n < 10; ++n) {
        if (!save) {
            values[n] = 112;
        } else if (wb_[n]) {
            wb_[n]->SetDownloadOptions(wb_[n]->DownloadOptions());
            values[n] = static_cast<int>(wb_[n]->DownloadOptionValue());
        } else {
            values[n] = dlctl_[n];
        }
    }
}

void TBrowserPane::SetWorkOffline(bool offline) {
    net::SetWorkOffline(offline);
    emit commandsChanged();
}

bool TBrowserPane::WorkOffline() const { return net::WorkOffline(); }

int TBrowserPane::ConnectionMessage() const {
    if (net::WorkOffline()) return 686;
    if (!netInfo_) return 0;
    switch (netInfo_->reachability()) {
        case QNetworkInformation::Reachability::Disconnected: return 687;
        default: break;  // unknown counts as connected
    }
    const QByteArray proxy = qgetenv("https_proxy") + qgetenv("http_proxy") + qgetenv("HTTPS_PROXY");
    return proxy.isEmpty() ? 689 : 688;
}

void TBrowserPane::Closing() {
    closing_ = true;
    SaveAddressLists();
    for (TTabState& t : tabs_) t.autoRefresh->stop();
    TKesWB::SetClosing(true);
    if (download_) download_->cancel();
    for (TKesWB* wb : wb_)
        if (wb) wb->StopLoading();
}

void TBrowserPane::SetTextSizeLevel(int level) {
    if (TKesWB* wb = CurrentBrowser()) wb->SetTextSize(level);
    SetZoomMenu();
}

void TBrowserPane::SetPageZoom(int percent) {
    TKesWB* wb = CurrentBrowser();
    if (!wb) return;
    wb->SetZoomBody(percent);
    SetZoomMenu();
}

void TBrowserPane::SetZoomMenu() {
    TKesWB* wb = CurrentBrowser();
    const int level = wb ? wb->GetTextSize() : -1;
    for (QAction* a : textPopup_->actions()) a->setChecked(a->data().toInt() == level);
    const int z = wb ? (wb->ZoomBody() ? wb->ZoomBody() : 100) : 100;
    for (QAction* a : zoomPopup_->actions()) a->setChecked(a->data().toInt() == z);
    toolButton22_->setText(QString("%1%").arg(z));
    UpdateButtons();
    emit commandsChanged();
}

// ---------------------------------------------------------------- commands

QStringList TBrowserPane::Commands() const {
    QStringList c = kPageCommands;
    c << "Internetbelltsok1" << "kapcs" << "Java";
    for (int z = 0; z <= 4; ++z) c << QString("zoom%1").arg(z);
    for (int p : kZoomPercents) c << QString("ZoomBody%1").arg(p);
    c << kTabCommands;
    for (const auto& a : kAutoRefresh) c << a.name;
    return c;
}

bool TBrowserPane::CommandEnabled(const QString& name) const {
    if (name == "kapcs" || name == "Java" || name == "Internetbelltsok1") return true;
    const int n = CurrentTab();
    const bool tabPage = n >= 1 && n <= 10;
    const TTabState& t = Tab(n);
    auto flag = [&](int f) { return tabPage && t.flags[f]; };
    if (name == "Megnyits1" || name == "ClearAllAddress1") return true;
    if (name == "ClearAddress1") return tabPage;
    if (name == "StopCurrent1" || name == "RefreshCurrent1" || name == "R1" || name == "Reset1" || name == "Code")
        return flag(kFlagPage);
    if (name == "StopAll1" || name == "RefreshAll1" || name == "R2") return OtherTabHasPage(tabPage ? n : 0);
    for (const auto& a : kAutoRefresh)
        if (name == a.name) return tabPage && CurrentBrowser();
    if (name == "MenuFind" || name == "MenuSaveAs") return flag(kFlagSaveFind);
    if (name == "MenuPrintPreview") return flag(kFlagPrintPreview) && BrowserVersion >= QLatin1String("5.5");
    if (name == "MenuProperties") return flag(kFlagProperties);
    if (name == "MenuPrint" || name == "MenuPageSetup") return flag(kFlagPrint);
    const TKesWB* wb = CurrentBrowser();
    if (name.startsWith("zoom") || name.startsWith("ZoomBody")) return wb != nullptr;
    return wb && wb->HasDocument();
}

bool TBrowserPane::CommandChecked(const QString& name) const {
    if (name == "kapcs") return net::WorkOffline();
    if (name == "Java") return javaChecked_;
    for (const auto& a : kAutoRefresh)
        if (name == a.name) return AutoRefreshInterval(CurrentTab()) == a.ms;
    const TKesWB* wb = CurrentBrowser();
    if (!wb) return name == "ZoomBody100";
    if (name.startsWith("zoom")) return name.mid(4).toInt() == wb->GetTextSize();
    if (name.startsWith("ZoomBody")) return name.mid(8).toInt() == (wb->ZoomBody() ? wb->ZoomBody() : 100);
    return false;
}

void TBrowserPane::RunCommand(const QString& name, bool checked) {
    TKesWB* wb = CurrentBrowser();
    static const QHash<QString, QPair<bool, int>> kInvoke = {
        {"MenuFind", {true, 1}},   {"Code", {true, 2}},        {"MenuSaveAs", {false, 4}},
        {"MenuPrint", {false, 6}}, {"MenuPrintPreview", {false, 7}}, {"MenuPageSetup", {false, 8}},
        {"MenuProperties", {false, 10}}};
    if (kInvoke.contains(name)) {
        if (wb) wb->InvokeCommand(kInvoke[name].first, kInvoke[name].second, 0);
    } else if (name == "Megnyits1") {
        WBOpen();
    } else if (name == "StopCurrent1") {
        Stop();
    } else if (name == "StopAll1") {
        StopAll();
    } else if (name == "RefreshCurrent1") {
        Refresh();
    } else if (name == "RefreshAll1") {
        RefreshAll();
    } else if (name == "R1") {
        ResetPage(CurrentTab());
    } else if (name == "R2") {
        ResetAllPages();
    } else if (name == "Reset1") {
        ResetPageAndRefresh();
    } else if (name == "ClearAddress1" || name == "ClearAllAddress1") {
        const int current = CurrentTab();
        for (int n = 1; n <= 10; ++n) {
            if (name == "ClearAddress1" && n != current) continue;
            bars_[n - 1]->clear();
            if (listsLoaded_) {
                bars_[n - 1]->SaveList(host_.Settings());
                // The tab's last page of the previous run goes with it.
                QSettings s(host_.Settings().Path(), QSettings::IniFormat);
                s.remove(QString("Software/Selvane/Kestrova/Start Page/LastURL%1").arg(n));
                s.sync();
            }
        }
    } else if (name == "FocusAddress") {
        // Ctrl+L, Alt+D: the current tab's address, all of it selected.
        const int n = CurrentTab();
        if (!isVisible() || n < 1 || n > 10) return;
        bars_[n - 1]->setFocus(Qt::ShortcutFocusReason);
        bars_[n - 1]->lineEdit()->selectAll();
        return;
    } else if (std::any_of(std::begin(kAutoRefresh), std::end(kAutoRefresh),
                           [&](const auto& a) { return name == a.name; })) {
        for (const auto& a : kAutoRefresh)
            if (name == a.name) SetAutoRefresh(a.ms);
    } else if (name == "Internetbelltsok1") {
        // Reachable without a page: the options are the profile's, not the page's.
        if (EngineAvailable()) {
            TInternetOptionsDialog dlg(Profile(), window());
            dlg.exec();
        }
    } else if (name == "kapcs") {
        SetWorkOffline(checked);
        host_.Settings().Write("WorkOffline", checked ? "1" : "0");
    } else if (name == "Java") {
        javaChecked_ = checked;
        for (TKesWB* w : wb_)
            if (w) w->ScriptError = !checked;
    } else if (name.startsWith("zoom")) {
        SetTextSizeLevel(name.mid(4).toInt());
    } else if (name.startsWith("ZoomBody")) {
        SetPageZoom(name.mid(8).toInt());
    }
    emit commandsChanged();
}

bool TBrowserPane::TranslateAccelerator(TKesWB* wb, int key, Qt::KeyboardModifiers mods) {
    const bool ctrl = mods & Qt::ControlModifier, alt = mods & Qt::AltModifier;
    if (ctrl && key == Qt::Key_N) return true;
    if (alt && key == Qt::Key_Home) return true;  // the home page comes with the start pages
    if (ctrl && key == Qt::Key_O) return WBOpen(), true;
    if (ctrl && key == Qt::Key_F) return wb->InvokeCommand(true, 1), true;
    if (ctrl && key == Qt::Key_S) return wb->InvokeCommand(false, 4), true;
    if (ctrl && key == Qt::Key_P) return wb->InvokeCommand(false, 6), true;
    const int n = TabOf(wb);
    if (alt && (key == Qt::Key_Left || key == Qt::Key_Right)) {
        if (n >= 1) tabs_[n - 1].loading = false;
        if (key == Qt::Key_Left) wb->back();
        else wb->forward();
        return true;
    }
    // The page's own keys for what the address box does with them: F5
    // reloads, Esc stops a page that is still loading.
    const bool plain = !(mods & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier));
    if (plain && key == Qt::Key_F5 && n == CurrentTab()) return Refresh(), true;
    if (plain && key == Qt::Key_Escape && n == CurrentTab() && wb->Loading()) return Stop(), true;
    return false;
}

bool TBrowserPane::ShowContextMenu(TKesWB* wb, const QPoint& pos) {
    // The decision needs the page's HTML, which comes back later: the menu
    // is shown from there when it is to be shown at all.
    QPointer<TKesWB> view(wb);
    QPointer<TBrowserPane> self(this);
    if (!wb->page()) return false;
    wb->page()->toHtml([view, self, pos](const QString& html) {
        if (!view || !self) return;
        if (CountBannerMarkers(html) == 1) return;
        if (TKesWB* current = self->CurrentBrowser()) current->Click = 2;
        view->ShowEngineMenu(pos);
    });
    return true;
}

// ---------------------------------------------------------------- downloads

QWebEngineDownloadRequest* TBrowserPane::CurrentDownload() const { return download_; }

void TBrowserPane::HandleDownload(QWebEngineDownloadRequest* d) {
    if (download_) {
        // One at a time: the status bar shows one.
        d->cancel();
        return;
    }
    QFileDialog dlg(window(), host_.Lang().Msg(41).remove(QChar(0x2026)));
    dlg.setObjectName("SaveDownloadDialog");
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDirectory(d->downloadDirectory());
    dlg.selectFile(d->downloadFileName());
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) {
        d->cancel();
        return;
    }
    const QFileInfo target(dlg.selectedFiles().first());
    // A file the user agreed to replace stays until the new one is complete.
    const bool existed = target.exists();
    d->setDownloadDirectory(target.absolutePath());
    d->setDownloadFileName(target.fileName());
    download_ = d;
    downloadCancel_->show();
    const QString name = target.fileName();
    auto progress = [this, d, name] {
        const qint64 total = d->totalBytes();
        downloadLabel_->setText(total > 0 ? QString("%1: %2 of %3").arg(name, Size(d->receivedBytes()), Size(total))
                                          : QString("%1: %2").arg(name, Size(d->receivedBytes())));
    };
    connect(d, &QWebEngineDownloadRequest::receivedBytesChanged, this, progress);
    // A transfer cut off (short body, lost connection) is only interrupted:
    // the engine would keep it "in progress" to resume some day, with a
    // partial file. It has failed.
    auto failed = std::make_shared<bool>(false);
    auto interrupted = [d, failed] {
        const auto why = d->interruptReason();
        if (why == QWebEngineDownloadRequest::NoReason || why == QWebEngineDownloadRequest::UserCanceled ||
            d->isFinished())
            return;
        *failed = true;
        d->cancel();
    };
    connect(d, &QWebEngineDownloadRequest::interruptReasonChanged, this, interrupted);
    connect(d, &QWebEngineDownloadRequest::isFinishedChanged, this, [this, d, name, existed, failed] {
        if (!d->isFinished()) return;
        const QString path = d->downloadDirectory() + "/" + d->downloadFileName();
        if (d->state() != QWebEngineDownloadRequest::DownloadCompleted) {
            // Nothing that looks like the file stays behind: the engine's
            // partial file may still be closed and deleted after this.
            auto clean = [path, existed] {
                if (!existed) QFile::remove(path);
                QFile::remove(path + ".download");
                QFile::remove(path + ".crdownload");
            };
            clean();
            QTimer::singleShot(1000, clean);
            downloadLabel_->setText(QString("%1: %2").arg(
                name, d->state() == QWebEngineDownloadRequest::DownloadCancelled && !*failed ? "cancelled" : "failed"));
        } else {
            downloadLabel_->setText(QString("%1: %2, done").arg(name, Size(d->receivedBytes())));
        }
        downloadCancel_->hide();
        download_ = nullptr;
    });
    progress();
    d->accept();
    // Cut off while the save box was open: no later change would tell.
    QTimer::singleShot(0, d, interrupted);
}

void TBrowserPane::LanguageChanged() {
    // Icon-only buttons show their caption as the hint.
    if (auto* tb = findChild<QToolBar*>("ToolBar2"))
        for (QToolButton* b : tb->findChildren<QToolButton*>())
            if (b->toolTip().isEmpty() || b->property("Tag").toInt() != 183) b->setToolTip(b->text());
    if (auto* b17 = findChild<QToolButton*>("ToolButton17")) b17->setText("Posta");
    toolButton22_->setToolTip(host_.Lang().Msg(88));
    if (auto* t = findChild<QToolButton*>("TextSizeBtn")) t->setToolTip(host_.Lang().Msg(43));
}

}  // namespace kv::browser
