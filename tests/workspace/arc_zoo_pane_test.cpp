// ARC, PAK and ZOO archives in the archive pane: they open, list their
// entries and folders, and extract through the extract command; a damaged
// entry is counted failed and named; a PAK entry of a method nothing here
// decodes stays out while the others come out.
#include <QMessageBox>

#include "formats/arc_zoo/arc_zoo_test_util.h"
#include "pane_test_support.h"

using namespace kvtest;

namespace {

void Write(const QString& path, const std::string& bytes) {
    WriteFile(path, QByteArray(bytes.data(), static_cast<int>(bytes.size())));
}

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())); }

}  // namespace

class ArcZooPaneTest : public QObject, private PaneScratch {
    Q_OBJECT
    QString arc_, zoo_, damaged_, pak_;
    std::string text_, small_;

private slots:
    void initTestCase() {
        for (int i = 0; i < 3000; ++i) text_ += "line " + std::to_string(i) + " of a text\r\n";
        small_ = "alpha\r\n";
        using namespace kvtest::arczoo;
        // A folder holding two entries (run-length and crunched), one at the top.
        arc_ = work_.path() + "/three.arc";
        Write(arc_, ArcHeader(ArcPacked(7, "TOP.TXT", text_)) + ArcFolder("DOCS") +
                        ArcHeader(ArcPacked(3, "A.TXT", small_)) + ArcHeader(ArcPacked(6, "B.TXT", text_.substr(0, 5000))) +
                        ArcEndFolder() + std::string("\x1A\x00", 2));
        std::vector<ZooEntry> zoo = {ZooStored("top.txt", text_), ZooStored("a.txt", small_),
                                     ZooStored("b.txt", text_.substr(0, 5000))};
        zoo[1].folder = zoo[2].folder = "docs";
        zoo_ = work_.path() + "/three.zoo";
        Write(zoo_, ZooArchive(zoo));
        // One CRC changed: that entry fails.
        ArcEntry bad = ArcPacked(2, "A.TXT", small_);
        bad.crc ^= 0x55;
        damaged_ = work_.path() + "/damaged.arc";
        Write(damaged_, ArcArchive({ArcPacked(5, "TOP.TXT", text_), bad}));
        ArcEntry crushed = ArcPacked(2, "C.DAT", "crushed");
        crushed.method = 10;
        pak_ = work_.path() + "/two.pak";
        Write(pak_, ArcArchive({crushed, ArcPacked(3, "A.TXT", small_)}));
    }

    void init() {
        NextHome();
    }

    void opensAndListsEntriesAndFolders() {
        for (const QString& archive : {arc_, zoo_}) {
            Window w;
            w.SelectInShellList(archive);
            QTRY_COMPARE(w.Model()->rowCount() > 0, true);
            QStringList names = w.Names();
            names.sort(Qt::CaseInsensitive);
            const bool isZoo = archive == zoo_;
            QCOMPARE(names, isZoo ? QStringList({"docs/a.txt", "docs/b.txt", "top.txt"})
                                  : QStringList({"DOCS/A.TXT", "DOCS/B.TXT", "TOP.TXT"}));
            QVERIFY(w.Node(isZoo ? "docs" : "DOCS") != nullptr);
            QVERIFY2(w.Totals().contains("3"), qPrintable(w.Totals()));
            QVERIFY(w.Enabled("mnuExtract1"));
        }
    }

    void extractsEveryFile() {
        for (const QString& archive : {arc_, zoo_}) {
            Window w;
            w.SelectInShellList(archive);
            QTRY_COMPARE(w.Model()->rowCount() > 0, true);
            const QString out = Out(QFileInfo(archive).suffix());
            QCOMPARE(ExtractAll(w, out).pending, 0);
            QCOMPARE(w.Pane()->LastExtractedCount(), 3);
            QVERIFY(w.Pane()->LastFailed().isEmpty());
            const bool isZoo = archive == zoo_;
            QCOMPARE(ReadFile(out + (isZoo ? "/top.txt" : "/TOP.TXT")), Bytes(text_));
            QCOMPARE(ReadFile(out + (isZoo ? "/docs/a.txt" : "/DOCS/A.TXT")), Bytes(small_));
            QCOMPARE(ReadFile(out + (isZoo ? "/docs/b.txt" : "/DOCS/B.TXT")), Bytes(text_.substr(0, 5000)));
        }
    }

    void aDamagedEntryIsCountedFailed() {
        Window w;
        w.SelectInShellList(damaged_);
        QTRY_COMPARE(w.Model()->rowCount(), 2);
        const QString out = Out("damaged");
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        const QString& text = run.text;
        QCOMPARE(w.Pane()->LastExtractedCount(), 1);
        QCOMPARE(w.Pane()->LastFailed().size(), 1);
        QVERIFY2(text.contains("Failed: 1 file...") && text.contains("A.TXT"), qPrintable(text));
        QVERIFY(!QFileInfo::exists(out + "/A.TXT"));
    }

    void pakLeavesOutWhatItCannotDecode() {
        Window w;
        w.SelectInShellList(pak_);
        QTRY_COMPARE(w.Model()->rowCount(), 2);
        QVERIFY(w.Enabled("mnuExtract1"));
        const QString out = Out("pak");
        QCOMPARE(ExtractAll(w, out).pending, 0);
        QCOMPARE(w.Pane()->LastExtractedCount(), 1);
        QCOMPARE(ReadFile(out + "/A.TXT"), Bytes(small_));
        QVERIFY(!QFileInfo::exists(out + "/C.DAT"));
    }

    // Pictures to look at (run under xvfb-run with KV_SHOT_DIR set): the
    // pane with the ARC archive open in its "DOCS" folder, the ZOO archive,
    // and the result box of the damaged one.
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        {
            Window w;
            w->resize(1100, 700);
            w.SelectInShellList(arc_);
            QTRY_COMPARE(w.Model()->rowCount() > 0, true);
            w.Tree()->setCurrentItem(w.Node("DOCS"));
            QTest::qWait(300);
            QVERIFY(w->grab().save(shots + "/arc-pane.png"));
        }
        {
            Window w;
            w->resize(1100, 700);
            w.SelectInShellList(zoo_);
            QTRY_COMPARE(w.Model()->rowCount() > 0, true);
            QTest::qWait(300);
            QVERIFY(w->grab().save(shots + "/zoo-pane.png"));
        }
        Window w;
        w->resize(1100, 700);
        w.SelectInShellList(damaged_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        Answerer a;
        a.Expect("frmExtract", ConfirmExtract(Out("shot")));
        a.Expect("ResultBox", [shots](QWidget* d) {
            QTest::qWait(200);
            d->grab().save(shots + "/arc-result.png");
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
    }
};

QTEST_MAIN(ArcZooPaneTest)
#include "arc_zoo_pane_test.moc"
