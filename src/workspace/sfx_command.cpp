// The self-extractor command of the archive pane: the archive shown becomes
// a program that unpacks it, with the stub of the chosen language.
//
// An existing program of the target's name stays until the new one is
// complete: the maker writes under a temporary name and renames it into
// place (formats/sfx/makesfx.h), so a refusal or failure leaves it as it was.
//
// Names the stubs cannot write as they are (outside the common character
// range, or absolute) need the archive converted first, and so do types the
// maker takes no stub for: the converter re-packs it into a work archive
// (".a2a" in the work folder), decided from every entry, not only the rows
// in view. The user's archive is only read.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <QToolBar>
#include <QAction>

#include "app/dialogs.h"
#include "app/language.h"
#include "engine/errors.h"
#include "engine/format_registry.h"
#include "engine/ziptv.h"
#include "formats/sfx/makesfx.h"
#include "formats/tools/arc2arc.h"
#include "platform/folders.h"
#include "workspace/archive_pane.h"
#include "workspace/entry_model.h"
#include "workspace/file_pane.h"

namespace kv::workspace {

namespace {

bool PlainCharacters(const QString& name) {
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) return false;
    return true;
}

}  // namespace

int TArchivePane::SfxConversionLevel(TArcType type, const QStringList& names) {
    int level = 0;
    for (const QString& raw : names) {
        QString n = raw;
        n.replace('\\', '/');
        if (!PlainCharacters(n)) {
            level = 2;
            break;
        }
        const bool drive = n.size() >= 2 && n[1] == ':' && n[0].isLetter();
        if (drive || n.startsWith('/')) {
            level = 1;
            break;
        }
    }
    switch (type) {
        case atAce: case atArj: case atBh: case atJar: case atLha: case atRar: case atZip:
            return level;
        default:
            return level + 1;
    }
}

TArcType TArchivePane::SfxConversionType(TArcType type) {
    // A kind the maker has a stub for keeps its kind; the rest become ZIP.
    return type == atJar && FormatCan(atJar, fcSfx) ? atJar : type == atBh && FormatCan(atBh, fcSfx) ? atBh : atZip;
}

void TArchivePane::EXEfjlksztse1Click() {
    if (Running() || loaded_.isEmpty()) return;
    const app::LanguageTable& L = host_.Lang();
    elapsed_ = 0;
    // The program holds every entry, whatever the list's filter shows.
    const bool everything = fileSpec_.size() == 1 && (fileSpec_[0] == "*" || fileSpec_[0].rfind("*.*", 0) == 0);
    if (!everything) {
        fileSpec_ = {"*.*"};
        panel2_->setText(QString());
        filterButton_->setToolTip(L.Msg(182) + ": *.*");
        zip_->TranslateOemChar = true;
        RefreshList(loaded_, true);
        DisplayTotals(0);
    }
    const QString archive = QString::fromStdString(zip_->ArchiveFile());
    const TArcType type = zip_->ArcType();
    QStringList names;
    names.reserve(int(model_->Entries().size()));
    for (const TEntryRow& e : model_->Entries()) names << model_->Folders().value(e.Folder) + e.Name;
    const int level = SfxConversionLevel(type, names);

    host_.NezetMeghatarozas(1, 2);
    const int lang = host_.SfxLanguageIndex();
    const QString exeName = QFileInfo(archive).completeBaseName() + ".exe";
    const QString stubDir = app::LanguageTable::LangFolder(host_.ProgramFolder(), lang);
    host_.ApplicationBusy1();
    QFileDialog dlg(window(), exeName + " - " + L.Msg(lang == 0 ? 32 : 29), QFileInfo(loaded_).absolutePath());
    dlg.setObjectName("PTFolderBrowseDlg1");
    dlg.setOption(QFileDialog::DontUseNativeDialog);  // a typed path is taken
    dlg.setOption(QFileDialog::ShowDirsOnly);
    dlg.setFileMode(QFileDialog::Directory);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty() || dlg.selectedFiles().first().isEmpty()) {
        host_.ApplicationWaiting1();
        return;
    }
    const QString folder = QDir(dlg.selectedFiles().first()).absolutePath();
    const QString target = platform::DirAtalakit(folder) + exeName;
    if (app::AskBox(window(), QMessageBox::Question, L.Msg(664) + target + L.Msg(665) + "\n" + L.Msg(666), "SfxQuery",
                QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        host_.ApplicationWaiting1();
        return;
    }
    if (QFileInfo::exists(target) &&
        app::AskBox(window(), QMessageBox::Question,
                L.Msg(667) + target.toUpper() + L.Msg(668) + "\n\n" + L.Msg(613) + "\n", "OverwriteQuery",
                QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        host_.ApplicationWaiting1();
        return;
    }

    lastSfx_.clear();
    lastConverted_.clear();
    QString source = archive;
    if (level != 0 || !FormatCan(type, fcSfx)) {
        const QString work = host_.TempFolder();
        QDir().mkpath(work);
        const QString a2a = work + QFileInfo(archive).completeBaseName() + ".a2a";
        QFile::remove(a2a);
        TArc2Arc conv;
        conv.SetArchiveFile(archive.toStdString());
        conv.NewArchive = a2a.toStdString();
        const TArcType to = SfxConversionType(type);
        conv.OutArcType = to == atJar ? tyJar : to == atBh ? tyBh : tyZip;
        conv.ConfirmOverwrites = true;
        conv.OnFileExists = [](TDuvAvimon*, const std::string&, TOverwriteMode& mode) { mode = omOverwrite; };
        conv.TempDir = work.toStdString();
        conv.TranslateOemChar = zip_->TranslateOemChar;
        conv.OnError = [this](TDuvAvimon* s, const std::string& f, const std::string& m, const std::string&, int c) {
            ZipTV1Error(s, f, m, c);
        };
        conv.OnExtractBegin = [this, &L](TDuvAvimon*, const std::string& name, int, bool& go) {
            simple_->setText(L.Msg(637) + " " + QString::fromStdString(name));
            go = true;
        };
        conv.OnCompressBegin = [this, &L](TDuvAvimon*, const std::string& name, int, bool& go) {
            simple_->setText(L.Msg(642) + " " + QString::fromStdString(name));
            go = true;
        };
        conv.OnProgress = [this](TDuvAvimon*, int, int byArchive) { gauge_->setValue(byArchive); };
        conv.Pump = MakePump();
        host_.ApplicationBusy();
        ShowSimple(QString());
        pnlStatus_->show();
        other_ = &conv;
        bool converted = false;
        try {
            converted = conv.Activate();
        } catch (...) {
            converted = false;
        }
        other_ = nullptr;
        pnlStatus_->hide();
        ShowPanels();
        UpdateCaption();
        if (!converted || conv.IsCancelled()) {
            // An error of the conversion cancels the program (told through
            // the error list); nothing is made.
            QFile::remove(a2a);
            host_.ApplicationWaiting();
            EnableMenus();
            DisplayTotals(0);
            status1_->showMessage(L.Msg(632));
            emit sfxFinished(false);
            return;
        }
        source = QString::fromStdString(conv.TargetName());
        lastConverted_ = source;
    }

    host_.ApplicationBusy();
    TMakeSFX make;
    make.TranslateOemChar = false;
    make.SfxStubDir = stubDir.toStdString();
    make.SetArchiveFile(source.toStdString());
    make.SetTargetFile(target.toStdString());
    // Asked above; the old program is replaced only by a complete new one.
    make.OverwriteMode = omOverwrite;
    make.OnFileExists = [](TDuvAvimon*, const std::string&, TDateTime, TOverwriteMode& mode) { mode = omOverwrite; };
    make.OnError = [this](TDuvAvimon* s, const std::string& f, const std::string& m, const std::string&, int c) {
        ZipTV1Error(s, f, m, c);
    };
    bool made = false;
    if (QFileInfo::exists(source)) {
        try {
            made = make.Execute();
        } catch (...) {
            made = false;
        }
    }
    host_.ApplicationWaiting1();
    if (made) {
        lastSfx_ = target;
        side_->ShowFolder(folder);
        side_->SelectPath(target);
        app::AskBox(window(), QMessageBox::Information, L.Msg(669) + target + L.Msg(670), "SfxCreatedBox");
    }
    EnableMenus();
    DisplayTotals(0);
    if (!made) {
        // No success box; the status line says why until the next click.
        const QString why = errors_.empty() ? QString() : errors_.front().Text + " " + errors_.front().Extended;
        status1_->showMessage(L.Msg(632) + "  " + why.trimmed());
    }
    SetCommand("mnuClose1", true);
    host_.ApplicationWaiting();
    emit commandsChanged();
    emit sfxFinished(made);
}

}  // namespace kv::workspace
