// Self-extractors through the real window: which archives need converting,
// programs that run and unpack every entry (also with a filter active), an
// existing program replaced only by a complete new one, and archives whose
// names or type need a conversion converted first.
#include <sys/stat.h>
#include <unistd.h>

#include <QDirIterator>
#include <QFileDialog>
#include <QLineEdit>

#include "pane_fixture.h"

using namespace kvtest;

namespace {

Answerer::Action TypePath(const QString& path) {
    return [path](QWidget* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        fd->findChild<QLineEdit*>("fileNameEdit")->setText(path);
        static_cast<QDialog*>(fd)->accept();
    };
}

}  // namespace

class SfxCommandTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_, work_;

    QString Fresh() { return FreshFolder(work_.path()); }

    void Make(Window& w, const QList<QPair<QString, Answerer::Action>>& answers) {
        Answerer a;
        for (const auto& s : answers) a.Expect(s.first, s.second);
        w.Pane()->EXEfjlksztse1Click();
        QCOMPARE(a.Unexpected(), QStringList());
        QCOMPARE(a.Pending(), 0);
    }

private slots:
    void init() {
        static int n = 0;
        FreshHome(home_.path() + QString("/h%1").arg(++n));
    }

    void conversionLevel_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("level");
        QTest::newRow("plain ZIP") << int(kv::atZip) << QStringList{"a.txt", "sub/b.txt"} << 0;
        QTest::newRow("accented ZIP") << int(kv::atZip) << QStringList{"a.txt", "sub/\u00e1rv\u00edz.txt"} << 2;
        QTest::newRow("absolute ZIP") << int(kv::atZip) << QStringList{"a.txt", "/etc/b.txt"} << 1;
        QTest::newRow("drive ZIP") << int(kv::atZip) << QStringList{"C:\\b.txt"} << 1;
        QTest::newRow("first that needs it decides")
            << int(kv::atZip) << QStringList{"/abs.txt", "\u00e9.txt"} << 1;
        QTest::newRow("plain JAR") << int(kv::atJar) << QStringList{"META-INF/MANIFEST.MF"} << 0;
        QTest::newRow("plain TAR") << int(kv::atTar) << QStringList{"a.txt"} << 1;
        QTest::newRow("accented TAR") << int(kv::atTar) << QStringList{"\u00e9.txt"} << 3;
        QTest::newRow("plain BH") << int(kv::atBh) << QStringList{"a.txt"} << 0;
    }

    void conversionLevel() {
        QFETCH(int, type);
        QFETCH(QStringList, names);
        QFETCH(int, level);
        QCOMPARE(kv::workspace::TArchivePane::SfxConversionLevel(kv::TArcType(type), names), level);
    }

    // A plain ZIP becomes an executable ELF program named NAME.exe that
    // unpacks every entry; a filter on the list does not leave any out.
    void makesAProgramThatRuns() {
        if (!HaveZip()) QSKIP("zip is needed");
        const QString dir = Fresh();
        WriteFile(dir + "/src/a.txt", "alpha\n");
        WriteFile(dir + "/src/sub/b.bin", QByteArray(70000, 'b'));
        QVERIFY(Zip(dir + "/src", {"-q", "-r", dir + "/arc.zip", "a.txt", "sub"}));
        QDir().mkpath(dir + "/out");
        Window w;
        w.Pane()->SetFilterLines({"Text|*.txt"});
        w.Pane()->SzuroMenu3Click(0);
        w.SelectInShellList(dir + "/arc.zip");
        QTRY_VERIFY(w.Enabled("EXEfjlksztse1"));
        const QString target = dir + "/out/arc.exe";
        Make(w, {{"PTFolderBrowseDlg1", TypePath(dir + "/out")},
                 {"SfxQuery", Answer(QMessageBox::Yes)},
                 {"SfxCreatedBox", Answer(QMessageBox::Ok)}});
        QCOMPARE(w.Pane()->LastSfx(), target);
        QCOMPARE(ReadFile(target).left(4), QByteArray("\x7f" "ELF"));
        QVERIFY(QFileInfo(target).isExecutable());
        QCOMPARE(FilesIn(dir + "/out"), QStringList{"arc.exe"});
        QByteArray out;
        QVERIFY2(Run(target, {"-o", dir + "/unpacked", "-y"}, &out), out.constData());
        QCOMPARE(ReadFile(dir + "/unpacked/a.txt"), QByteArray("alpha\n"));
        QCOMPARE(ReadFile(dir + "/unpacked/sub/b.bin"), QByteArray(70000, 'b'));
        // unzip reads the program as the archive it carries.
        QVERIFY2(Run("unzip", {"-t", "-qq", target}, &out), out.constData());
    }

    // An existing program: declined, it stays; a failed run keeps it and
    // leaves no temporary file; accepted and made, it is replaced.
    void existingProgramIsReplacedOnlyWhenComplete() {
        if (!HaveZip()) QSKIP("zip is needed");
        const QString dir = Fresh();
        WriteFile(dir + "/src/a.txt", "alpha\n");
        QVERIFY(Zip(dir + "/src", {"-q", dir + "/arc.zip", "a.txt"}));
        QDir().mkpath(dir + "/out");
        const QString target = dir + "/out/arc.exe";
        WriteFile(target, "old program");
        Window w;
        w.SelectInShellList(dir + "/arc.zip");
        QTRY_VERIFY(w.Enabled("EXEfjlksztse1"));
        const QList<QPair<QString, Answerer::Action>> ask = {{"PTFolderBrowseDlg1", TypePath(dir + "/out")},
                                                             {"SfxQuery", Answer(QMessageBox::Yes)}};
        Make(w, ask + QList<QPair<QString, Answerer::Action>>{{"OverwriteQuery", Answer(QMessageBox::No)}});
        QCOMPARE(ReadFile(target), QByteArray("old program"));

        // The archive cannot be read: nothing is made.
        ::chmod((dir + "/arc.zip").toLocal8Bit().constData(), 0);
        if (::access((dir + "/arc.zip").toLocal8Bit().constData(), R_OK) != 0) {
            Make(w, ask + QList<QPair<QString, Answerer::Action>>{{"OverwriteQuery", Answer(QMessageBox::Yes)}});
            QCOMPARE(ReadFile(target), QByteArray("old program"));
            QCOMPARE(FilesIn(dir + "/out"), QStringList{"arc.exe"});
            QVERIFY(w.Pane()->LastSfx().isEmpty());
        }
        ::chmod((dir + "/arc.zip").toLocal8Bit().constData(), 0644);

        Make(w, ask + QList<QPair<QString, Answerer::Action>>{{"OverwriteQuery", Answer(QMessageBox::Yes)},
                                                              {"SfxCreatedBox", Answer(QMessageBox::Ok)}});
        QCOMPARE(ReadFile(target).left(4), QByteArray("\x7f" "ELF"));
        QCOMPARE(FilesIn(dir + "/out"), QStringList{"arc.exe"});
    }

    // Names the stub cannot write as they are, and a type without a stub,
    // go through a conversion into the work folder first; the program
    // unpacks them, and the user's archive is only read.
    void conversionsBeforeTheProgram_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("accented ZIP") << "zip";
        QTest::newRow("TAR") << "tar";
    }

    void conversionsBeforeTheProgram() {
        QFETCH(QString, kind);
        if (!HaveZip()) QSKIP("zip is needed");
        const QString dir = Fresh();
        const QString name = kind == "zip" ? QString("\u00e1rv\u00edz.txt") : QString("plain.txt");
        WriteFile(dir + "/src/" + name, "tükör\n");
        WriteFile(dir + "/src/sub/b.bin", QByteArray(5000, 'b'));
        const QString arc = dir + (kind == "zip" ? "/arc.zip" : "/arc.tar");
        if (kind == "zip")
            QVERIFY(Zip(dir + "/src", {"-q", "-r", arc, name, "sub"}));
        else
            QVERIFY(Run("tar", {"cf", arc, "-C", dir + "/src", name, "sub"}));
        const QByteArray original = ReadFile(arc);
        QDir().mkpath(dir + "/out");
        Window w;
        w.SelectInShellList(arc);
        QTRY_VERIFY(w.Enabled("EXEfjlksztse1"));
        Make(w, {{"PTFolderBrowseDlg1", TypePath(dir + "/out")},
                 {"SfxQuery", Answer(QMessageBox::Yes)},
                 {"SfxCreatedBox", Answer(QMessageBox::Ok)}});
        QCOMPARE(w.Pane()->LastSfx(), dir + "/out/arc.exe");
        QCOMPARE(w.Pane()->LastConverted(), w->TempFolder() + "arc.a2a");
        QCOMPARE(ReadFile(arc), original);
        QCOMPARE(FilesIn(dir + "/out"), QStringList{"arc.exe"});
        QByteArray out;
        QVERIFY2(Run(dir + "/out/arc.exe", {"-o", dir + "/unpacked", "-y"}, &out), out.constData());
        QCOMPARE(ReadFile(dir + "/unpacked/" + name), QString("tükör\n").toUtf8());
        QCOMPARE(ReadFile(dir + "/unpacked/sub/b.bin"), QByteArray(5000, 'b'));
    }
};

QTEST_MAIN(SfxCommandTest)
#include "sfx_command_test.moc"
