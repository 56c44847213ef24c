// Create and add through the real window: the add dialog's state per type,
// the new-name lookup, digit grouping, jobs saved in one language and
// reopened in the other, the replace prompt's answers, the password check,
// archives that other programs read exactly, and failures that leave the
// user's archive as it was.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileDialog>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QTreeWidget>

#include "engine/archivelock.h"
#include "engine/format_registry.h"
#include "pane_fixture.h"
#include "workspace/add_dialog.h"
#include "workspace/addjob.h"
#include "workspace/replace_dialog.h"

using namespace kvtest;
using kv::workspace::TfrmAddFiles;

namespace {

const QDateTime kSourceTime(QDate(2021, 3, 4), QTime(5, 6, 8));

QByteArray Noise(int n, quint32 seed) {
    QByteArray b(n, '\0');
    QRandomGenerator g(seed);
    for (int i = 0; i < n; ++i) b[i] = char(g.generate() & 0xFF);
    return b;
}

void SetTime(const QString& path, const QDateTime& t) {
    QFile f(path);
    f.open(QIODevice::ReadWrite);
    f.setFileTime(t, QFileDevice::FileModificationTime);
}

QString Sha1(const QByteArray& b) { return QCryptographicHash::hash(b, QCryptographicHash::Sha1).toHex(); }

// Python's zipfile: name -> [sha1 of the bytes, date_time] of every file.
const char* const kZipDump = R"(import sys, zipfile, json, hashlib
arc, pw = sys.argv[1], sys.argv[2]
out = {}
with zipfile.ZipFile(arc) as z:
    for i in z.infolist():
        if i.is_dir(): continue
        data = z.read(i, pwd=pw.encode() if pw else None)
        out[i.filename] = [hashlib.sha1(data).hexdigest(), list(i.date_time)]
print(json.dumps(out))
)";

Answerer::Action AcceptFile(const QString& path) {
    return [path](QWidget* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        // Typed into the name box, as a user may type a whole path.
        fd->findChild<QLineEdit*>("fileNameEdit")->setText(path);
        static_cast<QDialog*>(fd)->accept();
    };
}

Answerer::Action Accept() {
    return [](QWidget* d) { qobject_cast<QDialog*>(d)->accept(); };
}

Answerer::Action TypeText(const QString& text) {
    return [text](QWidget* d) {
        auto* box = qobject_cast<QInputDialog*>(d);
        box->setTextValue(text);
        box->accept();
    };
}

// Fills the add dialog, then OK.
Answerer::Action FillAdd(std::function<void(TfrmAddFiles*)> fill) {
    return [fill](QWidget* d) {
        auto* dlg = qobject_cast<TfrmAddFiles*>(d);
        fill(dlg);
        Click(dlg, "btnOK");
    };
}

void Choose(TfrmAddFiles* d, const char* combo, const QString& text) {
    auto* c = d->findChild<QComboBox*>(combo);
    c->setCurrentIndex(c->findText(text));
}

void Press(TfrmAddFiles* d, const QString& radio) { d->findChild<QRadioButton*>(radio)->click(); }

// Files of a folder (recursively, hidden ones too), for "nothing left behind".
QStringList FileNamesIn(const QString& folder) {
    QStringList l;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) l << QFileInfo(it.next()).fileName();
    l.sort();
    return l;
}

}  // namespace

class AddCommandTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir work_;
    QString src_;      // a.txt, sub/b.bin, sub/deeper/empty.txt
    QString dump_, raw_;
    QMap<QString, QByteArray> files_;  // path below src_ -> bytes

    QString Fresh(const QString& name) {
        static int n = 0;
        const QString d = work_.path() + QString("/t%1-").arg(++n) + name;
        QDir().mkpath(d);
        return d;
    }

    // Creates target through "Create a new archive...", the add dialog
    // filled by fill; extra answers go after the add dialog.
    void Create(Window& w, const QString& target, std::function<void(TfrmAddFiles*)> fill,
                const QList<QPair<QString, Answerer::Action>>& after = {}, bool exists = false) {
        Answerer a;
        a.Expect("NewArchiveDialog", AcceptFile(target));
        if (exists) a.Expect("OverwriteArchiveQuery", Answer(QMessageBox::Yes));
        a.Expect("frmAddFiles", FillAdd(fill));
        for (const auto& s : after) a.Expect(s.first, s.second);
        w.Pane()->mnuNew1Click();
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(a.Pending(), 0);
    }

    // Adds through "Add files to the archive..." to the archive shown.
    void Add(Window& w, std::function<void(TfrmAddFiles*)> fill, const QList<QPair<QString, Answerer::Action>>& after) {
        Answerer a;
        a.Expect("frmAddFiles", FillAdd(fill));
        for (const auto& s : after) a.Expect(s.first, s.second);
        w.Pane()->mnuAddFiles1Click();
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(a.Pending(), 0);
    }

    // unzip -t, 7z t, bsdtar -tf and Python's zipfile agree on names, bytes
    // and times.
    void Interop(const QString& archive, const QMap<QString, QByteArray>& expect, const QString& pw = {}) {
        QByteArray out;
        QStringList uz = {"-t", "-qq"};
        if (!pw.isEmpty()) uz << "-P" << pw;
        QVERIFY2(Run("unzip", uz << archive, &out), out.constData());
        if (Have("7z")) {
            QStringList sz = {"t", "-bd", "-y", "-p" + pw, archive};
            QVERIFY2(Run("7z", sz, &out), out.constData());
        }
        if (Have("bsdtar")) {
            QVERIFY2(Run("bsdtar", {"-tf", archive}, &out), out.constData());
            QStringList names = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
            names.sort();
            QStringList want = expect.keys();
            want.sort();
            QCOMPARE(names, want);
        }
        QVERIFY2(Run("python3", {dump_, archive, pw}, &out), out.constData());
        const QJsonObject got = QJsonDocument::fromJson(out).object();
        QCOMPARE(got.keys().size(), expect.size());
        const QJsonArray when = {kSourceTime.date().year(), kSourceTime.date().month(), kSourceTime.date().day(),
                                 kSourceTime.time().hour(), kSourceTime.time().minute(), kSourceTime.time().second()};
        for (auto it = expect.begin(); it != expect.end(); ++it) {
            QVERIFY2(got.contains(it.key()), qPrintable(it.key()));
            const QJsonArray e = got.value(it.key()).toArray();
            QCOMPARE(e.at(0).toString(), Sha1(it.value()));
            QCOMPARE(e.at(1).toArray(), when);
        }
    }

    QJsonObject RawRecords(const QString& archive) {
        QByteArray out;
        if (!Run("python3", {raw_, archive}, &out)) return {};
        return QJsonDocument::fromJson(out).object();
    }

    void Open(Window& w, const QString& archive) {
        w.SelectInShellList(archive);
        QTRY_VERIFY(w.Enabled("mnuAddFiles1"));
    }

private slots:
    void initTestCase() {
        if (!Have("unzip") || !Have("python3")) QSKIP("unzip and python3 are needed");
        src_ = work_.path() + "/src";
        files_ = {{"a.txt", "alpha text\n"}, {"sub/b.bin", Noise(70000, 7)}, {"sub/deeper/empty.txt", ""}};
        for (auto it = files_.begin(); it != files_.end(); ++it) {
            WriteFile(src_ + "/" + it.key(), it.value());
            SetTime(src_ + "/" + it.key(), kSourceTime);
        }
        dump_ = work_.path() + "/zipdump.py";
        WriteFile(dump_, kZipDump);
        raw_ = work_.path() + "/zipraw.py";
        WriteFile(raw_, kZipRaw);
    }

    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    // ------------------------------------------------------------ the dialog

    void digitGrouping_data() {
        QTest::addColumn<QString>("digits");
        QTest::addColumn<QString>("shown");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("one") << "7" << "7";
        QTest::newRow("three") << "123" << "123";
        QTest::newRow("four") << "1234" << "1 234";
        QTest::newRow("six") << "123456" << "123 456";
        QTest::newRow("seven") << "1234567" << "1 234 567";
        QTest::newRow("ten") << "1000000000" << "1 000 000 000";
    }
    void digitGrouping() {
        QFETCH(QString, digits);
        QFETCH(QString, shown);
        QCOMPARE(TfrmAddFiles::SzamKiir(digits), shown);
    }

    void newNameChoosesType_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("tag");
        QTest::newRow("zip") << "/x/new.zip" << int(TfrmAddFiles::tagZip);
        QTest::newRow("tgz is not looked up") << "/x/new.tgz" << int(TfrmAddFiles::tagZip);
        QTest::newRow("tar.gz") << "/x/new.tar.gz" << int(TfrmAddFiles::tagGZip);
        QTest::newRow("upper LZH") << "/x/NEW.LZH" << int(TfrmAddFiles::tagLha);
        QTest::newRow("lha") << "/x/new.lha" << int(TfrmAddFiles::tagLha);
        QTest::newRow("cab") << "/x/new.cab" << int(TfrmAddFiles::tagCab);
        QTest::newRow("jar") << "/x/new.jar" << int(TfrmAddFiles::tagJar);
        QTest::newRow("tar") << "/x/new.tar" << int(TfrmAddFiles::tagTar);
        QTest::newRow("bh") << "/x/new.bh" << int(TfrmAddFiles::tagBh);
        QTest::newRow("zoo") << "/x/new.zoo" << int(TfrmAddFiles::tagZoo);
        QTest::newRow("no extension") << "/x/new" << int(TfrmAddFiles::tagZip);
        QTest::newRow("part of an extension") << "/x/new.c" << int(TfrmAddFiles::tagZip);
        QTest::newRow("dotted folder") << "/x/y.cab/new" << int(TfrmAddFiles::tagZip);
    }
    void newNameChoosesType() {
        QFETCH(QString, name);
        QFETCH(int, tag);
        QCOMPARE(TfrmAddFiles::TypeTagForName(name), tag);
    }

    // Each type button of a new archive, as the user sees the dialog after
    // choosing it.
    void dialogStatePerType_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QStringList>("methods");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("deflateGroup");
        QTest::addColumn<bool>("excludeGroup");
        QTest::addColumn<bool>("switchGroup");
        QTest::addColumn<bool>("headers");
        QTest::addColumn<bool>("subfolders");
        QTest::addColumn<QString>("folderNaming");
        QTest::addColumn<bool>("folderNamingEnabled");
        QTest::addColumn<bool>("split");
        QTest::addColumn<bool>("password");
        const QStringList zip = {"Store", "Deflate"};
        QTest::newRow("zip") << "rbZip" << true << zip << "Deflate" << true << true << true << true << true << "Full"
                             << true << true << true;
        QTest::newRow("jar") << "rbJar" << true << zip << "Deflate" << true << true << true << true << true << "Full"
                             << true << false << true;
        QTest::newRow("lha") << "rbLha" << true << QStringList{"Store", "Frozen5", "Frozen6"} << "Frozen5" << false
                             << false << true << false << true << "Full" << true << false << false;
        QTest::newRow("tar") << "rbTar" << true << QStringList{"Tarred"} << "Tarred" << false << false << true
                             << false << true << "Full" << true << false << false;
        QTest::newRow("gzip") << "rbGZip" << true << QStringList{"GzipTar"} << "GzipTar" << true << true << true
                              << false << false << "None" << false << false << false;
        QTest::newRow("cab") << "rbCab" << true << QStringList{"Store", "MsZip"} << "MsZip" << true << false << false
                             << false << true << "Full" << true << false << false;
        // Lit only once its family's writer is in the registry; its methods
        // are then the family's (not checked here).
        QTest::newRow("bh") << "rbBh" << kv::FormatCan(kv::atBh, kv::fcWrite) << QStringList{"*"} << "*" << false
                            << true << true << false << true << "Full" << true << false
                            << kv::FormatCan(kv::atBh, kv::fcWrite | kv::fcEncrypt);
    }
    void dialogStatePerType() {
        QFETCH(QString, button);
        QFETCH(bool, enabled);
        QFETCH(QStringList, methods);
        QFETCH(QString, method);
        QFETCH(bool, deflateGroup);
        QFETCH(bool, excludeGroup);
        QFETCH(bool, switchGroup);
        QFETCH(bool, headers);
        QFETCH(bool, subfolders);
        QFETCH(QString, folderNaming);
        QFETCH(bool, folderNamingEnabled);
        QFETCH(bool, split);
        QFETCH(bool, password);
        Window w;
        TfrmAddFiles* d = w.Pane()->AddDialog();
        d->PrepareCreate(work_.path() + "/state.zip");
        d->FormActivate();
        auto* rb = d->findChild<QRadioButton*>(button);
        QVERIFY(rb);
        QCOMPARE(rb->isEnabled(), enabled);
        if (!enabled) return;
        // Ticked boxes a type cannot honour are cleared by the choice.
        d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
        d->findChild<QCheckBox*>("ckbEncryptHeaders")->setChecked(true);
        d->findChild<QCheckBox*>("ckbArchiveEx")->setChecked(true);
        rb->click();
        auto* m = d->findChild<QComboBox*>("ComboBox1");
        QStringList shown;
        for (int i = 0; i < m->count(); ++i) shown << m->itemText(i);
        if (methods != QStringList{"*"}) {
            QCOMPARE(shown, methods);
            QCOMPARE(m->currentText(), method);
            QCOMPARE(d->findChild<QGroupBox*>("rgDeflateType")->isEnabled(), deflateGroup);
        }
        QCOMPARE(d->findChild<QGroupBox*>("GroupBox1")->isEnabled(), excludeGroup);
        QCOMPARE(d->findChild<QCheckBox*>("ckbArchiveEx")->isChecked(), false);
        QCOMPARE(d->findChild<QGroupBox*>("rgSwitch")->isEnabled(), switchGroup);
        QCOMPARE(d->findChild<QCheckBox*>("ckbEncryptHeaders")->isEnabled(), headers);
        if (!headers) QCOMPARE(d->findChild<QCheckBox*>("ckbEncryptHeaders")->isChecked(), false);
        QCOMPARE(d->findChild<QCheckBox*>("ckbRecurseDirs")->isEnabled(), subfolders);
        if (!subfolders) QCOMPARE(d->findChild<QCheckBox*>("ckbRecurseDirs")->isChecked(), false);
        QCOMPARE(d->findChild<QComboBox*>("ComboBox2")->currentText(), folderNaming);
        QCOMPARE(d->findChild<QComboBox*>("ComboBox2")->isEnabled(), folderNamingEnabled);
        QCOMPARE(d->findChild<QComboBox*>("ComboBox4")->isEnabled(), split);
        QCOMPARE(d->findChild<QComboBox*>("ComboBox4")->count(), 14);
        QCOMPARE(d->findChild<QPushButton*>("btnPassword")->isEnabled(), password);
        if (method == "Store" || methods.contains("Store")) {
            Choose(d, "ComboBox1", "Store");
            QVERIFY(!d->findChild<QGroupBox*>("rgDeflateType")->isEnabled());
        }
        // Nothing to pack: neither OK nor "Save as...".
        QVERIFY(!d->findChild<QPushButton*>("btnOK")->isEnabled());
        QVERIFY(!d->findChild<QPushButton*>("BitBtn2")->isEnabled());
    }

    void addingFixesTheTypeAndNamesEveryControl() {
        if (!HaveZip()) QSKIP("zip is not installed");
        const QString dir = Fresh("fixed");
        const QString arc = dir + "/made.zip";
        QVERIFY(Zip(src_, {"-q", "-r", arc, "a.txt"}));
        Window w;
        Open(w, arc);
        TfrmAddFiles* d = w.Pane()->AddDialog();
        d->PrepareAdd(arc, kv::atZip);
        d->FormActivate();
        for (QRadioButton* rb : d->findChild<QGroupBox*>("GroupBox4")->findChildren<QRadioButton*>())
            QCOMPARE(rb->isEnabled(), rb->objectName() == "rbZip");
        QVERIFY(d->findChild<QRadioButton*>("rbZip")->isChecked());
        QCOMPARE(d->findChild<QPushButton*>("btnOK")->toolTip(), arc);
        // Screen readers: every control has a name, in either edition. The
        // dialog fits an 800x600 screen and no button cuts its caption.
        for (int lang : {1, 0}) {
            w->SetLanguage(lang);
            d->FormActivate();
            d->show();
            QVERIFY2(d->minimumSizeHint().width() <= 800 && d->minimumSizeHint().height() <= 570,
                     qPrintable(QString("%1x%2").arg(d->minimumSizeHint().width()).arg(d->minimumSizeHint().height())));
            d->resize(d->minimumSizeHint());
            QCoreApplication::processEvents();
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (b->isVisibleTo(d)) QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->text()));
            for (QWidget* c : d->findChildren<QWidget*>()) {
                if (!c->isVisibleTo(d)) continue;
                if (!qobject_cast<QAbstractButton*>(c) && !qobject_cast<QComboBox*>(c) &&
                    !qobject_cast<QLineEdit*>(c) && !qobject_cast<QAbstractItemView*>(c))
                    continue;
                QAccessibleInterface* ai = QAccessible::queryAccessibleInterface(c);
                QVERIFY(ai);
                QVERIFY2(!ai->text(QAccessible::Name).isEmpty(), qPrintable(c->objectName()));
            }
            d->hide();
        }
    }

    void rowsCountWhatTheFiltersTake() {
        Window w;
        TfrmAddFiles* d = w.Pane()->AddDialog();
        d->PrepareCreate(work_.path() + "/count.zip");
        d->FormActivate();
        const QString dir = Fresh("count");
        WriteFile(dir + "/one.txt", "1234");
        WriteFile(dir + "/.hidden", "12");
        WriteFile(dir + "/f/two.txt", "123456");
        WriteFile(dir + "/.h/three.txt", "1");
        d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
        d->AddRow(dir + "/*.*");
        // Folders walked, files, bytes: hidden files come with the archive
        // attribute every file has, hidden folders only with "Hidden".
        QCOMPARE(d->RowCounts(dir + "/*.*"), (QStringList{"1", "3", "12"}));
        d->findChild<QCheckBox*>("ckbHidden")->click();
        QCOMPARE(d->RowCounts(dir + "/*.*"), (QStringList{"2", "4", "13"}));
        d->findChild<QCheckBox*>("ckbHidden")->click();
        d->findChild<QCheckBox*>("ckbHiddenEx")->click();
        QCOMPARE(d->RowCounts(dir + "/*.*"), (QStringList{"1", "2", "10"}));
        d->findChild<QCheckBox*>("ckbHiddenEx")->click();
        // Without subfolders only the folder itself.
        d->findChild<QCheckBox*>("ckbRecurseDirs")->click();
        QCOMPARE(d->RowCounts(dir + "/*.*"), (QStringList{"0", "2", "6"}));
        // The same row again replaces it; OK and Save as follow the rows.
        d->AddRow(dir + "/*.*");
        QCOMPARE(d->IncludeRows(), QStringList{dir + "/*.*"});
        QVERIFY(d->findChild<QPushButton*>("btnOK")->isEnabled());
        QVERIFY(d->findChild<QPushButton*>("BitBtn2")->isEnabled());
    }

    void passwordMismatchAndMatch() {
        Window w;
        TfrmAddFiles* d = w.Pane()->AddDialog();
        d->PrepareCreate(work_.path() + "/pw.zip");
        d->FormActivate();
        auto* btn = d->findChild<QPushButton*>("btnPassword");
        {
            Answerer a;
            a.Expect("PasswordQuery1", TypeText("Secret"));
            a.Expect("PasswordQuery2", TypeText("secret"));
            a.Expect("PasswordMismatchBox", Accept());
            d->btnPasswordClick();
            QCOMPARE(a.Unexpected(), QStringList());
            QCOMPARE(a.Pending(), 0);
        }
        QVERIFY(!d->HasPassword());
        QCOMPARE(btn->text(), QString("Password"));
        QVERIFY(!d->findChild<QGroupBox*>("RadioGroup1")->isEnabled());
        {
            // An empty answer is asked again; equal answers protect.
            Answerer a;
            a.Expect("PasswordQuery1", TypeText(""));
            a.Expect("PasswordQuery1", TypeText("Secret"));
            a.Expect("PasswordQuery2", TypeText("Secret"));
            d->btnPasswordClick();
            QCOMPARE(a.Unexpected(), QStringList());
            QCOMPARE(a.Pending(), 0);
        }
        QVERIFY(d->HasPassword());
        QCOMPARE(btn->text(), QString("PROTECTED"));
        QVERIFY(d->findChild<QGroupBox*>("RadioGroup1")->isEnabled());
        QVERIFY(d->findChild<QRadioButton*>("RadioGroup1_0")->isChecked());
        for (const char* aes : {"RadioGroup1_1", "RadioGroup1_2", "RadioGroup1_3"})
            QVERIFY2(d->findChild<QRadioButton*>(aes)->isEnabled(), aes);
        // A second click takes the password away.
        d->btnPasswordClick();
        QVERIFY(!d->HasPassword());
    }

    // ------------------------------------------------------------ jobs

    void jobSavedInOneLanguageOpensInTheOther_data() {
        QTest::addColumn<int>("saveIn");
        QTest::addColumn<int>("openIn");
        QTest::newRow("english to hungarian") << 1 << 0;
        QTest::newRow("hungarian to english") << 0 << 1;
    }
    void jobSavedInOneLanguageOpensInTheOther() {
        QFETCH(int, saveIn);
        QFETCH(int, openIn);
        const QString dir = Fresh("job");
        WriteFile(dir + "/data/keep.txt", "k");
        WriteFile(dir + "/data/gone.txt", "g");
        Window w;
        w->SetLanguage(saveIn);
        TfrmAddFiles* d = w.Pane()->AddDialog();
        d->PrepareCreate(dir + "/out.zip");
        d->FormActivate();
        d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
        Choose(d, "ComboBox2", "RelativeStoreStart");
        d->findChild<QComboBox*>("ComboBox3")->setCurrentIndex(2);  // max file date
        d->AddRow(dir + "/data/keep.txt");
        d->AddRow(dir + "/data/gone.txt");
        d->AddRow(dir + "/nowhere/*.*");
        d->AddRow(dir + "/data/*.*");
        Press(d, "rgEditList_Exclude");
        d->AddRow(dir + "/data/*.o");
        Press(d, "rgEditList_Add");
        const QString job = dir + "/task.kvf";
        WriteFile(job, "earlier job\r\n");
        {
            Answerer a;
            a.Expect("TaskSavedBox", Accept());
            QVERIFY(d->SaveJob(job));
            QCOMPARE(a.Unexpected(), QStringList());
        }
        // The earlier file stays beside it as task.bak; lines end in CR LF.
        QCOMPARE(ReadFile(dir + "/task.bak"), QByteArray("earlier job\r\n"));
        const QByteArray saved = ReadFile(job);
        QVERIFY(saved.startsWith("Archive file...\r\n" + (dir + "/out.zip").toUtf8() + "\r\nDirectory...\r\n"
                                 "RelativeStoreStart\r\nSubDirectory...\r\nTrue\r\nDate...\r\n"));
        QVERIFY(saved.contains("Files exlcude...\r\n" + (dir + "/data/*.o").toUtf8() + "\r\n"));

        // Reopened in the other language, with rows that are gone left out.
        QFile::remove(dir + "/data/gone.txt");
        w->SetLanguage(openIn);
        d->ClearRows();
        d->FormActivate();
        Choose(d, "ComboBox2", "None");
        d->findChild<QComboBox*>("ComboBox3")->setCurrentIndex(0);
        d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(false);
        QCOMPARE(d->KvfOlvas(job), dir + "/out.zip");
        QCOMPARE(d->findChild<QComboBox*>("ComboBox2")->currentText(), QString("RelativeStoreStart"));
        QCOMPARE(d->findChild<QComboBox*>("ComboBox3")->currentIndex(), 2);
        QVERIFY(d->findChild<QCheckBox*>("ckbRecurseDirs")->isChecked());
        QStringList rows = d->IncludeRows();
        rows.sort();
        QCOMPARE(rows, (QStringList{dir + "/data/*.*", dir + "/data/keep.txt"}));
        QCOMPARE(d->ExcludeRows(), QStringList{dir + "/data/*.o"});
    }

    void badJobsLoadWithoutTheBadParts() {
        const QString dir = Fresh("badjob");
        WriteFile(dir + "/here.txt", "h");
        Window w;
        TfrmAddFiles* d = w.Pane()->AddDialog();
        d->PrepareCreate(dir + "/x.zip");
        d->FormActivate();
        d->AddRow(dir + "/here.txt");
        // An empty file and one without markers change nothing.
        WriteFile(dir + "/empty.kvf", "");
        QCOMPARE(d->KvfOlvas(dir + "/empty.kvf"), QString());
        WriteFile(dir + "/text.kvf", "just some text\nand more\n");
        QCOMPARE(d->KvfOlvas(dir + "/text.kvf"), QString());
        QCOMPARE(d->IncludeRows(), QStringList{dir + "/here.txt"});
        // LF endings, unknown texts, a missing file and a mask of a missing
        // folder: the known parts load, the rest falls back.
        WriteFile(dir + "/odd.kvf", ("Files add...\n" + dir + "/missing.txt\n" + dir + "/no/*.*\n" + dir +
                                     "/here.txt\nDirectory...\nSideways\nDate...\nsome day\nArchive file...\n" + dir +
                                     "/y.zip\n")
                                        .toUtf8());
        QCOMPARE(d->KvfOlvas(dir + "/odd.kvf"), dir + "/y.zip");
        QCOMPARE(d->IncludeRows(), QStringList{dir + "/here.txt"});
        QCOMPARE(d->findChild<QComboBox*>("ComboBox2")->currentIndex(), 0);
        QCOMPARE(d->findChild<QComboBox*>("ComboBox3")->currentIndex(), 0);
    }

    void jobFromTheCommandLineAndKvarc() {
        const QString dir = Fresh("kvarcjob");
        WriteFile(dir + "/in/one.txt", "one");
        WriteFile(dir + "/in/two.o", "two");
        SetTime(dir + "/in/one.txt", kSourceTime);
        const QString arc = dir + "/out.zip";
        // As the window saves it, in Hungarian.
        WriteFile(dir + "/job.kvf", ("Archive file...\r\n" + arc + "\r\nDirectory...\r\nRelative\r\nSubDirectory...\r\n"
                                     "True\r\nDate...\r\nFájl dátuma\r\nFiles add...\r\n" + dir + "/in/*.*\r\n" + dir +
                                     "/vanished.txt\r\nFiles exlcude...\r\n*.o\r\n")
                                        .toUtf8());
        const QString kvarc = QString(KV_DATA_DIR) + "/kvarc";
        if (!QFileInfo::exists(kvarc)) QSKIP("kvarc is not built");
        QByteArray out;
        QVERIFY2(Run(kvarc, {"a", "--job", dir + "/job.kvf"}, &out), out.constData());
        QVERIFY2(out.contains("vanished.txt: not found, left out"), out.constData());
        Interop(arc, {{"one.txt", "one"}});
        // Operands beside --job are a wrong command line.
        QVERIFY(!Run(kvarc, {"a", "--job", dir + "/job.kvf", arc}, &out));

        // Named on the command line of the window: loaded, and the box names
        // the archive.
        Window w;
        Answerer a;
        QString shown;
        a.Expect("JobOpenedBox", [&shown](QWidget* d) {
            shown = qobject_cast<QMessageBox*>(d)->text();
            qobject_cast<QDialog*>(d)->accept();
        });
        w.Pane()->KvfOpen(dir + "/job.kvf");
        QCOMPARE(shown, arc);
        QCOMPARE(w.Pane()->AddDialog()->IncludeRows(), QStringList{dir + "/in/*.*"});
    }

    // ------------------------------------------------------------ interop

    void createdAndExtendedArchivesReadEverywhere_data() {
        QTest::addColumn<QString>("naming");
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("deflate");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("split");
        QTest::newRow("None") << "None" << "Deflate" << 2 << "" << 0;
        QTest::newRow("Full, super fast") << "Full" << "Deflate" << 0 << "" << 0;
        QTest::newRow("FullNoDrv, fast") << "FullNoDrv" << "Deflate" << 1 << "" << 0;
        QTest::newRow("FullNoRoot, extra") << "FullNoRoot" << "Deflate" << 3 << "" << 0;
        QTest::newRow("Relative") << "Relative" << "Deflate" << 2 << "" << 0;
        QTest::newRow("RelativeStoreStart") << "RelativeStoreStart" << "Deflate" << 2 << "" << 0;
        QTest::newRow("Explorer") << "Explorer" << "Deflate" << 2 << "" << 0;
        QTest::newRow("stored") << "Relative" << "Store" << 2 << "" << 0;
        QTest::newRow("password") << "Relative" << "Deflate" << 2 << "pass word" << 0;
        QTest::newRow("split 1 MB") << "Relative" << "Store" << 2 << "" << 1;
    }
    void createdAndExtendedArchivesReadEverywhere() {
        QFETCH(QString, naming);
        QFETCH(QString, method);
        QFETCH(int, deflate);
        QFETCH(QString, password);
        QFETCH(int, split);
        const QString dir = Fresh("interop");
        const QString arc = dir + "/made.zip";
        QMap<QString, QByteArray> sources = files_;
        if (split) {
            sources.insert("big.bin", Noise(2600000, 11));
            WriteFile(src_ + "/../bigsrc/big.bin", sources.value("big.bin"));
            SetTime(src_ + "/../bigsrc/big.bin", kSourceTime);
        }
        const QString srcAbs = QDir(src_).absolutePath();
        auto stored = [&](const QString& rel) -> QString {
            if (naming == "None") return QFileInfo(rel).fileName();
            if (naming.startsWith("Full")) return srcAbs.mid(1) + "/" + rel;
            if (naming == "RelativeStoreStart") return "src/" + rel;
            return rel;
        };
        QMap<QString, QByteArray> expect;
        for (auto it = files_.begin(); it != files_.end(); ++it) expect.insert(stored(it.key()), it.value());
        Window w;
        QList<QPair<QString, Answerer::Action>> after;
        if (!password.isEmpty()) {
            after << qMakePair(QString("PasswordQuery1"), TypeText(password));
            after << qMakePair(QString("PasswordQuery2"), TypeText(password));
        }
        after << qMakePair(QString("ResultBox"), Accept());
        Create(w, arc, [&](TfrmAddFiles* d) {
            Press(d, "rbZip");
            d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
            d->AddRow(src_ + "/*.*");
            Choose(d, "ComboBox2", naming);
            Choose(d, "ComboBox1", method);
            if (method == "Deflate") Press(d, QString("rgDeflateType_%1").arg(deflate));
            if (split) {
                d->AddRow(QDir(src_ + "/../bigsrc").absolutePath() + "/big.bin");
                d->findChild<QComboBox*>("ComboBox4")->setCurrentIndex(split);
            }
            if (!password.isEmpty()) d->btnPasswordClick();
        }, after);
        QCOMPARE(w.Pane()->LastPackFailed(), QStringList());
        QCOMPARE(w.Pane()->LastPackedCount(), int(split ? 4 : 3));
        if (split) {
            QVERIFY(QFileInfo::exists(dir + "/made.z01"));
            QVERIFY(QFileInfo::exists(dir + "/made.z02"));
            // zip joins the set; what it joins reads everywhere.
            QByteArray out;
            QVERIFY2(Run("zip", {"-q", "-s", "0", arc, "--out", dir + "/joined.zip"}, &out), out.constData());
            expect.insert("big.bin", sources.value("big.bin"));
            Interop(dir + "/joined.zip", expect);
            return;
        }
        Interop(arc, expect, password);
        // The new archive is listed in the pane.
        QCOMPARE(w.Model()->rowCount() > 0 || w.Tree()->topLevelItemCount() > 0, true);

        // Extended from the window with one more file.
        const QString more = dir + "/more";
        WriteFile(more + "/c.txt", "see");
        SetTime(more + "/c.txt", kSourceTime);
        Open(w, arc);
        QList<QPair<QString, Answerer::Action>> addAfter;
        if (!password.isEmpty()) {
            addAfter << qMakePair(QString("PasswordQuery1"), TypeText(password));
            addAfter << qMakePair(QString("PasswordQuery2"), TypeText(password));
        }
        addAfter << qMakePair(QString("ResultBox"), Accept());
        Add(w, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(more + "/c.txt");
            Choose(d, "ComboBox2", naming == "None" ? "None" : "Relative");
            if (!password.isEmpty()) d->btnPasswordClick();
        }, addAfter);
        QCOMPARE(w.Pane()->LastPackedCount(), 1);
        expect.insert("c.txt", "see");
        Interop(arc, expect, password);
        QVERIFY(w.Names().contains("c.txt"));
    }

    // Every kind the registry writes today, created from the window and
    // read back by the Debian program of that kind.
    void everyWritableKindIsCreated_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");  // the archive is appended
        QTest::newRow("jar") << "rbJar" << "k.jar" << "unzip" << QStringList{"-t", "-qq"};
        QTest::newRow("lha") << "rbLha" << "k.lzh" << "lhasa" << QStringList{"t"};
        QTest::newRow("tar") << "rbTar" << "k.tar" << "tar" << QStringList{"-tf"};
        QTest::newRow("tar inside gzip") << "rbGZip" << "k.tar.gz" << "tar" << QStringList{"-tzf"};
        QTest::newRow("cab") << "rbCab" << "k.cab" << "cabextract" << QStringList{"-t"};
    }
    void everyWritableKindIsCreated() {
        QFETCH(QString, button);
        QFETCH(QString, name);
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        if (!Have(qPrintable(program))) QSKIP("the reading program is not installed");
        const QString dir = Fresh("kinds");
        const QString arc = dir + "/" + name;
        Window w;
        Create(w, arc, [&](TfrmAddFiles* d) {
            QVERIFY(d->findChild<QRadioButton*>(button)->isChecked());
            d->ClearRows();
            d->AddRow(src_ + "/a.txt");
            d->AddRow(src_ + "/sub/b.bin");
        }, button == "rbGZip" ? QList<QPair<QString, Answerer::Action>>{}  // GZIP: no count to show
                              : QList<QPair<QString, Answerer::Action>>{{"ResultBox", Accept()}});
        QCOMPARE(w.Pane()->LastPackFailed(), QStringList());
        QCOMPARE(w.Pane()->LastPackedCount(), 2);
        QByteArray out;
        QVERIFY2(Run(program, args << arc, &out), out.constData());
        for (const char* f : {"a.txt", "b.bin"}) QVERIFY2(out.contains(f) || program == "unzip", out.constData());
        QVERIFY(w.Names().join(' ').contains("a.txt"));
    }

    // A split set made over an old split set of the same name: the old set
    // goes to the trash whole, the new volumes take the name.
    void splitSetOverAnOldSet() {
        const QString dir = Fresh("resplit");
        const QString arc = dir + "/set.zip";
        WriteFile(dir + "/in/big1.bin", Noise(2300000, 21));
        WriteFile(dir + "/in2/big2.bin", Noise(1200000, 22));
        SetTime(dir + "/in/big1.bin", kSourceTime);
        SetTime(dir + "/in2/big2.bin", kSourceTime);
        Window w;
        auto make = [&](const QString& file, bool exists) {
            Create(w, arc, [&](TfrmAddFiles* d) {
                d->ClearRows();
                d->AddRow(file);
                Choose(d, "ComboBox1", "Store");
                Choose(d, "ComboBox2", "None");
                d->findChild<QComboBox*>("ComboBox4")->setCurrentIndex(1);  // 1 MB
            }, {{"ResultBox", Accept()}}, exists);
        };
        make(dir + "/in/big1.bin", false);
        QCOMPARE(FileNamesIn(dir), (QStringList{"big1.bin", "big2.bin", "set.z01", "set.z02", "set.zip"}));
        make(dir + "/in2/big2.bin", true);
        // 1.2 MB stored: one volume and the last part.
        QCOMPARE(FileNamesIn(dir), (QStringList{"big1.bin", "big2.bin", "set.z01", "set.zip"}));
        QByteArray out;
        QVERIFY2(Run("zip", {"-q", "-s", "0", arc, "--out", dir + "/joined.zip"}, &out), out.constData());
        Interop(dir + "/joined.zip", {{"big2.bin", Noise(1200000, 22)}});
        const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files/";
        for (const char* f : {"set.zip", "set.z01", "set.z02"}) QVERIFY2(QFileInfo::exists(trash + f), f);
    }

    void refreshAndMove() {
        const QString dir = Fresh("switch");
        const QString from = dir + "/from";
        WriteFile(from + "/keep.txt", "old keep");
        WriteFile(from + "/change.txt", "old change");
        for (const char* f : {"keep.txt", "change.txt"}) SetTime(from + "/" + f, kSourceTime.addDays(-1));
        const QString arc = dir + "/sw.zip";
        Window w;
        Create(w, arc, [&](TfrmAddFiles* d) {
            d->AddRow(from + "/*.*");
            Choose(d, "ComboBox2", "Relative");
        }, {{"ResultBox", Accept()}});
        // Refresh: only the newer file is taken, a new name is not added.
        WriteFile(from + "/change.txt", "new change");
        SetTime(from + "/change.txt", kSourceTime);
        WriteFile(from + "/new.txt", "new");
        Open(w, arc);
        Add(w, [&](TfrmAddFiles* d) {
            Press(d, "rgSwitch_1");
            Choose(d, "ComboBox2", "Relative");
        }, {{"ResultBox", Accept()}});
        QCOMPARE(w.Pane()->LastPackedCount(), 1);
        QByteArray out;
        QVERIFY(Run("python3", {dump_, arc, ""}, &out));
        QJsonObject got = QJsonDocument::fromJson(out).object();
        QCOMPARE(got.keys(), (QStringList{"change.txt", "keep.txt"}));
        QCOMPARE(got.value("change.txt").toArray().at(0).toString(), Sha1("new change"));
        QCOMPARE(got.value("keep.txt").toArray().at(0).toString(), Sha1("old keep"));
        // Move: stored files leave the disk.
        const QString moving = dir + "/moving";
        WriteFile(moving + "/m1.txt", "m1");
        WriteFile(moving + "/m2.txt", "m2");
        Open(w, arc);
        Add(w, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(moving + "/*.*");
            Press(d, "rgSwitch_2");
            Choose(d, "ComboBox2", "Relative");
        }, {{"ResultBox", Accept()}});
        QCOMPARE(w.Pane()->LastPackedCount(), 2);
        QVERIFY(!QFileInfo::exists(moving + "/m1.txt"));
        QVERIFY(!QFileInfo::exists(moving + "/m2.txt"));
        QVERIFY(Run("unzip", {"-t", "-qq", arc}, &out));
        QVERIFY(Run("python3", {dump_, arc, ""}, &out));
        got = QJsonDocument::fromJson(out).object();
        QCOMPARE(got.keys(), (QStringList{"change.txt", "keep.txt", "m1.txt", "m2.txt"}));
    }

    // Entries of archives other programs made are copied, not rewritten.
    void othersEntriesStayByteIdentical() {
        if (!HaveZip()) QSKIP("zip is not installed");
        const QString dir = Fresh("others");
        QStringList archives;
        QVERIFY(Zip(src_, {"-q", "-r", dir + "/byzip.zip", "."}));
        archives << dir + "/byzip.zip";
        if (Have("7z")) {
            QByteArray out;
            QVERIFY2(Run("7z", {"a", "-tzip", "-bd", dir + "/by7z.zip", src_ + "/*"}, &out), out.constData());
            archives << dir + "/by7z.zip";
        }
        const QString fixtures = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/../../../shared/fixtures/zip";
        for (const char* f : {"Zip.implode.zip", "Zip.shrink.zip", "Zip.reduce1.zip", "Zip.reduce2.zip",
                              "Zip.reduce3.zip", "Zip.reduce4.zip", "Zip.deflate.WinzipAES.zip"}) {
            if (!QFileInfo::exists(fixtures + "/" + f)) continue;
            QFile::copy(fixtures + "/" + f, dir + "/" + f);
            QFile(dir + "/" + f).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            archives << dir + "/" + f;
        }
        WriteFile(dir + "/new/added.txt", "added later");
        Window w;
        for (const QString& arc : archives) {
            const QJsonObject before = RawRecords(arc);
            QVERIFY2(!before.isEmpty(), qPrintable(arc));
            Open(w, arc);
            Add(w, [&](TfrmAddFiles* d) {
                d->ClearRows();
                d->AddRow(dir + "/new/added.txt");
                Choose(d, "ComboBox2", "None");
            }, {{"ResultBox", Accept()}});
            QCOMPARE(w.Pane()->LastPackedCount(), 1);
            const QJsonObject after = RawRecords(arc);
            for (const QString& k : before.keys()) QCOMPARE(after.value(k).toString(), before.value(k).toString());
            QVERIFY2(after.contains("added.txt"), qPrintable(arc));
            QByteArray out;
            QVERIFY(Run("python3", {"-c",
                                    "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                    "assert z.read('added.txt')==b'added later'",
                                    arc},
                        &out));
        }
        // A traditionally enciphered archive takes new entries under a new
        // password; the old entry keeps its own.
        if (QFileInfo::exists(fixtures + "/zipcrypto.zip")) {
            const QString arc = dir + "/zipcrypto.zip";
            QFile::copy(fixtures + "/zipcrypto.zip", arc);
            QFile(arc).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            const QJsonObject before = RawRecords(arc);
            Open(w, arc);
            Add(w, [&](TfrmAddFiles* d) {
                d->ClearRows();
                d->AddRow(dir + "/new/added.txt");
                Choose(d, "ComboBox2", "None");
                d->btnPasswordClick();
            }, {{"PasswordQuery1", TypeText("newpw")}, {"PasswordQuery2", TypeText("newpw")}, {"ResultBox", Accept()}});
            const QJsonObject after = RawRecords(arc);
            for (const QString& k : before.keys()) QCOMPARE(after.value(k).toString(), before.value(k).toString());
            QByteArray out;
            QVERIFY2(Run("python3", {"-c",
                                     "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                     "assert z.read('added.txt', pwd=b'newpw')==b'added later'; "
                                     "[z.read(n, pwd=b'test') for n in z.namelist() if n!='added.txt']",
                                     arc},
                         &out),
                     out.constData());
        }
        // A self-extractor and a split set offer no Add.
        for (const char* f : {"infozip_unzipsfx_elf.sfx", "Infozip.nocomp.multi.zip"}) {
            if (!QFileInfo::exists(fixtures + "/" + f)) continue;
            w.SelectInShellList(fixtures + "/" + f);
            QTRY_VERIFY(w.Model()->rowCount() > 0);
            QVERIFY2(!w.Enabled("mnuAddFiles1"), f);
        }
    }

    // Files dropped on the entry list of a writable archive become the rows
    // of the add dialog; an archive that cannot be written takes no drop.
    void droppedFilesAreAdded() {
        const QString dir = Fresh("drop");
        WriteFile(dir + "/in/first.txt", "first");
        const QString arc = dir + "/d.zip";
        Window w;
        Create(w, arc, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(dir + "/in/first.txt");
            Choose(d, "ComboBox2", "None");
        }, {{"ResultBox", Accept()}});
        WriteFile(dir + "/drag/one.txt", "one");
        WriteFile(dir + "/drag/folder/two.txt", "two");
        Open(w, arc);
        QWidget* viewport = w.List()->viewport();
        auto drop = [&](QEvent::Type type) {
            QMimeData mime;
            mime.setUrls({QUrl::fromLocalFile(dir + "/drag/one.txt"), QUrl::fromLocalFile(dir + "/drag/folder")});
            const QPoint at = viewport->rect().center();
            if (type == QEvent::Drop) {
                QDropEvent e(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(viewport, &e);
                return e.isAccepted();
            }
            QDragEnterEvent e(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(viewport, &e);
            return e.isAccepted();
        };
        QVERIFY(drop(QEvent::DragEnter));
        QStringList rows;
        {
            Answerer a;
            a.Expect("frmAddFiles", [&](QWidget* d) {
                auto* dlg = qobject_cast<TfrmAddFiles*>(d);
                rows = dlg->IncludeRows();
                dlg->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
                Choose(dlg, "ComboBox2", "None");
                Click(dlg, "btnOK");
            });
            a.Expect("ResultBox", Accept());
            QVERIFY(drop(QEvent::Drop));
            QTRY_COMPARE(a.Pending(), 0);
            QCOMPARE(a.Unexpected(), QStringList());
        }
        rows.sort();
        QCOMPARE(rows, (QStringList{dir + "/drag/folder/*.*", dir + "/drag/one.txt"}));
        QTRY_COMPARE(w.Pane()->LastPackedCount(), 2);
        QByteArray out;
        QVERIFY(Run("python3", {dump_, arc, ""}, &out));
        QCOMPARE(QJsonDocument::fromJson(out).object().keys(), (QStringList{"first.txt", "one.txt", "two.txt"}));
        // Nothing shown, nothing to add to: the drop is refused.
        w.Pane()->mnuClose1Click();
        QVERIFY(!drop(QEvent::DragEnter));
    }

    // ------------------------------------------------------------ the replace prompt

    void replacePromptAnswers() {
        const QString dir = Fresh("replace");
        const QString from = dir + "/from";
        const QStringList names = {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"};
        for (const QString& n : names) {
            WriteFile(from + "/" + n, "old " + n.toUtf8());
            SetTime(from + "/" + n, kSourceTime.addDays(-2));
        }
        const QString arc = dir + "/r.zip";
        Window w;
        Create(w, arc, [&](TfrmAddFiles* d) {
            d->AddRow(from + "/*.*");
            Choose(d, "ComboBox2", "Relative");
        }, {{"ResultBox", Accept()}});
        auto content = [&] {
            QByteArray out;
            Run("python3", {"-c",
                            "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                            "print(' '.join(z.read(n).decode().split()[0] for n in sorted(z.namelist())))",
                            arc},
                &out);
            return QString::fromUtf8(out).trimmed();
        };
        auto rewrite = [&](const QString& tag, int newerFrom, const QDateTime& newer) {
            // Files 1..5 on disk with new contents; those from newerFrom on
            // carry the newer time, the others one older than every entry.
            for (int i = 0; i < names.size(); ++i) {
                WriteFile(from + "/" + names[i], tag.toUtf8() + " " + names[i].toUtf8());
                SetTime(from + "/" + names[i], i + 1 >= newerFrom ? newer : kSourceTime.addDays(-5));
            }
        };
        auto add = [&](const QStringList& answers) {
            Open(w, arc);
            QList<QPair<QString, Answerer::Action>> after;
            for (const QString& b : answers)
                after << qMakePair(QString("Form10"), Answerer::Action([b](QWidget* d) { Click(d, qPrintable(b)); }));
            after << qMakePair(QString("ResultBox"), Accept());
            Add(w, [](TfrmAddFiles* d) { Choose(d, "ComboBox2", "Relative"); }, after);
        };
        QCOMPARE(content(), QString("old old old old old"));
        // Overwrite one, skip one, then overwrite all without asking again.
        rewrite("a", 1, kSourceTime);
        add({"btnOverwrite", "btnSkip", "btnOverwriteAll"});
        QCOMPARE(content(), QString("a old a a a"));
        // The next run asks again; Cancel keeps this entry and every later one.
        rewrite("b", 1, kSourceTime.addDays(1));
        add({"btnCancel"});
        QCOMPARE(content(), QString("a old a a a"));
        // Update replaces only what is newer on disk, for the rest of the run.
        rewrite("c", 3, kSourceTime.addDays(1));
        add({"btnUpdate"});
        QCOMPARE(content(), QString("a old c c c"));
        QCOMPARE(w.Pane()->ReplaceMemory().Remembered(), kv::workspace::raUpdate);
    }

    // ------------------------------------------------------------ failures

    void cancelAndFailedCreateKeepTheOldFile() {
        const QString dir = Fresh("keepold");
        const QString arc = dir + "/old.zip";
        WriteFile(arc, "not even an archive, but the user's file");
        Window w;
        // Cancel in the add dialog: untouched.
        {
            Answerer a;
            a.Expect("NewArchiveDialog", AcceptFile(arc));
            a.Expect("OverwriteArchiveQuery", Answer(QMessageBox::Yes));
            a.Expect("frmAddFiles", [](QWidget* d) { Click(d, "btnClose"); });
            w.Pane()->mnuNew1Click();
            QCOMPARE(a.Unexpected(), QStringList());
        }
        QCOMPARE(ReadFile(arc), QByteArray("not even an archive, but the user's file"));
        // No to the overwrite question: untouched.
        {
            Answerer a;
            a.Expect("NewArchiveDialog", AcceptFile(arc));
            a.Expect("OverwriteArchiveQuery", Answer(QMessageBox::No));
            w.Pane()->mnuNew1Click();
            QCOMPARE(a.Unexpected(), QStringList());
        }
        QCOMPARE(ReadFile(arc), QByteArray("not even an archive, but the user's file"));
        // Rows whose files vanished before OK: nothing packed, an error, the
        // old file stays.
        const QString gone = dir + "/gone.txt";
        WriteFile(gone, "soon gone");
        Create(w, arc, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(gone);
            QFile::remove(gone);
        }, {{"ResultBox", Accept()}}, true);
        QCOMPARE(ReadFile(arc), QByteArray("not even an archive, but the user's file"));
        QCOMPARE(FileNamesIn(dir), QStringList{"old.zip"});
        // A good run: the old file goes to the trash, the new one takes the name.
        WriteFile(dir + "/in/x.txt", "x");
        Create(w, arc, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(dir + "/in/x.txt");
        }, {{"ResultBox", Accept()}}, true);
        QByteArray out;
        QVERIFY(Run("unzip", {"-t", "-qq", arc}, &out));
        const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files/old.zip";
        QCOMPARE(ReadFile(trash), QByteArray("not even an archive, but the user's file"));
        QCOMPARE(FileNamesIn(dir), (QStringList{"old.zip", "x.txt"}));
    }

    void abortAndVanishedSourceDuringAnAdd() {
        const QString dir = Fresh("abort");
        const QString from = dir + "/from";
        WriteFile(from + "/1.txt", "one");
        WriteFile(from + "/2.txt", "two");
        const QString arc = dir + "/a.zip";
        Window w;
        Create(w, arc, [&](TfrmAddFiles* d) {
            d->AddRow(from + "/*.*");
            Choose(d, "ComboBox2", "Relative");
        }, {{"ResultBox", Accept()}});
        const QByteArray before = ReadFile(arc);
        // Abort while the replace prompt is up: the archive stays as it was.
        WriteFile(from + "/1.txt", "one again");
        WriteFile(from + "/3.txt", "three");
        Open(w, arc);
        TfrmMain* win = w.w.get();
        Add(w, [](TfrmAddFiles* d) { Choose(d, "ComboBox2", "Relative"); },
            {{"Form10", [win](QWidget* d) {
                  win->pbxLedClick();
                  Click(d, "btnOverwrite");
              }},
             {"ResultBox", Accept()}});
        QVERIFY(w.Pane()->LastPackCancelled());
        QCOMPARE(ReadFile(arc), before);
        QCOMPARE(FileNamesIn(dir), (QStringList{"1.txt", "2.txt", "3.txt", "a.zip"}));
        QVERIFY(w.Pane()->LastResultText().contains("Packing aborted..."));
        // A source that vanishes after it was found (while the run asks
        // about another): the rest is added, the lost one is named as failed.
        WriteFile(from + "/0.txt", "zero");
        Open(w, arc);
        Add(w, [](TfrmAddFiles* d) { Choose(d, "ComboBox2", "Relative"); },
            {{"Form10", [&](QWidget* d) {
                  QFile::remove(from + "/0.txt");
                  Click(d, "btnOverwrite");
              }},
             {"ResultBox", Accept()}});
        QCOMPARE(w.Pane()->LastPackedCount(), 2);
        QCOMPARE(w.Pane()->LastPackFailed().size(), 1);
        QVERIFY(w.Pane()->LastPackFailed().first().contains("0.txt"));
        QVERIFY(w.Pane()->LastResultText().contains("Failed:"));
        QByteArray out;
        QVERIFY(Run("unzip", {"-t", "-qq", arc}, &out));
        QVERIFY(Run("python3", {dump_, arc, ""}, &out));
        QCOMPARE(QJsonDocument::fromJson(out).object().value("1.txt").toArray().at(0).toString(), Sha1("one again"));
    }

    // Another update of the same archive holds it: the run waits, says so
    // in the status line, the window stays responsive, and Abort ends the
    // wait with the archive as it was.
    void waitingForAnotherUpdateCanBeAborted() {
        const QString dir = Fresh("lock");
        WriteFile(dir + "/in/1.txt", "one");
        const QString arc = dir + "/l.zip";
        Window w;
        Create(w, arc, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(dir + "/in/1.txt");
        }, {{"ResultBox", Accept()}});
        const QByteArray before = ReadFile(arc);
        kv::TArchiveLock other;
        QCOMPARE(other.Acquire(arc.toStdString(), false, {}, [] { return false; }, {}), kv::TArchiveLock::lrLocked);
        WriteFile(dir + "/in/2.txt", "two");
        Open(w, arc);
        // Once the status line says the run waits, the window keeps ticking
        // for 300 ms, then Abort; without the wait in sight the lock is let
        // go after 20 s so that the run cannot hang the test.
        const QString waiting = "Waiting for another update of this archive to finish...";
        TfrmMain* win = w.w.get();
        auto* simple = win->findChild<QLabel*>("StatusBar1_simplePanel");
        QString status;
        int ticks = 0;
        QElapsedTimer seen, overall;
        overall.start();
        QTimer poll;
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!seen.isValid() && simple->text() == waiting) {
                status = simple->text();
                seen.start();
            }
            if (seen.isValid()) ++ticks;
            if (seen.isValid() && seen.elapsed() > 300) {
                poll.stop();
                win->pbxLedClick();
            } else if (overall.elapsed() > 20000) {
                poll.stop();
                other.Release();
            }
        });
        poll.start();
        Add(w, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(dir + "/in/2.txt");
        }, {{"ResultBox", Accept()}});
        other.Release();
        QCOMPARE(status, QString("Waiting for another update of this archive to finish..."));
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        QVERIFY(w.Pane()->LastPackCancelled());
        QCOMPARE(ReadFile(arc), before);
    }

    void readOnlyArchiveAsksFirst() {
        const QString dir = Fresh("readonly");
        WriteFile(dir + "/in/1.txt", "one");
        const QString arc = dir + "/ro.zip";
        Window w;
        Create(w, arc, [&](TfrmAddFiles* d) { d->AddRow(dir + "/in/*.*"); }, {{"ResultBox", Accept()}});
        QFile(arc).setPermissions(QFile::ReadOwner | QFile::ReadGroup);
        const QByteArray before = ReadFile(arc);
        WriteFile(dir + "/in/2.txt", "two");
        Open(w, arc);
        Add(w, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(dir + "/in/2.txt");
        }, {{"NonWriteableQuery", Answer(QMessageBox::No)}});
        QCOMPARE(ReadFile(arc), before);
        QVERIFY(!(QFileInfo(arc).permissions() & QFile::WriteOwner));
        Open(w, arc);
        Add(w, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(dir + "/in/2.txt");
        }, {{"NonWriteableQuery", Answer(QMessageBox::Yes)}, {"ResultBox", Accept()}});
        QCOMPARE(w.Pane()->LastPackedCount(), 1);
        QVERIFY(QFileInfo(arc).permissions() & QFile::WriteOwner);
    }

    // A disk that fills up (a small tmpfs when we may mount one, else a
    // file size limit): the old archive is intact and nothing is left over.
    void fullDiskLeavesTheArchive() {
        const QString dir = Fresh("full");
        const QString mnt = dir + "/mnt";
        QDir().mkpath(mnt);
        const bool mounted = ::geteuid() == 0 && ::mount("tmpfs", mnt.toLocal8Bit().constData(), "tmpfs", 0,
                                                       "size=1m") == 0;
        const QString target = mounted ? mnt : dir + "/lim";
        QDir().mkpath(target);
        WriteFile(dir + "/in/small.txt", "small");
        WriteFile(dir + "/big/big.bin", Noise(3 * 1024 * 1024, 5));
        const QString arc = target + "/f.zip";
        Window w;
        Create(w, arc, [&](TfrmAddFiles* d) { d->AddRow(dir + "/in/small.txt"); }, {{"ResultBox", Accept()}});
        const QByteArray before = ReadFile(arc);
        QVERIFY(before.startsWith("PK"));
        struct rlimit old {};
        ::getrlimit(RLIMIT_FSIZE, &old);
        const sighandler_t oldXfsz = ::signal(SIGXFSZ, SIG_IGN);
        if (!mounted) {
            struct rlimit lim = old;
            lim.rlim_cur = 1024 * 1024;
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        Open(w, arc);
        Add(w, [&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(dir + "/big/big.bin");
            Choose(d, "ComboBox1", "Store");
        }, {{"ResultBox", Accept()}});
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, oldXfsz);
        const bool failed = !w.Pane()->LastPackFailed().isEmpty() || w.Pane()->LastResultText().contains("Failed") ||
                            w.Pane()->LastPackedCount() == 0;
        const QByteArray after = ReadFile(arc);
        const QStringList left = FileNamesIn(target);
        if (mounted) ::umount2(mnt.toLocal8Bit().constData(), MNT_DETACH);
        QVERIFY(failed);
        QCOMPARE(after, before);
        QCOMPARE(left, QStringList{"f.zip"});
    }

    // Killed while creating over an old file, once the run writes its new
    // archive: the old file is there, whole, and nothing is left behind.
    void killedWhileCreating() {
        const QString dir = Fresh("kill");
        const QString arc = dir + "/k.zip";
        WriteFile(arc, "the user's old file");
        WriteFile(dir + "/big/big.bin", Noise(60 * 1024 * 1024, 9));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KV_ADD_CHILD", arc + "\n" + dir + "/big/big.bin");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"childCreate"});
        QVERIFY(child.waitForStarted());
        // The new archive being written is an unnamed file: "#N (deleted)".
        auto writing = [&] {
            const QByteArray fds = "/proc/" + QByteArray::number(child.processId()) + "/fd";
            DIR* d = ::opendir(fds.constData());
            bool found = false;
            while (d && !found) {
                const dirent* e = ::readdir(d);
                if (!e) break;
                char to[4096];
                const ssize_t n = ::readlink((fds + "/" + e->d_name).constData(), to, sizeof to - 1);
                const QByteArray target(to, n > 0 ? int(n) : 0);
                // The writer's, in the temporary folder or beside the archive
                // (settings files are saved the same way, elsewhere).
                found = (target.startsWith(QFile::encodeName(QDir::tempPath()) + "/#") ||
                         target.startsWith(QFile::encodeName(dir) + "/#")) &&
                        target.endsWith("(deleted)");
            }
            if (d) ::closedir(d);
            return found;
        };
        QByteArray seen;
        bool caught = false;
        QElapsedTimer t;
        t.start();
        while (!caught && t.elapsed() < 60000 && child.state() == QProcess::Running) {
            child.waitForReadyRead(10);
            seen += child.readAll();
            caught = writing();
        }
        QVERIFY2(caught, seen.constData());
        ::kill(pid_t(child.processId()), SIGKILL);
        child.waitForFinished();
        QCOMPARE(ReadFile(arc), QByteArray("the user's old file"));
        QCOMPARE(FileNamesIn(dir), (QStringList{"big.bin", "k.zip"}));
    }

    // The child side of killedWhileCreating (skipped unless asked for).
    void childCreate() {
        const QStringList job = qEnvironmentVariable("KV_ADD_CHILD").split('\n');
        if (job.size() != 2) QSKIP("run by killedWhileCreating only");
        Window w;
        Answerer a;
        a.Expect("NewArchiveDialog", AcceptFile(job[0]));
        a.Expect("OverwriteArchiveQuery", Answer(QMessageBox::Yes));
        a.Expect("frmAddFiles", FillAdd([&](TfrmAddFiles* d) {
            d->ClearRows();
            d->AddRow(job[1]);
            Press(d, "rgDeflateType_3");
        }));
        a.Expect("ResultBox", Accept());
        w.Pane()->mnuNew1Click();
    }

    // Pictures to look at (run under xvfb-run with KV_SHOT_DIR set): the add
    // dialog creating and adding in both languages, and the replace prompt.
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        const QString dir = Fresh("shots");
        const QString arc = dir + "/photos.zip";
        WriteFile(dir + "/docs/report.txt", "report v1\n");
        WriteFile(dir + "/docs/notes/n1.txt", Noise(123456, 3));
        SetTime(dir + "/docs/report.txt", kSourceTime);
        for (int lang : {1, 0}) {
            Window w;
            w->SetLanguage(lang);
            w->resize(1000, 650);
            const QString suffix = lang == 1 ? "en" : "hu";
            const QString target = dir + "/new-" + suffix + ".zip";
            Create(w, target, [&](TfrmAddFiles* d) {
                d->ClearRows();
                d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
                d->AddRow(dir + "/docs/*.*");
                d->AddRow(dir + "/docs/report.txt");
                Choose(d, "ComboBox2", "Relative");
                QTest::qWait(300);
                d->grab().save(shots + "/add-create-" + suffix + ".png");
            }, {{"ResultBox", Accept()}});
            WriteFile(dir + "/docs/report.txt", "report v2, longer\n");
            Open(w, target);
            Add(w, [&](TfrmAddFiles* d) {
                d->ClearRows();
                d->AddRow(dir + "/docs/report.txt");
                Choose(d, "ComboBox2", "Relative");
                QTest::qWait(300);
                d->grab().save(shots + "/add-adding-" + suffix + ".png");
            }, {{"Form10", [&](QWidget* d) {
                    QTest::qWait(300);
                    d->grab().save(shots + "/replace-" + suffix + ".png");
                    Click(d, "btnOverwrite");
                }},
                {"ResultBox", [&](QWidget* d) {
                    QTest::qWait(200);
                    d->grab().save(shots + "/add-result-" + suffix + ".png");
                    qobject_cast<QDialog*>(d)->accept();
                }}});
            WriteFile(dir + "/docs/report.txt", "report v1\n");
            SetTime(dir + "/docs/report.txt", kSourceTime);
        }
    }

    // More pictures of the add dialog (KV_SHOT_DIR as above), each closed
    // with Cancel: under the dark skins, at its smallest size, and with rows
    // and a mask typed as long paths.
    void screenshotsOfLooks_data() {
        QTest::addColumn<QString>("look");
        for (const char* s : {"Circuit", "XFactor", "smallest", "long-paths"}) QTest::newRow(s) << s;
    }
    void screenshotsOfLooks() {
        QFETCH(QString, look);
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        const QString dir = Fresh("looks");
        QString deep = dir;
        for (const char* part : {"Projects with a long name", "customer archive 2021-2024 (scanned, final)",
                                 "quarterly reports and their appendices", "photos from the site visits"})
            deep += QString("/") + part;
        WriteFile(deep + "/visit 1.jpg", Noise(40000, 4));
        WriteFile(dir + "/short/a.txt", "a\n");
        Window w;
        w->resize(800, 600);
        if (look == "Circuit" || look == "XFactor") QVERIFY(w->ApplySkin(look));
        const QString target = (look == "long-paths" ? deep : dir) + "/new.zip";
        Answerer a;
        a.Expect("NewArchiveDialog", AcceptFile(target));
        a.Expect("frmAddFiles", [&](QWidget* widget) {
            auto* d = qobject_cast<TfrmAddFiles*>(widget);
            d->ClearRows();
            d->findChild<QCheckBox*>("ckbRecurseDirs")->setChecked(true);
            d->AddRow(dir + "/short/a.txt");
            if (look == "long-paths") {
                d->AddRow(deep + "/*.jpg");
                d->AddRow(deep + "/visit 1.jpg");
                d->findChild<QLineEdit*>("edtDirFileSpec")->setText("*.jpg;*.jpeg;*.png;*.tif;*.tiff;*.raw;*.heic");
            } else {
                d->AddRow(dir + "/short/*.*");
            }
            if (look == "smallest") d->resize(1, 1);
            QTest::qWait(300);
            d->grab().save(shots + "/add-look-" + look + ".png");
            Click(d, "btnClose");
        });
        w.Pane()->mnuNew1Click();
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(a.Pending(), 0);
        QVERIFY(!QFileInfo::exists(target));
    }
};

QTEST_MAIN(AddCommandTest)
#include "add_command_test.moc"
