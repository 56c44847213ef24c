#include "platform/instances.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kv::platform {

namespace {
QString ExeNameOf(const QString& procDir) {
    QString target = QFile::symLinkTarget(procDir + "/exe");
    if (target.isEmpty()) return {};
    // The kernel marks a replaced executable; the name still counts.
    if (target.endsWith(" (deleted)")) target.chop(10);
    return QFileInfo(target).fileName();
}
}  // namespace

int CountInstances(const QString& exeFileName) {
    if (exeFileName.isEmpty()) return 0;
    int count = 0;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool numeric = false;
        e.toLongLong(&numeric);
        if (!numeric) continue;
        if (ExeNameOf("/proc/" + e).compare(exeFileName, Qt::CaseInsensitive) == 0) ++count;
    }
    return count;
}

QString OwnExecutableName() { return ExeNameOf("/proc/self"); }

}  // namespace kv::platform

#include <unistd.h>

namespace kv::platform {
double SecondsSinceProcessStart() {
    QFile stat("/proc/self/stat"), up("/proc/uptime");
    if (!stat.open(QIODevice::ReadOnly) || !up.open(QIODevice::ReadOnly)) return -1;
    const QByteArray s = stat.readAll();
    // The command name may hold spaces and parentheses; fields follow the last ')'.
    const int close = s.lastIndexOf(')');
    if (close < 0) return -1;
    const QList<QByteArray> f = s.mid(close + 2).split(' ');
    if (f.size() < 20) return -1;
    const double startTicks = f[19].toDouble();  // field 22 of the whole line
    const double uptime = up.readAll().split(' ').value(0).toDouble();
    const long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? uptime - startTicks / double(hz) : -1;
}
}  // namespace kv::platform
