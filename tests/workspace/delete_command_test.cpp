// Deleting entries through the real window: exactly the selected rows go
// (names holding "*" or "?" or differing only in case are not masks),
// every entry sends exactly the shown archive to the desktop trash, the
// entries kept stay byte-identical in archives made by zip and 7-Zip, and
// refusals leave the archive as it was.
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>

#include "pane_fixture.h"

using namespace kvtest;

namespace {

}  // namespace

class DeleteCommandTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_, work_;
    QString raw_;

    QString Fresh() { return FreshFolder(work_.path()); }

    QJsonObject Raw(const QString& archive) {
        QByteArray out;
        if (!Run("python3", {raw_, archive}, &out)) return {};
        return QJsonDocument::fromJson(out).object();
    }

    // An archive of the files (name -> bytes) made by zip or by 7z.
    QString Make(const QString& dir, const QMap<QString, QByteArray>& files, bool sevenZip) {
        for (auto it = files.begin(); it != files.end(); ++it) WriteFile(dir + "/src/" + it.key(), it.value());
        const QString arc = dir + "/arc.zip";
        QStringList names = files.keys();
        bool ok = sevenZip ? Run("7z", QStringList{"a", "-tzip", "-bd", arc} + names, nullptr, dir + "/src")
                           : Run("zip", QStringList{"-q", "-X", arc} + names, nullptr, dir + "/src");
        return ok ? arc : QString();
    }

    // Opens the archive, applies the filter masks (empty: none), selects the
    // rows named (all: every row shown) and deletes, answering the prompts.
    void Delete(Window& w, const QString& arc, const QString& masks, const QStringList& select, bool all,
                const QList<QPair<QString, Answerer::Action>>& answers, std::function<void()> beforeRun = {}) {
        w.SelectInShellList(arc);
        QTRY_VERIFY(w.Model()->rowCount() > 0);
        // A filter chosen after the archive was listed whole.
        if (!masks.isEmpty()) {
            w.Pane()->SetFilterLines({"Mine|" + masks});
            w.Pane()->SzuroMenu3Click(0);
            QTRY_VERIFY(w.Model()->rowCount() > 0);
        }
        // The whole archive, not one folder of it.
        if (QTreeWidgetItem* lv = w.Node("List view")) w.Tree()->setCurrentItem(lv);
        if (all)
            w.Pane()->SelectAllClick();
        else {
            w.List()->clearSelection();
            for (int r = 0; r < w.Model()->rowCount(); ++r)
                if (select.contains(w.Model()->RowFolder(r) + w.Model()->Row(r).Name))
                    w.List()->selectionModel()->select(w.Model()->index(r, 0),
                                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
            w.Pane()->EnableMenus();
        }
        QVERIFY(w.Enabled("mnuDelete1"));
        if (beforeRun) beforeRun();
        Answerer a;
        for (const auto& s : answers) a.Expect(s.first, s.second);
        w.Pane()->mnuDelete1Click();
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(a.Pending(), 0);
    }

    QStringList Trashed() {
        QByteArray out;
        if (!Run("trash-list", {}, &out)) return {};
        QStringList l;
        for (const QString& line : QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts))
            l << line.section(' ', 2);  // "DATE TIME PATH"
        return l;
    }

private slots:
    void initTestCase() {
        if (!Have("zip") || !Have("unzip") || !Have("python3")) QSKIP("zip, unzip and python3 are needed");
        raw_ = work_.path() + "/zipraw.py";
        WriteFile(raw_, kZipRaw);
    }

    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    void deletesExactlyTheSelection_data() {
        QTest::addColumn<bool>("sevenZip");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<bool>("all");
        QTest::addColumn<QStringList>("left");
        const QStringList plain = {"a.txt", "b.txt", "c.bin", "sub/d.txt"};
        QTest::newRow("some entries") << false << plain << QString() << QStringList{"a.txt", "sub/d.txt"} << false
                                      << QStringList{"b.txt", "c.bin"};
        QTest::newRow("some entries, 7-Zip") << true << plain << QString() << QStringList{"b.txt"} << false
                                             << QStringList{"a.txt", "c.bin", "sub/d.txt"};
        QTest::newRow("star and question mark are characters")
            << false << QStringList{"a*.txt", "ab.txt", "a?.txt", "ax.txt", "sub/a*.txt"} << QString()
            << QStringList{"a*.txt", "a?.txt"} << false << QStringList{"ab.txt", "ax.txt", "sub/a*.txt"};
        QTest::newRow("names differing in case") << false << QStringList{"Read.me", "read.me", "READ.ME"} << QString()
                                                 << QStringList{"read.me"} << false
                                                 << QStringList{"READ.ME", "Read.me"};
        QTest::newRow("every row a filter shows") << false << plain << QString("*.txt") << QStringList() << true
                                                  << QStringList{"c.bin"};
        QTest::newRow("every entry") << false << plain << QString() << QStringList() << true << QStringList();
        QTest::newRow("every entry, 7-Zip") << true << plain << QString() << QStringList() << true << QStringList();
        QTest::newRow("every entry under a filter that shows them all")
            << false << plain << QString("*.txt;*.bin") << QStringList() << true << QStringList();
    }

    void deletesExactlyTheSelection() {
        QFETCH(bool, sevenZip);
        QFETCH(QStringList, files);
        QFETCH(QString, filter);
        QFETCH(QStringList, selected);
        QFETCH(bool, all);
        QFETCH(QStringList, left);
        if (sevenZip && !Have("7z")) QSKIP("7z is needed");
        if (left.isEmpty() && !Have("trash-list")) QSKIP("trash-cli is needed");
        QMap<QString, QByteArray> content;
        int seed = 1;
        for (const QString& f : files) {
            content[f] = f.toUtf8() + QByteArray(200 * seed, char('a' + seed % 26));
            ++seed;
        }
        const QString dir = Fresh();
        const QString arc = Make(dir, content, sevenZip);
        QVERIFY(!arc.isEmpty());
        const QJsonObject before = Raw(arc);
        QCOMPARE(before.size(), files.size());
        const QByteArray original = ReadFile(arc);

        Window w;
        QList<QPair<QString, Answerer::Action>> answers = {{"DeleteQuery", Answer(QMessageBox::Yes)}};
        if (!left.isEmpty()) answers.append({"DeletedBox", Answer(QMessageBox::Ok)});
        Delete(w, arc, filter, selected, all, answers);

        if (left.isEmpty()) {
            // The archive went to the trash, whole; nothing else did.
            QVERIFY(!QFileInfo::exists(arc));
            QCOMPARE(Trashed(), QStringList{arc});
            const QString trashed = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash/files/arc.zip";
            QCOMPARE(ReadFile(trashed), original);
            QCOMPARE(FilesIn(dir), QStringList(content.keys()).replaceInStrings(QRegularExpression("^"), "src/"));
            QCOMPARE(w.Model()->rowCount(), 0);
            QCOMPARE(w.Pane()->LastDeletedCount(), files.size());
            return;
        }
        QCOMPARE(w.Pane()->LastDeletedCount(), files.size() - left.size());
        QByteArray out;
        QVERIFY2(Run("unzip", {"-t", "-qq", arc}, &out), out.constData());
        if (Have("7z")) QVERIFY2(Run("7z", {"t", "-bd", arc}, &out), out.constData());
        const QJsonObject after = Raw(arc);
        QStringList names = after.keys();
        names.sort();
        QCOMPARE(names, left);
        for (const QString& n : left) QCOMPARE(after.value(n), before.value(n));
        // The list shows what is left; no temporary file stays beside it.
        QStringList shown = w.Names();
        shown.sort();
        if (filter.isEmpty()) QCOMPARE(shown, left);
        QCOMPARE(FilesIn(dir).filter(QRegularExpression("^[^/]*$")), QStringList{"arc.zip"});
        QVERIFY(Trashed().isEmpty() || !Have("trash-list"));
    }

    // Declining, a read-only archive declined, and a damaged archive leave
    // the file exactly as it was and no temporary file.
    void refusalsLeaveTheArchive_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("all");
        QTest::newRow("declined") << "declined" << false;
        QTest::newRow("read-only, declined") << "read-only" << false;
        QTest::newRow("read-only, every entry, declined") << "read-only" << true;
        QTest::newRow("damaged directory") << "damaged" << false;
    }

    void refusalsLeaveTheArchive() {
        QFETCH(QString, kind);
        QFETCH(bool, all);
        const QString dir = Fresh();
        const QString arc = Make(dir, {{"a.txt", QByteArray(3000, 'a')}, {"b.txt", QByteArray(5000, 'b')}}, false);
        QVERIFY(!arc.isEmpty());
        QList<QPair<QString, Answerer::Action>> answers;
        if (kind == "declined") {
            answers = {{"DeleteQuery", Answer(QMessageBox::No)}};
        } else if (kind == "read-only") {
            ::chmod(arc.toLocal8Bit().constData(), 0444);
            answers = {{"DeleteQuery", Answer(QMessageBox::Yes)}, {"NonWriteableQuery", Answer(QMessageBox::No)}};
        }
        Window w;
        QByteArray original = ReadFile(arc);
        std::function<void()> spoil;
        if (kind == "damaged") {
            // The central directory is spoiled after the listing.
            spoil = [&] {
                QByteArray b = ReadFile(arc);
                for (int at = b.indexOf("PK\x01\x02"); at >= 0; at = b.indexOf("PK\x01\x02", at + 1)) b[at + 3] = 'X';
                WriteFile(arc, b);
                original = b;
            };
            answers = {{"DeleteQuery", Answer(QMessageBox::Yes)}};
        }
        Delete(w, arc, QString(), {"a.txt"}, all, answers, spoil);
        QCOMPARE(ReadFile(arc), original);
        QCOMPARE(FilesIn(dir).filter(QRegularExpression("^[^/]*$")), QStringList{"arc.zip"});
        QCOMPARE(w.Pane()->LastDeletedCount(), 0);
        if (Have("trash-list")) QCOMPARE(Trashed(), QStringList());
        if (kind == "damaged") QVERIFY(!w.Pane()->Errors().empty());
        ::chmod(arc.toLocal8Bit().constData(), 0644);
    }

    void nothingSelectedSaysSo() {
        const QString dir = Fresh();
        const QString arc = Make(dir, {{"a.txt", "a"}}, false);
        Window w;
        w.SelectInShellList(arc);
        QTRY_VERIFY(w.Model()->rowCount() == 1);
        w.List()->clearSelection();
        Answerer a;
        a.Expect("NoFileToDeleteBox", Answer(QMessageBox::Ok));
        w.Pane()->mnuDelete1Click();
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(a.Pending(), 0);
        QVERIFY(!w.Enabled("mnuDelete1"));
    }
};

QTEST_MAIN(DeleteCommandTest)
#include "delete_command_test.moc"
