// Counting the running copies of a program, for the single-instance rule:
// every process whose executable's file name (name part only, compared
// without regard to case) equals the given name. Processes whose executable
// cannot be read (other users' processes) are skipped.
#pragma once

#include <QString>

namespace kv::platform {

int CountInstances(const QString& exeFileName);

// File name (no folder) of this process's executable.
QString OwnExecutableName();

}  // namespace kv::platform

namespace kv::platform {
// Seconds since this process started (kernel clock-tick precision).
double SecondsSinceProcessStart();
}  // namespace kv::platform
