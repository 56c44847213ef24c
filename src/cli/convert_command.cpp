// kvarc cv: converts an archive into another kind (TArc2Arc), asking about
// an existing target on the terminal.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/kvarc.h"
#include "cli/prompt.h"
#include "cli/terminal.h"
#include "engine/errors.h"
#include "engine/format_registry.h"
#include "formats/tools/arc2arc.h"

namespace kv::cli {

int ConvertCommand(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (int rc = ParseArgs("cv", args,
                           {{"-t", true}, {"-p", true}, {"-y", false}, {"-n", false}, {"--add", false},
                            {"--no-test", false}},
                           parsed))
        return rc;
    if (parsed.operands.size() < 2) return BadCommandLine("cv", "needs a source archive and a target");
    const std::string source = parsed.operands[0];
    const std::string target = parsed.operands[1];

    TArc2Arc c;
    if (parsed.Has("-t")) {
        const std::string t = parsed.Value("-t");
        const struct {
            const char* name;
            TOutArcType type;
        } kinds[] = {{"zip", tyZip}, {"jar", tyJar}, {"tar", tyTar}, {"tgz", tyTarGzip},
                     {"cab", tyCab}, {"lzh", tyLzh}, {"bh", tyBh}};
        bool found = false;
        for (const auto& k : kinds)
            if (t == k.name) c.OutArcType = k.type, found = true;
        if (!found) return BadCommandLine("cv", "-t takes zip, jar, tar, tgz, cab, lzh or bh");
    } else if (!OutArcTypeForName(target, c.OutArcType)) {
        return BadCommandLine("cv", "the target's extension names no kind this program writes; give -t");
    }

    c.SetArchiveFile(source);
    if (c.ArchiveFile().empty()) {
        PrintError(source, E_FILENOTFOUND);
        return kFatal;
    }
    if (!FormatCan(c.ArcType(), fcExtract)) return RefuseArchive(source, c.ArcType(), "converted");
    c.NewArchive = target;
    c.FileSpec.assign(parsed.operands.begin() + 2, parsed.operands.end());
    c.OutArcMethod = parsed.Has("--add") ? amAddToArc : amCreateNew;
    c.IntegrityCheck = !parsed.Has("--no-test");
    if (parsed.Has("-p")) {
        c.Password = parsed.Value("-p");
        c.Passwords = {c.Password};
    }

    RunOutcome outcome;
    AttachTerminal(c, outcome);
    c.OnGetPassword = [](TDuvAvimon*, const std::string& name, std::string& password, bool& tryAgain) {
        if (!AskPassword("Password for " + Printable(name) + ": ", password)) tryAgain = false;
    };
    bool declined = false;
    if (parsed.Has("-y")) {
        c.ConfirmOverwrites = false;
        c.OverwriteMode = omOverwrite;
    } else {
        const bool never = parsed.Has("-n");
        c.ConfirmOverwrites = true;
        c.OnFileExists = [never, &declined](TDuvAvimon*, const std::string& name, TOverwriteMode& mode) {
            std::string answer;
            mode = omSkip;
            if (!never && AskLine("kvarc: " + Printable(name) + " exists. Replace it? [y/n]: ", answer) &&
                (answer == "y" || answer == "Y"))
                mode = omOverwrite;
            declined = mode == omSkip;
        };
    }

    const bool ok = c.Activate();
    if (outcome.cancelled || c.IsCancelled()) {
        std::fprintf(stderr, "kvarc: cancelled; %s is as it was\n", Printable(target).c_str());
        return kCancelled;
    }
    if (declined) {
        std::fprintf(stderr, "kvarc: %s exists and was kept; nothing converted\n", Printable(target).c_str());
        return kWarning;
    }
    if (!ok) {
        std::fprintf(stderr, "kvarc: not converted; %s is as it was\n", Printable(target).c_str());
        return kFatal;
    }
    std::fprintf(stderr, "kvarc: %d %s converted into %s%s\n", c.Packed(), c.Packed() == 1 ? "entry" : "entries",
                 Printable(c.TargetName()).c_str(), c.IntegrityCheck ? " and tested" : "");
    // Links left out were warnings: the target lacks them.
    return outcome.errors ? kWarning : kOk;
}

}  // namespace kv::cli
