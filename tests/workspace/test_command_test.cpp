// Testing an archive through the real window: the report as it is laid out
// line by line, the selected entries only (names are not masks), a stopped
// run's report, and counts that agree with unzip -t and 7z t on damaged
// archives and on the shared ZIP archives.
#include <QListWidget>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUrl>

#include "engine/ziptv.h"
#include "pane_fixture.h"
#include "platform/settings_store.h"

using namespace kvtest;

namespace {

QByteArray Noise(int n, quint32 seed) {
    QByteArray b(n, '\0');
    QRandomGenerator g(seed);
    for (int i = 0; i < n; ++i) b[i] = char(g.generate() & 0xFF);
    return b;
}

// Spoils the stored data of the named entry of a zip archive (a byte in the
// middle of its data), so its CRC no longer matches.
void Spoil(const QString& archive, const QByteArray& name) {
    QByteArray b = ReadFile(archive);
    int h = -1;
    for (int i = b.indexOf("PK\x03\x04"); i >= 0; i = b.indexOf("PK\x03\x04", i + 1)) {
        const int n = uchar(b[i + 26]) | uchar(b[i + 27]) << 8;
        if (b.mid(i + 30, n) == name) h = i;
    }
    const int n = uchar(b[h + 26]) | uchar(b[h + 27]) << 8;
    const int e = uchar(b[h + 28]) | uchar(b[h + 29]) << 8;
    const int size = uchar(b[h + 18]) | uchar(b[h + 19]) << 8;
    b[h + 30 + n + e + size / 2] = char(b[h + 30 + n + e + size / 2] ^ 0x5A);
    WriteFile(archive, b);
}

}  // namespace

class TestCommandTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_, work_;

    QString Fresh() { return FreshFolder(work_.path()); }

    QString MakeZip(const QString& dir, const QMap<QString, QByteArray>& files, const QStringList& extra = {}) {
        for (auto it = files.begin(); it != files.end(); ++it) WriteFile(dir + "/src/" + it.key(), it.value());
        const QString arc = dir + "/arc.zip";
        return Run("zip", QStringList{"-q", "-X"} + extra + QStringList{arc} + files.keys(), nullptr, dir + "/src")
                   ? arc
                   : QString();
    }

    // Opens the archive, selects the rows named (none: no selection) and
    // tests; the report's lines as saved.
    QStringList Test(Window& w, const QString& arc, const QStringList& select = {},
                     const QList<QPair<QString, Answerer::Action>>& answers = {}) {
        w.SelectInShellList(arc);
        // The listing of this archive is complete.
        if (!QTest::qWaitFor([&] {
                return w.Enabled("mnuTest1") && !w.Pane()->Running() &&
                       QFileInfo(QString::fromStdString(w.Pane()->Reader().ArchiveFile())).canonicalFilePath() ==
                           QFileInfo(arc).canonicalFilePath();
            }, 10000))
            return {"<test not enabled>"};
        if (QTreeWidgetItem* lv = w.Node("List view")) w.Tree()->setCurrentItem(lv);
        w.List()->clearSelection();
        for (int r = 0; r < w.Model()->rowCount(); ++r)
            if (select.contains(w.Model()->RowFolder(r) + w.Model()->Row(r).Name))
                w.List()->selectionModel()->select(w.Model()->index(r, 0),
                                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
        Answerer a;
        for (const auto& s : answers) a.Expect(s.first, s.second);
        w.Pane()->SpeedButton32Click();
        if (!a.Unexpected().isEmpty()) return {"<unexpected " + a.Unexpected().join(",") + ">"};
        return QString::fromUtf8(ReadFile(w.Pane()->TestReportPath())).split('\n');
    }

    static int Count(const QStringList& report, const char* what) {
        for (const QString& l : report)
            if (l.startsWith(what)) return l.mid(int(strlen(what))).toInt();
        return -1;
    }

private slots:
    void initTestCase() {
        if (!Have("zip") || !Have("unzip")) QSKIP("zip and unzip are needed");
    }

    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    // Two entries, the second damaged: the head, the summary between the
    // head and the entries, one numbered line each, the end; saved in the
    // work folder and shown in the browser pane.
    void twoEntryReport() {
        const QString dir = Fresh();
        const QString arc = MakeZip(dir, {{"a.txt", QByteArray(4000, 'a')}, {"b.txt", Noise(9000, 3)}});
        QVERIFY(!arc.isEmpty());
        Spoil(arc, "b.txt");
        kv::platform::SettingsStore().Write("MakerAddress", "https://kestrova.example/");
        Window w;
        QSignalSpy shown(w.w.get(), &TfrmMain::addressOpenRequested);
        const QStringList r = Test(w, arc);
        QCOMPARE(r.size(), 16);  // the last line ends with a line break
        QCOMPARE(r[0], QString("Kestrova - https://kestrova.example/"));
        QCOMPARE(r[1], QString());
        QCOMPARE(r[2], QString("Archive file test..."));
        QCOMPARE(r[3], QString());
        QVERIFY(r[4].startsWith("Start: "));
        QCOMPARE(r[5], QString());
        QCOMPARE(r[6], "File: " + arc + " - 2 files in archive");
        QCOMPARE(r[7], QString());
        QCOMPARE(r[8], QString("Good: 1"));
        QCOMPARE(r[9], QString("Bad: 1"));
        QCOMPARE(r[10], QString());
        QCOMPARE(r[11], QString("1. a.txt ...good"));
        QCOMPARE(r[12], QString("2. b.txt ...bad"));
        QCOMPARE(r[13], QString());
        QVERIFY(r[14].startsWith("End: "));
        QCOMPARE(r[15], QString());
        QCOMPARE(w.Pane()->TestReportPath(), w->TempFolder() + "Kestrova_test.txt");
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0][0].toString(), QUrl::fromLocalFile(w.Pane()->TestReportPath()).toString());
        // The damaged entry is in the error list; the archive is untouched.
        QVERIFY(!w.Pane()->Errors().empty());
        QVERIFY(!w.Pane()->Running());
    }

    // Selected rows only, by their exact names.
    void selectedEntriesOnly() {
        const QString dir = Fresh();
        const QString arc =
            MakeZip(dir, {{"a*.txt", "1"}, {"ab.txt", "2"}, {"a?.txt", "3"}, {"sub/ac.txt", "4"}});
        QVERIFY(!arc.isEmpty());
        Window w;
        const QStringList r = Test(w, arc, {"a*.txt", "sub/ac.txt"});
        QCOMPARE(Count(r, "Good: "), 2);
        QCOMPARE(Count(r, "Bad: "), 0);
        QVERIFY(r.contains("1. a*.txt ...good"));
        QVERIFY(r.contains("2. sub/ac.txt ...good"));
    }

    // A run stopped at the password prompt of the second entry: the entries
    // tested before it are in the report, which ends with the abort line
    // before the end line.
    void stoppedRunStillReports() {
        const QString dir = Fresh();
        WriteFile(dir + "/src/a.txt", QByteArray(3000, 'a'));
        WriteFile(dir + "/src/b.txt", QByteArray(3000, 'b'));
        WriteFile(dir + "/src/c.txt", QByteArray(3000, 'c'));
        QVERIFY(Run("zip", {"-q", "-X", dir + "/arc.zip", "a.txt"}, nullptr, dir + "/src"));
        QVERIFY(Run("zip", {"-q", "-X", "-P", "secret", dir + "/arc.zip", "b.txt"}, nullptr, dir + "/src"));
        QVERIFY(Run("zip", {"-q", "-X", dir + "/arc.zip", "c.txt"}, nullptr, dir + "/src"));
        Window w;
        TArchivePane* pane = w.Pane();
        const QStringList r = Test(w, dir + "/arc.zip", {},
                                   {{"PasswordQuery", [pane](QWidget* d) {
                                         pane->Cancel();  // Abort while the prompt is open
                                         qobject_cast<QDialog*>(d)->reject();
                                     }}});
        QVERIFY2(r.size() > 6, qPrintable(r.join('|')));
        QCOMPARE(r[r.size() - 5], QString());
        QCOMPARE(r[r.size() - 4], QString("Aborted by the user!"));
        QCOMPARE(r[r.size() - 3], QString());
        QVERIFY(r[r.size() - 2].startsWith("End: "));
        QCOMPARE(r[11], QString("1. a.txt ...good"));
        QVERIFY(!r.join('\n').contains("c.txt"));
        QVERIFY(w.Pane()->LastTestCancelled());
        QCOMPARE(Count(r, "Good: "), 1);
    }

    // The counts agree with unzip -t and 7z t.
    void countsAgreeWithOtherTesters_data() {
        QTest::addColumn<QString>("archive");
        const QString dir = Fresh();
        QMap<QString, QByteArray> files;
        for (int i = 0; i < 6; ++i) files[QString("f%1.bin").arg(i)] = Noise(5000 + 1000 * i, i);
        const QString damaged = MakeZip(dir, files);
        Spoil(damaged, "f1.bin");
        Spoil(damaged, "f4.bin");
        QTest::newRow("two damaged of six") << damaged;
        const QString fixtures = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/../../../shared/fixtures/zip";
        for (const char* f : {"Zip.deflate.zip", "Zip.none.zip", "Zip.implode.zip", "Zip.shrink.zip",
                              "Zip.reduce1.zip", "Zip.reduce4.zip", "Zip.bzip2.zip", "Zip.zip64.zip",
                              "libarchive_test_read_format_zip_msdos.zip"})
            if (QFileInfo::exists(fixtures + "/" + f)) QTest::newRow(f) << fixtures + "/" + f;
    }

    void countsAgreeWithOtherTesters() {
        QFETCH(QString, archive);
        // Tested where it lies: the shared archives are read, never copied.
        Window w;
        const QStringList r = Test(w, archive);
        const int good = Count(r, "Good: "), bad = Count(r, "Bad: ");
        QVERIFY2(good >= 0 && bad >= 0, qPrintable(r.join('|')));
        QByteArray out;
        Run("unzip", {"-t", archive}, &out);
        const QString u = QString::fromUtf8(out);
        const int unzipOk = int(u.count(QRegularExpression(R"(testing: .*\s+OK\r?\n)")));
        const int unzipTested = int(u.count(QRegularExpression(R"(testing: )")));
        // Entries unzip skips (methods it lacks) are no verdict to compare.
        if (!u.contains("skipping: ")) {
            QCOMPARE(good, unzipOk);
            QCOMPARE(good + bad, unzipTested);
        }
        if (Have("7z")) {
            Run("7z", {"t", "-bd", "-p-", archive}, &out);
            const QString s = QString::fromUtf8(out);
            const QRegularExpressionMatch files = QRegularExpression(R"(Files: (\d+))").match(s);
            const QRegularExpressionMatch folders = QRegularExpression(R"(Folders: (\d+))").match(s);
            const QRegularExpressionMatch errors = QRegularExpression(R"(Sub items Errors: (\d+))").match(s);
            if (s.contains("Everything is Ok") && files.hasMatch()) {
                QCOMPARE(bad, 0);
                // Folder entries are tested (and numbered) too, as unzip -t does.
                QCOMPARE(good, files.captured(1).toInt() + (folders.hasMatch() ? folders.captured(1).toInt() : 0));
            } else if (errors.hasMatch() && !s.contains("Unsupported Method")) {
                QCOMPARE(bad, errors.captured(1).toInt());
            }
        }
    }

    // A picture of the report in the browser pane (run under xvfb-run with
    // KV_SHOT_DIR set).
    void screenshots() {
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        const QString dir = Fresh();
        const QString arc = MakeZip(dir, {{"docs/report.txt", QByteArray(4000, 'a')},
                                          {"docs/photo.jpg", Noise(90000, 5)},
                                          {"readme.txt", "read me\n"}});
        QVERIFY(!arc.isEmpty());
        Spoil(arc, "docs/photo.jpg");
        Window w;
        w->resize(1000, 700);
        w->show();
        Test(w, arc);
        QTest::qWait(2500);
        w->grab().save(shots + "/test-report.png");
    }
};

QTEST_MAIN(TestCommandTest)
#include "test_command_test.moc"
