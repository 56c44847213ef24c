// UU / XX encoding and decoding through the real window: the dialog's
// rules, files that uudecode and uudeview decode byte-identical (volume
// sets through our decoder), encoded archives from uuencode and base64 that are listed as
// the archive they hold, and decoded names that stay in the work folder.
#include <QAccessible>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QDirIterator>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QRandomGenerator>

#include "engine/ziptv.h"
#include "formats/uue/uudecode.h"
#include "pane_fixture.h"
#include "workspace/uu_dialog.h"

using namespace kvtest;
using kv::workspace::TfrmUUEncode;

namespace {

QByteArray Noise(int n, quint32 seed) {
    QByteArray b(n, '\0');
    QRandomGenerator g(seed);
    for (int i = 0; i < n; ++i) b[i] = char(g.generate() & 0xFF);
    return b;
}

Answerer::Action TypePath(const QString& path) {
    return [path](QWidget* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        fd->findChild<QLineEdit*>("fileNameEdit")->setText(path);
        static_cast<QDialog*>(fd)->accept();
    };
}

// Answers modal dialogs by name, each name's answers in order. The encode
// dialog becomes the active modal again whenever a picker it opened
// closes; a dialog without an answer waiting is left alone, and rejected
// only when it is still waiting after five seconds.
class Answers : public QObject {
public:
    void Expect(const QString& name, Answerer::Action a) { queue_[name].append(std::move(a)); }
    int Pending() const {
        int n = 0;
        for (const auto& q : queue_) n += int(q.size());
        return n;
    }
    QStringList Rejected() const { return rejected_; }
    Answers() {
        timer_.setInterval(10);
        connect(&timer_, &QTimer::timeout, this, [this] {
            QWidget* m = QApplication::activeModalWidget();
            if (m != current_) {
                current_ = m;
                since_.restart();
                if (!m) return;
                auto& q = queue_[m->objectName()];
                if (q.isEmpty()) return;
                Answerer::Action a = q.takeFirst();
                QTimer::singleShot(0, m, [a, m] { a(m); });
                return;
            }
            if (m && since_.elapsed() > 5000 && queue_[m->objectName()].isEmpty()) {
                rejected_ << m->objectName();
                if (auto* d = qobject_cast<QDialog*>(m)) d->reject();
            }
        });
        since_.start();
        timer_.start();
    }

private:
    QTimer timer_;
    QElapsedTimer since_;
    QPointer<QWidget> current_;
    QMap<QString, QList<Answerer::Action>> queue_;
    QStringList rejected_;
};

}  // namespace

class UuCommandTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_, work_;

    QString Fresh() { return FreshFolder(work_.path()); }

    // Encodes source through the dialog (file picked with BitBtn1, output
    // folder with btnSelectDir) and returns the files written.
    QStringList Encode(Window& w, const QString& source, const QString& outFolder, bool xx, const QString& kb) {
        Answers a;
        a.Expect("frmUUEncode", [&](QWidget* d) {
            auto* dlg = qobject_cast<TfrmUUEncode*>(d);
            if (xx) d->findChild<QRadioButton*>("EncodeMethod1_1")->click();
            dlg->findChild<QLineEdit*>("Edit3")->setText(kb);
            Click(d, "BitBtn1");
            Click(d, "btnSelectDir");
            Click(d, "btnOK");
        });
        a.Expect("OpenDialog1", TypePath(source));
        a.Expect("PTFolderBrowseDlg1", TypePath(outFolder));
        a.Expect("ResultBox", Answer(QMessageBox::Ok));
        w.Pane()->mnuUUEncode1Click();
        if (!a.Rejected().isEmpty() || a.Pending() != 0) return {"<dialogs: " + a.Rejected().join(",") + ">"};
        return w.Pane()->LastEncoded();
    }

private slots:
    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    // Names follow the method's extension, a file already carrying it is
    // refused, the volume size takes digits only, and every control is named.
    void dialogRules() {
        const QString dir = Fresh();
        WriteFile(dir + "/data.bin", "x");
        WriteFile(dir + "/old.enc", "y");
        Window w;
        Answers a;
        QStringList problems;
        auto check = [&](bool ok, const QString& what) {
            if (!ok) problems << what;
        };
        a.Expect("frmUUEncode", [&](QWidget* d) {
            auto* e1 = d->findChild<QLineEdit*>("Edit1");
            auto* e2 = d->findChild<QLineEdit*>("Edit2");
            auto* e3 = d->findChild<QLineEdit*>("Edit3");
            auto* ok = d->findChild<QPushButton*>("btnOK");
            auto* sel = d->findChild<QPushButton*>("btnSelectDir");
            check(d->windowTitle() == "UUEncode / XXEncode", "caption " + d->windowTitle());
            check(e1->text().isEmpty() && !ok->isEnabled() && !sel->isEnabled(), "empty at start");
            check(!e1->isEnabled() && e1->isReadOnly() && !e2->isEnabled(), "names are not typed");
            check(!d->findChild<QCheckBox*>("CheckBox1")->isVisible(), "table box hidden");
            check(e3->text() == "0", "volume size 0");
            e3->clear();
            QTest::keyClicks(e3, "1a2-3");
            check(e3->text() == "123", "digits only: " + e3->text());
            for (QWidget* c : d->findChildren<QWidget*>())
                if (qobject_cast<QAbstractButton*>(c) || qobject_cast<QLineEdit*>(c) || qobject_cast<QGroupBox*>(c))
                    check(!c->accessibleName().isEmpty() || !c->property("text").toString().isEmpty(),
                          "unnamed " + c->objectName());
            Click(d, "BitBtn1");  // picks data.bin
            check(e1->text() == dir + "/data.bin" && e2->text() == dir + "/data.enc", "picked: " + e2->text());
            check(ok->isEnabled() && sel->isEnabled(), "enabled once a file is picked");
            d->findChild<QRadioButton*>("EncodeMethod1_1")->click();
            check(e2->text() == dir + "/data.enc", "XX keeps the chosen name");
            Click(d, "btnSelectDir");  // a folder: the name takes XX's extension
            check(e2->text() == dir + "/sub/data.xxe", "folder: " + e2->text());
            d->findChild<QRadioButton*>("EncodeMethod1_0")->click();
            Click(d, "BitBtn1");  // picks old.enc: refused
            check(e1->text().isEmpty() && e2->text().isEmpty() && !ok->isEnabled(), "same names refused");
            Click(d, "btnClose");
        });
        QDir().mkpath(dir + "/sub");
        a.Expect("OpenDialog1", TypePath(dir + "/data.bin"));
        a.Expect("PTFolderBrowseDlg1", TypePath(dir + "/sub"));
        a.Expect("OpenDialog1", TypePath(dir + "/old.enc"));
        a.Expect("BadNamesBox", Answer(QMessageBox::Ok));
        w.Pane()->mnuUUEncode1Click();
        QCOMPARE(a.Rejected(), QStringList());
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(problems, QStringList());
        QCOMPARE(FilesIn(dir), (QStringList{"data.bin", "old.enc"}));
    }

    // The archive shown is offered, with the default extension in place of
    // its own.
    void shownArchiveIsOffered() {
        if (!HaveZip()) QSKIP("zip is needed");
        const QString dir = Fresh();
        WriteFile(dir + "/a.txt", "a");
        QVERIFY(Zip(dir, {"-q", "arc.zip", "a.txt"}));
        Window w;
        w.SelectInShellList(dir + "/arc.zip");
        QTRY_COMPARE(w.Model()->rowCount(), 1);
        Answerer a;
        QString e1, e2;
        a.Expect("frmUUEncode", [&](QWidget* d) {
            e1 = d->findChild<QLineEdit*>("Edit1")->text();
            e2 = d->findChild<QLineEdit*>("Edit2")->text();
            Click(d, "btnClose");
        });
        w.Pane()->mnuUUEncode1Click();
        QCOMPARE(e1, dir + "/arc.zip");
        QCOMPARE(e2, dir + "/arc.enc");
    }

    // What we write, uudecode and uudeview read back byte-identical, in
    // one file or in volumes, for sizes around the 45-byte line.
    void roundTrips_data() {
        QTest::addColumn<bool>("xx");
        QTest::addColumn<QString>("kb");
        QTest::addColumn<int>("size");
        for (int size : {0, 1, 44, 45, 46, 3000, 70000}) {
            QTest::addRow("UU %d", size) << false << "0" << size;
            QTest::addRow("XX %d", size) << true << "0" << size;
        }
        QTest::addRow("UU volumes") << false << "1" << 70000;
        QTest::addRow("XX volumes") << true << "1" << 70000;
    }

    void roundTrips() {
        QFETCH(bool, xx);
        QFETCH(QString, kb);
        QFETCH(int, size);
        if (!Have("uudeview")) QSKIP("uudeview is needed");
        const QString dir = Fresh();
        const QByteArray data = Noise(size, quint32(size + 7));
        WriteFile(dir + "/src/payload.bin", data);
        QDir().mkpath(dir + "/out");
        Window w;
        const QStringList files = Encode(w, dir + "/src/payload.bin", dir + "/out", xx, kb);
        QVERIFY2(!files.isEmpty() && !files[0].startsWith('<'), qPrintable(files.join(',')));
        QCOMPARE(QFileInfo(files[0]).fileName(), QString(xx ? "payload.xxe" : "payload.enc"));
        if (kb != "0") QVERIFY2(files.size() > 1, qPrintable(files.join(',')));
        QByteArray out;
        if (!xx && files.size() == 1 && Have("uudecode")) {
            QVERIFY2(Run("uudecode", {"-o", dir + "/uudecoded.bin", files[0]}, &out), out.constData());
            QCOMPARE(ReadFile(dir + "/uudecoded.bin"), data);
        }
        QDir().mkpath(dir + "/uuv");
        if (files.size() == 1) {
            QVERIFY2(Run("uudeview", QStringList{"-i", "-q", "-p", dir + "/uuv"} + files, &out), out.constData());
            QCOMPARE(ReadFile(dir + "/uuv/payload.bin"), data);
        } else {
            // Every volume repeats the begin line, which uudeview takes for
            // a new file; our decoder joins the set.
            kv::TUUDecode d;
            d.SetArchiveFile(files[0].toStdString());
            d.SetExtractDir((dir + "/uuv").toStdString());
            d.FileSpec = {"*"};
            QCOMPARE(d.Extract(), 1);
            QCOMPARE(ReadFile(dir + "/uuv/payload.bin"), data);
        }
        // Nothing but the outputs beside them.
        QCOMPARE(FilesIn(dir + "/out").size(), files.size());
    }

    // Archives encoded by uuencode (UU and base64) are listed as the archive
    // they hold; the decoded copy lies in the work folder, and the test
    // report names both files.
    void encodedArchivesAreListed_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("uuencode") << QStringList{};
        QTest::newRow("uuencode -m (base64)") << QStringList{"-m"};
    }

    void encodedArchivesAreListed() {
        QFETCH(QStringList, args);
        if (!HaveZip() || !Have("uuencode")) QSKIP("zip and uuencode are needed");
        const QString dir = Fresh();
        WriteFile(dir + "/a.txt", "alpha");
        WriteFile(dir + "/b/c.txt", "gamma");
        QVERIFY(Zip(dir, {"-q", "-r", "arc.zip", "a.txt", "b"}));
        QByteArray enc;
        QVERIFY(Run("uuencode", args + QStringList{dir + "/arc.zip", "arc.zip"}, &enc));
        QDir().mkpath(dir + "/enc");
        WriteFile(dir + "/enc/arc.uue", enc);
        Window w;
        w.SelectInShellList(dir + "/enc/arc.uue");
        QTRY_COMPARE(w.Model()->Entries().size(), std::size_t(2));
        QStringList names;
        for (const auto& e : w.Model()->Entries()) names << w.Model()->Folders().value(e.Folder) + e.Name;
        names.sort();
        QCOMPARE(names, (QStringList{"a.txt", "b/c.txt"}));
        QVERIFY(w.Pane()->UuDecoded());
        QCOMPARE(QString::fromStdString(w.Pane()->Reader().ArchiveFile()), QDir(w->TempFolder()).canonicalPath() + "/arc.zip");
        // Nothing is added to or deleted from the copy.
        QVERIFY(!w.Enabled("mnuAddFiles1"));
        QVERIFY(w.Enabled("mnuTest1"));
        w.List()->clearSelection();
        w.Pane()->SpeedButton32Click();
        const QStringList r = w.Pane()->LastReport();
        QVERIFY(r.size() > 7);
        QCOMPARE(r[6], QString("File: arc.zip in " + dir + "/enc/arc.uue"));
        QVERIFY(r.contains("Bad: 0"));
        QVERIFY(r.join('\n').contains(". b/c.txt ...good"));
    }

    // A begin line naming a path outside the work folder decodes inside it.
    void decodedNamesStayInTheWorkFolder() {
        if (!HaveZip() || !Have("uuencode")) QSKIP("zip and uuencode are needed");
        const QString dir = Fresh();
        WriteFile(dir + "/a.txt", "alpha");
        QVERIFY(Zip(dir, {"-q", "arc.zip", "a.txt"}));
        QByteArray enc;
        QVERIFY(Run("uuencode", {dir + "/arc.zip", "../../../../../../../../" + dir.mid(1) + "/escaped.zip"}, &enc));
        WriteFile(dir + "/evil.uue", enc);
        Window w;
        w.SelectInShellList(dir + "/evil.uue");
        QTRY_VERIFY(w.Model()->rowCount() > 0);
        QVERIFY(!QFileInfo::exists(dir + "/escaped.zip"));
        const QString shown = QString::fromStdString(w.Pane()->Reader().ArchiveFile());
        if (w.Pane()->UuDecoded()) QVERIFY2(shown.startsWith(QDir(w->TempFolder()).canonicalPath() + "/"), qPrintable(shown));
    }

    // The shared encoded archives list once their formats' readers are in.
    void sharedEncodedArchives() {
        const QString fixtures = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/../../../shared/fixtures/uue";
        if (!QFileInfo::exists(fixtures + "/zoo210_lh5.zoo.uue")) QSKIP("the shared archives are not here");
        for (const char* f : {"zoo210_lh5.zoo.uue", "zoo210_lh5.zoo.xxe"}) {
            Window w;
            w.SelectInShellList(fixtures + "/" + f);
            QTRY_VERIFY2(w.Model()->rowCount() > 0, f);
            QVERIFY2(w.Pane()->UuDecoded(), f);
        }
    }

    // Pictures of the encode dialog in both languages (run under xvfb-run
    // with KV_SHOT_DIR set).
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        const QString dir = Fresh();
        WriteFile(dir + "/holiday photos.zip", Noise(1000, 1));
        for (int lang : {1, 0}) {
            Window w;
            w->SetLanguage(lang);
            Answers a;
            a.Expect("frmUUEncode", [&](QWidget* d) {
                Click(d, "BitBtn1");
                d->findChild<QRadioButton*>("EncodeMethod1_1")->click();
                d->findChild<QLineEdit*>("Edit3")->setText("512");
                QTest::qWait(300);
                d->grab().save(shots + QString("/uu-encode-%1.png").arg(lang == 1 ? "en" : "hu"));
                Click(d, "btnClose");
            });
            a.Expect("OpenDialog1", TypePath(dir + "/holiday photos.zip"));
            w.Pane()->mnuUUEncode1Click();
            QCOMPARE(a.Rejected(), QStringList());
        }
    }
};

QTEST_MAIN(UuCommandTest)
#include "uu_command_test.moc"
