// BH archives in the archive pane: one written by TBlakHole opens, lists its
// entries and folders, and extracts through the extract command; an
// enciphered one asks for its password (a wrong answer is asked again, a
// cancelled prompt leaves nothing); a damaged entry is counted failed and
// named. Pictures under xvfb-run with KV_SHOT_DIR set.
#include <QInputDialog>
#include <QMessageBox>

#include "engine/compress.h"
#include "formats/bh/bhwriter.h"
#include "pane_test_support.h"

using namespace kvtest;

namespace {

Answerer::Action Password(const QString& text, bool accept = true) {
    return [text, accept](QWidget* d) {
        auto* box = qobject_cast<QInputDialog*>(d);
        QCOMPARE(box->textEchoMode(), QLineEdit::Password);
        box->setTextValue(text);
        accept ? box->accept() : box->reject();
    };
}

// TBlakHole over every file below src.
bool WriteBh(const QString& src, const QString& archive, kv::TCompressMethod method, const QString& password = {}) {
    kv::TBlakHole w;
    w.CompressMethod = method;
    w.Password = password.toStdString();
    return PackFolder(w, src, archive);
}

}  // namespace

class BhPaneTest : public QObject, private PaneScratch {
    Q_OBJECT
    QString plain_, locked_, damaged_;
    QMap<QString, QByteArray> files_;

private slots:
    void initTestCase() {
        const QString src = work_.path() + "/src";
        files_ = WriteThreeFiles(src);
        plain_ = work_.path() + "/three.bh";
        QVERIFY(WriteBh(src, plain_, kv::cmDeflate));
        locked_ = work_.path() + "/locked.bh";
        QVERIFY(WriteBh(src, locked_, kv::cmFuse, "Open Sesame"));

        // The same files stored, then one byte of a.txt changed: its CRC-32
        // no longer matches.
        damaged_ = work_.path() + "/damaged.bh";
        QVERIFY(WriteBh(src, damaged_, kv::cmStore));
        QVERIFY(DamageInPlace(damaged_));
    }

    void init() {
        NextHome();
    }

    void opensAndListsEntriesAndFolders() {
        Window w;
        w.SelectInShellList(plain_);
        CheckThreeFilesListed(w);
    }

    void extractsEveryFile() {
        Window w;
        w.SelectInShellList(plain_);
        const QString out = Out("all");
        const ExtractRun run = ExtractAll(w, out);
        QCOMPARE(run.pending, 0);
        QCOMPARE(run.unexpected, QStringList());
        QCOMPARE(w.Pane()->LastExtractedCount(), 3);
        QVERIFY(w.Pane()->LastFailed().isEmpty());
        for (auto it = files_.begin(); it != files_.end(); ++it) QCOMPARE(ReadFile(out + "/" + it.key()), it.value());
    }

    // The prompt comes once per run for the first entry: the password that
    // passed opens the others. A wrong one is asked again.
    void enciphered_data() {
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<int>("extracted");
        QTest::newRow("right") << QStringList{"Open Sesame"} << 3;
        QTest::newRow("wrong, then right") << QStringList{"open sesame", "Open Sesame"} << 3;
        QTest::newRow("cancelled") << QStringList{} << 0;
    }
    void enciphered() {
        QFETCH(QStringList, answers);
        QFETCH(int, extracted);
        Window w;
        w.SelectInShellList(locked_);
        QTRY_COMPARE(w.Model()->rowCount(), 3);
        const QString out = Out(QString("locked-%1").arg(QTest::currentDataTag()));
        const ExtractRun run = ExtractAll(w, out, [&](Answerer& a) {
            for (const QString& answer : answers) a.Expect("PasswordQuery", Password(answer));
            // Cancelling the prompt ends the run, as for every other kind.
            if (answers.isEmpty()) a.Expect("PasswordQuery", Password("", false));
        });
        QCOMPARE(run.pending, 0);
        QCOMPARE(run.unexpected, QStringList());
        QCOMPARE(w.Pane()->LastExtractedCount(), extracted);
        for (auto it = files_.begin(); it != files_.end(); ++it)
            QCOMPARE(ReadFile(out + "/" + it.key()), extracted ? it.value() : QByteArray("<missing>"));
        QVERIFY(!w->IsBusy());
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
        QVERIFY(!QFileInfo::exists(out + "/docs/a.txt"));
    }

    // Pictures to look at: the pane with the enciphered archive open in its
    // "docs" folder, the password prompt, and the result box.
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        Window w;
        w->resize(1100, 700);
        w.SelectInShellList(locked_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        w.Tree()->setCurrentItem(w.Node("docs"));
        QTest::qWait(300);
        QVERIFY(w->grab().save(shots + "/bh-pane.png"));
        w.Tree()->setCurrentItem(w.Tree()->topLevelItem(0));
        QTest::qWait(100);
        Answerer a;
        a.Expect("frmExtract", ConfirmExtract(Out("shot")));
        a.Expect("PasswordQuery", [shots](QWidget* d) {
            auto* box = qobject_cast<QInputDialog*>(d);
            box->setTextValue("Open Sesame");
            QTest::qWait(200);
            box->window()->grab().save(shots + "/bh-password.png");
            box->accept();
        });
        a.Expect("ResultBox", [shots](QWidget* d) {
            QTest::qWait(200);
            d->grab().save(shots + "/bh-result.png");
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
    }
};

QTEST_MAIN(BhPaneTest)
#include "bh_pane_test.moc"
