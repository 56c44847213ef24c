// The error-message window: its list model, its keys, and the rows the
// archive components of the window put there (entries the engine cannot
// decode, a damaged archive, a hostile archive with an error per entry).
#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QElapsedTimer>

#include "engine/zip_maker.h"
#include "pane_fixture.h"
#include "workspace/error_window.h"
#include "workspace/extract_dialog.h"

using namespace kvtest;
using kv::workspace::TErrorListModel;
using kv::workspace::TErrorRow;
using kv::workspace::TfrmErrorMsgs;
using kv::workspace::TfrmExtract;

namespace {

TErrorRow Row(int n) {
    TErrorRow r;
    r.Archive = "/a/arc.zip";
    r.FileName = QString("file%1.txt").arg(n);
    r.When = "12:00";
    r.Text = QString("text %1").arg(n);
    r.Extended = n % 2 ? "tab\there" : "";
    r.Code = 25000 + n;
    return r;
}

QStringList Files(const TErrorListModel* m) {
    QStringList l;
    for (int r = 0; r < m->rowCount(); ++r) l << m->Row(r).FileName;
    return l;
}

QString Fixtures() {
    return QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/../../../shared/fixtures/zip";
}

// Extracts everything of the archive into out through the extract dialog.
void ExtractAll(Window& w, const QString& archive, const QString& out) {
    w.SelectInShellList(archive);
    QTRY_VERIFY(w.Model()->rowCount() > 0);
    QDir().mkpath(out);
    Answerer a;
    a.Expect("frmExtract", [out](QWidget* d) {
        auto* dlg = qobject_cast<TfrmExtract*>(d);
        dlg->SetFolder(out);
        dlg->SetChoice(TfrmExtract::AllFiles);
        Click(dlg, "BitBtn1");
    });
    a.Expect("ResultBox", [](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); });
    w.Pane()->mnuExtract1Click();
    QCOMPARE(a.Unexpected(), QStringList());
}

}  // namespace

class ErrorWindowTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;

private slots:
    void init() {
        static int n = 0;
        FreshHome(tmp_.path() + QString("/h%1").arg(++n));
    }

    void modelKeepsNewestOnTop() {
        TErrorListModel m;
        QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::QtTest);
        for (int i = 1; i <= 4; ++i) m.Insert(Row(i));
        QCOMPARE(Files(&m), (QStringList{"file4.txt", "file3.txt", "file2.txt", "file1.txt"}));
        QCOMPARE(m.index(0, TErrorListModel::ColText).data().toString(), QString("text 4"));
        QCOMPARE(m.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(), QString("Error Message"));
        QVERIFY(!m.index(0, TErrorListModel::ColFileName).data(Qt::DecorationRole).value<QIcon>().isNull());
        // Tabs and line breaks inside a field would break the columns.
        QCOMPARE(m.RowsAsText({0, 1}), QString("/a/arc.zip\tfile4.txt\t12:00\ttext 4\t\n"
                                             "/a/arc.zip\tfile3.txt\t12:00\ttext 3\ttab here\n"));
        m.RemoveAt(1);
        m.RemoveAt(7);  // no such row
        QCOMPARE(Files(&m), (QStringList{"file4.txt", "file2.txt", "file1.txt"}));
        m.Clear();
        QCOMPARE(m.rowCount(), 0);
    }

    // Delete selects the row that took the deleted one's place, the new
    // last row when the last went; Ctrl+C copies; a double-click clears;
    // Escape closes.
    void windowKeys() {
        Window w;
        TfrmErrorMsgs* win = w->ErrorMsgs();
        QVERIFY(win);
        for (int i = 1; i <= 4; ++i) win->AddError(Row(i));
        QTreeView* list = win->ListView1();
        QVERIFY(!list->accessibleName().isEmpty());
        QAction* item = w->Action("ErrorMessages1");
        QVERIFY(item->isEnabled());
        bool shown = false;
        QTimer::singleShot(50, win, [&] {
            shown = win->isVisible() && win->isModal();
            QCOMPARE(win->windowTitle(), w->Lang().Msg(410));
            list->setFocus();
            list->setCurrentIndex(win->Model()->index(1, 0));
            QTest::keyClick(list, Qt::Key_Delete);
            QCOMPARE(Files(win->Model()), (QStringList{"file4.txt", "file2.txt", "file1.txt"}));
            QCOMPARE(list->currentIndex().row(), 1);
            list->setCurrentIndex(win->Model()->index(2, 0));
            QTest::keyClick(list, Qt::Key_Delete);
            QCOMPARE(list->currentIndex().row(), 1);
            QVERIFY(list->selectionModel()->isRowSelected(1, QModelIndex()));
            list->selectAll();
            QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
            QCOMPARE(QApplication::clipboard()->text().count('\n'), 2);
            QVERIFY(QApplication::clipboard()->text().startsWith("/a/arc.zip\tfile4.txt\t"));
            QTest::keyClick(list, Qt::Key_Escape);
        });
        item->trigger();
        QVERIFY(shown);
        QVERIFY(!win->isVisible());
        QCOMPARE(win->Model()->rowCount(), 2);
        emit list->doubleClicked(win->Model()->index(0, 0));
        QCOMPARE(win->Model()->rowCount(), 0);
    }

    // Entries the engine cannot decode and a damaged entry give one row
    // each with the error table's text, while the good entries come out.
    void extractionErrorsBecomeRows() {
        if (!HaveZip()) QSKIP("zip is not installed");
        const QString dir = tmp_.path() + "/damaged";
        WriteFile(dir + "/src/good.txt", "good");
        WriteFile(dir + "/src/bad.txt", QByteArray(4000, 'b'));
        QVERIFY(Zip(dir + "/src", {"-q", "-0", dir + "/damaged.zip", "good.txt", "bad.txt"}));
        QByteArray bytes = ReadFile(dir + "/damaged.zip");
        const int at = bytes.indexOf(QByteArray(100, 'b'));
        QVERIFY(at > 0);
        bytes[at + 50] = 'X';
        WriteFile(dir + "/damaged.zip", bytes);

        Window w;
        ExtractAll(w, dir + "/damaged.zip", dir + "/out");
        const TErrorListModel* m = w->ErrorMsgs()->Model();
        QCOMPARE(m->rowCount(), 1);
        QCOMPARE(m->Row(0).FileName, QString("bad.txt"));
        QCOMPARE(m->Row(0).Archive, dir + "/damaged.zip");
        QCOMPARE(m->Row(0).Code, 25151);
        QVERIFY(!m->Row(0).Text.isEmpty());
        QVERIFY(!m->Row(0).When.isEmpty());
        QCOMPARE(ReadFile(dir + "/out/good.txt"), QByteArray("good"));
        QVERIFY(!QFileInfo::exists(dir + "/out/bad.txt"));

        // The shared archives whose methods are not decoded (yet): one row
        // per entry they hold.
        const QString ppmd = Fixtures() + "/Zip.ppmd.zip";
        if (!QFileInfo::exists(ppmd)) QSKIP("the shared fixtures are not there");
        QVERIFY(QFile::copy(ppmd, dir + "/ppmd.zip"));
        ExtractAll(w, dir + "/ppmd.zip", dir + "/out2");
        const int failed = w.Pane()->LastFailed().size();
        QVERIFY2(failed > 0, "PPMd entries are decoded now: choose another method for this test");
        QCOMPARE(m->rowCount(), 1 + failed);
        for (int r = 0; r < failed; ++r) {
            QCOMPARE(m->Row(r).Archive, dir + "/ppmd.zip");
            QVERIFY(!m->Row(r).Text.isEmpty());
        }
    }

    // A hostile archive with an error for every one of its entries: the
    // window takes every row and keeps answering.
    void anArchiveOfErrors() {
        const QString dir = tmp_.path() + "/hostile";
        std::vector<ZipItem> items;
        constexpr int kEntries = 60000;
        for (int i = 0; i < kEntries; ++i) {
            ZipItem it;
            it.name = "e" + std::to_string(i);
            it.data = "x";
            it.method = 77;  // no such method
            items.push_back(it);
        }
        WriteFile(dir + "/errors.zip", QByteArray::fromStdString(MakeZip(items)));
        Window w;
        QElapsedTimer clock;
        clock.start();
        ExtractAll(w, dir + "/errors.zip", dir + "/out");
        qInfo("extraction with %d failing entries: %lld ms", kEntries, clock.elapsed());
        QCOMPARE(w->ErrorMsgs()->Model()->rowCount(), kEntries);
        QCOMPARE(w->ErrorMsgs()->Model()->Row(0).FileName, QString("e%1").arg(kEntries - 1));
        QVERIFY(QDir(dir + "/out").entryList(QDir::Files).isEmpty());

        // The window opens on the long list.
        clock.restart();
        qint64 opened = -1;
        QTimer::singleShot(0, w->ErrorMsgs(), [&] {
            opened = clock.elapsed();
            w->ErrorMsgs()->close();
        });
        w->mnuErrorMessages1Click();
        qInfo("error window with %d rows open after %lld ms", kEntries, opened);
        QVERIFY(opened >= 0);
    }

    // Pictures to look at (under xvfb-run with KV_SHOT_DIR set): the error
    // window after extracting a damaged archive and one with entries the
    // engine does not decode, both languages.
    void screenshots_data() {
        QTest::addColumn<int>("language");
        QTest::newRow("hu") << 0;
        QTest::newRow("en") << 1;
    }
    void screenshots() {
        QFETCH(int, language);
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        if (!HaveZip()) QSKIP("zip is not installed");
        QDir().mkpath(shots);
        const QString dir = tmp_.path() + QString("/shots%1").arg(language);
        WriteFile(dir + "/src/readme.txt", "good");
        WriteFile(dir + "/src/docs/manual.pdf", QByteArray(3000, 'm'));
        WriteFile(dir + "/src/pictures/photo.jpg", QByteArray(3000, 'p'));
        QVERIFY(Zip(dir + "/src", {"-q", "-0", "-r", dir + "/damaged.zip", "."}));
        QByteArray bytes = ReadFile(dir + "/damaged.zip");
        bytes[bytes.indexOf(QByteArray(100, 'm')) + 10] = 'X';
        bytes[bytes.indexOf(QByteArray(100, 'p')) + 10] = 'X';
        WriteFile(dir + "/damaged.zip", bytes);
        Window w;
        w->SetLanguage(language);
        ExtractAll(w, dir + "/damaged.zip", dir + "/out");
        if (QFileInfo::exists(Fixtures() + "/Zip.ppmd.zip")) {
            QFile::copy(Fixtures() + "/Zip.ppmd.zip", dir + "/ppmd.zip");
            ExtractAll(w, dir + "/ppmd.zip", dir + "/out2");
        }
        QVERIFY(w->ErrorMsgs()->Model()->rowCount() >= 2);
        QTimer::singleShot(400, w->ErrorMsgs(), [&] {
            w->ErrorMsgs()->ListView1()->selectionModel()->select(
                w->ErrorMsgs()->Model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
            QTest::qWait(100);
            w->ErrorMsgs()->grab().save(shots + QString("/error-window-%1.png").arg(language ? "en" : "hu"));
            w->ErrorMsgs()->close();
        });
        w->mnuErrorMessages1Click();
    }
};

QTEST_MAIN(ErrorWindowTest)
#include "error_window_test.moc"
