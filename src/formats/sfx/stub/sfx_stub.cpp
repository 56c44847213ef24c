// The self-extractor stub: a small program that finds the archive appended
// to itself and extracts it through the engine's extractor for its format
// and the output gate. It is built once per language (KV_SFX_MAGYAR) and
// laid out as "kestrova_<Stem>.SFX" in each language folder.
//
//   PROGRAM [-o DIR] [-y | -n] [-p PASSWORD]   extract (stored folders kept)
//   PROGRAM -l                                 list
//   PROGRAM -t [-p PASSWORD]                   test
//
// Exit codes as kvarc's: 0 success, 1 some entries failed, 2 fatal, 7 bad
// command line, 255 cancelled.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/prompt.h"
#include "cli/terminal.h"
#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/format_registry.h"
#include "engine/zipcheck.h"
#include "engine/ziptv.h"

#ifndef KV_SFX_MAGYAR
// Zero builds the English texts; any other value selects kMagyar in T and the matching answer
// letters in ParseAnswer.
#define KV_SFX_MAGYAR 0
#endif

namespace {

using namespace kv;

// Indexes both text tables, with tCount sizing them, so a new text needs an entry at the same
// position in each table, placed before tCount.
enum Text {
    tUsage, tNoArchive, tExists, tNewName, tPassword, tExtracted, tTested, tFailed, tListed,
    tCancelled, tBadOption, tCount
};

// These are printf formats, and the placeholders of each must match the arguments at its call
// site; tListed, for example, takes an int count and then an unsigned long long.
const char* const kEnglish[tCount] = {
    "usage: %s [-o DIR] [-y | -n] [-p PASSWORD] | -l | -t [-p PASSWORD]\n"
    "  no option  extract into the current folder, with the stored folders\n"
    "  -o DIR     extract into DIR\n"
    "  -y         overwrite existing files without asking\n"
    "  -n         never overwrite existing files\n"
    "  -p         password of encrypted entries\n"
    "  -l         list the contents\n"
    "  -t         test the contents\n",
    "%s: no archive is attached to this program\n",
    "%s exists. Overwrite? [y]es/[n]o/[A]ll/[N]one/[r]ename: ",
    "New name: ",
    "Password for %s: ",
    "%d file(s) extracted",
    "%d file(s) tested",
    ", %d failed",
    "%d file(s), %llu bytes\n",
    "cancelled\n",
    "%s: unknown option or missing value: %s\n",
};

// Same order and same placeholders as kEnglish, because T picks one table for the whole build.
const char* const kMagyar[tCount] = {
    "haszn\xc3\xa1lat: %s [-o MAPPA] [-y | -n] [-p JELSZ\xc3\x93] | -l | -t [-p JELSZ\xc3\x93]\n"
    "  kapcsol\xc3\xb3 n\xc3\xa9lk\xc3\xbcl  kibont\xc3\xa1s az aktu\xc3\xa1lis mapp\xc3\xa1""ba, a t\xc3\xa1rolt mapp\xc3\xa1kkal\n"
    "  -o MAPPA   kibont\xc3\xa1s a MAPPA mapp\xc3\xa1""ba\n"
    "  -y         megl\xc3\xa9v\xc5\x91 f\xc3\xa1jlok fel\xc3\xbcl\xc3\xadr\xc3\xa1sa k\xc3\xa9rd\xc3\xa9s n\xc3\xa9lk\xc3\xbcl\n"
    "  -n         megl\xc3\xa9v\xc5\x91 f\xc3\xa1jlok megtart\xc3\xa1sa\n"
    "  -p         a titkos\xc3\xadtott f\xc3\xa1jlok jelszava\n"
    "  -l         a tartalom list\xc3\xa1z\xc3\xa1sa\n"
    "  -t         a tartalom tesztel\xc3\xa9se\n",
    "%s: ehhez a programhoz nem tartozik arch\xc3\xadvum\n",
    "%s m\xc3\xa1r l\xc3\xa9tezik. Fel\xc3\xbcl\xc3\xadrja? [i]gen/[n]em/[M]ind/[S]emmi/[\xc3\xa1]tnevez: ",
    "\xc3\x9aj n\xc3\xa9v: ",
    "%s jelszava: ",
    "%d f\xc3\xa1jl kibontva",
    "%d f\xc3\xa1jl tesztelve",
    ", %d hib\xc3\xa1s",
    "%d f\xc3\xa1jl, %llu b\xc3\xa1jt\n",
    "megszak\xc3\xadtva\n",
    "%s: ismeretlen kapcsol\xc3\xb3 vagy hi\xc3\xa1nyz\xc3\xb3 \xc3\xa9rt\xc3\xa9k: %s\n",
};

const char* T(Text t) { return (KV_SFX_MAGYAR ? kMagyar : kEnglish)[t]; }

enum Answer { aYes, aNo, aAll, aNone, aRename, aUnknown };

// Matches are exact and case-sensitive. In the English build "n" answers no for this file while
// "N" means none for all; anything else gives aUnknown, and the prompt repeats.
Answer ParseAnswer(const std::string& a) {
#if KV_SFX_MAGYAR
    if (a == "i" || a == "I") return aYes;
    if (a == "n") return aNo;
    if (a == "M" || a == "m") return aAll;
    if (a == "S" || a == "s") return aNone;
    if (a == "\xc3\xa1" || a == "a" || a == "A") return aRename;
#else
    if (a == "y" || a == "Y") return aYes;
    if (a == "n") return aNo;
    if (a == "A" || a == "a") return aAll;
    if (a == "N") return aNone;
    if (a == "r" || a == "R") return aRename;
#endif
    return aUnknown;
}

// Only the signal handler in main sets this. Pump reads it to turn a signal into a cancel, and
// ExitCode reads it to return 255.
std::atomic<bool> interrupted{false};

// Filled by the OnError handler: a user cancel sets cancelled and is not counted as an error.
struct Outcome {
    int errors = 0;
    bool cancelled = false;
};

// Installs the shared error, cancel and password callbacks on a component. o is captured by
// reference and must outlive every callback, while self is copied.
void Attach(TDuvAvimon& c, Outcome& o, const std::string& self) {
    c.OnError = [&o, self](TDuvAvimon*, const std::string& file, const std::string& msg, const std::string&, int code) {
        if (code == E_USERCANCEL) {
            o.cancelled = true;
            return;
        }
        ++o.errors;
        // The program's own path is no name the user knows.
        const std::string name = file == "/proc/self/exe" ? self : cli::Printable(file);
        // A file a.txt with code 5 and message x prints "prog: a.txt: 5 <text> (x)"; an empty name
        // or message drops its separator.
        std::fprintf(stderr, "%s: %s%s%d %s%s%s%s\n", self.c_str(), name.c_str(), name.empty() ? "" : ": ", code,
                     std::string(ErrorText(code)).c_str(), msg.empty() ? "" : " (", cli::Printable(msg).c_str(),
                     msg.empty() ? "" : ")");
    };
    // Called by the component; it turns a SIGINT or SIGTERM into a single SetCancel, since the
    // handler itself only sets a flag.
    c.Pump = [&c] {
        if (interrupted.load() && !c.IsCancelled()) c.SetCancel(true);
    };
    c.OnGetPassword = [](TDuvAvimon*, const std::string& name, std::string& password, bool& again) {
        char q[4096];
        std::snprintf(q, sizeof q, T(tPassword), cli::Printable(name).c_str());
        // When nobody can be asked, again is cleared so the component stops asking.
        if (!cli::AskPassword(q, password)) again = false;
    };
}

// A cancel outranks everything else; otherwise ok false gives 2, and a success with counted errors
// gives 1.
int ExitCode(const Outcome& o, bool ok) {
    if (o.cancelled || interrupted.load()) return 255;
    if (!ok) return 2;
    return o.errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Messages show only the last path part, so /tmp/setup.run becomes setup.run.
    std::string self = argc > 0 ? argv[0] : "sfx";
    if (self.rfind('/') != std::string::npos) self = self.substr(self.rfind('/') + 1);
    std::string outDir, password;
    bool havePassword = false, list = false, test = false;
    int overwrite = 0;  // 0 ask, 1 all, -1 none
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // -o and -p take the next argument only when there is one; a trailing -o falls through to
        // the bad-option branch and exits with 7.
        if (a == "-o" && i + 1 < argc) outDir = argv[++i];
        else if (a == "-p" && i + 1 < argc) password = argv[++i], havePassword = true;
        else if (a == "-y") overwrite = 1;
        else if (a == "-n") overwrite = -1;
        else if (a == "-l") list = true;
        else if (a == "-t") test = true;
        else if (a == "-h" || a == "--help") {
            std::printf(T(tUsage), self.c_str());
            return 0;
        } else {
            std::fprintf(stderr, T(tBadOption), self.c_str(), cli::Printable(a).c_str());
            std::fprintf(stderr, T(tUsage), self.c_str());
            return 7;
        }
    }
    // sa_flags stays zero, so SA_RESTART is not set and blocking calls can return EINTR after a
    // signal.
    struct sigaction sa {};
    sa.sa_handler = [](int) { interrupted.store(true); };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGXFSZ ignored, a write past the file-size limit fails with an error instead of ending
    // the program.
    signal(SIGXFSZ, SIG_IGN);

    // The archive is read from the program's own file, so type detection must find it appended
    // after the stub.
    const std::string me = "/proc/self/exe";
    TArcType type;
    {
        TUnBase probe;
        probe.SetArchiveFile(me);
        type = probe.ArcType();
    }
    // Checks the capability the chosen mode needs, and -l outranks -t. A type that was not found
    // or cannot do the job is reported as no archive and exits with 2.
    if (!FormatCan(type, list ? fcList : test ? fcTest : fcExtract)) {
        std::fprintf(stderr, T(tNoArchive), self.c_str());
        return 2;
    }
    Outcome outcome;

    // Listing uses TZipTV rather than the extractor and returns before any folder or overwrite
    // option is applied.
    if (list) {
        TZipTV tv;
        Attach(tv, outcome, self);
        tv.FileSpec = {"*"};
        tv.ShowEmptyDirs = true;
        tv.OnRead = [](TDuvAvimon* s, std::int64_t, int) {
            std::printf("%12llu  %s\n", static_cast<unsigned long long>(s->UnpackSize), cli::Printable(s->FileName).c_str());
        };
        tv.OnTotals = [](TDuvAvimon*, std::uint64_t unpacked, std::uint64_t, int, int count) {
            std::printf(T(tListed), count, static_cast<unsigned long long>(unpacked));
        };
        tv.SetArchiveFile(me);
        const bool ok = tv.Activate();
        return ExitCode(outcome, ok);
    }

    std::unique_ptr<TUnBase> ex = CreateExtractor(type);
    if (!ex) {
        std::fprintf(stderr, T(tNoArchive), self.c_str());
        return 2;
    }
    TUnBase& c = *ex;
    Attach(c, outcome, self);
    c.SetArchiveFile(me);
    c.FileSpec = {"*"};
    c.RecurseDirs = true;
    if (havePassword) c.Password = password;
    int ok = 0, failed = 0;
    // Counts the outcome of each entry for the summary and for the exit code.
    c.OnEnd = [&ok, &failed](TDuvAvimon*, const std::string&, bool pass) { pass ? ++ok : ++failed; };

    if (test) {
        c.Test();
        if (!outcome.cancelled) {
            std::printf(T(tTested), ok);
            if (failed) std::printf(T(tFailed), failed);
            std::printf("\n");
        }
        // Success needs no failed entry and either a passed entry or no reported error; 3 passed,
        // 0 failed and 1 error give exit code 1.
        return ExitCode(outcome, failed == 0 && (ok > 0 || outcome.errors == 0));
    }

    if (outDir.empty()) {
        char buf[4096];
        // Falls back to "." when getcwd fails, for example when the path is longer than the
        // 4096-byte buffer.
        outDir = getcwd(buf, sizeof buf) ? buf : ".";
    }
    c.SetExtractDir(outDir);
    c.UseStoredDirs = true;
    c.CreateStoredDirs = true;
    bool all = false, none = false;
    if (overwrite == 1) {
        c.OverwriteMode = omOverwrite;
    } else if (overwrite == -1) {
        c.OverwriteMode = omSkip;
    } else {
        c.ConfirmOverwrites = true;
        // all and none are captured by reference and persist across files, so an All or None
        // answer answers every later file without a prompt.
        c.OnFileExists = [&all, &none](TDuvAvimon*, const std::string& file, std::string& newName, TOverwriteMode& mode) {
            if (all || none) {
                mode = all ? omOverwrite : omSkip;
                return;
            }
            for (;;) {
                char q[4096];
                std::snprintf(q, sizeof q, T(tExists), cli::Printable(file).c_str());
                std::string answer;
                if (!cli::AskLine(q, answer)) {
                    mode = omSkip;  // nobody to ask: keep what is there
                    return;
                }
                switch (ParseAnswer(answer)) {
                    case aYes: mode = omOverwrite; return;
                    case aNo: mode = omSkip; return;
                    case aAll: all = true; mode = omOverwrite; return;
                    case aNone: none = true; mode = omSkip; return;
                    // A non-empty new name extracts the entry under that name; an empty or failed
                    // answer asks the whole question again.
                    case aRename: {
                        std::string name;
                        if (cli::AskLine(T(tNewName), name) && !name.empty()) {
                            newName = name;
                            mode = omOverwrite;
                            return;
                        }
                        continue;
                    }
                    case aUnknown: continue;
                }
            }
        };
    }
    c.Extract();
    if (!outcome.cancelled) {
        std::printf(T(tExtracted), ok);
        if (failed) std::printf(T(tFailed), failed);
        std::printf("\n");
    }
    return ExitCode(outcome, failed == 0 && (ok > 0 || outcome.errors == 0));
}
