#include "workspace/error_window.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "app/language.h"

namespace kv::workspace {

namespace {

QString Field(QString s) {
    for (QChar& c : s)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return s;
}

QString Caption(const app::LanguageTable& lang) { return lang.Msg(410); }

}  // namespace

// ---------------------------------------------------------------- the list

void TErrorListModel::Insert(TErrorRow row) {
    beginInsertRows(QModelIndex(), 0, 0);
    rows_.push_back(std::move(row));
    endInsertRows();
    if (rows_.size() > std::size_t(kMaxRows)) {
        const int last = int(rows_.size()) - 1;
        beginRemoveRows(QModelIndex(), last, last);
        rows_.pop_front();
        endRemoveRows();
    }
}

void TErrorListModel::RemoveAt(int row) {
    if (row < 0 || row >= rowCount()) return;
    beginRemoveRows(QModelIndex(), row, row);
    rows_.erase(rows_.begin() + (std::ptrdiff_t(rows_.size()) - 1 - row));
    endRemoveRows();
}

void TErrorListModel::Clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    endResetModel();
}

QString TErrorListModel::RowsAsText(const QList<int>& rows) const {
    QString out;
    for (int r : rows) {
        if (r < 0 || r >= rowCount()) continue;
        const TErrorRow& e = Row(r);
        out += Field(e.Archive) + '\t' + Field(e.FileName) + '\t' + Field(e.When) + '\t' + Field(e.Text) + '\t' +
               Field(e.Extended) + '\n';
    }
    return out;
}

int TErrorListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int TErrorListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QIcon TErrorListModel::IconFor(const QString& fileName) const {
    // One picture per extension: the provider asks the MIME database, which
    // is far too slow to do for every row of a long list.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    auto it = icons_.find(suffix);
    if (it == icons_.end()) {
        static QFileIconProvider provider;
        QIcon icon = provider.icon(QFileInfo("x." + suffix));
        // Without an icon theme the provider has no picture for a type.
        if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
        it = icons_.insert(suffix, icon);
    }
    return *it;
}

QVariant TErrorListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const TErrorRow& e = Row(index.row());
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
        case ColArchive: return e.Archive;
        case ColFileName: return e.FileName;
        case ColTime: return e.When;
        case ColText: return e.Text;
        case ColExtended: return e.Extended;
        }
    }
    if (role == Qt::DecorationRole) {
        if (index.column() == ColArchive && !e.Archive.isEmpty()) return IconFor(e.Archive);
        if (index.column() == ColFileName && !e.FileName.isEmpty()) return IconFor(e.FileName);
    }
    return {};
}

QVariant TErrorListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const kHeads[] = {"Archive", "Filename", "Time", "Error Message", "Extended Message"};
    return section >= 0 && section < ColumnCount ? QString(kHeads[section]) : QVariant();
}

// ---------------------------------------------------------------- the window

TfrmErrorMsgs::TfrmErrorMsgs(const app::LanguageTable& lang, QWidget* parent)
    : QDialog(parent), lang_(lang), model_(new TErrorListModel(this)), list_(new QTreeView(this)) {
    setObjectName("frmErrorMsgs");
    resize(640, 320);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    list_->setObjectName("ListView1");
    list_->setModel(model_);
    list_->setRootIsDecorated(false);
    list_->setItemsExpandable(false);
    list_->setUniformRowHeights(true);  // long lists: no per-row height
    list_->setAllColumnsShowFocus(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setIconSize(QSize(16, 16));
    list_->header()->setStretchLastSection(true);
    list_->setColumnWidth(TErrorListModel::ColArchive, 150);
    for (int c = TErrorListModel::ColFileName; c < TErrorListModel::ColExtended; ++c) list_->setColumnWidth(c, 100);
    box->addWidget(list_);
    connect(list_, &QAbstractItemView::doubleClicked, model_, &TErrorListModel::Clear);

    list_->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copy = new QAction(list_);
    copy->setObjectName("CopyErrors");
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &TfrmErrorMsgs::CopySelected);
    list_->addAction(copy);
    auto* clear = new QAction(list_);
    clear->setObjectName("ClearErrors");
    connect(clear, &QAction::triggered, model_, &TErrorListModel::Clear);
    list_->addAction(clear);
    LanguageChanged();
}

void TfrmErrorMsgs::LanguageChanged() {
    setWindowTitle(Caption(lang_));
    QString name = Caption(lang_);
    name.remove(QChar(0x2026));
    list_->setAccessibleName(name.trimmed());
    setAccessibleName(name.trimmed());
    // The table has no word for "copy"; the item shows its key.
    if (auto* a = list_->findChild<QAction*>("CopyErrors"))
        a->setText(QKeySequence(QKeySequence::Copy).toString(QKeySequence::NativeText));
    if (auto* a = list_->findChild<QAction*>("ClearErrors")) a->setText(lang_.Msg(411));
}

void TfrmErrorMsgs::ShowModal() {
    LanguageChanged();
    exec();
}

void TfrmErrorMsgs::DeleteSelected() {
    QList<int> rows;
    for (const QModelIndex& i : list_->selectionModel()->selectedRows()) rows << i.row();
    if (rows.isEmpty() && list_->currentIndex().isValid()) rows << list_->currentIndex().row();
    if (rows.isEmpty()) return;
    std::sort(rows.begin(), rows.end());
    const int first = rows.first();
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) model_->RemoveAt(*it);
    const int n = model_->rowCount();
    if (n == 0) return;
    const QModelIndex next = model_->index(qMin(first, n - 1), 0);
    list_->selectionModel()->setCurrentIndex(next, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TfrmErrorMsgs::CopySelected() const {
    QList<int> rows;
    for (const QModelIndex& i : list_->selectionModel()->selectedRows()) rows << i.row();
    std::sort(rows.begin(), rows.end());
    if (rows.isEmpty()) return;
    QApplication::clipboard()->setText(model_->RowsAsText(rows));
}

void TfrmErrorMsgs::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Delete) {
        DeleteSelected();
        return;
    }
    if (e->matches(QKeySequence::Copy)) {
        CopySelected();
        return;
    }
    QDialog::keyPressEvent(e);  // Escape closes
}

}  // namespace kv::workspace
