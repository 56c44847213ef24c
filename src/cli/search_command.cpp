// kvarc s: text and byte search in files and inside archives (TZipSearch),
// one tab-separated line per match.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/kvarc.h"
#include "cli/prompt.h"
#include "cli/terminal.h"
#include "engine/errors.h"
#include "formats/tools/zip_search.h"

namespace kv::cli {

int SearchCommand(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (int rc = ParseArgs("s", args,
                           {{"-r", false}, {"-c", false}, {"-1", false}, {"-m", true}, {"-k", true}, {"-x", true},
                            {"-p", true}},
                           parsed))
        return rc;
    if (parsed.operands.size() < 2) return BadCommandLine("s", "needs a search text and a path mask");

    TZipSearch s;
    s.SearchText = parsed.operands[0];
    std::string path = parsed.operands[1];
    s.FileSpec.assign(parsed.operands.begin() + 2, parsed.operands.end());
    s.RecurseDirs = parsed.Has("-r");
    s.CaseSensitive = parsed.Has("-c");
    s.SearchFind = parsed.Has("-1") ? sfFirst : sfAll;
    const std::string mode = parsed.Has("-m") ? parsed.Value("-m") : "asc";
    if (mode == "asc") s.SearchMode = smAsc;
    else if (mode == "bin") s.SearchMode = smBin;
    else if (mode == "dec") s.SearchMode = smDec;
    else if (mode == "hex") s.SearchMode = smHex;
    else if (mode == "oct") s.SearchMode = smOct;
    else return BadCommandLine("s", "-m takes asc, bin, dec, hex or oct");
    const std::string kinds = parsed.Has("-k") ? parsed.Value("-k") : "ap";
    if (kinds == "a") s.SearchType = stDecompress;
    else if (kinds == "p") s.SearchType = stNonArchive;
    else if (kinds == "ap" || kinds == "pa") s.SearchType = stDecompress | stNonArchive;
    else return BadCommandLine("s", "-k takes a, p or ap");
    s.SetExcludeExts(parsed.Values("-x"));
    if (parsed.Has("-p")) {
        s.Password = parsed.Value("-p");
        s.Passwords = {s.Password};
    }
    if (SearchTextToPattern(s.SearchText, s.SearchMode).empty())
        return BadCommandLine("s", "the search text gives no bytes to look for");

    // A folder means the files in it; a plain name that is not there is an
    // error rather than an empty result.
    struct stat st {};
    const bool wild = path.find_first_of("*?") != std::string::npos;
    if (!wild && ::stat(path.c_str(), &st) != 0) {
        PrintError(path, E_FILENOTFOUND);
        return kFatal;
    }
    if (!wild && S_ISDIR(st.st_mode)) path += path.back() == '/' ? "*" : "/*";
    s.SetArchiveFile(path);

    RunOutcome outcome;
    AttachTerminal(s, outcome);
    // Nobody to answer (end of input): later entries are not asked about.
    bool nobody = false;
    s.OnGetPassword = [&nobody](TDuvAvimon*, const std::string& name, std::string& password, bool& tryAgain) {
        if (nobody || !AskPassword("Password for " + Printable(name) + ": ", password)) {
            nobody = true;
            tryAgain = false;
        }
    };
    s.OnMatch = [&s](TDuvAvimon*, const std::string&, std::int64_t offset) {
        std::printf("%s\t%s\t%lld\n", Printable(s.CurrentFile()).c_str(), Printable(s.CurrentEntry()).c_str(),
                    static_cast<long long>(offset));
    };
    s.Activate();
    std::printf("total\t%d\t%llu\t%llu\n", s.Files(), static_cast<unsigned long long>(s.Matches()),
                static_cast<unsigned long long>(s.Bytes()));
    std::fflush(stdout);
    if (outcome.cancelled || s.IsCancelled()) return kCancelled;
    return ExitCodeOf(outcome, true);
}

}  // namespace kv::cli
