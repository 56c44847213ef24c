// LHA archives in the archive pane: an archive written by TLha and one of
// another program open, list their entries and folders, and extract through
// the extract command; a damaged entry is counted failed and named.
#include <QMessageBox>

#include "engine/compress.h"
#include "formats/lha/lhawriter.h"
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

// TLha over every file below src.
bool WriteLha(const QString& src, const QString& archive, kv::TCompressMethod method) {
    kv::TLha w;
    w.SetArchiveFile(archive.toStdString());
    w.StoredDirNames = kv::sdExplorer_UserDefineDefaultDir;
    w.DefaultDir = src.toStdString();
    w.CompressMethod = method;
    w.FileSpec = {(src + "/*").toStdString()};
    return w.Compress() > 0;
}

}  // namespace

class LhaPaneTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir work_;
    QString lzh_, damaged_;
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
        lzh_ = work_.path() + "/three.lzh";
        QVERIFY(WriteLha(src, lzh_, kv::cmFrozen5));

        // The same files stored, then one byte of a.txt changed: its CRC-16
        // no longer matches.
        damaged_ = work_.path() + "/damaged.lzh";
        QVERIFY(WriteLha(src, damaged_, kv::cmStore));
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
        w.SelectInShellList(lzh_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        QStringList names = w.Names();
        names.sort();
        QCOMPARE(names, QStringList({"docs/a.txt", "docs/deep/b.txt", "top.txt"}));
        QVERIFY(w.Node("docs") != nullptr);
        QVERIFY(w.Node("deep") != nullptr);
        QVERIFY2(w.Totals().contains("3"), qPrintable(w.Totals()));
        QVERIFY(w.Enabled("mnuExtract1"));
    }

    void extractsEveryFile() {
        Window w;
        w.SelectInShellList(lzh_);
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

    void aDamagedEntryIsCountedFailed() {
        Window w;
        w.SelectInShellList(damaged_);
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
        Answerer a;
        a.Expect("frmExtract", Confirm(out));
        a.Expect("ResultBox", [](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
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
        a.Expect("frmExtract", Confirm(Out("shot")));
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
