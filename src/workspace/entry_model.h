// The rows of the entry list ZipFileView1: a table model over a compact
// vector of the entries the reader reported. The archive is read once into
// the vector; a tree selection only changes which entries are rows, so a
// folder change on a large archive costs no second read.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QString>
#include <cstdint>
#include <vector>

#include "engine/arctype.h"

namespace kv::workspace {

// One file entry as the list needs it. Texts are built on display.
struct TEntryRow {
    QString Name;                 // file-name part of the stored name
    std::int32_t Folder = 0;      // index into TEntryListModel::Folders()
    std::int32_t Method = 0;      // index into the interned method names
    double Date = 0;              // day number (local time)
    std::uint64_t PackSize = 0;
    std::uint64_t UnpackSize = 0;
    std::int64_t Offset = 0;
    std::uint32_t Crc = 0;
    std::uint32_t Attr = 0;
    std::int16_t Ratio = 0;
    std::uint8_t Encryption = 0;  // EncryptionTypeOf() index
    QString Comment;
};

class TEntryListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 13;
    // Role of the row's data value: the entry's offset.
    static constexpr int OffsetRole = Qt::UserRole + 1;

    explicit TEntryListModel(QObject* parent = nullptr);

    // --- the archive's entries ------------------------------------------------
    void Clear();
    void SetArcType(TArcType t) { arcType_ = t; }
    // Stored folder "a/b/" (empty for the root) to its index.
    int InternFolder(const QString& folder);
    int InternMethod(const QString& method);
    void Append(TEntryRow&& row) { entries_.push_back(std::move(row)); }
    const std::vector<TEntryRow>& Entries() const { return entries_; }
    const QStringList& Folders() const { return folders_; }

    // --- the rows ---------------------------------------------------------------
    // Rows = the entries in the folder (-1: every entry, -2: none), sorted.
    void ShowFolder(int folder);
    const TEntryRow& Row(int row) const { return entries_[rows_[row]]; }
    QString RowFolder(int row) const { return folders_.value(Row(row).Folder); }

    // Texts of the Yes/No password column (messages 634, 635).
    void SetYesNo(const QString& yes, const QString& no) { yes_ = yes, no_ = no; }

    int SortColumn() const { return sortColumn_; }
    bool Ascending() const { return ascending_; }
    // Header click: the current column reverses, a new one starts ascending.
    void HeaderClicked(int column);

    // Column text as shown (also what sorting and the totals read back).
    QString Text(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    bool setHeaderData(int section, Qt::Orientation o, const QVariant& value, int role) override;
    void sort(int column, Qt::SortOrder order) override;

    // Thousands separators (SzamKiir) and back (SzamVissza; 0 on bad text).
    static QString SzamKiir(std::uint64_t n);
    static std::uint64_t SzamVissza(const QString& text);
    // Text of the password column for an encryption code.
    QString PasswordText(int code) const;

private:
    QIcon IconFor(const QString& name) const;
    bool Less(const TEntryRow& a, const TEntryRow& b) const;

    std::vector<TEntryRow> entries_;
    std::vector<std::int32_t> rows_;
    QStringList folders_;
    QHash<QString, int> folderIndex_;
    QStringList methods_;
    QHash<QString, int> methodIndex_;
    QString headers_[kColumns];
    QString yes_ = "Yes", no_ = "No";
    TArcType arcType_ = atNA;
    int sortColumn_ = 0;
    bool ascending_ = true;
    mutable QHash<QString, QIcon> icons_;
};

}  // namespace kv::workspace
