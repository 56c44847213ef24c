// The one command-line parser of kvarc. Options may come anywhere among the
// operands; "--" ends the options for every command, so operands that begin
// with "-" (an entry named "-x", an archive named "--") can always be given.
// A lone "-" is an operand. An option that takes a value also takes it in
// the same argument after "=" ("-mm=bzip2").
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv::cli {

struct OptionSpec {
    const char* name;   // "-o", "--no-wait"
    bool takesValue;    // the next argument is its value
};

struct ParsedArgs {
    // In command-line order; value empty for flags.
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> operands;

    bool Has(const std::string& name) const;
    // Last value given for the option (empty when absent).
    std::string Value(const std::string& name) const;
    std::vector<std::string> Values(const std::string& name) const;
};

// Fills out; on an unknown option or a missing value prints why (with the
// usage text) and returns kBadCommandLine, else kOk.
int ParseArgs(const char* command, const std::vector<std::string>& args, const std::vector<OptionSpec>& spec,
              ParsedArgs& out);

// Prints "kvarc: COMMAND: WHAT" and the usage text; returns kBadCommandLine.
int BadCommandLine(const char* command, const std::string& what);

}  // namespace kv::cli
