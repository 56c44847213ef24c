// kvarc x / e / t: extraction and testing through the engine's extractors,
// with file-exists and password questions answered on the terminal.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/kvarc.h"
#include "cli/prompt.h"
#include "cli/terminal.h"
#include "engine/errors.h"
#include "engine/format_registry.h"
#include "engine/zipcheck.h"

namespace kv::cli {

namespace {

struct Options {
    std::string outDir;
    std::string password;
    bool havePassword = false;
    int overwrite = 0;  // 0 ask, 1 all (-y), -1 none (-n)
    bool keepBroken = false;
    std::string archive;
    std::vector<std::string> masks;
};

int ParseOptions(const char* cmd, const std::vector<std::string>& args, bool allowExtractOptions, Options& o) {
    std::vector<OptionSpec> spec{{"-p", true}};
    if (allowExtractOptions) spec.insert(spec.end(), {{"-o", true}, {"-y", false}, {"-n", false}, {"-k", false}});
    ParsedArgs parsed;
    if (int rc = ParseArgs(cmd, args, spec, parsed)) return rc;
    for (const auto& [name, value] : parsed.options) {
        if (name == "-o") o.outDir = value;
        else if (name == "-p") o.password = value, o.havePassword = true;
        else if (name == "-y") o.overwrite = 1;
        else if (name == "-n") o.overwrite = -1;
        else if (name == "-k") o.keepBroken = true;
    }
    if (parsed.operands.empty()) return BadCommandLine(cmd, "needs an archive");
    o.archive = parsed.operands[0];
    o.masks.assign(parsed.operands.begin() + 1, parsed.operands.end());
    return kOk;
}

// Sets up the component for the archive; false (with the exit code) when the
// archive cannot be read or its type has no extractor.
template <class C>
bool OpenArchive(C& c, const Options& o, int& exitCode) {
    c.SetArchiveFile(o.archive);
    if (c.ArchiveFile().empty()) {
        PrintError(o.archive, E_FILENOTFOUND);
        exitCode = kFatal;
        return false;
    }

    c.FileSpec = o.masks.empty() ? std::vector<std::string>{"*"} : o.masks;
    c.RecurseDirs = true;
    if (o.havePassword) c.Password = o.password;
    return true;
}

void AskPasswordHandler(TDuvAvimon& c) {
    c.OnGetPassword = [](TDuvAvimon*, const std::string& name, std::string& password, bool& tryAgain) {
        if (!AskPassword("Password for " + Printable(name) + ": ", password)) tryAgain = false;
    };
}

// A damaged directory: say so, and read what the local headers still hold.
void ReadDamagedArchives(TDuvAvimon& c, RunOutcome& outcome) {
    c.OnCorruptZipHeader = [&outcome, &c](TDuvAvimon*, std::uint8_t, bool& cancel) {
        std::fprintf(stderr, "kvarc: %s: central directory damaged or missing; reading local headers\n",
                     Printable(c.ArchiveFile()).c_str());
        ++outcome.errors;
        cancel = false;
    };
}

void FollowVolumes(TDuvAvimon& c) {
    c.OnNextVolume = [](TDuvAvimon*, std::string& volumeName, int, bool exists, bool& cancel) {
        if (exists) return;
        std::string answer;
        if (!AskLine("kvarc: volume " + Printable(volumeName) + " is missing; path of the volume (empty to stop): ",
                     answer)) {
            // Nobody to ask: the run ends on the missing volume, and says so.
            std::fputc('\n', stderr);
            PrintError(volumeName, E_FILENOTFOUND, "volume missing");
            cancel = true;
        } else if (answer.empty()) {
            cancel = true;
        } else {
            volumeName = answer;
        }
    };
}

}  // namespace

int ExtractCommand(const std::vector<std::string>& args, bool storedDirs) {
    const char* cmd = storedDirs ? "x" : "e";
    Options o;
    if (int rc = ParseOptions(cmd, args, true, o)) return rc;

    std::unique_ptr<TUnBase> probe = std::make_unique<TUnBase>();
    probe->SetArchiveFile(o.archive);
    std::unique_ptr<TUnBase> ex = CreateExtractor(probe->ArcType());
    if (!ex) ex = std::move(probe);
    TUnBase& c = *ex;
    int exitCode = kOk;
    if (!OpenArchive(c, o, exitCode)) return exitCode;
    if (!FormatCan(c.ArcType(), fcExtract)) return RefuseArchive(o.archive, c.ArcType(), "extracted");

    RunOutcome outcome;
    AttachTerminal(c, outcome);
    AskPasswordHandler(c);
    FollowVolumes(c);
    ReadDamagedArchives(c, outcome);

    std::string dir = o.outDir;
    if (dir.empty()) {
        char buf[4096];
        dir = getcwd(buf, sizeof buf) ? buf : ".";
    }
    c.SetExtractDir(dir);
    c.UseStoredDirs = storedDirs;
    c.CreateStoredDirs = storedDirs;
    c.KeepBrokenFiles = o.keepBroken;
    bool all = false, none = false;  // answers that hold for the rest of the run
    if (o.overwrite == 0) {
        c.ConfirmOverwrites = true;
        c.OnFileExists = [&all, &none](TDuvAvimon*, const std::string& fileName, std::string& newName,
                                       TOverwriteMode& mode) {
            if (all || none) {
                mode = all ? omOverwrite : omSkip;
                return;
            }
            for (;;) {
                std::string answer;
                if (!AskLine("kvarc: " + Printable(fileName) +
                                 " exists. Overwrite? [y]es/[n]o/[A]ll/[N]one/[r]ename: ",
                             answer)) {
                    mode = omSkip;  // nobody to ask: keep what is there
                    return;
                }
                if (answer == "y" || answer == "Y") {
                    mode = omOverwrite;
                } else if (answer == "n") {
                    mode = omSkip;
                } else if (answer == "A" || answer == "a") {
                    all = true;
                    mode = omOverwrite;
                } else if (answer == "N") {
                    none = true;
                    mode = omSkip;
                } else if (answer == "r" || answer == "R") {
                    std::string name;
                    if (!AskLine("kvarc: new name: ", name) || name.empty()) continue;
                    if (name.find('/') == std::string::npos) {
                        std::size_t slash = fileName.rfind('/');
                        if (slash != std::string::npos) name = fileName.substr(0, slash + 1) + name;
                    }
                    newName = name;
                    mode = omOverwrite;
                } else {
                    continue;
                }
                return;
            }
        };
    } else {
        c.ConfirmOverwrites = false;
        c.OverwriteMode = o.overwrite > 0 ? omOverwrite : omSkip;
    }

    // A refused password is worth a line, but not a failed run when a later
    // answer opens the entry; an entry that stays shut fails through OnEnd.
    int reported = 0;
    auto printAndCount = c.OnError;
    c.OnError = [&, printAndCount](TDuvAvimon* s, const std::string& f, const std::string& m, const std::string& v,
                                   int code) {
        ++reported;
        printAndCount(s, f, m, v, code);
        if (code == E_INVALIDPASSWORD) --outcome.errors;
    };
    int reportedAtBegin = 0;
    int failed = 0;
    c.OnBegin = [&](TDuvAvimon*, const std::string&, int, bool&) { reportedAtBegin = reported; };
    c.OnEnd = [&](TDuvAvimon* s, const std::string& fileName, bool pass) {
        if (pass || outcome.cancelled || c.IsCancelled()) return;
        if (reported == reportedAtBegin) {
            // Nothing said why yet: say it now.
            if (s->EncryptionMethod == emUnsupported)
                PrintError(fileName, E_SKIPPED, "encryption method not supported");
            else
                PrintError(fileName, E_CRCERROR);
        }
        if (!c.BrokenKeptAs().empty())
            std::fprintf(stderr, "kvarc: %s: kept as %s\n", Printable(fileName).c_str(),
                         Printable(c.BrokenKeptAs()).c_str());
        ++failed;
        ++outcome.errors;
    };

    const int n = c.Extract();
    if (outcome.cancelled || c.IsCancelled()) {
        std::fprintf(stderr, "kvarc: cancelled after %d %s\n", n, n == 1 ? "entry" : "entries");
        return kCancelled;
    }
    if (failed)
        std::fprintf(stderr, "kvarc: %d %s extracted, %d failed\n", n, n == 1 ? "entry" : "entries", failed);
    else
        std::fprintf(stderr, "kvarc: %d %s extracted\n", n, n == 1 ? "entry" : "entries");
    // Nothing came out and something went wrong: the archive (or the
    // target) could not be used at all.
    return ExitCodeOf(outcome, n > 0 || outcome.errors == 0);
}

int TestCommand(const std::vector<std::string>& args) {
    Options o;
    if (int rc = ParseOptions("t", args, false, o)) return rc;
    TZipCheck c;
    int exitCode = kOk;
    if (!OpenArchive(c, o, exitCode)) return exitCode;
    if (!FormatCan(c.ArcType(), fcTest)) return RefuseArchive(o.archive, c.ArcType(), "tested");
    RunOutcome outcome;
    AttachTerminal(c, outcome);
    AskPasswordHandler(c);
    FollowVolumes(c);
    ReadDamagedArchives(c, outcome);
    int tested = 0, failed = 0;
    c.OnStatus = [&](TDuvAvimon*, const std::string& fileName, bool pass) {
        // The entry a cancel interrupted is neither good nor bad.
        if (!pass && (outcome.cancelled || c.IsCancelled())) return;
        ++tested;
        if (!pass) ++failed;
        std::printf("%s  %s\n", pass ? "OK    " : "FAILED", Printable(fileName).c_str());
    };
    c.Test();
    if (outcome.cancelled || c.IsCancelled()) {
        std::printf("cancelled after %d %s tested, %d failed\n", tested, tested == 1 ? "entry" : "entries", failed);
        std::fflush(stdout);
        return kCancelled;
    }
    std::printf("%d %s tested, %d failed\n", tested, tested == 1 ? "entry" : "entries", failed);
    std::fflush(stdout);
    if (failed && !outcome.errors) outcome.errors = failed;
    // An archive none of whose entries could be read is a fatal error, as
    // is one whose directory could not be read at all.
    const bool usable = tested > failed || outcome.errors == 0;
    return ExitCodeOf(outcome, usable);
}

}  // namespace kv::cli
