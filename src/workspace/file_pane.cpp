#include "workspace/file_pane.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/language.h"
#include "platform/folders.h"
#include "workspace/entry_model.h"

namespace kv::workspace {

namespace {

struct SideNames {
    const char* pane;
    const char* group;
    const char* combo;
    const char* toolBar;
    const char* viewButton;
    const char* viewMenu;
    const char* list;
    const char* status;
    const char* viewItems[4];
};

const SideNames kSides[] = {
    {"ArchiveSideFilePane", "PTGroup2", "ZipTreeView1", "ToolBar1", "ToolButton3", "PopupMenu6", "ZipListView1",
     "StatusBar2", {"LargeIconsBtn", "SmallIconsBtn", "ListBtn", "DetailsBtn"}},
    {"FileSideFilePane", "PTGroup4", "ZipTreeView11", "ToolBar3", "ToolButton6", "PopupMenu7", "ZipListView11",
     "StatusBar3", {"LargeIconsBtn11", "SmallIconsBtn11", "ListBtn11", "DetailsBtn11"}},
};

}  // namespace

TFilePane::TFilePane(app::TPaneHost& host, Side side, QWidget* parent)
    : TPane(host, kSides[side].pane, parent), side_(side) {
    const SideNames& n = kSides[side];
    auto* g = new QFrame(this);
    g->setObjectName(n.group);
    auto* gl = new QHBoxLayout(g);
    gl->setContentsMargins(0, 0, 0, 0);
    combo_ = new QComboBox(g);
    combo_->setObjectName(n.combo);
    combo_->setEditable(true);
    gl->addWidget(combo_);
    Box()->addWidget(g);

    toolBar_ = new QToolBar(this);
    toolBar_->setObjectName(n.toolBar);
    toolBar_->setIconSize(QSize(16, 16));
    static const struct { const char* name; int tag; QStyle::StandardPixmap icon; } kButtons[] = {
        {"Up", 130, QStyle::SP_FileDialogToParent}, {"NewFolder", 131, QStyle::SP_FileDialogNewFolder},
        {"Find", 132, QStyle::SP_FileDialogContentsView}, {"Delete", 133, QStyle::SP_TrashIcon}};
    for (const auto& b : kButtons) {
        QAction* a = toolBar_->addAction(style()->standardIcon(b.icon), QString());
        a->setObjectName(QString(n.toolBar) + "_" + b.name);
        a->setProperty("Tag", b.tag);
        a->setEnabled(false);
    }
    view_ = new app::TViewStyleButton(toolBar_, n.viewButton, n.viewMenu, n.viewItems);
    toolBar_->addWidget(view_->Button());
    connect(view_, &app::TViewStyleButton::chosen, this, &TFilePane::SetViewStyle);
    Box()->addWidget(toolBar_);

    list_ = new QListWidget(this);
    list_->setObjectName(n.list);
    list_->setMinimumSize(1, 1);
    Box()->addWidget(list_, 1);
    status_ = app::NewStatusBar(this, n.status);
    Box()->addWidget(status_);

    if (side_ != ArchiveSide) return;

    // Dragging out of the list is switched on again by the next click (busy mode switches it off).
    connect(list_, &QListWidget::itemPressed, this, [this] { list_->setDragEnabled(true); });
    // Folders first, then files; double-click enters a folder.
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        ShowSelectionStatus();
        emit selectionChanged();
    });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* it) {
        const QString p = it->data(Qt::UserRole).toString();
        if (QFileInfo(p).isDir()) ShowFolder(p);
    });
    combo_->setInsertPolicy(QComboBox::NoInsert);
    connect(combo_->lineEdit(), &QLineEdit::returnPressed, this, [this] { ShowFolder(combo_->currentText()); });
    if (QAction* up = toolBar_->findChild<QAction*>("ToolBar1_Up")) {
        up->setEnabled(true);
        connect(up, &QAction::triggered, this, [this] {
            QDir d(folder_);
            if (d.cdUp()) ShowFolder(d.absolutePath());
        });
    }
    filterMenu_ = new QMenu(toolBar_);
    filterMenu_->setObjectName("SzuroMenuA");
    filterButton_ = new QToolButton(toolBar_);
    filterButton_->setObjectName("SzuroGomb1");
    filterButton_->setIcon(toolBar_->style()->standardIcon(QStyle::SP_FileDialogInfoView));
    filterButton_->setPopupMode(QToolButton::InstantPopup);
    filterButton_->setMenu(filterMenu_);
    toolBar_->addWidget(filterButton_);
}

// ---------------------------------------------------------------- the folder shown

void TFilePane::ShowFolder(const QString& folder) {
    const QFileInfo fi(folder);
    if (!fi.isDir()) return;
    const QString folderNow = QDir::cleanPath(fi.absoluteFilePath());
    if (!folder_.isEmpty() && folderNow != folder_) moved_ = true;
    folder_ = folderNow;
    combo_->setEditText(folder_);
    emit folderShown(folder_);
    const QSignalBlocker block(list_);
    list_->clear();
    static QFileIconProvider icons;
    QDir d(folder_);
    const QDir::Filters hidden = showHidden_ ? QDir::Hidden : QDir::Filters();
    for (const QFileInfo& e : d.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | hidden, QDir::Name | QDir::IgnoreCase)) {
        auto* it = new QListWidgetItem(icons.icon(QFileIconProvider::Folder), e.fileName(), list_);
        it->setData(Qt::UserRole, e.absoluteFilePath());
    }
    const QStringList masks = filter_.isEmpty() ? QStringList() : filter_.split(';', Qt::SkipEmptyParts);
    d.setNameFilters(masks);
    for (const QFileInfo& e : d.entryInfoList(QDir::Files | hidden, QDir::Name | QDir::IgnoreCase)) {
        auto* it = new QListWidgetItem(icons.icon(e), e.fileName(), list_);
        it->setData(Qt::UserRole, e.absoluteFilePath());
    }
    HighlightArchives();
    ShowSelectionStatus();
}

void TFilePane::SetArchiveMarking(bool on, bool removableToo) {
    markArchives_ = on;
    markOnRemovable_ = removableToo;
    HighlightArchives();
}

void TFilePane::HighlightArchives() {
    qint64 cap = 0;
    const bool removable = markArchives_ && platform::OnRemovableDrive(folder_ + "/x", &cap);
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* it = list_->item(i);
        const QString p = it->data(Qt::UserRole).toString();
        const bool arc = markArchives_ && (!removable || markOnRemovable_) && QFileInfo(p).isFile() && isArchive_ &&
                         isArchive_(p);
        // Plain rows keep the skin's text colour; archives are marked by
        // weight and an underline, which reads on every skin.
        QFont f = list_->font();
        f.setBold(arc);
        f.setUnderline(arc);
        it->setFont(f);
        it->setData(Qt::ForegroundRole, QVariant());
    }
}

void TFilePane::SelectPath(const QString& path) {
    const QFileInfo fi(path);
    ShowFolder(fi.absolutePath());
    const QSignalBlocker block(list_);
    list_->clearSelection();
    for (int i = 0; i < list_->count(); ++i)
        if (list_->item(i)->data(Qt::UserRole).toString() == fi.absoluteFilePath()) {
            list_->item(i)->setSelected(true);
            list_->setCurrentItem(list_->item(i));
            list_->scrollToItem(list_->item(i));
        }
    // The status line speaks of the row selected now, not of the one before.
    ShowSelectionStatus();
}

QString TFilePane::SelectedPath() const {
    const auto sel = list_->selectedItems();
    return sel.size() == 1 ? sel.first()->data(Qt::UserRole).toString() : QString();
}

int TFilePane::SelectedCount() const { return int(list_->selectedItems().size()); }

void TFilePane::ShowSelectionStatus() {
    const auto sel = list_->selectedItems();
    const app::LanguageTable& L = host_.Lang();
    const QString name = QString(status_->objectName()) + "_panel1";
    auto* p = status_->findChild<QLabel*>(name);
    if (!p) {
        p = new QLabel(status_);
        p->setObjectName(name);
        status_->addWidget(p, 1);
    }
    if (sel.size() > 1) {
        p->setText(p->fontMetrics().elidedText(QString::number(sel.size()) + L.Msg(510), Qt::ElideRight,
                                               qMax(10, p->width() - 10)));
    } else if (sel.size() == 1) {
        const QFileInfo fi(sel.first()->data(Qt::UserRole).toString());
        p->setText(fi.isDir() ? fi.fileName()
                              : TEntryListModel::SzamKiir(quint64(fi.size())) + " " + L.Msg(593) + " " + L.Msg(201) +
                                    ": " + QLocale().toString(fi.lastModified(), QLocale::ShortFormat));
    } else {
        p->setText(QString::number(list_->count()) + L.Msg(511));
    }
}

// ---------------------------------------------------------------- filter

void TFilePane::SetFilterLines(const QStringList& lines) {
    if (!filterMenu_) return;
    filterMenu_->clear();
    filterLines_.clear();
    const bool valid = !lines.isEmpty();
    filterButton_->setVisible(valid);
    if (!valid) return;
    static QFileIconProvider icons;
    for (int n = 0; n < lines.size(); ++n) {
        const QString& line = lines[n];
        const int bar = line.indexOf('|');
        if (bar <= 0) continue;
        const QString caption = line.left(bar), masks = line.mid(bar + 1);
        filterLines_ << line;
        const int idx = int(filterLines_.size()) - 1;
        QAction* a = filterMenu_->addAction(caption);
        a->setObjectName("SzA" + QString::number(n));
        a->setToolTip(line);
        const QIcon ic = masks.isEmpty() ? QIcon() : icons.icon(QFileInfo(masks.section(';', 0, 0)));
        if (!ic.isNull()) a->setIcon(ic);
        connect(a, &QAction::triggered, this, [this, idx] { SzuroMenu1Click(idx); });
        if (n == 0) filterButton_->setToolTip(host_.Lang().Msg(182) + ": " + masks);
    }
}

void TFilePane::SzuroMenu1Click(int line) {
    const QString l = filterLines_.value(line);
    const int bar = l.indexOf('|');
    if (bar <= 0) return;
    QString masks = l.mid(bar + 1);
    if (masks.isEmpty()) {
        bool ok = false;
        masks = QInputDialog::getText(window(), l.left(bar), host_.Lang().Msg(500), QLineEdit::Normal, filter_, &ok);
        if (!ok || masks.isEmpty()) return;
    }
    filter_ = masks == "*.*" ? QString() : masks;
    if (!folder_.isEmpty()) ShowFolder(folder_);
}

// ---------------------------------------------------------------- view style, language, busy

int TFilePane::ViewStyle() const { return view_->Style(); }

void TFilePane::SetViewStyle(int style) {
    view_->SetStyle(style, host_.Lang());
    list_->setProperty("viewStyle", style);
    list_->setViewMode(style <= 1 ? QListView::IconMode : QListView::ListMode);
    list_->setIconSize(style == 0 ? QSize(32, 32) : QSize(16, 16));
    list_->setFlow(style == 2 ? QListView::TopToBottom : (style == 3 ? QListView::TopToBottom : QListView::LeftToRight));
    list_->setWrapping(style != 3);
}

void TFilePane::LanguageChanged() {
    view_->LanguageChanged(host_.Lang());
    if (!list_->selectedItems().isEmpty()) ShowSelectionStatus();
}

void TFilePane::BusyChanged(bool busy) {
    // Dragging stays off after busy mode until the next click in the list.
    if (busy) list_->setDragEnabled(false);
}

}  // namespace kv::workspace
