#include "workspace/archive_pane.h"

#include <cstring>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QStorageInfo>
#include <QTextStream>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

#include "app/language.h"
#include "app/layouts.h"
#include "app/mainwindow.h"
#include "engine/format_registry.h"
#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/helpers.h"
#include "engine/ziptv.h"
#include "platform/settings_store.h"
#include "workspace/entry_model.h"
#include "workspace/extract_dialog.h"
#include "workspace/overwrite_dialog.h"

namespace kv::workspace {

namespace {

constexpr int kKindRole = Qt::UserRole;
constexpr int kFolderRole = Qt::UserRole + 1;
constexpr int kPumpMs = 50;
constexpr int kRecentMax = 24;

// Lower state index first, then the texts without regard to case; a node
// captioned with the archive's name leads.
class TTreeNode : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        const QString hint = treeWidget() ? treeWidget()->toolTip() : QString();
        const bool a = !hint.isEmpty() && text(0) == hint, b = !hint.isEmpty() && other.text(0) == hint;
        if (a != b) return a;
        const int ka = data(0, kKindRole).toInt(), kb = other.data(0, kKindRole).toInt();
        if (ka != kb) return ka < kb;
        return QString::compare(text(0), other.text(0), Qt::CaseInsensitive) < 0;
    }
};

// Types listed without OEM translation: archives behind a stub and the
// formats whose names never came from a DOS code page.
bool WithoutOem(TArcType t) {
    switch (t) {
        case atAceExe: case atArcExe: case atArjExe: case atBh: case atBhExe: case atGZip: case atJarExe:
        case atLhaExe: case atLzhExe: case atPakExe: case atRarExe: case atZipExe: return true;
        default: return false;
    }
}

bool IsSfxType(TArcType t) {
    switch (t) {
        case atAceExe: case atArcExe: case atArjExe: case atBhExe: case atJarExe: case atLhaExe: case atLzhExe:
        case atPakExe: case atRarExe: case atZipExe: return true;
        default: return false;
    }
}

// Removable media: the block device (or the disk it is a partition of)
// says so in sysfs.
bool OnRemovableDrive(const QString& path, qint64* capacity) {
    const QStorageInfo si(QFileInfo(path).absolutePath());
    *capacity = si.isValid() ? si.bytesTotal() : -1;
    QString dev = QString::fromLocal8Bit(si.device());
    if (!dev.startsWith("/dev/")) return false;
    dev = QFileInfo(dev).canonicalFilePath().mid(5);
    for (QString name = dev; !name.isEmpty(); name.chop(1)) {
        QFile f("/sys/class/block/" + name + "/removable");
        if (f.open(QIODevice::ReadOnly)) return f.readAll().trimmed() == "1";
        if (!name.back().isDigit() && name != dev) break;
    }
    return false;
}

}  // namespace

TArchivePane::TArchivePane(app::TfrmMain* window) : QObject(window), w_(window) {
    setObjectName("ArchivePaneController");
    zip_ = std::make_unique<TZipTV>();
    probe_ = std::make_unique<TZipTV>();
    BuildWidgets();
    BuildPopupMenu();

    zip_->OnRead = [this](TDuvAvimon*, std::int64_t offset, int) { ZipTV1Read(offset); };
    zip_->OnError = [this](TDuvAvimon* s, const std::string& f, const std::string& m, const std::string&, int c) {
        ZipTV1Error(s, f, m, c);
    };
    zip_->OnCorruptZipHeader = [this](TDuvAvimon* s, std::uint8_t, bool& cancel) {
        ZipTV1Error(s, s->ArchiveFile(), "", E_BADHEADER);
        cancel = false;
    };
    connect(w_, &app::TfrmMain::cancelRequested, this, &TArchivePane::Cancel);
}

TArchivePane::~TArchivePane() = default;

// ---------------------------------------------------------------- widgets

void TArchivePane::BuildWidgets() {
    view_ = w_->findChild<QTreeView*>("ZipFileView1");
    tree_ = w_->findChild<QTreeWidget*>("Tree");
    shell_ = w_->findChild<QListWidget*>("ZipListView1");
    shellCombo_ = w_->findChild<QComboBox*>("ZipTreeView1");
    edit4_ = w_->findChild<QLineEdit*>("Edit4");
    status1_ = w_->findChild<QStatusBar*>("StatusBar1");
    status2_ = w_->findChild<QStatusBar*>("StatusBar2");
    panel1_ = w_->findChild<QLabel*>("StatusBar1_panel1");
    panel2_ = w_->findChild<QLabel*>("StatusBar1_panel2");
    simple_ = w_->findChild<QLabel*>("StatusBar1_simplePanel");
    gauge_ = w_->findChild<QProgressBar*>("ProgressBar1");
    pnlStatus_ = w_->findChild<QWidget*>("pnlStatus");
    panel4_ = w_->findChild<QWidget*>("Panel4");
    s5_ = w_->findChild<app::PTSplitter*>("PTSplitter5");
    Q_ASSERT(view_ && tree_ && shell_ && shellCombo_ && edit4_ && status1_ && gauge_ && s5_);
    // A read that reported errors (a damaged or cut archive) is flagged
    // beside the totals for as long as the listing is shown.
    warning_ = new QLabel(status1_);
    warning_->setObjectName("StatusBar1_warning");
    warning_->setTextFormat(Qt::PlainText);
    warning_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    warning_->setStyleSheet("QLabel { color: #ffffff; background: #b3261e; padding: 0 6px; }");
    warning_->hide();
    status1_->insertWidget(1, warning_, 1);

    model_ = new TEntryListModel(this);
    model_->setObjectName("ZipFileView1Model");
    view_->setModel(model_);
    view_->setRootIsDecorated(false);
    view_->setUniformRowHeights(true);  // keeps 100,000 rows cheap to lay out
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setAllColumnsShowFocus(true);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    view_->header()->setSectionsClickable(true);
    view_->header()->setSortIndicatorShown(true);
    view_->header()->setSortIndicator(0, Qt::AscendingOrder);
    view_->header()->setStretchLastSection(false);
    connect(view_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        model_->HeaderClicked(column);
        view_->header()->setSortIndicator(model_->SortColumn(),
                                          model_->Ascending() ? Qt::AscendingOrder : Qt::DescendingOrder);
        const QModelIndexList sel = view_->selectionModel()->selectedRows();
        if (sel.size() == 1) view_->scrollTo(sel.first());
    });
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!reading_) DisplayTotals(1);
        UpdateSelectionCommands();
    });

    auto shortcut = [this](const QKeySequence& k, auto fn) {
        auto* s = new QShortcut(k, view_);
        s->setContext(Qt::WidgetShortcut);
        connect(s, &QShortcut::activated, this, fn);
    };
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_A), [this] { SelectAllClick(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_C), [this] {
        if (view_->selectionModel()->hasSelection() && extractAvailable_) mnuExtract1Click();
    });
    shortcut(QKeySequence(Qt::Key_F5), [this] { RefreshList(w_->Action("OEM"), loaded_); });

    // The pointer over the list or the tree gives it the keyboard focus.
    view_->viewport()->installEventFilter(this);
    tree_->viewport()->installEventFilter(this);
    tree_->setColumnCount(1);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] {
        if (!building_) TreeChange();
    });

    // The shell list: folders first, then files; double-click enters a folder.
    shell_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(shell_, &QListWidget::itemSelectionChanged, this, &TArchivePane::ZipListView1SelectItem);
    connect(shell_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* it) {
        const QString p = it->data(Qt::UserRole).toString();
        if (QFileInfo(p).isDir()) ShowFolder(p);
    });
    shellCombo_->setInsertPolicy(QComboBox::NoInsert);
    connect(shellCombo_->lineEdit(), &QLineEdit::returnPressed, this,
            [this] { ShowFolder(shellCombo_->currentText()); });
    if (auto* tb = w_->findChild<QToolBar*>("ToolBar1")) {
        if (QAction* up = tb->findChild<QAction*>("ToolBar1_Up")) {
            up->setEnabled(true);
            connect(up, &QAction::triggered, this, [this] {
                QDir d(shellFolder_);
                if (d.cdUp()) ShowFolder(d.absolutePath());
            });
        }
        filterMenuA_ = new QMenu(tb);
        filterMenuA_->setObjectName("SzuroMenuA");
        auto* fb = new QToolButton(tb);
        fb->setObjectName("SzuroGomb1");
        fb->setIcon(tb->style()->standardIcon(QStyle::SP_FileDialogInfoView));
        fb->setPopupMode(QToolButton::InstantPopup);
        fb->setMenu(filterMenuA_);
        tb->addWidget(fb);
    }
    if (auto* tb = w_->findChild<QToolBar*>("ToolBar4")) {
        filterMenuC_ = new QMenu(tb);
        filterMenuC_->setObjectName("SzuroMenuC");
        if (QAction* fc = tb->findChild<QAction*>("ToolButton19")) {
            fc->setMenu(filterMenuC_);
            fc->setEnabled(true);
            if (auto* b = qobject_cast<QToolButton*>(tb->widgetForAction(fc))) b->setPopupMode(QToolButton::InstantPopup);
        }
    }
    connect(edit4_, &QLineEdit::textChanged, this, &TArchivePane::Edit4Change);

    // Menu and button handlers of the archive commands.
    auto on = [this](const char* name, auto fn) {
        if (QAction* a = w_->Action(name)) connect(a, &QAction::triggered, this, fn);
        if (QAction* a = w_->findChild<QAction*>(name); a && a != w_->Action(name))
            connect(a, &QAction::triggered, this, fn);
    };
    on("mnuExtract1", [this] { mnuExtract1Click(); });
    on("SpeedButton20", [this] { mnuExtract1Click(); });
    on("mnuRefresh1", [this] { mnuRefresh1Click(); });
    on("mnuClose1", [this] { mnuClose1Click(); });
    on("OEM", [this] { OEMClick(); });
    on("ShowArchive", [this] { HighlightArchives(); });

    overwrite_ = new TfrmOverwrite(w_->Lang(), w_);
    pumpClock_.start();
    reportOpen_ = qEnvironmentVariableIsSet("KV_REPORT_OPEN");
}

bool TArchivePane::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Enter && w_->isActiveWindow() && !QApplication::activeModalWidget()) {
        QWidget* target = watched == view_->viewport() ? static_cast<QWidget*>(view_) : tree_;
        if (watched == view_->viewport() || watched == tree_->viewport())
            // Not while a name is being typed somewhere.
            if (!qobject_cast<QLineEdit*>(QApplication::focusWidget())) target->setFocus(Qt::MouseFocusReason);
    }
    return QObject::eventFilter(watched, event);
}

TfrmExtract* TArchivePane::ExtractDialog() {
    if (!extract_) extract_ = new TfrmExtract(w_->Lang(), w_->Settings(), w_);
    return extract_;
}

void TArchivePane::BuildPopupMenu() {
    popup_ = new QMenu(view_);
    popup_->setObjectName("PopupMenu1");
    auto add = [this](const char* name, int tag, auto fn) {
        QAction* a = popup_->addAction(w_->Lang().Msg(tag));
        a->setObjectName(name);
        a->setProperty("Tag", tag);
        connect(a, &QAction::triggered, this, fn);
        return a;
    };
    add("Open1", 109, [] {})->setEnabled(false);  // opening an entry comes with the file panes
    add("Extract1", 23, [this] { mnuExtract1Click(); });
    add("Delete1", 25, [] {});
    add("Test1", 26, [] {});
    add("OpenSetup", 114, [this] { OpenSetupClick(); });
    popup_->addSeparator();
    add("SelectAll1", 100, [this] { SelectAllClick(); });
    add("UnselectAll1", 101, [this] { UnselectAllClick(); });
    add("InvertSelection1", 102, [this] { InvertSelectionClick(); });
    connect(popup_, &QMenu::aboutToShow, this, [this] {
        const int sel = int(view_->selectionModel()->selectedRows().size());
        const bool rows = model_->rowCount() > 0;
        popup_->findChild<QAction*>("Extract1")->setEnabled(extractAvailable_);
        popup_->findChild<QAction*>("Delete1")->setEnabled(w_->Action("mnuDelete1")->isEnabled());
        popup_->findChild<QAction*>("Test1")->setEnabled(w_->Action("mnuTest1")->isEnabled());
        bool setup = false;
        for (int r = 0; r < model_->rowCount() && !setup; ++r) {
            const QString n = model_->Row(r).Name;
            setup = n.compare("setup.exe", Qt::CaseInsensitive) == 0 || n.compare("install.exe", Qt::CaseInsensitive) == 0;
        }
        popup_->findChild<QAction*>("OpenSetup")->setEnabled(setup && extractAvailable_);
        for (const char* n : {"SelectAll1", "UnselectAll1", "InvertSelection1"})
            popup_->findChild<QAction*>(n)->setEnabled(rows);
        Q_UNUSED(sel);
    });
    connect(view_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { popup_->popup(view_->viewport()->mapToGlobal(p)); });
}

void TArchivePane::LanguageChanged() {
    w_->Lang().ApplyColumnHeaders(model_);
    model_->SetYesNo(w_->Lang().Msg(634), w_->Lang().Msg(635));
    for (QAction* a : popup_->actions())
        if (a->property("Tag").toInt()) a->setText(w_->Lang().Msg(a->property("Tag").toInt()));
    SzuroMenuBeallit();
    // The tree's own nodes carry texts of the table too.
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
        const int kind = NodeKind(*it);
        if (kind == nkRoot) (*it)->setText(0, w_->Lang().Msg(704));
        if (kind == nkListView) (*it)->setText(0, w_->Lang().Msg(705));
        if (kind == nkNoDirectory) (*it)->setText(0, w_->Lang().Msg(706));
    }
    if (!readWarning_.isEmpty()) ShowReadWarning();
    if (!loaded_.isEmpty() && !reading_) DisplayTotals(view_->selectionModel()->hasSelection() ? 1 : 0);
    if (!shell_->selectedItems().isEmpty()) ZipListView1SelectItem();
}

// ---------------------------------------------------------------- the shell list

void TArchivePane::ShowFolder(const QString& folder) {
    const QFileInfo fi(folder);
    if (!fi.isDir()) return;
    const QString folderNow = QDir::cleanPath(fi.absoluteFilePath());
    if (!shellFolder_.isEmpty() && folderNow != shellFolder_) shellMoved_ = true;
    shellFolder_ = folderNow;
    shellCombo_->setEditText(shellFolder_);
    const QSignalBlocker block(shell_);
    shell_->clear();
    static QFileIconProvider icons;
    QDir d(shellFolder_);
    QDir::Filters hidden = w_->Action("HidenFiles") && w_->Action("HidenFiles")->isChecked() ? QDir::Hidden : QDir::Filters();
    for (const QFileInfo& e : d.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | hidden, QDir::Name | QDir::IgnoreCase)) {
        auto* it = new QListWidgetItem(icons.icon(QFileIconProvider::Folder), e.fileName(), shell_);
        it->setData(Qt::UserRole, e.absoluteFilePath());
    }
    const QStringList masks = shellFilter_.isEmpty() ? QStringList() : shellFilter_.split(';', Qt::SkipEmptyParts);
    d.setNameFilters(masks);
    for (const QFileInfo& e : d.entryInfoList(QDir::Files | hidden, QDir::Name | QDir::IgnoreCase)) {
        auto* it = new QListWidgetItem(icons.icon(e), e.fileName(), shell_);
        it->setData(Qt::UserRole, e.absoluteFilePath());
    }
    HighlightArchives();
}

void TArchivePane::HighlightArchives() {
    if (!shell_) return;
    const bool on = w_->Action("ShowArchive") && w_->Action("ShowArchive")->isChecked();
    const bool floppy = w_->Action("Hajlkonylemezesmeghajtnis1") && w_->Action("Hajlkonylemezesmeghajtnis1")->isChecked();
    qint64 cap = 0;
    const bool removable = on && OnRemovableDrive(shellFolder_ + "/x", &cap);
    for (int i = 0; i < shell_->count(); ++i) {
        QListWidgetItem* it = shell_->item(i);
        const QString p = it->data(Qt::UserRole).toString();
        const bool arc = on && (!removable || floppy) && QFileInfo(p).isFile() && IsListableArchive(p);
        QFont f = shell_->font();
        f.setBold(arc);
        it->setFont(f);
        // Plain rows keep the skin's text colour; archives are marked by
        // weight and an underline, which reads on every skin.
        it->setData(Qt::ForegroundRole, QVariant());
        f.setUnderline(arc);
        it->setFont(f);
    }
}

void TArchivePane::SelectInArchiveSideList(const QString& path) {
    const QFileInfo fi(path);
    ShowFolder(fi.absolutePath());
    const QSignalBlocker block(shell_);
    shell_->clearSelection();
    for (int i = 0; i < shell_->count(); ++i)
        if (shell_->item(i)->data(Qt::UserRole).toString() == fi.absoluteFilePath()) {
            shell_->item(i)->setSelected(true);
            shell_->setCurrentItem(shell_->item(i));
            shell_->scrollToItem(shell_->item(i));
        }
}

QString TArchivePane::SelectedShellPath() const {
    const auto sel = shell_->selectedItems();
    return sel.size() == 1 ? sel.first()->data(Qt::UserRole).toString() : QString();
}

bool TArchivePane::OpenedFromShellList() const {
    const QString p = SelectedShellPath();
    return !p.isEmpty() && p.compare(QString::fromStdString(zip_->ArchiveFile()), Qt::CaseInsensitive) == 0;
}

void TArchivePane::ZipListView1SelectItem() {
    const auto sel = shell_->selectedItems();
    const app::LanguageTable& L = w_->Lang();
    if (auto* p = status2_ ? status2_->findChild<QLabel*>("StatusBar2_panel1") : nullptr; !p && status2_) {
        auto* l = new QLabel(status2_);
        l->setObjectName("StatusBar2_panel1");
        status2_->addWidget(l, 1);
    }
    if (QLabel* p = status2_ ? status2_->findChild<QLabel*>("StatusBar2_panel1") : nullptr) {
        if (sel.size() > 1) {
            p->setText(p->fontMetrics().elidedText(QString::number(sel.size()) + L.Msg(510), Qt::ElideRight,
                                                   qMax(10, p->width() - 10)));
        } else if (sel.size() == 1) {
            const QFileInfo fi(sel.first()->data(Qt::UserRole).toString());
            p->setText(fi.isDir() ? fi.fileName()
                                  : TEntryListModel::SzamKiir(quint64(fi.size())) + " " + L.Msg(593) + " " +
                                        L.Msg(201) + ": " +
                                        QLocale().toString(fi.lastModified(), QLocale::ShortFormat));
        } else {
            p->setText(QString::number(shell_->count()) + L.Msg(511));
        }
    }
    if (QGuiApplication::applicationState() == Qt::ApplicationInactive) return;
    const bool busy = w_->Settings().Read("Busy") == "Busy";
    if (sel.size() != 1) {
        if (!busy && shell_->count() > 0 && tree_->topLevelItemCount() > 0) {
            mnuClose1Click();
            edit4_->clear();
        }
        return;
    }
    const QString path = sel.first()->data(Qt::UserRole).toString();
    const QList<int> sizes = w_->Panes().s2->sizes();
    const bool paneVisible = sizes.size() >= 2 && sizes[1] > 100;
    if (!QFileInfo(path).isFile()) {
        if (!busy && !QFileInfo(path).isDir()) {
            edit4_->clear();
            mnuClose1Click();
        }
        return;
    }
    if (busy) return;
    if (paneVisible)
        edit4_->setText(path);
    else if (!loaded_.isEmpty()) {
        mnuClose1Click();
        edit4_->clear();
    }
}

// ---------------------------------------------------------------- opening

bool TArchivePane::IsListableArchive(const QString& path) const {
    if (path.isEmpty() || !QFileInfo(path).isFile()) return false;
    try {
        probe_->SetArchiveFile(path.toStdString());
        const bool ok = ArcTypeIsValid(probe_->ArcType());
        probe_->SetArchiveFile("");
        return ok;
    } catch (...) {
        return false;
    }
}

void TArchivePane::OpenArchive(const QString& path) {
    if (reportOpen_) {
        openClock_.start();
        longestStall_ = 0;
    }
    if (edit4_->text() == path)
        Edit4Change();
    else
        edit4_->setText(path);
}

QStringList TArchivePane::FilterSpec() const {
    QStringList l;
    for (const auto& s : fileSpec_) l << QString::fromStdString(s);
    return l;
}

void TArchivePane::ClearPane() {
    building_ = true;
    tree_->clear();
    building_ = false;
    currentFolder_.clear();
    model_->Clear();
    loaded_.clear();
    readWarning_.clear();
    if (warning_) warning_->hide();
}

void TArchivePane::Edit4Change() {
    if (reading_ || running_) return;
    if (QAction* a = w_->findChild<QAction*>("ArchiveFileLine")) a->setVisible(false);
    zip_->FileSpec = fileSpec_;
    ClearPane();
    const QString path = edit4_->text();
    if (path.isEmpty()) {
        zip_->SetArchiveFile("");
        DisplayTotals(0);
        UpdateCaption();
        EnableMenus();
        return;
    }
    const QSignalBlocker block(shell_);
    if (IsListableArchive(path)) {
        zip_->SetCancel(false);
        RefreshList(w_, path);
        EnableMenus();
    } else if (QFileInfo(path).isFile()) {
        // A file that is no archive of a listed type leaves the pane empty
        // and says so where the totals stood.
        zip_->SetArchiveFile("");
        ShowPanels();
        panel1_->setText(w_->Lang().Msg(630));
        UpdateCaption();
        EnableMenus();
    }
}

std::function<void()> TArchivePane::MakePump(std::function<void()> also) {
    // Letting the window work between entries costs time; every 50 ms keeps
    // it responsive without slowing a large listing down.
    return [this, also] {
        if (pumpClock_.elapsed() < kPumpMs) return;
        longestStall_ = qMax(longestStall_, pumpClock_.elapsed());
        if (also) also();
        QCoreApplication::processEvents();
        pumpClock_.restart();
    };
}

void TArchivePane::RefreshList(QObject* origin, QString path) {
    if (reading_ || path.isEmpty()) return;
    const QString keepFolder = currentFolder_;
    const int keepKind = NodeKind(tree_->currentItem());
    w_->ApplicationBusy();
    ClearPane();
    zip_->SetCancel(false);
    zip_->SetArchiveFile(path.toStdString());
    const TArcType t = zip_->ArcType();
    if (!ArcTypeIsValid(t)) {
        w_->ApplicationWaiting();
        ShowPanels();
        panel1_->setText(w_->Lang().Msg(630));
        UpdateCaption();
        EnableMenus();
        return;
    }
    if (origin != w_->Action("OEM")) zip_->TranslateOemChar = !WithoutOem(t);
    zip_->FileSpec = fileSpec_;
    pumpClock_.restart();
    ReadArchive();
    loaded_ = path;
    if (!SelectedShellPath().isEmpty()) {
        const QString sel = SelectedShellPath();
        AddRecentArchive(sel.compare(path, Qt::CaseInsensitive) != 0 ? sel : path);
    }
    // Back to the node shown before a re-read, else the whole archive.
    QTreeWidgetItem* node = nullptr;
    for (QTreeWidgetItemIterator it(tree_); *it && !keepFolder.isEmpty(); ++it)
        if (NodeKind(*it) == keepKind && NodeFolder(*it) == keepFolder) node = *it;
    if (!node) {
        for (int i = 0; i < tree_->topLevelItemCount(); ++i)
            if (NodeKind(tree_->topLevelItem(i)) == nkListView) node = tree_->topLevelItem(i);
    }
    if (!node) node = tree_->topLevelItem(0);
    w_->ApplicationWaiting();
    SelectNode(node);
    if (QAction* oem = w_->Action("OEM")) oem->setChecked(zip_->TranslateOemChar);
    UpdateCaption();
    EnableMenus();
    if (reportOpen_ && openClock_.isValid()) {
        longestStall_ = qMax(longestStall_, pumpClock_.elapsed());
        std::fprintf(stdout, "kestrova-open-ms %lld rows %d longest-stall-ms %lld\n", openClock_.elapsed(),
                     model_->rowCount(), longestStall_);
        std::fflush(stdout);
        openClock_.invalidate();
        QTimer::singleShot(0, w_, &QWidget::close);
    }
}

void TArchivePane::ReadArchive() {
    reading_ = true;
    model_->SetArcType(zip_->ArcType());
    lastTreeFolder_ = "\x01";
    lastFolderText_ = "\x01";
    lastFolderId_ = -1;
    tree_->setToolTip(QFileInfo(QString::fromStdString(zip_->ArchiveFile())).fileName());
    ShowSimple(w_->Lang().Msg(650));
    if (panel4_) panel4_->show();
    building_ = true;
    tree_->setUpdatesEnabled(false);
    const QString reading = w_->Lang().Msg(650), objects = w_->Lang().Msg(511);
    zip_->Pump = MakePump([this, reading, objects] {
        simple_->setText(reading + " - " + QString::number(model_->Entries().size()) + objects);
    });
    const std::size_t errorsBefore = errors_.size();
    try {
        zip_->Activate();
    } catch (...) {
        // Reported through OnError already.
    }
    zip_->Pump = nullptr;
    // The newest rows are in front: the first error of this read is the
    // last of the new ones.
    readWarning_.clear();
    if (errors_.size() > errorsBefore && !zip_->IsCancelled()) {
        const TErrorRow& first = errors_[errors_.size() - errorsBefore - 1];
        readWarning_ = first.Text + (first.Extended.isEmpty() ? QString() : ": " + first.Extended);
    }
    ShowSimple(w_->Lang().Msg(636));
    FinishTree();
    tree_->setUpdatesEnabled(true);
    building_ = false;
    if (panel4_) panel4_->hide();
    reading_ = false;
}

void TArchivePane::ZipTV1Read(std::int64_t offset) {
    TZipTV& r = *zip_;
    if (r.IsCancelled()) return;
    const std::string& fn = r.FileName;
    if (fn.empty() || fn.back() == '/' || (r.ExternalAttr & faDirectory)) return;
    const std::size_t slash = fn.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : fn.substr(0, slash + 1);
    int id = lastFolderId_;
    if (folder != lastFolderText_) {
        id = model_->InternFolder(QString::fromStdString(folder));
        lastFolderText_ = folder;
        lastFolderId_ = id;
        if (folder != lastTreeFolder_) AddTreePath(folder);
    }
    TEntryRow row;
    row.Name = QString::fromStdString(slash == std::string::npos ? fn : fn.substr(slash + 1));
    row.Folder = id;
    row.Method = model_->InternMethod(QString::fromStdString(r.MethodName));
    row.Date = r.FileDate;
    row.PackSize = r.PackSize;
    row.UnpackSize = r.UnpackSize;
    row.Offset = offset;
    row.Crc = r.CRC;
    row.Attr = r.ExternalAttr;
    row.Ratio = std::int16_t(r.Ratio);
    row.Encryption = std::uint8_t(r.EncryptionType());
    if (!r.FileComment.empty()) row.Comment = QString::fromStdString(r.FileComment);
    model_->Append(std::move(row));
}

QTreeWidgetItem* TArchivePane::RootNode() {
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        if (NodeKind(tree_->topLevelItem(i)) == nkRoot) return tree_->topLevelItem(i);
    auto* root = new TTreeNode(tree_, QStringList{w_->Lang().Msg(704)});
    root->setData(0, kKindRole, int(nkRoot));
    root->setData(0, kFolderRole, QString());
    root->setIcon(0, tree_->style()->standardIcon(QStyle::SP_DirHomeIcon));
    return root;
}

void TArchivePane::AddTreePath(const std::string& folder) {
    lastTreeFolder_ = folder;
    QTreeWidgetItem* node = RootNode();
    const QString f = QString::fromStdString(folder);
    static QFileIconProvider icons;
    if (f.isEmpty()) {
        for (int i = 0; i < node->childCount(); ++i)
            if (NodeKind(node->child(i)) == nkNoDirectory) return;
        auto* nd = new TTreeNode(node, QStringList{w_->Lang().Msg(706)});
        nd->setData(0, kKindRole, int(nkNoDirectory));
        nd->setData(0, kFolderRole, QString());
        nd->setIcon(0, icons.icon(QFileIconProvider::Folder));
        return;
    }
    const QStringList parts = f.split('/', Qt::SkipEmptyParts);
    QString path = f.startsWith('/') ? QStringLiteral("/") : QString();
    for (int k = 0; k < parts.size(); ++k) {
        path += parts[k] + "/";
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < node->childCount() && !next; ++i)
            if (node->child(i)->data(0, kFolderRole).toString() == path) next = node->child(i);
        if (!next) {
            next = new TTreeNode(node, QStringList{parts[k]});
            const int parentKind = NodeKind(node);
            const int kind = parts[k].contains(':') || parentKind == nkUncRoot ? nkDrive : nkFolder;
            next->setData(0, kKindRole, kind);
            next->setData(0, kFolderRole, path);
            next->setIcon(0, icons.icon(QFileIconProvider::Folder));
        }
        node = next;
    }
}

void TArchivePane::FinishTree() {
    int nodes = 0;
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) ++nodes;
    if (nodes == 0) RootNode(), nodes = 1;
    if (nodes == 1) {
        s5_->SetBarWidth(0);
        s5_->setSizes({0, qMax(1, s5_->Extent())});
    } else {
        s5_->SetBarWidth(app::PTSplitter::kDefaultBarWidth);
        auto* list = new TTreeNode(tree_, QStringList{w_->Lang().Msg(705)});
        list->setData(0, kKindRole, int(nkListView));
        list->setData(0, kFolderRole, QString());
        list->setIcon(0, tree_->style()->standardIcon(QStyle::SP_FileDialogListView));
    }
    tree_->sortItems(0, Qt::AscendingOrder);
    if (QTreeWidgetItem* root = RootNode()) root->setExpanded(true);
    if (nodes > 1) {
        // A quarter of the pane, more when the shown labels need it to read
        // in full, but never more than half: deeper names scroll.
        const int quarter = int(std::lround(s5_->Extent() / 4.0));
        tree_->resizeColumnToContents(0);
        const int labels = tree_->columnWidth(0) + 2 * tree_->frameWidth() + 6;
        const int want = qMin(qMax(quarter, labels), s5_->Extent() / 2);
        const QList<int> sz = s5_->sizes();
        if (sz.value(0) < want) s5_->setSizes({want, qMax(1, s5_->Extent() - want)});
    }
}

int TArchivePane::NodeKind(QTreeWidgetItem* item) const { return item ? item->data(0, kKindRole).toInt() : 0; }
QString TArchivePane::NodeFolder(QTreeWidgetItem* item) const {
    return item ? item->data(0, kFolderRole).toString() : QString();
}

void TArchivePane::SelectNode(QTreeWidgetItem* item) {
    if (!item) return;
    if (tree_->currentItem() == item)
        TreeChange();
    else
        tree_->setCurrentItem(item);
}

void TArchivePane::TreeChange() {
    QTreeWidgetItem* node = tree_->currentItem();
    const int kind = NodeKind(node);
    currentFolder_ = kind == nkFolder || kind == nkDrive || kind == nkUncRoot ? NodeFolder(node) : QStringLiteral("/");
    if (kind == nkListView) {
        model_->ShowFolder(-1);
    } else if (kind == nkRoot || !node) {
        model_->ShowFolder(-2);
    } else {
        const int id = int(model_->Folders().indexOf(NodeFolder(node)));
        model_->ShowFolder(id < 0 ? -2 : id);
    }
    view_->header()->setSortIndicator(model_->SortColumn(), model_->Ascending() ? Qt::AscendingOrder : Qt::DescendingOrder);
    // Every column reads in full (the rows in view decide, so a large
    // archive costs nothing here); a very long name column gives way to the
    // others at half the list's width, and the list starts at its left edge.
    for (int c = 0; c < TEntryListModel::kColumns; ++c) view_->resizeColumnToContents(c);
    const int half = qMax(view_->header()->sectionSizeHint(0), view_->viewport()->width() / 2);
    if (view_->columnWidth(0) > half) view_->setColumnWidth(0, half);
    view_->horizontalScrollBar()->setValue(0);
    DisplayTotals(0);
    EnableMenus();
}

// ---------------------------------------------------------------- totals, menus

void TArchivePane::ShowSimple(const QString& text) {
    panel1_->hide();
    warning_->hide();
    if (panel2_) panel2_->hide();
    simple_->setText(text);
    simple_->show();
}

void TArchivePane::ShowPanels() {
    simple_->hide();
    panel1_->show();
    if (panel2_) panel2_->show();
    if (!readWarning_.isEmpty()) ShowReadWarning();
    gauge_->setValue(0);
    pnlStatus_->hide();
}

void TArchivePane::DisplayTotals(int mode) {
    status1_->clearMessage();
    const QModelIndexList sel = view_->selectionModel()->selectedRows();
    if (sel.isEmpty()) mode = 0;
    std::uint64_t packed = 0, unpacked = 0;
    std::int64_t count = 0;
    if (mode == 1) {
        for (const QModelIndex& i : sel) {
            packed += model_->Row(i.row()).PackSize;
            unpacked += model_->Row(i.row()).UnpackSize;
        }
        count = sel.size();
    } else {
        packed = zip_->TotalPackSize;
        unpacked = zip_->TotalUnpackSize;
        count = model_->rowCount();
    }
    int ratio = 0;
    if (unpacked > 0 && unpacked >= packed) ratio = int(100 * (long double)(unpacked - packed) / (long double)unpacked);
    const app::LanguageTable& L = w_->Lang();
    auto label = [&](int msg) {
        const QString m = L.Msg(msg);
        return m.endsWith(' ') ? m : m + " ";
    };
    ShowPanels();
    if (count == 0) {
        panel1_->setText(L.Msg(631));
    } else {
        panel1_->setText(QString::fromLatin1(ArcTypeName(zip_->ArcType()).data(), int(ArcTypeName(zip_->ArcType()).size())) +
                         " " + label(mode == 1 ? 626 : 625) + TEntryListModel::SzamKiir(std::uint64_t(count)) + " " +
                         label(627) + TEntryListModel::SzamKiir(packed) + " " + label(628) +
                         TEntryListModel::SzamKiir(unpacked) + " " + label(629) + QString::number(ratio) + "%");
    }
    emit totalsShown();
}

namespace {
// Commands whose dialogs and runs are not written yet: offering them would
// promise something that does nothing.
bool IsUnbuiltCommand(const char* name) {
    static const char* const kUnbuilt[] = {"mnuAddFiles1", "SpeedButton21", "mnuTest1",      "SpeedButton32",
                                           "EXEfjlksztse1", "SpeedButton22", "mnuDelete1", "SpeedButton15"};
    for (const char* n : kUnbuilt)
        if (std::strcmp(n, name) == 0) return true;
    return false;
}
}  // namespace

void TArchivePane::EnableMenus() {
    const TArcType t = zip_->ArchiveFile().empty() ? atNA : zip_->ArcType();
    const bool shown = !loaded_.isEmpty() && ArcTypeIsValid(t);
    const bool fromShell = shown && OpenedFromShellList();
    bool add = fromShell && ArcTypeCanCompress(t) && t != atCab && t != atUUE && t != atGZip && t != atZipMV;
    if (add) {
        qint64 cap = 0;
        if (OnRemovableDrive(loaded_, &cap) && !(cap > 2935999)) add = false;
    }
    addAvailable_ = add;
    int nodes = 0;
    for (QTreeWidgetItemIterator it(tree_); *it && nodes <= 2; ++it) ++nodes;
    extractAvailable_ = shown && ArcTypeCanExtract(t) && t != atCabExe && (model_->rowCount() > 0 || nodes > 2);
    const bool test = shown && ArcTypeCanTest(t);
    bool encrypted = false;
    for (const TEntryRow& e : model_->Entries())
        if (e.Encryption != 0) {
            encrypted = true;
            break;
        }
    const bool sfx = shown && !IsSfxType(t) && extractAvailable_ && !encrypted && t != atUUE;
    // allowed_ keeps the window's rule for the type; the action is enabled
    // only when, in addition, the engine can do it (the format registry).
    auto set = [this, t](std::initializer_list<const char*> names, bool on, std::uint16_t needs) {
        for (const char* n : names) {
            allowed_[QString::fromLatin1(n)] = on;
            const bool built = !IsUnbuiltCommand(n) && (needs == 0 || FormatCan(t, needs));
            if (QAction* a = w_->Action(n)) a->setEnabled(on && built);
            if (QAction* a = w_->findChild<QAction*>(n)) a->setEnabled(on && built);
        }
    };
    set({"mnuAddFiles1", "SpeedButton21"}, add, fcWrite);
    set({"mnuExtract1", "SpeedButton20"}, extractAvailable_, fcExtract);
    set({"mnuTest1", "SpeedButton32"}, test, fcTest);
    set({"EXEfjlksztse1", "SpeedButton22"}, sfx, fcSfx);
    set({"mnuRefresh1", "mnuClose1", "OEM"}, shown, 0);
    UpdateSelectionCommands();
    if (auto* e1 = w_->findChild<QLineEdit*>("Edit1")) {
        e1->setEnabled(shown && ArcTypeCanExtract(t));
        if (QAction* find = w_->findChild<QAction*>("ToolButton27")) find->setEnabled(e1->isEnabled() && !e1->text().isEmpty());
    }
}

void TArchivePane::UpdateSelectionCommands() {
    const bool del = addAvailable_ && view_->selectionModel()->hasSelection();
    for (const char* n : {"mnuDelete1", "SpeedButton15"}) {
        allowed_[QString::fromLatin1(n)] = del;
        if (QAction* a = w_->Action(n)) a->setEnabled(del && !IsUnbuiltCommand(n) && FormatCan(zip_->ArcType(), fcWrite));
        if (QAction* a = w_->findChild<QAction*>(n)) a->setEnabled(del && !IsUnbuiltCommand(n) && FormatCan(zip_->ArcType(), fcWrite));
    }
}

// ---------------------------------------------------------------- selection

void TArchivePane::SelectAllClick() {
    if (model_->rowCount() == 0) return;
    view_->selectAll();
    DisplayTotals(1);
    EnableMenus();
}

void TArchivePane::UnselectAllClick() {
    if (model_->rowCount() == 0) return;
    view_->clearSelection();
    DisplayTotals(1);
    EnableMenus();
}

void TArchivePane::InvertSelectionClick() {
    if (model_->rowCount() == 0) return;
    const QItemSelection all(model_->index(0, 0), model_->index(model_->rowCount() - 1, TEntryListModel::kColumns - 1));
    view_->selectionModel()->select(all, QItemSelectionModel::Toggle);
    DisplayTotals(1);
    EnableMenus();
}

// ---------------------------------------------------------------- OEM, refresh, close

void TArchivePane::OEMClick() {
    QAction* oem = w_->Action("OEM");
    if (loaded_.isEmpty()) return;
    zip_->TranslateOemChar = oem->isChecked();
    const QString path = loaded_;
    ClearPane();
    RefreshList(oem, path);
}

void TArchivePane::mnuRefresh1Click() { RefreshList(w_, loaded_); }

void TArchivePane::mnuClose1Click() {
    zip_->SetArchiveFile("");
    ClearPane();
    ShowSimple(QString());
    EnableMenus();
    if (QAction* c = w_->Action("mnuClose1")) c->setEnabled(false);
    UpdateCaption();
}

void TArchivePane::UpdateCaption() {
    const QString title = app::TfrmMain::kTitle;
    w_->setWindowTitle(loaded_.isEmpty() ? title : QFileInfo(loaded_).fileName() + " - " + title);
}

void TArchivePane::ShowReadWarning() {
    const QString text = w_->Lang().Msg(594) + " " + readWarning_;
    warning_->setText(text);
    warning_->setToolTip(text);
    warning_->setAccessibleName(text);
    warning_->show();
}

void TArchivePane::ShowOpenProblem(const QString& path, bool missing) {
    const app::LanguageTable& L = w_->Lang();
    const QString text = missing ? L.Msg(595) + "\n" + path : L.Msg(630) + "\n" + path;
    {
        const QSignalBlocker block(edit4_);
        edit4_->clear();
    }
    zip_->SetArchiveFile("");
    ClearPane();
    ShowPanels();
    panel1_->setText(missing ? L.Msg(595) + " " + path : L.Msg(630));
    UpdateCaption();
    EnableMenus();
    QMessageBox box(QMessageBox::Warning, app::TfrmMain::kTitle, text, QMessageBox::Ok, w_);
    box.setObjectName("OpenProblemBox");
    box.exec();
}

void TArchivePane::Cancel() {
    if (running_) running_->SetCancel(true);
    if (reading_) zip_->SetCancel(true);
}

// ---------------------------------------------------------------- filters

void TArchivePane::SzuroMenuBeallit() {
    filterMenuA_->clear();
    filterMenuC_->clear();
    filterLines_.clear();
    const QString file =
        app::LanguageTable::LangFolder(w_->ProgramFolder(), w_->frmmainlangindex()) + "filter.txt";
    QFile f(file);
    QStringList lines;
    if (f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream ts(&f);
        // A filter file is a few lines; a huge one is not a filter file.
        for (int n = 0; !ts.atEnd() && n < 1000; ++n) lines << ts.readLine();
    }
    const bool valid = !lines.isEmpty() && lines.first().contains("*.*");
    auto* fb = w_->findChild<QToolButton*>("SzuroGomb1");
    QAction* fc = w_->findChild<QAction*>("ToolButton19");
    if (fb) fb->setVisible(valid);
    if (fc) fc->setVisible(valid);
    if (panel2_) panel2_->setVisible(valid);
    if (!valid) {
        if (panel2_) panel2_->setText(QString());
        return;
    }
    const app::LanguageTable& L = w_->Lang();
    static QFileIconProvider icons;
    for (int n = 0; n < lines.size(); ++n) {
        const QString& line = lines[n];
        const int bar = line.indexOf('|');
        if (bar <= 0) continue;
        const QString caption = line.left(bar), masks = line.mid(bar + 1);
        filterLines_ << line;
        const int idx = int(filterLines_.size()) - 1;
        for (auto [menu, prefix] : {std::pair{filterMenuA_, "SzA"}, std::pair{filterMenuC_, "SzC"}}) {
            QAction* a = menu->addAction(caption);
            a->setObjectName(prefix + QString::number(n));
            a->setToolTip(line);
            const QIcon ic = masks.isEmpty() ? QIcon() : icons.icon(QFileInfo(masks.section(';', 0, 0)));
            if (!ic.isNull()) a->setIcon(ic);
            if (menu == filterMenuA_)
                connect(a, &QAction::triggered, this, [this, idx] { SzuroMenu1Click(idx); });
            else
                connect(a, &QAction::triggered, this, [this, idx] { SzuroMenu3Click(idx); });
        }
        if (n == 0) {
            const QString status = L.Msg(182) + ": " + caption;
            if (panel2_) panel2_->setText(status);
            if (fb) fb->setToolTip(L.Msg(182) + ": " + masks);
            if (fc) fc->setToolTip(L.Msg(182) + ": " + masks);
        }
    }
}

void TArchivePane::SzuroMenu1Click(int line) {
    const QString l = filterLines_.value(line);
    const int bar = l.indexOf('|');
    if (bar <= 0) return;
    QString masks = l.mid(bar + 1);
    if (masks.isEmpty()) {
        bool ok = false;
        masks = QInputDialog::getText(w_, l.left(bar), w_->Lang().Msg(500), QLineEdit::Normal, shellFilter_, &ok);
        if (!ok || masks.isEmpty()) return;
    }
    shellFilter_ = masks == "*.*" ? QString() : masks;
    if (!shellFolder_.isEmpty()) ShowFolder(shellFolder_);
}

void TArchivePane::SzuroMenu3Click(int line) {
    const QString l = filterLines_.value(line);
    const int bar = l.indexOf('|');
    if (bar <= 0) return;
    QString masks = l.mid(bar + 1);
    if (masks.isEmpty()) {
        QInputDialog box(w_);
        box.setObjectName("FilterQuery");
        box.setWindowTitle(l.left(bar));
        box.setLabelText(w_->Lang().Msg(500));
        box.setTextValue(FilterSpec().join(';'));
        if (box.exec() != QDialog::Accepted) return;
        masks = box.textValue();
        if (masks.isEmpty()) return;
    }
    fileSpec_.clear();
    for (const QString& m : masks.split(';', Qt::SkipEmptyParts)) fileSpec_.push_back(m.trimmed().toStdString());
    if (fileSpec_.empty()) fileSpec_ = {"*"};
    if (panel2_) panel2_->setText(w_->Lang().Msg(182) + ": " + l.left(bar));
    if (QAction* fc = w_->findChild<QAction*>("ToolButton19")) fc->setToolTip(w_->Lang().Msg(182) + ": " + masks);
    if (!edit4_->text().isEmpty()) Edit4Change();
}

// ---------------------------------------------------------------- recent list, errors

void TArchivePane::AddRecentArchive(const QString& path) {
    QStringList l = w_->Settings().ReadList(platform::kKeyOpenedArchive);
    for (int i = int(l.size()) - 1; i >= 0; --i)
        if (l[i].compare(path, Qt::CaseInsensitive) == 0) l.removeAt(i);
    l << path;
    while (l.size() > kRecentMax) l.removeFirst();
    w_->Settings().WriteList(platform::kKeyOpenedArchive, l);
}

void TArchivePane::ZipTV1Error(TDuvAvimon* sender, const std::string& fileName, const std::string& msg, int code) {
    TErrorRow r;
    r.Archive = QString::fromStdString(sender ? sender->ArchiveFile() : std::string());
    r.FileName = QFileInfo(QString::fromStdString(fileName)).fileName();
    r.When = QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
    const std::string_view text = ErrorText(code);
    r.Text = QString::fromUtf8(text.data(), int(text.size()));
    r.Extended = QString::fromStdString(msg);
    r.Code = code;
    // The error window lists the newest first.
    errors_.insert(errors_.begin(), std::move(r));
    if (errors_.size() > 10000) errors_.pop_back();
}

}  // namespace kv::workspace
