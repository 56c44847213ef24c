// The browser pane in the real main window: the download options menu and
// its rules for the ten tabs, kept across a restart; text size and page zoom
// menus following the current tab; the context-menu rule of the banner
// markers; keys of the tab pages; work offline; page downloads that leave a
// file only when it is complete.
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <memory>

#include "app/mainwindow.h"
#include "browser/browser_pane.h"
#include "browser/findbar.h"
#include "browser/keswb.h"
#include "net/httpget.h"
#include "browser_window_fixture.h"
#include "net/test_server.h"
#include "platform/settings_store.h"

using namespace kv::browser;
using kv::app::TfrmMain;
using kvtest::TestServer;
using kvtest::Load;
using kvtest::WriteBytes;

namespace {

using Window = kvtest::BrowserWindow;

QMenu* VisibleMenu(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible()) return qobject_cast<QMenu*>(w);
    return nullptr;
}

}  // namespace

class BrowserPaneTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir root_;
    TestServer server_;

    void Trigger(QMenu* menu, const char* name) {
        emit menu->aboutToShow();
        QAction* a = menu->findChild<QAction*>(name);
        QVERIFY2(a, name);
        a->trigger();
    }

private slots:
    void initTestCase() {
        if (!EngineAvailable()) QSKIP("the web engine cannot run here (root without QTWEBENGINE_DISABLE_SANDBOX)");
        WriteBytes(root_.path() + "/plain.html", "<html><head><title>plain</title></head><body>plain</body></html>");
        WriteBytes(root_.path() + "/one-marker.html",
                  "<html><body><div id='phpads_felso_kv'>banner</div><p>text</p></body></html>");
        WriteBytes(root_.path() + "/two-markers.html",
                  "<html><body><div id='phpads_felso_kv'></div><div id='phpads_also_kv'></div></body></html>");
        WriteBytes(root_.path() + "/none.html", "<html><body><p>no banner here</p></body></html>");
        QVERIFY(server_.Start(root_.path()));
    }

    void init() {
        static int n = 0;
        const QString base = home_.path() + QString("/h%1").arg(++n);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            qputenv(v, (base + "/" + QString(v).toLower()).toUtf8());
        kv::platform::SettingsStore s;
        s.WriteInt("View", 7);
    }

    void cleanup() { kv::net::SetWorkOffline(false); }

    // The menu shows the current tab's flags; a click builds the set from
    // all marks and gives it to this tab, or to all ten with "All pages";
    // a tab with a pending set gets it there. The values are stored at exit
    // and taken again at the next start.
    void downloadOptionsMenu() {
        Window w;
        QMenu* menu = w.Pane()->DownloadOptionsMenu();
        auto checked = [&](const char* name) { return menu->findChild<QAction*>(name)->isChecked(); };
        emit menu->aboutToShow();
        for (const char* name : {"DLIMAGE", "VIDEOS", "BGSOUNDS", "RUNACTIVEXCTLS", "DLACTIVEXCTLS", "NO_SCRIPTS",
                                 "NO_JAVA"})
            QVERIFY2(!checked(name), name);
        QVERIFY(checked("AllPage"));
        QVERIFY(checked("SaveDL"));

        Trigger(menu, "NO_SCRIPTS");
        for (int n = 1; n <= 10; ++n) QCOMPARE(w.Wb(n)->DownloadOptions(), 0xF0u);
        // This tab only from now on.
        Trigger(menu, "AllPage");
        QVERIFY(!checked("AllPage"));
        w.Pane()->SelectTab(2);
        Trigger(menu, "DLIMAGE");
        QCOMPARE(w.Wb(2)->DownloadOptions(), 0xE0u);
        QCOMPARE(w.Wb(1)->DownloadOptions(), 0xF0u);
        // Refusing ActiveX also silences the page.
        w.Pane()->SelectTab(3);
        Trigger(menu, "RUNACTIVEXCTLS");
        QCOMPARE(w.Wb(3)->DownloadOptions(), quint32(0xF0 | DLCTL_NO_RUNACTIVEXCTLS | DLCTL_SILENT));
        // A tab with a pending set: the menu shows and changes that one.
        w.Pane()->SelectTab(4);
        w.Wb(4)->SetOldDownLoadOptions(DLCTL_DLIMAGES);
        emit menu->aboutToShow();
        QVERIFY(!checked("DLIMAGE") && checked("VIDEOS") && checked("BGSOUNDS") && !checked("NO_SCRIPTS"));
        Trigger(menu, "NO_JAVA");
        QCOMPARE(w.Wb(4)->OldDownLoadOptions(), quint32(DLCTL_DLIMAGES | DLCTL_NO_JAVA));
        QCOMPARE(w.Wb(4)->DownloadOptions(), 0xF0u);
        // The page takes the flags at its next navigation.
        QVERIFY(Load(w.Wb(2), server_.Url("/files/plain.html")));
        QCOMPARE(w.Wb(2)->AppliedDownloadValue(), 0xE0u);

        w.Close();
        kv::platform::SettingsStore s;
        QCOMPARE(s.ReadInt("dlctl_1", 0), 0xF0);
        QCOMPARE(s.ReadInt("dlctl_2", 0), 0xE0);
        QCOMPARE(s.ReadInt("dlctl_3", 0), int(0xF0 | DLCTL_NO_RUNACTIVEXCTLS | DLCTL_SILENT));
        Window again;
        QCOMPARE(again.Wb(2)->DownloadOptionValue(), 0xE0u);
        QCOMPARE(again.Wb(3)->DownloadOptions(), quint32(0xF0 | DLCTL_NO_RUNACTIVEXCTLS | DLCTL_SILENT));
        // "Save options" off: every tab starts with the defaults next time.
        menu = again.Pane()->DownloadOptionsMenu();
        menu->findChild<QAction*>("SaveDL")->setChecked(false);
        again.Close();
        QCOMPARE(kv::platform::SettingsStore().ReadInt("dlctl_3", 0), 112);
    }

    // Text size and page zoom: the window's menus, the tool bar's popups and
    // ToolButton22 all follow the current tab.
    void textSizeAndPageZoom() {
        Window w;
        QVERIFY(Load(w.Wb(1), server_.Url("/files/plain.html")));
        w->Action("zoom4")->trigger();
        QCOMPARE(w.Wb(1)->GetTextSize(), 4);
        QVERIFY(w.Pane()->TextSizeMenu()->findChild<QAction*>("Zoom14")->isChecked());
        QVERIFY(w->Action("zoom4")->isChecked());
        w->Action("ZoomBody150")->trigger();
        QCOMPARE(w.Wb(1)->ZoomBody(), 150);
        auto* b22 = w.Pane()->findChild<QToolButton*>("ToolButton22");
        QCOMPARE(b22->text(), QString("150%"));
        QTRY_VERIFY(qAbs(w.Wb(1)->AppliedZoom() - 2.1) < 0.001);
        // The popup twin of the zoom menu.
        w.Pane()->PageZoomMenu()->findChild<QAction*>("PopupZoom50")->trigger();
        QCOMPARE(w.Wb(1)->ZoomBody(), 50);
        QCOMPARE(b22->text(), QString("50%"));
        QVERIFY(w->Action("ZoomBody50")->isChecked());
        QVERIFY(!w->Action("ZoomBody150")->isChecked());
        // Another tab shows its own.
        w.Pane()->SelectTab(2);
        QCOMPARE(b22->text(), QString("100%"));
        QVERIFY(w->Action("zoom2")->isChecked());
        QVERIFY(w->Action("ZoomBody100")->isChecked());
        QVERIFY(w.Pane()->TextSizeMenu()->findChild<QAction*>("Zoom12")->isChecked());
        w.Pane()->TextSizeMenu()->findChild<QAction*>("Zoom10")->trigger();
        QCOMPARE(w.Wb(2)->GetTextSize(), 0);
        QCOMPARE(w.Wb(1)->GetTextSize(), 4);
        w.Pane()->SelectTab(1);
        QCOMPARE(b22->text(), QString("50%"));
        QVERIFY(w->Action("zoom4")->isChecked());
    }

    // Exactly one banner marker: no menu; none or two: the page's menu, and
    // the tab's Click says where the next navigation came from.
    void contextMenuMarkers_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("menu");
        QTest::newRow("no marker") << "none.html" << true;
        QTest::newRow("one marker") << "one-marker.html" << false;
        QTest::newRow("two markers") << "two-markers.html" << true;
    }
    void contextMenuMarkers() {
        QFETCH(QString, page);
        QFETCH(bool, menu);
        Window w;
        TKesWB* wb = w.Wb(1);
        QVERIFY(Load(wb, server_.Url("/files/" + page)));
        wb->Click = 0;
        // A right click the engine turns into its context-menu request (the
        // first may come before the page takes input).
        for (int i = 0; i < 50 && !wb->lastContextMenuRequest(); ++i) {
            QTest::mouseClick(wb->focusProxy(), Qt::RightButton, Qt::NoModifier, QPoint(20, 20));
            QTest::qWait(100);
        }
        QVERIFY(wb->lastContextMenuRequest());
        if (menu) {
            QTRY_VERIFY(VisibleMenu("PageContextMenu"));
            QCOMPARE(wb->Click, 2);
            VisibleMenu("PageContextMenu")->close();
        } else {
            QTest::qWait(700);
            QVERIFY(!VisibleMenu("PageContextMenu"));
            QCOMPARE(wb->Click, 0);
        }
    }

    // The window's download components, as the later features use them.
    void downloadComponents() {
        Window w;
        const auto all = w->findChildren<kv::net::THTTPGet*>();
        QCOMPARE(all.size(), 14);
        for (kv::net::THTTPGet* g : all) {
            QCOMPARE(g->Agent, QString("Kestrova - https://www.selvane.example/kestrova/"));
            QCOMPARE(g->AcceptTypes, QString("*/*"));
            QVERIFY(!g->BinaryData);
            QVERIFY(g->UserName.isEmpty() && g->Password.isEmpty());
            const QString name = g->objectName();
            const bool icon = QRegularExpression("^HTTPGet([1-9]|10)$").match(name).hasMatch();
            QVERIFY2(icon || name == "HTTPGet" || name == "HTTPGet_kvlink" || name == "HTTPGet_ver" ||
                         name == "HTTPGet_skin",
                     qPrintable(name));
            QCOMPARE(g->UseCache, icon);
            QCOMPARE(g->WaitThread, name == "HTTPGet");
            QCOMPARE(g->property("Tag").toInt() == 99998, icon || name == "HTTPGet");
        }
    }

    // Stop is there while a page loads, not after.
    void stopButtonFollowsLoading() {
        Window w;
        auto* stop = w.Pane()->findChild<QToolButton*>("StopBtn");
        QVERIFY(!stop->isEnabled());
        QSignalSpy done(w.Wb(1)->Page(), &QWebEnginePage::loadFinished);
        w.Wb(1)->Navigate(server_.Url("/slow/2000/300"));
        QTRY_VERIFY(stop->isEnabled());
        QVERIFY(done.wait(20000));
        QTRY_VERIFY(!stop->isEnabled());
    }

    // The window's keys inside a page: Ctrl+F opens the tab's find bar,
    // Ctrl+N opens nothing.
    void keysInAPage() {
        Window w;
        TKesWB* wb = w.Wb(1);
        QVERIFY(Load(wb, server_.Url("/files/plain.html")));
        const int windows = QApplication::topLevelWidgets().size();
        QTest::keyClick(wb->focusProxy(), Qt::Key_N, Qt::ControlModifier);
        QTest::qWait(300);
        QCOMPARE(QApplication::topLevelWidgets().size(), windows);
        QVERIFY(!w.Pane()->FindBar(1)->isVisible());
        QTest::keyClick(wb->focusProxy(), Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(w.Pane()->FindBar(1)->isVisible());
    }

    // Work offline is kept across a restart and stops the pages.
    void workOffline() {
        {
            Window w;
            QVERIFY(!kv::net::WorkOffline());
            w->Action("kapcs")->trigger();
            QVERIFY(kv::net::WorkOffline());
            QVERIFY(w->Action("kapcs")->isChecked());
            QCOMPARE(w.Pane()->ConnectionMessage(), 686);
            w.Close();
        }
        kv::net::SetWorkOffline(false);
        Window w;
        QVERIFY(kv::net::WorkOffline());
        QVERIFY(w->Action("kapcs")->isChecked());
        server_.ClearLog();
        Load(w.Wb(1), server_.Url("/files/plain.html"));
        QVERIFY(server_.Requests().isEmpty());
        w->Action("kapcs")->trigger();
        QVERIFY(!kv::net::WorkOffline());
        QCOMPARE(kv::platform::SettingsStore().Read("WorkOffline", "?"), QString("0"));
    }

    // Page downloads: a save box, progress in the status bar, and a file
    // only when all of it arrived (cancelled or cut short: nothing left).
    void pageDownloads_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("status");
        QTest::newRow("complete") << "/bytes/300000" << false << qint64(300000) << "done";
        QTest::newRow("cancelled") << "/slow/3000000/400" << true << qint64(-1) << "cancelled";
        QTest::newRow("cut short") << "/short/500000/200000/1500" << false << qint64(-1) << "failed";
        QTest::newRow("cut short while the save box is open")
            << "/short/500000/200000" << false << qint64(-1) << "failed";
    }
    void pageDownloads() {
        QFETCH(QString, path);
        QFETCH(bool, cancel);
        QFETCH(qint64, size);
        QFETCH(QString, status);
        Window w;
        QTemporaryDir out;
        const QString target = out.path() + "/fetched.bin";
        QString dialogName;
        QTimer poll;
        connect(&poll, &QTimer::timeout, &poll, [&] {
            auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            poll.stop();
            dialogName = dlg->objectName();
            dlg->setDirectory(out.path());
            if (auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit")) edit->setText("fetched.bin");
            else dlg->selectFile(target);
            QMetaObject::invokeMethod(dlg, "accept", Qt::QueuedConnection);
        });
        poll.start(30);
        w.Wb(1)->Navigate(server_.Url(path));
        QTRY_COMPARE_WITH_TIMEOUT(dialogName, QString("SaveDownloadDialog"), 15000);
        auto* label = w.Pane()->findChild<QLabel*>("DownloadStatus");
        auto* cancelButton = w.Pane()->findChild<QToolButton*>("DownloadCancel");
        if (cancel) {
            QTRY_VERIFY_WITH_TIMEOUT(w.Pane()->CurrentDownload() &&
                                         w.Pane()->CurrentDownload()->receivedBytes() > 0, 15000);
            QVERIFY(cancelButton->isVisible());
            QVERIFY(label->text().startsWith("fetched.bin: "));
            cancelButton->click();
        }
        auto requests = [&] {
            QStringList r;
            for (const auto& q : server_.Requests()) r << q.path + " " + q.Header("Range");
            if (auto* d = w.Pane()->CurrentDownload()) r << QString("paused %1 reason %2 %3 bytes %4").arg(d->isPaused()).arg(int(d->interruptReason())).arg(d->interruptReasonString()).arg(d->receivedBytes());
            return r.join("; ");
        };
        QTRY_VERIFY2_WITH_TIMEOUT(!w.Pane()->CurrentDownload(), qPrintable(requests()),
                                  30000);
        QTRY_VERIFY2_WITH_TIMEOUT(!w.Pane()->CurrentDownload(), qPrintable(QString("state %1, %2 bytes, %3").arg(w.Pane()->CurrentDownload() ? int(w.Pane()->CurrentDownload()->state()) : -1).arg(w.Pane()->CurrentDownload() ? w.Pane()->CurrentDownload()->receivedBytes() : -1).arg(label->text())), 30000);
        QVERIFY2(label->text().contains(status), qPrintable(label->text()));
        QVERIFY(!cancelButton->isVisible());
        if (size >= 0) {
            QTRY_VERIFY2(QFile::exists(target), qPrintable(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).join(", ") + " / " + label->text()));
            QFile f(target);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), kvtest::Pattern(size));
        }
        // Nothing else: no partial file under any name, also a moment later.
        const QStringList expected = size >= 0 ? QStringList{"fetched.bin"} : QStringList();
        for (int wait : {0, 1500}) {
            QTest::qWait(wait);
            const QStringList left = QDir(out.path()).entryList(QDir::Files | QDir::Hidden);
            QVERIFY2(left == expected, qPrintable(left.join(", ")));
        }
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_CHROMIUM_FLAGS")) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    BrowserPaneTest t;
    return QTest::qExec(&t, argc, argv);
}

#include "browser_pane_test.moc"
