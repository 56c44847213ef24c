// Cabinets in the archive pane: a cabinet written by TMakeCab opens, lists
// its entries and folders, and extracts through the extract command; a
// damaged file is counted failed and named. With KV_SCREENSHOT_DIR set, the
// window is saved there after opening (for a look under a real X server).
#include <QMessageBox>

#include "formats/cab/makecab.h"
#include "pane_test_support.h"

using namespace kvtest;

namespace {

bool WriteCab(const QString& src, const QString& archive, kv::TCompressMethod method) {
    kv::TMakeCab w;
    w.CompressMethod = method;
    return PackFolder(w, src, archive);
}

}  // namespace

class CabPaneTest : public QObject, private PaneScratch {
    Q_OBJECT
    QString cab_, damaged_;
    QMap<QString, QByteArray> files_;

private slots:
    void initTestCase() {
        const QString src = work_.path() + "/src";
        files_ = WriteThreeFiles(src);
        cab_ = work_.path() + "/three.cab";
        QVERIFY(WriteCab(src, cab_, kv::cmMsZip));

        // Stored, then one byte of a.txt changed: its block fails the checksum.
        damaged_ = work_.path() + "/damaged.cab";
        QVERIFY(WriteCab(src, damaged_, kv::cmStore));
        QVERIFY(DamageInPlace(damaged_));
    }

    void init() {
        NextHome();
    }

    void opensAndListsEntriesAndFolders() {
        Window w;
        w.SelectInShellList(cab_);
        CheckThreeFilesListed(w);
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
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        QCOMPARE(run.unexpected, QStringList());
        QCOMPARE(w.Pane()->LastExtractedCount(), 3);
        QVERIFY(w.Pane()->LastFailed().isEmpty());
        for (auto it = files_.begin(); it != files_.end(); ++it) QCOMPARE(ReadFile(out + "/" + it.key()), it.value());
    }

    void aDamagedFileIsCountedFailed() {
        Window w;
        w.SelectInShellList(damaged_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        const QString out = Out("damaged");
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        const QString& text = run.text;
        // Every file whose data share the damaged block fails with it; none
        // counts as extracted.
        QVERIFY(!w.Pane()->LastFailed().isEmpty());
        QCOMPARE(w.Pane()->LastExtractedCount() + w.Pane()->LastFailed().size(), 3);
        QVERIFY2(text.contains("a.txt"), qPrintable(text));
    }
};

QTEST_MAIN(CabPaneTest)
#include "cab_pane_test.moc"
