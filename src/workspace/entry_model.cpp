#include "workspace/entry_model.h"

#include <QDateTime>
#include <QFileIconProvider>
#include <QLocale>
#include <QMimeDatabase>
#include <algorithm>

#include "engine/helpers.h"

namespace kv::workspace {

namespace {

QDateTime ToDateTime(double day) {
    const DateFields f = DecodeDateTime(day);
    return QDateTime(QDate(f.year, f.month, f.day), QTime(f.hour, f.minute, f.second));
}

int CompareText(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive); }

template <class T>
int Cmp(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

TEntryListModel::TEntryListModel(QObject* parent) : QAbstractTableModel(parent) {}

void TEntryListModel::Clear() {
    beginResetModel();
    entries_.clear();
    entries_.shrink_to_fit();
    rows_.clear();
    folders_.clear();
    folderIndex_.clear();
    methods_.clear();
    methodIndex_.clear();
    endResetModel();
}

int TEntryListModel::InternFolder(const QString& folder) {
    auto it = folderIndex_.constFind(folder);
    if (it != folderIndex_.constEnd()) return *it;
    const int n = int(folders_.size());
    folders_ << folder;
    folderIndex_.insert(folder, n);
    return n;
}

int TEntryListModel::InternMethod(const QString& method) {
    auto it = methodIndex_.constFind(method);
    if (it != methodIndex_.constEnd()) return *it;
    const int n = int(methods_.size());
    methods_ << method;
    methodIndex_.insert(method, n);
    return n;
}

void TEntryListModel::ShowFolder(int folder) {
    beginResetModel();
    rows_.clear();
    if (folder != -2) {
        rows_.reserve(folder == -1 ? entries_.size() : 64);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (folder == -1 || entries_[i].Folder == folder) rows_.push_back(std::int32_t(i));
    }
    std::stable_sort(rows_.begin(), rows_.end(),
                     [this](std::int32_t a, std::int32_t b) { return Less(entries_[a], entries_[b]); });
    endResetModel();
}

void TEntryListModel::HeaderClicked(int column) {
    if (column == sortColumn_)
        ascending_ = !ascending_;
    else
        sortColumn_ = column, ascending_ = true;
    sort(sortColumn_, ascending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void TEntryListModel::sort(int column, Qt::SortOrder order) {
    if (column < 0 || column >= kColumns) return;
    sortColumn_ = column;
    ascending_ = order == Qt::AscendingOrder;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<std::int32_t> old;
    old.reserve(before.size());
    for (const QModelIndex& i : before) old.push_back(rows_[i.row()]);
    std::stable_sort(rows_.begin(), rows_.end(),
                     [this](std::int32_t a, std::int32_t b) { return Less(entries_[a], entries_[b]); });
    if (!before.isEmpty()) {
        QHash<std::int32_t, int> where;
        for (int r = 0; r < int(rows_.size()); ++r) where.insert(rows_[r], r);
        QModelIndexList after;
        for (int k = 0; k < before.size(); ++k) after << index(where.value(old[k]), before[k].column());
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

bool TEntryListModel::Less(const TEntryRow& a, const TEntryRow& b) const {
    int c = 0;
    switch (sortColumn_) {
        case 0: c = CompareText(a.Name, b.Name); break;
        // The shown texts compare like the values they were made from: the
        // padded size texts order as numbers, the dates as day numbers.
        case 1: c = Cmp(a.Date, b.Date); break;
        case 2: c = Cmp(a.PackSize, b.PackSize); break;
        case 3: c = Cmp(a.UnpackSize, b.UnpackSize); break;
        case 4: c = Cmp(a.Ratio, b.Ratio); break;
        case 5: c = CompareText(methods_.value(a.Method), methods_.value(b.Method)); break;
        case 6: c = Cmp(a.Attr, b.Attr); break;
        case 7: c = CompareText(folders_.value(a.Folder), folders_.value(b.Folder)); break;
        case 8:
            c = CompareText(QString::fromStdString(FileTypeName(a.Name.toStdString())),
                            QString::fromStdString(FileTypeName(b.Name.toStdString())));
            break;
        case 9: c = Cmp(a.Crc, b.Crc); break;
        case 10: c = Cmp(a.Offset, b.Offset); break;
        case 11: c = CompareText(PasswordText(a.Encryption), PasswordText(b.Encryption)); break;
        case 12: c = CompareText(a.Comment, b.Comment); break;
    }
    return ascending_ ? c < 0 : c > 0;
}

QString TEntryListModel::SzamKiir(std::uint64_t n) {
    QString digits = QString::number(n);
    const QChar sep = QLocale().groupSeparator().isEmpty() ? QChar(',') : QLocale().groupSeparator().at(0);
    for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, sep);
    return digits;
}

std::uint64_t TEntryListModel::SzamVissza(const QString& text) {
    QString d;
    for (QChar ch : text)
        if (ch.isDigit()) d += ch;
    bool ok = false;
    const std::uint64_t v = d.toULongLong(&ok);
    return ok ? v : 0;
}

QString TEntryListModel::PasswordText(int code) const {
    switch (code) {
        case 0: return no_;
        case 1: return QStringLiteral("unknown");
        case 2: return yes_;
        case 3: case 6: return QStringLiteral("AES 128");
        case 4: case 7: return QStringLiteral("AES 192");
        case 5: case 8: return QStringLiteral("AES 256");
        case 9: return QStringLiteral("unsupported");
        default: return {};
    }
}

QString TEntryListModel::Text(int row, int column) const {
    const TEntryRow& e = Row(row);
    switch (column) {
        case 0: return e.Name;
        case 1: return QLocale().toString(ToDateTime(e.Date), QLocale::ShortFormat);
        case 2: return SzamKiir(e.PackSize);
        case 3: return SzamKiir(e.UnpackSize);
        case 4: return QString::number(e.Ratio) + "%";
        case 5: return methods_.value(e.Method);
        case 6: return QString::fromStdString(AttrString(e.Attr, '.', arcType_)) + " (" + QString::number(e.Attr) + ")";
        case 7: return folders_.value(e.Folder);
        case 8: return QString::fromStdString(FileTypeName(e.Name.toStdString()));
        case 9: return QString::asprintf("%08X", e.Crc);
        case 10: return QString::number(e.Offset);
        case 11: return PasswordText(e.Encryption);
        case 12: return arcType_ == atUUE ? QString() : e.Comment;
    }
    return {};
}

QIcon TEntryListModel::IconFor(const QString& name) const {
    // By name and extension only: an entry is not a file on disk.
    const int dot = name.lastIndexOf('.');
    const QString ext = dot > 0 ? name.mid(dot + 1).toLower() : QString();
    auto it = icons_.constFind(ext);
    if (it != icons_.constEnd()) return *it;
    static QMimeDatabase db;
    static QFileIconProvider provider;
    const QMimeType mt = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    QIcon icon = QIcon::fromTheme(mt.iconName(), QIcon::fromTheme(mt.genericIconName()));
    if (icon.isNull()) icon = provider.icon(QFileIconProvider::File);
    icons_.insert(ext, icon);
    return icon;
}

int TEntryListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int TEntryListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant TEntryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size()) || index.column() >= kColumns) return {};
    switch (role) {
        case Qt::DisplayRole: return Text(index.row(), index.column());
        case Qt::DecorationRole:
            if (index.column() == 0) return IconFor(Row(index.row()).Name);
            return {};
        case Qt::TextAlignmentRole:
            if (index.column() >= 2 && index.column() <= 4) return int(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        case OffsetRole: return qlonglong(Row(index.row()).Offset);
    }
    return {};
}

QVariant TEntryListModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || section < 0 || section >= kColumns) return QAbstractTableModel::headerData(section, o, role);
    if (role == Qt::DisplayRole) return headers_[section];
    return {};
}

bool TEntryListModel::setHeaderData(int section, Qt::Orientation o, const QVariant& value, int role) {
    if (o != Qt::Horizontal || section < 0 || section >= kColumns || role != Qt::EditRole) return false;
    headers_[section] = value.toString();
    emit headerDataChanged(o, section, section);
    return true;
}

}  // namespace kv::workspace
