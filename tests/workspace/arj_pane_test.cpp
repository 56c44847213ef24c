// ARJ archives in the archive pane: a garbled volume set made by arj opens
// and lists each file once (a file split over the volumes too), and
// extracts through the extract command, the password asked (a wrong answer
// asked again, said so) and each next volume confirmed.
#include <QDirIterator>
#include <QMessageBox>

#include "pane_test_support.h"

using namespace kvtest;

namespace {

bool Arj(const QString& folder, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start("arj", args);
    p.closeWriteChannel();
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

const char* const kPassword = "Gr4bled";

}  // namespace

class ArjPaneTest : public QObject, private PaneScratch {
    Q_OBJECT
    QString set_;
    int volumes_ = 0;
    QMap<QString, QByteArray> files_;

    // The password, then one question per next volume.
    void ExpectPasswordAndVolumes(Answerer& a, QStringList* labels) {
        for (const char* pw : {"wrong", kPassword})
            a.Expect("PasswordQuery", [labels, pw](QWidget* d) {
                auto* box = qobject_cast<QInputDialog*>(d);
                if (labels) *labels << box->labelText();
                box->setTextValue(pw);
                box->accept();
            });
        for (int i = 1; i < volumes_; ++i)
            a.Expect("VolumeQuery", AcceptBox);
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("arj").isEmpty()) QSKIP("arj is not installed");
        QByteArray text;
        for (int i = 0; i < 6000; ++i) text += "line " + QByteArray::number(i * 7919 % 10007) + " of a text\n";
        QByteArray noise(70000, Qt::Uninitialized);
        quint32 x = 12345;
        for (auto& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
        files_ = {{"notes.txt", text}, {"data/noise.bin", noise}, {"data/small.txt", "small\n"}};
        for (auto it = files_.begin(); it != files_.end(); ++it) WriteFile(work_.path() + "/" + it.key(), it.value());
        QVERIFY(Arj(work_.path(), {"a", "-y", "-r", "-m1", "-v30k", QString("-g") + kPassword, "set.arj", "notes.txt",
                                   "data"}));
        set_ = work_.path() + "/set.arj";
        volumes_ = 1;
        while (QFileInfo::exists(work_.path() + QString("/set.a%1").arg(volumes_, 2, 10, QChar('0')))) ++volumes_;
        QVERIFY2(volumes_ >= 3, qPrintable(QString::number(volumes_)));
    }

    void init() {
        NextHome();
    }

    void opensAndListsEachFileOnce() {
        Window w;
        w.SelectInShellList(set_);
        QTRY_COMPARE(w.Model()->rowCount() > 0, true);
        QStringList names = w.Names();
        names.sort();
        QCOMPARE(names, QStringList({"data/noise.bin", "data/small.txt", "notes.txt"}));
        QVERIFY(w.Node("data") != nullptr);
        QVERIFY2(w.Totals().contains("3"), qPrintable(w.Totals()));
        QVERIFY(w.Enabled("mnuExtract1"));
    }

    void extractsAGarbledVolumeSet() {
        Window w;
        w.SelectInShellList(set_);
        QTRY_COMPARE(w.Model()->rowCount(), 3);
        const QString out = Out("all");
        QStringList labels;
        const ExtractRun run = ExtractAll(w, out, [&](Answerer& a) { ExpectPasswordAndVolumes(a, &labels); });
        QCOMPARE(run.pending, 0);
        QCOMPARE(run.unexpected, QStringList());
        QCOMPARE(labels.size(), 2);
        QVERIFY2(labels[1].startsWith("Wrong password"), qPrintable(labels[1]));
        QVERIFY(w.Pane()->LastFailed().isEmpty());
        for (auto it = files_.begin(); it != files_.end(); ++it) QCOMPARE(ReadFile(out + "/" + it.key()), it.value());
        // The refused password is kept nowhere.
        for (const auto& e : w.Pane()->Errors()) QVERIFY(!e.Extended.contains("wrong"));
        QVERIFY(!w->IsBusy());
    }

    // A picture to look at (run under xvfb-run with KV_SHOT_DIR set): the
    // pane with the set open, the password question and the result box.
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        Window w;
        w->resize(1100, 700);
        w.SelectInShellList(set_);
        QTRY_COMPARE(w.Model()->rowCount(), 3);
        QTest::qWait(300);
        QVERIFY(w->grab().save(shots + "/arj-pane.png"));
        Answerer a;
        a.Expect("frmExtract", ConfirmExtract(Out("shot")));
        a.Expect("PasswordQuery", [shots](QWidget* d) {
            auto* box = qobject_cast<QInputDialog*>(d);
            box->setTextValue(kPassword);
            QTest::qWait(200);
            box->grab().save(shots + "/arj-password.png");
            box->accept();
        });
        for (int i = 1; i < volumes_; ++i)
            a.Expect("VolumeQuery", [shots, i](QWidget* d) {
                if (i == 1) {
                    QTest::qWait(200);
                    d->grab().save(shots + "/arj-volume.png");
                }
                qobject_cast<QDialog*>(d)->accept();
            });
        a.Expect("ResultBox", [shots](QWidget* d) {
            QTest::qWait(200);
            d->grab().save(shots + "/arj-result.png");
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
    }
};

QTEST_MAIN(ArjPaneTest)
#include "arj_pane_test.moc"
