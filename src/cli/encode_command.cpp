// kvarc a -t uu|xx|b64 (or an encoded OUTFILE's extension): one file into
// a UU, XX or base64 text file, optionally in volumes; kvarc sfx: a
// self-extracting program from an archive. Decoding needs nothing here:
// l, x, e and t reach the decoder through the format registry.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/kvarc.h"
#include "cli/prompt.h"
#include "cli/terminal.h"
#include "engine/errors.h"
#include "formats/sfx/makesfx.h"
#include "formats/uue/uuencode.h"

namespace kv::cli {

namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The encoding an output name asks for ("" when none).
std::string KindOfName(const std::string& name) {
    const std::string n = Lower(name);
    auto ends = [&](const char* ext) {
        const std::string e(ext);
        return n.size() > e.size() && n.compare(n.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".uue") || ends(".uu")) return "uu";
    if (ends(".xxe") || ends(".xx")) return "xx";
    if (ends(".mim") || ends(".b64")) return "b64";
    return {};
}

// "2048", "2k", "1m": bytes.
bool ParseBytes(const std::string& s, std::uint64_t& out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (end == s.c_str()) return false;
    const std::string unit = Lower(end);
    std::uint64_t mul = 1;
    if (unit == "k") mul = 1024;
    else if (unit == "m") mul = 1024 * 1024;
    else if (unit == "g") mul = 1024ull * 1024 * 1024;
    else if (!unit.empty()) return false;
    out = v * mul;
    return out > 0;
}

std::string ProgramFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(".");
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The answer to "OUTFILE exists. Replace?": -y, -n, else asked.
TOverwriteMode AskReplace(int answer, const std::string& name) {
    if (answer != 0) return answer > 0 ? omOverwrite : omSkip;
    for (;;) {
        std::string a;
        if (!AskLine("kvarc: " + Printable(name) + " exists. Replace? [y]es/[n]o: ", a)) return omSkip;
        if (a == "y" || a == "Y") return omOverwrite;
        if (a == "n" || a == "N") return omSkip;
    }
}

}  // namespace

bool IsEncodeRequest(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") return i + 1 < args.size() && !KindOfName(args[i + 1]).empty();
        if (a == "-t" || a.rfind("-t=", 0) == 0) return true;
        if (a == "-v" || a == "-p" || a == "-x" || a == "-mm") {
            ++i;  // its value
            continue;
        }
        if (a.size() > 1 && a[0] == '-') continue;
        return !KindOfName(a).empty();  // the first operand names the output
    }
    return false;
}

int EncodeCommand(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (int rc = ParseArgs("a", args, {{"-t", true}, {"-v", true}, {"-y", false}, {"-n", false}}, parsed)) return rc;
    if (parsed.operands.size() != 2) return BadCommandLine("a", "encoding takes an output file and one file");
    const std::string& outFile = parsed.operands[0];
    const std::string& source = parsed.operands[1];
    std::string kind = parsed.Has("-t") ? Lower(parsed.Value("-t")) : KindOfName(outFile);
    if (kind == "base64" || kind == "mim") kind = "b64";
    if (kind != "uu" && kind != "xx" && kind != "b64") return BadCommandLine("a", "-t takes uu, xx or b64");
    int answer = 0;
    for (const auto& [name, value] : parsed.options) {
        if (name == "-y") answer = 1;
        else if (name == "-n") answer = -1;
    }
    int kb = 0;
    if (parsed.Has("-v")) {
        std::uint64_t bytes = 0;
        if (!ParseBytes(parsed.Value("-v"), bytes)) return BadCommandLine("a", "bad volume size '" + parsed.Value("-v") + "'");
        kb = static_cast<int>(std::min<std::uint64_t>(std::max<std::uint64_t>(bytes / 1024, 1), 1 << 20));
    }

    TUUEncode e;
    e.CompressMethod = kind == "uu" ? cmUUEncode : kind == "xx" ? cmXXEncode : cmBase64;
    e.SetDefaultExt(kind == "uu" ? ".uue" : kind == "xx" ? ".xxe" : ".b64");
    e.SetArchiveFile(source);
    e.SetOutFilename(outFile);
    e.KBytesPerVolume = kb;
    e.DeleteOptions = doFinal;
    e.OverwriteMode = answer > 0 ? omOverwrite : omSkip;
    e.OnFileExists = [answer](TDuvAvimon*, const std::string& name, TDateTime, TOverwriteMode& mode) {
        mode = AskReplace(answer, name);
    };
    RunOutcome outcome;
    AttachTerminal(e, outcome);
    const int n = e.Compress();
    if (e.Skipped()) {
        std::printf("%s: exists, kept\n", Printable(e.OutFilename()).c_str());
        return ExitCodeOf(outcome, true);
    }
    if (n == 1) {
        std::printf("%s: %s encoded into %zu file(s)\n", Printable(e.OutFilename()).c_str(), Printable(source).c_str(),
                    e.Volumes().size());
    }
    return ExitCodeOf(outcome, n == 1);
}

int SfxCommand(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (int rc = ParseArgs("sfx", args, {{"-y", false}, {"-n", false}, {"-l", true}}, parsed)) return rc;
    if (parsed.operands.empty() || parsed.operands.size() > 2)
        return BadCommandLine("sfx", "needs an archive and at most one target");
    std::string lang = parsed.Has("-l") ? Lower(parsed.Value("-l")) : "english";
    if (lang == "english" || lang == "en") lang = "English";
    else if (lang == "magyar" || lang == "hu" || lang == "hungarian") lang = "Magyar";
    else return BadCommandLine("sfx", "-l takes English or Magyar");
    int answer = 0;
    for (const auto& [name, value] : parsed.options) {
        if (name == "-y") answer = 1;
        else if (name == "-n") answer = -1;
    }
    const std::string& archive = parsed.operands[0];
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) {
        PrintError(archive, E_FILENOTFOUND);
        return kFatal;
    }
    TMakeSFX m;
    RunOutcome outcome;
    AttachTerminal(m, outcome);
    m.SfxStubDir = ProgramFolder() + "/Full/Lang/" + lang;
    m.SetArchiveFile(archive);
    if (parsed.operands.size() == 2) m.SetTargetFile(parsed.operands[1]);
    bool kept = false;
    m.OnFileExists = [answer, &kept](TDuvAvimon*, const std::string& name, TDateTime, TOverwriteMode& mode) {
        mode = AskReplace(answer, name);
        kept = mode == omSkip;
    };
    const bool ok = m.Execute();
    if (kept) {
        std::printf("%s: exists, kept\n", Printable(m.TargetFile()).c_str());
        return ExitCodeOf(outcome, true);
    }
    if (ok) std::printf("%s: self-extractor made\n", Printable(m.TargetFile()).c_str());
    return ExitCodeOf(outcome, ok);
}

}  // namespace kv::cli
