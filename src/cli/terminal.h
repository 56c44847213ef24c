// What every kvarc command shares: errors printed to standard error with their
// code and text, Ctrl+C turned into the component's cancel flag, and the
// outcome of a run turned into an exit code.
#pragma once

#include <string>

#include "cli/kvarc.h"

namespace kv {
class TDuvAvimon;
}

namespace kv::cli {

struct RunOutcome {
    int errors = 0;       // errors reported by the component
    bool cancelled = false;
};

// Wires OnError and Pump of the component so that errors reach standard
// error and an interrupt (SIGINT/SIGTERM) cancels the run between steps.
void AttachTerminal(TDuvAvimon& component, RunOutcome& outcome);

// Exit code of a run: cancelled 255; fatal when the run failed; warning when
// errors were reported along the way; else success.
int ExitCodeOf(const RunOutcome& outcome, bool runSucceeded);

// Prints "kvarc: FILE: CODE TEXT[ (DETAIL)]" to standard error.
void PrintError(const std::string& fileName, int code, const std::string& detail = {});

}  // namespace kv::cli
