// kvarc: the command-line front end. It owns no archive logic: every command
// configures an engine component, answers its events on the terminal and
// maps the outcome to an exit code.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kv::cli {

// Exit codes, as archivers on this platform use them.
enum ExitCode : int { kOk = 0, kWarning = 1, kFatal = 2, kBadCommandLine = 7, kCancelled = 255 };

int Main(int argc, char** argv);

// kvarc l [-s] ARCHIVE [MASK...]
int ListCommand(const std::vector<std::string>& args);

// kvarc x|e [-o DIR] [-p PASSWORD] [-y | -n] ARCHIVE [MASK...]; x keeps the
// stored folders, e puts every file straight into DIR.
int ExtractCommand(const std::vector<std::string>& args, bool storedDirs);
// kvarc t [-p PASSWORD] ARCHIVE [MASK...]
int TestCommand(const std::vector<std::string>& args);

// kvarc a|u|m [-r] [-m0|-m1|-m6|-m9] [-p PASSWORD] [-v SIZE] [-x MASK]...
// [-y | -n] ARCHIVE PATH...: add (a), refresh (u), move (m).
int AddCommand(const std::vector<std::string>& args);
int RefreshCommand(const std::vector<std::string>& args);
int MoveCommand(const std::vector<std::string>& args);
// kvarc d ARCHIVE MASK...
int DeleteCommand(const std::vector<std::string>& args);
// kvarc c ARCHIVE [COMMENT]: print or set the archive comment.
int CommentCommand(const std::vector<std::string>& args);
// kvarc a [-t uu|xx|b64] [-v SIZE] [-y | -n] OUTFILE FILE: encodes one
// file; taken instead of AddCommand when -t is given or OUTFILE's extension
// names an encoding.
bool IsEncodeRequest(const std::vector<std::string>& args);
int EncodeCommand(const std::vector<std::string>& args);
// kvarc sfx [-y | -n] [-l English|Magyar] ARCHIVE [TARGET]
int SfxCommand(const std::vector<std::string>& args);

// kvarc s [-r] [-c] [-1] [-m asc|bin|dec|hex|oct] [-k a|p|ap] [-x EXT]...
// [-p PASSWORD] TEXT PATHMASK [ENTRYMASK...]
int SearchCommand(const std::vector<std::string>& args);

// kvarc cv [-t zip|jar|tar|tgz|cab|lzh|bh] [-p PASSWORD] [-y|-n] [--add]
// [--no-test] SOURCE TARGET [MASK...]
int ConvertCommand(const std::vector<std::string>& args);

// Printed by --help and after a command-line error; --help adds which
// families each command serves (from the format registry).
extern const char* const kUsage;
void PrintUsage(std::FILE* to);

}  // namespace kv::cli
