// Page loads in the window's browser tabs beside a plain web view window,
// for bench/browser_bench.sh:
//   browser_window kestrova|plain BASE_URL N
//       first: from the start of the process (main) to loadFinished of
//       BASE_URL/files/p0.html, typed into the first tab's address box
//       (kestrova) or loaded into the view (plain);
//       later: N pages BASE_URL/files/pI.html, each from Enter (kestrova)
//       or load() (plain) to loadFinished; median and longest;
//       ten: ten pages loading at once (the ten tabs, or ten views in a
//       tab widget), the longest the window went without handling a timer
//       it asks for every 10 ms.
//   prints "first-ms F later-median-ms M later-max-ms X ten-stall-ms S".
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/mainwindow.h"
#include "app/skins.h"
#include "browser/address_bar.h"
#include "browser/browser_pane.h"
#include "browser/keswb.h"

namespace {

QElapsedTimer g_clock;

// Runs the event loop until done() or the time limit.
bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The longest gap between 10 ms ticks while the loads run.
qint64 Stall(const std::function<void()>& start, const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    qint64 last = 0, worst = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = t.elapsed();
        worst = std::max(worst, now - last);
        last = now;
    });
    tick.start();
    start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done() || t.elapsed() > 60000) loop.quit();
    });
    poll.start(20);
    loop.exec();
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    g_clock.start();
    if (argc != 4) {
        std::fprintf(stderr, "usage: browser_window kestrova|plain BASE_URL N\n");
        return 2;
    }
    qputenv("KV_NO_DIALOGS", "1");
    QApplication app(argc, argv);
    const QString mode = argv[1], base = argv[2];
    const int n = QString(argv[3]).toInt();
    auto page = [&](int i) { return QString("%1/files/p%2.html").arg(base).arg(i % 20); };
    qint64 first = -1;
    std::vector<qint64> later;
    qint64 stall = -1;

    if (mode == "kestrova") {
        kv::app::TfrmMain w;
        if (!w.FormCreate({})) return 1;
        w.ApplyLayoutCmd(kv::app::Layout::Browser);
        kv::browser::TBrowserPane* pane = w.BrowserPane();
        if (!WaitFor([&] { return pane->BrowsersCreated() && pane->Webbrowser(1); })) return 1;
        kv::browser::TKesWB* wb = pane->Webbrowser(1);
        kv::browser::TKesIEAddress* bar = pane->IEAddress(1);
        bool finished = false;
        QObject::connect(wb->Page(), &QWebEnginePage::loadFinished, [&] { finished = true; });
        QElapsedTimer step;
        const bool trace = qEnvironmentVariableIsSet("KV_BENCH_TRACE");
        if (trace) {
            QObject::connect(wb->Page(), &QWebEnginePage::loadStarted,
                             [&] { std::fprintf(stderr, "  started %lld\n", (long long)step.elapsed()); });
            QObject::connect(wb->Page(), &QWebEnginePage::urlChanged,
                             [&] { std::fprintf(stderr, "  committed %lld\n", (long long)step.elapsed()); });
            QObject::connect(wb->Page(), &QWebEnginePage::loadFinished,
                             [&] { std::fprintf(stderr, "  finished %lld\n", (long long)step.elapsed()); });
        }
        auto type = [&](const QString& address) {
            step.start();
            finished = false;
            if (qEnvironmentVariableIsSet("KV_BENCH_DIRECT")) {
                wb->Navigate(address);
            } else {
                bar->setEditText(address);
                emit bar->lineEdit()->returnPressed();
            }
            if (trace) std::fprintf(stderr, "  enter handled %lld\n", (long long)step.elapsed());
            return WaitFor([&] { return finished; });
        };
        if (!type(page(0))) return 1;
        first = g_clock.elapsed();
        for (int i = 1; i <= n; ++i) {
            QElapsedTimer t;
            t.start();
            if (!type(page(i))) return 1;
            later.push_back(t.elapsed());
        }
        int done = 0;
        for (int k = 1; k <= 10; ++k)
            QObject::connect(pane->Browser(k)->Page(), &QWebEnginePage::loadFinished, [&] { ++done; });
        pane->SelectTab(1);
        stall = Stall(
            [&] {
                for (int k = 1; k <= 10; ++k) pane->WBNav(pane->Browser(k), page(100 + k) + "?ten");
            },
            [&] { return done >= 10; });
        w.close();
    } else {
        // "profile": the plain view on the program's own browser profile;
        // "keswb": the program's browser control alone, without the window.
        std::unique_ptr<QWebEngineView> owned(mode == "keswb" ? new kv::browser::TKesWB : new QWebEngineView);
        QWebEngineView& view = *owned;
        if (mode == "profile") view.setPage(new QWebEnginePage(kv::browser::Profile(), &view));
        if (mode == "keswb") static_cast<kv::browser::TKesWB&>(view).Page();
        if (qEnvironmentVariableIsSet("KV_BENCH_SKIN")) {
            kv::app::InstallSkinStyle();
            qApp->setStyleSheet(kv::app::BuiltInStyleSheet(kv::app::kDefaultSkin));
        }
        view.resize(800, 600);
        view.show();
        bool finished = false;
        QObject::connect(&view, &QWebEngineView::loadFinished, [&] { finished = true; });
        auto load = [&](const QString& address) {
            finished = false;
            view.load(QUrl(address));
            return WaitFor([&] { return finished; });
        };
        if (!load(page(0))) return 1;
        first = g_clock.elapsed();
        for (int i = 1; i <= n; ++i) {
            QElapsedTimer t;
            t.start();
            if (!load(page(i))) return 1;
            later.push_back(t.elapsed());
        }
        QTabWidget tabs;
        tabs.resize(800, 600);
        std::vector<QWebEngineView*> views;
        int done = 0;
        for (int k = 1; k <= 10; ++k) {
            auto* v = new QWebEngineView(&tabs);
            tabs.addTab(v, QString::number(k));
            QObject::connect(v, &QWebEngineView::loadFinished, [&] { ++done; });
            views.push_back(v);
        }
        view.hide();
        tabs.show();
        stall = Stall(
            [&] {
                for (int k = 0; k < 10; ++k) views[k]->load(QUrl(page(101 + k) + "?ten"));
            },
            [&] { return done >= 10; });
    }
    std::sort(later.begin(), later.end());
    const qint64 median = later.empty() ? -1 : later[later.size() / 2];
    const qint64 worst = later.empty() ? -1 : later.back();
    std::printf("first-ms %lld later-median-ms %lld later-max-ms %lld ten-stall-ms %lld\n", (long long)first,
                (long long)median, (long long)worst, (long long)stall);
    return 0;
}
