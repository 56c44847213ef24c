#include "cli/args.h"

#include <cstdio>

#include "cli/kvarc.h"
#include "cli/terminal.h"

namespace kv::cli {

bool ParsedArgs::Has(const std::string& name) const {
    for (const auto& [n, v] : options)
        if (n == name) return true;
    return false;
}

std::string ParsedArgs::Value(const std::string& name) const {
    std::string value;
    for (const auto& [n, v] : options)
        if (n == name) value = v;
    return value;
}

std::vector<std::string> ParsedArgs::Values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : options)
        if (n == name) values.push_back(v);
    return values;
}

int BadCommandLine(const char* command, const std::string& what) {
    std::fprintf(stderr, "kvarc: %s: %s\n\n%s", command, Printable(what).c_str(), kUsage);
    return kBadCommandLine;
}

int ParseArgs(const char* command, const std::vector<std::string>& args, const std::vector<OptionSpec>& spec,
              ParsedArgs& out) {
    out = {};
    bool optionsDone = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsDone || a.size() < 2 || a[0] != '-') {
            out.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsDone = true;
            continue;
        }
        const OptionSpec* found = nullptr;
        for (const auto& o : spec)
            if (a == o.name) found = &o;
        if (!found) {
            // "-mm=bzip2": an option with its value in the same argument.
            const std::size_t eq = a.find('=');
            for (const auto& o : spec)
                if (o.takesValue && eq != std::string::npos && a.compare(0, eq, o.name) == 0 &&
                    std::string(o.name).size() == eq) {
                    out.options.emplace_back(o.name, a.substr(eq + 1));
                    found = &o;
                }
            if (found) continue;
        }
        if (!found) return BadCommandLine(command, "unknown option '" + a + "'");
        if (found->takesValue) {
            if (i + 1 >= args.size()) return BadCommandLine(command, "option '" + a + "' needs a value");
            out.options.emplace_back(a, args[++i]);
        } else {
            out.options.emplace_back(a, std::string());
        }
    }
    return kOk;
}

}  // namespace kv::cli
