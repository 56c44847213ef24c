// The browser control on its own: the download-control walk and what each
// flag keeps the page from asking the server, zoom levels kept across loads,
// the display address, keys offered to the window, page dialogs (silent or
// ours), work offline, refresh, frames, the user-agent token and untrusted
// certificates. Pages come from a server on 127.0.0.1 whose log shows every
// request that reached it.
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <memory>

#include "browser/keswb.h"
#include "net/httpget.h"
#include "net/test_server.h"

using namespace kv::browser;
using kvtest::TestServer;

namespace {

void WriteText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(text);
}

// Loads address and waits for the page to finish; true when it did.
bool Load(TKesWB& wb, const QString& address, bool* ok = nullptr) {
    QWebEnginePage* page = wb.Page();
    if (!page) return false;
    QSignalSpy done(page, &QWebEnginePage::loadFinished);
    wb.Navigate(address);
    if (!done.wait(20000)) return false;
    if (ok) *ok = done.first().first().toBool();
    return true;
}

QVariant RunScript(TKesWB& wb, const QString& js) {
    QVariant result;
    bool back = false;
    wb.Page()->runJavaScript(js, [&](const QVariant& v) {
        result = v;
        back = true;
    });
    for (int i = 0; i < 1000 && !back; ++i) QTest::qWait(10);
    return result;
}

// Answers the next modal box the page opens with button, remembering it.
struct BoxAnswer {
    QString seenName;
    QTimer poll;
    explicit BoxAnswer(QMessageBox::StandardButton button) {
        QObject::connect(&poll, &QTimer::timeout, &poll, [this, button] {
            QWidget* m = QApplication::activeModalWidget();
            if (!m) return;
            seenName = m->objectName();
            auto* box = qobject_cast<QMessageBox*>(m);
            if (box && box->button(button)) box->button(button)->click();
            else if (auto* dlg = qobject_cast<QDialog*>(m)) dlg->reject();
            poll.stop();
        });
        poll.start(30);
    }
};

}  // namespace

class KesWBTest : public QObject {
    Q_OBJECT
    QTemporaryDir root_;
    TestServer server_;

    QString Page(const QString& name) const { return server_.Url("/files/" + name); }
    bool Seen(const QString& prefix) const { return !server_.RequestsFor(prefix).isEmpty(); }

private slots:
    void initTestCase() {
        if (!EngineAvailable()) QSKIP("the web engine cannot run here (root without QTWEBENGINE_DISABLE_SANDBOX)");
        WriteText(root_.path() + "/effects.html",
                  "<html><head><title>effects</title></head><body>"
                  "<img src='/img/pic.png'>"
                  "<script>fetch('/js/ran').catch(function(){});</script>"
                  "<video src='/media/clip.webm' preload='auto'></video>"
                  "<audio src='/media/sound.ogg' preload='auto'></audio>"
                  "</body></html>");
        WriteText(root_.path() + "/dialogs.html",
                  "<html><body><script>alert('hello from the page');"
                  "var c = confirm('sure?'); var p = prompt('name?', 'x');"
                  "fetch('/after-dialogs?confirm=' + c + '&prompt=' + p).catch(function(){});"
                  "</script></body></html>");
        WriteText(root_.path() + "/form.html",
                  "<html><body><form action='/submitted'><input id='q' name='q' value='v' autofocus>"
                  "</form></body></html>");
        WriteText(root_.path() + "/frames.html",
                  "<html><body><iframe src='about:blank'></iframe><iframe srcdoc='x'></iframe>"
                  "<embed type='application/x-kvtest'></body></html>");
        WriteText(root_.path() + "/plain.html", "<html><head><title>plain</title></head><body>plain</body></html>");
        WriteText(root_.path() + "/My Files/a b.htm", "<html><body>local</body></html>");
        QVERIFY(server_.Start(root_.path()));
    }

    void cleanup() { kv::net::SetWorkOffline(false); }

    // Writing the number rebuilds the set from the members it holds once,
    // keeping only the flags the menus know; the number itself is kept.
    void optionWalk_data() {
        QTest::addColumn<quint32>("value");
        QTest::addColumn<quint32>("set");
        QTest::newRow("images, videos, sounds, silent") << 1073741936u << 0x40000070u;
        QTest::newRow("download-only stays in the number") << 0x870u << 0x70u;
        QTest::newRow("nothing") << 0u << 0u;
        QTest::newRow("offline stays in the number") << 0x80000070u << 0x70u;
        QTest::newRow("all bits: only a quotient of exactly 1 counts") << 0xFFFFFFFFu << 0x40000000u;
        QTest::newRow("no scripts, no Java, no ActiveX") << 0x790u << 0x790u;
        QTest::newRow("non-member bits skipped") << 0x2Fu << 0x20u;
    }
    void optionWalk() {
        QFETCH(quint32, value);
        QFETCH(quint32, set);
        QCOMPARE(DownloadSetFromValue(value), set);
        TKesWB wb;
        QCOMPARE(wb.DownloadOptions(), kDefaultDownloadOptions);
        QCOMPARE(wb.DownloadOptionValue(), 0x70u);
        QCOMPARE(wb.UserInterfaceOptions(), kDefaultUserInterfaceOptions);
        QCOMPARE(wb.ZoomBody(), 100);
        QCOMPARE(wb.ScriptError, false);
        wb.SetDownloadOptionValue(value);
        QCOMPARE(wb.DownloadOptionValue(), value);
        QCOMPARE(wb.DownloadOptions(), set);
        // Writing the set makes the number again from the set alone.
        wb.SetDownloadOptions(wb.DownloadOptions());
        QCOMPARE(wb.DownloadOptionValue(), set);
        // The pending set is stored only.
        wb.SetOldDownLoadOptions(DLCTL_NO_SCRIPTS);
        QCOMPARE(wb.OldDownloadOptionValue(), quint32(DLCTL_NO_SCRIPTS));
        QCOMPARE(wb.DownloadOptions(), set);
    }

    // What each flag keeps the page from fetching, seen in the server's log.
    // The number reaches the page at its next navigation, even when the set
    // it stands for is empty.
    void optionsReachTheServer_data() {
        QTest::addColumn<quint32>("value");
        QTest::addColumn<bool>("img");
        QTest::addColumn<bool>("js");
        QTest::addColumn<bool>("video");
        QTest::addColumn<bool>("audio");
        QTest::newRow("defaults") << 0x70u << true << true << true << true;
        QTest::newRow("no pictures") << 0x60u << false << true << true << true;
        QTest::newRow("no scripts") << 0xF0u << true << false << true << true;
        QTest::newRow("no videos") << 0x50u << true << true << false << true;
        QTest::newRow("no sounds") << 0x30u << true << true << true << false;
        QTest::newRow("only download-only (empty set)") << 0x800u << false << true << false << false;
    }
    void optionsReachTheServer() {
        QFETCH(quint32, value);
        QFETCH(bool, img);
        QFETCH(bool, js);
        QFETCH(bool, video);
        QFETCH(bool, audio);
        TKesWB wb;
        wb.resize(400, 300);
        wb.show();
        QVERIFY(Load(wb, "data:text/html,<p>start</p>"));
        wb.SetDownloadOptionValue(value);
        // Not given to the page until it navigates.
        QCOMPARE(wb.AppliedDownloadValue(), 0x70u);
        server_.ClearLog();
        QVERIFY(Load(wb, Page("effects.html")));
        QCOMPARE(wb.AppliedDownloadValue(), value);
        const struct { bool want; const char* path; } kinds[] = {
            {img, "/img/"}, {js, "/js/"}, {video, "/media/clip"}, {audio, "/media/sound"}};
        for (const auto& k : kinds)
            if (k.want) QTRY_VERIFY2_WITH_TIMEOUT(Seen(k.path), k.path, 10000);
        QTest::qWait(700);  // time for anything unwanted to show up
        for (const auto& k : kinds)
            if (!k.want) QVERIFY2(!Seen(k.path), k.path);
        QVERIFY(Seen("/files/effects.html"));
    }

    // Text size times page zoom is the page's zoom, applied again to every
    // page the view loads; ZoomBody 0 counts as 100.
    void zoomSurvivesLoads_data() {
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("percent");
        QTest::addColumn<double>("factor");
        QTest::addColumn<int>("levelAfter");
        QTest::addColumn<int>("percentAfter");
        QTest::newRow("medium, 100%") << 2 << 100 << 1.0 << 2 << 100;
        QTest::newRow("largest, 100%") << 4 << 100 << 1.4 << 4 << 100;
        QTest::newRow("smallest, 50%") << 0 << 50 << 0.4 << 0 << 50;
        QTest::newRow("medium, 0 counts as 100") << 2 << 0 << 1.0 << 2 << 100;
        QTest::newRow("level 7 is clamped to 4") << 7 << 150 << 2.1 << 4 << 150;
        QTest::newRow("level -1 is clamped to 0") << -1 << 100 << 0.8 << 0 << 100;
        QTest::newRow("largest, 400% at the engine's bound") << 4 << 400 << 5.0 << 4 << 400;
    }
    void zoomSurvivesLoads() {
        QFETCH(int, level);
        QFETCH(int, percent);
        QFETCH(double, factor);
        QFETCH(int, levelAfter);
        QFETCH(int, percentAfter);
        TKesWB wb;
        wb.resize(400, 300);
        wb.show();
        QVERIFY(Load(wb, Page("plain.html")));
        wb.SetTextSize(level);
        wb.SetZoomBody(percent);
        QCOMPARE(wb.GetTextSize(), levelAfter);
        QCOMPARE(wb.ZoomBody(), percentAfter);
        QVERIFY(qAbs(wb.AppliedZoom() - factor) < 0.001);
        // Another page, another origin, and back again.
        for (const QString& next : {QString("data:text/html,<p>other</p>"), Page("plain.html")}) {
            QVERIFY(Load(wb, next));
            QTRY_VERIFY2(qAbs(wb.AppliedZoom() - factor) < 0.001, qPrintable(QString::number(wb.AppliedZoom())));
            const double ratio = RunScript(wb, "window.devicePixelRatio").toDouble();
            QVERIFY2(qAbs(ratio - factor) < 0.01, qPrintable(QString("page sees %1").arg(ratio)));
        }
    }

    // The display form of an address: an error page's address stands for
    // the one that failed, a file address shows as its local path.
    void displayAddress_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shown");
        QTest::newRow("web address unchanged") << "http://example.test/a%20b?x#y" << "http://example.test/a%20b?x#y";
        QTest::newRow("error page") << "res://ieframe.dll/dnserror.htm#http://example.test/"
                                    << "http://example.test/";
        QTest::newRow("error page, # right after res://") << "res://#http://x/" << "http://x/";
        QTest::newRow("error page without #") << "res://ieframe.dll/x.htm" << "res://ieframe.dll/x.htm";
        QTest::newRow("file address") << "file:///home/u/My%20Files/a.htm" << "/home/u/My Files/a.htm";
        QTest::newRow("file address, upper case") << "FILE:///tmp/%C3%A1.htm" << QString("/tmp/\u00e1.htm");
        QTest::newRow("file address, bad escape") << "file:///tmp/%zz/a%20b" << "/tmp/%zz/a%20b";
        QTest::newRow("file address, escape cut off") << "file:///tmp/a%2" << "/tmp/a%2";
        QTest::newRow("file address, signed escape") << "file:///tmp/a%+1" << "/tmp/a%+1";
        QTest::newRow("empty") << "" << "";
    }
    void displayAddress() {
        QFETCH(QString, address);
        QFETCH(QString, shown);
        QCOMPARE(DisplayAddress(address), shown);
    }

    void locationOfALocalPage() {
        TKesWB wb;
        QCOMPARE(wb.LocationURL1(), QString());
        const QString path = root_.path() + "/My Files/a b.htm";
        QVERIFY(Load(wb, QUrl::fromLocalFile(path).toString()));
        QCOMPARE(wb.LocationURL1(), path);
    }

    // Keys reach the window's accelerators as the table says; Enter marks
    // the navigation it starts.
    void keysOfferedToTheWindow_data() {
        QTest::addColumn<int>("tag");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("mods");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<int>("click");
        const int ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier, alt = Qt::AltModifier;
        QTest::newRow("backspace") << 1001 << int(Qt::Key_Backspace) << 0 << false << 0;
        QTest::newRow("enter") << 1001 << int(Qt::Key_Return) << 0 << false << 2;
        QTest::newRow("shift+enter") << 1001 << int(Qt::Key_Return) << shift << true << 2;
        QTest::newRow("ctrl+n") << 1001 << int(Qt::Key_N) << ctrl << false << 0;
        QTest::newRow("ctrl+f") << 1001 << int(Qt::Key_F) << ctrl << true << 0;
        QTest::newRow("alt+left") << 1001 << int(Qt::Key_Left) << alt << true << 0;
        QTest::newRow("letter") << 1001 << int(Qt::Key_A) << 0 << true << 0;
        QTest::newRow("top strip, ctrl+a") << 9999 << int(Qt::Key_A) << ctrl << false << 0;
        QTest::newRow("top strip, ctrl+c") << 9999 << int(Qt::Key_C) << ctrl << true << 0;
        QTest::newRow("top strip, ctrl+x") << 9999 << int(Qt::Key_X) << ctrl << true << 0;
        QTest::newRow("top strip, letter") << 9999 << int(Qt::Key_A) << 0 << true << 0;
        QTest::newRow("top strip, ctrl+n") << 9999 << int(Qt::Key_N) << ctrl << false << 0;
    }
    void keysOfferedToTheWindow() {
        QFETCH(int, tag);
        QFETCH(int, key);
        QFETCH(int, mods);
        QFETCH(bool, offered);
        QFETCH(int, click);
        TKesWB wb;
        wb.Tag = tag;
        wb.resize(400, 300);
        wb.show();
        QVERIFY(Load(wb, "data:text/html,<p>keys</p>"));
        QWidget* target = wb.focusProxy();
        QVERIFY(target);
        int seen = 0;
        wb.OnTranslateAccelerator = [&](TKesWB*, int k, Qt::KeyboardModifiers) {
            if (k == key) ++seen;
            return true;
        };
        wb.Click = 5;
        QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(mods));
        QCOMPARE(seen, offered ? 1 : 0);
        QCOMPARE(wb.Click, click);
    }

    // The mouse entering the view gives it the keyboard, but only while
    // the window is in front; leaving is told too.
    void mouseEntryActivates() {
        TKesWB wb;
        wb.resize(300, 200);
        wb.show();
        QVERIFY(Load(wb, Page("plain.html")));
        int entered = 0, left = 0;
        wb.OnMouseEnter = [&](TKesWB*) { ++entered; };
        wb.OnMouseLeave = [&](TKesWB*) { ++left; };
        auto enter = [&] {
            QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(&wb, &e);
        };
        auto leave = [&] {
            QEvent e(QEvent::Leave);
            QApplication::sendEvent(&wb, &e);
        };
        QWidget other;
        other.show();
        QApplication::setActiveWindow(&other);
        QVERIFY(QTest::qWaitForWindowActive(&other));
        leave();
        QCOMPARE(wb.ActivationFlag(), 0);
        QCOMPARE(left, 1);
        enter();
        QCOMPARE(wb.ActivationFlag(), 0);
        QCOMPARE(entered, 1);
        QApplication::setActiveWindow(&wb);
        QVERIFY(QTest::qWaitForWindowActive(&wb));
        enter();
        QCOMPARE(wb.ActivationFlag(), 1);
        QCOMPARE(entered, 2);
        QTRY_VERIFY(wb.focusProxy()->hasFocus());
    }

    void enterMarksTheNavigationItStarts() {
        TKesWB wb;
        wb.resize(400, 300);
        wb.show();
        QVERIFY(Load(wb, Page("form.html")));
        int clickAtNavigation = -1;
        wb.OnBeforeNavigate2 = [&](TKesWB* w, const QUrl& url, bool top, bool&) {
            if (top && url.path() == "/submitted") clickAtNavigation = w->Click;
        };
        RunScript(wb, "document.getElementById('q').focus(); 1");
        wb.activateWindow();
        wb.focusProxy()->setFocus();
        QTest::keyClick(wb.focusProxy(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(Seen("/submitted"), 10000);
        QCOMPARE(clickAtNavigation, 2);
    }

    // Page dialogs are our boxes; with the silent flag they are answered
    // unseen (alert goes on, confirm and prompt answer no).
    void pageDialogs_data() {
        QTest::addColumn<quint32>("value");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("after");
        QTest::newRow("ours") << 0x70u << true << "/after-dialogs?confirm=false&prompt=null";
        QTest::newRow("silent") << 0x40000070u << false << "/after-dialogs?confirm=false&prompt=null";
    }
    void pageDialogs() {
        QFETCH(quint32, value);
        QFETCH(bool, shown);
        QFETCH(QString, after);
        TKesWB wb;
        wb.resize(400, 300);
        wb.show();
        wb.SetDownloadOptions(DownloadSetFromValue(value));
        QStringList dialogs;
        wb.OnShowDialog = [&](TKesWB*, QWidget* d) { dialogs << d->objectName(); };
        server_.ClearLog();
        if (shown) {
            // Alert, confirm (answered Cancel), prompt (rejected): one after the other.
            auto* poll = new QTimer(this);
            int answered = 0;
            connect(poll, &QTimer::timeout, poll, [&answered, poll] {
                QWidget* m = QApplication::activeModalWidget();
                if (!m) return;
                QVERIFY(m->windowTitle().startsWith("Kestrova"));
                if (auto* box = qobject_cast<QMessageBox*>(m)) {
                    if (answered == 0) QCOMPARE(box->text(), QString("hello from the page"));
                    box->reject();
                } else if (auto* dlg = qobject_cast<QDialog*>(m)) {
                    dlg->reject();
                }
                if (++answered == 3) poll->deleteLater();
            });
            poll->start(30);
            wb.Navigate(Page("dialogs.html"));
        } else {
            wb.Navigate(Page("dialogs.html"));
        }
        QTRY_VERIFY_WITH_TIMEOUT(Seen("/after-dialogs"), 15000);
        QCOMPARE(server_.RequestsFor("/after-dialogs").first().path, after);
        const QStringList expected = shown ? QStringList{"PageDialog", "PageDialog", "PageDialog"} : QStringList();
        QCOMPARE(dialogs, expected);
    }

    // Work offline: a page asks nothing of the network.
    void workOfflineRequestsNothing() {
        TKesWB wb;
        QVERIFY(Load(wb, "data:text/html,<p>start</p>"));
        server_.ClearLog();
        kv::net::SetWorkOffline(true);
        bool ok = true;
        QVERIFY(Load(wb, Page("plain.html"), &ok));
        QVERIFY(!ok);
        QTest::qWait(300);
        QVERIFY(server_.Requests().isEmpty());
        // Local pages still open.
        QVERIFY(Load(wb, QUrl::fromLocalFile(root_.path() + "/plain.html").toString(), &ok));
        QVERIFY(ok);
        kv::net::SetWorkOffline(false);
        QVERIFY(Load(wb, Page("plain.html"), &ok));
        QVERIFY(ok);
        QVERIFY(Seen("/files/plain.html"));
    }

    // Refresh goes through OnRefresh, which may cancel it.
    void refreshCanBeCancelled() {
        TKesWB wb;
        QVERIFY(Load(wb, Page("plain.html")));
        int asked = 0;
        bool cancel = true;
        wb.OnRefresh = [&](TKesWB*, int cmd, bool& c) {
            QCOMPARE(cmd, 2300);
            ++asked;
            c = cancel;
        };
        server_.ClearLog();
        wb.Refresh();
        QTest::qWait(500);
        QCOMPARE(asked, 1);
        QVERIFY(server_.Requests().isEmpty());
        cancel = false;
        QSignalSpy done(wb.Page(), &QWebEnginePage::loadFinished);
        wb.Refresh();
        QVERIFY(done.wait(10000));
        QCOMPARE(asked, 2);
        QVERIFY(Seen("/files/plain.html"));
    }

    // Frames and embedded objects, counted when the page has loaded;
    // commands without a page do nothing.
    void embeddedObjectsAndCommandsWithoutAPage() {
        TKesWB wb;
        QCOMPARE(wb.EmbeddedObjectCount(), 0);
        QVERIFY(!wb.HasDocument());
        for (int cmd : {4, 6, 7, 8, 10}) wb.InvokeCommand(false, cmd, 0);
        for (int cmd : {1, 2, 3}) wb.InvokeCommand(true, cmd, 0);
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(Load(wb, Page("frames.html")));
        QTRY_COMPARE(wb.EmbeddedObjectCount(), 3);
        QVERIFY(Load(wb, Page("plain.html")));
        QTRY_COMPARE(wb.EmbeddedObjectCount(), 0);
    }

    // The properties box tells the page's address and zoom.
    void propertiesBox() {
        TKesWB wb;
        wb.SetZoomBody(150);
        QVERIFY(Load(wb, Page("plain.html")));
        QString address, zoom;
        QTimer::singleShot(100, [&] {
            QWidget* m = QApplication::activeModalWidget();
            QVERIFY(m && m->objectName() == "PagePropertiesDialog");
            address = m->findChild<QLabel*>("PropAddress")->text();
            zoom = m->findChild<QLabel*>("PropZoom")->text();
            static_cast<QDialog*>(m)->accept();
        });
        wb.InvokeCommand(false, 10, 0);
        QCOMPARE(address, Page("plain.html"));
        QCOMPARE(zoom, QString("150%"));
    }

    // The token goes into the agent the pages send while a view that set
    // it lives.
    void userAgentToken() {
        const QString token = "KvTestToken";
        {
            TKesWB wb;
            wb.SetUserAgent(token);
            server_.ClearLog();
            QVERIFY(Load(wb, Page("plain.html")));
            const auto seen = server_.RequestsFor("/files/plain.html");
            QVERIFY(!seen.isEmpty());
            QVERIFY2(seen.first().Header("User-Agent").endsWith(" " + token),
                     qPrintable(seen.first().Header("User-Agent")));
        }
        TKesWB other;
        server_.ClearLog();
        QVERIFY(Load(other, Page("plain.html")));
        const auto seen = server_.RequestsFor("/files/plain.html");
        QVERIFY(!seen.isEmpty());
        QVERIFY(!seen.first().Header("User-Agent").contains(token));
    }

    // An untrusted certificate: an error page standing for the address,
    // nothing sent; going on takes a yes, which holds for that host for the
    // session.
    void untrustedCertificate() {
        kvtest::TestCertificate cert;
        if (QStandardPaths::findExecutable("openssl").isEmpty() || !cert.Make()) QSKIP("openssl cannot make a certificate");
        TestServer https;
        QVERIFY(https.Start(root_.path(), cert.cert, cert.key));
        const QString url = https.Url("/files/plain.html");
        TKesWB wb;
        wb.resize(500, 400);
        wb.show();
        QVERIFY(Load(wb, url));
        QTRY_VERIFY(wb.Page()->title().startsWith("Certificate error"));
        QCOMPARE(wb.LocationURL1(), url);
        QVERIFY(https.Requests().isEmpty());
        QVERIFY(!CertificateAccepted("127.0.0.1"));

        auto goOn = [&] { RunScript(wb, "document.getElementById('goon').click(); 1"); };
        {
            BoxAnswer no(QMessageBox::No);
            goOn();
            QTRY_COMPARE(no.seenName, QString("CertificateBox"));
        }
        QTest::qWait(500);
        QVERIFY(https.Requests().isEmpty());
        QVERIFY(!CertificateAccepted("127.0.0.1"));

        QSignalSpy done(wb.Page(), &QWebEnginePage::loadFinished);
        BoxAnswer yes(QMessageBox::Yes);
        goOn();
        QTRY_COMPARE(yes.seenName, QString("CertificateBox"));
        QTRY_VERIFY_WITH_TIMEOUT(!https.RequestsFor("/files/plain.html").isEmpty(), 15000);
        QTRY_COMPARE(wb.Page()->title(), QString("plain"));
        QVERIFY(CertificateAccepted("127.0.0.1"));
        // Another view of the session goes straight there.
        TKesWB second;
        bool ok = false;
        QVERIFY(Load(second, url, &ok));
        QVERIFY(ok);
        QCOMPARE(second.Page()->title(), QString("plain"));
    }
};

int main(int argc, char** argv) {
    // Run directly (not through ctest): the same environment as there.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    KesWBTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "keswb_test.moc"
