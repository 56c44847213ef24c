// The window's create path, offscreen, for bench/add_bench.sh:
//   add_window create CORPUS_DIR TARGET.zip
//       "Create a new archive..." with the row CORPUS_DIR/*.* (subfolders,
//       names relative to it, Deflate normal), answered like a user;
//       prints "window-run-ms T longest-stall-ms S entries N": T from OK
//       to the result box (the writer's run and its commit), S the longest
//       the window went without handling its events during the run.
//   add_window scan DIR
//       the add dialog counts the row DIR/*.* (subfolders);
//       prints "scan-ms T folders F files N bytes B longest-stall-ms S".
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstdio>

#include "app/mainwindow.h"
#include "workspace/add_dialog.h"
#include "workspace/archive_pane.h"

using kv::workspace::TfrmAddFiles;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: add_window create CORPUS TARGET | add_window scan DIR\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KV_NO_DIALOGS", "1");
    QApplication app(argc, argv);
    kv::app::TfrmMain w;
    if (!w.FormCreate({})) return 1;
    kv::workspace::TArchivePane* pane = w.ArchivePane();
    const QString mode = argv[1];
    const QString dir = QString::fromLocal8Bit(argv[2]);

    if (mode == "scan") {
        TfrmAddFiles* d = pane->AddDialog();
        d->PrepareCreate("/tmp/kv-add-bench-scan.zip");
        d->FormActivate();
        d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
        QElapsedTimer t;
        t.start();
        d->AddRow(dir + "/*.*");
        const qint64 ms = t.elapsed();
        const QStringList c = d->RowCounts(dir + "/*.*");
        std::printf("scan-ms %lld folders %s files %s bytes %s longest-stall-ms %lld\n", ms,
                    qPrintable(QString(c.value(0)).remove(' ')), qPrintable(QString(c.value(1)).remove(' ')),
                    qPrintable(QString(c.value(2)).remove(' ')), d->LongestScanStall());
        return 0;
    }

    const QString target = QString::fromLocal8Bit(argv[3]);
    QElapsedTimer run;
    qint64 runMs = -1;
    QPointer<QWidget> last;
    QTimer answer;
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QWidget* m = QApplication::activeModalWidget();
        if (!m || m == last) return;
        last = m;
        const QString name = m->objectName();
        QTimer::singleShot(0, m, [&, m, name] {
            if (name == "NewArchiveDialog") {
                m->findChild<QLineEdit*>("fileNameEdit")->setText(target);
                static_cast<QDialog*>(m)->accept();
            } else if (name == "OverwriteArchiveQuery") {
                qobject_cast<QMessageBox*>(m)->button(QMessageBox::Yes)->click();
            } else if (name == "frmAddFiles") {
                auto* d = qobject_cast<TfrmAddFiles*>(m);
                d->ClearRows();
                d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
                d->AddRow(dir + "/*.*");
                auto* naming = d->findChild<QComboBox*>("ComboBox2");
                naming->setCurrentIndex(naming->findText("Relative"));
                run.start();
                d->findChild<QAbstractButton*>("btnOK")->click();
            } else if (name == "ResultBox") {
                runMs = run.elapsed();
                static_cast<QDialog*>(m)->accept();
            } else if (auto* dlg = qobject_cast<QDialog*>(m)) {
                std::fprintf(stderr, "unexpected dialog %s\n", qPrintable(name));
                dlg->reject();
            }
            last = nullptr;
        });
    });
    answer.start();
    pane->mnuNew1Click();
    std::printf("window-run-ms %lld longest-stall-ms %lld entries %d failed %lld\n", runMs, pane->LastPackStall(),
                pane->LastPackedCount(), (long long)pane->LastPackFailed().size());
    return runMs >= 0 && pane->LastPackFailed().isEmpty() ? 0 : 1;
}
