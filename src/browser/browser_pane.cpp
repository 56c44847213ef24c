#include "browser/browser_pane.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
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
    auto act = [this](const char* name, void (QWebEngineView::*fn)()) {
        connect(findChild<QToolButton*>(name), &QToolButton::clicked, this, [this, fn] {
            if (TKesWB* wb = CurrentBrowser()) (wb->*fn)();
        });
    };
    act("BackBtn", &QWebEngineView::back);
    act("ForwardBtn", &QWebEngineView::forward);
    act("StopBtn", &QWebEngineView::stop);
    connect(findChild<QToolButton*>("RefreshBtn"), &QToolButton::clicked, this, [this] {
        if (TKesWB* wb = CurrentBrowser()) wb->Refresh();
    });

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
            auto* addr = new QComboBox(page);
            addr->setObjectName(QString("IEAddress%1").arg(n));
            addr->setEditable(true);
            addr->setProperty("Tag", 1000 + n);
            addr->setInsertPolicy(QComboBox::NoInsert);
            connect(addr->lineEdit(), &QLineEdit::returnPressed, this, [this, n, addr] {
                const QString text = addr->currentText().trimmed();
                if (text.isEmpty()) return;
                if (TKesWB* wb = Webbrowser(n)) wb->Navigate(text);
                else if (n == 1) pending_ = text;
            });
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
    connect(pageControl1_, &QTabWidget::currentChanged, this, [this] {
        SetZoomMenu();
        UpdateButtons();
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
}

TBrowserPane::~TBrowserPane() {
    // Views (and their pages) go before the profile they use.
    for (TKesWB*& wb : wb_) {
        delete wb;
        wb = nullptr;
    }
}

void TBrowserPane::CreateBrowsers() {
    if (created_) return;
    created_ = true;
    if (!EngineAvailable()) {
        for (QLabel* note : placeholder_)
            note->setText("The web browser does not run for the root user with its sandbox on.\n"
                          "Start Kestrova as an ordinary user, or set QTWEBENGINE_DISABLE_SANDBOX=1.");
        return;
    }
    for (int n = 1; n <= 10; ++n) {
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
        box->replaceWidget(placeholder_[n - 1], wb);
        placeholder_[n - 1]->hide();
        find_[n - 1]->Attach(wb);
        wb_[n - 1] = wb;
        WireBrowser(wb, n);
    }
    // Connection state for the caption; none known where no backend loads.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        netInfo_ = QNetworkInformation::instance();
    wb_[0]->Page();
    if (!pending_.isEmpty()) {
        const QString address = pending_;
        pending_.clear();
        wb_[0]->Navigate(address);
    }
    SetZoomMenu();
    emit commandsChanged();
}

void TBrowserPane::WireBrowser(TKesWB* wb, int n) {
    wb->OnTranslateAccelerator = [this](TKesWB* w, int key, Qt::KeyboardModifiers mods) {
        return TranslateAccelerator(w, key, mods);
    };
    wb->OnShowContextMenu = [this](TKesWB* w, const QPoint& pos) { return ShowContextMenu(w, pos); };
    // Assigned, so the script-error switch decides (see "Java").
    wb->OnScriptError = [](TKesWB*, int, const QString&, const QString&) {};
    wb->OnTitleChange = [this, n](TKesWB*, const QString& title) {
        const bool blank = title.isEmpty() || title.compare("about:blank", Qt::CaseInsensitive) == 0;
        pageControl1_->setTabText(n - 1, blank ? QString::number(n) + "." : title.left(30));
        pageControl1_->setTabToolTip(n - 1, title);
    };
    wb->OnStatusTextChange = [this, n](TKesWB*, const QString& text) {
        if (CurrentTab() == n && !download_) statusBar14_->showMessage(text);
    };
    wb->OnNavigateComplete2 = [this, n](TKesWB* w, const QUrl&) {
        auto* addr = pageControl1_->widget(n - 1)->findChild<QComboBox*>(QString("IEAddress%1").arg(n));
        if (addr) addr->setEditText(w->LocationURL1());
        UpdateButtons();
    };
    wb->OnDocumentComplete = [this](TKesWB*, const QUrl&, bool) {
        UpdateButtons();
        SetZoomMenu();
        emit commandsChanged();
    };
    wb->OnCommandStateChange = [this](TKesWB*, int, bool) { UpdateButtons(); };
    wb->OnDownloadBegin = [this](TKesWB*) { UpdateButtons(); };
    connect(wb, &TKesWB::findRequested, this, [this, n] { find_[n - 1]->Open(); });
    connect(wb, &TKesWB::downloadRequested, this, &TBrowserPane::HandleDownload);
    wb->HandlesDownloads = true;
}

void TBrowserPane::UpdateButtons() {
    TKesWB* wb = CurrentBrowser();
    auto set = [this](const char* name, bool on) {
        if (auto* b = findChild<QToolButton*>(name)) b->setEnabled(on);
    };
    const bool doc = wb && wb->HasDocument();
    set("BackBtn", doc && wb->page()->action(QWebEnginePage::Back)->isEnabled());
    set("ForwardBtn", doc && wb->page()->action(QWebEnginePage::Forward)->isEnabled());
    set("StopBtn", wb && wb->Loading());
    set("RefreshBtn", doc);
    const bool tabPage = CurrentTab() >= 1 && CurrentTab() <= 10;
    set("ToolButton17", tabPage);
    set("TextSizeBtn", tabPage && wb);
    toolButton22_->setEnabled(tabPage && wb);
}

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
    SelectTab(1);
    if (wb_[0]) wb_[0]->Navigate(address);
    else if (!created_ || EngineAvailable()) pending_ = address;
    else placeholder_[0]->setText(address);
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
    return c;
}

bool TBrowserPane::CommandEnabled(const QString& name) const {
    if (name == "kapcs" || name == "Java" || name == "Internetbelltsok1") return true;
    const TKesWB* wb = CurrentBrowser();
    if (name.startsWith("zoom") || name.startsWith("ZoomBody")) return wb != nullptr;
    return wb && wb->HasDocument();
}

bool TBrowserPane::CommandChecked(const QString& name) const {
    if (name == "kapcs") return net::WorkOffline();
    if (name == "Java") return javaChecked_;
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
    if (ctrl && key == Qt::Key_O) {
        QInputDialog dlg(window());
        dlg.setObjectName("OpenAddressDialog");
        dlg.setWindowTitle(app::kProgramTitle);
        dlg.setLabelText(host_.Lang().Msg(39).remove(QChar(0x2026)));
        if (dlg.exec() == QDialog::Accepted && !dlg.textValue().trimmed().isEmpty())
            wb->Navigate(dlg.textValue().trimmed());
        return true;
    }
    if (ctrl && key == Qt::Key_F) return wb->InvokeCommand(true, 1), true;
    if (ctrl && key == Qt::Key_S) return wb->InvokeCommand(false, 4), true;
    if (ctrl && key == Qt::Key_P) return wb->InvokeCommand(false, 6), true;
    if (alt && key == Qt::Key_Left) return wb->back(), true;
    if (alt && key == Qt::Key_Right) return wb->forward(), true;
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
