// The application-wide exception log "error_kv.txt" in the per-user data
// folder: one line per unexpected exception, nothing shown to the user.
// The log starts empty on every run.
#pragma once

#include <QApplication>
#include <QString>

namespace kv::app {

inline constexpr const char* kExceptionLogName = "error_kv.txt";

// Appends "<date-time> : <senderClass> - <message>" and closes the file.
void AppException(const QString& dataFolder, const QString& senderClass, const QString& message);
void ClearExceptionLog(const QString& dataFolder);

// The program's application object: an exception that escapes an event
// handler is logged and dropped, and the program keeps running.
class KvApplication : public QApplication {
    Q_OBJECT
public:
    KvApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* e) override;
    // Empty until the main window has determined the folder.
    void SetLogFolder(const QString& folder) { logFolder_ = folder; }

private:
    QString logFolder_;
};

}  // namespace kv::app
