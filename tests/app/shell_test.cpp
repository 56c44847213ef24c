// The main window's shell: first-run defaults and the settings round trip,
// layouts and the make-visible rule at its 100-pixel edge, busy mode, the
// exception log, the open-request routes and the language switch.
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <stdexcept>

#include "browser/browser_pane.h"
#include "app/dialogs.h"
#include "app/exception_log.h"
#include "app/skins.h"
#include "app/mainwindow.h"
#include "platform/folders.h"
#include "platform/settings_store.h"

using namespace kv::app;
using kv::platform::SettingsStore;

namespace {

// A window of its own per test, with fresh settings unless told otherwise.
struct Window {
    std::unique_ptr<TfrmMain> w;
    explicit Window(const QStringList& args = {}) {
        w = std::make_unique<TfrmMain>();
        // Throwing here stops the test before any check runs against a window whose FormCreate
        // reported failure.
        if (!w->FormCreate(args)) throw std::runtime_error("FormCreate failed");
        // Lets queued events from FormCreate run before the test starts inspecting the window.
        QTest::qWait(10);
    }
    TfrmMain* operator->() { return w.get(); }
    // Only closes the window; the TfrmMain object lives until the Window goes out of scope, so
    // calls after Close, as in the busy test, still reach it.
    void Close() { w->close(); }
};

// Stores a default view before a window is built, so FormCreate starts in that view instead of as
// a first run whose modal chooser no timer would answer.
void PresetView(int view) {
    SettingsStore s;
    s.WriteInt("View", view);
}

class Thrower : public QObject {
    Q_OBJECT
public:
    bool event(QEvent* e) override {
        // The message has two lines on purpose: the exception log test expects the newline to come
        // out as a space on a single log line.
        if (e->type() == QEvent::User) throw std::runtime_error("boom\nsecond line");
        return QObject::event(e);
    }
};

}  // namespace

class ShellTest : public QObject {
    Q_OBJECT
    QTemporaryDir home_;

private slots:
    // QTest calls init before each test slot, while home_ lives for the whole ShellTest, so the
    // counter gives each test new subfolders h1, h2, ... and no test sees settings left by
    // another.
    void init() {
        // Fresh XDG folders for every test: a first run each time.
        static int n = 0;
        const QString base = home_.path() + QString("/h%1").arg(++n);
        qputenv("XDG_CONFIG_HOME", (base + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (base + "/data").toUtf8());
    }

    void firstRunShowsChooserAndStoresDefaults() {
        bool sawChooser = false;
        // The chooser is modal: answer it from a timer.
        QTimer::singleShot(50, [&] {
            QWidget* m = QApplication::activeModalWidget();
            QVERIFY(m && m->objectName() == "Form98");
            sawChooser = true;
            auto* close = m->findChild<QPushButton*>("Button1");
            QVERIFY(!close->isEnabled());
            auto* group = m->findChild<QButtonGroup*>();
            group->button(2)->click();  // Archive
            QVERIFY(close->isEnabled());
            close->click();
        });
        Window w;
        QVERIFY(sawChooser);
        // Position equal to Extent means the first splitter gives its whole length to the left
        // column.
        QCOMPARE(w->Panes().s1->Position(), w->Panes().s1->Extent());  // Archive: left column only
        QVERIFY(w->Action("SystemFolders")->isChecked());
        QVERIFY(w->Action("HidenFiles")->isChecked());
        QVERIFY(!w->Action("ShowArchive")->isChecked());
        QVERIFY(!w->Action("Hajlkonylemezesmeghajtnis1")->isChecked());
        for (int i = 0; i < 3; ++i) QCOMPARE(w->ViewStyle(i), 3);
        QCOMPARE(w->CurrentSkin(), QString("BlueMorph"));
        // The first run's choice is the default view from now on.
        QVERIFY(!w->Action("dw0")->isChecked());
        QCOMPARE(SettingsStore().ReadInt("View", -1), 3);
        QCOMPARE(w->size(), QSize(800, 600));
        w.Close();

        SettingsStore s;
        const QList<QPair<QString, QString>> expected = {
            {"SystemAncestors", "0"}, {"HiddenFiles", "0"}, {"Path1", ""},     {"Path2", ""},
            {"Icon1", "3"},           {"Icon2", "3"},       {"ArcIcon", "3"},  {"Archive1", "0"},
            {"Drive1", "0"},          {"state", "wsNormal"}, {"width", "800"}, {"height", "600"},
            {"dlctl_1", "112"},       {"dlctl_10", "112"},  {"skin", "BlueMorph"}, {"Busy", ""},
            {"Param", ""}};
        // The "<missing>" fallback makes an absent key fail visibly instead of passing as an empty
        // value.
        for (const auto& [name, value] : expected) QCOMPARE(s.Read(name, "<missing>"), value);
        // A LastUpdate that was never written reads back as 0.0.
        QCOMPARE(s.ReadLastUpdate(), 0.0);
    }

    // The chooser asks at a first start and whenever "Always ask me" is the
    // default view, never over the splash; a choice made at the first start
    // is not asked for again.
    void chooserAsksOnlyWhenItShould() {
        struct Case { const char* stored; bool asks; int viewAfter; };
        // Settings carry over between cases because init runs only once per test. With nothing
        // stored, the answer (button 4) is stored as 5; a stored 5 is not asked about and stays; a
        // stored 0 asks every time and keeps 0, which the repeated "0" case proves.
        const Case kCases[] = {{nullptr, true, 5}, {"5", false, 5}, {"0", true, 0}, {"0", true, 0}};
        for (const Case& c : kCases) {
            if (c.stored) SettingsStore().Write("View", c.stored);
            TForm6 splash;
            splash.show();
            bool asked = false, splashShown = true;
            // The timer is local to the iteration, so when no chooser appears it is destroyed at
            // the end of the case instead of firing into the next one.
            QTimer answer;
            answer.setSingleShot(true);
            answer.start(50);
            QObject::connect(&answer, &QTimer::timeout, [&] {
                QWidget* m = QApplication::activeModalWidget();
                if (!m || m->objectName() != "Form98") return;
                asked = true;
                // Records the splash's visibility at the moment the chooser is up; the check after
                // the window is built requires it hidden.
                splashShown = splash.isVisible();
                m->findChild<QButtonGroup*>()->button(4)->click();  // Archive+Browser
                m->findChild<QPushButton*>("Button1")->click();
            });
            Window w;
            QCOMPARE(asked, c.asks);
            if (asked) QVERIFY(!splashShown);
            QCOMPARE(SettingsStore().ReadInt("View", -1), c.viewAfter);
            w.Close();
        }
    }

    void settingsRoundTrip() {
        PresetView(1);
        QTemporaryDir folder;
        {
            // The store is scoped so its writes are done before the window reads them.
            SettingsStore s;
            s.Write("Path1", folder.path());
            s.Write("Path2", folder.path() + "/gone");
            // An exact double comparison later works only because the value is stored as raw
            // bytes, as checked below.
            s.WriteLastUpdate(38671.25);
        }
        {
            Window w;
            w->Action("SystemFolders")->setChecked(false);
            w->Action("ShowArchive")->setChecked(true);
            w->SetViewStyle(0, 1);
            w->SetViewStyle(2, 0);
            QVERIFY(w->ApplySkin("Wax2"));
            w.Close();
        }
        SettingsStore s;
        QCOMPARE(s.Read("Path1"), folder.path());
        QCOMPARE(s.Read("Path2"), QString());  // a folder that does not exist is stored empty
        QCOMPARE(s.ReadLastUpdate(), 38671.25);
        // Raw 8 bytes, not a decimal text.
        QFile ini(s.Path());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QVERIFY(ini.readAll().contains("LastUpdate=@ByteArray("));
        Window again;
        QVERIFY(!again->Action("SystemFolders")->isChecked());
        QVERIFY(again->Action("ShowArchive")->isChecked());
        QCOMPARE(again->ViewStyle(0), 1);
        // Style 1 was not touched and keeps the first-run default of 3.
        QCOMPARE(again->ViewStyle(1), 3);
        QCOMPARE(again->ViewStyle(2), 0);
        QCOMPARE(again->CurrentSkin(), QString("Wax2"));
        again.Close();
    }

    void storeSeesOtherWritersAndKeepsListOrder() {
        // Two separate stores on the same file: each write must be visible to the other store's
        // next read, with no caching in between.
        SettingsStore a, b;
        a.Write("Message", "WM_KVICON");
        QCOMPARE(b.Read("Message"), QString("WM_KVICON"));
        b.Write("Message", "");
        // A value written as empty reads back empty, not as the default "x".
        QCOMPARE(a.Read("Message", "x"), QString());
        // The paths are deliberately out of order and mixed in case, so the check shows the list
        // is returned exactly as written.
        const QStringList paths = {"/z/last.zip", "/a/first.zip", "/m/B.ZIP"};
        a.WriteList(kv::platform::kKeyOpenedArchive, paths);
        QCOMPARE(b.ReadList(kv::platform::kKeyOpenedArchive), paths);
        // A shorter list replaces the longer one completely; no stale entries remain.
        a.WriteList(kv::platform::kKeyOpenedArchive, {"/only.zip"});
        QCOMPARE(b.ReadList(kv::platform::kKeyOpenedArchive), QStringList{"/only.zip"});
        // Unreadable integers fall back to the default.
        a.Write("View", "seven");
        QCOMPARE(b.ReadInt("View", 0), 0);
    }

    void layoutsShowTheirPanes_data() {
        QTest::addColumn<int>("layout");
        // A '.' marks a pane whose whole column is collapsed; for those only the column's collapse
        // is checked.
        QTest::addColumn<QString>("visible");  // archive-side, archive, file-side, browser
        QTest::newRow("Full") << 1 << "1111";
        QTest::newRow("File") << 2 << "1010";
        QTest::newRow("Archive") << 3 << "11..";
        QTest::newRow("Archive+File") << 4 << "1110";
        QTest::newRow("Archive+Browser") << 5 << "1101";
        QTest::newRow("File+Browser") << 6 << "1001";
        QTest::newRow("Browser") << 7 << "..01";
    }
    void layoutsShowTheirPanes() {
        QFETCH(int, layout);
        QFETCH(QString, visible);
        PresetView(1);
        Window w;
        w->ApplyLayoutCmd(static_cast<Layout>(layout));
        const PaneTree t = w->Panes();
        // s1 splits the window into left and right columns; s2 splits the left column and s3 the
        // right, so a pane counts as shown only if both its column and its own half have size.
        const bool left = t.s1->sizes()[0] > 0, right = t.s1->sizes()[1] > 0;
        const bool shown[4] = {left && t.s2->sizes()[0] > 0, left && t.s2->sizes()[1] > 0,
                               right && t.s3->sizes()[0] > 0, right && t.s3->sizes()[1] > 0};
        for (int i = 0; i < 4; ++i) {
            if (visible[i] == '.') QVERIFY2(!(i < 2 ? left : right), qPrintable(QString("column of pane %1").arg(i)));
            else QCOMPARE(shown[i], visible[i] == '1');
        }
        if (layout == 1) {
            for (PTSplitter* s : {t.s1, t.s2, t.s3}) {
                QCOMPARE(s->BarWidth(), 3);
                // Full layout centres each splitter on its extent minus the 3-pixel bar, rounding
                // up: an extent of 600 gives (600 - 3 + 1) / 2 = 299.
                QCOMPARE(s->Position(), (s->Extent() - 3 + 1) / 2);
            }
        }
        w.Close();
    }

    void makeVisibleRuleHasItsEdgeAt100Pixels() {
        PresetView(1);
        Window w;
        const PaneTree t = w->Panes();
        w->ApplyLayoutCmd(Layout::Full);
        // Open the first pane: 99 counts as hidden, 100 does not.
        for (int pos : {99, 100}) {
            t.s1->SetPosition(pos);
            w->NezetMeghatarozas(1, 1);
            // At 99 the pane is treated as hidden and recentred without rounding up, e.g. extent
            // 800 gives 797 / 2 = 398; at 100 the position is left alone.
            QCOMPARE(t.s1->Position(), pos == 99 ? (t.s1->Extent() - 3) / 2 : 100);
        }
        // Open the second pane: the upper limit is extent - 100.
        for (int gap : {99, 100}) {
            // Mirrors the check above from the far end: a gap of 99 before the splitter's end
            // recentres, a gap of 100 keeps pos.
            const int pos = t.s2->Extent() - gap;
            t.s2->SetPosition(pos);
            w->NezetMeghatarozas(1, 2);
            QCOMPARE(t.s2->Position(), gap == 99 ? (t.s2->Extent() - 3) / 2 : pos);
        }
        // Extracting while the browser fills the window: the left column comes
        // back centred with its bar, the right column keeps only the browser.
        w->ApplyLayoutCmd(Layout::Browser);
        w->NezetMeghatarozas(1, 2);
        // Centred on the full extent with no bar taken off, e.g. 800 gives 400; the bar is then
        // restored to 3.
        QCOMPARE(t.s1->Position(), (t.s1->Extent() - 0) / 2);
        QCOMPARE(t.s1->BarWidth(), 3);
        QCOMPARE(t.s3->Position(), 0);
        QCOMPARE(t.s3->BarWidth(), 0);
        // Unknown pairs change nothing.
        const int before = t.s1->Position();
        w->NezetMeghatarozas(2, 3);
        QCOMPARE(t.s1->Position(), before);
        w.Close();
    }

    void defaultViewIsStoredAndAlwaysAskChangesNothing() {
        PresetView(1);
        Window w;
        // View 7 collapses the left column, so s1 sits at 0.
        w->dw0Click(7);
        QCOMPARE(w->Panes().s1->Position(), 0);
        QCOMPARE(SettingsStore().ReadInt("View", -1), 7);
        QVERIFY(!w->Action("dw0")->isChecked());
        // View 0 stores "always ask" but leaves the current layout as it was, so s1 is still 0.
        w->dw0Click(0);
        QCOMPARE(w->Panes().s1->Position(), 0);
        QCOMPARE(SettingsStore().ReadInt("View", -1), 0);
        QVERIFY(w->Action("dw0")->isChecked());
        w.Close();
    }

    void busyModeLocksAndUnlocks() {
        PresetView(1);
        Window w;
        QSignalSpy cancel(w.w.get(), &TfrmMain::cancelRequested);
        QAction* abort = w->Action("Megszakts1");
        QVERIFY(!abort->isVisible());
        // Busy mode is marked in the settings as "Busy"; it disables the panes and all 12 top
        // menus, shows the abort action and sets a wait cursor.
        w->ApplicationBusy();
        QCOMPARE(SettingsStore().Read("Busy"), QString("Busy"));
        QVERIFY(!w->Panes().s1->isEnabled());
        QVERIFY(abort->isVisible() && abort->isEnabled());
        QCOMPARE(w->TopMenus().size(), 12);
        for (QMenu* m : w->TopMenus()) QVERIFY2(!m->menuAction()->isEnabled(), qPrintable(m->objectName()));
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        // The abort action only emits cancelRequested; leaving busy mode is a separate call.
        abort->trigger();
        QCOMPARE(cancel.count(), 1);
        w->ApplicationWaiting();
        QCOMPARE(SettingsStore().Read("Busy", "x"), QString());
        QVERIFY(w->Panes().s1->isEnabled());
        QVERIFY(!abort->isVisible());
        for (QMenu* m : w->TopMenus())  // a hidden action (Extras) also reads as disabled
            if (m->menuAction()->isVisible()) QVERIFY2(m->menuAction()->isEnabled(), qPrintable(m->objectName()));
        // No override cursor remains, so leaving busy mode undoes the single wait cursor set on
        // entering it.
        QVERIFY(!QApplication::overrideCursor());
        // Closing during an operation cancels it first.
        w->ApplicationBusy();
        w.Close();
        QCOMPARE(cancel.count(), 2);
        // Restores the waiting state on the still-existing object after the close.
        w->ApplicationWaiting();
    }

    void exceptionLogStartsEmptyAndTakesOneLineEach() {
        const QString data = kv::platform::UserDataFolder();
        {
            // A log left from an earlier run must be deleted when the window starts.
            QFile old(data + "error_kv.txt");
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("left over from the last run\n");
        }
        PresetView(1);
        Window w;
        QVERIFY(!QFile::exists(data + "error_kv.txt"));
        Thrower t;
        for (int i = 0; i < 2; ++i) {
            QEvent e(QEvent::User);
            // Sent directly, so the throw happens inside event delivery; the test expects it to be
            // caught and written to the log instead of escaping.
            QApplication::sendEvent(&t, &e);
        }
        QFile log(data + "error_kv.txt");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().split('\n');
        QCOMPARE(lines.size(), 3);  // two lines and the empty tail
        // Only the end of each line is fixed: the class name and the message with its newline
        // turned into a space; the text before " : " is not checked.
        for (int i = 0; i < 2; ++i) QVERIFY2(lines[i].endsWith(" : Thrower - boom second line"), lines[i].constData());
        w.Close();
    }

    void openRequestRoutes() {
        PresetView(1);
        QTemporaryDir dir;
        const QString zip = dir.path() + "/a.zip";
        {
            QFile f(zip);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
        }
        const QString url = dir.path() + "/site.url";
        {
            QFile f(url);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[InternetShortcut]\nURL=http://example.org/\n");
        }
        Window w;
        QSignalSpy arc(w.w.get(), &TfrmMain::archiveOpenRequested);
        QSignalSpy addr(w.w.get(), &TfrmMain::addressOpenRequested);
        const PaneTree t = w->Panes();
        // An archive, while the browser fills the window: the archive pane opens.
        w->ApplyLayoutCmd(Layout::Browser);
        // Param carries the requested path; Timer2Timer consumes it, emits archiveOpenRequested,
        // opens the archive pane even from the browser-only layout, and leaves Param and Busy
        // empty.
        w->Settings().Write("Param", zip);
        w->Timer2Timer();
        QCOMPARE(arc.count(), 1);
        QCOMPARE(arc.first().first().toString(), zip);
        QVERIFY(t.s1->Position() > 0 && t.s2->sizes()[1] > 0);
        QCOMPARE(w->Settings().Read("Param", "x"), QString());
        QCOMPARE(w->Settings().Read("Busy", "x"), QString());
        // A path that does not exist is an address for the browser.
        w->Settings().Write("Param", "example.org/page");
        w->Timer2Timer();
        QCOMPARE(addr.count(), 1);
        QCOMPARE(addr.last().first().toString(), QString("example.org/page"));
        QCOMPARE(t.s1->Position(), 0);
        // The heartbeat starts the open request when asked.
        w->Settings().Write("Param", zip);
        w->Settings().Write("Message", "WM_KVOPENFILE");
        // Timer1Timer consumes the Message at once but the open happens later, so the count is
        // polled for up to 2000 ms.
        w->Timer1Timer();
        QCOMPARE(w->Settings().Read("Message", "x"), QString());
        QTRY_COMPARE_WITH_TIMEOUT(arc.count(), 2, 2000);
        Q_UNUSED(url);
        w.Close();
    }

    // In a narrow browser pane the tab strip's arrows reach the last tab
    // (the hidden catcher page after it must not stop them).
    void browserTabsScrollToTheLastTab() {
        PresetView(1);
        Window w;
        // The narrow size forces the tab strip to overflow and show its scroll arrows.
        w->resize(600, 500);
        w->ApplyLayoutCmd(Layout::Full);
        QTest::qWait(50);
        auto* bar = w->BrowserPane()->findChild<QTabBar*>();
        auto* right = bar->findChild<QToolButton*>("ScrollRightButton");
        QVERIFY(right && right->isVisible());
        QTRY_VERIFY(right->isEnabled());
        // At most 12 clicks, stopping early once the arrow disables at the end of the strip.
        for (int k = 0; k < 12 && right->isEnabled(); ++k) {
            right->click();
            QTest::qWait(20);
        }
        const int rss = 10;
        // Tab 10 must end left of the arrow's left edge; both rectangles are in the tab bar's
        // coordinates, since the button is the bar's child.
        QVERIFY2(bar->tabRect(rss).right() < right->geometry().left(),
                 qPrintable(QString("RSS tab ends at %1, arrows start at %2")
                                .arg(bar->tabRect(rss).right()).arg(right->geometry().left())));
        w.Close();
    }

    // Buttons the toolkit adds when a bar overflows (the menu bar's and the
    // tool bars' extension buttons, the tab strip's arrow) show their mark on
    // every skin, so that what does not fit stays reachable.
    void overflowButtonsShowTheirMarkOnEverySkin() {
        // Relative luminance of an sRGB colour; black is 0 and white is 1.
        auto lum = [](QRgb c) {
            auto ch = [](double v) { v /= 255.0; return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * ch(qRed(c)) + 0.7152 * ch(qGreen(c)) + 0.0722 * ch(qBlue(c));
        };
        PresetView(1);
        Window w;
        w->resize(480, 400);
        w->ApplyLayoutCmd(Layout::Full);
        QTest::qWait(50);
        QStringList faults;
        for (const QString& skin : BuiltInSkins()) {
            QVERIFY(w->ApplySkin(skin));
            QApplication::processEvents();
            QList<QToolButton*> buttons;
            for (const char* n : {"qt_menubar_ext_button", "qt_toolbar_ext_button", "ScrollRightButton"})
                for (QToolButton* b : w->findChildren<QToolButton*>(n))
                    if (b->isVisible()) buttons << b;
            // The 480x400 window is meant to make all three kinds of bar overflow, so fewer than
            // three visible buttons counts as a fault.
            if (buttons.size() < 3) faults << skin + ": only " + QString::number(buttons.size()) + " overflow buttons";
            for (QToolButton* b : buttons) {
                // What the button shows over its bar.
                const QImage im = b->parentWidget()->grab(b->geometry()).toImage();
                QHash<QRgb, int> seen;
                for (int y = 0; y < im.height(); ++y)
                    for (int x = 0; x < im.width(); ++x) ++seen[im.pixel(x, y)];
                // The most frequent colour is taken as the background.
                QRgb back = 0;
                for (auto it = seen.cbegin(); it != seen.cend(); ++it)
                    if (it.value() > seen.value(back)) back = it.key();
                int mark = 0;
                for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
                    const double a = lum(it.key()), b2 = lum(back);
                    // Counts pixels whose contrast ratio against the background is at least 1.25:
                    // background luminance 0.20 and pixel 0.30 give 0.35 / 0.25 = 1.4, which
                    // counts.
                    if ((qMax(a, b2) + 0.05) / (qMin(a, b2) + 0.05) >= 1.25) mark += it.value();
                }
                // Fewer than 4 contrasting pixels means no visible mark.
                if (mark < 4) faults << skin + ": " + b->objectName() + " shows nothing";
            }
        }
        // Faults are collected so that one failure reports every skin and button at once.
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        w.Close();
    }

    void languageSwitchRetitlesEveryTaggedItem() {
        PresetView(1);
        Window w;
        for (int lang : {0, 1}) {
            w->SetLanguage(lang);
            QCOMPARE(w->frmmainlangindex(), lang);
            int checked = 0;
            for (QAction* a : w->findChildren<QAction*>()) {
                const int tag = a->property("Tag").toInt();
                // Only tags 1 to 129 are compared with the message table, leaving out 28, 38 and
                // 61; tag 28 is checked below as a prefix.
                if (tag < 1 || tag > 129 || tag == 28 || tag == 38 || tag == 61) continue;
                QCOMPARE(a->text(), w->Lang().Msg(tag));
                ++checked;
            }
            // More than 60 matches are required, so the loop cannot pass by finding no tagged
            // actions.
            QVERIFY(checked > 60);
            QVERIFY(w->Action("EXEfjlksztse1")->text().startsWith(w->Lang().Msg(28) + " - "));
        }
        // After switching to index 1, English1 is the checked language action.
        QVERIFY(w->Action("English1")->isChecked());
        QVERIFY(!w->Action("Magyar1")->isChecked());
        w.Close();
        // For index 1 the stored LangSetting is "2".
        QCOMPARE(SettingsStore().Read("LangSetting"), QString("2"));
    }
};

int main(int argc, char** argv) {
    KvApplication app(argc, argv);
    ShellTest t;
    // qExec runs each private slot of ShellTest as a test, with init before each one, and the data
    // slot feeding its test's rows.
    return QTest::qExec(&t, argc, argv);
}

#include "shell_test.moc"
