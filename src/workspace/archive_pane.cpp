#include "workspace/archive_pane.h"

#include <cstring>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDropEvent>
#include <QMimeData>
#include <QEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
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
#include <QSplitter>
#include <QTextStream>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QTimer>
#include <QUrl>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>

#include "app/language.h"
#include "app/layouts.h"
#include "engine/compress.h"
#include "engine/format_registry.h"
#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/helpers.h"
#include "engine/ziptv.h"
#include "platform/folders.h"
#include "platform/settings_store.h"
#include "workspace/entry_model.h"
#include "workspace/extract_dialog.h"
#include "workspace/last_archive.h"
#include "workspace/file_pane.h"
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

}  // namespace

TArchivePane::TArchivePane(app::TPaneHost& host, TFilePane* archiveSide, QWidget* parent)
    : TPane(host, "ArchivePane", parent), side_(archiveSide) {
    zip_ = std::make_unique<TZipTV>();
    probe_ = std::make_unique<TZipTV>();
    BuildWidgets();
    BuildPopupMenu();
    InstallSearchBox();

    zip_->OnRead = [this](TDuvAvimon*, std::int64_t offset, int) { ZipTV1Read(offset); };
    zip_->OnError = [this](TDuvAvimon* s, const std::string& f, const std::string& m, const std::string&, int c) {
        ZipTV1Error(s, f, m, c);
    };
    zip_->OnCorruptZipHeader = [this](TDuvAvimon* s, std::uint8_t, bool& cancel) {
        ZipTV1Error(s, s->ArchiveFile(), "", E_BADHEADER);
        cancel = false;
    };
    // The archive-side list opens archives here and marks what opens.
    side_->SetArchiveTest([this](const QString& path) { return IsListableArchive(path); });
    connect(side_, &TFilePane::selectionChanged, this, &TArchivePane::ZipListView1SelectItem);
}

TArchivePane::~TArchivePane() = default;

// ---------------------------------------------------------------- widgets

void TArchivePane::BuildWidgets() {
    toolBar_ = new QToolBar(this);
    toolBar_->setObjectName("ToolBar4");
    toolBar_->setIconSize(QSize(16, 16));
    static const struct { const char* name; int tag; QStyle::StandardPixmap icon; } kButtons[] = {
        {"SpeedButton14", 150, QStyle::SP_FileIcon},          {"SpeedButton15", 152, QStyle::SP_TrashIcon},
        {"ToolButton19", 182, QStyle::SP_FileDialogInfoView}, {"SpeedButton21", 157, QStyle::SP_ArrowUp},
        {"SpeedButton20", 158, QStyle::SP_ArrowDown},         {"SpeedButton22", 159, QStyle::SP_ComputerIcon},
        {"SpeedButton31", 160, QStyle::SP_FileLinkIcon},      {"SpeedButton32", 161, QStyle::SP_DialogApplyButton}};
    static const char* const kViewItems[] = {"SpeedButton16", "SpeedButton17", "SpeedButton18", "SpeedButton19"};
    for (const auto& b : kButtons) {
        QAction* a = toolBar_->addAction(style()->standardIcon(b.icon), QString());
        a->setObjectName(b.name);
        a->setProperty("Tag", b.tag);
        a->setEnabled(false);
        if (b.tag == 152) {
            // The view-style button sits after delete.
            viewButton_ = new app::TViewStyleButton(toolBar_, "ToolButton18", "PopupMenu8", kViewItems);
            toolBar_->addWidget(viewButton_->Button());
            connect(viewButton_, &app::TViewStyleButton::chosen, this, &TArchivePane::SetViewStyle);
        }
    }
    edit1_ = new QLineEdit(toolBar_);
    edit1_->setObjectName("Edit1");
    edit1_->setEnabled(false);
    edit1_->setMaximumWidth(140);
    toolBar_->addWidget(edit1_);
    find_ = toolBar_->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView), QString());
    find_->setObjectName("ToolButton27");
    find_->setProperty("Tag", 151);
    find_->setEnabled(false);
    Box()->addWidget(toolBar_);

    s5_ = new app::PTSplitter(Qt::Horizontal, this);
    s5_->setObjectName("PTSplitter5");
    tree_ = new QTreeWidget(s5_);
    tree_->setObjectName("Tree");
    tree_->setHeaderHidden(true);
    tree_->setMinimumSize(1, 1);
    view_ = new QTreeView(s5_);
    view_->setObjectName("ZipFileView1");
    view_->setRootIsDecorated(false);
    view_->setAlternatingRowColors(true);
    view_->setMinimumSize(1, 1);
    s5_->addWidget(tree_);
    s5_->addWidget(view_);
    Box()->addWidget(s5_, 1);

    auto* panel4 = new QFrame(this);
    panel4->setObjectName("Panel4");
    panel4->hide();
    panel4_ = panel4;
    auto* pnl = new QFrame(this);
    pnl->setObjectName("pnlStatus");
    auto* pl = new QHBoxLayout(pnl);
    pl->setContentsMargins(4, 0, 4, 0);
    gauge_ = new QProgressBar(pnl);
    gauge_->setObjectName("ProgressBar1");
    pl->addWidget(gauge_);
    pnl->hide();
    pnlStatus_ = pnl;
    // A read that reported errors (a damaged or cut archive) is flagged on a
    // line of its own above the totals for as long as the listing is shown;
    // it wraps rather than being cut when the pane is narrow.
    warning_ = new QLabel(this);
    warning_->setObjectName("StatusBar1_warning");
    warning_->setTextFormat(Qt::PlainText);
    warning_->setWordWrap(true);
    warning_->setMinimumWidth(1);
    warning_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
    warning_->setStyleSheet("QLabel { color: #ffffff; background: #b3261e; padding: 2px 6px; }");
    warning_->hide();
    Box()->addWidget(warning_);
    Box()->addWidget(pnl);

    status1_ = app::NewStatusBar(this, "StatusBar1");
    panel1_ = new app::TStatusPanel(status1_);
    panel1_->setObjectName("StatusBar1_panel1");
    panel2_ = new QLabel(status1_);
    panel2_->setObjectName("StatusBar1_panel2");
    simple_ = new QLabel(status1_);
    simple_->setObjectName("StatusBar1_simplePanel");
    simple_->hide();
    status1_->addWidget(panel1_, 1);
    status1_->addWidget(simple_, 1);
    status1_->addPermanentWidget(panel2_);
    Box()->addWidget(status1_);
    edit4_ = new QLineEdit(this);
    edit4_->setObjectName("Edit4");
    edit4_->hide();
    // Panel 2 (the filter) keeps its room only while 100 pixels stay for panel 1.
    status1_->installEventFilter(this);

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
    shortcut(QKeySequence(Qt::Key_F5), [this] { RefreshList(loaded_, true); });

    // The pointer over the list or the tree gives it the keyboard focus.
    view_->viewport()->installEventFilter(this);
    tree_->viewport()->installEventFilter(this);
    tree_->setColumnCount(1);
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] {
        if (!building_) TreeChange();
    });

    filterMenuC_ = new QMenu(toolBar_);
    filterMenuC_->setObjectName("SzuroMenuC");
    filterButton_ = toolBar_->findChild<QAction*>("ToolButton19");
    filterButton_->setMenu(filterMenuC_);
    filterButton_->setEnabled(true);
    if (auto* b = qobject_cast<QToolButton*>(toolBar_->widgetForAction(filterButton_)))
        b->setPopupMode(QToolButton::InstantPopup);
    connect(edit4_, &QLineEdit::textChanged, this, &TArchivePane::Edit4Change);

    // The tool bar's command buttons.
    connect(toolBar_->findChild<QAction*>("SpeedButton20"), &QAction::triggered, this, [this] { mnuExtract1Click(); });
    connect(toolBar_->findChild<QAction*>("SpeedButton14"), &QAction::triggered, this, [this] { mnuNew1Click(); });
    connect(toolBar_->findChild<QAction*>("SpeedButton21"), &QAction::triggered, this, [this] { mnuAddFiles1Click(); });
    connect(toolBar_->findChild<QAction*>("SpeedButton15"), &QAction::triggered, this, [this] { mnuDelete1Click(); });
    connect(toolBar_->findChild<QAction*>("SpeedButton32"), &QAction::triggered, this, [this] { SpeedButton32Click(); });
    connect(toolBar_->findChild<QAction*>("SpeedButton31"), &QAction::triggered, this, [this] { mnuUUEncode1Click(); });
    connect(toolBar_->findChild<QAction*>("SpeedButton22"), &QAction::triggered, this, [this] { EXEfjlksztse1Click(); });
    // The Delete key on the entry list deletes the selected entries.
    auto* del = new QShortcut(QKeySequence::Delete, view_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(del, &QShortcut::activated, this, [this] {
        if (CommandEnabled("mnuDelete1")) mnuDelete1Click();
    });
    // Files dropped on the entry list of a writable archive are added.
    view_->setAcceptDrops(true);
    view_->setDragDropMode(QAbstractItemView::DropOnly);
    // CheckBox2: ticked while an add runs.
    auto* cb2 = new QCheckBox(this);
    cb2->setObjectName("CheckBox2");
    cb2->hide();
    checkBox2_ = cb2;

    overwrite_ = new TfrmOverwrite(host_.Lang(), window());
    pumpClock_.start();
    reportOpen_ = qEnvironmentVariableIsSet("KV_REPORT_OPEN");
}

bool TArchivePane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == status1_ && event->type() == QEvent::Resize) TidyStatusBar();
    if (watched == view_->viewport() &&
        (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove || event->type() == QEvent::Drop)) {
        auto* d = static_cast<QDropEvent*>(event);
        QStringList paths;
        if (d->mimeData() && d->mimeData()->hasUrls())
            for (const QUrl& u : d->mimeData()->urls())
                if (u.isLocalFile()) paths << u.toLocalFile();
        const bool take = !paths.isEmpty() && CommandEnabled("mnuAddFiles1") && !Running();
        if (take) {
            d->setDropAction(Qt::CopyAction);
            d->accept();
            // The dialog opens after the drop is over: the source is not
            // kept waiting on a modal dialog.
            if (event->type() == QEvent::Drop)
                QTimer::singleShot(0, this, [this, paths] { mnuAddFiles1Click(paths); });
        } else {
            d->ignore();
        }
        return true;
    }
    if (event->type() == QEvent::Enter && isActiveWindow() && !QApplication::activeModalWidget()) {
        QWidget* target = watched == view_->viewport() ? static_cast<QWidget*>(view_) : tree_;
        if (watched == view_->viewport() || watched == tree_->viewport())
            // Not while a name is being typed somewhere.
            if (!qobject_cast<QLineEdit*>(QApplication::focusWidget())) target->setFocus(Qt::MouseFocusReason);
    }
    return TPane::eventFilter(watched, event);
}

void TArchivePane::TidyStatusBar() {
    // Panel 1 keeps what panel 2 leaves, as long as panel 2 plus 100 pixels fits.
    panel2_->setVisible(panel2_->sizeHint().width() + 100 <= status1_->width());
}

TfrmExtract* TArchivePane::ExtractDialog() {
    if (!extract_) extract_ = new TfrmExtract(host_.Lang(), host_.Settings(), window());
    return extract_;
}

void TArchivePane::BuildPopupMenu() {
    popup_ = new QMenu(view_);
    popup_->setObjectName("PopupMenu1");
    auto add = [this](const char* name, int tag, auto fn) {
        QAction* a = popup_->addAction(host_.Lang().Msg(tag));
        a->setObjectName(name);
        a->setProperty("Tag", tag);
        connect(a, &QAction::triggered, this, fn);
        return a;
    };
    add("Open1", 109, [] {})->setEnabled(false);  // opening an entry comes with the file panes
    add("Extract1", 23, [this] { mnuExtract1Click(); });
    add("Delete1", 25, [this] { mnuDelete1Click(); });
    add("Test1", 26, [this] { SpeedButton32Click(); });
    add("OpenSetup", 114, [this] { OpenSetupClick(); });
    popup_->addSeparator();
    add("SelectAll1", 100, [this] { SelectAllClick(); });
    add("UnselectAll1", 101, [this] { UnselectAllClick(); });
    add("InvertSelection1", 102, [this] { InvertSelectionClick(); });
    connect(popup_, &QMenu::aboutToShow, this, [this] {
        const bool rows = model_->rowCount() > 0;
        popup_->findChild<QAction*>("Extract1")->setEnabled(extractAvailable_);
        popup_->findChild<QAction*>("Delete1")->setEnabled(CommandEnabled("mnuDelete1"));
        popup_->findChild<QAction*>("Test1")->setEnabled(CommandEnabled("mnuTest1"));
        bool setup = false;
        for (int r = 0; r < model_->rowCount() && !setup; ++r) {
            const QString n = model_->Row(r).Name;
            setup = n.compare("setup.exe", Qt::CaseInsensitive) == 0 || n.compare("install.exe", Qt::CaseInsensitive) == 0;
        }
        popup_->findChild<QAction*>("OpenSetup")->setEnabled(setup && extractAvailable_);
        for (const char* n : {"SelectAll1", "UnselectAll1", "InvertSelection1"})
            popup_->findChild<QAction*>(n)->setEnabled(rows);
    });
    connect(view_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { popup_->popup(view_->viewport()->mapToGlobal(p)); });
}

// ---------------------------------------------------------------- what the window routes

QStringList TArchivePane::Commands() const {
    return {"mnuNew1",      "mnuExtract1", "mnuAddFiles1", "mnuDelete1", "mnuTest1", "EXEfjlksztse1",
            "mnuUUencode1", "mnuRefresh1", "mnuClose1",    "OEM"};
}

bool TArchivePane::CommandEnabled(const QString& name) const { return enabled_.value(name, false); }

bool TArchivePane::CommandChecked(const QString& name) const {
    return name == QLatin1String("OEM") && zip_->TranslateOemChar;
}

void TArchivePane::RunCommand(const QString& name, bool checked) {
    if (name == QLatin1String("mnuExtract1")) mnuExtract1Click();
    else if (name == QLatin1String("mnuNew1")) mnuNew1Click();
    else if (name == QLatin1String("mnuAddFiles1")) mnuAddFiles1Click();
    else if (name == QLatin1String("mnuDelete1")) mnuDelete1Click();
    else if (name == QLatin1String("mnuTest1")) SpeedButton32Click();
    else if (name == QLatin1String("mnuUUencode1")) mnuUUEncode1Click();
    else if (name == QLatin1String("EXEfjlksztse1")) EXEfjlksztse1Click();
    else if (name == QLatin1String("mnuRefresh1")) mnuRefresh1Click();
    else if (name == QLatin1String("mnuClose1")) mnuClose1Click();
    else if (name == QLatin1String("OEM")) OEMClick(checked);
}

void TArchivePane::SetCommand(const char* name, bool on) {
    enabled_[QString::fromLatin1(name)] = on;
    if (QAction* a = toolBar_->findChild<QAction*>(name)) a->setEnabled(on);
}

void TArchivePane::BusyChanged(bool busy) { view_->setUpdatesEnabled(!busy); }

void TArchivePane::Cancel() {
    if (running_) running_->SetCancel(true);
    if (writing_) writing_->SetCancel(true);
    if (other_) other_->SetCancel(true);
    if (reading_) zip_->SetCancel(true);
    simple_->setText(host_.Lang().Msg(633));
    simple_->show();
    status1_->repaint();
}

int TArchivePane::ViewStyle() const { return viewButton_->Style(); }

void TArchivePane::SetViewStyle(int style) {
    viewButton_->SetStyle(style, host_.Lang());
    view_->setProperty("viewStyle", style);
}

void TArchivePane::HideFolderTree() {
    s5_->SetBarWidth(0);
    s5_->setSizes({0, 1});
}

void TArchivePane::FillFromArchiveSide() {
    const QString path = side_->SelectedPath();
    if (edit4_->text() != path) edit4_->setText(path);
}

void TArchivePane::LanguageChanged() {
    const app::LanguageTable& L = host_.Lang();
    L.ApplyColumnHeaders(model_);
    model_->SetYesNo(L.Msg(634), L.Msg(635));
    for (QAction* a : popup_->actions())
        if (a->property("Tag").toInt()) a->setText(L.Msg(a->property("Tag").toInt()));
    viewButton_->LanguageChanged(L);
    // The tree's own nodes carry texts of the table too.
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
        const int kind = NodeKind(*it);
        if (kind == nkRoot) (*it)->setText(0, L.Msg(704));
        if (kind == nkListView) (*it)->setText(0, L.Msg(705));
        if (kind == nkNoDirectory) (*it)->setText(0, L.Msg(706));
    }
    if (!readWarning_.isEmpty()) ShowReadWarning();
    if (!loaded_.isEmpty() && !reading_) DisplayTotals(view_->selectionModel()->hasSelection() ? 1 : 0);
    if (side_->SelectedCount() > 0) ZipListView1SelectItem();
    // Headers are read in full in both editions.
    for (int i = 0; i < TEntryListModel::kColumns; ++i) view_->resizeColumnToContents(i);
}

// ---------------------------------------------------------------- the archive-side list

QString TArchivePane::SelectedShellPath() const { return side_->SelectedPath(); }

bool TArchivePane::OpenedFromShellList() const {
    const QString p = SelectedShellPath();
    return !p.isEmpty() && p.compare(QString::fromStdString(zip_->ArchiveFile()), Qt::CaseInsensitive) == 0;
}

int TArchivePane::ShownHeight() const {
    if (auto* s = qobject_cast<QSplitter*>(parentWidget())) return s->sizes().value(s->indexOf(const_cast<TArchivePane*>(this)));
    return height();
}

void TArchivePane::ZipListView1SelectItem() {
    if (QGuiApplication::applicationState() == Qt::ApplicationInactive) return;
    const bool busy = host_.Settings().Read("Busy") == "Busy";
    if (side_->SelectedCount() != 1) {
        if (!busy && side_->List()->count() > 0 && tree_->topLevelItemCount() > 0) {
            mnuClose1Click();
            edit4_->clear();
        }
        return;
    }
    const QString path = side_->SelectedPath();
    const bool paneVisible = ShownHeight() > 100;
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
    if (reading_ || running_ || writing_) return;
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
    const QSignalBlocker block(side_->List());
    if (IsListableArchive(path)) {
        zip_->SetCancel(false);
        RefreshList(path);
        EnableMenus();
    } else if (QFileInfo(path).isFile()) {
        // A file that is no archive of a listed type leaves the pane empty
        // and says so where the totals stood.
        zip_->SetArchiveFile("");
        HideFolderTree();
        ShowPanels();
        panel1_->setText(host_.Lang().Msg(630));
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

void TArchivePane::RefreshList(QString path, bool keepOem) {
    if (reading_ || path.isEmpty()) return;
    const QString keepFolder = currentFolder_;
    const int keepKind = NodeKind(tree_->currentItem());
    if (searchMode_ && !searching_) {
        // Every other listing ends the search; the filter comes back
        // (unless a filter was chosen meanwhile).
        searchMode_ = false;
        searchNames_.clear();
        if (fileSpec_ == searchSpec_) {
            fileSpec_ = searchSaved_;
            panel2_->setText(searchPanel_);
        }
    }
    host_.ApplicationBusy();
    ClearPane();
    zip_->SetCancel(false);
    zip_->SetArchiveFile(path.toStdString());
    TArcType t = zip_->ArcType();
    uuFlag_ = false;
    if (t == atUUE) {
        const QString decoded = DoUueDecode(path);
        if (!decoded.isEmpty()) {
            zip_->SetArchiveFile(decoded.toStdString());
            t = zip_->ArcType();
            uuFlag_ = true;
        }
    }
    if (!ArcTypeIsValid(t)) {
        HideFolderTree();
        host_.ApplicationWaiting();
        ShowPanels();
        panel1_->setText(host_.Lang().Msg(630));
        UpdateCaption();
        EnableMenus();
        return;
    }
    if (!keepOem) zip_->TranslateOemChar = !WithoutOem(t);
    zip_->FileSpec = fileSpec_;
    pumpClock_.restart();
    ReadArchive();
    loaded_ = path;
    RememberEntryCount();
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
    host_.ApplicationWaiting();
    SelectNode(node);
    UpdateCaption();
    EnableMenus();
    if (reportOpen_ && openClock_.isValid()) {
        longestStall_ = qMax(longestStall_, pumpClock_.elapsed());
        std::fprintf(stdout, "kestrova-open-ms %lld rows %d longest-stall-ms %lld\n", openClock_.elapsed(),
                     model_->rowCount(), longestStall_);
        std::fflush(stdout);
        openClock_.invalidate();
        QTimer::singleShot(0, window(), &QWidget::close);
    }
}

void TArchivePane::ReadArchive() {
    reading_ = true;
    model_->SetArcType(zip_->ArcType());
    lastTreeFolder_ = "\x01";
    lastFolderText_ = "\x01";
    lastFolderId_ = -1;
    tree_->setToolTip(QFileInfo(QString::fromStdString(zip_->ArchiveFile())).fileName());
    ShowSimple(host_.Lang().Msg(650));
    if (panel4_) panel4_->show();
    building_ = true;
    tree_->setUpdatesEnabled(false);
    const QString reading = host_.Lang().Msg(650), objects = host_.Lang().Msg(511);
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
    ShowSimple(host_.Lang().Msg(636));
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
    // Search results: the matched names only, whatever else their masks take.
    if (searchMode_ && !searchNames_.contains(QString::fromStdString(fn))) return;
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
    auto* root = new TTreeNode(tree_, QStringList{host_.Lang().Msg(704)});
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
        auto* nd = new TTreeNode(node, QStringList{host_.Lang().Msg(706)});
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
        auto* list = new TTreeNode(tree_, QStringList{host_.Lang().Msg(705)});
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
    const app::LanguageTable& L = host_.Lang();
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

void TArchivePane::EnableMenus() {
    const TArcType t = zip_->ArchiveFile().empty() ? atNA : zip_->ArcType();
    const bool shown = !loaded_.isEmpty() && ArcTypeIsValid(t);
    const bool fromShell = shown && OpenedFromShellList();
    // A decoded archive is a copy in the work folder: nothing is added to it.
    bool add = fromShell && !uuFlag_ && ArcTypeCanCompress(t) && t != atCab && t != atUUE && t != atGZip &&
               t != atZipMV;
    if (add) {
        qint64 cap = 0;
        if (platform::OnRemovableDrive(loaded_, &cap) && !(cap > 2935999)) add = false;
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
            const bool built = needs == 0 || FormatCan(t, needs);
            SetCommand(n, on && built);
        }
    };
    set({"mnuNew1", "SpeedButton14"}, true, 0);
    set({"mnuUUencode1", "SpeedButton31"}, true, 0);
    set({"mnuAddFiles1", "SpeedButton21"}, add, fcWrite);
    set({"mnuExtract1", "SpeedButton20"}, extractAvailable_, fcExtract);
    set({"mnuTest1", "SpeedButton32"}, test, fcTest);
    // Types without a stub of their own are converted to ZIP first.
    set({"EXEfjlksztse1", "SpeedButton22"}, sfx, fcExtract);
    set({"mnuRefresh1", "mnuClose1", "OEM"}, shown, 0);
    edit1_->setEnabled(shown && ArcTypeCanExtract(t));
    find_->setEnabled(edit1_->isEnabled() && !edit1_->text().isEmpty());
    UpdateSelectionCommands();
}

void TArchivePane::UpdateSelectionCommands() {
    const bool del = addAvailable_ && view_->selectionModel()->hasSelection();
    for (const char* n : {"mnuDelete1", "SpeedButton15"}) {
        allowed_[QString::fromLatin1(n)] = del;
        SetCommand(n, del && FormatCan(zip_->ArcType(), fcWrite));
    }
    emit commandsChanged();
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

void TArchivePane::OEMClick(bool translate) {
    if (loaded_.isEmpty()) return;
    zip_->TranslateOemChar = translate;
    const QString path = loaded_;
    ClearPane();
    RefreshList(path, true);
}

void TArchivePane::mnuRefresh1Click() { RefreshList(loaded_); }

void TArchivePane::mnuClose1Click() {
    zip_->SetArchiveFile("");
    ClearPane();
    HideFolderTree();
    ShowSimple(QString());
    EnableMenus();
    SetCommand("mnuClose1", false);
    emit commandsChanged();
    UpdateCaption();
}

void TArchivePane::UpdateCaption() {
    const QString title = app::kProgramTitle;
    window()->setWindowTitle(loaded_.isEmpty() ? title : QFileInfo(loaded_).fileName() + " - " + title);
}

void TArchivePane::ShowReadWarning() {
    const QString text = host_.Lang().Msg(594) + " " + readWarning_;
    warning_->setText(text);
    warning_->setToolTip(text);
    warning_->setAccessibleName(text);
    warning_->show();
}

void TArchivePane::ShowOpenProblem(const QString& path, bool missing) {
    const app::LanguageTable& L = host_.Lang();
    const QString text = missing ? L.Msg(595) + "\n" + path : L.Msg(630) + "\n" + path;
    {
        const QSignalBlocker block(edit4_);
        edit4_->clear();
    }
    zip_->SetArchiveFile("");
    ClearPane();
    HideFolderTree();
    ShowPanels();
    panel1_->setText(missing ? L.Msg(595) + " " + path : L.Msg(630));
    UpdateCaption();
    EnableMenus();
    QMessageBox box(QMessageBox::Warning, app::kProgramTitle, text, QMessageBox::Ok, window());
    box.setObjectName("OpenProblemBox");
    box.exec();
}

// ---------------------------------------------------------------- filters

void TArchivePane::SetFilterLines(const QStringList& lines) {
    filterMenuC_->clear();
    filterLines_.clear();
    const bool valid = !lines.isEmpty();
    filterButton_->setVisible(valid);
    panel2_->setVisible(valid);
    if (!valid) {
        panel2_->setText(QString());
        return;
    }
    const app::LanguageTable& L = host_.Lang();
    static QFileIconProvider icons;
    for (int n = 0; n < lines.size(); ++n) {
        const QString& line = lines[n];
        const int bar = line.indexOf('|');
        if (bar <= 0) continue;
        const QString caption = line.left(bar), masks = line.mid(bar + 1);
        filterLines_ << line;
        const int idx = int(filterLines_.size()) - 1;
        QAction* a = filterMenuC_->addAction(caption);
        a->setObjectName("SzC" + QString::number(n));
        a->setToolTip(line);
        const QIcon ic = masks.isEmpty() ? QIcon() : icons.icon(QFileInfo(masks.section(';', 0, 0)));
        if (!ic.isNull()) a->setIcon(ic);
        connect(a, &QAction::triggered, this, [this, idx] { SzuroMenu3Click(idx); });
        if (n == 0) {
            panel2_->setText(L.Msg(182) + ": " + caption);
            filterButton_->setToolTip(L.Msg(182) + ": " + masks);
        }
    }
}

void TArchivePane::SzuroMenu3Click(int line) {
    const QString l = filterLines_.value(line);
    const int bar = l.indexOf('|');
    if (bar <= 0) return;
    QString masks = l.mid(bar + 1);
    if (masks.isEmpty()) {
        QInputDialog box(window());
        box.setObjectName("FilterQuery");
        box.setWindowTitle(l.left(bar));
        box.setLabelText(host_.Lang().Msg(500));
        box.setTextValue(FilterSpec().join(';'));
        if (box.exec() != QDialog::Accepted) return;
        masks = box.textValue();
        if (masks.isEmpty()) return;
    }
    fileSpec_.clear();
    for (const QString& m : masks.split(';', Qt::SkipEmptyParts)) fileSpec_.push_back(m.trimmed().toStdString());
    if (fileSpec_.empty()) fileSpec_ = {"*"};
    panel2_->setText(host_.Lang().Msg(182) + ": " + l.left(bar));
    filterButton_->setToolTip(host_.Lang().Msg(182) + ": " + masks);
    if (!edit4_->text().isEmpty()) Edit4Change();
}

// ---------------------------------------------------------------- recent list, errors

void TArchivePane::AddRecentArchive(const QString& path) {
    // LastArchive1's list; the window's menu reads it again when shown.
    TLastArchive l(host_.Settings());
    l.SetRegkey(platform::kKeyOpenedArchive);
    l.SetMaxItem(kRecentMax);
    l.Add(path);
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
    emit errorReported(r);
    // Newest first; the pane keeps the recent ones for its own messages.
    errors_.push_front(std::move(r));
    if (errors_.size() > 10000) errors_.pop_back();
}

}  // namespace kv::workspace
