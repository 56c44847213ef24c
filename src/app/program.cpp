#include "app/program.h"

#include <QMessageBox>
#include <QTimer>
#include <cstdio>

#include "app/dialogs.h"
#include "app/exception_log.h"
#include "app/mainwindow.h"
#include "platform/instances.h"
#include "platform/settings_store.h"

namespace kv::app {

namespace {

// A second copy hands its first argument to the running one and ends.
// Linux offers no portable way to find another process's window by its
// caption; the process count already says that the running copy exists.
int HandOver(const QStringList& args) {
    platform::SettingsStore settings;
    if (args.isEmpty()) {
        settings.Write("Message", "WM_KVICON");
        return 0;
    }
    if (settings.Read("Busy") != "Busy") {
        settings.Write("Param", args.first());
        settings.Write("Message", "WM_KVOPENFILE");
        return 0;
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
    return 0;
}

}  // namespace

int ProgramMain(int argc, char** argv) {
    KvApplication app(argc, argv);
    QApplication::setApplicationName(TfrmMain::kTitle);
    QStringList args = QApplication::arguments();
    args.removeFirst();

    if (platform::CountInstances(platform::OwnExecutableName()) >= 2) return HandOver(args);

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
