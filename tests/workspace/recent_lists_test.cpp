// Recent-item lists (TLastArchive and the window's LastArchive1..6) and the
// cleaning of the program's folders (TRemove, the work folder at exit).
#include <QFileIconProvider>
#include <QMenu>
#include <QToolButton>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/ziptv.h"
#include "pane_fixture.h"
#include "platform/remove_tree.h"
#include "workspace/last_archive.h"

using namespace kvtest;
using kv::platform::SettingsStore;
using kv::platform::TRemove;
using kv::platform::TRemoveItem;
using kv::workspace::TLastArchive;

namespace {

constexpr const char* kKey = "Software\\Selvane\\Kestrova\\OpenedArchive";

QStringList Paths(const QString& dir, int n) {
    QStringList l;
    for (int i = 1; i <= n; ++i) l << QString("%1/a%2.zip").arg(dir).arg(i);
    return l;
}

QStringList Reversed(QStringList l) {
    std::reverse(l.begin(), l.end());
    return l;
}

QStringList MenuPaths(QMenu* m) {
    QStringList l;
    for (QAction* a : m->actions())
        if (!a->isSeparator() && a->data().isValid()) l << a->data().toString();
    return l;
}

mode_t Mode(const QString& p) {
    struct stat st {};
    ::lstat(QFile::encodeName(p).constData(), &st);
    return st.st_mode & 07777;
}

}  // namespace

class RecentListsTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;

    QString Store() {
        static int n = 0;
        return tmp_.path() + QString("/store%1.ini").arg(++n);
    }

private slots:
    void init() {
        static int n = 0;
        FreshHome(tmp_.path() + QString("/h%1").arg(++n));
    }

    // Each row: capacity asked for, paths added in order, the list after
    // (newest first).
    void addKeepsNewestFirst_data() {
        QTest::addColumn<int>("maxItem");
        QTest::addColumn<QStringList>("added");
        QTest::addColumn<QStringList>("expected");
        const QString d = "/tmp/recent";
        const QStringList p25 = Paths(d, 25);
        QTest::newRow("25th drops the oldest") << 24 << p25 << Reversed(p25.mid(1));
        QTest::newRow("re-adding moves to the top")
            << 24 << QStringList{d + "/a", d + "/b", d + "/c", d + "/a"} << QStringList{d + "/a", d + "/c", d + "/b"};
        QTest::newRow("names differing in case are two files")
            << 24 << QStringList{d + "/x.zip", d + "/X.zip"} << QStringList{d + "/X.zip", d + "/x.zip"};
        QTest::newRow("MaxItem 0 keeps 4") << 0 << Paths(d, 6) << Reversed(Paths(d, 6).mid(2));
        QTest::newRow("MaxItem 150 keeps 99") << 150 << Paths(d, 101) << Reversed(Paths(d, 101).mid(2));
        QTest::newRow("a full list re-adding its oldest keeps all")
            << 2 << QStringList{d + "/a", d + "/b", d + "/a"} << QStringList{d + "/a", d + "/b"};
    }
    void addKeepsNewestFirst() {
        QFETCH(int, maxItem);
        QFETCH(QStringList, added);
        QFETCH(QStringList, expected);
        SettingsStore store(Store());
        TLastArchive l(store);
        l.SetRegkey(kKey);
        l.SetMaxItem(maxItem);
        for (const QString& p : added) l.Add(p);
        QCOMPARE(l.Items(), expected);
        // What the store holds is the list: another instance reads the same.
        TLastArchive again(store);
        again.SetRegkey(kKey);
        QCOMPARE(again.Items(), expected);
    }

    void deleteRemovesOnlyThatPath() {
        SettingsStore store(Store());
        TLastArchive l(store);
        l.SetRegkey(kKey);
        l.SetMaxItem(24);
        for (const QString& p : QStringList{"/t/a", "/t/b", "/t/c"}) l.Add(p);
        l.Delete("/t/B");  // another file
        l.Delete("/t/b");
        QCOMPARE(l.Items(), (QStringList{"/t/c", "/t/a"}));
    }

    // Two running copies: each change re-reads the list, so neither undoes
    // the other's entries.
    void twoCopiesAddToOneList() {
        const QString ini = Store();
        SettingsStore s1(ini), s2(ini);
        TLastArchive a(s1), b(s2);
        for (TLastArchive* l : {&a, &b}) {
            l->SetRegkey(kKey);
            l->SetMaxItem(24);
        }
        a.Add("/t/1");
        b.Add("/t/2");
        a.Add("/t/3");
        b.Delete("/t/1");
        QCOMPARE(a.Items(), (QStringList{"/t/3", "/t/2"}));
        QCOMPARE(b.Items(), a.Items());
    }

    void menuShowsExistingPathsAfterTheFixedItems() {
        const QString dir = tmp_.path() + "/menu";
        QDir().mkpath(dir + "/folder");
        const QString longName = dir + "/" + QString(120, 'n') + ".zip";
        for (const QString& f : {dir + "/one.zip", dir + "/gone.zip", longName}) WriteFile(f, "x");
        SettingsStore store(Store());
        QMenu menu;
        menu.addAction("Fixed");
        QFileIconProvider icons;
        TLastArchive l(store);
        l.setObjectName("List");
        l.SetRegkey(kKey);
        l.SetMaxItem(24);
        l.SetImageList(&icons);
        QString clicked;
        l.OnClick = [&](TLastArchive*, const QString& p) { clicked = p; };
        l.SetMenuItem(&menu);
        for (const QString& p : {dir + "/one.zip", dir + "/gone.zip", dir + "/folder", longName}) l.Add(p);
        QCOMPARE(MenuPaths(&menu), (QStringList{longName, dir + "/folder", dir + "/gone.zip", dir + "/one.zip"}));
        QCOMPARE(menu.actions().at(0)->text(), QString("Fixed"));
        QVERIFY(menu.actions().at(1)->isSeparator());
        QAction* first = menu.actions().at(2);
        QCOMPARE(first->toolTip(), longName);
        QVERIFY(first->text().contains(QChar(0x2026)));
        QVERIFY(!first->icon().isNull());

        // A vanished file is dropped from menu and store when rebuilt.
        QFile::remove(dir + "/gone.zip");
        l.Refresh();
        QCOMPARE(MenuPaths(&menu), (QStringList{longName, dir + "/folder", dir + "/one.zip"}));
        QCOMPARE(l.Items(), MenuPaths(&menu));
        QCOMPARE(menu.actions().size(), 2 + 3);  // one separator only

        menu.actions().last()->trigger();
        QCOMPARE(clicked, dir + "/one.zip");

        l.SetEnabled(false);
        QCOMPARE(MenuPaths(&menu), QStringList());
        l.SetEnabled(true);
        l.EnableShortCut = true;
        l.Refresh();
        QCOMPARE(menu.actions().at(2)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_1));
        QVERIFY(menu.actions().at(2)->text().startsWith("&1 "));
    }

    // The window: a listed archive joins "Opened archive files"; choosing it
    // opens it; a vanished one goes when chosen; after a restart the list
    // is there, while copies opened from archives (in the work folder,
    // removed at exit) are not.
    void windowListsSurviveARestart() {
        if (!HaveZip()) QSKIP("zip is not installed");
        const QString dir = tmp_.path() + "/win";
        WriteFile(dir + "/src/a.txt", "a");
        QVERIFY(Zip(dir + "/src", {"-q", dir + "/one.zip", "a.txt"}));
        QVERIFY(QFile::copy(dir + "/one.zip", dir + "/two.zip"));
        QString workCopy;
        {
            Window w;
            for (const QString& z : {dir + "/one.zip", dir + "/two.zip"}) {
                w.SelectInShellList(z);
                QTRY_COMPARE(w.Model()->rowCount(), 1);
            }
            auto* l1 = w->LastArchive(1);
            QCOMPARE(l1->Items(), (QStringList{dir + "/two.zip", dir + "/one.zip"}));
            w->TopMenu("mnuFile2")->aboutToShow();
            QMenu* m1 = w->findChild<QMenu*>("LastArchive1Menu");
            QCOMPARE(MenuPaths(m1), l1->Items());
            QVERIFY(m1->menuAction()->isEnabled());
            QVERIFY(m1->isEnabled());

            // Choosing the older one opens it and moves it up.
            m1->actions().last()->trigger();
            QTRY_COMPARE(w.Pane()->Reader().ArchiveFile(), (dir + "/one.zip").toStdString());
            QCOMPARE(l1->Items().first(), dir + "/one.zip");
            QCOMPARE(w->Settings().Read("Param1"), QString());

            // A vanished one is dropped when chosen.
            QFile::rename(dir + "/two.zip", dir + "/moved.zip");
            w->LastArchiveClick(1, dir + "/two.zip");
            QCOMPARE(l1->Items(), QStringList{dir + "/one.zip"});

            workCopy = w->TempFolder() + "copy.txt";
            WriteFile(workCopy, "temporary");
            w->LastArchive(2)->Add(workCopy);
            QCOMPARE(w->LastArchive(2)->Items(), QStringList{workCopy});

            // Folder lists: shown folders join, choosing one shows it.
            w.ArchiveSide()->ShowFolder(dir + "/src");
            QCOMPARE(w->LastArchive(5)->Items().first(), QDir::cleanPath(dir + "/src"));
            w.ArchiveSide()->ShowFolder(dir);
            w->LastArchiveClick(5, QDir::cleanPath(dir + "/src"));
            QCOMPARE(w.ArchiveSide()->ShellFolder(), QDir::cleanPath(dir + "/src"));
            QVERIFY(w->findChild<QToolButton*>("Toolbutton26"));
        }
        QVERIFY(!QFileInfo::exists(workCopy));
        Window again;
        again->TopMenu("mnuFile2")->aboutToShow();
        QCOMPARE(MenuPaths(again->findChild<QMenu*>("LastArchive1Menu")), QStringList{dir + "/one.zip"});
        QCOMPARE(MenuPaths(again->findChild<QMenu*>("LastArchive2Menu")), QStringList());
        QVERIFY(!again->findChild<QMenu*>("LastArchive2Menu")->menuAction()->isEnabled());
    }

    // A tree with "Kestrova" folders at several depths, links that point
    // outside, read-only files and folders.
    void removeCleansOnlyWhatItMeans() {
        const QString base = tmp_.path() + "/rm";
        const QString root = base + "/root", outside = base + "/outside";
        WriteFile(outside + "/precious.txt", "keep");
        WriteFile(root + "/Kestrova/a.txt", "a");
        WriteFile(root + "/Kestrova/ro/locked.txt", "l");
        WriteFile(root + "/deep/er/kestrova/b.txt", "b");
        WriteFile(root + "/deep/keep.txt", "k");
        WriteFile(root + "/junk.tmp", "t");
        WriteFile(root + "/deep/JUNK.TMP", "t");
        QVERIFY(QFile::link(outside, root + "/Kestrova/dirlink"));
        QVERIFY(QFile::link(outside + "/precious.txt", root + "/Kestrova/filelink"));
        QVERIFY(QFile::link(outside, root + "/linked"));            // walked? never
        QVERIFY(QFile::link(outside, root + "/deep/Kestrova"));      // a link named like the folder
        QVERIFY(QFile::link(outside + "/precious.txt", root + "/x.tmp"));
        ::chmod(QFile::encodeName(root + "/Kestrova/ro/locked.txt").constData(), 0444);
        ::chmod(QFile::encodeName(root + "/Kestrova/ro").constData(), 0555);
        ::chmod(QFile::encodeName(outside).constData(), 0555);
        WriteFile(outside + "2/Kestrova/inside.txt", "i");
        QVERIFY(QFile::link(outside + "2", root + "/deep/walkme"));

        TRemove r;
        r.Question = false;
        r.SetPath(root);
        QCOMPARE(r.Path(), root + "/");
        TRemoveItem folder, ext;
        folder.SetFolder("Kestrova");
        ext.SetExtension("tmp");
        QCOMPARE(ext.DisplayName(), QString("Extension: .TMP"));
        QCOMPARE(folder.DisplayName(), QString("Folder: Kestrova"));
        QCOMPARE(TRemoveItem().DisplayName(), QString("Unknown"));
        r.RemoveItems << folder << ext;
        QVERIFY(r.Execute());

        QVERIFY(!QFileInfo::exists(root + "/Kestrova"));
        QVERIFY(!QFileInfo::exists(root + "/deep/er/kestrova"));
        QVERIFY(!QFileInfo::exists(root + "/junk.tmp"));
        QVERIFY(!QFileInfo::exists(root + "/deep/JUNK.TMP"));
        QVERIFY(!QFileInfo(root + "/x.tmp").isSymLink());  // the link went
        QVERIFY(QFileInfo::exists(root + "/deep/keep.txt"));
        QVERIFY(QFileInfo(root + "/deep/Kestrova").isSymLink());
        QVERIFY(QFileInfo(root + "/linked").isSymLink());
        QCOMPARE(ReadFile(outside + "/precious.txt"), QByteArray("keep"));
        QCOMPARE(Mode(outside), mode_t(0555));
        QVERIFY(QFileInfo::exists(outside + "2/Kestrova/inside.txt"));  // reached only through a link
        ::chmod(QFile::encodeName(outside).constData(), 0755);

        // The question decides first.
        WriteFile(root + "/again.tmp", "t");
        TRemove asked;
        asked.SetPath(root);
        asked.RemoveItems << ext;
        int asks = 0;
        asked.Ask = [&] { return ++asks > 1; };
        QVERIFY(!asked.Execute());
        QVERIFY(QFileInfo::exists(root + "/again.tmp"));
        QVERIFY(asked.Execute());
        QVERIFY(!QFileInfo::exists(root + "/again.tmp"));

        // A Path that is a link is refused as a whole.
        QVERIFY(QFile::link(root + "/deep", base + "/via"));
        TRemove vialink;
        vialink.Question = false;
        vialink.SetPath(base + "/via");
        vialink.RemoveItems << folder;
        WriteFile(root + "/deep/Kestrova2/x", "x");
        QVERIFY(!vialink.Execute());
    }

    // At exit exactly the program's own work folder goes: not folders of
    // the same name elsewhere in the shared temporary folder, not what its
    // links point at.
    void exitRemovesOnlyTheOwnWorkFolder() {
        const QString tmp = tmp_.path() + "/systemp";
        QDir().mkpath(tmp);
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp.toUtf8());
        WriteFile(tmp + "/other/Kestrova/theirs.txt", "theirs");
        WriteFile(tmp + "/KESTROVA/upper.txt", "u");
        WriteFile(tmp + "/target/t.txt", "t");
        QString work;
        {
            Window w;
            work = w->TempFolder();
            QCOMPARE(work, tmp + "/Kestrova/");
            WriteFile(work + "Setup/setup.sh", "s");
            WriteFile(work + "ro/file.txt", "r");
            ::chmod(QFile::encodeName(work + "ro").constData(), 0500);
            QVERIFY(QFile::link(tmp + "/target", work + "link"));
        }
        qputenv("TMPDIR", oldTmp);
        QVERIFY(!QFileInfo::exists(tmp + "/Kestrova"));
        QVERIFY(QFileInfo::exists(tmp + "/other/Kestrova/theirs.txt"));
        QVERIFY(QFileInfo::exists(tmp + "/KESTROVA/upper.txt"));
        QVERIFY(QFileInfo::exists(tmp + "/target/t.txt"));

        // A link in the work folder's place is not followed.
        QVERIFY(QFile::link(tmp + "/target", tmp + "/Kestrova"));
        QVERIFY(!kv::platform::RemoveOwnFolder(tmp + "/Kestrova"));
        QVERIFY(QFileInfo::exists(tmp + "/target/t.txt"));
    }

    // Pictures to look at (under xvfb-run with KV_SHOT_DIR set): the
    // "Opened archive files" menu with 24 archives, in both languages.
    void screenshots_data() {
        QTest::addColumn<int>("language");
        QTest::newRow("hu") << 0;
        QTest::newRow("en") << 1;
    }
    void screenshots() {
        QFETCH(int, language);
        const QString shots = qEnvironmentVariable("KV_SHOT_DIR");
        if (shots.isEmpty()) QSKIP("KV_SHOT_DIR not set");
        QDir().mkpath(shots);
        const QString dir = tmp_.path() + "/shots/Archívumok a régi gépről";
        Window w;
        w->SetLanguage(language);
        QStringList names = {"backup-2026-12-01.zip", "photos.tar", "sources.tgz", "old.arj", "letters.lzh",
                             "setup.cab", "game.zoo", "x.rar"};
        for (int i = 0; i < 24; ++i) {
            const QString name = i < names.size() ? names[i] : QString("archive %1.zip").arg(i + 1);
            const QString p = (i == 5 ? dir + "/" + QString(60, 'd') + "/" : dir + "/") + name;
            WriteFile(p, "x");
            w->LastArchive(1)->Add(p);
        }
        QMenu* file = w->TopMenu("mnuFile2");
        QMenu* m1 = w->findChild<QMenu*>("LastArchive1Menu");
        file->popup(QPoint(20, 20));
        QTest::qWait(200);
        m1->popup(file->geometry().topRight());
        QTest::qWait(400);
        QCOMPARE(MenuPaths(m1).size(), 24);
        const QString lang = language ? "en" : "hu";
        QVERIFY(file->grab().save(shots + "/file-menu-" + lang + ".png"));
        QVERIFY(m1->grab().save(shots + "/recent-archives-" + lang + ".png"));
        m1->close();
        file->close();
    }
};

QTEST_MAIN(RecentListsTest)
#include "recent_lists_test.moc"
