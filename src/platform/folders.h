// Where the program keeps things on a Linux desktop. Every folder text ends
// with exactly one "/".
#pragma once

#include <QString>

namespace kv::platform {

// Appends "/" when missing (the folder-text rule of the program).
QString DirAtalakit(const QString& folder);

// Folder of the running executable.
QString ProgramFolder();
// QDir::tempPath() + "/Kestrova/", created when missing.
QString TempWorkFolder();
// $XDG_DATA_HOME/Kestrova/, created when missing.
QString UserDataFolder();

// Removes a folder and everything below it; true when it is gone afterwards.
bool RemoveFolder(const QString& folder);

// Whether path lies on removable media (the block device, or the disk it is
// a partition of, says so in sysfs); *capacity gets the volume's size in
// bytes, -1 when unknown.
bool OnRemovableDrive(const QString& path, qint64* capacity);

}  // namespace kv::platform
