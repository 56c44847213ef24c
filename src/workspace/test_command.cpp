// The test command of the archive pane: every entry (or the selected ones)
// is decoded and checked, and the result becomes a plain-text report in the
// work folder that the browser pane shows.
//
// The report always comes out, also after an error or Abort, so that what
// was found before the run stopped is not lost; an aborted report says so in
// its last lines.
#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QProgressBar>
#include <QSet>
#include <QStatusBar>
#include <QTreeView>
#include <memory>

#include "app/language.h"
#include "engine/errors.h"
#include "engine/zipcheck.h"
#include "engine/ziptv.h"
#include "platform/settings_store.h"
#include "workspace/archive_pane.h"
#include "workspace/entry_model.h"
#include "workspace/file_pane.h"

namespace kv::workspace {

namespace {

QString Now() { return QLocale().toString(QDateTime::currentDateTime(), QLocale::ShortFormat); }

}  // namespace

QString TArchivePane::TestReportPath() const { return host_.TempFolder() + "Kestrova_test.txt"; }

void TArchivePane::SpeedButton32Click() {
    if (Running() || loaded_.isEmpty()) return;
    const app::LanguageTable& L = host_.Lang();
    host_.NezetMeghatarozas(2, 4);
    host_.ApplicationBusy();
    lastReportLine_ = 7;
    testGood_ = 0;
    testBad_ = 0;
    // Memo1: the report's lines, saved to the report file at the end.
    QStringList memo1;

    TZipCheck check;
    check.Password.clear();
    check.Passwords.clear();
    check.FileSpec.clear();
    // Exactly the selected entries: their names also narrow the scan as
    // masks, and the names themselves decide (a name holding "*" or "?"
    // would match others as a mask).
    const QStringList names = SelectedEntryNames();
    QSet<QString> exact;
    if (names.isEmpty()) {
        check.FileSpec = zip_->FileSpec;
    } else {
        for (const QString& n : names) {
            check.FileSpec.push_back(n.toStdString());
            exact.insert(n);
        }
    }
    check.RecurseDirs = true;
    check.SetArchiveFile(zip_->ArchiveFile());
    check.TranslateOemChar = zip_->TranslateOemChar;

    const QString address = host_.Settings().Read("MakerAddress");
    memo1 << QString(app::kProgramTitle) + (address.isEmpty() ? QString() : " - " + address) << QString()
          << "Archive file test..." << QString() << "Start: " + Now() << QString();
    const QString archive = QString::fromStdString(zip_->ArchiveFile());
    const QString shell = SelectedShellPath();
    const int entries = int(model_->Entries().size());
    if (!shell.isEmpty() && archive.compare(shell, Qt::CaseInsensitive) != 0)
        memo1 << "File: " + QFileInfo(archive).fileName() + " in " + shell;
    else if (entries < 1)
        memo1 << "File: " + archive;
    else
        memo1 << "File: " + archive + " - " + QString::number(entries) + " files in archive";
    memo1 << QString();

    WireExtractor(check);
    check.OnEnd = nullptr;
    check.OnActivate = [this, &L](TDuvAvimon*) {
        ShowSimple(L.Msg(679));
        status1_->repaint();
        gauge_->setValue(0);
        pnlStatus_->show();
        if (panel4_) panel4_->show();
    };
    // The entry being tested is shown at most every 50 ms: setting the label
    // for each of thousands of small entries cost more than testing them.
    QElapsedTimer shown;
    check.OnBegin = [this, &L, exact, &shown](TDuvAvimon*, const std::string& fileName, int, bool& test) {
        const QString name = QString::fromStdString(fileName);
        test = exact.isEmpty() || exact.contains(name);
        if (!test) return;
        if (shown.isValid() && shown.elapsed() < 50) return;
        shown.start();
        simple_->setText(L.Msg(678) + " " +
                         simple_->fontMetrics().elidedText(name, Qt::ElideRight, qMax(50, status1_->width() - 50)));
    };
    check.OnStatus = [this, &memo1](TDuvAvimon* s, const std::string& fileName, bool passed) {
        // A bad entry is in the error list too; the decoder may have said
        // why already, else the checksum did not match.
        if (!passed && !s->IsCancelled() &&
            (errors_.empty() || errors_.front().FileName != QFileInfo(QString::fromStdString(fileName)).fileName()))
            ZipTV1Error(s, fileName, "", E_CRCERROR);
        memo1 << QString::number(lastReportLine_ - 6) + ". " + QString::fromStdString(fileName) +
                     (passed ? " ...good" : " ...bad");
        ++(passed ? testGood_ : testBad_);
        lastReportLine_ = int(memo1.size()) - 1;
    };
    check.OnDeactivate = [this, &L, &memo1](TDuvAvimon* s) {
        if (s->IsCancelled()) {
            simple_->setText(L.Msg(633));
            memo1 << QString() << L.Msg(680);
        }
        if (panel4_) panel4_->hide();
    };

    ShowSimple(QString());
    gauge_->setValue(0);
    pnlStatus_->show();
    check.SetCancel(false);
    other_ = &check;
    run_ = RunState();
    try {
        check.Test();
    } catch (...) {
        // Reported through OnError already; the report is still written.
    }
    other_ = nullptr;
    testCancelled_ = check.IsCancelled();
    // The deactivate event does not come when the run ended before it began
    // (the archive could not be opened); a stopped run still says so.
    if (testCancelled_ && (memo1.isEmpty() || memo1.last() != L.Msg(680))) memo1 << QString() << L.Msg(680);

    memo1.insert(7, QString());
    memo1.insert(8, "Good: " + QString::number(testGood_));
    memo1.insert(9, "Bad: " + QString::number(testBad_));
    UpdateCaption();
    memo1 << QString() << "End: " + Now();

    lastReport_ = memo1;
    const QString path = TestReportPath();
    QDir().mkpath(host_.TempFolder());
    QFile f(path);
    bool saved = false;
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        saved = f.write((lastReport_.join('\n') + '\n').toUtf8()) >= 0;
        saved = f.flush() && saved;
        f.close();
    }
    DisplayTotals(0);
    if (saved)
        host_.ShowDocument(path);
    else
        ZipTV1Error(zip_.get(), path.toStdString(), f.errorString().toStdString(), E_WRITE);
    gauge_->setValue(0);
    ShowPanels();
    host_.ApplicationWaiting();
    EnableMenus();
    emit testFinished(testGood_, testBad_);
}

}  // namespace kv::workspace
