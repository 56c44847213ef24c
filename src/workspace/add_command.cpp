// The create and add commands of the archive pane and the answers to the
// writer's events.
//
// The user's files come first: a writer never changes the archive until its
// new form is complete (engine/compress.h), and creating over an existing
// file writes the new archive under a temporary name beside it; only when
// that run succeeded does the old file go to the trash and the new one take
// its name. Cancel, Abort, a failed run or a kill leave the old file where
// and as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QStatusBar>
#include <QTreeView>
#include <memory>

#include "app/dialogs.h"
#include "app/language.h"
#include "engine/compress.h"
#include "engine/errors.h"
#include "engine/format_registry.h"
#include "engine/helpers.h"
#include "engine/trash.h"
#include "engine/ziptv.h"
#include "formats/zip/zipsplitter.h"
#include "platform/folders.h"
#include "workspace/add_dialog.h"
#include "workspace/archive_pane.h"
#include "workspace/entry_model.h"
#include "workspace/file_pane.h"
#include "workspace/floppy_dialog.h"

namespace kv::workspace {

namespace {

// The new-archive dialog's filter (string resource 26001).
const char* const kArchiveFilter =
    "ALL Archives (*.ace *.arc *.arj *.bh *.cab *.enc *.exe *.gz *.ha *.jar *.lha *.lzh *.mbf *.mim *.pak *.pk3 "
    "*.pk_ *.rar *.tar *.tgz *.uue *.war *.xxe *.z *.zip *.zlib *.zoo)";

QDateTime DateOf(double day) {
    if (day <= 0) return QDateTime(QDate(1980, 1, 1), QTime(0, 0));
    const DateFields f = DecodeDateTime(day);
    const QDateTime d(QDate(f.year, f.month, f.day), QTime(f.hour, f.minute, f.second));
    return d.isValid() ? d : QDateTime(QDate(1980, 1, 1), QTime(0, 0));
}

// A name beside the target that ends in the target's own name, so that
// writers which decide by the extension (".tar.gz") decide the same.
QString TemporaryNameFor(const QString& target) {
    const QFileInfo fi(target);
    for (;;) {
        const QString name = fi.absolutePath() + "/.kv-" + QString::number(getpid()) + "-" +
                             QString::number(QRandomGenerator::global()->generate() % 1000000) + "-" + fi.fileName();
        if (!QFileInfo::exists(name)) return name;
    }
}

// Volumes of a split set: NAME.z01, NAME.z02 ... beside NAME.
QStringList VolumesOf(const QString& archive) {
    const QFileInfo fi(archive);
    QStringList l;
    for (int i = 1; i < 100; ++i) {
        const QString v = fi.absolutePath() + "/" + fi.completeBaseName() + QString(".z%1").arg(i, 2, 10, QChar('0'));
        if (!QFileInfo::exists(v)) break;
        l << v;
    }
    return l;
}

}  // namespace

TfrmAddFiles* TArchivePane::AddDialog() {
    if (!addDialog_) addDialog_ = new TfrmAddFiles(host_.Lang(), host_.ProgramFolder(), window());
    return addDialog_;
}

// ---------------------------------------------------------------- events

void TArchivePane::WireCompressor(TCompBase& w) {
    const app::LanguageTable& L = host_.Lang();
    // Thousands of files go by in a second: the status line takes the
    // latest text at most every 40 ms and whenever the window handles its
    // events, so the run does not pay for text nobody can read.
    struct StatusLine {
        QElapsedTimer clock;
        QString prefix, name;
        bool dirty = false;
        int percent = -1;
    };
    auto line = std::make_shared<StatusLine>();
    line->clock.start();
    auto show = [this, line](bool now) {
        if (!line->dirty || (!now && line->clock.elapsed() < 40)) return;
        simple_->setText(line->name.isEmpty()
                             ? line->prefix
                             : line->prefix + " " +
                                   simple_->fontMetrics().elidedText(line->name, Qt::ElideMiddle,
                                                                     qMax(50, status1_->width() - 50)));
        line->dirty = false;
        line->clock.restart();
    };
    w.OnActivate = [this, &L](TDuvAvimon*) {
        ShowSimple(L.Msg(641));
        gauge_->setValue(0);
        pnlStatus_->show();
        if (panel4_) panel4_->show();
    };
    w.OnBegin = [&L, line, show](TDuvAvimon* s, const std::string& fileName, int, bool&) {
        line->prefix = L.Msg(static_cast<TCompBase*>(s)->Switch == swDelete ? 643 : 642);
        line->name = QString::fromStdString(fileName);
        line->dirty = true;
        show(false);
    };
    w.OnProgress = [this, line](TDuvAvimon*, int, int byArchive) {
        if (byArchive == line->percent) return;
        line->percent = byArchive;
        window()->setWindowTitle(QString(app::kProgramTitle) + " - " + QString::number(byArchive) + "%");
        gauge_->setValue(byArchive);
    };
    w.OnFileScanStatus = [&L, line, show](TDuvAvimon*, const std::string&, int files, std::uint64_t bytes) {
        if (line->clock.elapsed() < 40) return;
        line->prefix = L.Msg(641) + " - " + TfrmAddFiles::SzamKiir(QString::number(files)) + L.Msg(511) + " - " +
                       TfrmAddFiles::SzamKiir(QString::number(bytes)) + " " + L.Msg(593);
        line->name.clear();
        line->dirty = true;
        show(false);
    };
    w.OnReplaceFile = [this, &L](TDuvAvimon*, const std::string& oldName, const std::string& newName,
                                 TDateTime oldDate, TDateTime newDate, std::uint64_t oldSize, std::uint64_t newSize,
                                 std::uint32_t, std::uint32_t, bool& replace) {
        const bool newer = TReplaceMemory::Newer(newDate, oldDate);
        if (replace_.Decide(newer, replace)) return;
        TForm10 prompt(L, window());
        host_.ApplicationBusy1();
        const TReplaceAnswer a = prompt.Ask(QString::fromStdString(oldName), qint64(oldSize), DateOf(oldDate),
                                            QString::fromStdString(newName), qint64(newSize), DateOf(newDate));
        replace = replace_.Answer(a, newer);
    };
    w.OnNonWriteableArchive = [this, &L](TDuvAvimon*, const std::string& fileName, bool& write) {
        write = app::AskBox(window(), QMessageBox::Question,
                    QString::fromStdString(fileName) + L.Msg(644) + "\n\n" + L.Msg(645), "NonWriteableQuery",
                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    };
    w.OnRenameDupeFile = [](TDuvAvimon*, const std::string&, std::string&, bool& rename) { rename = false; };
    w.OnRecurseDir = [](TDuvAvimon*, const std::string&) {};
    w.OnDeleteFile = [](TDuvAvimon*, const std::string&, int, int) {};
    w.OnWaitForLock = [this, &L](TDuvAvimon*, const std::string&) { ShowSimple(L.Msg(600)); };
    w.OnElapsedTime = [this](TDuvAvimon*, float seconds) { elapsed_ += seconds; };
    w.OnDeactivate = [this](TDuvAvimon*) {
        if (panel4_) panel4_->hide();
    };
    w.OnError = [this](TDuvAvimon* s, const std::string& f, const std::string& m, const std::string&, int c) {
        ZipTV1Error(s, f, m, c);
        if (c == E_USERCANCEL) return;
        QString reason = errors_.front().Text;
        if (!errors_.front().Extended.isEmpty()) reason += " (" + errors_.front().Extended + ")";
        // Errors that name a source file are failed files; the others say
        // what happened to the run.
        const QString name = QString::fromStdString(f);
        if (!name.isEmpty() && name != QString::fromStdString(s->ArchiveFile()))
            packed_.failed << name + ": " + reason;
        else
            packed_.notes << reason;
    };
    // Disk prompts: only removable media of a floppy's size ask.
    w.OnInsertDisk = [this, &L](TDuvAvimon* s, const std::string& volume, bool& cancel) {
        const QString folder = QFileInfo(QString::fromStdString(s->ArchiveFile())).absolutePath();
        QString root;
        while (SmallRemovableDiskWithData(folder, &root)) {
            if (app::AskBox(window(), QMessageBox::Information, L.Msg(599) + QString::fromStdString(volume), "DiskQuery",
                    QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok) {
                cancel = true;
                s->SetCancel(true);
                return;
            }
            if (!SmallRemovableDiskWithData(folder, &root)) break;
            TForm13 floppy(root, window());
            if (floppy.exec() == QDialog::Accepted) floppy.DeleteAll();
        }
        cancel = false;
    };
    w.OnClearDisk = [this, &L](TDuvAvimon*, const std::string& drive, std::uint64_t required, std::uint64_t free,
                               std::uint64_t total, bool& cancel) {
        if (total < required) {
            app::AskBox(window(), QMessageBox::Information, L.Msg(681), "DiskCapacityBox");
        } else if (free < required) {
            app::AskBox(window(), QMessageBox::Critical,
                L.Msg(681) + "\n\n" + L.Msg(682) + QString::fromStdString(drive) + "\n" + L.Msg(683) +
                    TfrmAddFiles::SzamKiir(QString::number(required)) + "\n" + L.Msg(684) +
                    TfrmAddFiles::SzamKiir(QString::number(free)) + "\n" + L.Msg(685) +
                    TfrmAddFiles::SzamKiir(QString::number(total)),
                "DiskSpaceBox");
        }
        cancel = false;  // OK: the disk is to be cleared
    };
    if (auto* split = dynamic_cast<TZipSplitter*>(&w)) {
        split->OnSplitBegin = [split](TDuvAvimon*, const std::string&, const std::string&, bool& cancel) {
            split->TranslateOemChar = false;
            cancel = false;
        };
        split->OnSplitNewVolume = [this, &L](TDuvAvimon*, int, const std::string& name) {
            simple_->setText(L.Msg(636) + " " + QString::fromStdString(name));
        };
        split->OnSplitDeleteVolume = [](TDuvAvimon*, const std::string&, bool& toTrash) { toTrash = false; };
    }
    w.Pump = MakePump([show] { show(true); });
}

int TArchivePane::RunCompressor(TCompBase& w) {
    packed_ = PackState();
    packed_.errorsBefore = int(errors_.size());
    elapsed_ = 0;
    WireCompressor(w);
    w.SetCancel(false);
    host_.ApplicationBusy();
    ShowSimple(QString());
    gauge_->setValue(0);
    pnlStatus_->show();
    writing_ = &w;
    longestStall_ = 0;
    pumpClock_.restart();
    int n = 0;
    try {
        n = w.Compress();
    } catch (...) {
        // Reported through OnError already.
    }
    longestStall_ = qMax(longestStall_, pumpClock_.elapsed());
    packed_.longestStall = longestStall_;
    writing_ = nullptr;
    packed_.count = n;
    packed_.cancelled = w.IsCancelled();
    UpdateCaption();
    pnlStatus_->hide();
    ShowPanels();
    return n;
}

void TArchivePane::ShowPackResult(bool creating, const QString& archive, bool made) {
    const app::LanguageTable& L = host_.Lang();
    // A new archive that was not made is a failure whatever else was said.
    const bool missing = creating && !made;
    const bool bad = packed_.cancelled || !packed_.failed.isEmpty() || !packed_.notes.isEmpty() || missing;
    QString text;
    if (creating && bad && !packed_.cancelled)
        text = L.Msg(618) + archive + L.Msg(619) + "\n\n" + L.Msg(616) + " " + QString::number(packed_.count) + L.Msg(617);
    else
        text = L.Msg(616) + " " + QString::number(packed_.count) + L.Msg(617);
    if (packed_.cancelled) text = L.Msg(602) + "\n\n" + text;
    if (!packed_.failed.isEmpty()) {
        text += "\n\n" + L.Msg(591) + " " + QString::number(packed_.failed.size()) + L.Msg(617);
        constexpr int kShown = 10;
        for (int i = 0; i < packed_.failed.size() && i < kShown; ++i) text += "\n" + packed_.failed[i];
        if (packed_.failed.size() > kShown) text += "\n...";
    }
    for (const QString& n : packed_.notes) text += "\n" + n;
    lastResult_ = text;
    app::AskBox(window(), bad ? QMessageBox::Warning : QMessageBox::Information, text, "ResultBox");
    if (bad) {
        QString line = L.Msg(616) + " " + QString::number(packed_.count) + L.Msg(617);
        if (!packed_.failed.isEmpty()) line += "  " + L.Msg(591) + " " + QString::number(packed_.failed.size());
        if (packed_.cancelled) line += "  " + L.Msg(602);
        status1_->showMessage(line);
    }
}

bool TArchivePane::PathOnFloppyReady(const QString& path) {
    QString root;
    while (SmallRemovableDiskWithData(QFileInfo(path).absolutePath(), &root)) {
        TForm13 floppy(root, window());
        if (floppy.exec() != QDialog::Accepted) return false;
        floppy.DeleteAll();
    }
    return true;
}

// ---------------------------------------------------------------- create

void TArchivePane::mnuNew1Click() {
    if (Running()) return;
    const app::LanguageTable& L = host_.Lang();
    host_.NezetMeghatarozas(1, 2);
    elapsed_ = 0;
    QString start = side_->ShellFolder();
    if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
    QFileDialog dlg(window(), L.Msg(611), start, kArchiveFilter);
    dlg.setObjectName("NewArchiveDialog");
    dlg.setOption(QFileDialog::DontUseNativeDialog);  // a typed path is taken
    dlg.setOption(QFileDialog::DontConfirmOverwrite);  // asked below, in the program's words
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    host_.ApplicationBusy1();
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) {
        host_.ApplicationWaiting1();
        return;
    }
    const QString target = QFileInfo(dlg.selectedFiles().first()).absoluteFilePath();
    if (!PathOnFloppyReady(target)) {
        host_.ApplicationWaiting1();
        return;
    }
    const bool existed = QFileInfo::exists(target);
    if (existed) {
        const QString q = L.Msg(667) + target.toUpper() + L.Msg(612) + "\n\n" + L.Msg(613) + "\n" + L.Msg(614);
        if (app::AskBox(window(), QMessageBox::Question, q, "OverwriteArchiveQuery", QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes) {
            host_.ApplicationWaiting1();
            return;
        }
    }
    // The pane shows nothing until the new archive is there; the old file
    // itself stays untouched until then.
    zip_->SetArchiveFile("");
    ClearPane();
    HideFolderTree();
    side_->ShowFolder(QFileInfo(target).absolutePath());
    {
        const QSignalBlocker block(edit4_);
        edit4_->clear();
    }
    side_->List()->clearSelection();
    DisplayTotals(0);

    TfrmAddFiles* dlgAdd = AddDialog();
    dlgAdd->PrepareCreate(target);
    dlgAdd->FormActivate();
    if (dlgAdd->exec() != QDialog::Accepted) {
        if (model_->rowCount() > 0) view_->setCurrentIndex(model_->index(0, 0));
        view_->setFocus();
        DisplayTotals(0);
        host_.ApplicationWaiting1();
        EnableMenus();
        return;
    }
    const TArcType type = dlgAdd->ChosenType();
    std::unique_ptr<TCompBase> w = TfrmAddFiles::MakeCompressor(type, dlgAdd->SplitChosen());
    if (!w) {
        app::AskBox(window(), QMessageBox::Information, L.Msg(632), "UnwritableBox");
        host_.ApplicationWaiting1();
        return;
    }
    dlgAdd->ApplyTo(*w);
    replace_.Reset();
    // Over an existing file: written under a temporary name first. The run
    // builds on the target's own disk, so its space is what counts and the
    // commit is a rename, not a copy out of a small temporary folder.
    const QString writeTo = existed ? TemporaryNameFor(target) : target;
    w->TempDir = QFileInfo(target).absolutePath().toStdString();
    w->SetArchiveFile(writeTo.toStdString());
    w->SetArcType(type);
    w->TranslateOemChar = type != atBh;
    const int n = RunCompressor(*w);
    const bool ok = !packed_.cancelled && QFileInfo::exists(writeTo) &&
                    (packed_.notes.isEmpty() || n > 0);
    bool made = ok && !existed;
    if (existed && QFileInfo::exists(writeTo)) {
        if (ok) {
            // The new archive is complete: the old one goes to the trash (with
            // the volumes of an old split set, which would otherwise be read
            // with the new archive) and the new one takes its name, its
            // volumes theirs.
            if (!MoveToTrash(target.toStdString())) {
                packed_.notes << L.Msg(618) + target + L.Msg(619);
                QFile::remove(writeTo);
                for (const QString& v : VolumesOf(writeTo)) QFile::remove(v);
            } else {
                for (const QString& v : VolumesOf(target))
                    if (!MoveToTrash(v.toStdString())) QFile::remove(v);
                const QString base = QFileInfo(target).absolutePath() + "/" + QFileInfo(target).completeBaseName();
                for (const QString& v : VolumesOf(writeTo)) {
                    const QString to = base + v.mid(v.lastIndexOf('.'));
                    QFile::remove(to);
                    QFile::rename(v, to);
                }
                if (::rename(writeTo.toLocal8Bit().constData(), target.toLocal8Bit().constData()) != 0)
                    packed_.notes << L.Msg(618) + target + L.Msg(619) + " (" + writeTo + ")";
                else
                    made = true;
            }
        } else {
            QFile::remove(writeTo);
            for (const QString& v : VolumesOf(writeTo)) QFile::remove(v);
        }
    }
    host_.ApplicationWaiting1();
    const bool gained = int(errors_.size()) > packed_.errorsBefore;
    // A GZIP file needs no count, unless something went wrong.
    if (type != atGZip || gained || !made) ShowPackResult(true, target, made);
    if (QFileInfo::exists(target)) {
        side_->ShowFolder(QFileInfo(target).absolutePath());
        side_->SelectPath(target);
        OpenArchive(target);
    }
    host_.ApplicationWaiting();
    DisplayTotals(0);
    EnableMenus();
    SetCommand("mnuClose1", QFileInfo::exists(target));
    emit commandsChanged();
    emit packFinished(n);
}

// ---------------------------------------------------------------- add

bool TArchivePane::DefineCompressComponent(TArcType& type) {
    type = zip_->ArcType();
    if (!FormatCan(type, fcWrite)) {
        app::AskBox(window(), QMessageBox::Information, host_.Lang().Msg(632), "UnwritableBox");
        return false;
    }
    // A writable kind without a type button of its own ends silently.
    return TfrmAddFiles::TagOfType(type) != 0;
}

void TArchivePane::mnuAddFiles1Click(const QStringList& dropped) {
    if (Running()) return;
    const app::LanguageTable& L = host_.Lang();
    const QString archive = QString::fromStdString(zip_->ArchiveFile());
    host_.NezetMeghatarozas(1, 2);
    elapsed_ = 0;
    replace_.Reset();
    if (archive.isEmpty() || loaded_.isEmpty()) {
        app::AskBox(window(), QMessageBox::Information, L.Msg(601), "NoArchiveBox");
        return;
    }
    host_.ApplicationBusy1();
    TArcType type = atNA;
    if (!DefineCompressComponent(type)) {
        host_.ApplicationWaiting1();
        return;
    }
    TfrmAddFiles* dlg = AddDialog();
    dlg->PrepareAdd(archive, type);
    dlg->FormActivate();
    if (!dropped.isEmpty()) {
        // Dropped files are the rows to add, nothing else.
        dlg->ClearRows();
        dlg->AddPaths(dropped);
    }
    if (dlg->exec() != QDialog::Accepted || dlg->IncludeRows().isEmpty()) {
        host_.ApplicationWaiting1();
        return;
    }
    std::unique_ptr<TCompBase> w = TfrmAddFiles::MakeCompressor(type, dlg->SplitChosen());
    if (!w) {
        host_.ApplicationWaiting1();
        return;
    }
    dlg->ApplyTo(*w);
    replace_.Reset();
    // Read-only means the owner may not write, whoever runs the program
    // (the writer's own test would let the superuser through unasked).
    struct stat st;
    if (::stat(archive.toLocal8Bit().constData(), &st) == 0 && !(st.st_mode & S_IWUSR)) {
        if (app::AskBox(window(), QMessageBox::Question, archive + L.Msg(644) + "\n\n" + L.Msg(645), "NonWriteableQuery",
                   QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            host_.ApplicationWaiting1();
            return;
        }
        ::chmod(archive.toLocal8Bit().constData(), (st.st_mode & 07777) | S_IWUSR);
    }
    w->SetArchiveFile(archive.toStdString());
    w->TempDir = QFileInfo(archive).absolutePath().toStdString();
    w->TranslateOemChar = type != atBh;
    if (auto* cb = qobject_cast<QCheckBox*>(checkBox2_)) cb->setChecked(true);
    const int n = RunCompressor(*w);
    host_.ApplicationWaiting1();
    if (n > 0) RefreshList(archive);
    DisplayTotals(0);
    ShowPackResult(false, archive);
    if (auto* cb = qobject_cast<QCheckBox*>(checkBox2_)) cb->setChecked(false);
    host_.ApplicationWaiting();
    EnableMenus();
    emit packFinished(n);
}

void TArchivePane::KvfOpen(const QString& path) {
    TfrmAddFiles* dlg = AddDialog();
    const QString archive = dlg->KvfOlvas(path);
    app::AskBox(window(), QMessageBox::Information, archive.isEmpty() ? path : archive, "JobOpenedBox");
}

}  // namespace kv::workspace
