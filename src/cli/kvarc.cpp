#include "cli/kvarc.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/format_registry.h"

namespace kv::cli {

const char* const kUsage =
    "usage: kvarc COMMAND [OPTIONS] ARCHIVE [MASK...]\n"
    "\n"
    "Commands:\n"
    "  l [-s] ARCHIVE [MASK...]   list the entries of an archive (ZIP family; other\n"
    "                             formats are recognised and listed as their readers land)\n"
    "        -s   script form: one entry a line, tab-separated:\n"
    "             name, unpacked size, packed size, ratio, method, CRC-32 (8 hex digits),\n"
    "             date (YYYY-MM-DD HH:MM:SS), attributes; then a last line\n"
    "             total<TAB>unpacked<TAB>packed<TAB>ratio<TAB>count\n"
    "  x [-o DIR] [-p PASSWORD] [-y | -n] [-k] ARCHIVE [MASK...]\n"
    "                             extract with the stored folders into DIR (default:\n"
    "                             the current folder)\n"
    "        -y   overwrite existing files without asking\n"
    "        -n   never overwrite: existing files are kept\n"
    "             (otherwise each existing file is asked about:\n"
    "             [y]es/[n]o/[A]ll/[N]one/[r]ename)\n"
    "        -p   password of encrypted entries (asked for when needed and missing)\n"
    "        -k   keep what a failed entry wrote, as NAME.broken (otherwise a failed\n"
    "             entry leaves nothing, and a file it was to replace stays as it was)\n"
    "  e [-o DIR] [-p PASSWORD] [-y | -n] [-k] ARCHIVE [MASK...]\n"
    "                             as x, but every file goes straight into DIR\n"
    "  t [-p PASSWORD] ARCHIVE [MASK...]\n"
    "                             test: decode every entry and check its CRC; one line\n"
    "                             per entry and a summary; exit 0 only when all pass\n"
    "  a [-r] [-m0..-m9] [-mm=METHOD] [-p PASSWORD [--aes]] [-v SIZE] [-x MASK]... [-y | -n] ARCHIVE PATH...\n"
    "                             add files to an archive (created when missing; a new\n"
    "                             archive's kind follows its extension, ZIP otherwise); a\n"
    "                             PATH is a file, a folder (its contents) or a mask;\n"
    "                             names are stored relative to the current folder\n"
    "  a [-m0..-m9] [-mm=METHOD] [-p PASSWORD] [-v SIZE] [-x MASK]... [-y | -n] --job FILE.kvf\n"
    "                             run an add job saved by the window: its archive, rows,\n"
    "                             folder naming, subfolders and date rule (rows not on\n"
    "                             disk are left out and named)\n"
    "        -r   recurse into subfolders\n"
    "        -m0  store, -m1 fastest, -m6 normal (default), -m9 best compression\n"
    "        -mm  a method the archive's kind names (see below)\n"
    "             (ZIP: store, deflate, bzip2, lzma, xz, zstd)\n"
    "        -mfuse  BH: pack with LZH blocks (the same as -mm=fuse)\n"
    "        -p   encrypt the new entries with PASSWORD (ZIP: traditional encryption)\n"
    "        --aes  ZIP: encrypt with AES-256 instead (needs -p)\n"
    "        -v   split into volumes of SIZE bytes (k, m, g suffixes)\n"
    "        -x   leave out files matching MASK (may be repeated)\n"
    "        -y   replace entries of the same name without asking\n"
    "        -n   never replace: entries of the same name are kept\n"
    "             (otherwise each is asked about: [y]es/[n]o/[A]ll/[N]one/[r]ename)\n"
    "        --no-wait  fail at once when another update of the archive runs\n"
    "             (by default a second update waits until the first is over)\n"
    "  u [OPTIONS] ARCHIVE PATH...  refresh: replace entries whose file is newer;\n"
    "                             adds nothing new\n"
    "  m [OPTIONS] ARCHIVE PATH...  move: add, then delete the files that were stored;\n"
    "                             a file is deleted only when the written archive\n"
    "                             holds it and it did not change meanwhile\n"
    "  d [--no-wait] ARCHIVE MASK...  delete the entries matching the masks\n"
    "  c [--no-wait] ARCHIVE [COMMENT]  print the archive comment, or set it to COMMENT\n"
    "  a [-t uu|xx|b64] [-v SIZE] [-y | -n] OUTFILE FILE\n"
    "                             encode FILE as UU, XX or base64 text (the kind from -t,\n"
    "                             else OUTFILE's extension: .uue .uu, .xxe .xx, .mim .b64);\n"
    "                             -v cuts it into volumes (2k: 32 lines each); l, x, e\n"
    "                             and t decode such files\n"
    "  sfx [-y | -n] [-l English|Magyar] ARCHIVE [TARGET]\n"
    "                             make a self-extracting program of ARCHIVE (TARGET:\n"
    "                             ARCHIVE with the extension .run); the program extracts\n"
    "                             into the current folder, or: -o DIR, -y, -n, -p\n"
    "                             PASSWORD, -l to list, -t to test\n"
    "  cv [-t zip|jar|tar|tgz|cab|lzh|bh] [-p PASSWORD] [-y | -n] [--add] [--no-test]\n"
    "    SOURCE TARGET [MASK...]\n"
    "                             convert SOURCE (any kind l/x read) into TARGET, whose\n"
    "                             kind comes from -t or its extension; the new archive is\n"
    "                             tested (unless --no-test) and only then replaces an\n"
    "                             existing TARGET; tgz: TARGET.tgz is written as .tar and\n"
    "                             .tar.gz; --add adds to an existing TARGET; exit 0 only\n"
    "                             when converted and tested\n"
    "  s [-r] [-c] [-1] [-m asc|bin|dec|hex|oct] [-k a|p|ap] [-x EXT]... [-p PASSWORD]\n"
    "    TEXT PATHMASK [ENTRYMASK...]\n"
    "                             search the files PATHMASK names (a folder: the files in\n"
    "                             it) for TEXT, inside archives entry by entry; one line\n"
    "                             per match: path, entry (empty for a plain file) and\n"
    "                             1-based offset, tab-separated; then\n"
    "                             total<TAB>files<TAB>matches<TAB>bytes\n"
    "        -r   recurse into subfolders   -c   case-sensitive\n"
    "        -1   only the first match of each file or entry\n"
    "        -m   TEXT is text (asc, default) or blank-separated numbers (bin, dec,\n"
    "             hex, oct); two blanks in a row stand for a blank byte\n"
    "        -k   search archives (a), other files (p) or both (ap, default)\n"
    "        -x   leave out files and entries with the extension EXT\n"
    "  --help                     show this text\n"
    "\n"
    "Options may stand anywhere among the operands; \"--\" ends the options, so\n"
    "names that begin with \"-\" can follow it (kvarc d a.zip -- -notes.txt).\n"
    "\n"
    "MASK: wildcards * and ?, case-insensitive; a mask without a folder matches the\n"
    "file-name part of entries in every folder. Without masks every entry is taken.\n"
    "\n"
    "Names and comments from archives are printed with control characters\n"
    "(including C1, U+0080..U+009F) and invalid UTF-8 bytes shown as \"?\".\n"
    "\n"
    "Exit codes: 0 success; 1 warning (some entries failed, some sources kept);\n"
    "2 fatal error (the archive or target could not be used, or no entry could be\n"
    "read); 7 bad command line; 255 cancelled.\n";

std::string FormatsHelp() {
    return "Formats (what this build can do with each family):\n"
           "  l          " + DescribeFormats(fcList) + "\n"
           "  x, e       " + DescribeFormats(fcExtract) + "\n"
           "  t          " + DescribeFormats(fcTest) + "\n"
           "  a, u, m, d " + DescribeFormats(fcWrite) + " (a new archive's kind follows its extension)\n"
           "  -v         " + DescribeFormats(fcWrite | fcSplit) + "\n"
           "  -p (write) " + DescribeFormats(fcWrite | fcEncrypt) + "\n";
}

void PrintUsage(std::FILE* to) {
    std::fputs(kUsage, to);
    std::fputs("\n", to);
    std::fputs(FormatsHelp().c_str(), to);
}

int Main(int argc, char** argv) {
    if (argc < 2) {
        PrintUsage(stderr);
        return kBadCommandLine;
    }
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        PrintUsage(stdout);
        return kOk;
    }
    if (cmd == "l") return ListCommand(args);
    if (cmd == "x") return ExtractCommand(args, true);
    if (cmd == "e") return ExtractCommand(args, false);
    if (cmd == "t") return TestCommand(args);
    if (cmd == "a" && IsEncodeRequest(args)) return EncodeCommand(args);
    if (cmd == "sfx") return SfxCommand(args);
    if (cmd == "a") return AddCommand(args);
    if (cmd == "u") return RefreshCommand(args);
    if (cmd == "m") return MoveCommand(args);
    if (cmd == "d") return DeleteCommand(args);
    if (cmd == "c") return CommentCommand(args);
    if (cmd == "s") return SearchCommand(args);
    if (cmd == "cv") return ConvertCommand(args);
    std::fprintf(stderr, "kvarc: unknown command '%s'\n\n%s", cmd.c_str(), kUsage);
    return kBadCommandLine;
}

}  // namespace kv::cli
