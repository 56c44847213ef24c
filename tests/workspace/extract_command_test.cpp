// The extract command driven through the real window: the dialog, the
// overwrite prompt, the password prompt, Abort, the unsupported-type box and
// the result box with its elapsed time.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QStatusBar>
#include <QInputDialog>
#include <QProgressBar>
#include <QRandomGenerator>

#include "engine/zip_maker.h"
#include "pane_fixture.h"
#include "workspace/extract_dialog.h"

using namespace kvtest;
using kv::workspace::TfrmExtract;

namespace {

// Fills the extract dialog and confirms it.
Answerer::Action Confirm(const QString& folder, int choice) {
    return [folder, choice](QWidget* d) {
        auto* dlg = qobject_cast<TfrmExtract*>(d);
        dlg->SetFolder(folder);
        dlg->SetChoice(choice);
        Click(dlg, "BitBtn1");
    };
}

Answerer::Action Accept() {
    return [](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); };
}

}  // namespace

class ExtractCommandTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir work_;
    QString zip_;
    const QStringList files_ = {"one.txt", "two.txt", "three.txt", "four.txt", "five.txt"};

    QString Out(const QString& name) {
        static int n = 0;
        const QString d = work_.path() + QString("/out%1-").arg(++n) + name;
        QDir().mkpath(d);
        return d;
    }

private slots:
    void initTestCase() {
        if (!HaveZip()) QSKIP("zip is not installed");
        const QString src = work_.path() + "/src";
        for (const QString& f : files_) WriteFile(src + "/" + f, "new " + f.toUtf8());
        zip_ = work_.path() + "/five.zip";
        QStringList args = {"-q", zip_};
        args << files_;
        QVERIFY(Zip(src, args));
    }

    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    void extractAllThenAnswerEveryOverwritePrompt() {
        Window w;
        w.SelectInShellList(zip_);
        const QString out = Out("all");
        {
            Answerer a;
            a.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
            a.Expect("ResultBox", Accept());
            w.Pane()->mnuExtract1Click();
            QCOMPARE(a.Pending(), 0);
            QCOMPARE(a.Unexpected(), QStringList());
        }
        QCOMPARE(w.Pane()->LastExtractedCount(), 5);
        for (const QString& f : files_) QCOMPARE(ReadFile(out + "/" + f), "new " + f.toUtf8());
        QVERIFY(w.Pane()->LastResultText().startsWith("Extracted: 5 file..."));
        QCOMPARE(w->Settings().ReadList(kv::platform::kKeyExtractFolder).last(), out);

        // Again over old copies: Yes, No, Rename, then Yes with "Don't ask me
        // again" for the rest (archive order one..five).
        for (const QString& f : files_) WriteFile(out + "/" + f, "old");
        Answerer a;
        a.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
        a.Expect("frmOverwrite", [](QWidget* d) { Click(d, "btnYes"); });
        a.Expect("frmOverwrite", [](QWidget* d) { Click(d, "btnNo"); });
        a.Expect("frmOverwrite", [](QWidget* d) { Click(d, "btnRename"); });
        a.Expect("RenameQuery", [](QWidget* d) {
            qobject_cast<QInputDialog*>(d)->setTextValue("three-copy.txt");
            qobject_cast<QInputDialog*>(d)->accept();
        });
        a.Expect("frmOverwrite", [](QWidget* d) {
            d->findChild<QCheckBox*>("CheckBox1")->setChecked(true);
            Click(d, "btnYes");
        });
        a.Expect("ResultBox", Accept());
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(ReadFile(out + "/one.txt"), QByteArray("new one.txt"));
        QCOMPARE(ReadFile(out + "/two.txt"), QByteArray("old"));
        QCOMPARE(ReadFile(out + "/three.txt"), QByteArray("old"));
        QCOMPARE(ReadFile(out + "/three-copy.txt"), QByteArray("new three.txt"));
        QCOMPARE(ReadFile(out + "/four.txt"), QByteArray("new four.txt"));
        QCOMPARE(ReadFile(out + "/five.txt"), QByteArray("new five.txt"));
        QCOMPARE(w.Pane()->LastExtractedCount(), 4);
        QVERIFY(!w->IsBusy());
        QCOMPARE(w->Settings().Read("Busy", "x"), QString());
    }

    void noWithDontAskSkipsTheRestAndRenameStaysInTheFolder() {
        Window w;
        w.SelectInShellList(zip_);
        const QString out = Out("skip");
        for (const QString& f : files_) WriteFile(out + "/" + f, "old");
        Answerer a;
        a.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
        // A rename that names a path is refused: the file is skipped.
        a.Expect("frmOverwrite", [](QWidget* d) { Click(d, "btnRename"); });
        a.Expect("RenameQuery", [](QWidget* d) {
            qobject_cast<QInputDialog*>(d)->setTextValue("../escaped.txt");
            qobject_cast<QInputDialog*>(d)->accept();
        });
        a.Expect("frmOverwrite", [](QWidget* d) {
            d->findChild<QCheckBox*>("CheckBox1")->setChecked(true);
            Click(d, "btnNo");
        });
        a.Expect("ResultBox", Accept());
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(a.Unexpected(), QStringList());
        for (const QString& f : files_) QCOMPARE(ReadFile(out + "/" + f), QByteArray("old"));
        QVERIFY(!QFileInfo::exists(work_.path() + "/escaped.txt"));
        QCOMPARE(w.Pane()->LastExtractedCount(), 0);
        QCOMPARE(w.Pane()->LastResultText(), QString("Extracted: 0 file..."));
    }

    void extractTheSelectedRows() {
        Window w;
        w.SelectInShellList(zip_);
        w.SelectRows({"two.txt", "four.txt"});
        const QString out = Out("sel");
        Answerer a;
        a.Expect("frmExtract", Confirm(out, TfrmExtract::SelectedFiles));
        a.Expect("ResultBox", Accept());
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(QDir(out).entryList(QDir::Files), (QStringList{"four.txt", "two.txt"}));
        // The selection is kept, and with it the selected totals.
        QVERIFY(w.Totals().contains("Selected file(s): 2"));
    }

    void dialogChoiceCanOnlyWiden() {
        Window w;
        w.SelectInShellList(zip_);
        auto* dlg = w.Pane()->ExtractDialog();
        // "List view" shown and nothing selected: only "All files".
        const struct { bool empty, selection, whole; int asked, got; } kCases[] = {
            {false, false, true, 0, 3}, {false, true, true, 0, 0}, {false, true, false, 0, 0},
            {false, false, false, 0, 1}, {true, false, false, 1, 2}, {false, true, true, 1, 3},
        };
        for (const auto& c : kCases) {
            dlg->SetChoice(c.asked);
            dlg->Prepare({c.empty, c.selection, c.whole}, work_.path());
            QCOMPARE(dlg->ChoiceIndex(), c.got);
        }
        // Only an existing folder can be confirmed.
        dlg->SetFolder(work_.path() + "/no/such/folder");
        QVERIFY(!dlg->findChild<QPushButton*>("BitBtn1")->isEnabled());
        dlg->SetFolder(work_.path());
        QVERIFY(dlg->findChild<QPushButton*>("BitBtn1")->isEnabled());
        QVERIFY(!dlg->findChild<QCheckBox*>("CheckBox3")->isEnabled());
    }

    void passwordPrompt_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("answered") << true;
        QTest::newRow("cancelled") << false;
    }
    void passwordPrompt() {
        QFETCH(bool, answer);
        const QString src = work_.path() + "/secret";
        WriteFile(src + "/locked.txt", "the secret text");
        const QString zip = work_.path() + "/secret.zip";
        if (!QFileInfo::exists(zip)) QVERIFY(Zip(src, {"-q", "-P", "s3cret", zip, "locked.txt"}));
        Window w;
        w.SelectInShellList(zip);
        QCOMPARE(w.Model()->Text(0, 11), QString("Yes"));
        QVERIFY(!w.Pane()->CommandAllowed("EXEfjlksztse1"));  // encrypted archives make no self-extractor
        const QString out = Out("pw");
        Answerer a;
        a.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
        a.Expect("PasswordQuery", [answer](QWidget* d) {
            auto* box = qobject_cast<QInputDialog*>(d);
            QCOMPARE(box->windowTitle(), QString::fromUtf8("File password protected…"));
            QCOMPARE(box->textEchoMode(), QLineEdit::Password);
            box->setTextValue("s3cret");
            answer ? box->accept() : box->reject();
        });
        a.Expect("ResultBox", Accept());
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(ReadFile(out + "/locked.txt"), answer ? QByteArray("the secret text") : QByteArray("<missing>"));
        QCOMPARE(w.Pane()->LastExtractedCount(), answer ? 1 : 0);
        QVERIFY(!w->IsBusy());
    }

    void abortStopsALargeExtraction() {
        const QString src = work_.path() + "/big";
        QByteArray block(4 << 20, Qt::Uninitialized);
        auto* rng = QRandomGenerator::global();
        for (int i = 0; i < 40; ++i) {
            rng->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            WriteFile(src + QString("/blob%1.bin").arg(i, 2, 10, QChar('0')), block);
        }
        const QString zip = work_.path() + "/big.zip";
        QVERIFY(Zip(src, {"-q", "-r", "-1", zip, "."}));
        Window w;
        w.SelectInShellList(zip);
        QCOMPARE(w.Model()->rowCount(), 40);
        const QString out = Out("abort");
        // Abort from the menu as soon as the gauge moves.
        QTimer poll;
        bool aborted = false;
        connect(&poll, &QTimer::timeout, [&] {
            auto* gauge = w->findChild<QProgressBar*>("ProgressBar1");
            if (!aborted && w.Pane()->Running() && gauge->value() > 0) {
                QVERIFY(w->Action("Megszakts1")->isVisible());
                w->Action("Megszakts1")->trigger();
                aborted = true;
            }
        });
        poll.start(5);
        {
            Answerer a;
            a.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
            a.Expect("ResultBox", Accept());
            w.Pane()->mnuExtract1Click();
            poll.stop();
            QVERIFY(aborted);
            QCOMPARE(a.Pending(), 0);
        }
        QVERIFY2(w.Pane()->LastExtractedCount() < 40, qPrintable(QString::number(w.Pane()->LastExtractedCount())));
        QVERIFY(!w->IsBusy());
        QVERIFY(!w->Action("Megszakts1")->isVisible());
        QCOMPARE(w->Settings().Read("Busy", "x"), QString());
        QVERIFY(!w.Pane()->Errors().empty());
        QCOMPARE(w.Pane()->Errors().front().Code, 25443);
        // Still usable: another archive lists and extracts.
        w.SelectInShellList(zip_);
        QCOMPARE(w.Model()->rowCount(), 5);
        const QString again = Out("after-abort");
        Answerer b;
        b.Expect("frmExtract", Confirm(again, TfrmExtract::AllFiles));
        b.Expect("ResultBox", Accept());
        w.Pane()->mnuExtract1Click();
        QCOMPARE(QDir(again).entryList(QDir::Files).size(), 5);
        QCOMPARE(w.Pane()->LastExtractedCount(), 5);
    }

    void hostileNamesStayInsideTheTarget() {
        const QString zip = work_.path() + "/hostile.zip";
        const std::string bytes = MakeZip({{"../escape.txt", "out"},
                                           {"/abs/evil.txt", "abs"},
                                           {"line\nbreak.txt", "nl"},
                                           {"ok.txt", "fine"},
                                           {"bad.txt", "crc", 0x20, 20, 0, 0, 0x58A16B2A, true}});
        WriteFile(zip, QByteArray::fromStdString(bytes));
        Window w;
        w.SelectInShellList(zip);
        QCOMPARE(w.Model()->rowCount(), 5);
        const QString out = Out("hostile");
        Answerer a;
        a.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
        a.Expect("ResultBox", Accept());
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QVERIFY(!QFileInfo::exists(QFileInfo(out).absolutePath() + "/escape.txt"));
        QVERIFY(!QFileInfo::exists("/abs/evil.txt"));
        QCOMPARE(ReadFile(out + "/ok.txt"), QByteArray("fine"));
        // A file that fails its CRC is reported and not counted.
        bool crcReported = false;
        for (const auto& e : w.Pane()->Errors()) crcReported = crcReported || e.Code == 25151;
        QVERIFY(crcReported);
        QVERIFY(!w.Pane()->LastResultText().contains("5 file"));
        QVERIFY(!w->IsBusy());
    }

    // What a run came to is what the result box says: entries that failed
    // their checksum are counted failed and named, a cancelled run says so,
    // and either gets the warning icon.
    void resultBoxTellsFailuresAndCancel() {
        const QString zip = work_.path() + "/damaged.zip";
        WriteFile(zip, QByteArray::fromStdString(MakeZip({{"good.txt", "fine"},
                                                          {"bad.txt", "crc", 0x20, 20, 0, 0, 0x58A16B2A, true},
                                                          {"also.txt", "fine too"}})));
        Window w;
        w.SelectInShellList(zip);
        const QString out = Out("damaged");
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        {
            Answerer a;
            a.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
            a.Expect("ResultBox", [&](QWidget* d) {
                text = qobject_cast<QMessageBox*>(d)->text();
                icon = qobject_cast<QMessageBox*>(d)->icon();
                qobject_cast<QDialog*>(d)->accept();
            });
            w.Pane()->mnuExtract1Click();
            QCOMPARE(a.Pending(), 0);
        }
        QCOMPARE(w.Pane()->LastExtractedCount(), 2);
        QCOMPARE(w.Pane()->LastFailed().size(), 1);
        QVERIFY2(text.startsWith("Extracted: 2 file...") && text.contains("Failed: 1 file...") &&
                     text.contains("bad.txt: File fails CRC check"),
                 qPrintable(text));
        QCOMPARE(icon, QMessageBox::Warning);
        QVERIFY(w->findChild<QStatusBar*>("StatusBar1")->currentMessage().contains("Failed: 1"));

        // Cancelled at the first overwrite prompt: nothing extracted, said so.
        Answerer c;
        c.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
        c.Expect("frmOverwrite", [](QWidget* d) { Click(d, "btnCancel"); });
        c.Expect("ResultBox", [&](QWidget* d) {
            text = qobject_cast<QMessageBox*>(d)->text();
            icon = qobject_cast<QMessageBox*>(d)->icon();
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(c.Pending(), 0);
        QVERIFY(w.Pane()->LastCancelled());
        QVERIFY2(text.startsWith("Extracting aborted...") && text.contains("Extracted: 0 file..."), qPrintable(text));
        QCOMPARE(icon, QMessageBox::Warning);
    }

    // An entry the directory lists but whose data cannot be reached (its
    // local header is gone) fails in the result, though it never began.
    void unreachableEntryIsCountedFailed() {
        const QString zip = work_.path() + "/unreachable.zip";
        QByteArray bytes = QByteArray::fromStdString(MakeZip({{"first.txt", "one"}, {"second.txt", "two"}}));
        bytes[3] = '\x07';  // the first local header's signature
        WriteFile(zip, bytes);
        Window w;
        w.SelectInShellList(zip);
        QString text;
        {
            Answerer a;
            a.Expect("frmExtract", Confirm(Out("unreachable"), TfrmExtract::AllFiles));
            a.Expect("ResultBox", [&](QWidget* d) {
                text = qobject_cast<QMessageBox*>(d)->text();
                qobject_cast<QDialog*>(d)->accept();
            });
            w.Pane()->mnuExtract1Click();
            QCOMPARE(a.Pending(), 0);
        }
        QCOMPARE(w.Pane()->LastExtractedCount(), 1);
        QCOMPARE(w.Pane()->LastFailed().size(), 1);
        QVERIFY2(text.contains("Failed: 1 file...") && text.contains("first.txt"), qPrintable(text));
    }

    // The folder typed into the dialog's folder box is the target, Enter or
    // not; a new folder is made, a file or an empty text is refused.
    void typedTargetFolder_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("target");  // empty: refused, the dialog stays
        QTest::newRow("existing folder") << "@/typed-existing" << "@/typed-existing";
        QTest::newRow("new folder") << "@/typed-new/deeper" << "@/typed-new/deeper";
        QTest::newRow("relative to the folder shown") << "typed-relative" << "@/start/typed-relative";
        QTest::newRow("a file") << "@/start/file.txt" << "";
        QTest::newRow("nothing") << "" << "";
    }
    void typedTargetFolder() {
        QFETCH(QString, typed);
        QFETCH(QString, target);
        const QString base = work_.path() + "/typed";
        QDir().mkpath(base + "/start");
        QDir().mkpath(base + "/typed-existing");
        WriteFile(base + "/start/file.txt", "x");
        typed.replace("@", base);
        target.replace("@", base);
        Window w;
        auto* dlg = w.Pane()->ExtractDialog();
        dlg->Prepare({false, false, true}, base + "/start");
        auto* box = dlg->findChild<QComboBox*>("PTShellCombo1");
        box->lineEdit()->setText(typed);
        dlg->findChild<QPushButton*>("BitBtn1")->click();
        if (target.isEmpty()) {
            QCOMPARE(dlg->result(), 0);
            QCOMPARE(dlg->Folder(), base + "/start");
        } else {
            QCOMPARE(dlg->result(), int(QDialog::Accepted));
            QCOMPARE(dlg->Folder(), target);
            QVERIFY(QFileInfo(target).isDir());
        }
        dlg->setResult(0);
    }

    // The overwrite prompt shows the file on disk and, below it, the entry
    // as stored with its own size and date.
    void overwritePromptShowsBothFiles() {
        Window w;
        w.SelectInShellList(zip_);
        const QString out = Out("both");
        WriteFile(out + "/one.txt", "a much longer old text");
        QString existing, entry;
        Answerer a;
        a.Expect("frmExtract", Confirm(out, TfrmExtract::AllFiles));
        a.Expect("frmOverwrite", [&](QWidget* d) {
            existing = d->findChild<QLabel*>("lblExisting")->text();
            entry = d->findChild<QLabel*>("lblEntry")->text();
            Click(d, "btnNo");
        });
        a.Expect("ResultBox", Accept());
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QVERIFY2(existing.startsWith(out) && existing.contains("22 bytes"), qPrintable(existing));
        QVERIFY2(entry.startsWith("one.txt\n") && entry.contains("11 bytes"), qPrintable(entry));
    }

    // A wrong password is asked again with a word that it was wrong.
    void wrongPasswordIsSaid() {
        const QString src = work_.path() + "/secret2";
        WriteFile(src + "/locked.txt", "the secret text");
        const QString zip = work_.path() + "/secret2.zip";
        QVERIFY(Zip(src, {"-q", "-P", "s3cret", zip, "locked.txt"}));
        Window w;
        w.SelectInShellList(zip);
        QStringList labels;
        Answerer a;
        a.Expect("frmExtract", Confirm(Out("pw2"), TfrmExtract::AllFiles));
        for (const char* pw : {"wrong", "s3cret"})
            a.Expect("PasswordQuery", [&labels, pw](QWidget* d) {
                auto* box = qobject_cast<QInputDialog*>(d);
                labels << box->labelText();
                QVERIFY(box->minimumWidth() > box->fontMetrics().horizontalAdvance(box->windowTitle()));
                box->setTextValue(pw);
                box->accept();
            });
        a.Expect("ResultBox", Accept());
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(labels.size(), 2);
        QVERIFY(!labels[0].contains("Wrong password"));
        QVERIFY2(labels[1].startsWith("Wrong password"), qPrintable(labels[1]));
        QCOMPARE(w.Pane()->LastExtractedCount(), 1);
        // The refused password is not kept in the error rows.
        for (const auto& e : w.Pane()->Errors()) QVERIFY(!e.Extended.contains("wrong"));
    }

    void unsupportedTypeShowsItsMessage() {
        // An HA archive is recognised but no family extracts it.
        const QString ha = work_.path() + "/t.ha";
        WriteFile(ha, QByteArray("HA\x01\x00", 4) + QByteArray(60, '\0'));
        Window w;
        w.SelectInShellList(ha);
        QVERIFY(w.Pane()->IsListableArchive(ha));
        Answerer a;
        a.Expect("frmExtract", Confirm(Out("ha"), TfrmExtract::AllFiles));
        a.Expect("UnsupportedBox", [](QWidget* d) {
            QCOMPARE(qobject_cast<QMessageBox*>(d)->text(), QString("Extract not supported for this filetype."));
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->mnuExtract1Click();
        QCOMPARE(a.Pending(), 0);
        QCOMPARE(w->Settings().Read("Busy", "x"), QString());
        QVERIFY(!w->IsBusy());
    }

    void elapsedTimeReport_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<double>("speed");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("day hour min sec ms") << 90061.5 << 0.0 << 3
                                             << "Extracted: 3 file...\n\nElapsed time: 1 day 1 hour 1 min 1 sec 500 ms ";
        QTest::newRow("speed") << 2.0 << 1234567.9 << 1
                               << "Extracted: 1 file...\n\nElapsed time: 2 sec \nBytes/Sec: 1,234,567 bytes/sec";
        QTest::newRow("nothing extracted") << 5.0 << 10.0 << 0 << "Extracted: 0 file...";
        QTest::newRow("no time") << 0.0 << 0.0 << 2 << "Extracted: 2 file...";
    }
    void elapsedTimeReport() {
        QFETCH(double, seconds);
        QFETCH(double, speed);
        QFETCH(int, count);
        QFETCH(QString, text);
        QLocale::setDefault(QLocale::c());
        Window w;
        QCOMPARE(TArchivePane::ElapsedText(w->Lang(), seconds, speed, count), text);
    }
};

QTEST_MAIN(ExtractCommandTest)
#include "extract_command_test.moc"
