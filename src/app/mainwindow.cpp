#include "app/mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSysInfo>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>

#include "app/accessible_names.h"
#include "app/dialogs.h"
#include "app/exception_log.h"
#include "app/skins.h"
#include "browser/browser_pane.h"
#include "net/httpget.h"
#include "platform/associations.h"
#include "platform/atspi_guard.h"
#include "platform/folders.h"
#include "platform/instances.h"
#include "platform/remove_tree.h"
#include "platform/settings_store.h"
#include "workspace/archive_pane.h"
#include "workspace/file_pane.h"

namespace kv::app {

namespace {

constexpr int kHeartbeatMs = 500;
constexpr int kOpenDelayMs = 200;
// The maker's web address (as in the About box), part of the download agent.
constexpr const char* kMakerWeb = "https://www.selvane.example/kestrova/";

void SetTag(QObject* o, int tag) { o->setProperty("Tag", tag); }

}  // namespace

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
    setObjectName("frmMain");
    reportStartup_ = qEnvironmentVariableIsSet("KV_REPORT_STARTUP");
    BuildPanes();
    BuildMenus();
    RoutePanes();
    BuildHotKeys();
    timer1_ = new QTimer(this);
    timer1_->setObjectName("Timer1");
    timer1_->setInterval(kHeartbeatMs);
    timer1_->setSingleShot(true);  // re-armed at the end of every run
    connect(timer1_, &QTimer::timeout, this, &TfrmMain::Timer1Timer);
    // The download components: site icons of tabs 1..10 (HTTPGet1..10), the
    // setup program (HTTPGet), link lists, version files and skins. None
    // carries credentials.
    auto getter = [this](const QString& name, bool useCache, bool wait, bool agentTag) {
        auto* g = new net::THTTPGet(this);
        g->setObjectName(name);
        g->UseCache = useCache;
        g->WaitThread = wait;
        g->Agent = AgentString(kMakerWeb);
        if (agentTag) {
            g->Tag = kAgentTag;
            SetTag(g, kAgentTag);
        }
    };
    for (int n = 1; n <= 10; ++n) getter(QString("HTTPGet%1").arg(n), true, false, true);
    getter("HTTPGet", false, true, true);
    for (const char* name : {"HTTPGet_kvlink", "HTTPGet_ver", "HTTPGet_skin"}) getter(name, false, false, false);
    timer2_ = new QTimer(this);
    timer2_->setObjectName("Timer2");
    timer2_->setInterval(kOpenDelayMs);
    timer2_->setSingleShot(true);
    connect(timer2_, &QTimer::timeout, this, &TfrmMain::Timer2Timer);
}

TfrmMain::~TfrmMain() { FormDestroy(); }

void TfrmMain::Trace(const QString& what) const {
    static const bool on = qEnvironmentVariableIsSet("KV_TRACE");
    if (!on) return;
    std::fprintf(stdout, "kv: %s\n", what.toUtf8().constData());
    std::fflush(stdout);
}

// ---------------------------------------------------------------- panes

void TfrmMain::BuildPanes() {
    auto* central = new QWidget(this);
    central->setObjectName("Panel1");
    auto* cv = new QVBoxLayout(central);
    cv->setContentsMargins(0, 0, 0, 0);
    cv->setSpacing(0);
    setCentralWidget(central);

    tree_.s1 = new PTSplitter(Qt::Horizontal, central);
    tree_.s1->setObjectName("PTSplitter1");
    cv->addWidget(tree_.s1);
    tree_.s2 = new PTSplitter(Qt::Vertical, tree_.s1);
    tree_.s2->setObjectName("PTSplitter2");
    tree_.s3 = new PTSplitter(Qt::Vertical, tree_.s1);
    tree_.s3->setObjectName("PTSplitter3");
    tree_.s1->addWidget(tree_.s2);
    tree_.s1->addWidget(tree_.s3);
    for (PTSplitter* s : {tree_.s1, tree_.s2, tree_.s3}) s->setMinimumSize(1, 1);

    // Left column: the archive-side file pane above the archive pane; right
    // column: the file-side file pane above the browser.
    archiveSide_ = new workspace::TFilePane(*this, workspace::TFilePane::ArchiveSide, tree_.s2);
    tree_.s2->addWidget(archiveSide_);
    pane_ = new workspace::TArchivePane(*this, archiveSide_, tree_.s2);
    tree_.s2->addWidget(pane_);
    fileSide_ = new workspace::TFilePane(*this, workspace::TFilePane::FileSide, tree_.s3);
    tree_.s3->addWidget(fileSide_);
    browser_ = new TBrowserPane(*this, tree_.s3);
    tree_.s3->addWidget(browser_);
    panes_ = {archiveSide_, pane_, fileSide_, browser_};
    connect(browser_, &TBrowserPane::skinChooserRequested, this, &TfrmMain::Felsznvlaszts1Click);

    // The hidden banner splitter stays collapsed.
    auto* s6 = new PTSplitter(Qt::Horizontal, central);
    s6->setObjectName("PTSplitter6");
    s6->SetBarWidth(0);
    s6->hide();

    connect(tree_.s1, &PTSplitter::barDoubleClicked, this, [this] {
        tree_.s1->SetBarWidth(0);
        tree_.s1->SetPosition(0);
    });
    connect(tree_.s3, &PTSplitter::barDoubleClicked, this, [this] {
        tree_.s3->SetBarWidth(0);
        tree_.s3->SetPosition(0);
    });
    connect(tree_.s2, &PTSplitter::barDoubleClicked, this, [this] {
        tree_.s2->SetBarWidth(0);
        tree_.s2->SetPosition(tree_.s2->Extent());
    });
    // PTSplitter2CanResize: dragging the archive pane open re-opens the
    // archive selected in the archive-side list.
    connect(tree_.s2, &QSplitter::splitterMoved, this, [this] {
        const QList<int> s = tree_.s2->sizes();
        if (s.size() < 2 || s[1] <= 120) return;
        pane_->FillFromArchiveSide();
    });
}

void TfrmMain::RoutePanes() {
    for (TPane* p : panes_) {
        for (const QString& name : p->Commands())
            if (QAction* a = Action(name))
                connect(a, &QAction::triggered, p, [p, name](bool checked) { p->RunCommand(name, checked); });
        connect(p, &TPane::commandsChanged, this, [this, p] { UpdatePaneCommands(p); });
    }
    // The window's options that decide what the archive-side list shows.
    QAction* hidden = Action("HidenFiles");
    QAction* marks = Action("ShowArchive");
    QAction* floppy = Action("Hajlkonylemezesmeghajtnis1");
    auto marking = [this, marks, floppy] { archiveSide_->SetArchiveMarking(marks->isChecked(), floppy->isChecked()); };
    connect(hidden, &QAction::toggled, archiveSide_, &workspace::TFilePane::SetShowHidden);
    connect(marks, &QAction::toggled, this, marking);
    connect(floppy, &QAction::toggled, this, marking);
    archiveSide_->SetShowHidden(hidden->isChecked());
    marking();
}

void TfrmMain::UpdatePaneCommands(TPane* pane) {
    for (const QString& name : pane->Commands()) {
        QAction* a = Action(name);
        if (!a) continue;
        a->setEnabled(pane->CommandEnabled(name));
        if (a->isCheckable()) a->setChecked(pane->CommandChecked(name));
    }
}

int TfrmMain::ViewStyle(int list) const {
    return list == 0 ? archiveSide_->ViewStyle() : list == 1 ? fileSide_->ViewStyle() : pane_->ViewStyle();
}

void TfrmMain::SetViewStyle(int list, int style) {
    if (list == 0) archiveSide_->SetViewStyle(style);
    else if (list == 1) fileSide_->SetViewStyle(style);
    else pane_->SetViewStyle(style);
}

void TfrmMain::SzuroMenuBeallit() {
    const QStringList lines = LanguageTable::FilterLines(LanguageTable::LangFolder(programFolder_, langIndex_));
    archiveSide_->SetFilterLines(lines);
    pane_->SetFilterLines(lines);
}

// ---------------------------------------------------------------- menus

QAction* TfrmMain::Act(QMenu* m, const char* name, int tag, bool enabled) {
    QAction* a = m->addAction(QString());
    a->setObjectName(name);
    if (tag) SetTag(a, tag);
    a->setEnabled(enabled);
    actions_.insert(name, a);
    return a;
}

QMenu* TfrmMain::Sub(QMenu* m, const char* name, int tag, bool enabled) {
    QMenu* s = m->addMenu(QString());
    s->setObjectName(name);
    if (tag) {
        SetTag(s, tag);
        SetTag(s->menuAction(), tag);
    }
    s->menuAction()->setObjectName(name);
    s->setEnabled(enabled);
    s->menuAction()->setEnabled(enabled);
    actions_.insert(name, s->menuAction());
    return s;
}

QMenu* TfrmMain::Top(const char* barName, const char* menuName, int tag) {
    QMenu* m = menuBar()->addMenu(QString());
    m->setObjectName(menuName);
    m->menuAction()->setObjectName(barName);
    if (tag) {
        SetTag(m, tag);
        SetTag(m->menuAction(), tag);
    }
    actions_.insert(barName, m->menuAction());
    topMenus_ << m;
    return m;
}

QMenu* TfrmMain::TopMenu(const QString& objectName) const {
    for (QMenu* m : topMenus_)
        if (m->objectName() == objectName || m->menuAction()->objectName() == objectName) return m;
    return nullptr;
}

void TfrmMain::BuildMenus() {
    menuBar()->setObjectName("bsSkinMainMenuBar1");

    // File
    QMenu* file = Top("mnuFile1", "mnuFile2", 1);
    Sub(file, "LastArchive1Menu", 3, false);
    Sub(file, "LastArchive2Menu", 4, false);
    Sub(file, "LastArchive3Menu", 5, false);
    Sub(file, "LastArchive4Menu", 6, false);
    file->addSeparator();
    QAction* sys = Act(file, "SystemFolders", 8, true);
    sys->setCheckable(true);
    sys->setChecked(true);
    QAction* hid = Act(file, "HidenFiles", 9, true);
    hid->setCheckable(true);
    hid->setChecked(true);
    file->addSeparator();
    connect(Act(file, "Exit1", 2, true), &QAction::triggered, this, &QWidget::close);
    connect(file, &QMenu::aboutToShow, this, [this, file] {
        // Recent-item submenus are enabled only when they hold items.
        for (const char* n : {"LastArchive1Menu", "LastArchive2Menu", "LastArchive3Menu", "LastArchive4Menu"}) {
            QMenu* m = file->findChild<QMenu*>(n);
            if (m) m->menuAction()->setEnabled(!m->actions().isEmpty());
        }
        if (QMenu* m = file->findChild<QMenu*>("LastArchive4Menu"))
            m->menuAction()->setEnabled(!m->actions().isEmpty() && fileSide_->ToolBar()->isEnabled());
    });

    // View
    QMenu* view = Top("mnuView1", "mnuView2", 10);
    static const struct { const char* name; int tag; Layout l; } kLayouts[] = {
        {"mnuFull", 11, Layout::Full},           {"File1", 16, Layout::File},
        {"mnuArc", 12, Layout::Archive},         {"mnuArcFile", 13, Layout::ArchiveFile},
        {"ArchiveBrowser1", 14, Layout::ArchiveBrowser}, {"FileBrowser1", 17, Layout::FileBrowser},
        {"mnuHelp", 15, Layout::Browser}};
    for (const auto& e : kLayouts) {
        Layout l = e.l;
        connect(Act(view, e.name, e.tag, true), &QAction::triggered, this, [this, l] { ApplyLayoutCmd(l); });
    }
    view->addSeparator();
    defaultView_ = Sub(view, "DefaultView", 748, true);
    for (int v = 0; v <= 7; ++v) {
        const QByteArray name = "dw" + QByteArray::number(v);
        QAction* a = Act(defaultView_, name.constData(), v == 0 ? 747 : 739 + v, true);
        a->setData(v);  // its "help context"
        if (v == 0) {
            a->setCheckable(true);
            defaultView_->addSeparator();
        }
        connect(a, &QAction::triggered, this, [this, v] { dw0Click(v); });
    }

    // Archive
    QMenu* arc = Top("mnuAction1", "mnuAction2", 20);
    Act(arc, "mnuNew1", 22);
    Act(arc, "mnuExtract1", 23);
    Act(arc, "mnuAddFiles1", 24);
    Act(arc, "mnuDelete1", 25);
    Act(arc, "mnuTest1", 26);
    QMenu* sfx = Sub(arc, "EXEfjlksztse1", 28, true);
    QAction* hu = Act(sfx, "Magyar", 32, true);
    QAction* en = Act(sfx, "Angol1", 29, true);
    hu->setCheckable(true);
    en->setCheckable(true);
    hu->setData(0);
    en->setData(1);
    for (QAction* a : {hu, en})
        connect(a, &QAction::triggered, this, [this, a] {
            sfxLangIndex_ = a->data().toInt();
            UpdateSfxCaption();
            // Choosing a language also makes the program in it.
            if (pane_->CommandEnabled("EXEfjlksztse1")) pane_->RunCommand("EXEfjlksztse1", false);
        });
    Act(arc, "mnuUUencode1", 30);
    arc->addSeparator();
    Act(arc, "mnuRefresh1", 27);
    Act(arc, "mnuClose1", 0);
    QAction* oem = Act(arc, "OEM", 84);
    oem->setCheckable(true);
    arc->addSeparator();
    QAction* show = Act(arc, "ShowArchive", 21, true);
    show->setCheckable(true);
    QAction* floppy = Act(arc, "Hajlkonylemezesmeghajtnis1", 33, true);
    floppy->setCheckable(true);
    arc->addSeparator();
    Act(arc, "ErrorMessages1", 31);
    QAction* assoc = Act(arc, "Arcdefault", 68);
    assoc->setCheckable(true);
    assoc->setChecked(true);

    // Internet
    QMenu* net = Top("Internet1", "Internet2", 40);
    Act(net, "Megnyits1", 39);
    Act(net, "MenuSaveAs", 41);
    Act(net, "MenuFind", 42);
    QMenu* zoom = Sub(net, "MenuZoom", 43, true);
    for (int z = 4; z >= 0; --z) Act(zoom, QByteArray("zoom" + QByteArray::number(z)).constData(), 48 - z)->setCheckable(true);
    QMenu* zoomBody = Sub(net, "ZoomBody", 88, true);
    for (int p : {10, 25, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 200, 400}) {
        QAction* a = Act(zoomBody, QByteArray("ZoomBody" + QByteArray::number(p)).constData(), 0);
        a->setText(QString("%1%").arg(p));
        a->setData(p);  // its "help context"
        a->setCheckable(true);
    }
    net->addSeparator();
    Act(net, "StopCurrent1", 63);
    Act(net, "StopAll1", 64);
    Act(net, "RefreshCurrent1", 65);
    Act(net, "RefreshAll1", 66);
    Act(net, "R1", 73);
    Act(net, "R2", 74);
    Act(net, "Reset1", 78);
    QMenu* autoRefresh = Sub(net, "Autorefresh", 710, false);
    static const char* const kAuto[] = {"None1", "N1perc1", "N5perc1", "N10perc1", "N30perc1"};
    for (int i = 0; i < 5; ++i) Act(autoRefresh, kAuto[i], 711 + i)->setCheckable(true);
    // Opening the menu stops the refresh of a tab that shows another page.
    connect(autoRefresh, &QMenu::aboutToShow, this, [this] { browser_->AutoRefreshMenuOpened(); });
    net->addSeparator();
    QMenu* nw = Sub(net, "jablaknyitsa1", 52, false);
    for (int i = 0; i < 5; ++i) Act(nw, QByteArray("NewWindow" + QByteArray::number(i + 1)).constData(), 53 + i);
    QAction* java = Act(net, "Java", 7, true);
    java->setCheckable(true);
    java->setChecked(true);  // script errors suppressed
    Act(net, "Code", 69);
    Act(net, "ClearAddress1", 716);
    Act(net, "ClearAllAddress1", 717);
    net->addSeparator();
    Act(net, "MenuPageSetup", 59);
    Act(net, "MenuPrint", 60);
    Act(net, "MenuPrintPreview", 62);
    Act(net, "MenuProperties", 49);
    Act(net, "SendLink1", 89);
    Act(net, "SendMail1", 110);
    net->addSeparator();
    QAction* offline = Act(net, "kapcs", 50, true);
    offline->setCheckable(true);
    Act(net, "Internetbelltsok1", 51, true);
    Sub(net, "Internetdefault", 67, false);

    // Favorites, links, the two group menus
    QMenu* fav = Top("Favorites1", "Favorites2", 70);
    Act(fav, "Hozzads1", 71);
    Act(fav, "Organize1", 72);
    QMenu* links = Top("Link", "Link2", 124);
    Act(links, "AddLink1", 104);
    Act(links, "AddAllLinks1", 108);
    Act(links, "UpdateLinks1", 586);
    QMenu* myGroups = Top("Csoportok1", "CsoportPopup1", 98);
    Act(Sub(myGroups, "NewGroupMenu1", 99, false), "NewGroup", 99);
    QMenu* groups = Top("Csoportok2", "CsoportPopup2", 91);
    Act(Sub(groups, "NewGroupMenu2", 99, false), "NewGroupFix", 99);

    // Extras: hidden until the launcher fills it.
    QMenu* extras = Top("Jtkok1", "Jtkok2", 0);
    extras->menuAction()->setVisible(false);

    // Settings
    QMenu* settingsMenu = Top("About1", "About1Popup", 80);
    QMenu* lang = Sub(settingsMenu, "Nyelv1", 35, true);
    QAction* m1 = Act(lang, "Magyar1", 36, true);
    QAction* e1 = Act(lang, "English1", 37, true);
    m1->setCheckable(true);
    e1->setCheckable(true);
    m1->setData(0);
    e1->setData(1);
    connect(m1, &QAction::triggered, this, [this] { SetLanguage(0); });
    connect(e1, &QAction::triggered, this, [this] { SetLanguage(1); });
    connect(Act(settingsMenu, "Felsznvlaszts1", 188, true), &QAction::triggered, this, &TfrmMain::Felsznvlaszts1Click);
    settingsMenu->addSeparator();
    Act(settingsMenu, "mnuMemory", 38, false);
    Act(settingsMenu, "Version1", 61, false);
    Act(settingsMenu, "OS", 0, false);
    settingsMenu->addSeparator();
    connect(Act(settingsMenu, "About2", 82, true), &QAction::triggered, this, &TfrmMain::About3Click);
    connect(settingsMenu, &QMenu::aboutToShow, this, &TfrmMain::About1Click);

    // Help
    QMenu* help = Top("Help1", "Help2", 85);
    Act(help, "HelpTopics1", 86);
    connect(Act(help, "About3", 87, true), &QAction::triggered, this, &TfrmMain::About3Click);
    QMenu* lu = Sub(help, "LiveUpdate1", 0, false);
    lu->menuAction()->setVisible(false);
    Act(lu, "LU7", 93);
    Act(lu, "LU30", 94);
    Act(lu, "LU0", 95);
    Act(lu, "LUMost", 96);
    lu->addSeparator();
    Act(lu, "last", 97);

    // RSS (the feed page of the browser pane)
    QMenu* rss = Top("RSS1", "RSS2", 0);
    rss->setTitle("RSS");
    Act(rss, "RSSShow1", 0);

    // Abort: visible only in busy mode, and never disabled by it.
    megszakts1_ = menuBar()->addAction(QString());
    megszakts1_->setObjectName("Megszakts1");
    SetTag(megszakts1_, 90);
    megszakts1_->setVisible(false);
    actions_.insert("Megszakts1", megszakts1_);
    connect(megszakts1_, &QAction::triggered, this, &TfrmMain::pbxLedClick);
}

void TfrmMain::BuildHotKeys() {
    auto key = [this](const QKeySequence& ks, auto fn) {
        auto* sc = new QShortcut(ks, this);
        sc->setContext(Qt::ApplicationShortcut);
        connect(sc, &QShortcut::activated, this, fn);
    };
    const Layout kOrder[] = {Layout::Full, Layout::File, Layout::Archive, Layout::ArchiveFile,
                             Layout::ArchiveBrowser, Layout::FileBrowser, Layout::Browser};
    for (int i = 0; i < 7; ++i) {
        Layout l = kOrder[i];
        key(QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key(Qt::Key_F6 + i)), [this, l] { ApplyLayoutCmd(l); });
    }
    key(QKeySequence(Qt::CTRL | Qt::Key_F7), [this] {
        if (megszakts1_->isVisible()) pbxLedClick();
    });
    // Ctrl+1 ... Ctrl+9, Ctrl+0: browser tabs 1 ... 10.
    for (int d = 0; d <= 9; ++d) {
        const int tab = d == 0 ? 10 : d;
        key(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + d)), [this, tab] { browser_->SelectTab(tab); });
    }
    // Work offline.
    key(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_O), [this] { Action("kapcs")->trigger(); });
    // The browser's stop, refresh and reset keys, Ctrl+L and Alt+D.
    for (const auto& [ks, name] : browser_->HotKeys())
        key(ks, [this, name = name] { browser_->RunCommand(name, false); });
}

// ---------------------------------------------------------------- language

void TfrmMain::ChooseLanguages() {
    const int locale = LanguageTable::LanguageForLocale();
    langIndex_ = ChooseStartupLanguage(settings_->ReadInt("LangSetting", 0), programFolder_);
    sfxLangIndex_ = ChooseSfxLanguageIndex(settings_->ReadInt("SFXSetting", 0), locale);
}

bool TfrmMain::Nyelvvaltas() {
    const QString folder = LanguageTable::LangFolder(programFolder_, langIndex_);
    const QString file = folder + "lang.txt";
    if (!QFileInfo::exists(file) || !lang_.Load(folder)) {
        Trace("missing " + file);
        HideSplash();
        if (!qEnvironmentVariableIsSet("KV_NO_DIALOGS"))
            QMessageBox::critical(this, kTitle, lang_.MissingTableMessage(file));
        return false;
    }
    // Dates, months and digit grouping follow the chosen edition; the
    // user's own formats stay when they are of that language.
    {
        const QLocale sys = QLocale::system();
        const QLocale::Language want = langIndex_ == kHungarian ? QLocale::Hungarian : QLocale::English;
        const bool keep = sys.language() == want || (want == QLocale::English && sys.language() == QLocale::C);
        QLocale::setDefault(keep ? sys : QLocale(want, want == QLocale::Hungarian ? QLocale::Hungary
                                                                                 : QLocale::UnitedStates));
    }
    lang_.Apply(this);
    // The agent of the tagged download components is made again from the
    // program's name.
    for (auto* g : findChildren<net::THTTPGet*>(Qt::FindDirectChildrenOnly))
        if (g->property("Tag").toInt() == kAgentTag) g->Agent = AgentString(kMakerWeb);
    SzuroMenuBeallit();
    for (TPane* p : panes_) p->LanguageChanged();
    Action("Magyar1")->setChecked(langIndex_ == 0);
    Action("English1")->setChecked(langIndex_ == 1);
    UpdateSfxCaption();
    if (QAction* c = Action("mnuClose1")) c->setText(lang_.Msg(169));
    NameControls(this, lang_);
    return true;
}

void TfrmMain::SetLanguage(int index) {
    QAction* item = index == 0 ? Action("Magyar1") : Action("English1");
    if (index == langIndex_ && lang_.Count() > 0) {
        item->setChecked(true);  // choosing the ticked language changes nothing
        return;
    }
    const int previous = langIndex_;
    langIndex_ = index;
    if (!Nyelvvaltas()) {
        langIndex_ = previous;
        QCoreApplication::exit(1);
    }
}

void TfrmMain::UpdateSfxCaption() {
    Action("Magyar")->setChecked(sfxLangIndex_ == 0);
    Action("Angol1")->setChecked(sfxLangIndex_ == 1);
    Action("EXEfjlksztse1")->setText(lang_.SfxMenuCaption(sfxLangIndex_));
}

void TfrmMain::About1Click() {
    bool any = false;
    for (int i = 0; i < 2; ++i) {
        const bool complete = LanguageTable::IsComplete(LanguageTable::LangFolder(programFolder_, i));
        Action(i == 0 ? "Magyar1" : "English1")->setVisible(complete);
        any = any || complete;
    }
    Action("Nyelv1")->setVisible(any);
    // Working-set size from the kernel's resident-set figure.
    QFile st("/proc/self/status");
    qint64 kb = -1;
    if (st.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : st.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) kb = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    QAction* mem = Action("mnuMemory");
    mem->setVisible(kb >= 0);
    mem->setText(lang_.Msg(38) + " " + QLocale().toString(kb) + " KBytes");
    Action("Version1")->setText(lang_.Msg(61) + " " + qVersion());
    Action("OS")->setText(QSysInfo::prettyProductName());
}

// ---------------------------------------------------------------- start-up

bool TfrmMain::FormCreate(const QStringList& args) {
    // 1-5: private state, folders; the exception log starts empty.
    closing_ = false;
    langIndex_ = 0;
    tempFolder_ = platform::TempWorkFolder();
    dataFolder_ = platform::UserDataFolder();
    programFolder_ = platform::ProgramFolder();
    if (auto* app = qobject_cast<KvApplication*>(qApp)) app->SetLogFolder(dataFolder_);
    ClearExceptionLog(dataFolder_);
    // 9: the settings store.
    settings_ = std::make_unique<platform::SettingsStore>();
    // 10: the skin.
    {
        const QString name = settings_->Read("skin");
        if (!ApplySkin(name)) ApplySkin(kDefaultSkin);
    }
    // 12: languages and the table.
    ChooseLanguages();
    if (!Nyelvvaltas()) return false;
    // The recent lists, the association and the error window.
    BuildLists();
    // 14: caption.
    setWindowTitle(kTitle);
    // 16: extensions the browser opens.
    memo7_.clear();
    {
        QFile f(programFolder_ + "Full/fileext.txt");
        if (f.open(QIODevice::ReadOnly | QIODevice::Text)) {
            for (const QByteArray& line : f.readAll().split('\n')) {
                const QString e = QString::fromUtf8(line).trimmed().toLower();
                if (!e.isEmpty()) memo7_ << e;
            }
        }
    }
    // 18: a version file left behind by the update check.
    QFile::remove(tempFolder_ + "ver.txt");
    // 20: first browser tab, catcher hidden.
    browser_->SelectTab(1);
    // 21: file-pane settings and the default view.
    RestoreSettings();
    archiveSide_->ShowFolder(path1_.isEmpty() ? QDir::homePath() : path1_);
    // 23: the folder tree shows with the first archive.
    pane_->HideFolderTree();
    // 24: Full once, then 800x600 centred, then the default view.
    resize(800, 600);
    FitToScreen();
    Relayout();
    ApplyLayoutCmd(Layout::Full);
    // A first run has no stored view; "Always ask me" chosen in the menu
    // is a stored 0. Only the latter asks at every start.
    const bool firstRun = settings_->Read("View", "none") == "none";
    const int view = settings_->ReadInt("View", 0);
    if (view >= 2 && view <= 7) ApplyLayoutCmd(static_cast<Layout>(view));
    for (QAction* a : defaultView_->actions())
        if (a->data().isValid() && a->data().toInt() == view) {
            defaultView_->setDefaultAction(a);
            if (view == 0) a->setChecked(true);
        }
    // 22: Work offline as it was left.
    browser_->SetWorkOffline(settings_->Read("WorkOffline", "0") == "1");
    Action("kapcs")->setChecked(browser_->WorkOffline());
    // 25: show. The browser engine starts once the window is up.
    FormShow();
    QTimer::singleShot(0, browser_, &TBrowserPane::CreateBrowsers);
    Relayout();
    ApplyLayoutCmd(view >= 1 && view <= 7 ? static_cast<Layout>(view) : Layout::Full);
    // 26: always ask.
    if (view == 0 && args.isEmpty() && !qEnvironmentVariableIsSet("KV_NO_DIALOGS")) {
        ApplyLayoutCmd(Layout::Full);
        // The splash keeps itself on top: it goes before anything is asked.
        HideSplash();
        ApplicationBusy1();
        int chosen = -1;
        {
            static const Layout kItems[] = {Layout::Full, Layout::File, Layout::Archive, Layout::ArchiveFile,
                                            Layout::ArchiveBrowser, Layout::FileBrowser, Layout::Browser};
            TForm98 chooser(lang_, [this, &chosen](int i) {
                chosen = qBound(0, i, 6);
                ApplyLayoutCmd(kItems[chosen]);
            }, this);
            chooser.exec();
        }
        ApplicationWaiting1();
        // The first run's choice is the default view from now on.
        if (firstRun && chosen >= 0) dw0Click(chosen + 1);
    }
    // 27: download-control flags, start-up complete, one heartbeat.
    for (int n = 1; n <= 10; ++n) dlctl_[n - 1] = settings_->ReadInt(QString("dlctl_%1").arg(n), 112);
    browser_->RestoreDownloadOptions(dlctl_);
    startupComplete_ = true;
    Timer1Timer();
    // 29: the command line.
    if (!args.isEmpty()) {
        settings_->Write("Param", args.first());
        timer2_->start();
    } else {
        settings_->Write("Param", "");
    }
    // 30: Arcdefault ticked only while the archives are ours.
    CheckAssociationAtStart();
    // 31: last update and the settings menu.
    lastUpdate_ = settings_->ReadLastUpdate();
    About1Click();
    // 32: the heartbeat runs from here on.
    timer1_->start();
    // The accessibility bridge connects shortly after start: guard it as
    // soon as it is there (the heartbeat keeps checking later on).
    auto* guard = new QTimer(this);
    guard->setInterval(50);
    connect(guard, &QTimer::timeout, this, [guard, tries = 0]() mutable {
        if (platform::GuardAccessibilityBridge() || ++tries > 100) guard->deleteLater();
    });
    guard->start();
    Trace("started");
    return true;
}

void TfrmMain::HideSplash() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "Form6" && w->isVisible()) w->hide();
}

void TfrmMain::FitToScreen() {
    QScreen* s = screen();
    if (!s) return;
    const QRect avail = s->availableGeometry();
    // The frame is known once the window manager has framed the window
    // (FormShow checks again then); before that the window alone must fit.
    QMargins frame(geometry().left() - frameGeometry().left(), geometry().top() - frameGeometry().top(),
                   frameGeometry().right() - geometry().right(), frameGeometry().bottom() - geometry().bottom());
    if (!isVisible()) frame = QMargins();
    const QSize room(avail.width() - frame.left() - frame.right(), avail.height() - frame.top() - frame.bottom());
    const QSize size(qMin(width(), qMax(room.width(), 200)), qMin(height(), qMax(room.height(), 150)));
    if (size != this->size()) resize(size);
    QRect outer(QPoint(0, 0), size.grownBy(frame));
    outer.moveCenter(avail.center());
    // Never above or left of the screen: the title bar stays reachable.
    outer.moveLeft(qMax(avail.left(), qMin(outer.left(), avail.right() - outer.width() + 1)));
    outer.moveTop(qMax(avail.top(), qMin(outer.top(), avail.bottom() - outer.height() + 1)));
    move(outer.topLeft());
}

void TfrmMain::RestoreSettings() {
    Action("SystemFolders")->setChecked(settings_->Read("SystemAncestors", "0") != "1");
    Action("HidenFiles")->setChecked(settings_->Read("HiddenFiles", "0") != "1");
    path1_ = settings_->Read("Path1");
    path2_ = settings_->Read("Path2");
    if (!QFileInfo(path1_).isDir()) path1_.clear();
    if (!QFileInfo(path2_).isDir()) path2_.clear();
    static const char* const kIcons[] = {"Icon1", "Icon2", "ArcIcon"};
    for (int i = 0; i < 3; ++i) {
        const QString t = settings_->Read(kIcons[i]);
        bool ok = false;
        const int st = t.toInt(&ok);
        SetViewStyle(i, ok && st >= 0 && st <= 3 ? st : 3);
    }
    Action("ShowArchive")->setChecked(settings_->Read("Archive1", "0") == "1");
    Action("Hajlkonylemezesmeghajtnis1")->setChecked(settings_->Read("Drive1", "0") == "1");
}

void TfrmMain::FormShow() {
    const QString state = settings_->Read("state", "wsNormal");
    if (state == "wsMaximized")
        showMaximized();
    else
        showNormal();
    // Once framed, the window is checked again against the screen it is on.
    QTimer::singleShot(300, this, [this] {
        if (!isMaximized() && !isMinimized()) FitToScreen();
        if (qEnvironmentVariableIsSet("KV_TRACE")) {
            const QRect f = frameGeometry(), a = screen() ? screen()->availableGeometry() : QRect();
            Trace(QString("geometry %1 %2 %3 %4 screen %5 %6 %7 %8")
                      .arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height())
                      .arg(a.x()).arg(a.y()).arg(a.width()).arg(a.height()));
        }
    });
}

void TfrmMain::Relayout() {
    if (layout()) layout()->activate();
    if (centralWidget() && centralWidget()->layout()) centralWidget()->layout()->activate();
}

void TfrmMain::showEvent(QShowEvent* e) {
    QMainWindow::showEvent(e);
    static bool reported = false;
    if (reported || !reportStartup_) return;
    reported = true;
    QTimer::singleShot(0, this, [this] {
        const double s = platform::SecondsSinceProcessStart();
        std::fprintf(stdout, "kestrova-startup-ms %.0f\n", s * 1000.0);
        std::fflush(stdout);
        const QString shot = qEnvironmentVariable("KV_SCREENSHOT");
        if (!shot.isEmpty()) {
            QTimer::singleShot(400, this, [this, shot] {
                grab().save(shot);
                close();
            });
        } else {
            close();
        }
    });
}

// ---------------------------------------------------------------- heartbeat

void TfrmMain::Timer1Timer() {
    timer1_->stop();
    // A screen reader may have turned the accessibility bridge on since.
    platform::GuardAccessibilityBridge();
    const QString msg = settings_->Read("Message");
    if (msg == "WM_KVOPENFILE") {
        timer2_->start();
    } else if (msg == "WM_KVICON") {
        if (isMinimized()) showNormal();
        raise();
        activateWindow();
        Trace("icon");
    }
    if (!msg.isEmpty()) settings_->Write("Message", "");
    // The connection state in the caption, unless busy or the caption is
    // someone else's.
    if (settings_->Read("Busy") != "Busy") {
        const int m = browser_->ConnectionMessage();
        const QString caption = windowTitle(), want = m ? QString(kTitle) + lang_.Msg(m) : QString(kTitle);
        if ((caption == kTitle || caption.contains('[')) && caption != want) setWindowTitle(want);
        if (Action("kapcs")->isChecked() != browser_->WorkOffline()) Action("kapcs")->setChecked(browser_->WorkOffline());
    }
    // Dialogs of the program stay above the main window.
    if (startupComplete_ && isActiveWindow()) {
        static const char* const kForms[] = {"Form90", "Form11", "frmExtract", "frmAddFiles", "frmOverwrite",
                                             "frmUUEncode", "frmErrorMsgs", "Form13", "Form7", "Form10",
                                             "Form97", "Form98"};
        for (QWidget* w : QApplication::topLevelWidgets())
            for (const char* n : kForms)
                if (w->isVisible() && w->objectName() == n) w->raise();
    }
    if (!closing_) timer1_->start();
}

bool TfrmMain::LooksLikeFilePath(const QString& text) {
    if (text.startsWith("file:", Qt::CaseInsensitive)) return true;
    if (text.contains("://") || text.startsWith("mailto:", Qt::CaseInsensitive) ||
        text.startsWith("www.", Qt::CaseInsensitive))
        return false;
    if (text.startsWith('/') || text.startsWith('.') || text.startsWith('~')) return true;
    // "host.tld/anything" is an address, unless the last label is a file
    // name extension of ours ("notes.zip", "setup.exe").
    static const QRegularExpression host(QStringLiteral("^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+(/.*)?$"));
    const QRegularExpressionMatch m = host.match(text);
    if (!m.hasMatch()) return true;
    static const QStringList kFileExt = {"zip", "jar", "exe", "arj", "lzh", "lha", "arc", "pak", "zoo", "cab", "tar",
                                         "gz",  "tgz", "bh",  "rar", "ace", "uue", "xxe", "b64", "kvf", "url", "txt"};
    const QString hostPart = text.section('/', 0, 0);
    return kFileExt.contains(hostPart.section('.', -1).toLower());
}

bool TfrmMain::IsListableArchive(const QString& path) const { return pane_->IsListableArchive(path); }

void TfrmMain::OpenArchive(const QString& path) {
    Trace("open-archive " + path);
    emit archiveOpenRequested(path);
    pane_->OpenArchive(path);
}

void TfrmMain::OpenAddress(const QString& address) {
    browser_->Navigate(address);
    Trace("open-address " + address);
    emit addressOpenRequested(address);
}

void TfrmMain::ShowDocument(const QString& path) { OpenAddress(QUrl::fromLocalFile(path).toString()); }

void TfrmMain::KvfOpen(const QString& path) {
    Trace("open-kvf " + path);
    pane_->KvfOpen(path);
}

void TfrmMain::SelectInArchiveSideList(const QString& path) {
    archiveSide_->SelectPath(path);
    Trace("select " + path);
}

void TfrmMain::Timer2Timer() {
    timer2_->stop();
    const QString param = settings_->Read("Param");
    if (param.isEmpty()) return;
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    ApplicationBusy1();
    pendingOpen_ = param;
    const QFileInfo fi(param);
    const bool exists = fi.isFile();
    const QString ext = fi.suffix().isEmpty() ? QString() : "." + fi.suffix().toLower();
    if (exists && IsListableArchive(param)) {
        NezetMeghatarozas(1, 2);
        SelectInArchiveSideList(param);
        OpenArchive(param);
    } else if (exists && ext == ".kvf") {
        KvfOpen(param);
    } else if (exists && ext == ".exe") {
        SelectInArchiveSideList(param);
        NezetMeghatarozas(1, 1);
        pane_->ShowOpenProblem(param, false);
    } else if (!memo7_.isEmpty() && exists && memo7_.contains(ext)) {
        SelectInArchiveSideList(param);
        if (ext == ".url") {
            QSettings url(param, QSettings::IniFormat);
            const QString target = url.value("InternetShortcut/URL").toString();
            if (target.startsWith("mailto:", Qt::CaseInsensitive)) {
                QDesktopServices::openUrl(QUrl(target));
            } else if (!target.isEmpty()) {
                NezetMeghatarozas(4, 4);
                OpenAddress(target);
            }
        } else {
            OpenAddress(QUrl::fromLocalFile(fi.absoluteFilePath()).toString());
        }
    } else if (exists) {
        // A file, but no archive: shown in its folder, and the archive pane
        // says so instead of keeping what it showed before.
        NezetMeghatarozas(1, 1);
        SelectInArchiveSideList(param);
        pane_->ShowOpenProblem(param, false);
    } else if (fi.exists()) {
        // A folder: shown in the archive-side list.
        NezetMeghatarozas(1, 1);
        archiveSide_->ShowFolder(fi.absoluteFilePath());
    } else if (LooksLikeFilePath(param)) {
        // A file that is not there is not a web address.
        NezetMeghatarozas(1, 2);
        pane_->ShowOpenProblem(param, true);
    } else {
        NezetMeghatarozas(4, 4);
        OpenAddress(param);
    }
    settings_->Write("Param", "");
    pendingOpen_.clear();
    ApplicationWaiting1();
}

// ---------------------------------------------------------------- busy mode

void TfrmMain::ApplicationBusy1() { settings_->Write("Busy", "Busy"); }
void TfrmMain::ApplicationWaiting1() { settings_->Write("Busy", ""); }

void TfrmMain::ApplicationBusy() {
    settings_->Write("Busy", "Busy");
    tree_.s1->setEnabled(false);
    megszakts1_->setVisible(true);
    for (QMenu* m : topMenus_) m->menuAction()->setEnabled(false);
    if (!busy_) QApplication::setOverrideCursor(Qt::WaitCursor);
    for (TPane* p : panes_) p->BusyChanged(true);
    busy_ = true;
    menuBar()->update();
}

void TfrmMain::ApplicationWaiting() {
    for (TPane* p : panes_) p->BusyChanged(false);
    if (busy_) QApplication::restoreOverrideCursor();
    busy_ = false;
    tree_.s1->setEnabled(true);
    for (QMenu* m : topMenus_) m->menuAction()->setEnabled(true);
    megszakts1_->setVisible(false);
    menuBar()->update();
    settings_->Write("Busy", "");
}

void TfrmMain::pbxLedClick() {
    emit cancelRequested();
    for (TPane* p : panes_) p->Cancel();
}

// ---------------------------------------------------------------- layouts

void TfrmMain::ApplyLayoutCmd(Layout l) {
    ApplyLayout(tree_, l);
    if (l == Layout::Browser) {
        // The tab-change handling of the browser comes with the browser.
    }
    if (l != Layout::Full || startupComplete_) archiveSide_->List()->setFocus();
}

void TfrmMain::NezetMeghatarozas(int type, int kind) {
    if (type == 4) {
        ApplyLayoutCmd(Layout::Browser);
        TidyBar(tree_.s1), TidyBar(tree_.s2), TidyBar(tree_.s3);
        return;
    }
    MakePanesVisible(tree_, type, kind);
}

void TfrmMain::dw0Click(int value) {
    QAction* dw0 = Action("dw0");
    dw0->setChecked(value == 0);
    for (QAction* a : defaultView_->actions())
        if (a->data().isValid() && a->data().toInt() == value) defaultView_->setDefaultAction(a);
    settings_->WriteInt("View", value);
    if (value >= 1 && value <= 7) ApplyLayoutCmd(static_cast<Layout>(value));
}

// ---------------------------------------------------------------- about, skins

void TfrmMain::About3Click() {
    const QString folder = LanguageTable::LangFolder(programFolder_, langIndex_);
    if (QFileInfo::exists(folder + "nevjegy.css") && QFileInfo::exists(folder + "nevjegy.html") &&
        QFileInfo::exists(folder + "nevjegy_splash.jpg")) {
        OpenAddress(QUrl::fromLocalFile(folder + "nevjegy.html").toString());
        return;
    }
    ApplicationBusy1();
    {
        TForm7 about(lang_, kVersionDate, this);
        about.exec();
    }
    ApplicationWaiting1();
}

bool TfrmMain::ApplySkin(const QString& name) {
    QString qss;
    if (IsBuiltInSkin(name)) {
        qss = BuiltInStyleSheet(name);
    } else if (!name.isEmpty()) {
        const QString file = programFolder_ + "skins/" + name + ".skn";
        if (!QFileInfo::exists(file)) return false;
        auto loaded = LoadSkinFile(file);
        if (!loaded) return false;
        qss = *loaded;
    } else {
        return false;
    }
    if (qss.isEmpty()) return false;
    InstallSkinStyle();
    qApp->setStyleSheet(qss);
    skin_ = name;
    return true;
}

void TfrmMain::Felsznvlaszts1Click() {
    QStringList names = BuiltInSkins();
    // Skin files that do not load are left out of the choice.
    for (const QString& n : SkinFiles(programFolder_))
        if (LoadSkinFile(programFolder_ + "skins/" + n + ".skn")) names << n;
    SkinDialog dlg(lang_.Msg(188), names, skin_, this);
    if (dlg.exec() != QDialog::Accepted) return;
    const QString chosen = dlg.Chosen();
    if (chosen.isEmpty() || chosen == skin_) return;
    // Hiding and showing again makes every control repaint in the new skin.
    if (ApplySkin(chosen) && isVisible()) {
        hide();
        show();
    }
}

// ---------------------------------------------------------------- shutdown

void TfrmMain::closeEvent(QCloseEvent* e) {
    // FormCloseQuery: a running operation is cancelled first, closing is always allowed.
    if (megszakts1_->isVisible()) pbxLedClick();
    FormClose();
    e->accept();
}

void TfrmMain::FormClose() {
    if (closing_ || !settings_) return;
    closing_ = true;
    browser_->Closing();
    browser_->StoreDownloadOptions(dlctl_);
    try {
        // Close the archive, remove the temporary work folder: exactly our
        // own, never a folder of that name elsewhere in the shared
        // temporary folder, never through a link (Remove1).
        platform::RemoveOwnFolder(tempFolder_);
        timer1_->stop();
        timer2_->stop();
        auto w = [this](const char* n, const QString& v) {
            if (!settings_->Write(n, v)) throw std::runtime_error("settings not written");
        };
        w("SystemAncestors", Action("SystemFolders")->isChecked() ? "0" : "1");
        w("HiddenFiles", Action("HidenFiles")->isChecked() ? "0" : "1");
        if (archiveSide_->ShellFolderChanged()) path1_ = archiveSide_->ShellFolder();
        w("Path1", QFileInfo(path1_).isDir() ? path1_ : QString());
        w("Path2", QFileInfo(path2_).isDir() ? path2_ : QString());
        w("Icon1", QString::number(ViewStyle(0)));
        w("Icon2", QString::number(ViewStyle(1)));
        w("ArcIcon", QString::number(ViewStyle(2)));
        w("Archive1", Action("ShowArchive")->isChecked() ? "1" : "0");
        w("Drive1", Action("Hajlkonylemezesmeghajtnis1")->isChecked() ? "1" : "0");
        if (Action("Nyelv1")->isVisible()) w("LangSetting", QString::number(langIndex_ + 1));
        w("SFXSetting", QString::number(sfxLangIndex_ + 1));
        if (isMaximized() && !isMinimized()) {
            w("state", "wsMaximized");
        } else {
            w("state", "wsNormal");
            if (!isMinimized()) {
                w("width", QString::number(width()));
                w("height", QString::number(height()));
            }
        }
        for (int n = 1; n <= 10; ++n) w(QString("dlctl_%1").arg(n).toUtf8().constData(), QString::number(dlctl_[n - 1]));
        w("skin", skin_);
    } catch (...) {
        // A failed write abandons the rest of the list without a message.
    }
}

void TfrmMain::FormDestroy() {
    if (destroyed_ || !settings_) return;
    destroyed_ = true;
    closing_ = true;
    settings_->WriteLastUpdate(lastUpdate_);
}

}  // namespace kv::app
