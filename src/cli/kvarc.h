// kvarc: the command-line front end over the engine components.
#pragma once

namespace kv::cli {

// Exit codes.
enum ExitCode : int { kOk = 0, kWarning = 1, kFatal = 2, kBadCommandLine = 7, kCancelled = 255 };

int Main(int argc, char** argv);

}  // namespace kv::cli
