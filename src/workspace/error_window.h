// The error-message window TfrmErrorMsgs and the list behind it.
//
// Every error an archive component of the main window reports becomes one
// row, newest at the top: the archive, the file name without its folder, the
// time, the error code's text and the extended message. The list lives as
// long as the process; it is not stored.
//
// A hostile archive can report an error per entry, so rows are kept in a
// deque (a new row costs the same whatever the list holds), the pictures are
// looked up per file-name extension and only when a row is painted, and the
// list keeps at most kMaxRows rows (the oldest go first).
//
// The window: Escape closes it; Delete removes the selected rows and selects
// the row that took the first one's place (the one before it when the last
// row went); a double-click clears the list; Ctrl+C copies the selected rows
// as tab-separated text, one line per row.
#pragma once

#include <QAbstractTableModel>
#include <QDialog>
#include <QHash>
#include <QIcon>
#include <QString>
#include <deque>

class QTreeView;

namespace kv::app {
class LanguageTable;
}

namespace kv::workspace {

// One row of the error-message window.
struct TErrorRow {
    QString Archive, FileName, When, Text, Extended;
    int Code = 0;
};

class TErrorListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kMaxRows = 1000000;
    enum Column { ColArchive, ColFileName, ColTime, ColText, ColExtended, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    // Puts the row at the top.
    void Insert(TErrorRow row);
    void RemoveAt(int row);
    void Clear();
    const TErrorRow& Row(int row) const { return rows_[rows_.size() - 1 - row]; }
    // The rows as tab-separated lines (tabs and line breaks inside a field
    // become blanks), in the order given.
    QString RowsAsText(const QList<int>& rows) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    QIcon IconFor(const QString& fileName) const;

    std::deque<TErrorRow> rows_;  // oldest first
    mutable QHash<QString, QIcon> icons_;
};

class TfrmErrorMsgs : public QDialog {
    Q_OBJECT
public:
    TfrmErrorMsgs(const app::LanguageTable& lang, QWidget* parent = nullptr);

    TErrorListModel* Model() const { return model_; }
    QTreeView* ListView1() const { return list_; }
    // ZipTV1Error's part: a new row at the top. The window does not open.
    void AddError(const TErrorRow& row) { model_->Insert(row); }
    // mnuErrorMessages1Click: caption 410, shown modally.
    void ShowModal();
    // The window's texts in the language now loaded.
    void LanguageChanged();

    void DeleteSelected();
    void CopySelected() const;

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    const app::LanguageTable& lang_;
    TErrorListModel* model_;
    QTreeView* list_;
};

}  // namespace kv::workspace
