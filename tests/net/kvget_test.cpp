// kvget from the outside: its report lines and exit codes, the shared
// fixture archives fetched byte for byte (sha256 of the fixtures' manifest),
// and the same bytes and verdicts as curl and wget for the same addresses.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "test_server.h"

using namespace kvtest;

namespace {

// Result of one program run; code stays -1 when the run timed out or did not exit normally.
struct Ran {
    int code = -1;
    QByteArray out, err;
};

// Starts program and waits up to timeoutMs, two minutes by default; on timeout it kills the
// process, waits for it to end and returns an empty result with code -1.
Ran RunProgram(const QString& program, const QStringList& args, int timeoutMs = 120000) {
    QProcess p;
    p.start(program, args);
    Ran r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // A crash counts as -1, so it never matches an expected exit code.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    // Output is read only after the process has finished, with standard output and standard error
    // kept apart.
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// KVGET_PATH names the kvget binary and is given at build time.
Ran Kvget(const QStringList& args) { return RunProgram(KVGET_PATH, args); }

QByteArray LastLine(const QByteArray& text) {
    // Trimming first drops the trailing newline, which would otherwise leave an empty last line.
    const QList<QByteArray> lines = text.trimmed().split('\n');
    return lines.isEmpty() ? QByteArray() : lines.last();
}

}  // namespace

class KvgetTest : public QObject {
    Q_OBJECT
    TestServer server_;

private slots:
    void initTestCase() {
        qputenv("no_proxy", "*");
        qunsetenv("http_proxy");
        qunsetenv("https_proxy");
        // Without the fixtures directory the server serves the temporary directory instead, so the
        // other tests still run while fixturesArriveWhole skips itself.
        const QString fixtures = QStringLiteral(KV_FIXTURES_DIR);
        if (!server_.Start(QDir(fixtures).exists() ? fixtures : QDir::tempPath()))
            QSKIP("python3 cannot run the test server");
    }

    // Command lines and what kvget says and returns for them.
    void reportsAndExitCodes_data() {
        QTest::addColumn<QStringList>("args");  // "@" is the server's address
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("last");   // the last line of standard error starts so
        QTest::addColumn<QByteArray>("out");    // standard output, when it matters
        // Usage errors exit with 7, transfer failures with 2 and success with 0, as the rows below
        // expect.
        QTest::newRow("no address") << QStringList{} << 7 << QByteArray("usage:") << QByteArray();
        QTest::newRow("unknown option") << QStringList{"-z", "@/bytes/1"} << 7 << QByteArray("usage:") << QByteArray();
        QTest::newRow("three operands") << QStringList{"@/a", "b", "c"} << 7 << QByteArray("usage:") << QByteArray();
        QTest::newRow("stall not a number") << QStringList{"--stall", "x", "@/bytes/1"} << 7 << QByteArray("usage:")
                                            << QByteArray();
        QTest::newRow("missing value") << QStringList{"@/bytes/1", "-d"} << 7 << QByteArray("usage:") << QByteArray();
        QTest::newRow("string") << QStringList{"@/bytes/10"} << 0 << QByteArray("done-string 10") << Pattern(10);
        QTest::newRow("string, waiting") << QStringList{"-w", "@/bytes/10"} << 0 << QByteArray("done-string 10")
                                         << Pattern(10);
        QTest::newRow("404") << QStringList{"@/status/404"} << 2 << QByteArray("error") << QByteArray();
        QTest::newRow("binary without length") << QStringList{"-b", "@/nolen/10"} << 2 << QByteArray("error")
                                               << QByteArray();
        // The abort comes after 1048576 bytes (1 MiB) of a 268435456-byte body.
        QTest::newRow("abort after a MiB") << QStringList{"--abort-after", "1048576", "@/bytes/268435456"} << 2
                                           << QByteArray("error aborted") << QByteArray();
        QTest::newRow("stall") << QStringList{"--stall", "1", "@/stall/10"} << 2 << QByteArray("error stalled")
                               << QByteArray();
        // The echoed body varies, so this row checks the method field instead of the exact output.
        QTest::newRow("post") << QStringList{"-d", "k=v", "@/echo"} << 0 << QByteArray("done-string") << QByteArray();
    }
    void reportsAndExitCodes() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QByteArray, last);
        QFETCH(QByteArray, out);
        // server_.Url("") gives the server's base address, which replaces "@" in every argument.
        for (QString& a : args) a.replace("@", server_.Url(""));
        const Ran r = Kvget(args);
        QCOMPARE(r.code, code);
        // For usage errors more lines may follow the usage text, so there it is enough that
        // standard error contains it.
        QVERIFY2(LastLine(r.err).startsWith(last) || (code == 7 && r.err.contains(last)), r.err.constData());
        if (!out.isEmpty()) QCOMPARE(r.out, out);
        // A successful post to "/echo" must show the method POST in the echoed JSON on standard
        // output.
        if (code == 0 && args.contains("-d")) QVERIFY(r.out.contains("\"method\": \"POST\""));
        // Progress lines come before the end, and only numbers.
        for (const QByteArray& line : r.err.split('\n'))
            if (line.startsWith("progress ")) QCOMPARE(line.split(' ').size(), 3);
    }

    // A file transfer reports the file and its size.
    void fileReport() {
        QTemporaryDir dir;
        const QString f = dir.path() + "/out.bin";
        const Ran r = Kvget({server_.Url("/bytes/123456"), f});
        QCOMPARE(r.code, 0);
        // The report line is "done-file", then the target path and the byte count.
        QCOMPARE(LastLine(r.err), QByteArray("done-file " + f.toUtf8() + " 123456"));
        // At least one progress line must come before the report.
        QVERIFY(r.err.startsWith("progress "));
        QCOMPARE(FileSha256(f), PatternSha256(123456));
    }

    // Every archive of the shared fixtures arrives byte for byte with kvget,
    // curl and wget alike.
    void fixturesArriveWhole() {
        const QString root = QStringLiteral(KV_FIXTURES_DIR);
        QFile manifest(root + "/manifest.json");
        if (!manifest.open(QIODevice::ReadOnly)) QSKIP("shared fixtures not found");
        // The manifest is an array of objects, each naming an archive and its sha256 as text.
        const QJsonArray entries = QJsonDocument::fromJson(manifest.readAll()).array();
        const bool curl = !QStandardPaths::findExecutable("curl").isEmpty();
        const bool wget = !QStandardPaths::findExecutable("wget").isEmpty();
        QTemporaryDir dir;
        int n = 0;
        for (const QJsonValue& v : entries) {
            const QJsonObject e = v.toObject();
            const QString file = e["file"].toString();
            const QByteArray sha = e["sha256"].toString().toLatin1();
            // Entries without a file or a hash are skipped.
            if (file.isEmpty() || sha.isEmpty()) continue;
            // The path is percent-encoded with "/" kept, so archives in subfolders keep their path
            // segments.
            const QString url = server_.Url("/files/" + QString::fromLatin1(QUrl::toPercentEncoding(file, "/")));
            // Numbered output names keep each download apart, whatever the archive is called.
            const QString out = dir.path() + QString("/f%1").arg(++n);
            QCOMPARE(Kvget({url, out}).code, 0);
            QVERIFY2(FileSha256(out) == sha, qPrintable(file));
            if (curl) {
                // curl -f turns an HTTP error into a nonzero exit; each tool writes to its own
                // file next to kvget's.
                QCOMPARE(RunProgram("curl", {"-s", "-f", "-o", out + ".curl", url}).code, 0);
                QVERIFY2(FileSha256(out + ".curl") == sha, qPrintable(file));
            }
            if (wget) {
                QCOMPARE(RunProgram("wget", {"-q", "-O", out + ".wget", url}).code, 0);
                QVERIFY2(FileSha256(out + ".wget") == sha, qPrintable(file));
            }
        }
        // The manifest must have named at least one archive, so an empty one cannot pass.
        QVERIFY(n > 0);
    }

    // The same address: the same bytes, or all three refuse.
    void agreesWithCurlAndWget_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ok");
        QTest::newRow("announced length") << "/bytes/3000000" << true;
        QTest::newRow("redirects") << "/redirect/4" << true;
        QTest::newRow("no length, to standard output") << "/nolen/70000" << true;
        QTest::newRow("404") << "/status/404" << false;
        QTest::newRow("500") << "/status/500" << false;
    }
    void agreesWithCurlAndWget() {
        QFETCH(QString, path);
        QFETCH(bool, ok);
        if (QStandardPaths::findExecutable("curl").isEmpty() || QStandardPaths::findExecutable("wget").isEmpty())
            QSKIP("curl or wget is not installed");
        const QString url = server_.Url(path);
        const Ran k = Kvget({url});
        // curl needs -L to follow redirects and -f to fail on HTTP errors; wget follows redirects
        // and fails on errors by default, and "-O -" sends its body to standard output.
        const Ran c = RunProgram("curl", {"-s", "-f", "-L", url});
        const Ran w = RunProgram("wget", {"-q", "-O", "-", url});
        QCOMPARE(k.code == 0, ok);
        QCOMPARE(c.code == 0, ok);
        QCOMPARE(w.code == 0, ok);
        if (ok) {
            QCOMPARE(k.out, c.out);
            QCOMPARE(k.out, w.out);
        } else {
            // On failure kvget must write nothing to standard output.
            QVERIFY(k.out.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(KvgetTest)
#include "kvget_test.moc"
