// Tar, tar inside GZIP and GZIP files in the archive pane: archives written
// by TTar and TGZip open, list their entries and folders, and extract
// through the extract command; a GZIP file cut short fails its entry, which
// is counted failed and named, and leaves no file behind.
#include <QMessageBox>

#include "engine/compress.h"
#include "formats/tar_gzip/tarwriter.h"
#include "pane_test_support.h"

using namespace kvtest;

class TarPaneTest : public QObject, private PaneScratch {
    Q_OBJECT
    QString tar_, tgz_, gz_, cut_;
    QMap<QString, QByteArray> files_;

private slots:
    void initTestCase() {
        const QString src = work_.path() + "/src";
        files_ = WriteThreeFiles(src);
        tar_ = work_.path() + "/three.tar";
        kv::TTar t;
        QVERIFY(PackFolder(t, src, tar_));
        tgz_ = work_.path() + "/three.tar.gz";
        kv::TGZip g;
        QVERIFY(PackFolder(g, src, tgz_));
        gz_ = work_.path() + "/top.txt.gz";
        kv::TGZip one;
        QVERIFY(PackFolder(one, src, gz_, "top.txt"));
        // The single file's GZIP cut in half: the data end inside the member.
        cut_ = work_.path() + "/cut.txt.gz";
        const QByteArray whole = ReadFile(gz_);
        WriteFile(cut_, whole.left(whole.size() / 2));
    }

    void init() {
        NextHome();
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
        CheckThreeFilesListed(w);
    }

    void extractsEveryFile_data() { opensAndListsEntriesAndFolders_data(); }
    void extractsEveryFile() {
        QFETCH(QString, which);
        Window w;
        w.SelectInShellList(which == "tar" ? tar_ : tgz_);
        const QString out = Out(which);
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        QCOMPARE(run.unexpected, QStringList());
        QCOMPARE(w.Pane()->LastExtractedCount(), 3);
        QVERIFY(w.Pane()->LastFailed().isEmpty());
        for (auto it = files_.begin(); it != files_.end(); ++it) QCOMPARE(ReadFile(out + "/" + it.key()), it.value());
    }

    void oneGzipFile() {
        Window w;
        w.SelectInShellList(gz_);
        QTRY_COMPARE(w.Names(), QStringList({"top.txt"}));
        const QString out = Out("gz");
        QCOMPARE(ExtractAll(w, out).pending, 0);
        QCOMPARE(ReadFile(out + "/top.txt"), files_["top.txt"]);
    }

    void aCutFileIsCountedFailed() {
        Window w;
        w.SelectInShellList(cut_);
        const QString out = Out("cut");
        QString text;
        Answerer a;
        a.Expect("frmExtract", ConfirmExtract(out));
        a.Expect("ResultBox", [&](QWidget* d) {
            text = qobject_cast<QMessageBox*>(d)->text();
            qobject_cast<QDialog*>(d)->accept();
        });
        a.Expect("OpenProblemBox", AcceptBox);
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
        a.Expect("frmExtract", ConfirmExtract(Out("shot")));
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
