#include "platform/folders.h"

#include <QCoreApplication>
#include <QDir>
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

}  // namespace kv::platform
