// What the window's browser tests share: the main window in the Browser
// layout with its tab browsers made, and files written for the local server.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QTest>
#include <memory>
#include <stdexcept>

#include "app/mainwindow.h"
#include "browser/address_bar.h"
#include "browser/browser_pane.h"
#include "browser/keswb.h"

namespace kvtest {

inline void WriteBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// A main window showing the browser, its tab browsers made.
struct BrowserWindow {
    std::unique_ptr<kv::app::TfrmMain> w;
    BrowserWindow() {
        qputenv("KV_NO_DIALOGS", "1");
        w = std::make_unique<kv::app::TfrmMain>();
        if (!w->FormCreate({})) throw std::runtime_error("FormCreate failed");
        w->ApplyLayoutCmd(kv::app::Layout::Browser);
        w->activateWindow();
        if (!QTest::qWaitFor([this] { return w->BrowserPane()->BrowsersCreated() && w->BrowserPane()->Webbrowser(1); },
                             20000))
            throw std::runtime_error("the tab browsers were not made");
    }
    kv::app::TfrmMain* operator->() { return w.get(); }
    kv::browser::TBrowserPane* Pane() { return w->BrowserPane(); }
    // A tab's browser is made when it is first asked for.
    kv::browser::TKesWB* Wb(int n) { return w->BrowserPane()->Browser(n); }
    kv::browser::TKesIEAddress* Bar(int n) { return w->BrowserPane()->IEAddress(n); }
    QString Caption(int n) { return Pane()->PageControl1()->tabText(n - 1); }
    // Closes as the user would (settings are stored) and goes.
    void Close() {
        w->close();
        w.reset();
    }
};

// Navigates a tab's browser and waits for the page.
inline bool Load(kv::browser::TKesWB* wb, const QString& address) {
    QSignalSpy done(wb->Page(), &QWebEnginePage::loadFinished);
    wb->Navigate(address);
    return done.wait(20000);
}

}  // namespace kvtest
