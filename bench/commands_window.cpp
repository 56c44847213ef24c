// The window's delete, test and UU-encode commands, offscreen, for
// bench/commands_bench.sh:
//   commands_window delete ARCHIVE N
//       opens ARCHIVE, selects its first N rows and deletes them;
//       prints "delete-ms T deleted D" (T from Yes to the result box)
//   commands_window test ARCHIVE
//       opens ARCHIVE and tests every entry;
//       prints "test-ms T good G bad B"
//   commands_window uuencode FILE OUTFOLDER
//       encodes FILE as UU into OUTFOLDER;
//       prints "uuencode-ms T files N"
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <cstdio>

#include "app/mainwindow.h"
#include "workspace/archive_pane.h"
#include "workspace/entry_model.h"
#include "workspace/file_pane.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: commands_window delete ARCHIVE N | test ARCHIVE | uuencode FILE OUTFOLDER\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KV_NO_DIALOGS", "1");
    QApplication app(argc, argv);
    kv::app::TfrmMain w;
    if (!w.FormCreate({})) return 1;
    kv::workspace::TArchivePane* pane = w.ArchivePane();
    const QString mode = argv[1];
    const QString path = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    const QString third = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString();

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
            if (name == "DeleteQuery") {
                run.start();
                qobject_cast<QMessageBox*>(m)->button(QMessageBox::Yes)->click();
            } else if (name == "DeletedBox" || name == "ResultBox") {
                if (runMs < 0) runMs = run.elapsed();
                static_cast<QDialog*>(m)->accept();
            } else if (name == "frmUUEncode") {
                run.start();
                m->findChild<QAbstractButton*>("BitBtn1")->click();
                m->findChild<QAbstractButton*>("btnSelectDir")->click();
                run.restart();
                m->findChild<QAbstractButton*>("btnOK")->click();
            } else if (name == "OpenDialog1") {
                m->findChild<QLineEdit*>("fileNameEdit")->setText(path);
                static_cast<QDialog*>(m)->accept();
            } else if (name == "PTFolderBrowseDlg1") {
                m->findChild<QLineEdit*>("fileNameEdit")->setText(third);
                static_cast<QDialog*>(m)->accept();
            } else if (auto* dlg = qobject_cast<QDialog*>(m)) {
                std::fprintf(stderr, "unexpected dialog %s\n", qPrintable(name));
                dlg->reject();
            }
            last = nullptr;
        });
    });
    answer.start();

    if (mode == "uuencode") {
        pane->mnuUUEncode1Click();
        std::printf("uuencode-ms %lld files %lld\n", runMs, (long long)pane->LastEncoded().size());
        return pane->LastEncoded().isEmpty() ? 1 : 0;
    }

    // Start-up finishes on timers, as it does for a user.
    w.activateWindow();
    for (QElapsedTimer settle; !settle.isValid() || settle.elapsed() < 300;) {
        if (!settle.isValid()) settle.start();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    w.ArchiveSideFilePane()->ShowFolder(QFileInfo(path).absolutePath());
    auto* list = w.findChild<QListWidget*>("ZipListView1");
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toString() == path) list->item(i)->setSelected(true);
    QElapsedTimer wait;
    wait.start();
    while ((pane->Model()->Entries().empty() || pane->Running()) && wait.elapsed() < 600000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    auto* tree = w.findChild<QTreeWidget*>("Tree");
    const auto lv = tree->findItems("List view", Qt::MatchExactly | Qt::MatchRecursive);
    if (!lv.isEmpty()) tree->setCurrentItem(lv.first());
    auto* view = w.findChild<QTreeView*>("ZipFileView1");

    if (mode == "test") {
        view->clearSelection();
        QElapsedTimer t;
        t.start();
        int good = 0, bad = 0;
        QObject::connect(pane, &kv::workspace::TArchivePane::testFinished, [&](int g, int b) { good = g, bad = b; });
        pane->SpeedButton32Click();
        std::printf("test-ms %lld good %d bad %d\n", t.elapsed(), good, bad);
        return bad == 0 ? 0 : 1;
    }

    const int n = third.toInt();
    view->clearSelection();
    for (int r = 0; r < n && r < pane->Model()->rowCount(); ++r)
        view->selectionModel()->select(pane->Model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    pane->EnableMenus();
    pane->mnuDelete1Click();
    std::printf("delete-ms %lld deleted %d\n", runMs, pane->LastDeletedCount());
    return pane->LastDeletedCount() == n ? 0 : 1;
}
