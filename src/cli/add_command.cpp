// kvarc a / u / m / d / c: creating and updating ZIP archives through the
// engine's ZIP writer, with replace and rename questions answered on the
// terminal.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/kvarc.h"
#include "cli/prompt.h"
#include "cli/terminal.h"
#include "engine/errors.h"
#include "engine/extract.h"
#include "engine/format_registry.h"
#include "formats/arc_zoo/zoo_header.h"
#include "formats/zip/zipsplitter.h"
#include "formats/zip/zipwriter.h"
#include "workspace/addjob.h"

namespace kv::cli {

namespace {

struct AddOptions {
    bool recurse = false;
    int level = 6;       // -m0 (store) .. -m9 (best)
    std::string method;  // -mm=NAME: a method the family names
    bool havePassword = false;
    std::string password;
    bool aes = false;  // --aes: AES-256 instead of the traditional cipher
    std::uint64_t volumeSize = 0;
    std::vector<std::string> exclude;
    int answer = 0;  // 0 ask, 1 yes to all (-y), -1 no to all (-n)
    bool wait = true;  // for another update of the archive (--no-wait: fail)
    std::string archive;
    std::vector<std::string> paths;
    std::string job;  // --job FILE.kvf
};

// "100000", "64k", "10m", "1g" (binary units).
bool ParseSize(const std::string& s, std::uint64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (end == s.c_str()) return false;
    std::string unit = end;
    std::uint64_t mul = 1;
    if (unit == "k" || unit == "K") mul = 1024;
    else if (unit == "m" || unit == "M") mul = 1024 * 1024;
    else if (unit == "g" || unit == "G") mul = 1024ull * 1024 * 1024;
    else if (!unit.empty()) return false;
    out = v * mul;
    return out > 0;
}

// "kvarc: a: -p: LHA archives cannot be encrypted" and exit 7.
int RefuseOption(const char* cmd, TArcType type, const std::string& option, const std::string& what) {
    std::string label(ArcTypeName(type));
    while (!label.empty() && std::isspace(static_cast<unsigned char>(label.back()))) label.pop_back();
    std::fprintf(stderr, "kvarc: %s: %s: %s archives cannot %s\n", cmd, Printable(option).c_str(), label.c_str(),
                 what.c_str());
    return kBadCommandLine;
}

// An archive of a kind read here but never written (ARJ): 25244, and exit 7
// as for any command its kind cannot honour. What is no archive at all stays
// a fatal error.
int RefuseWriting(const std::string& archive, TArcType type, const char* verb) {
    const int rc = RefuseArchive(archive, type, verb);
    return ArcTypeIsValid(type) ? kBadCommandLine : rc;
}

const std::vector<OptionSpec> kWriterOptions = {
    {"-r", false}, {"-m0", false}, {"-m1", false}, {"-m2", false}, {"-m3", false},      {"-m4", false},
    {"-m5", false}, {"-m6", false}, {"-m7", false}, {"-m8", false}, {"-m9", false},      {"-mm", true},
    {"-y", false}, {"-n", false},  {"-p", true},   {"-x", true},   {"-v", true},        {"--no-wait", false},
    {"--job", true}, {"-mfuse", false}, {"--aes", false},
};

int ParseAdd(const char* cmd, const std::vector<std::string>& args, AddOptions& o) {
    ParsedArgs parsed;
    if (int rc = ParseArgs(cmd, args, kWriterOptions, parsed)) return rc;
    for (const auto& [a, value] : parsed.options) {
        if (a == "-r") o.recurse = true;
        else if (a.size() == 3 && a[1] == 'm' && a[2] >= '0' && a[2] <= '9') o.level = a[2] - '0';
        else if (a == "-mm") o.method = value;
        else if (a == "-mfuse") o.method = "fuse";  // BH's own spelling of -mm=fuse
        else if (a == "-y") o.answer = 1;
        else if (a == "-n") o.answer = -1;
        else if (a == "-p") o.password = value, o.havePassword = true;
        else if (a == "-x") o.exclude.push_back(value);
        else if (a == "--no-wait") o.wait = false;
        else if (a == "--aes") o.aes = true;
        else if (a == "--job") o.job = value;
        else if (a == "-v" && !ParseSize(value, o.volumeSize)) return BadCommandLine(cmd, "bad volume size '" + value + "'");
    }
    if (o.aes && !o.havePassword) return BadCommandLine(cmd, "--aes needs a password (-p)");
    if (!o.job.empty()) {
        if (!parsed.operands.empty()) return BadCommandLine(cmd, "--job names the archive and the files itself");
        return kOk;
    }
    if (parsed.operands.empty()) return BadCommandLine(cmd, "needs an archive");
    o.archive = parsed.operands[0];
    o.paths.assign(parsed.operands.begin() + 1, parsed.operands.end());
    return kOk;
}

// Another kvarc (or the window) updating the same archive: say why we wait.
void AttachLockWait(TCustomCClass& z, bool wait) {
    z.WaitForLock = wait;
    z.OnWaitForLock = [](TDuvAvimon*, const std::string& archive) {
        std::fprintf(stderr, "kvarc: %s: waiting for another update of this archive to finish\n",
                     Printable(archive).c_str());
    };
}

std::string ProgramFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(".");
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// A saved add job: its archive, rows and options instead of the command
// line's. Rows that are not on disk are left out, each named.
int LoadJob(const char* cmd, AddOptions& o, workspace::TAddJob& job) {
    std::string text;
    {
        FILE* f = std::fopen(o.job.c_str(), "rb");
        if (!f) {
            PrintError(o.job, E_FILENOTFOUND);
            return kFatal;
        }
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= workspace::kMaxJobFile)
            text.append(buf, n);
        std::fclose(f);
    }
    if (!workspace::ReadAddJob(text, job) || job.Archive.empty())
        return BadCommandLine(cmd, Printable(o.job) + ": not an add job");
    o.archive = job.Archive;
    std::vector<std::string> rows;
    for (const auto& r : job.Include) {
        if (workspace::JobRowLoads(r))
            rows.push_back(r);
        else
            std::fprintf(stderr, "kvarc: %s: %s: not found, left out\n", Printable(o.job).c_str(), Printable(r).c_str());
    }
    job.Include = rows;
    if (job.Include.empty()) return BadCommandLine(cmd, Printable(o.job) + ": no files to add");
    return kOk;
}

std::string CurrentDir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : ".";
}

// A PATH of the command line as a FileSpec mask: a folder stands for its
// contents, anything else (file or mask) for itself.
std::string MaskOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::string abs = p[0] == '/' ? p : CurrentDir() + "/" + p;
    struct stat st;
    if (::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return (abs == "/" ? "" : abs) + "/*";
    return abs;
}

// Answers of replace/rename questions; "all"/"none" hold for the rest of
// the run.
void AttachQuestions(TCustomCClass& z, int answer) {
    auto all = std::make_shared<int>(answer);
    auto renameNext = std::make_shared<bool>(false);
    z.OnReplaceFile = [all, renameNext](TDuvAvimon*, const std::string& oldName, const std::string&, TDateTime,
                                        TDateTime, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                                        bool& replace) {
        *renameNext = false;
        if (*all != 0) {
            replace = *all > 0;
            return;
        }
        for (;;) {
            std::string a;
            if (!AskLine("kvarc: " + Printable(oldName) +
                             " is in the archive. Replace? [y]es/[n]o/[A]ll/[N]one/[r]ename: ",
                         a)) {
                replace = false;  // nobody to ask: keep what is there
                return;
            }
            if (a == "y" || a == "Y") replace = true;
            else if (a == "n") replace = false;
            else if (a == "A" || a == "a") *all = 1, replace = true;
            else if (a == "N") *all = -1, replace = false;
            else if (a == "r" || a == "R") *renameNext = true, replace = false;
            else continue;
            return;
        }
    };
    z.OnRenameDupeFile = [renameNext](TDuvAvimon*, const std::string& name, std::string& newName, bool& rename) {
        if (!*renameNext) {
            rename = false;
            return;
        }
        std::string a;
        if (!AskLine("kvarc: new name for " + Printable(name) + " in the archive: ", a) || a.empty()) {
            rename = false;
            *renameNext = false;
            return;
        }
        newName = a;
        rename = true;
    };
}

int RunWriter(const char* cmd, const std::vector<std::string>& args, TSwitch sw) {
    AddOptions o;
    if (int rc = ParseAdd(cmd, args, o)) return rc;
    workspace::TAddJob job;
    const bool fromJob = !o.job.empty();
    if (fromJob) {
        if (int rc = LoadJob(cmd, o, job)) return rc;
    } else if (o.paths.empty()) {
        return BadCommandLine(cmd, "needs files to add");
    }
    // Over a file size limit a write should fail and be reported, not kill
    // the process.
    signal(SIGXFSZ, SIG_IGN);
    // The writer: an existing archive's own family, a new archive's by its
    // extension (ZIP when none matches).
    TArcType type = atZip;
    struct stat st;
    if (::stat(o.archive.c_str(), &st) == 0) {
        TUnBase probe;
        probe.SetArchiveFile(o.archive);
        type = probe.ArcType();
        if (!FormatCan(type, fcWrite)) return RefuseWriting(o.archive, type, "updated");
    } else if (const TArcType byName = TypeNamedBy(o.archive); byName != atNA) {
        // A kind nobody writes here is refused, never written as ZIP.
        type = byName;
        if (!FormatCan(type, fcWrite)) return RefuseWriting(o.archive, type, "written");
    }
    // Options the family cannot honour are a wrong command line.
    if (o.volumeSize && !FormatCan(type, fcWrite | fcSplit)) return RefuseOption(cmd, type, "-v", "be split");
    if (o.havePassword && !FormatCan(type, fcWrite | fcEncrypt))
        return RefuseOption(cmd, type, "-p", "be encrypted");
    std::unique_ptr<TCompBase> writer;
    if (o.volumeSize) {
        auto split = std::make_unique<TZipSplitter>();
        split->SetCustomPartSize(static_cast<std::int64_t>(o.volumeSize));
        split->OnSplitBegin = [](TDuvAvimon*, const std::string&, const std::string&, bool&) {};
        writer = std::move(split);
    } else {
        writer = CreateWriter(type);
        if (!writer) return RefuseArchive(o.archive, type, "written");
    }
    TCompBase& z = *writer;
    z.SetArchiveFile(o.archive);
    z.Switch = sw;
    z.RecurseDirs = o.recurse;
    SetWriterLevel(type, z, o.level);
    if (!o.method.empty() && !SetWriterMethod(type, z, o.method))
        return RefuseOption(cmd, type, "-mm=" + o.method, "use that method");
    if (o.aes && !dynamic_cast<TZipBase*>(&z)) return RefuseOption(cmd, type, "--aes", "be encrypted with AES");
    if (o.havePassword) {
        z.Password = o.password;
        z.EncryptionMethod = o.aes ? emAES2_256 : emZIP_v2;
    }
    z.ExcludeSpec = o.exclude;
    z.StoredDirNames = sdExplorer_UserDefineDefaultDir;
    z.DefaultDir = CurrentDir();
    z.DeleteOptions = doFinal;
    z.VerifyBeforeDelete = true;
    for (const auto& p : o.paths) z.FileSpec.push_back(MaskOf(p));
    if (fromJob) {
        // As the window would run it: rows as masks, its folder naming,
        // subfolders and date rule (the date line in either edition's words).
        z.FileSpec = job.Include;
        for (const auto& x : job.Exclude) z.ExcludeSpec.push_back(x);
        z.StoredDirNames = TStoredDirNames(workspace::StoredDirIndex(job.FolderNaming));
        z.RecurseDirs = job.Subfolders;
        std::vector<workspace::TDateTexts> editions;
        for (const char* ed : {"English", "Magyar"}) {
            workspace::TDateTexts t;
            if (workspace::ReadDateTexts(ProgramFolder() + "/Full/Lang/" + ed + "/lang.txt", t)) editions.push_back(t);
        }
        const int rule = workspace::DateRuleOfText(job.DateText, editions);
        if (rule < 0 && !job.DateText.empty())
            std::fprintf(stderr, "kvarc: %s: date rule '%s' not known here, file dates used\n",
                         Printable(o.job).c_str(), Printable(job.DateText).c_str());
        z.DateAttribute = TDateAttribute(rule < 0 ? 0 : rule);
    }
    RunOutcome outcome;
    AttachTerminal(z, outcome);
    AttachQuestions(z, o.answer);
    z.OnNonWriteableArchive = [](TDuvAvimon*, const std::string&, bool& write) { write = false; };
    AttachLockWait(z, o.wait);
    const int n = z.Compress();
    if (!outcome.cancelled) {
        // What really happened: entries written, and for a move the sources
        // that are gone (a kept source was reported above).
        const std::string archive = Printable(z.ArchiveFile());
        if (sw == swMove)
            std::printf("%s: %d added, %d moved\n", archive.c_str(), n, z.SourcesDeleted());
        else
            std::printf("%s: %d %s\n", archive.c_str(), n, sw == swRefresh ? "refreshed" : "added");
    }
    return ExitCodeOf(outcome, outcome.errors == 0 || n > 0);
}

}  // namespace

int AddCommand(const std::vector<std::string>& args) { return RunWriter("a", args, swAdd); }
int RefreshCommand(const std::vector<std::string>& args) { return RunWriter("u", args, swRefresh); }
int MoveCommand(const std::vector<std::string>& args) { return RunWriter("m", args, swMove); }

int DeleteCommand(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (int rc = ParseArgs("d", args, {{"--no-wait", false}}, parsed)) return rc;
    if (parsed.operands.size() < 2) return BadCommandLine("d", "needs an archive and masks");
    const std::string archive = parsed.operands[0];
    const std::vector<std::string> masks(parsed.operands.begin() + 1, parsed.operands.end());
    TArcType type = atZip;
    struct stat st;
    if (::stat(archive.c_str(), &st) == 0) {
        TUnBase probe;
        probe.SetArchiveFile(archive);
        type = probe.ArcType();
        if (!FormatCan(type, fcWrite)) return RefuseWriting(archive, type, "updated");
    }
    std::unique_ptr<TCompBase> writer = CreateWriter(type);
    TCompBase& z = *writer;
    AttachLockWait(z, !parsed.Has("--no-wait"));
    z.SetArchiveFile(archive);
    z.Switch = swDelete;
    z.RecurseDirs = true;
    z.FileSpec = masks;
    RunOutcome outcome;
    AttachTerminal(z, outcome);
    const int n = z.Compress();
    if (!outcome.cancelled && outcome.errors == 0) std::printf("%s: %d deleted\n", Printable(archive).c_str(), n);
    return ExitCodeOf(outcome, outcome.errors == 0);
}

int CommentCommand(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (int rc = ParseArgs("c", args, {{"--no-wait", false}}, parsed)) return rc;
    const auto& ops = parsed.operands;
    if (ops.empty() || ops.size() > 2) return BadCommandLine("c", "needs an archive and at most one comment");
    RunOutcome outcome;
    struct stat st;
    const std::string& name = ops[0];
    if (::stat(name.c_str(), &st) != 0) {
        PrintError(name, E_FILENOTFOUND);
        return kFatal;
    }
    // The comment is outside input: no terminal control sequences.
    auto show = [](const std::string& comment) {
        std::string unix;
        for (std::size_t i = 0; i < comment.size(); ++i)
            if (!(comment[i] == '\r' && i + 1 < comment.size() && comment[i + 1] == '\n')) unix += comment[i];
        const std::string text = Printable(unix, true);
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
    };
    {
        TUnBase probe;
        probe.SetArchiveFile(name);
        // A ZOO archive's comment is shown; nothing here rewrites ZOO.
        if (probe.ArcType() == atZoo && ops.size() == 1) {
            std::string comment;
            if (!zoo::ReadArchiveComment(name, comment)) {
                PrintError(name, E_BADHEADER);
                return ExitCodeOf(outcome, false);
            }
            show(comment);
            return ExitCodeOf(outcome, true);
        }
        if (!FormatCan(probe.ArcType(), fcComment)) {
            if (!FormatCan(probe.ArcType(), fcWrite)) return RefuseWriting(name, probe.ArcType(), "commented");
            return RefuseOption("c", probe.ArcType(), name, "hold a comment");
        }
    }
    TZip w;
    w.SetArchiveFile(name);
    AttachTerminal(w, outcome);
    AttachLockWait(w, !parsed.Has("--no-wait"));
    if (ops.size() == 1) {
        std::string comment;
        if (!w.ReadArchiveComment(comment)) return ExitCodeOf(outcome, false);
        show(comment);
        return ExitCodeOf(outcome, true);
    }
    w.SetArchiveComment(ops[1]);
    const bool ok = w.RewriteComments();
    return ExitCodeOf(outcome, ok);
}

}  // namespace kv::cli
