#include "workspace/floppy_dialog.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStorageInfo>
#include <QVBoxLayout>

#include "platform/folders.h"

namespace kv::workspace {

bool SmallRemovableDiskWithData(const QString& folder, QString* root) {
    qint64 cap = -1;
    if (!platform::OnRemovableDrive(folder, &cap) || cap < 0 || cap > kFloppyCapacity) return false;
    const QStorageInfo info(folder);
    const QString r = platform::DirAtalakit(info.rootPath());
    if (root) *root = r;
    return !QDir(r).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
}

TForm13::TForm13(const QString& root, QWidget* parent) : QDialog(parent), root_(root) {
    setObjectName("Form13");
    setWindowTitle("Kestrova    ");
    auto* v = new QVBoxLayout(this);
    auto* rootLabel = new QLabel(root, this);
    rootLabel->setObjectName("Label1");
    auto* label = new QLabel(QStorageInfo(root).displayName(), this);
    label->setObjectName("Label2");
    list_ = new QListWidget(this);
    list_->setObjectName("ShellListView1");
    list_->setAccessibleName(root);
    list_->addItems(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));
    auto* row = new QHBoxLayout;
    auto* del = new QPushButton("Delete All", this);
    del->setObjectName("Button1");
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("Button2");
    connect(del, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    row->addStretch();
    row->addWidget(del);
    row->addWidget(cancel);
    v->addWidget(rootLabel);
    v->addWidget(label);
    v->addWidget(list_, 1);
    v->addLayout(row);
}

bool TForm13::DeleteAll() {
    bool ok = true;
    const QDir d(root_);
    for (const QFileInfo& fi : d.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        if (fi.isDir() && !fi.isSymLink())
            ok = platform::RemoveFolder(fi.absoluteFilePath()) && ok;
        else
            ok = QFile::remove(fi.absoluteFilePath()) && ok;
    }
    return ok;
}

}  // namespace kv::workspace
