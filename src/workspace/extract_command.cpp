// The extract command of the archive pane and the answers to the
// extractor's events.
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QTreeView>
#include <QTreeWidget>
#include <QUrl>
#include <cmath>

#include "app/language.h"
#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/format_registry.h"
#include "engine/helpers.h"
#include "formats/zip/unzip.h"
#include "engine/ziptv.h"
#include "platform/folders.h"
#include "platform/remove_tree.h"
#include "workspace/archive_pane.h"
#include "workspace/entry_model.h"
#include "workspace/extract_dialog.h"
#include "workspace/overwrite_dialog.h"

namespace kv::workspace {

namespace {

QDateTime EntryDate(double day) {
    if (day <= 0) return QDateTime(QDate(1980, 1, 1), QTime(0, 0));
    const DateFields f = DecodeDateTime(day);
    const QDateTime d(QDate(f.year, f.month, f.day), QTime(f.hour, f.minute, f.second));
    return d.isValid() ? d : QDateTime(QDate(1980, 1, 1), QTime(0, 0));
}

bool IsSetupName(const QString& path) {
    const QString n = path.toLower();
    return n.contains("setup.exe") || n.contains("install.exe");
}

}  // namespace

QString TArchivePane::ShownEntryName(const QString& outputPath) const {
    const QString target = platform::DirAtalakit(runTarget_);
    if (!runTarget_.isEmpty() && outputPath.startsWith(target)) return outputPath.mid(target.size());
    return outputPath;
}

QString TArchivePane::ElapsedText(const app::LanguageTable& L, double seconds, double bytesPerSec, int count) {
    QString text = L.Msg(648) + " " + QString::number(count) + L.Msg(649);
    if (count <= 0) return text;
    if (!(seconds >= 0) || !std::isfinite(seconds)) seconds = 0;
    const double days = std::floor(seconds / 86400.0);
    const double rest = seconds - days * 86400.0;
    const long long whole = (long long)std::floor(rest);
    const long long parts[5] = {(long long)days, (whole / 3600) % 24, (whole / 60) % 60, whole % 60,
                                (long long)std::floor((rest - double(whole)) * 1000.0 + 1e-6) % 1000};
    QString time;
    for (int i = 0; i < 5; ++i)
        if (parts[i] != 0) time += QString::number(parts[i]) + " " + L.Msg(572 + i) + " ";
    if (!time.isEmpty()) text += "\n\n" + L.Msg(570) + " " + time;
    if (bytesPerSec != 0)
        text += "\n" + L.Msg(571) + " " + TEntryListModel::SzamKiir(std::uint64_t(bytesPerSec)) + " " + L.Msg(598);
    return text;
}

void TArchivePane::IdoKiiratas(const QString& text, int count) {
    Q_UNUSED(text);
    const app::LanguageTable& L = host_.Lang();
    lastResult_ = ElapsedText(L, elapsed_, bytesPerSec_, count);
    // A run that lost entries or was stopped says so first; the count that
    // follows is what really came out whole.
    if (run_.cancelled) lastResult_ = L.Msg(638) + "\n\n" + lastResult_;
    if (!run_.failed.isEmpty()) {
        lastResult_ += "\n\n" + L.Msg(591) + " " + QString::number(run_.failed.size()) + L.Msg(649);
        constexpr int kShown = 10;
        for (int i = 0; i < run_.failed.size() && i < kShown; ++i) lastResult_ += "\n" + run_.failed[i];
        if (run_.failed.size() > kShown) lastResult_ += "\n...";
    }
    for (const QString& n : run_.notes) lastResult_ += "\n" + n;
    const bool bad = run_.cancelled || !run_.failed.isEmpty() || !run_.notes.isEmpty();
    QMessageBox box(bad ? QMessageBox::Warning : QMessageBox::Information, app::kProgramTitle, lastResult_,
                    QMessageBox::Ok, window());
    box.setObjectName("ResultBox");
    box.exec();
}

void TArchivePane::OpenSetupClick() {
    setupProgram_.clear();
    mnuExtract1Click(true);
    if (!setupProgram_.isEmpty() && QFileInfo(setupProgram_).isFile())
        QDesktopServices::openUrl(QUrl::fromLocalFile(setupProgram_));
}

void TArchivePane::WireExtractor(TUnBase& un) {
    const app::LanguageTable& L = host_.Lang();
    un.OnActivate = [this, &L](TDuvAvimon*) {
        overwrite_->SetDontAskAgain(false);
        overwrite_->SetRememberedNo(false);
        ShowSimple(L.Msg(641));
        gauge_->setValue(0);
        pnlStatus_->show();
        if (panel4_) panel4_->show();
    };
    un.OnBegin = [this, &L](TDuvAvimon*, const std::string& fileName, int, bool& extract) {
        const QString name = QString::fromStdString(fileName);
        run_.Settle();
        run_.entryOpen = true;
        run_.entryName = ShownEntryName(name);
        simple_->setText(L.Msg(637) + " " +
                         simple_->fontMetrics().elidedText(name, Qt::ElideMiddle, qMax(50, status1_->width() - 50)));
        extract = true;
    };
    un.OnProgress = [this, &L](TDuvAvimon*, int, int byArchive) {
        if (gauge_->value() < 100 || byArchive != 0) {
            window()->setWindowTitle(QString(app::kProgramTitle) + " - " + QString::number(byArchive) + "%");
            gauge_->setValue(byArchive);
        } else {
            simple_->setText(L.Msg(636));
        }
    };
    un.OnEnd = [this](TDuvAvimon* s, const std::string& fileName, bool ok) {
        const QString name = QString::fromStdString(fileName);
        if (!run_.entryOpen) {
            // Folder entries end good without having begun; they are not
            // files. An entry that fails unbegun could not even be reached
            // (or its name was refused, already counted by the error).
            if (ok || s->IsCancelled()) return;
            const QString shown = ShownEntryName(name);
            for (const QString& f : run_.failed)
                if (f.startsWith(shown + ": ")) return;
            QString why = run_.looseReason;
            if (!why.isEmpty() && !run_.notes.isEmpty() && run_.notes.last() == why) run_.notes.removeLast();
            if (why.isEmpty()) why = QString::fromStdString(std::string(ErrorText(E_CRCERROR)));
            run_.failed << shown + ": " + why;
            run_.looseReason.clear();
            return;
        }
        if (ok) {
            if (IsSetupName(name)) setupProgram_ = name;
            ++run_.ok;
            run_.entryOpen = false;
            run_.entryReason.clear();
            return;
        }
        if (s->IsCancelled()) {
            run_.entryOpen = false;
            run_.entryReason.clear();
            return;
        }
        if (run_.entryReason.isEmpty()) {
            // Nothing said why yet: an encryption that cannot be opened, or
            // data that did not match its checksum.
            if (s->EncryptionMethod == emUnsupported)
                ZipTV1Error(s, fileName, "encryption method not supported", E_SKIPPED);
            else
                ZipTV1Error(s, fileName, "", E_CRCERROR);
            run_.entryReason = errors_.front().Text;
            if (!errors_.front().Extended.isEmpty()) run_.entryReason += " (" + errors_.front().Extended + ")";
        }
        run_.Settle();
    };
    un.OnElapsedTime = [this](TDuvAvimon* s, float seconds) {
        elapsed_ += seconds;
        bytesPerSec_ = elapsed_ > 0 ? double(s->TotalUnpackSize) / elapsed_ : 0;
    };
    un.OnFileExists = [this, &L](TDuvAvimon* s, const std::string& fileName, std::string& newName,
                                 TOverwriteMode& mode) {
        const QString path = QString::fromStdString(fileName);
        QDir().mkpath(host_.TempFolder());
        if (path.startsWith(host_.TempFolder())) {
            mode = omOverwrite;
            return;
        }
        if (overwrite_->DontAskAgain()) {
            mode = overwrite_->RememberedNo() ? omSkip : omOverwrite;
            return;
        }
        const QFileInfo fi(path);
        const qint64 entrySize = s->ArcType() == atGZip ? fi.size() : qint64(s->UnpackSize);
        // The engine names the entry by its output path here; the prompt
        // shows it as it is stored below the target folder.
        const auto answer = overwrite_->Ask(path, fi.size(), fi.lastModified(), ShownEntryName(path), entrySize,
                                            EntryDate(s->FileDate));
        switch (answer) {
            case TfrmOverwrite::Cancel:
                mode = omSkip;
                s->SetCancel(true);
                break;
            case TfrmOverwrite::Yes:
                overwrite_->SetRememberedNo(false);
                mode = omOverwrite;
                break;
            case TfrmOverwrite::No:
                mode = omSkip;
                if (overwrite_->DontAskAgain()) overwrite_->SetRememberedNo(true);
                break;
            case TfrmOverwrite::Rename: {
                // A new name in the same folder: one file name, never a path.
                QInputDialog box(window());
                box.setObjectName("RenameQuery");
                box.setWindowTitle(L.Msg(229));
                box.setLabelText(fi.fileName());
                box.setTextValue(fi.fileName());
                const bool ok = box.exec() == QDialog::Accepted;
                const QString n = box.textValue().trimmed();
                if (!ok || n.isEmpty() || n.contains('/') || n == "." || n == "..") {
                    mode = omSkip;
                } else {
                    newName = (fi.absolutePath() + "/" + n).toStdString();
                    mode = omOverwrite;
                }
                break;
            }
        }
    };
    un.OnGetPassword = [this, &L](TDuvAvimon* s, const std::string& fileName, std::string& password, bool& tryAgain) {
        const QString name = QString::fromStdString(fileName);
        // Asked again for the entry whose password was just refused: say so.
        const bool retry = !run_.passwordFor.isEmpty() && run_.passwordFor == name;
        run_.passwordFor.clear();
        QInputDialog box(window());
        box.setObjectName("PasswordQuery");
        box.setWindowTitle(L.Msg(639));
        box.setLabelText(retry ? L.Msg(592) + "\n\n" + name : name);
        box.setTextEchoMode(QLineEdit::Password);
        // Wide enough for the whole title in the window manager's bar.
        QFont titleFont = box.font();
        titleFont.setBold(true);
        box.setMinimumWidth(QFontMetrics(titleFont).horizontalAdvance(L.Msg(639)) * 5 / 4 + 160);
        host_.ApplicationBusy1();
        const bool ok = box.exec() == QDialog::Accepted;
        if (ok) {
            password = box.textValue().toStdString();
            tryAgain = true;
        } else {
            tryAgain = false;
            s->SetCancel(true);
        }
    };
    un.OnNextVolume = [this, &L](TDuvAvimon*, std::string& volumeName, int volumeId, bool, bool& cancel) {
        QInputDialog box(window());
        box.setObjectName("VolumeQuery");
        box.setWindowTitle(QFileInfo(QString::fromStdString(volumeName)).fileName());
        box.setLabelText(L.Msg(597) + QString::number(volumeId));
        box.setTextValue(QString::fromStdString(volumeName));
        if (box.exec() == QDialog::Accepted)
            volumeName = box.textValue().toStdString();
        else
            cancel = true;
    };
    auto diskBox = [this](const QString& text, bool& cancel) {
        QMessageBox box(QMessageBox::Information, app::kProgramTitle, text, QMessageBox::Ok | QMessageBox::Cancel, window());
        box.setObjectName("DiskQuery");
        cancel = box.exec() != QMessageBox::Ok;
    };
    un.OnGetZipFirstDisk = [diskBox, &L](TDuvAvimon*, bool& cancel) { diskBox(L.Msg(651), cancel); };
    un.OnGetZipLastDisk = [diskBox, &L](TDuvAvimon*, bool& cancel) { diskBox(L.Msg(652), cancel); };
    un.OnGetZipNextDisk = [diskBox, &L](TDuvAvimon*, const std::string& name, bool& cancel) {
        diskBox(L.Msg(653) + QString::fromStdString(name), cancel);
    };
    un.OnDeactivate = [this](TDuvAvimon*) {
        if (panel4_) panel4_->hide();
        EnableMenus();
    };
    un.OnError = [this](TDuvAvimon* s, const std::string& f, const std::string& m, const std::string&, int c) {
        // A refused password's extended text is the password typed: it is
        // never kept.
        ZipTV1Error(s, f, c == E_INVALIDPASSWORD ? std::string() : m, c);
        if (c == E_USERCANCEL) return;
        if (c == E_INVALIDPASSWORD) {
            // Only a failure when no later answer opens the entry.
            run_.passwordFor = QString::fromStdString(f);
            if (run_.entryOpen) run_.entryReason = errors_.front().Text;
            return;
        }
        QString reason = errors_.front().Text;
        if (!errors_.front().Extended.isEmpty()) reason += " (" + errors_.front().Extended + ")";
        if (run_.entryOpen) {
            if (run_.entryReason.isEmpty()) run_.entryReason = reason;
        } else if (c == E_INVALIDNAME) {
            run_.failed << ShownEntryName(QString::fromStdString(f)) + ": " + reason;
        } else {
            run_.notes << reason;
            run_.looseReason = reason;
        }
    };
    un.OnCorruptZipHeader = [this](TDuvAvimon* s, std::uint8_t, bool& cancel) {
        ZipTV1Error(s, s->ArchiveFile(), "", E_BADHEADER);
        cancel = false;
    };
    un.Pump = MakePump();
}

void TArchivePane::mnuExtract1Click(bool openSetup) {
    elapsed_ = 0;
    bytesPerSec_ = 0;
    if (loaded_.isEmpty() || running_ || reading_) return;
    host_.NezetMeghatarozas(1, 2);
    const QString previousCwd = QDir::currentPath();
    const QString shellPath = SelectedShellPath();
    const QString start = !shellPath.isEmpty() ? QFileInfo(shellPath).absolutePath() : previousCwd;
    QDir::setCurrent(start);
    struct RestoreCwd {
        QString dir;
        ~RestoreCwd() { QDir::setCurrent(dir); }
    } restore{previousCwd};

    const bool hasRows = model_->rowCount() > 0;
    const bool hasSelection = view_->selectionModel()->hasSelection();
    QTreeWidgetItem* node = tree_->currentItem();
    const int kind = NodeKind(node);

    host_.ApplicationBusy1();
    TfrmExtract* dlg = ExtractDialog();
    if (!openSetup) {
        TfrmExtract::Scope scope;
        scope.listEmpty = !hasRows;
        scope.hasSelection = hasSelection;
        scope.wholeArchiveNode = kind == nkRoot || kind == nkListView;
        dlg->Prepare(scope, start);
        if (dlg->exec() != QDialog::Accepted) {
            host_.ApplicationWaiting1();
            return;
        }
    }
    const int choice = openSetup ? TfrmExtract::AllFiles : dlg->ChoiceIndex();
    if (choice == TfrmExtract::SelectedFiles && hasRows && !hasSelection && !openSetup) {
        host_.ApplicationWaiting1();
        return;
    }
    std::unique_ptr<TUnBase> un = CreateExtractor(zip_->ArcType());
    if (!un) {
        QMessageBox box(QMessageBox::Information, app::kProgramTitle, host_.Lang().Msg(647), QMessageBox::Ok, window());
        box.setObjectName("UnsupportedBox");
        box.exec();
        host_.ApplicationWaiting1();
        return;
    }
    host_.ApplicationBusy();
    un->SetArchiveFile(zip_->ArchiveFile());
    if (auto* uz = dynamic_cast<TUnZip*>(un.get())) uz->SetZipCmntBufSize(zip_->ZipCmntBufSize());

    if (openSetup) {
        un->RestoreFileAttr = true;
        un->DateAttribute = daFileDate;
        un->ConfirmOverwrites = false;
        un->OverwriteMode = omOverwrite;
        // The work folder's own "Setup" (Remove1 with a Folder item).
        {
            platform::TRemove remove;
            remove.Question = false;
            remove.Subfolders = false;
            remove.SetPath(host_.TempFolder());
            platform::TRemoveItem item;
            item.SetFolder("Setup");
            remove.RemoveItems << item;
            remove.Execute();
        }
        QDir().mkpath(host_.TempFolder() + "Setup");
        un->SetExtractDir((host_.TempFolder() + "Setup/").toStdString());
        un->UseStoredDirs = true;
    } else {
        un->SetExtractDir(platform::DirAtalakit(dlg->Folder()).toStdString());
        un->UseStoredDirs = dlg->OriginalStructure();
        un->RestoreFileAttr = dlg->ResetAttributes();
        un->DateAttribute = TDateAttribute(dlg->DateRule());
        un->ConfirmOverwrites = dlg->ConfirmOverwrite();
        un->OverwriteMode = omOverwrite;
    }
    un->CreateStoredDirs = false;
    un->Passwords.clear();
    un->Password.clear();
    un->TranslateOemChar = zip_->TranslateOemChar;
    overwrite_->SetDontAskAgain(false);

    // Which entries: masks use the stored "/" folders.
    QString treePath = kind == nkFolder || kind == nkDrive || kind == nkUncRoot ? NodeFolder(node) : QString();
    if (treePath.endsWith('/')) treePath.chop(1);
    const std::string dirMask = treePath.isEmpty() ? std::string("*.*") : (treePath + "/*.*").toStdString();
    const std::string rootedMask = "/" + dirMask;
    switch (choice) {
        case TfrmExtract::SelectedFiles:
            if (hasRows) {
                un->FileSpec.clear();
                for (const QModelIndex& i : view_->selectionModel()->selectedRows())
                    un->FileSpec.push_back((model_->RowFolder(i.row()) + model_->Row(i.row()).Name).toStdString());
            } else {
                un->FileSpec = zip_->FileSpec;
            }
            un->RecurseDirs = true;
            break;
        case TfrmExtract::CurrentDirectory:
            un->FileSpec = {dirMask, rootedMask};
            un->RecurseDirs = false;
            break;
        case TfrmExtract::DirectoryAndSubfolders:
            un->FileSpec = {dirMask, rootedMask};
            un->RecurseDirs = kind != nkNoDirectory;
            break;
        default:
            un->FileSpec = openSetup ? std::vector<std::string>{dirMask} : zip_->FileSpec;
            un->RecurseDirs = true;
            break;
    }

    runTarget_ = QString::fromStdString(un->ExtractDir());
    WireExtractor(*un);
    ShowSimple(QString());
    gauge_->setValue(0);
    pnlStatus_->show();
    run_ = RunState();
    un->SetCancel(false);
    running_ = un.get();
    try {
        un->Extract();
    } catch (...) {
        // Reported through OnError already.
    }
    running_ = nullptr;
    run_.Settle();
    run_.cancelled = un->IsCancelled();
    // The count is what the events said came out whole; the extractor's own
    // figure also holds entries that failed their checksum.
    const int count = run_.ok;
    lastCount_ = count;
    UpdateCaption();
    pnlStatus_->hide();
    if (!openSetup && !(choice == TfrmExtract::SelectedFiles && !hasRows)) IdoKiiratas(QString(), count);
    ShowPanels();
    DisplayTotals(hasSelection ? 1 : 0);
    if (run_.cancelled || !run_.failed.isEmpty()) {
        // Until the next click the status line keeps what went wrong.
        const app::LanguageTable& L = host_.Lang();
        QString line = L.Msg(648) + " " + QString::number(count) + L.Msg(649);
        if (!run_.failed.isEmpty()) line += "  " + L.Msg(591) + " " + QString::number(run_.failed.size()) + L.Msg(649);
        if (run_.cancelled) line += "  " + L.Msg(638);
        status1_->showMessage(line);
    }
    dlg->SetFolder(dlg->Folder());
    host_.ApplicationWaiting();
    EnableMenus();
    emit extractFinished(count);
}

}  // namespace kv::workspace
