// Cabinets in the archive pane: a cabinet written by TMakeCab opens, lists
// its entries and folders, and extracts through the extract command; a
// damaged file is counted failed and named. With KV_SCREENSHOT_DIR set, the
// window is saved there after opening (for a look under a real X server).
#include <QMessageBox>

#include "formats/cab/makecab.h"
#include "pane_fixture.h"
#include "workspace/extract_dialog.h"

using namespace kvtest;
using kv::workspace::TfrmExtract;

namespace {

Answerer::Action Confirm(const QString& folder) {
    return [folder](QWidget* d) {
        auto* dlg = qobject_cast<TfrmExtract*>(d);
        dlg->SetFolder(folder);
        dlg->SetChoice(TfrmExtract::AllFiles);
        Click(dlg, "BitBtn1");
    };
}

bool WriteCab(const QString& src, const QString& archive, kv::TCompressMethod method) {
    kv::TMakeCab w;
    w.SetArchiveFile(archive.toStdString());
    w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
    w.DefaultDir = src.toStdString();
    w.CompressMethod = method;
    w.FileSpec = {(src + "/*").toStdString()};
    return w.Compress() > 0;
}

}  // namespace

class CabPaneTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir work_;
    QString cab_, damaged_;
    QMap<QString, QByteArray> files_;

    QString Out(const QString& name) {
        const QString d = work_.path() + "/out-" + name;
        QDir().mkpath(d);
        return d;
    }

private slots:
    void initTestCase() {
        const QString src = work_.path() + "/src";
        QByteArray text;
        for (int i = 0; i < 3000; ++i) text += "line " + QByteArray::number(i) + " of a text\n";
        files_ = {{"top.txt", text}, {"docs/a.txt", "alpha\n"}, {"docs/deep/b.txt", text.left(5000)}};
        for (auto it = files_.begin(); it != files_.end(); ++it) WriteFile(src + "/" + it.key(), it.value());
        cab_ = work_.path() + "/three.cab";
        QVERIFY(WriteCab(src, cab_, kv::cmMsZip));

        // Stored, then one byte of a.txt changed: its block fails the checksum.
        damaged_ = work_.path() + "/damaged.cab";
        QVERIFY(WriteCab(src, damaged_, kv::cmStore));
        QByteArray bytes = ReadFile(damaged_);
        const int at = bytes.indexOf("alpha\n");
        QVERIFY(at > 0);
        bytes[at] = 'A';
        WriteFile(damaged_, bytes);
    }

    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    void opensAndListsEntriesAndFolders() {
        Window w;
        w.SelectInShellList(cab_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        QStringList names = w.Names();
        names.sort();
        QCOMPARE(names, QStringList({"docs/a.txt", "docs/deep/b.txt", "top.txt"}));
        QVERIFY(w.Node("docs") != nullptr);
        QVERIFY(w.Node("deep") != nullptr);
        QVERIFY2(w.Totals().contains("3"), qPrintable(w.Totals()));
        QVERIFY(w.Enabled("mnuExtract1"));
        const QByteArray shots = qgetenv("KV_SHOT_DIR");
        if (!shots.isEmpty()) {
            w->resize(1100, 700);
            w->show();
            QTest::qWait(300);
            QVERIFY(w->grab().save(QString::fromLocal8Bit(shots) + "/cab-pane.png"));
        }
    }

    void extractsEveryFile() {
        Window w;
        w.SelectInShellList(cab_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        const QString out = Out("all");
        Answerer a;
        a.Expect("frmExtract", Confirm(out));
        a.Expect("ResultBox", [](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(w.Pane()->LastExtractedCount(), 3);
        QVERIFY(w.Pane()->LastFailed().isEmpty());
        for (auto it = files_.begin(); it != files_.end(); ++it) QCOMPARE(ReadFile(out + "/" + it.key()), it.value());
    }

    void aDamagedFileIsCountedFailed() {
        Window w;
        w.SelectInShellList(damaged_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        const QString out = Out("damaged");
        QString text;
        Answerer a;
        a.Expect("frmExtract", Confirm(out));
        a.Expect("ResultBox", [&](QWidget* d) {
            text = qobject_cast<QMessageBox*>(d)->text();
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        // Every file whose data share the damaged block fails with it; none
        // counts as extracted.
        QVERIFY(!w.Pane()->LastFailed().isEmpty());
        QCOMPARE(w.Pane()->LastExtractedCount() + w.Pane()->LastFailed().size(), 3);
        QVERIFY2(text.contains("a.txt"), qPrintable(text));
    }
};

QTEST_MAIN(CabPaneTest)
#include "cab_pane_test.moc"
