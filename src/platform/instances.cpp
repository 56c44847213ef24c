#include "platform/instances.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <sys/stat.h>
#include <unistd.h>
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

namespace {
QStringList EnvironmentOf(const QString& procDir) {
    QFile f(procDir + "/environ");
    QStringList out;
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& e : f.readAll().split('\0'))
        if (!e.isEmpty()) out << QString::fromLocal8Bit(e);
    return out;
}
}  // namespace

InstanceScope ScopeOfEnvironment(const QStringList& env) {
    QString config, home, display, wayland;
    for (const QString& e : env) {
        const int eq = int(e.indexOf('='));
        if (eq <= 0) continue;
        const QString name = e.left(eq), value = e.mid(eq + 1);
        if (name == "XDG_CONFIG_HOME") config = value;
        else if (name == "HOME") home = value;
        else if (name == "DISPLAY") display = value;
        else if (name == "WAYLAND_DISPLAY") wayland = value;
    }
    // The same rule the settings store follows: a relative XDG_CONFIG_HOME
    // is ignored.
    if (config.isEmpty() || !config.startsWith('/')) config = home + "/.config";
    // ":0" and ":0.0" are one display.
    static const QRegularExpression screen(QStringLiteral("\\.\\d+$"));
    display.remove(screen);
    InstanceScope s;
    s.settingsFile = QDir::cleanPath(config + "/Selvane/Kestrova.ini");
    s.display = display + "|" + wayland;
    return s;
}

int CountSiblingInstances(const QString& exeFileName) {
    if (exeFileName.isEmpty()) return 0;
    const InstanceScope own = ScopeOfEnvironment(QProcessEnvironment::systemEnvironment().toStringList());
    const uint uid = ::getuid();
    int count = 0;
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool numeric = false;
        const qint64 pid = e.toLongLong(&numeric);
        if (!numeric) continue;
        const QString dir = "/proc/" + e;
        if (ExeNameOf(dir).compare(exeFileName, Qt::CaseInsensitive) != 0) continue;
        if (pid == QCoreApplication::applicationPid()) {
            ++count;
            continue;
        }
        struct stat st {};
        if (::stat(dir.toLocal8Bit().constData(), &st) != 0 || st.st_uid != uid) continue;
        if (ScopeOfEnvironment(EnvironmentOf(dir)) == own) ++count;
    }
    return count;
}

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
