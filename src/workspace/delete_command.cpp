// The delete command of the archive pane.
//
// Exactly the selected rows go: their names are handed to the writer as
// names, never as masks, so an entry called "a*.txt" does not take "ab.txt"
// with it. When every entry of the archive is selected, nothing is left to
// keep and the shown archive itself goes to the desktop trash, where it can
// be restored from; no other file is touched. The writer never changes the
// archive until its new form is complete (engine/compress.h), so Abort or a
// failure leaves it as it was.
#include <sys/stat.h>

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QSet>
#include <QStatusBar>
#include <QTreeView>
#include <QTreeWidget>
#include <cerrno>
#include <cstring>
#include <memory>

#include "app/dialogs.h"
#include "app/language.h"
#include "engine/compress.h"
#include "engine/errors.h"
#include "engine/format_registry.h"
#include "engine/trash.h"
#include "engine/ziptv.h"
#include "workspace/add_dialog.h"
#include "workspace/archive_pane.h"
#include "workspace/entry_model.h"
#include "workspace/file_pane.h"

namespace kv::workspace {

QStringList TArchivePane::SelectedEntryNames() const {
    QModelIndexList rows = view_->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList names;
    QSet<QString> seen;
    for (const QModelIndex& i : rows) {
        const QString n = model_->RowFolder(i.row()) + model_->Row(i.row()).Name;
        if (!seen.contains(n)) {
            seen.insert(n);
            names << n;
        }
    }
    return names;
}

void TArchivePane::RememberEntryCount() {
    // Only a listing that was not narrowed by a filter knows how many
    // entries the archive holds.
    bool everything = !fileSpec_.empty();
    for (const std::string& m : fileSpec_)
        if (m != "*" && m.rfind("*.*", 0) != 0) everything = false;
    if (!everything || zip_->IsCancelled()) return;
    remembered_ = int(model_->Entries().size());
    rememberedFor_ = loaded_;
}

void TArchivePane::mnuDelete1Click() {
    if (Running()) return;
    const app::LanguageTable& L = host_.Lang();
    host_.NezetMeghatarozas(1, 2);
    elapsed_ = 0;
    const QString archive = loaded_;
    const QStringList names = SelectedEntryNames();
    if (archive.isEmpty() || names.isEmpty()) {
        app::AskBox(window(), QMessageBox::Information, L.Msg(624), "NoFileToDeleteBox");
        return;
    }
    host_.ApplicationBusy1();
    if (app::AskBox(window(), QMessageBox::Question, L.Msg(621), "DeleteQuery", QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes) {
        host_.ApplicationWaiting1();
        return;
    }
    TArcType type = atNA;
    if (!DefineCompressComponent(type)) {
        host_.ApplicationWaiting1();
        return;
    }
    lastDeleted_ = 0;
    // Read-only means the owner may not write, whoever runs the program
    // (the writer's own test would let the superuser through unasked).
    struct stat st;
    const bool readOnly = ::stat(archive.toLocal8Bit().constData(), &st) == 0 && !(st.st_mode & S_IWUSR);
    if (readOnly && app::AskBox(window(), QMessageBox::Question, archive + L.Msg(644) + "\n\n" + L.Msg(645),
                            "NonWriteableQuery", QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        host_.ApplicationWaiting1();
        return;
    }

    if (rememberedFor_ == archive && names.size() == remembered_) {
        // Every entry: the archive itself goes to the trash.
        const bool trashed = MoveToTrash(archive.toStdString());
        const QString why = trashed ? QString() : QString::fromLocal8Bit(std::strerror(errno));
        host_.ApplicationWaiting1();
        if (!trashed) {
            ZipTV1Error(zip_.get(), archive.toStdString(), why.toStdString(), E_WRITE);
            app::AskBox(window(), QMessageBox::Warning, archive + "\n\n" + why, "TrashFailedBox");
            return;
        }
        lastDeleted_ = int(names.size());
        side_->ShowFolder(side_->ShellFolder());
        mnuClose1Click();
        {
            const QSignalBlocker block(edit4_);
            edit4_->clear();
        }
        emit deleteFinished(lastDeleted_);
        return;
    }

    std::unique_ptr<TCompBase> w = TfrmAddFiles::MakeCompressor(type, false);
    if (!w) {
        host_.ApplicationWaiting1();
        return;
    }
    if (readOnly) ::chmod(archive.toLocal8Bit().constData(), (st.st_mode & 07777) | S_IWUSR);
    w->SetArchiveFile(archive.toStdString());
    w->Passwords.clear();
    w->Password.clear();
    w->TranslateOemChar = zip_->TranslateOemChar;
    w->TempDir = QFileInfo(archive).absolutePath().toStdString();
    w->FileSpec.clear();
    w->ExcludeSpec.clear();
    for (const QString& n : names) w->FileSpec.push_back(n.toStdString());
    w->ExactNames = true;
    w->RecurseDirs = true;
    w->Switch = swDelete;
    const int n = RunCompressor(*w);
    lastDeleted_ = packed_.cancelled ? 0 : n;
    host_.ApplicationWaiting();
    if (lastDeleted_ >= 1) {
        side_->ShowFolder(side_->ShellFolder());
        side_->SelectPath(archive);
        RefreshList(archive);
        DisplayTotals(0);
        EnableMenus();
        app::AskBox(window(), QMessageBox::Information, L.Msg(622) + " " + QString::number(lastDeleted_) + L.Msg(623),
            "DeletedBox");
    } else {
        // Nothing was deleted: no result box, the list stays; the status
        // line keeps why until the next click.
        QString line = L.Msg(622) + " 0" + L.Msg(623);
        if (packed_.cancelled) line += "  " + L.Msg(602);
        for (const QString& note : packed_.notes) line += "  " + note;
        status1_->showMessage(line);
    }
    emit deleteFinished(lastDeleted_);
}

}  // namespace kv::workspace
