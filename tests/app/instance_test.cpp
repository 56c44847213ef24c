// Single instance with real processes: a second start hands its argument to
// the running copy through the settings store and ends without a window.
// The program runs as a copy with a name of its own, so other copies of
// kestrova on the machine do not count as the running instance.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "platform/settings_store.h"

class InstanceTest : public QObject {
    Q_OBJECT
    QTemporaryDir root_;
    QString exe_;
    QString ini_;
    QProcess first_;
    QByteArray firstOut_;

    QProcessEnvironment Env() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", root_.path() + "/config");
        env.insert("XDG_DATA_HOME", root_.path() + "/data");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("KV_TRACE", "1");
        env.insert("KV_AUTOCLOSE_MS", "200");
        return env;
    }
    // Output of the first copy so far.
    QByteArray FirstOut() {
        firstOut_ += first_.readAllStandardOutput();
        return firstOut_;
    }
    bool WaitFirst(const QByteArray& what, int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (FirstOut().contains(what)) return true;
            first_.waitForReadyRead(50);
        }
        return FirstOut().contains(what);
    }
    QByteArray RunSecond(const QStringList& args, int* exitCode) {
        QProcess p;
        p.setProcessEnvironment(Env());
        p.start(exe_, args);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished();
            *exitCode = -1;
        } else {
            *exitCode = p.exitCode();
        }
        return p.readAllStandardOutput();
    }

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        const QString bin = root_.path() + "/bin/";
        QVERIFY(QDir().mkpath(bin));
        exe_ = bin + QString("kestrova_t%1").arg(QCoreApplication::applicationPid());
        QVERIFY(QFile::copy(KESTROVA_PATH, exe_));
        QVERIFY(QFile::link(QString(KV_DATA_DIR) + "/Full", bin + "Full"));
        ini_ = root_.path() + "/config/Selvane/Kestrova.ini";
        kv::platform::SettingsStore s(ini_);
        s.WriteInt("View", 1);  // no screen-format chooser
        first_.setProcessEnvironment(Env());
        first_.start(exe_, {});
        QVERIFY(first_.waitForStarted());
        QVERIFY2(WaitFirst("kv: started", 15000), FirstOut().constData());
    }

    void secondStartHandsOverAnArchive() {
        const QString zip = root_.path() + "/hand over.zip";
        QFile f(zip);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
        f.close();
        QElapsedTimer t;
        t.start();
        int rc = 0;
        const QByteArray out = RunSecond({zip}, &rc);
        QCOMPARE(rc, 0);
        QVERIFY(!out.contains("kv: started"));
        QVERIFY2(WaitFirst(("kv: open-archive " + zip).toUtf8(), 3000), FirstOut().constData());
        QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(kv::platform::SettingsStore(ini_).Read("Param", "x"), QString(), 1000);
    }

    void secondStartWithoutArgumentBringsTheFirstForward() {
        firstOut_.clear();
        int rc = 0;
        const QByteArray out = RunSecond({}, &rc);
        QCOMPARE(rc, 0);
        QVERIFY(!out.contains("kv: started"));
        QVERIFY2(WaitFirst("kv: icon", 1500), FirstOut().constData());
    }

    void secondStartWhileBusyReportsAndOpensNothing() {
        firstOut_.clear();
        kv::platform::SettingsStore s(ini_);
        s.Write("Busy", "Busy");
        int rc = 0;
        const QByteArray out = RunSecond({root_.path() + "/later.zip"}, &rc);
        QCOMPARE(rc, 0);
        QVERIFY2(out.contains("Kestrova is busy!"), out.constData());
        QVERIFY(WaitFirst("kv: icon", 1500));
        s.Write("Busy", "");
        QTest::qWait(1200);
        QVERIFY2(!FirstOut().contains("open"), FirstOut().constData());
        QCOMPARE(s.Read("Param", "x"), QString());
    }

    void cleanupTestCase() {
        first_.terminate();
        if (!first_.waitForFinished(3000)) first_.kill();
        first_.waitForFinished();
    }
};

QTEST_GUILESS_MAIN(InstanceTest)
#include "instance_test.moc"
