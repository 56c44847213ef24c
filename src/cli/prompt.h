// Questions on the terminal for kvarc: one line of answer read from
// standard input, the question written to standard error. Passwords are read
// without echo when standard input is a terminal.
#pragma once

#include <string>

namespace kv::cli {

// False at end of input (nobody there to answer).
bool AskLine(const std::string& question, std::string& answer);
bool AskPassword(const std::string& question, std::string& password);

}  // namespace kv::cli
