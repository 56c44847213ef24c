#include "app/exception_log.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <exception>

#include "platform/folders.h"

namespace kv::app {

void AppException(const QString& dataFolder, const QString& senderClass, const QString& message) {
    QFile f(platform::DirAtalakit(dataFolder) + kExceptionLogName);
    if (!f.open(QIODevice::Append | QIODevice::Text)) return;
    // Line breaks inside the message would split one exception over lines.
    QString msg = message;
    msg.replace('\r', ' ').replace('\n', ' ');
    const QString when = QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat);
    const QString line = QString("%1 : %2").arg(when, senderClass + " - " + msg) + '\n';
    f.write(line.toUtf8());
}

void ClearExceptionLog(const QString& dataFolder) {
    QFile::remove(platform::DirAtalakit(dataFolder) + kExceptionLogName);
}

KvApplication::KvApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool KvApplication::notify(QObject* receiver, QEvent* e) {
    try {
        return QApplication::notify(receiver, e);
    } catch (const std::exception& ex) {
        const char* cls = receiver ? receiver->metaObject()->className() : "QObject";
        if (!logFolder_.isEmpty()) AppException(logFolder_, cls, QString::fromLocal8Bit(ex.what()));
    } catch (...) {
        const char* cls = receiver ? receiver->metaObject()->className() : "QObject";
        if (!logFolder_.isEmpty()) AppException(logFolder_, cls, "unknown exception");
    }
    return false;
}

}  // namespace kv::app
