// THTTPGet against a server started on 127.0.0.1: what arrives, what is
// asked for, what is left on disk, and the order of the events, for good
// answers, bad answers, cut and stalled answers, redirects, credentials,
// HTTPS with a certificate of the test's own, abort and work offline.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "net/httpget.h"
#include "test_server.h"

using kv::net::HttpFailure;
using kv::net::THTTPGet;
using namespace kvtest;

// Registers HttpFailure with the meta-type system, which QTest::addColumn<HttpFailure> and QFETCH
// need to store the expected failure in data rows and read it back.
Q_DECLARE_METATYPE(HttpFailure)

namespace {

// Everything one transfer reported, filled by the handlers that Wire installs; the tests inspect
// it after the transfer has ended.
struct Outcome {
    QStringList events;  // "progress", "file", "string", "error", in order
    int progress = 0;
    // Both start at -1, meaning no progress event yet; after that they hold the total and read
    // count of the latest event.
    qint64 lastTotal = -1, lastRead = -1;
    // Set if any progress event names the component itself as its sender; transfers expects every
    // sender to be something else.
    bool progressSenderIsComponent = false;
    // Set when a progress event reports fewer bytes read than the one before, so the read count
    // must never decrease during a transfer.
    bool progressWentBack = false;
    QString file;
    qint64 size = -1;
    QByteArray text;
    HttpFailure failure = HttpFailure::None;
    // True once any of the three end events has been recorded, whatever came before; the waits
    // below use it as their stop condition.
    bool Ended() const {
        return events.contains("file") || events.contains("string") || events.contains("error");
    }
};

// Wires the events of g into an outcome (g must outlive the transfer).
void Wire(THTTPGet& g, Outcome& o) {
    // The handlers capture g and o by reference, so both must stay alive while g may still raise
    // events; calling Wire again replaces all four handlers.
    g.OnProgress = [&g, &o](QObject* sender, qint64 total, qint64 read) {
        o.events << "progress";
        ++o.progress;
        // Comparing with the previous read count catches a count that goes backwards; the first
        // event compares with -1 and so never trips it.
        if (read < o.lastRead) o.progressWentBack = true;
        o.lastTotal = total;
        o.lastRead = read;
        if (sender == &g) o.progressSenderIsComponent = true;
    };
    g.OnDoneFile = [&o](THTTPGet*, const QString& f, qint64 size) {
        o.events << "file";
        o.file = f;
        o.size = size;
    };
    g.OnDoneString = [&o](THTTPGet*, const QByteArray& t) {
        o.events << "string";
        o.text = t;
    };
    // The failure kind is read inside the handler, while the component still holds it for this
    // transfer.
    g.OnError = [&o](THTTPGet* s) {
        o.events << "error";
        o.failure = s->LastFailure();
    };
}

// Starts one transfer on g and waits until an end event has arrived and the component is idle, or
// until timeoutMs runs out. On timeout the outcome is returned as far as it got, and the caller's
// comparisons report the problem.
Outcome Fetch(THTTPGet& g, bool toFile, int timeoutMs = 60000) {
    Outcome o;
    Wire(g, o);
    // toFile chooses between GetFile, which writes to g.FileName, and GetString, which delivers
    // the body in memory.
    if (toFile) g.GetFile();
    else g.GetString();
    (void)QTest::qWaitFor([&] { return o.Ended() && !g.Busy(); }, timeoutMs);
    // Nothing may follow the end.
    QTest::qWait(20);
    // Fetch calls Wire on every call, so reusing the same g for another Fetch sends the later
    // events into the new outcome.
    return o;
}

// Leftover temporary files of a transfer in dir.
QStringList Leftovers(const QString& dir) {
    // Temporary files of a transfer are found by name; QDir::Hidden makes the listing include them
    // even when their names start with a dot.
    return QDir(dir).entryList({"*.kvpart-*"}, QDir::Files | QDir::Hidden);
}

QByteArray Read(const QString& path) {
    QFile f(path);
    // A missing file yields "<missing>" instead of an empty array, so an absent target cannot pass
    // for an expected empty body.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A file that cannot be opened is left unwritten without notice; reading it back then gives
// "<missing>".
void Write(const QString& path, const QByteArray& data) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(data);
}

}  // namespace

// Each test builds its own THTTPGet against the local servers, so no component state carries over
// between tests; the servers' request logs are shared and are cleared before a test counts
// requests.
class HttpGetTest : public QObject {
    Q_OBJECT
    TestServer http_;
    // The HTTPS server runs only if openssl was found and the test certificate was made;
    // haveHttps_ records whether it started.
    TestServer https_;
    TestCertificate cert_;
    bool haveHttps_ = false;
    // Scratch directory for the whole test case; unwritableTarget builds its impossible path under
    // it.
    QTemporaryDir work_;

private slots:
    void initTestCase() {
        qputenv("no_proxy", "*");
        qunsetenv("http_proxy");
        qunsetenv("https_proxy");
        qunsetenv("CURL_CA_BUNDLE");
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
        // Without the plain server no test can run, so the whole test case is skipped.
        if (!http_.Start()) QSKIP("python3 cannot run the test server");
        // The && chain stops at the first step that fails, so cert_.Make and the HTTPS server are
        // not tried when openssl is absent.
        haveHttps_ = !QStandardPaths::findExecutable("openssl").isEmpty() && cert_.Make() &&
                     https_.Start(QString(), cert_.cert, cert_.key);
    }

    // One transfer per row: the events, the bytes, and what is at the
    // target afterwards (the old content stays on every failure).
    void transfers_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("toFile");
        QTest::addColumn<bool>("binary");
        // Goes to StallTimeout; rows that expect Stalled use 1 so they end quickly, the others use
        // 60 so slow but steady bodies are not cut off.
        QTest::addColumn<int>("stall");
        QTest::addColumn<HttpFailure>("failure");
        QTest::addColumn<QByteArray>("body");  // expected bytes on success
        auto P = [](qint64 n) { return Pattern(n); };
        const HttpFailure ok = HttpFailure::None;
        // Each row gives the path, file or string mode, BinaryData, the stall timeout, the
        // expected failure (None for success) and, on success, the exact bytes expected.
        QTest::newRow("file, announced length") << "/bytes/100000" << true << false << 60 << ok << P(100000);
        QTest::newRow("file, one byte") << "/bytes/1" << true << false << 60 << ok << P(1);
        // For a file, an empty body is a success whether or not its length was announced, and the
        // target then holds zero bytes.
        QTest::newRow("file, announced empty") << "/empty" << true << false << 60 << ok << QByteArray();
        QTest::newRow("file, empty without length") << "/emptynolen" << true << false << 60 << ok << QByteArray();
        // With BinaryData set, even an empty body without Content-Length is refused as NoLength,
        // while the row above succeeds at the same address.
        QTest::newRow("file, empty without length, binary")
            << "/emptynolen" << true << true << 60 << HttpFailure::NoLength << QByteArray();
        // A file with a non-empty body and no announced length fails as NoLength even without
        // BinaryData, unlike the string row for the same address.
        QTest::newRow("file, body without length")
            << "/nolen/5000" << true << false << 60 << HttpFailure::NoLength << QByteArray();
        QTest::newRow("file, body cut short")
            << "/short/100000/40000" << true << false << 60 << HttpFailure::Short << QByteArray();
        QTest::newRow("file, 404") << "/status/404" << true << false << 60 << HttpFailure::Status << QByteArray();
        QTest::newRow("file, 500") << "/status/500" << true << false << 60 << HttpFailure::Status << QByteArray();
        QTest::newRow("file, slow") << "/slow/20000/30" << true << false << 60 << ok << P(20000);
        // Both stall rows expect Stalled: one for a body that stops part way, one for a server
        // that never answers.
        QTest::newRow("file, stalled mid-body")
            << "/stall/3000" << true << false << 1 << HttpFailure::Stalled << QByteArray();
        QTest::newRow("file, never answered")
            << "/silent" << true << false << 1 << HttpFailure::Stalled << QByteArray();
        QTest::newRow("file, three redirects") << "/redirect/3" << true << false << 60 << ok << QByteArray("redirected");
        QTest::newRow("file, 301 redirects")
            << "/redirect/2?code=301" << true << false << 60 << ok << QByteArray("redirected");
        QTest::newRow("file, 307 redirects")
            << "/redirect/2?code=307" << true << false << 60 << ok << QByteArray("redirected");
        // Ten redirects in a row are followed; the next row shows that an eleventh ends as a
        // Transfer failure.
        QTest::newRow("string, ten redirects") << "/redirect/10" << false << false << 60 << ok << QByteArray("redirected");
        QTest::newRow("string, eleven redirects")
            << "/redirect/11" << false << false << 60 << HttpFailure::Transfer << QByteArray();
        QTest::newRow("string, announced length") << "/bytes/70000" << false << false << 60 << ok << P(70000);
        QTest::newRow("string, binary with length") << "/bytes/70000" << false << true << 60 << ok << P(70000);
        // A string without announced length is accepted, unless BinaryData is set, as the next row
        // shows.
        QTest::newRow("string, without length") << "/nolen/5000" << false << false << 60 << ok << P(5000);
        QTest::newRow("string, without length, binary")
            << "/nolen/5000" << false << true << 60 << HttpFailure::NoLength << QByteArray();
        // Unlike a file, a string transfer treats an empty body as the Empty failure, with or
        // without an announced length.
        QTest::newRow("string, empty") << "/empty" << false << false << 60 << HttpFailure::Empty << QByteArray();
        QTest::newRow("string, empty without length")
            << "/emptynolen" << false << false << 60 << HttpFailure::Empty << QByteArray();
        QTest::newRow("string, cut short")
            << "/short/100000/40000" << false << false << 60 << HttpFailure::Short << QByteArray();
        QTest::newRow("string, 404") << "/status/404" << false << false << 60 << HttpFailure::Status << QByteArray();
        // With no UserName or Password set, the 401 is not retried and ends as a Status failure.
        QTest::newRow("string, 401 without credentials")
            << "/auth" << false << false << 60 << HttpFailure::Status << QByteArray();
        QTest::newRow("string, stalled") << "/stall/10" << false << false << 1 << HttpFailure::Stalled << QByteArray();
    }
    void transfers() {
        QFETCH(QString, path);
        QFETCH(bool, toFile);
        QFETCH(bool, binary);
        QFETCH(int, stall);
        QFETCH(HttpFailure, failure);
        QFETCH(QByteArray, body);
        QTemporaryDir dir;
        const QString target = dir.path() + "/target.bin";
        // A known old content lets each failing row check that the target was left untouched.
        Write(target, "old content");
        THTTPGet g;
        g.URL = http_.Url(path);
        g.FileName = target;
        g.BinaryData = binary;
        g.StallTimeout = stall;
        const Outcome o = Fetch(g, toFile);
        // A row with a failure must end in "error"; a successful one ends in "file" or "string"
        // according to its mode.
        const QString end = failure != HttpFailure::None ? "error" : toFile ? "file" : "string";
        QCOMPARE(o.events.last(), end);
        QCOMPARE(o.events.count("progress") + 1, o.events.size());  // exactly one end, and last
        QCOMPARE(o.failure, failure);
        QVERIFY(!o.progressWentBack);
        QVERIFY(!o.progressSenderIsComponent);
        if (failure == HttpFailure::None) {
            if (toFile) {
                QCOMPARE(o.file, target);
                // The reported size must equal the body length, e.g. 100000 for "/bytes/100000".
                QCOMPARE(o.size, qint64(body.size()));
                QCOMPARE(Read(target), body);
            } else {
                QCOMPARE(o.text, body);
            }
            // An empty body may bring no progress event, so the last read count is checked only
            // when there were bytes.
            if (!body.isEmpty()) QCOMPARE(o.lastRead, qint64(body.size()));
        } else {
            QCOMPARE(Read(target), QByteArray("old content"));
        }
        // No temporary file may remain, neither after success nor after any failure.
        QCOMPARE(Leftovers(dir.path()), QStringList());
    }

    // Progress comes several times for a slow body, never more often than
    // every 50 ms or so, and ends at the whole size.
    void progressIsPacedAndComplete() {
        THTTPGet g;
        g.URL = http_.Url("/slow/200000/40");
        QElapsedTimer t;
        t.start();
        QVector<qint64> at;
        Outcome o;
        Wire(g, o);
        // The handler from Wire is kept and called from a wrapper that first records the time of
        // each event.
        auto inner = g.OnProgress;
        g.OnProgress = [&](QObject* s, qint64 total, qint64 read) {
            at << t.elapsed();
            inner(s, total, read);
        };
        g.GetString();
        QVERIFY(QTest::qWaitFor([&] { return o.Ended(); }, 30000));
        // A slow body of this size must bring at least three progress events.
        QVERIFY2(o.progress >= 3, qPrintable(QString::number(o.progress)));
        QCOMPARE(o.lastTotal, qint64(200000));
        QCOMPARE(o.lastRead, qint64(200000));
        // Events queued on a busy thread may arrive together, so count
        // them instead: one per 50 ms of the transfer, plus the last.
        QVERIFY2(at.size() <= t.elapsed() / 50 + 2, qPrintable(QString("%1 in %2 ms").arg(at.size()).arg(t.elapsed())));
    }

    // What the server is asked, per property.
    void requestFollowsProperties_data() {
        QTest::addColumn<bool>("useCache");
        QTest::addColumn<QString>("agent");
        QTest::addColumn<QString>("referer");
        QTest::addColumn<QString>("accept");
        QTest::addColumn<QString>("post");
        // Each row sets every property explicitly, and each value is exactly what the matching
        // header must carry.
        QTest::newRow("defaults") << false << "Kestrova" << "" << "*/*" << "";
        QTest::newRow("cache allowed") << true << "Kestrova" << "" << "*/*" << "";
        QTest::newRow("agent, referer, accept")
            << false << "Kestrova - test/" << "http://127.0.0.1/from" << "text/html" << "";
        QTest::newRow("no agent") << false << "" << "" << "*/*" << "";
        // A non-empty PostQuery turns the request into a POST whose body is the query exactly as
        // given, already percent-encoded.
        QTest::newRow("post") << false << "Kestrova" << "" << "*/*" << "a=1&b=x%20y";
    }
    void requestFollowsProperties() {
        QFETCH(bool, useCache);
        QFETCH(QString, agent);
        QFETCH(QString, referer);
        QFETCH(QString, accept);
        QFETCH(QString, post);
        http_.ClearLog();
        THTTPGet g;
        g.URL = http_.Url("/echo");
        g.UseCache = useCache;
        g.Agent = agent;
        g.Referer = referer;
        g.AcceptTypes = accept;
        g.PostQuery = post;
        const Outcome o = Fetch(g, false);
        QCOMPARE(o.events.last(), QString("string"));
        // Exactly one request for "/echo" may appear, so no retry or second request is allowed.
        const auto seen = http_.RequestsFor("/echo");
        QCOMPARE(seen.size(), 1);
        const SeenRequest& r = seen[0];
        // Requests must go out as HTTP/1.0.
        QCOMPARE(r.version, QString("HTTP/1.0"));
        QCOMPARE(r.method, post.isEmpty() ? QString("GET") : QString("POST"));
        QCOMPARE(r.body, post);
        // Content-Type is form encoding when posting; for a GET the comparison with QString()
        // expects nothing.
        QCOMPARE(r.Header("Content-Type"), post.isEmpty() ? QString() : QString("application/x-www-form-urlencoded"));
        QCOMPARE(r.Header("Accept"), accept);
        // Has tells an absent User-Agent from an empty one: with Agent empty the header must not
        // be sent at all.
        QCOMPARE(r.Has("User-Agent"), !agent.isEmpty());
        QCOMPARE(r.Header("User-Agent"), agent);
        QCOMPARE(r.Header("Referer"), referer);
        QCOMPARE(r.Header("Cache-Control"), useCache ? QString() : QString("no-cache"));
        QCOMPARE(r.Header("Pragma"), useCache ? QString() : QString("no-cache"));
        // No credentials were set, so no Authorization header may appear.
        QVERIFY(!r.Has("Authorization"));
    }

    // Which addresses are asked for, and which are refused before anything
    // is sent.
    void addresses_data() {
        QTest::addColumn<QString>("url");      // "@" stands for 127.0.0.1:PORT
        QTest::addColumn<QString>("asked");    // path the server saw, empty: nothing
        QTest::addColumn<bool>("ok");
        QTest::newRow("no scheme") << "@/echo" << "/echo" << true;
        QTest::newRow("upper-case scheme") << "HTTP://@/echo" << "/echo" << true;
        QTest::newRow("http:// only in the query") << "@/echo?u=http://x/" << "/echo?u=http://x/" << true;
        // The server is asked for "/", answers 404, and so the row still ends in error although a
        // request was made.
        QTest::newRow("host without path asks for /") << "http://@" << "/" << false;  // our server: 404
        // These rows must be refused before any connection, so the server log stays empty.
        QTest::newRow("empty host") << "http:///echo" << "" << false;
        QTest::newRow("nothing") << "" << "" << false;
        QTest::newRow("other scheme") << "ftp://@/echo" << "" << false;
        QTest::newRow("file scheme") << "file:///etc/passwd" << "" << false;
    }
    void addresses() {
        QFETCH(QString, url);
        QFETCH(QString, asked);
        QFETCH(bool, ok);
        http_.ClearLog();
        THTTPGet g;
        g.URL = url.replace("@", QString("127.0.0.1:%1").arg(http_.Port()));
        const Outcome o = Fetch(g, false);
        QCOMPARE(o.events.last(), ok ? QString("string") : QString("error"));
        const auto seen = http_.Requests();
        // The whole log is checked, so a refused address must not reach the server on any path.
        QCOMPARE(seen.size(), asked.isEmpty() ? 0 : 1);
        if (!asked.isEmpty()) QCOMPARE(seen[0].path, asked);
    }

    // A closed port: the connection fails and says so (no empty success).
    void refusedConnectionIsAnError_data() {
        QTest::addColumn<bool>("toFile");
        QTest::newRow("file") << true;
        QTest::newRow("string") << false;
    }
    void refusedConnectionIsAnError() {
        QFETCH(bool, toFile);
        QTemporaryDir dir;
        THTTPGet g;
        g.URL = "http://127.0.0.1:1/x";  // nothing listens on port 1
        g.FileName = dir.path() + "/f";
        const Outcome o = Fetch(g, toFile);
        // Only an error is expected; not even a progress event may come first.
        QCOMPARE(o.events, QStringList{"error"});
        QCOMPARE(o.failure, HttpFailure::Connect);
        // A failed connection must not create the target file.
        QVERIFY(!QFile::exists(dir.path() + "/f"));
    }

    // Credentials go only where the server asked for them.
    void credentials() {
        http_.ClearLog();
        {
            THTTPGet g;
            g.URL = http_.Url("/auth");
            g.UserName = "user";
            g.Password = "secret";
            const Outcome o = Fetch(g, false);
            QCOMPARE(o.text, QByteArray("authorized"));
            const auto seen = http_.RequestsFor("/auth");
            // The first request goes without credentials; after the server answers 401 it is sent
            // once more with an Authorization header.
            QCOMPARE(seen.size(), 2);
            QVERIFY(!seen[0].Has("Authorization"));  // asked first, then given
            QVERIFY(seen[1].Has("Authorization"));
        }
        {
            // Redirected to another host name: no credentials follow.
            http_.ClearLog();
            THTTPGet g;
            // "/to" redirects to the address in url; localhost names the same server under a host
            // name other than 127.0.0.1.
            g.URL = http_.Url("/to?url=" + QString("http://localhost:%1/auth").arg(http_.Port()));
            g.UserName = "user";
            g.Password = "secret";
            const Outcome o = Fetch(g, false);
            // Without credentials the redirected request gets 401, so the transfer ends in error.
            QCOMPARE(o.events.last(), QString("error"));
            // The check covers every logged request, the first one to "/to" included.
            for (const SeenRequest& r : http_.Requests()) QVERIFY(!r.Has("Authorization"));
        }
    }

    // Sizes beyond 2 GiB reach the events whole.
    void sizesAre64Bit() {
        QTemporaryDir dir;
        THTTPGet g;
        // The server announces 3221225472 bytes (3 GiB, above the 2147483647 a signed 32-bit value
        // holds) and sends 100000, so the transfer ends early while both sizes can still be
        // compared.
        g.URL = http_.Url("/short/3221225472/100000");
        g.FileName = dir.path() + "/f";
        const Outcome o = Fetch(g, true);
        QCOMPARE(o.events.last(), QString("error"));
        QCOMPARE(o.lastTotal, qint64(3221225472));
        QCOMPARE(o.lastRead, qint64(100000));
    }

    // GetString on a busy component ends the running transfer with OnError
    // and starts nothing; the next call starts the new one.
    void getStringWhileBusy() {
        THTTPGet g;
        g.URL = http_.Url("/slow/10000/300");
        Outcome o;
        Wire(g, o);
        g.GetString();
        // GetString returns before the transfer ends, so the component is still busy here.
        QVERIFY(g.Busy());
        g.URL = http_.Url("/bytes/10");
        g.GetString();  // aborts, starts nothing
        QVERIFY(QTest::qWaitFor([&] { return !g.Busy(); }, 10000));
        // Exactly one non-progress event, which the next line requires to be the error.
        QCOMPARE(o.events.filter("progress", Qt::CaseSensitive).size() + 1, o.events.size());
        QCOMPARE(o.events.last(), QString("error"));
        QCOMPARE(o.failure, HttpFailure::Aborted);
        // Waiting again confirms that the second request never delivers a late string.
        QTest::qWait(100);
        QCOMPARE(o.events.count("error") + o.events.count("string"), 1);
        // On the now idle component the new address starts normally.
        const Outcome second = Fetch(g, false);
        QCOMPARE(second.text, Pattern(10));
    }

    // GetFile while busy does nothing; the running transfer goes on.
    void getFileWhileBusyDoesNothing() {
        QTemporaryDir dir;
        THTTPGet g;
        g.URL = http_.Url("/slow/10000/50");
        g.FileName = dir.path() + "/a";
        Outcome o;
        Wire(g, o);
        g.GetFile();
        g.URL = http_.Url("/bytes/10");
        g.FileName = dir.path() + "/b";
        // This second GetFile is ignored: the first transfer continues and "b" is never created.
        g.GetFile();
        QVERIFY(QTest::qWaitFor([&] { return o.Ended() && !g.Busy(); }, 20000));
        QCOMPARE(o.events.last(), QString("file"));
        QCOMPARE(o.file, dir.path() + "/a");
        QCOMPARE(Read(dir.path() + "/a"), Pattern(10000));
        QVERIFY(!QFile::exists(dir.path() + "/b"));
    }

    // Abort from the progress event, half way through a large body: an
    // error, the old file intact, no temporary file left.
    void abortMidway() {
        QTemporaryDir dir;
        const QString target = dir.path() + "/big";
        Write(target, "old");
        THTTPGet g;
        // 268435456 bytes (256 MiB) is large enough that the abort lands well before the end.
        g.URL = http_.Url("/bytes/268435456");
        g.FileName = target;
        Outcome o;
        Wire(g, o);
        auto inner = g.OnProgress;
        g.OnProgress = [&](QObject* s, qint64 total, qint64 read) {
            inner(s, total, read);
            // Abort is called from inside the progress handler once at least 1 << 20 = 1048576
            // bytes have arrived.
            if (read >= 1 << 20) g.Abort();
        };
        g.GetFile();
        QVERIFY(QTest::qWaitFor([&] { return o.Ended() && !g.Busy(); }, 60000));
        QCOMPARE(o.events.last(), QString("error"));
        QCOMPARE(o.failure, HttpFailure::Aborted);
        // The last reported read stays below the full size, so the transfer stopped early.
        QVERIFY(o.lastRead < 268435456);
        QCOMPARE(Read(target), QByteArray("old"));
        QCOMPARE(Leftovers(dir.path()), QStringList());
    }

    // WaitThread: the call returns after the event, and the event loop ran
    // meanwhile (a timer fired during the wait).
    void waitThreadReturnsAfterTheEvent() {
        THTTPGet g;
        g.URL = http_.Url("/slow/1000/100");
        // With WaitThread set, GetString returns only after the end event has been delivered.
        g.WaitThread = true;
        Outcome o;
        Wire(g, o);
        bool timerRan = false;
        // The timer fires after 200 ms, and can run only if the event loop keeps turning while
        // GetString blocks.
        QTimer::singleShot(200, [&] { timerRan = true; });
        g.GetString();
        QCOMPARE(o.events.last(), QString("string"));
        QVERIFY(!g.Busy());
        QVERIFY(timerRan);
    }

    // Destroying the component mid-transfer: no event, no crash, no file.
    void destroyWhileRunning() {
        QTemporaryDir dir;
        Outcome o;
        {
            // Created on the heap so it can be deleted while its transfer is still running.
            auto* g = new THTTPGet;
            g->URL = http_.Url("/stall/100000");
            g->FileName = dir.path() + "/x";
            Wire(*g, o);
            g->GetFile();
            // The wait lets the transfer get under way before the component is destroyed.
            QTest::qWait(300);
            delete g;
        }
        // A further wait gives any late event the chance to reach o, which outlives the component.
        QTest::qWait(300);
        QVERIFY(!o.Ended());
        QVERIFY(!QFile::exists(dir.path() + "/x"));
        QCOMPARE(Leftovers(dir.path()), QStringList());
    }

    // Work offline: nothing is asked, every transfer ends in OnError.
    void workOffline() {
        http_.ClearLog();
        // A process-wide switch; it is turned off right after the transfer so that a failed
        // comparison below cannot leave later tests offline.
        kv::net::SetWorkOffline(true);
        THTTPGet g;
        g.URL = http_.Url("/bytes/10");
        const Outcome o = Fetch(g, false);
        kv::net::SetWorkOffline(false);
        QCOMPARE(o.events, QStringList{"error"});
        QCOMPARE(o.failure, HttpFailure::Offline);
        // Offline means no request reaches the server at all.
        QCOMPARE(http_.Requests().size(), 0);
        // The same component works again once offline mode is off.
        const Outcome back = Fetch(g, false);
        QCOMPARE(back.text, Pattern(10));
    }

    // The file cannot be created: an error, nothing left behind.
    void unwritableTarget() {
        THTTPGet g;
        g.URL = http_.Url("/bytes/10");
        // The intermediate folders do not exist, so the target cannot be created.
        g.FileName = work_.path() + "/no/such/folder/f";
        const Outcome o = Fetch(g, true);
        QCOMPARE(o.events.last(), QString("error"));
        QCOMPARE(o.failure, HttpFailure::File);
    }

    // HTTPS: a peer whose certificate nobody vouches for is refused before
    // a request is sent; trusted through CURL_CA_BUNDLE or SSL_CERT_FILE it
    // is fetched, also when an http address redirects there.
    void httpsPeerIsChecked_data() {
        QTest::addColumn<QString>("env");
        QTest::addColumn<bool>("viaRedirect");
        QTest::addColumn<bool>("ok");
        QTest::newRow("system certificates only") << "" << false << false;
        QTest::newRow("CURL_CA_BUNDLE") << "CURL_CA_BUNDLE" << false << true;
        QTest::newRow("SSL_CERT_FILE") << "SSL_CERT_FILE" << false << true;
        QTest::newRow("redirect from http, untrusted") << "" << true << false;
        QTest::newRow("redirect from http, trusted") << "CURL_CA_BUNDLE" << true << true;
    }
    void httpsPeerIsChecked() {
        if (!haveHttps_) QSKIP("openssl or the HTTPS server is not available");
        QFETCH(QString, env);
        QFETCH(bool, viaRedirect);
        QFETCH(bool, ok);
        // The variable is set to cert_.cert for this row only and removed again before the
        // comparisons, so a failure cannot carry it into later rows.
        if (!env.isEmpty()) qputenv(env.toUtf8().constData(), cert_.cert.toUtf8());
        https_.ClearLog();
        THTTPGet g;
        // In redirect rows the plain server's "/to" sends the client on to the HTTPS address, so
        // the certificate check must also hold after a redirect.
        g.URL = viaRedirect ? http_.Url("/to?url=" + https_.Url("/bytes/5000")) : https_.Url("/bytes/5000");
        const Outcome o = Fetch(g, false);
        if (!env.isEmpty()) qunsetenv(env.toUtf8().constData());
        QCOMPARE(o.events.last(), ok ? QString("string") : QString("error"));
        if (ok) {
            QCOMPARE(o.text, Pattern(5000));
        } else {
            // An untrusted peer ends as a Tls failure, and the HTTPS server must have logged no
            // request, since the refusal comes before anything is sent.
            QCOMPARE(o.failure, HttpFailure::Tls);
            QCOMPARE(https_.Requests().size(), 0);
        }
    }

    // One GiB arrives whole (checked by its hash, not kept in memory).
    void oneGibibyte() {
        QTemporaryDir dir;
        const QString target = dir.path() + "/gib";
        // 1 << 30 = 1073741824 bytes.
        const qint64 n = qint64(1) << 30;
        THTTPGet g;
        g.URL = http_.Url(QString("/bytes/%1").arg(n));
        g.FileName = target;
        // A limit of 600000 ms, ten minutes, instead of the default minute, for the size of this
        // body.
        const Outcome o = Fetch(g, true, 600000);
        QCOMPARE(o.events.last(), QString("file"));
        QCOMPARE(o.size, n);
        QCOMPARE(QFileInfo(target).size(), n);
        // The file is hashed from disk and compared with the hash of the expected pattern, so the
        // test never holds the gibibyte in memory.
        QCOMPARE(FileSha256(target), PatternSha256(n));
    }
};

// Runs the test slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(HttpGetTest)
#include "httpget_test.moc"
