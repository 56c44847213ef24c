// The browser tabs in the real main window and the address box on its own:
// the tab events of a page, a redirect and a 404; stop, refresh and their
// all-tabs forms as the server sees them; reset with an opener; reset and
// refresh; automatic refresh; site icons; the page scan for feeds shown as
// XML; the address box's keys, recording rule, storage and clear commands;
// the window's keys while a page has the focus.
#include <QAbstractItemView>
#include <QCompleter>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWebEnginePage>
#include <memory>

#include "app/mainwindow.h"
#include "browser/address_bar.h"
#include "browser/browser_pane.h"
#include "browser/browser_tabs.h"
#include "browser/keswb.h"
#include "browser_window_fixture.h"
#include "net/test_server.h"
#include "platform/settings_store.h"

using namespace kv::browser;
using kv::app::TfrmMain;
using kvtest::TestServer;
using kvtest::Load;
using kvtest::WriteBytes;

namespace {

// A 16 x 16 icon file: one 32-bit image.
QByteArray IconFile() {
    QByteArray ico;
    auto u16 = [&](int v) { ico.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    auto u32 = [&](quint32 v) { u16(v & 0xFFFF), u16(v >> 16); };
    const int pixels = 16 * 16 * 4, mask = 16 * 4, size = 40 + pixels + mask;
    u16(0), u16(1), u16(1);
    ico.append(char(16)).append(char(16)).append(char(0)).append(char(0));
    u16(1), u16(32), u32(size), u32(22);
    u32(40), u32(16), u32(32), u16(1), u16(32), u32(0), u32(pixels + mask), u32(0), u32(0), u32(0), u32(0);
    for (int i = 0; i < 256; ++i) ico.append(char(0x20)).append(char(0x80)).append(char(0xE0)).append(char(0xFF));
    ico.append(QByteArray(mask, '\0'));
    return ico;
}

using Window = kvtest::BrowserWindow;

// Types an address into tab n's box and waits for the page.
bool Type(Window& w, int n, const QString& address) {
    w.Pane()->SelectTab(n);
    TKesWB* wb = w.Wb(n);
    QSignalSpy done(wb->Page(), &QWebEnginePage::loadFinished);
    TKesIEAddress* bar = w.Bar(n);
    bar->setFocus();
    bar->setEditText(address);
    QTest::keyClick(bar->lineEdit(), Qt::Key_Return);
    return done.wait(20000);
}

int Count(const TestServer& s, const QString& path) { return s.RequestsFor(path).size(); }

}  // namespace

class BrowserTabsTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;
    QTemporaryDir root_;
    QTemporaryDir bare_;  // a second server root without a site icon
    TestServer server_;
    TestServer bareServer_;
    int homeNo_ = 0;

private slots:
    void initTestCase() {
        if (!EngineAvailable()) QSKIP("the web engine cannot run here (root without QTWEBENGINE_DISABLE_SANDBOX)");
        auto page = [&](const QString& name, const QString& title, const QString& body = "text") {
            WriteBytes(root_.path() + "/" + name,
                       QString("<html><head><title>%1</title></head><body>%2</body></html>").arg(title, body).toUtf8());
        };
        page("a.html", "Page A");
        page("b.html", "Page B");
        page("untitled.html", "");
        page("long.html", QString(100, 'x'));
        page("opener.html", "Opener",
             "<a id='l' target='_blank' href='a.html' style='display:block;width:100%;height:600px'>open</a>");
        WriteBytes(root_.path() + "/favicon.ico", IconFile());
        WriteBytes(root_.path() + "/rss2.xml",
                   "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><item><title>i</title>"
                   "</item></channel></rss>");
        WriteBytes(root_.path() + "/rss1.xml",
                   "<?xml version=\"1.0\"?><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
                   "xmlns=\"http://purl.org/rss/1.0/\"><channel><title>T</title></channel></rdf:RDF>");
        WriteBytes(root_.path() + "/atom.xml",
                   "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title></feed>");
        WriteBytes(root_.path() + "/other.xml", "<?xml version=\"1.0\"?><catalog><item>rss</item></catalog>");
        WriteBytes(bare_.path() + "/a.html", "<html><head><title>bare</title></head><body>bare</body></html>");
        WriteBytes(bare_.path() + "/broken/a.html", "<html><head><title>b</title></head><body>b</body></html>");
        QVERIFY(server_.Start(root_.path()));
        QVERIFY(bareServer_.Start(bare_.path()));
    }

    void init() {
        const QString base = home_.path() + QString("/h%1").arg(++homeNo_);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            qputenv(v, (base + "/" + QString(v).toLower()).toUtf8());
        kv::platform::SettingsStore s;
        s.WriteInt("View", 7);
        s.Write("Busy", "");
    }

    // The rules of the tab events that need no page.
    void rules() {
        struct { int p, max, percent; } progress[] = {{1, 1, 0}, {200, 100, 99}, {51, 100, 50}, {0, 100, 0},
                                                     {5, 0, 0},  {-3, 10, 0},   {100, 100, 99}};
        for (const auto& c : progress) QCOMPARE(ProgressPercent(c.p, c.max), c.percent);
        QCOMPARE(TabCaption(3, ""), QString("3."));
        QCOMPARE(TabCaption(3, "About:Blank"), QString("3."));
        QCOMPARE(TabCaption(10, QString(71, 'y')), QString(70, 'y') + "...");
        QCOMPARE(TabCaption(1, QString(70, 'y')), QString(70, 'y'));
        struct { const char* page; const char* icon; } icons[] = {
            {"https://example.org:8443/a/b.html?x", "https://example.org:8443/favicon.ico"},
            {"http://example.org/", "http://example.org/favicon.ico"},
            {"file:///tmp/a.html", ""},
            {"about:blank", ""}};
        for (const auto& c : icons) QCOMPARE(IconAddress(QUrl(c.page)), QString(c.icon));
        // Animation: anything below the first frame starts it, the last wraps.
        QCOMPARE(NextAnimationFrame(-1), 39);
        QCOMPARE(NextAnimationFrame(41), 42);
        QCOMPARE(NextAnimationFrame(42), 39);
        QCOMPARE(NextAnimationFrame(70), 70);
    }

    // A typed address, a redirect and a 404: captions, the page-command
    // flags, what the box lists and shows.
    void tabEvents_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("shown");
        QTest::newRow("page") << "/files/a.html" << "Page A" << "/files/a.html";
        QTest::newRow("untitled") << "/files/untitled.html" << "3." << "/files/untitled.html";
        QTest::newRow("redirect") << "/redirect/1" << "3." << "/redirect/0";
        QTest::newRow("404") << "/status/404" << "3." << "/status/404";
    }
    void tabEvents() {
        QFETCH(QString, path);
        QFETCH(QString, caption);
        QFETCH(QString, shown);
        Window w;
        QVERIFY(Type(w, 3, server_.Url(path)));
        // The caption follows the title; none gives the tab's number.
        QTRY_COMPARE(w.Caption(3), caption);
        const TTabState& t = w.Pane()->Tab(3);
        for (int f = 1; f <= 6; ++f) QVERIFY2(t.flags[f], qPrintable(QString::number(f)));
        QTRY_VERIFY(!t.loading);
        // What was typed is listed; where the server sent it is only shown.
        QTRY_COMPARE(w.Bar(3)->currentText(), server_.Url(shown));
        QCOMPARE(w.Bar(3)->Entries(), QStringList{server_.Url(path)});
        QVERIFY(w->Action("RefreshCurrent1")->isEnabled());
        QVERIFY(w->Action("MenuPrintPreview")->isEnabled());
        // Other tabs were never shown: no browser, blank caption.
        QVERIFY(!w.Pane()->Webbrowser(5));
        QCOMPARE(w.Caption(5), QString("5."));
    }

    // Open (Ctrl+O): the address given goes to the current tab and, chosen
    // by the user, into its list.
    void openCommand() {
        Window w;
        w.Pane()->SelectTab(1);
        QSignalSpy done(w.Wb(1)->Page(), &QWebEnginePage::loadFinished);
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            QWidget* d = QApplication::activeModalWidget();
            if (!d || d->objectName() != "OpenAddressDialog") return;
            answer.stop();
            d->findChild<QLineEdit*>("OpenAddress")->setText(server_.Url("/files/b.html"));
            static_cast<QDialog*>(d)->accept();
        });
        answer.start(100);
        w.Bar(1)->setFocus();
        QTest::keyClick(w.Bar(1)->lineEdit(), Qt::Key_O, Qt::ControlModifier);
        QVERIFY(done.wait(20000));
        QCOMPARE(w.Wb(1)->url().toString(), server_.Url("/files/b.html"));
        QCOMPARE(w.Bar(1)->Entries(), QStringList{server_.Url("/files/b.html")});
        // The gauge's highest progress of a finished page.
        QCOMPARE(w.Pane()->Tab(1).highestProgress, 99);
    }

    // A long title is cut; print preview follows the engine's version text.
    void captionsAndPrintPreview() {
        Window w;
        QVERIFY(Type(w, 1, server_.Url("/files/long.html")));
        QTRY_COMPARE(w.Caption(1), QString(70, 'x') + "...");
        w.Pane()->BrowserVersion = "5.01";
        w.Pane()->menuesbutton();
        QVERIFY(!w->Action("MenuPrintPreview")->isEnabled());
        w.Pane()->BrowserVersion = "5.5";
        w.Pane()->menuesbutton();
        QVERIFY(w->Action("MenuPrintPreview")->isEnabled());
    }

    // Stop (menu, Esc in the box) ends a page the server never answers;
    // Refresh asks again; Refresh all asks again for every tab with a page.
    void stopAndRefresh() {
        Window w;
        QVERIFY(Type(w, 1, server_.Url("/files/a.html")));
        QVERIFY(Type(w, 2, server_.Url("/files/b.html")));
        w.Pane()->SelectTab(2);
        server_.ClearLog();
        w.Bar(2)->setFocus();
        w.Bar(2)->setEditText(server_.Url("/silent"));
        QTest::keyClick(w.Bar(2)->lineEdit(), Qt::Key_Return);
        QTRY_COMPARE(Count(server_, "/silent"), 1);
        QTRY_VERIFY(w.Wb(2)->Loading());
        QTest::keyClick(w.Bar(2)->lineEdit(), Qt::Key_Escape);
        QTRY_VERIFY(!w.Wb(2)->Loading());
        QVERIFY(!w.Pane()->Tab(2).loading);

        QVERIFY(Type(w, 2, server_.Url("/files/b.html")));
        server_.ClearLog();
        w->Action("RefreshCurrent1")->trigger();
        QTRY_COMPARE(Count(server_, "/files/b.html"), 1);
        QTest::qWait(300);
        QCOMPARE(Count(server_, "/files/a.html"), 0);
        server_.ClearLog();
        w->Action("RefreshAll1")->trigger();
        QTRY_COMPARE(Count(server_, "/files/a.html"), 1);
        QTRY_COMPARE(Count(server_, "/files/b.html"), 1);
        // Stop all on a tab whose page never comes.
        QSignalSpy done(w.Wb(1)->Page(), &QWebEnginePage::loadFinished);
        w.Pane()->SelectTab(1);
        w.Wb(1)->Navigate(server_.Url("/silent"));
        QTRY_VERIFY(w.Wb(1)->Loading());
        w->Action("StopAll1")->trigger();
        QTRY_VERIFY(!w.Wb(1)->Loading());
    }

    // A window the user opens from a page goes to the next tab, made
    // current; resetting that tab brings its opener back to the front.
    void resetWithOpener() {
        Window w;
        QVERIFY(Type(w, 2, server_.Url("/files/opener.html")));
        TKesWB* source = w.Wb(2);
        QTest::qWait(200);
        for (int i = 0; i < 30 && w.Pane()->CurrentTab() == 2; ++i) {
            QTest::mouseClick(source->focusProxy(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
            QTest::qWait(200);
        }
        QTRY_COMPARE(w.Pane()->CurrentTab(), 3);
        QTRY_COMPARE(w.Caption(3), QString("Page A"));
        QCOMPARE(w.Pane()->Tab(3).opener, 2);
        QCOMPARE(w.Wb(3)->Reset, 1);
        TKesWB* before = w.Wb(3);
        w.Pane()->ResetTab(3);
        QCOMPARE(w.Pane()->CurrentTab(), 2);
        QVERIFY(w.Pane()->Webbrowser(3) != before);
        QCOMPARE(w.Caption(3), QString("3."));
        QCOMPARE(w.Pane()->Tab(3).opener, 0);
        // A window opened by a script on its own goes nowhere.
        server_.ClearLog();
        source->page()->runJavaScript("window.open('b.html')");
        QTest::qWait(700);
        QCOMPARE(Count(server_, "/files/b.html"), 0);
        QCOMPARE(w.Pane()->CurrentTab(), 2);
    }

    // Reset page and refresh: a new browser on the same address; Reset page
    // from the tab strip blanks the tab that was right-clicked.
    void resetCommands() {
        Window w;
        QVERIFY(Type(w, 1, server_.Url("/files/a.html")));
        QVERIFY(Type(w, 2, server_.Url("/files/b.html")));
        TKesWB* before = w.Wb(2);
        before->SetZoomBody(150);
        server_.ClearLog();
        w->Action("Reset1")->trigger();
        TKesWB* after = w.Pane()->Webbrowser(2);
        QVERIFY(after && after != before);
        QTRY_COMPARE(Count(server_, "/files/b.html"), 1);
        QTRY_COMPARE(after->url().toString(), server_.Url("/files/b.html"));
        QCOMPARE(after->ZoomBody(), 100);  // a tab without a page's window starts at 100%
        // Right click on tab 1 while tab 2 is current.
        QTabBar* bar = w.Pane()->PageControl1()->tabBar();
        w.Pane()->TabStripContextMenu(bar->tabRect(0).center(), false);
        w.Pane()->TabStripMenu()->findChild<QAction*>("Resetpage")->trigger();
        QTRY_COMPARE(w.Wb(1)->url().toString(), QString("about:blank"));
        QCOMPARE(w.Wb(2)->url().toString(), server_.Url("/files/b.html"));
        QTRY_COMPARE(w.Caption(1), QString("1."));
        // The reset menu of ToolButton30: all pages.
        QVERIFY(w.Pane()->findChild<QToolButton*>("ToolButton30")->isEnabled());
        w.Pane()->ResetMenu()->findChild<QAction*>("R2")->trigger();
        QTRY_COMPARE(w.Wb(2)->url().toString(), QString("about:blank"));
    }

    // Auto refresh: ticks driven here; idle while "Busy"; stops on another
    // address.
    void autoRefresh() {
        Window w;
        QVERIFY(Type(w, 4, server_.Url("/files/a.html")));
        w->Action("N5perc1")->trigger();
        QCOMPARE(w.Pane()->AutoRefreshInterval(4), 300000);
        QVERIFY(w->Action("N5perc1")->isChecked());
        QVERIFY(!w->Action("None1")->isChecked());
        server_.ClearLog();
        w.Pane()->AutoRefreshTick(4);
        QTRY_COMPARE(Count(server_, "/files/a.html"), 1);
        QTRY_VERIFY(!w.Wb(4)->Loading());
        w->Settings().Write("Busy", "Busy");
        w.Pane()->AutoRefreshTick(4);
        QTest::qWait(500);
        QCOMPARE(Count(server_, "/files/a.html"), 1);
        w->Settings().Write("Busy", "");
        QVERIFY(Load(w.Wb(4), server_.Url("/files/b.html")));
        w.Pane()->AutoRefreshTick(4);
        QCOMPARE(w.Pane()->AutoRefreshInterval(4), 0);
        QTest::qWait(300);
        QCOMPARE(Count(server_, "/files/a.html"), 1);
        // Opening the menu finds the same.
        w->Action("N1perc1")->trigger();
        QVERIFY(Load(w.Wb(4), server_.Url("/files/a.html")));
        w.Pane()->AutoRefreshMenuOpened();
        QCOMPARE(w.Pane()->AutoRefreshInterval(4), 0);
        QVERIFY(w->Action("None1")->isChecked());
    }

    // Site icons: served at the page's scheme, host and port; a broken or a
    // missing one gives the address's own icon.
    void siteIcons_data() {
        QTest::addColumn<int>("kind");  // 0 served, 1 broken, 2 missing
        QTest::newRow("served") << 0;
        QTest::newRow("broken") << 1;
        QTest::newRow("missing") << 2;
    }
    void siteIcons() {
        QFETCH(int, kind);
        TestServer* server = kind == 2 ? &bareServer_ : &server_;
        if (kind == 1) WriteBytes(root_.path() + "/favicon.ico", "this is no icon");
        Window w;
        server->ClearLog();
        QVERIFY(Type(w, 5, server->Url("/files/a.html")));
        QTRY_COMPARE(w.Pane()->Tab(5).helpContext, kSiteIconBase + 5);
        QCOMPARE(Count(*server, "/favicon.ico"), 1);
        QCOMPARE(w.Wb(5)->FavIcon, server->Url("/favicon.ico"));
        QCOMPARE(w.Bar(5)->ImageIndex(), kind == 0 ? kSiteIconBase + 5 : -1);
        QVERIFY(!w.Pane()->PageControl1()->tabIcon(4).isNull());
        QCOMPARE(QFile::exists(QDir(w->TempFolder()).filePath("favicon5.ico")), kind == 0);
        // about:blank has none.
        QVERIFY(Load(w.Wb(5), "about:blank"));
        QTRY_COMPARE(w.Pane()->Tab(5).helpContext, -1);
        if (kind == 1) WriteBytes(root_.path() + "/favicon.ico", IconFile());
    }

    // The page scan: a feed shown as XML is handed on, other XML is not.
    void pageScan_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("feed");
        QTest::newRow("RSS 2.0") << "rss2.xml" << true;
        QTest::newRow("RSS 1.0") << "rss1.xml" << true;
        QTest::newRow("Atom") << "atom.xml" << true;
        QTest::newRow("other XML") << "other.xml" << false;
        QTest::newRow("HTML") << "a.html" << false;
    }
    void pageScan() {
        QFETCH(QString, file);
        QFETCH(bool, feed);
        Window w;
        QStringList found;
        w.Pane()->OnFeedFound = [&](const QString& a) { found << a; };
        QVERIFY(Type(w, 1, server_.Url("/files/" + file)));
        if (feed) {
            QTRY_COMPARE(found, QStringList{server_.Url("/files/" + file)});
            QCOMPARE(w.Wb(1)->rss, 1);
        } else {
            QTest::qWait(700);
            QVERIFY(found.isEmpty());
        }
    }

    // ---------------------------------------------------------- address box

    // Keys with the list closed and open.
    void addressBoxKeys() {
        TKesIEAddress bar;
        bar.Tag = 1001;
        for (const char* a : {"http://a/", "http://b/", "http://c/"}) bar.addItem(a);
        QStringList chosen;
        bar.OnUrlSelected = [&](TKesIEAddress*, const QString& u) { chosen << u; };
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        bar.setEditText("typed");
        QLineEdit* edit = bar.lineEdit();
        // Closed: Up does nothing, Enter chooses the text, Down opens.
        QTest::keyClick(edit, Qt::Key_Up);
        QCOMPARE(bar.currentText(), QString("typed"));
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(chosen, QStringList{"typed"});
        QCOMPARE(bar.LastChosen(), QString("typed"));
        QTest::keyClick(edit, Qt::Key_Down);
        QTRY_VERIFY(bar.view()->isVisible());
        QAbstractItemView* list = bar.view();
        struct { int key; Qt::KeyboardModifiers mods; int row; } moves[] = {
            {Qt::Key_Up, {}, 0}, {Qt::Key_Down, {}, 1}, {Qt::Key_Down, {}, 2}, {Qt::Key_Down, {}, 2}, {Qt::Key_Up, {}, 1}};
        list->setCurrentIndex(bar.model()->index(0, 0));
        for (const auto& m : moves) {
            QTest::keyClick(list, Qt::Key(m.key), m.mods);
            QCOMPARE(list->currentIndex().row(), m.row);
        }
        // Enter takes entry 1 to the top.
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_VERIFY(!bar.view()->isVisible());
        QCOMPARE(bar.Entries(), (QStringList{"http://b/", "http://a/", "http://c/"}));
        QCOMPARE(chosen.last(), QString("http://b/"));
        QCOMPARE(bar.currentText(), QString("http://b/"));
        // Delete removes the highlighted entry; Esc and Alt+Up only close.
        for (int key : {int(Qt::Key_Escape), int(Qt::Key_Up)}) {
            bar.showPopup();
            QTRY_VERIFY(bar.view()->isVisible());
            QTest::keyClick(bar.view(), Qt::Key(key), key == Qt::Key_Up ? Qt::AltModifier : Qt::NoModifier);
            QTRY_VERIFY(!bar.view()->isVisible());
            QCOMPARE(bar.count(), 3);
        }
        bar.showPopup();
        QTRY_VERIFY(bar.view()->isVisible());
        bar.view()->setCurrentIndex(bar.model()->index(2, 0));
        QTest::keyClick(bar.view(), Qt::Key_Delete);
        QTRY_VERIFY(!bar.view()->isVisible());
        QCOMPARE(bar.Entries(), (QStringList{"http://b/", "http://a/"}));
        QCOMPARE(edit->selectedText(), bar.currentText());
        QCOMPARE(chosen.size(), 2);
    }

    // Completion: the box's own list and the addresses visited, matched
    // with or without the scheme and "www."; a path from the file system.
    void completion() {
        QTemporaryDir dir;
        WriteBytes(dir.path() + "/alpha.txt", "a");
        WriteBytes(dir.path() + "/beta.txt", "b");
        TKesIEAddress bar;
        bar.addItems({"http://www.example.org/a", "http://other.example/"});
        TKesIEAddress::AddVisited("https://example.net/visited");
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        auto offered = [&](const QString& typed) {
            bar.setEditText(QString());
            bar.lineEdit()->setFocus();
            QTest::keyClicks(bar.lineEdit(), typed);
            QStringList out;
            const QAbstractItemModel* m = bar.completer()->model();
            for (int i = 0; i < m->rowCount(); ++i) out << m->index(i, 0).data().toString();
            if (bar.completer()->popup()) bar.completer()->popup()->hide();
            return out;
        };
        QCOMPARE(offered("exa"), (QStringList{"http://www.example.org/a", "https://example.net/visited"}));
        QCOMPARE(offered("http://oth"), QStringList{"http://other.example/"});
        QCOMPARE(offered(dir.path() + "/al"), QStringList{dir.path() + "/alpha.txt"});
        QCOMPARE(offered("zzz"), QStringList{});
    }

    // The recording rule: typed versus followed, long, local, blank, and a
    // box the user is typing in.
    void recording_data() {
        QTest::addColumn<int>("helpContext");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("focused");
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QString>("text");
        const QStringList before{"http://old/", "http://older/"};
        const QString long300 = "http://h/" + QString(291, 'a');
        QTest::newRow("typed") << 1 << "http://new/" << false << QStringList{"http://new/", "http://old/", "http://older/"} << "http://new/";
        QTest::newRow("followed") << 0 << "http://new/" << false << before << "http://new/";
        QTest::newRow("listed moves up") << 0 << "http://older/" << false << QStringList{"http://older/", "http://old/"} << "http://older/";
        QTest::newRow("300 characters") << 1 << long300 << false << before << long300;
        QTest::newRow("file with escapes") << 1 << "file:///tmp/a%20b.htm" << false
                                           << QStringList{"/tmp/a b.htm", "http://old/", "http://older/"} << "/tmp/a b.htm";
        QTest::newRow("about:blank") << 1 << "about:blank" << false << before << "about:blank";
        QTest::newRow("mail") << 1 << "MAILTO:x@y" << false << before << "typing";
        QTest::newRow("typing is kept") << 1 << "http://new/" << true
                                        << QStringList{"http://new/", "http://old/", "http://older/"} << "typing";
    }
    void recording() {
        QFETCH(int, helpContext);
        QFETCH(QString, address);
        QFETCH(bool, focused);
        QFETCH(QStringList, list);
        QFETCH(QString, text);
        QWidget top;
        auto* bar = new TKesIEAddress(&top);
        auto* other = new QLineEdit(&top);
        other->move(0, 40);
        bar->addItems({"http://old/", "http://older/"});
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        top.activateWindow();
        (focused ? static_cast<QWidget*>(bar->lineEdit()) : other)->setFocus();
        bar->setEditText("typing");
        bar->HelpContext = helpContext;
        bar->Record(address, nullptr);
        QCOMPARE(bar->Entries(), list);
        QCOMPARE(bar->currentText(), text);
        QCOMPARE(bar->HelpContext, address.startsWith("MAILTO") ? helpContext : 0);
    }

    // 150 entries are saved as 100 in order; the list comes back; Delete
    // leaves the stored list alone until the next save.
    void storage() {
        kv::platform::SettingsStore store(home_.path() + "/storage.ini");
        TKesIEAddress bar;
        bar.Tag = 1004;
        for (int i = 0; i < 150; ++i) bar.addItem(QString("http://h/%1").arg(i));
        bar.insertItem(5, "about:blank");
        bar.SaveList(store);
        const QString key = "Software\\Selvane\\Kestrova\\TypedURLs\\1004";
        QCOMPARE(store.ReadString(key, "Url1", "-"), QString("http://h/0"));
        QCOMPARE(store.ReadString(key, "Url6", "-"), QString("-"));  // blank skipped, counted
        QCOMPARE(store.ReadString(key, "Url7", "-"), QString("http://h/5"));
        QCOMPARE(store.ReadString(key, "Url100", "-"), QString("http://h/98"));
        QCOMPARE(store.ReadString(key, "Url101", "-"), QString("-"));
        TKesIEAddress again;
        again.Tag = 1004;
        again.setEditText("kept");
        again.LoadList(store);
        // Reading stops at the first missing value (the skipped blank).
        QCOMPARE(again.count(), 5);
        QCOMPARE(again.currentText(), QString("kept"));
        QSettings raw(store.Path(), QSettings::IniFormat);
        QVERIFY(raw.childGroups().contains("Software"));
        QVERIFY(raw.contains("Software/Selvane/Kestrova/TypedURLs/1004/Url1"));
        bar.removeItem(0);
        QCOMPARE(store.ReadString(key, "Url1", "-"), QString("http://h/0"));
        bar.SaveList(store);
        QCOMPARE(store.ReadString(key, "Url1", "-"), QString("http://h/1"));
    }

    // The clear commands: one tab's list and its last page, or all ten.
    void clearCommands() {
        Window w;
        QVERIFY(Type(w, 1, server_.Url("/files/a.html")));
        QVERIFY(Type(w, 2, server_.Url("/files/b.html")));
        for (int n : {1, 2})
            w->Settings().WriteString("Software\\Selvane\\Kestrova\\Start Page", QString("LastURL%1").arg(n), "x");
        w.Pane()->SelectTab(1);
        w->Action("ClearAddress1")->trigger();
        const QString start = "Software\\Selvane\\Kestrova\\Start Page";
        QCOMPARE(w.Bar(1)->count(), 0);
        QCOMPARE(w.Bar(2)->count(), 1);
        QCOMPARE(w->Settings().ReadString(start, "LastURL1", "-"), QString("-"));
        QCOMPARE(w->Settings().ReadString(start, "LastURL2", "-"), QString("x"));
        // Tab 2's list is written a moment after it changed.
        QTRY_COMPARE(w->Settings().ReadString("Software\\Selvane\\Kestrova\\TypedURLs\\1002", "Url1", "-"),
                     server_.Url("/files/b.html"));
        w->Action("ClearAllAddress1")->trigger();
        QCOMPARE(w.Bar(2)->count(), 0);
        QCOMPARE(w->Settings().ReadString(start, "LastURL2", "-"), QString("-"));
        QCOMPARE(w->Settings().ReadString("Software\\Selvane\\Kestrova\\TypedURLs\\1002", "Url1", "-"), QString("-"));
    }

    // Lists are kept across a restart.
    void listsKeptAcrossRestart() {
        {
            Window w;
            QVERIFY(Type(w, 6, server_.Url("/files/a.html")));
            w->close();
        }
        Window w;
        QCOMPARE(w.Bar(6)->Entries(), QStringList{server_.Url("/files/a.html")});
    }

    // The window's keys while a page has the keyboard focus.
    void keysWhileAPageHasTheFocus() {
        Window w;
        QVERIFY(Type(w, 1, server_.Url("/files/a.html")));
        TKesWB* wb = w.Wb(1);
        QWidget* page = wb->focusProxy();
        page->setFocus();
        QTRY_VERIFY(page->hasFocus());
        // Ctrl+L and Alt+D: the box, all of it selected.
        for (auto ks : {QKeyCombination(Qt::CTRL | Qt::Key_L), QKeyCombination(Qt::ALT | Qt::Key_D)}) {
            page->setFocus();
            QTest::keyClick(page, ks.key(), ks.keyboardModifiers());
            QTRY_VERIFY(w.Bar(1)->lineEdit()->hasFocus());
            QCOMPARE(w.Bar(1)->lineEdit()->selectedText(), w.Bar(1)->currentText());
        }
        // F5 and Ctrl+F5 ask the server again.
        for (auto ks : {QKeyCombination(Qt::Key_F5), QKeyCombination(Qt::CTRL | Qt::Key_F5)}) {
            page->setFocus();
            server_.ClearLog();
            QTest::keyClick(page, ks.key(), ks.keyboardModifiers());
            QTRY_COMPARE(Count(server_, "/files/a.html"), 1);
            QTRY_VERIFY(!wb->Loading());
        }
        // Ctrl+F6 stops a page that does not come; Esc too.
        for (auto ks : {QKeyCombination(Qt::CTRL | Qt::Key_F6), QKeyCombination(Qt::Key_Escape)}) {
            wb->Navigate(server_.Url("/silent"));
            QTRY_VERIFY(wb->Loading());
            page->setFocus();
            QTest::keyClick(page, ks.key(), ks.keyboardModifiers());
            QTRY_VERIFY(!wb->Loading());
        }
        // Ctrl+2 shows tab 2; Ctrl+Shift+F4 blanks the page.
        QVERIFY(Load(wb, server_.Url("/files/a.html")));
        page->setFocus();
        QTest::keyClick(page, Qt::Key_2, Qt::ControlModifier);
        QTRY_COMPARE(w.Pane()->CurrentTab(), 2);
        w.Pane()->SelectTab(1);
        page->setFocus();
        QTest::keyClick(page, Qt::Key_F4, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_COMPARE(wb->url().toString(), QString("about:blank"));
        // Alt+Left goes back.
        QTest::keyClick(page, Qt::Key_Left, Qt::AltModifier);
        QTRY_COMPARE(wb->url().toString(), server_.Url("/files/a.html"));
    }

    // Pictures to look at (run under xvfb-run with KV_SHOT_DIR set): three
    // tabs with captions and icons, the open list, the reset menu.
    void screenshots() {
        const QString dir = qEnvironmentVariable("KV_SHOT_DIR");
        if (dir.isEmpty()) QSKIP("KV_SHOT_DIR is not set");
        QDir().mkpath(dir);
        Window w;
        w->resize(900, 600);
        QVERIFY(Type(w, 1, server_.Url("/files/a.html")));
        QVERIFY(Type(w, 2, server_.Url("/files/rss2.xml")));
        QVERIFY(Type(w, 3, bareServer_.Url("/files/a.html")));
        QTRY_VERIFY(w.Pane()->Tab(1).helpContext > 0 && w.Pane()->Tab(3).helpContext > 0);
        w.Pane()->SelectTab(1);
        QTest::qWait(800);
        auto shot = [&](const QString& name) {
            QTest::qWait(400);
            QApplication::primaryScreen()->grabWindow(0).save(dir + "/" + name + ".png");
        };
        shot("browser-tabs");
        // A view made and loaded while its tab is hidden shows its page.
        QVERIFY(Load(w.Pane()->Browser(5), server_.Url("/files/b.html")));
        w.Pane()->SelectTab(5);
        shot("hidden-tab-shown");
        w.Pane()->SelectTab(3);
        shot("browser-tab3");
        w.Bar(3)->addItems({server_.Url("/files/a.html"), "http://example.org/", "/tmp/a b.htm"});
        w.Bar(3)->showPopup();
        shot("address-list");
        w.Bar(3)->hidePopup();
        QToolButton* b30 = w.Pane()->findChild<QToolButton*>("ToolButton30");
        QTimer::singleShot(600, [&] {
            shot("reset-menu");
            w.Pane()->ResetMenu()->close();
        });
        b30->showMenu();
    }
};

QTEST_MAIN(BrowserTabsTest)
#include "browser_tabs_test.moc"
