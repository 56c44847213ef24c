#include "platform/folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QStandardPaths>

namespace kv::platform {

QString DirAtalakit(const QString& folder) {
    if (folder.isEmpty() || folder.endsWith('/')) return folder;
    return folder + '/';
}

QString ProgramFolder() { return DirAtalakit(QCoreApplication::applicationDirPath()); }

QString TempWorkFolder() {
    QString f = DirAtalakit(QDir::tempPath()) + "Kestrova/";
    QDir().mkpath(f);
    return f;
}

QString UserDataFolder() {
    QString f = DirAtalakit(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)) + "Kestrova/";
    QDir().mkpath(f);
    return f;
}

bool RemoveFolder(const QString& folder) {
    QDir d(folder);
    if (!d.exists()) return true;
    d.removeRecursively();
    return !d.exists();
}

bool OnRemovableDrive(const QString& path, qint64* capacity) {
    const QStorageInfo si(QFileInfo(path).absolutePath());
    *capacity = si.isValid() ? si.bytesTotal() : -1;
    QString dev = QString::fromLocal8Bit(si.device());
    if (!dev.startsWith("/dev/")) return false;
    dev = QFileInfo(dev).canonicalFilePath().mid(5);
    for (QString name = dev; !name.isEmpty(); name.chop(1)) {
        QFile f("/sys/class/block/" + name + "/removable");
        if (f.open(QIODevice::ReadOnly)) return f.readAll().trimmed() == "1";
        if (!name.back().isDigit() && name != dev) break;
    }
    return false;
}

}  // namespace kv::platform
