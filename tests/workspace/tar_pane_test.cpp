// Tar, tar inside GZIP and GZIP files in the archive pane: archives written
// by TTar and TGZip open, list their entries and folders, and extract
// through the extract command; a GZIP file cut short fails its entry, which
// is counted failed and named, and leaves no file behind.
#include <QMessageBox>

#include "engine/compress.h"
#include "formats/tar_gzip/tarwriter.h"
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

// Every file below src (or the one file) into a tar, tar.gz or .gz.
bool Write(kv::TTar& w, const QString& src, const QString& archive, const QString& mask = "*") {
    w.SetArchiveFile(archive.toStdString());
    w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
    w.DefaultDir = src.toStdString();
    w.FileSpec = {(src + "/" + mask).toStdString()};
    return w.Compress() > 0;
}

}  // namespace

class TarPaneTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir work_;
    QString tar_, tgz_, gz_, cut_;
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
        tar_ = work_.path() + "/three.tar";
        kv::TTar t;
        QVERIFY(Write(t, src, tar_));
        tgz_ = work_.path() + "/three.tar.gz";
        kv::TGZip g;
        QVERIFY(Write(g, src, tgz_));
        gz_ = work_.path() + "/top.txt.gz";
        kv::TGZip one;
        QVERIFY(Write(one, src, gz_, "top.txt"));
        // The single file's GZIP cut in half: the data end inside the member.
        cut_ = work_.path() + "/cut.txt.gz";
        const QByteArray whole = ReadFile(gz_);
        WriteFile(cut_, whole.left(whole.size() / 2));
    }

    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    void opensAndListsEntriesAndFolders_data() {
        QTest::addColumn<QString>("which");
        QTest::newRow("tar") << "tar";
        QTest::newRow("tar.gz") << "tgz";
    }
    void opensAndListsEntriesAndFolders() {
        QFETCH(QString, which);
        Window w;
        w.SelectInShellList(which == "tar" ? tar_ : tgz_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        QStringList names = w.Names();
        names.sort();
        QCOMPARE(names, QStringList({"docs/a.txt", "docs/deep/b.txt", "top.txt"}));
        QVERIFY(w.Node("docs") != nullptr);
        QVERIFY(w.Node("deep") != nullptr);
        QVERIFY2(w.Totals().contains("3"), qPrintable(w.Totals()));
        QVERIFY(w.Enabled("mnuExtract1"));
    }

    void extractsEveryFile_data() { opensAndListsEntriesAndFolders_data(); }
    void extractsEveryFile() {
        QFETCH(QString, which);
        Window w;
        w.SelectInShellList(which == "tar" ? tar_ : tgz_);
        const QString out = Out(which);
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

    void oneGzipFile() {
        Window w;
        w.SelectInShellList(gz_);
        QTRY_COMPARE(w.Names(), QStringList({"top.txt"}));
        const QString out = Out("gz");
        Answerer a;
        a.Expect("frmExtract", Confirm(out));
        a.Expect("ResultBox", [](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(ReadFile(out + "/top.txt"), files_["top.txt"]);
    }

    void aCutFileIsCountedFailed() {
        Window w;
        w.SelectInShellList(cut_);
        const QString out = Out("cut");
        QString text;
        Answerer a;
        a.Expect("frmExtract", Confirm(out));
        a.Expect("ResultBox", [&](QWidget* d) {
            text = qobject_cast<QMessageBox*>(d)->text();
            qobject_cast<QDialog*>(d)->accept();
        });
        a.Expect("OpenProblemBox", [](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(w.Pane()->LastExtractedCount(), 0);
        QCOMPARE(w.Pane()->LastFailed().size(), 1);
        QVERIFY2(text.contains("Failed: 1 file"), qPrintable(text));
        QVERIFY(QDir(out).entryList(QDir::Files).isEmpty());
    }

    // Pictures to look at (run under xvfb-run with KV_SHOT_DIR set): the
    // pane with the tar.gz open in its "docs" folder, and the result box.
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        Window w;
        w->resize(1100, 700);
        w.SelectInShellList(tgz_);
        w.Tree()->setCurrentItem(w.Node("docs"));
        QTest::qWait(300);
        QVERIFY(w->grab().save(shots + "/tar-pane.png"));
        Answerer a;
        a.Expect("frmExtract", Confirm(Out("shot")));
        a.Expect("ResultBox", [shots](QWidget* d) {
            QTest::qWait(200);
            d->grab().save(shots + "/tar-result.png");
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
    }
};

QTEST_MAIN(TarPaneTest)
#include "tar_pane_test.moc"
