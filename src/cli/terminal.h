// What every kvarc command shares: errors printed to standard error with their
// code and text, Ctrl+C turned into the component's cancel flag, and the
// outcome of a run turned into an exit code.
#pragma once

#include <string>

#include "cli/kvarc.h"
#include "engine/arctype.h"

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

// Names, comments and messages from archives are outside input: before they
// reach a terminal every control character (C0, DEL and C1, U+0080 to
// U+009F, which terminals read as escape sequences) and every byte that is
// not UTF-8 becomes "?". keepLineBreaks keeps "\n" and "\t" (comments).
std::string Printable(const std::string& text, bool keepLineBreaks = false);

// Says why ARCHIVE cannot be used for the command: "not an archive" for a
// file of no known type, "cannot be opened" with the reason, or "ZIP
// archives cannot be VERB yet" for a known type without the engine part.
// Returns kFatal.
int RefuseArchive(const std::string& archive, TArcType type, const char* verb);

// Prints "kvarc: FILE: CODE TEXT[ (DETAIL)]" to standard error.
void PrintError(const std::string& fileName, int code, const std::string& detail = {});

}  // namespace kv::cli
