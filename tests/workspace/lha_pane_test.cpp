// LHA archives in the archive pane: an archive written by TLha and one of
// another program open, list their entries and folders, and extract through
// the extract command; a damaged entry is counted failed and named.
#include <QMessageBox>

#include "engine/compress.h"
#include "formats/lha/lhawriter.h"
#include "pane_test_support.h"

using namespace kvtest;

namespace {

// TLha over every file below src.
bool WriteLha(const QString& src, const QString& archive, kv::TCompressMethod method) {
    kv::TLha w;
    w.CompressMethod = method;
    return PackFolder(w, src, archive);
}

}  // namespace

class LhaPaneTest : public QObject, private PaneScratch {
    Q_OBJECT
    QString lzh_, damaged_;
    QMap<QString, QByteArray> files_;

private slots:
    void initTestCase() {
        const QString src = work_.path() + "/src";
        files_ = WriteThreeFiles(src);
        lzh_ = work_.path() + "/three.lzh";
        QVERIFY(WriteLha(src, lzh_, kv::cmFrozen5));

        // The same files stored, then one byte of a.txt changed: its CRC-16
        // no longer matches.
        damaged_ = work_.path() + "/damaged.lzh";
        QVERIFY(WriteLha(src, damaged_, kv::cmStore));
        QVERIFY(DamageInPlace(damaged_));
    }

    void init() {
        NextHome();
    }

    void opensAndListsEntriesAndFolders() {
        Window w;
        w.SelectInShellList(lzh_);
        CheckThreeFilesListed(w);
    }

    void extractsEveryFile() {
        Window w;
        w.SelectInShellList(lzh_);
        const QString out = Out("all");
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        QCOMPARE(run.unexpected, QStringList());
        QCOMPARE(w.Pane()->LastExtractedCount(), 3);
        QVERIFY(w.Pane()->LastFailed().isEmpty());
        for (auto it = files_.begin(); it != files_.end(); ++it) QCOMPARE(ReadFile(out + "/" + it.key()), it.value());
    }

    void aDamagedEntryIsCountedFailed() {
        Window w;
        w.SelectInShellList(damaged_);
        const QString out = Out("damaged");
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        const QString& text = run.text;
        QCOMPARE(w.Pane()->LastExtractedCount(), 2);
        QCOMPARE(w.Pane()->LastFailed().size(), 1);
        QVERIFY2(text.contains("Failed: 1 file...") && text.contains("a.txt"), qPrintable(text));
    }

    void archiveOfAnotherProgram() {
        // The shared fixtures beside the repository (or where KV_FIXTURES_DIR says).
        QString base = qEnvironmentVariable("KV_FIXTURES_DIR");
        if (base.isEmpty()) base = QFileInfo(QString(__FILE__)).absolutePath() + "/../../../shared/fixtures";
        const QString fixtures = base + "/lzh/lhasa_lha_unix114i_h2_subdir.lzh";
        if (!QFileInfo::exists(fixtures)) QSKIP("shared fixtures not found");
        const QString copy = work_.path() + "/subdir.lzh";
        QFile::remove(copy);
        QVERIFY(QFile::copy(fixtures, copy));
        Window w;
        w.SelectInShellList(copy);
        QTRY_COMPARE(w.Names(), QStringList({"subdir/subdir2/hello.txt"}));
        const QString out = Out("fixture");
        QCOMPARE(ExtractAll(w, out).pending, 0);
        QCOMPARE(ReadFile(out + "/subdir/subdir2/hello.txt").size(), 12);
    }

    // A picture to look at (run under xvfb-run with KV_SHOT_DIR set): the
    // pane with the LZH archive open in its "docs" folder, and the result box.
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        Window w;
        w->resize(1100, 700);
        w.SelectInShellList(lzh_);
        w.Tree()->setCurrentItem(w.Node("docs"));
        QTest::qWait(300);
        QVERIFY(w->grab().save(shots + "/lha-pane.png"));
        Answerer a;
        a.Expect("frmExtract", ConfirmExtract(Out("shot")));
        a.Expect("ResultBox", [shots](QWidget* d) {
            QTest::qWait(200);
            d->grab().save(shots + "/lha-result.png");
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
    }
};

QTEST_MAIN(LhaPaneTest)
#include "lha_pane_test.moc"
