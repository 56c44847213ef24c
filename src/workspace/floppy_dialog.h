// TForm13: a small removable disk (a floppy's size) that already holds
// files, before an archive is written onto it: the disk's root, its volume
// label and its files, with "Delete All" (OK) and "Cancel". Formatting is
// not offered on this platform.
#pragma once

#include <QDialog>

class QLabel;
class QListWidget;

namespace kv::workspace {

// Removable media no larger than a floppy (2 935 999 bytes).
inline constexpr qint64 kFloppyCapacity = 2935999;

// Whether the folder lies on such a disk and the disk holds anything.
bool SmallRemovableDiskWithData(const QString& folder, QString* root = nullptr);

class TForm13 : public QDialog {
    Q_OBJECT
public:
    explicit TForm13(const QString& root, QWidget* parent = nullptr);
    // Delete All: every file and folder on the disk goes (not to the trash:
    // a removable disk has none of its own).
    bool DeleteAll();

private:
    QString root_;
    QListWidget* list_;
};

}  // namespace kv::workspace
