// The program as real processes on a real X server (run under xvfb-run,
// with openbox as the window manager when it is installed): which running
// copies a second start hands over to, where the window lands at a scale
// factor of 2, and a screen reader's property query on the accessibility
// bus. The program runs as a copy with a name of its own.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

#include "platform/settings_store.h"

namespace {

struct Copy {
    std::unique_ptr<QProcess> p = std::make_unique<QProcess>();
    QByteArray out;
    QByteArray Out() {
        out += p->readAllStandardOutput();
        return out;
    }
    bool Wait(const QByteArray& what, int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms && !Out().contains(what)) {
            if (p->state() == QProcess::NotRunning) break;
            p->waitForReadyRead(50);
        }
        return Out().contains(what);
    }
    void Stop() {
        if (p->state() == QProcess::NotRunning) return;
        ::kill(pid_t(p->processId()), SIGCONT);
        p->terminate();
        if (!p->waitForFinished(3000)) p->kill();
        p->waitForFinished();
    }
    ~Copy() { Stop(); }
};

}  // namespace

class DesktopTest : public QObject {
    Q_OBJECT
    QTemporaryDir root_;
    QString exe_;
    QProcess wm_;

    QProcessEnvironment Env(const QString& home) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.insert("XDG_CONFIG_HOME", root_.path() + "/" + home + "/config");
        env.insert("XDG_DATA_HOME", root_.path() + "/" + home + "/data");
        env.insert("KV_TRACE", "1");
        env.insert("KV_HANDOVER_WAIT_MS", "1500");
        kv::platform::SettingsStore(root_.path() + "/" + home + "/config/Selvane/Kestrova.ini").WriteInt("View", 1);
        return env;
    }
    void Start(Copy& c, const QProcessEnvironment& env, const QString& program, const QStringList& args = {}) {
        c.p->setProcessEnvironment(env);
        c.p->start(program, args);
        QVERIFY(c.p->waitForStarted());
    }

private slots:
    void initTestCase() {
        if (qEnvironmentVariable("DISPLAY").isEmpty()) QSKIP("needs an X server (run under xvfb-run)");
        const QString bin = root_.path() + "/bin/";
        QVERIFY(QDir().mkpath(bin));
        exe_ = bin + QString("kestrova_x%1").arg(QCoreApplication::applicationPid());
        QVERIFY(QFile::copy(KESTROVA_PATH, exe_));
        QVERIFY(QFile::link(QString(KV_DATA_DIR) + "/Full", bin + "Full"));
        const QString openbox = QStandardPaths::findExecutable("openbox");
        if (!openbox.isEmpty()) {
            wm_.start(openbox, {});
            QTest::qWait(800);
        }
    }
    void cleanupTestCase() {
        if (wm_.state() != QProcess::NotRunning) {
            wm_.terminate();
            wm_.waitForFinished(3000);
        }
    }

    // A second start hands over only to a listening copy of the same user
    // with the same settings on the same display; otherwise it starts.
    void secondStartHandsOverOnlyToASibling_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<bool>("handsOver");
        QTest::newRow("sibling") << "same" << true;
        QTest::newRow("other settings") << "other-settings" << false;
        QTest::newRow("other display") << "other-display" << false;
        QTest::newRow("same name, another program") << "impostor" << false;
        QTest::newRow("hung copy") << "hung" << false;
    }
    void secondStartHandsOverOnlyToASibling() {
        QFETCH(QString, first);
        QFETCH(bool, handsOver);
        static int n = 0;
        const QString home = QString("h%1").arg(++n);
        Copy a, b;
        QProcessEnvironment env = Env(home);
        if (first == "impostor") {
            // Another program whose executable has the same file name.
            const QString dir = root_.path() + "/other/";
            QDir().mkpath(dir);
            const QString fake = dir + QFileInfo(exe_).fileName();
            if (!QFileInfo::exists(fake)) QVERIFY(QFile::copy(QStandardPaths::findExecutable("sleep"), fake));
            Start(a, env, fake, {"60"});
        } else {
            QProcessEnvironment e = first == "other-settings" ? Env(home + "-other") : env;
            if (first == "other-display") {
                e.insert("QT_QPA_PLATFORM", "offscreen");
                e.insert("DISPLAY", ":97");
            }
            Start(a, e, exe_);
            QVERIFY2(a.Wait("kv: started", 15000), a.Out().constData());
            if (first == "hung") ::kill(pid_t(a.p->processId()), SIGSTOP);
        }
        QElapsedTimer t;
        t.start();
        Start(b, env, exe_);
        if (handsOver) {
            QVERIFY(b.p->waitForFinished(10000));
            QCOMPARE(b.p->exitCode(), 0);
            QVERIFY(!b.Out().contains("kv: started"));
            QVERIFY2(a.Wait("kv: icon", 3000), a.Out().constData());
        } else {
            QVERIFY2(b.Wait("kv: started", 15000), b.Out().constData());
            QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
            // The withdrawn message is not left for anyone to pick up.
            QTRY_COMPARE_WITH_TIMEOUT(
                kv::platform::SettingsStore(root_.path() + "/" + home + "/config/Selvane/Kestrova.ini").Read("Message"),
                QString(), 3000);
        }
    }

    // At twice the scale the 800x600 window does not fit a 1024x768 screen:
    // it is made to fit, title bar on screen.
    void scaledWindowStaysOnScreen_data() {
        QTest::addColumn<QString>("scale");
        QTest::newRow("1") << "1";
        QTest::newRow("2") << "2";
    }
    void scaledWindowStaysOnScreen() {
        QFETCH(QString, scale);
        Copy a;
        QProcessEnvironment env = Env("scale" + scale);
        env.insert("QT_SCALE_FACTOR", scale);
        Start(a, env, exe_);
        QVERIFY2(a.Wait("kv: geometry", 15000), a.Out().constData());
        a.Wait("\n", 200);
        const QRegularExpression re("kv: geometry (-?\\d+) (-?\\d+) (\\d+) (\\d+) screen (-?\\d+) (-?\\d+) (\\d+) (\\d+)");
        const auto m = re.match(QString::fromUtf8(a.Out()));
        QVERIFY2(m.hasMatch(), a.Out().constData());
        const QRect frame(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
        const QRect screen(m.captured(5).toInt(), m.captured(6).toInt(), m.captured(7).toInt(), m.captured(8).toInt());
        QVERIFY2(screen.contains(frame), qPrintable(QString("frame %1,%2 %3x%4 screen %5x%6")
                                                        .arg(frame.x()).arg(frame.y()).arg(frame.width())
                                                        .arg(frame.height()).arg(screen.width()).arg(screen.height())));
    }

    // A screen reader's GetAll on the accessibility bus is answered and the
    // program keeps running (the toolkit's bridge alone crashes on it).
    void screenReaderPropertyQuery() {
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        const QString gdbus = QStandardPaths::findExecutable("gdbus");
        QString launcher = "/usr/libexec/at-spi-bus-launcher";
        if (daemon.isEmpty() || gdbus.isEmpty() || !QFileInfo::exists(launcher))
            QSKIP("dbus-daemon, gdbus and at-spi-bus-launcher are needed");
        QProcess bus;
        bus.start(daemon, {"--session", "--nofork", "--print-address=1"});
        QVERIFY(bus.waitForStarted());
        QVERIFY(bus.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(bus.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        QProcessEnvironment env = Env("a11y");
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        QProcess at;
        at.setProcessEnvironment(env);
        at.start(launcher, {"--launch-immediately"});
        QVERIFY(at.waitForStarted());
        QTest::qWait(700);
        Copy a;
        Start(a, env, exe_);
        QVERIFY2(a.Wait("kv: started", 15000), a.Out().constData());
        QTest::qWait(1500);
        auto call = [&](const QStringList& args) {
            QProcess g;
            g.setProcessEnvironment(env);
            g.start(gdbus, args);
            g.waitForFinished(10000);
            return QString::fromUtf8(g.readAllStandardOutput());
        };
        const QString reply = call({"call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                                    "--method", "org.a11y.Bus.GetAddress"});
        const QString a11y = QRegularExpression("'([^']+)'").match(reply).captured(1);
        QVERIFY2(!a11y.isEmpty(), qPrintable(reply));
        const QString names = call({"call", "--address", a11y, "--dest", "org.freedesktop.DBus", "--object-path",
                                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
        QStringList answers;
        for (auto it = QRegularExpression("'(:[0-9.]+)'").globalMatch(names); it.hasNext();) {
            const QString name = it.next().captured(1);
            for (const char* iface : {"org.a11y.atspi.Accessible", "org.a11y.atspi.Component", ""})
                answers << call({"call", "--address", a11y, "--dest", name, "--object-path",
                                 "/org/a11y/atspi/accessible/root", "--method",
                                 "org.freedesktop.DBus.Properties.GetAll", iface});
        }
        QTest::qWait(500);
        QCOMPARE(a.p->state(), QProcess::Running);
        QVERIFY2(answers.join('\n').contains("'Name': <'"), qPrintable(answers.join('\n')));
        a.Stop();
        at.terminate();
        at.waitForFinished(3000);
        bus.terminate();
        bus.waitForFinished(3000);
    }
};

QTEST_GUILESS_MAIN(DesktopTest)
#include "desktop_test.moc"
