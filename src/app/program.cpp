#include "app/program.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "app/dialogs.h"
#include "app/exception_log.h"
#include "app/mainwindow.h"
#include "platform/instances.h"
#include "platform/settings_store.h"

namespace kv::app {

namespace {

// How long a running copy may take to pick up a hand-over: its heartbeat
// reads the message every 500 ms.
int HandOverWaitMs() {
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KV_HANDOVER_WAIT_MS", &ok);
    return ok && ms > 0 ? ms : 3000;
}

// Writes the message and waits until the running copy has taken it (it
// clears the value when it reads it). A copy that does not take it within
// the wait is hung or is no copy of ours at all: the message is withdrawn
// and this process starts on its own.
bool Deliver(platform::SettingsStore& settings, const QString& message) {
    settings.Write("Message", message);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < HandOverWaitMs()) {
        if (settings.Read("Message").isEmpty()) return true;
        QThread::msleep(50);
    }
    if (settings.Read("Message") == message) settings.Write("Message", "");
    return false;
}

// A second copy hands its first argument to the running one and ends.
// Linux offers no portable way to find another process's window by its
// caption; the process count says that the running copy exists, and the
// message being taken that it listens. False: nobody took the hand-over.
bool HandOver(const QStringList& args) {
    platform::SettingsStore settings;
    if (args.isEmpty()) return Deliver(settings, "WM_KVICON");
    if (settings.Read("Busy") != "Busy") {
        const QString before = settings.Read("Param");
        settings.Write("Param", args.first());
        if (Deliver(settings, "WM_KVOPENFILE")) return true;
        if (settings.Read("Param") == args.first()) settings.Write("Param", before);
        return false;
    }
    const QString text = QString(TfrmMain::kTitle) + " is busy!";
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    std::fflush(stdout);
    QMessageBox box(QMessageBox::NoIcon, QString(TfrmMain::kTitle) + " ", text, QMessageBox::Ok);
    // Unattended runs (tests) close the box by themselves.
    bool ok = false;
    const int autoClose = qEnvironmentVariableIntValue("KV_AUTOCLOSE_MS", &ok);
    if (ok) QTimer::singleShot(autoClose, &box, &QMessageBox::accept);
    box.exec();
    settings.Write("Message", "WM_KVICON");
    return true;
}

}  // namespace

int ProgramMain(int argc, char** argv) {
    KvApplication app(argc, argv);
    QApplication::setApplicationName(TfrmMain::kTitle);
    QStringList args = QApplication::arguments();
    args.removeFirst();
    // A file named relative to where this copy was started means the same
    // file to a running copy started elsewhere.
    if (!args.isEmpty() && QFileInfo::exists(args.first())) args.first() = QFileInfo(args.first()).absoluteFilePath();

    if (platform::CountSiblingInstances(platform::OwnExecutableName()) >= 2 && HandOver(args)) return 0;

    auto* splash = new TForm6;
    splash->show();
    splash->repaint();
    QApplication::processEvents();

    {
        // A value left behind by a crashed run.
        platform::SettingsStore settings;
        settings.Write("Busy", "");
    }

    TfrmMain w;
    const bool ok = w.FormCreate(args);
    delete splash;
    if (!ok) return 1;
    return app.exec();
}

}  // namespace kv::app
