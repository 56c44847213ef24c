// UU / XX encoding from the window, and decoding an encoded file before it
// is listed.
//
// The encoder writes every output under a temporary name and renames it
// only when the whole run succeeded (formats/uue/uuencode.h). Decoding goes
// into the work folder through the extraction driver's output gate: the
// name on the begin line is outside input and never leaves that folder.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStatusBar>
#include <memory>

#include "app/language.h"
#include "engine/errors.h"
#include "engine/ziptv.h"
#include "formats/uue/uudecode.h"
#include "formats/uue/uuencode.h"
#include "platform/settings_store.h"
#include "workspace/archive_pane.h"
#include "workspace/file_pane.h"
#include "workspace/uu_dialog.h"

namespace kv::workspace {

TfrmUUEncode* TArchivePane::UUEncodeDialog() {
    if (!uuDialog_) uuDialog_ = new TfrmUUEncode(host_.Lang(), window());
    return uuDialog_;
}

void TArchivePane::mnuUUEncode1Click() {
    if (Running()) return;
    const app::LanguageTable& L = host_.Lang();
    elapsed_ = 0;
    QString start = side_->ShellFolder();
    if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
    QDir::setCurrent(start);
    TfrmUUEncode* dlg = UUEncodeDialog();
    dlg->Reset(start);
    // The archive shown is the file offered; a listed decoded file is not
    // the user's, its encoded original is.
    dlg->FormActivate(loaded_);
    host_.ApplicationBusy1();
    const bool accepted = dlg->exec() == QDialog::Accepted;
    UpdateCaption();
    host_.ApplicationWaiting1();
    if (!accepted || dlg->Source() == dlg->Output()) return;

    TUUEncode e;
    e.CompressMethod = dlg->XxChosen() ? cmXXEncode : cmUUEncode;
    e.SetDefaultExt(dlg->DefaultExt().toStdString());
    e.SetArchiveFile(dlg->Source().toStdString());
    e.SetOutFilename(dlg->Output().toStdString());
    e.KBytesPerVolume = dlg->KBytesPerVolume();
    e.WriteTableToFile = dlg->WriteTable();
    e.DeleteOptions = doFinal;
    e.HeadingAddress = host_.Settings().Read("MakerAddress").toStdString();
    e.OverwriteMode = omSkip;
    e.OnFileExists = [this, &L](TDuvAvimon*, const std::string& name, TDateTime, TOverwriteMode& mode) {
        QMessageBox box(QMessageBox::Question, app::kProgramTitle,
                        L.Msg(667) + QString::fromStdString(name).toUpper() + L.Msg(668) + "\n\n" + L.Msg(613),
                        QMessageBox::Yes | QMessageBox::No, window());
        box.setObjectName("OverwriteQuery");
        mode = box.exec() == QMessageBox::Yes ? omOverwrite : omSkip;
    };
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The encoder is a writer: its progress, errors and Abort go the way of
    // the add command's (its own Compress is not the driver's).
    packed_ = PackState();
    elapsed_ = 0;
    WireCompressor(e);
    e.SetCancel(false);
    host_.ApplicationBusy();
    ShowSimple(QString());
    gauge_->setValue(0);
    pnlStatus_->show();
    writing_ = &e;
    int n = 0;
    try {
        n = e.Compress();
    } catch (...) {
        // Reported through OnError already.
    }
    writing_ = nullptr;
    packed_.count = n;
    packed_.cancelled = e.IsCancelled();
    UpdateCaption();
    pnlStatus_->hide();
    ShowPanels();
    host_.ApplicationWaiting();
    QApplication::restoreOverrideCursor();
    lastEncoded_.clear();
    if (n == 1)
        for (const std::string& v : e.Volumes()) lastEncoded_ << QString::fromStdString(v);
    const bool bad = n != 1 && !e.Skipped();
    QString text = L.Msg(478) + "\n\n" + ElapsedText(L, elapsed_, 0, n);
    if (packed_.cancelled) text = L.Msg(602) + "\n\n" + text;
    for (const QString& note : packed_.notes) text += "\n" + note;
    for (const QString& f : packed_.failed) text += "\n" + f;
    lastResult_ = text;
    QMessageBox box(bad ? QMessageBox::Warning : QMessageBox::Information, app::kProgramTitle, text, QMessageBox::Ok,
                    window());
    box.setObjectName("ResultBox");
    box.exec();
    if (n == 1) side_->ShowFolder(side_->ShellFolder());
    emit encodeFinished(n);
}

QString TArchivePane::DoUueDecode(const QString& encoded) {
    const app::LanguageTable& L = host_.Lang();
    const QString keepFolder = currentFolder_;
    simple_->show();
    panel1_->hide();
    if (panel2_) panel2_->hide();
    gauge_->setValue(0);
    // Called from the listing, which holds busy mode already.
    const QString work = host_.TempFolder();
    QDir().mkpath(work);

    TUUDecode d;
    d.FileSpec = {"*.*"};
    d.RecurseDirs = true;
    d.SetArchiveFile(encoded.toStdString());
    d.SetExtractDir(work.toStdString());
    d.UseStoredDirs = false;
    d.CreateStoredDirs = false;
    d.ConfirmOverwrites = false;
    d.OverwriteMode = omOverwrite;
    d.VolumeLongFilenames = true;
    d.SetVolumeStartNum(0);
    QString decoded;
    d.OnActivate = [this, &L](TDuvAvimon*) {
        ShowSimple(L.Msg(650));
        status1_->repaint();
        if (panel4_) panel4_->show();
    };
    d.OnBegin = [this, &L](TDuvAvimon*, const std::string& name, int, bool& go) {
        simple_->setText(L.Msg(661) + simple_->fontMetrics().elidedText(QString::fromStdString(name), Qt::ElideRight,
                                                                       qMax(50, status1_->width() - 50)));
        status1_->repaint();
        go = true;
    };
    d.OnEnd = [&decoded](TDuvAvimon*, const std::string& name, bool ok) {
        if (ok && decoded.isEmpty()) decoded = QString::fromStdString(name);
    };
    d.OnProgress = [this](TDuvAvimon*, int, int byArchive) { gauge_->setValue(byArchive); };
    d.OnDeactivate = [this](TDuvAvimon*) {
        if (panel4_) panel4_->hide();
    };
    d.OnError = [this](TDuvAvimon* s, const std::string& f, const std::string& m, const std::string&, int c) {
        ZipTV1Error(s, f, m, c);
    };
    d.Pump = MakePump();
    d.SetCancel(false);
    other_ = &d;
    try {
        d.Extract();
    } catch (...) {
        // Reported through OnError already.
    }
    other_ = nullptr;
    // Only a whole decoded file inside the work folder that is an archive
    // of a listed type is shown instead of the encoded file.
    QString result;
    if (!decoded.isEmpty() && !d.IsCancelled()) {
        const QFileInfo fi(decoded);
        const QString canon = fi.canonicalFilePath();
        const QString root = QDir(work).canonicalPath() + "/";
        // An encoded file inside an encoded file is listed as it is.
        if (fi.isFile() && canon.startsWith(root) && IsListableArchive(canon)) {
            probe_->SetArchiveFile(canon.toStdString());
            if (probe_->ArcType() != atUUE) result = canon;
            probe_->SetArchiveFile("");
        }
    }
    ShowPanels();
    gauge_->setValue(0);
    UpdateCaption();
    currentFolder_ = keepFolder;
    return result;
}

}  // namespace kv::workspace
