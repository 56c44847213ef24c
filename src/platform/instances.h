// Counting the running copies of a program, for the single-instance rule:
// every process whose executable's file name (name part only, compared
// without regard to case) equals the given name. Processes whose executable
// cannot be read (other users' processes) are skipped.
#pragma once

#include <QString>

namespace kv::platform {

int CountInstances(const QString& exeFileName);

// The copies that a hand-over can reach: those of CountInstances that run
// as this user, with the same settings store (the hand-over's channel) and
// on the same display. Another user's copy, or one on another display or
// with other settings, runs its own session and is none of ours. This
// process counts itself.
int CountSiblingInstances(const QString& exeFileName);

// What makes two copies siblings, read from a process's environment:
// the settings file it uses and the display it shows on.
struct InstanceScope {
    QString settingsFile;
    QString display;
    bool operator==(const InstanceScope& o) const { return settingsFile == o.settingsFile && display == o.display; }
};
// env holds "NAME=value" entries.
InstanceScope ScopeOfEnvironment(const QStringList& env);

// File name (no folder) of this process's executable.
QString OwnExecutableName();

}  // namespace kv::platform

namespace kv::platform {
// Seconds since this process started (kernel clock-tick precision).
double SecondsSinceProcessStart();
}  // namespace kv::platform
