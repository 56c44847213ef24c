// The archive association on a freedesktop desktop, checked with the
// desktop's own tools (xdg-mime, gio, desktop-file-validate, xdg-open) on
// XDG folders of a temporary home.
#include <QElapsedTimer>
#include <QMimeDatabase>

#include "pane_fixture.h"
#include "platform/associations.h"

using namespace kvtest;
using kv::platform::TRegArchive;

namespace {

QString Out(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A stand-in program that writes down what it was asked to open.
QString FakeProgram(const QString& dir) {
    // No blank in the path: xdg-open splits Exec at blanks even inside
    // quotes (the entry itself is right, gio and desktop-file-validate take
    // it).
    const QString path = dir + "/bin/kestrova";
    WriteFile(path, QString("#!/bin/sh\nprintf '%s' \"$1\" > '" + dir + "/opened.txt'\n").toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TRegArchive MainWindowLike(const QString& program) {
    TRegArchive r;
    r.SetArcExtensions({".ace", ".arc", ".arj", ".bh", ".cab", ".enc", ".gz", ".ha", ".jar", ".lha", ".lzh", ".pak",
                        ".pk3", ".rar", ".tar", ".tgz", ".uu", ".uue", ".xxe", ".z", ".zip", ".zoo", ".kvf"});
    r.ExtDescription = "kestrova.exe";
    r.FileDescription = "Archive - Kestrova";
    r.IconIndex = 2;
    r.MenuName = "Kestrova";
    r.SetProgramPath(program);
    return r;
}

}  // namespace

class AssociationsTest : public QObject {
    Q_OBJECT
    QTemporaryDir tmp_;
    QString home_;

private slots:
    void init() {
        static int n = 0;
        home_ = tmp_.path() + QString("/h%1").arg(++n);
        FreshHome(home_);
        qputenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
        qunsetenv("XDG_CURRENT_DESKTOP");
    }

    void propertiesAndNames() {
        TRegArchive r;
        QCOMPARE(r.ArcExtensions().size(), 24);
        r.SetArcExtensions({".zip", ".EXE", ".exe", ".arj"});
        QCOMPARE(r.ArcExtensions(), (QStringList{".zip", ".arj"}));
        r.SetProgramPath("/opt/tools/tool.exe");
        QCOMPARE(r.ClassName(), QString("tool"));
        QCOMPARE(r.ClassDescription(), QString("tool file"));
        r.ExtDescription = "Delphi32";
        QCOMPARE(r.ClassName(), QString("tool"));
        QCOMPARE(r.ParamString(), QString("%1"));
        r.SetParamString("");
        QCOMPARE(r.ParamString(), QString("%1"));
        r.ExtDescription = "kestrova.exe";
        QCOMPARE(r.DesktopId(), QString("kestrova.desktop"));
        QCOMPARE(r.MimeTypeFor(".ZIP"), QString("application/zip"));
        QCOMPARE(r.MimeTypeFor(".arc"), QString("application/x-kestrova-arc"));
        QCOMPARE(r.MimeTypeFor(".pk_"), QString("application/x-kestrova-pk-"));
    }

    // mimeapps.list is edited in place: other types, sections and comments
    // stay; unregistering gives other programs' entries back their place.
    void mimeappsEditedInPlace() {
        const QString before = "# kept comment\n"
                               "[Default Applications]\n"
                               "text/plain=editor.desktop;\n"
                               "application/zip=other.desktop;\n"
                               "\n"
                               "[Removed Associations]\n"
                               "image/png=viewer.desktop;\n";
        const QString with = TRegArchive::WithDefaults(before, "k.desktop", {"application/zip", "application/x-tar"});
        QCOMPARE(with, QString("# kept comment\n"
                               "[Default Applications]\n"
                               "text/plain=editor.desktop;\n"
                               "application/zip=k.desktop;other.desktop;\n"
                               "application/x-tar=k.desktop;\n"
                               "\n"
                               "[Removed Associations]\n"
                               "image/png=viewer.desktop;\n"
                               "\n"
                               "[Added Associations]\n"
                               "application/zip=k.desktop;\n"
                               "application/x-tar=k.desktop;\n"));
        QCOMPARE(TRegArchive::WithDefaults(with, "k.desktop", {"application/zip", "application/x-tar"}), with);
        const QString without = TRegArchive::WithoutEntry(with, "k.desktop");
        QVERIFY(without.startsWith(before));
        QVERIFY(!without.contains("k.desktop"));
    }

    void registerCheckUnregisterWithTheDesktopTools() {
        for (const char* tool : {"xdg-mime", "gio", "desktop-file-validate", "update-mime-database", "xdg-open"})
            if (!Have(tool)) QSKIP(qPrintable(QString("%1 is not installed").arg(tool)));
        const QString program = FakeProgram(home_);
        // Another program's entry and defaults, set before ours.
        const QString apps = TRegArchive::DataHome() + "/applications";
        WriteFile(apps + "/other.desktop",
                  "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\nMimeType=application/zip;text/plain;\n");
        const QString list = TRegArchive::ConfigHome() + "/mimeapps.list";
        const QByteArray otherLines = "[Default Applications]\ntext/plain=other.desktop;\napplication/zip=other.desktop;\n";
        WriteFile(list, otherLines);

        TRegArchive r = MainWindowLike(program);
        QVERIFY(!r.CheckAssociations());
        QVERIFY(r.RegisterExtensions());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(r.CheckAssociations());
        qInfo("association check of %d extensions in place: %.2f ms", int(r.ArcExtensions().size()),
              clock.nsecsElapsed() / 1e6);

        QVERIFY(QFileInfo::exists(r.IconPath()));
        QCOMPARE(Out("desktop-file-validate", {r.DesktopFilePath()}), QString());
        {
            QProcess v;
            v.start("desktop-file-validate", {r.DesktopFilePath()});
            QVERIFY(v.waitForFinished());
            QCOMPARE(v.exitCode(), 0);
        }
        for (const QString& ext : r.ArcExtensions()) {
            const QString type = r.MimeTypeFor(ext);
            QCOMPARE(Out("xdg-mime", {"query", "default", type}), QString("kestrova.desktop"));
            QVERIFY2(Out("gio", {"mime", type}).contains("kestrova.desktop"), qPrintable(type));
        }
        // Our own types are known to the desktop by their extension.
        WriteFile(home_ + "/job.kvf", "[kvf]\n");
        QVERIFY(Out("gio", {"info", "-a", "standard::content-type", home_ + "/job.kvf"})
                    .contains("application/x-kestrova-kvf"));

        // xdg-open on an archive starts the program with the file.
        WriteFile(home_ + "/some archive.zip", "PK\x05\x06" + QByteArray(18, '\0'));
        {
            QProcess open;
            // xdg-open hands files to desktop entries only in a graphical
            // session; it looks for one by these variables.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            if (!env.contains("DISPLAY")) env.insert("WAYLAND_DISPLAY", "kv-test");
            open.setProcessEnvironment(env);
            open.start("xdg-open", {home_ + "/some archive.zip"});
            QVERIFY(open.waitForFinished(60000));
        }
        QTRY_COMPARE(ReadFile(home_ + "/opened.txt"), (home_ + "/some archive.zip").toUtf8());

        // One default pointing elsewhere: the check says so.
        QString text = QString::fromUtf8(ReadFile(list));
        text.replace("application/x-tar=kestrova.desktop;", "application/x-tar=other.desktop;");
        WriteFile(list, text.toUtf8());
        QVERIFY(!r.CheckAssociations());
        QVERIFY(r.RegisterExtensions());
        QVERIFY(r.CheckAssociations());

        // Unregistering takes out only ours.
        QVERIFY(r.UnregisterExtensions());
        QVERIFY(!r.CheckAssociations());
        QVERIFY(!QFileInfo::exists(r.DesktopFilePath()));
        QVERIFY(!QFileInfo::exists(r.MimePackagePath()));
        QCOMPARE(Out("xdg-mime", {"query", "default", "application/zip"}), QString("other.desktop"));
        QCOMPARE(Out("xdg-mime", {"query", "default", "text/plain"}), QString("other.desktop"));
        QVERIFY(QString::fromUtf8(ReadFile(list)).startsWith(QString::fromUtf8(otherLines)));
        QVERIFY(!ReadFile(list).contains("kestrova"));
    }

    // The check follows the lookup order: a desktop-specific list and the
    // user's list come before the system's; an entry that is not installed
    // is passed over.
    void checkFollowsTheLookupOrder() {
        const QString program = FakeProgram(home_);
        TRegArchive r = MainWindowLike(program);
        r.SetArcExtensions({".zip"});
        QVERIFY(r.RegisterExtensions());
        QVERIFY(r.CheckAssociations());
        const QString sys = home_ + "/sys";
        qputenv("XDG_CONFIG_DIRS", sys.toUtf8());
        WriteFile(sys + "/mimeapps.list", "[Default Applications]\napplication/zip=other.desktop;\n");
        WriteFile(TRegArchive::DataHome() + "/applications/other.desktop",
                  "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %f\n");
        QVERIFY(r.CheckAssociations());  // the user's list wins
        qputenv("XDG_CURRENT_DESKTOP", "Test:Other");
        WriteFile(TRegArchive::ConfigHome() + "/test-mimeapps.list",
                  "[Default Applications]\napplication/zip=missing.desktop;other.desktop;\n");
        QVERIFY(!r.CheckAssociations());
        qunsetenv("XDG_CURRENT_DESKTOP");
        QVERIFY(r.CheckAssociations());
        // The program behind a link to it is the same program.
        QVERIFY(QFile::link(program, home_ + "/linked-kestrova"));
        r.SetProgramPath(home_ + "/linked-kestrova");
        QVERIFY(r.CheckAssociations());
        qunsetenv("XDG_CONFIG_DIRS");
    }

    // The window: Arcdefault unticked at start when the archives are not
    // ours; the question with the extension list; ticked afterwards.
    void arcdefaultAsksAndTicks() {
        Window w;
        QAction* item = w->Action("Arcdefault");
        QVERIFY(item->isEnabled());
        QVERIFY(!item->isChecked());
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 10; ++i) w->RegArchive1().CheckAssociations();
        qInfo("start-up association check: %.2f ms", clock.nsecsElapsed() / 10 / 1e6);
        QString asked;
        w->AskAssociation = [&](const QString& text) {
            asked = text;
            return false;
        };
        item->trigger();
        QVERIFY(asked.contains("(*.ace, *.arc, *.arj, *.bh, *.cab, *.enc, *.gz, *.ha, *.jar, *.lha, *.lzh, *.pak, "
                               "*.pk3, *.rar, *.tar, *.tgz, *.uu, *.uue, *.xxe, *.z, *.zip, *.zoo, *.kvf)"));
        QVERIFY(asked.endsWith(w->Lang().Msg(677)));
        QVERIFY(asked.startsWith(w->Lang().Msg(673)));
        QVERIFY(!item->isChecked());
        w->AskAssociation = [](const QString&) { return true; };
        item->trigger();
        QVERIFY(item->isChecked());
        QVERIFY(w->RegArchive1().CheckAssociations());
        asked.clear();
        w->AskAssociation = [&](const QString& text) {
            asked = text;
            return true;
        };
        item->trigger();  // in place: nothing is asked, the tick stays
        QVERIFY(asked.isEmpty());
        QVERIFY(item->isChecked());
        w->RegArchive1().UnregisterExtensions();
    }

    // Pictures to look at (under xvfb-run with KV_SHOT_DIR set): the
    // question of "Associate Kestrova with archives...", both languages.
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
        Window w;
        w->SetLanguage(language);
        Answerer a;
        a.Expect("AssociationBox", [&](QWidget* d) {
            QTest::qWait(300);
            d->grab().save(shots + QString("/association-question-%1.png").arg(language ? "en" : "hu"));
            qobject_cast<QMessageBox*>(d)->button(QMessageBox::No)->click();
        });
        w->Action("Arcdefault")->trigger();
        QCOMPARE(a.Pending(), 0);
        QVERIFY(!w->Action("Arcdefault")->isChecked());
    }
};

QTEST_MAIN(AssociationsTest)
#include "associations_test.moc"
