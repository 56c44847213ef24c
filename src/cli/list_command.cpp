// kvarc l: lists an archive through the directory reader.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/kvarc.h"
#include "cli/terminal.h"
#include "engine/errors.h"
#include "engine/format_registry.h"
#include "engine/helpers.h"
#include "engine/ziptv.h"

namespace kv::cli {

namespace {

// Output is gathered and written in large pieces: a listing of 100,000
// entries must not cost 100,000 writes.
class OutBuffer {
public:
    ~OutBuffer() { Flush(); }
    void Append(const char* s, std::size_t n) {
        buf_.append(s, n);
        if (buf_.size() > (1u << 20)) Flush();
    }
    void Append(const std::string& s) { Append(s.data(), s.size()); }
    void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char tmp[512];
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(tmp, sizeof tmp, fmt, ap);
        va_end(ap);
        if (n > 0) Append(tmp, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof tmp - 1));
    }
    void Flush() {
        if (!buf_.empty()) std::fwrite(buf_.data(), 1, buf_.size(), stdout);
        buf_.clear();
    }

private:
    std::string buf_;
};

}  // namespace

int ListCommand(const std::vector<std::string>& args) {
    ParsedArgs parsed;
    if (int rc = ParseArgs("l", args, {{"-s", false}}, parsed)) return rc;
    const bool script = parsed.Has("-s");
    if (parsed.operands.empty()) return BadCommandLine("l", "needs an archive");
    const std::string archive = parsed.operands[0];
    std::vector<std::string> masks(parsed.operands.begin() + 1, parsed.operands.end());
    if (masks.empty()) masks.push_back("*");

    std::error_code ec;
    if (!std::filesystem::is_regular_file(archive, ec)) {
        PrintError(archive, E_FILENOTFOUND);
        return kFatal;
    }

    TZipTV reader;
    RunOutcome outcome;
    AttachTerminal(reader, outcome);
    reader.FileSpec = masks;
    reader.RecurseDirs = true;
    reader.SetArchiveFile(archive);
    // A recognised format whose reader has not been written must not look
    // like an empty archive.
    if (reader.ArcType() != atUUE && !FormatCan(reader.ArcType(), fcList))
        return RefuseArchive(archive, reader.ArcType(), "listed");

    // A damaged directory: say so and list what the local headers still show.
    reader.OnCorruptZipHeader = [&](TDuvAvimon*, std::uint8_t headFlag, bool& cancel) {
        std::fprintf(stderr, "kvarc: %s: central directory damaged or missing; listing local headers\n",
                     archive.c_str());
        ++outcome.errors;
        cancel = false;
    };

    OutBuffer out;
    if (!script) {
        // The method column is wide enough for a cipher and a method
        // ("AES-256 DeflateN").
        out.Printf("%-19s %12s %12s %5s %-16s %-8s %-5s %s\n", "Modified", "Original", "Packed", "Ratio", "Method",
                   "CRC", "Attr", "Name");
        out.Append(std::string(19, '-') + " " + std::string(12, '-') + " " + std::string(12, '-') + " " +
                   std::string(5, '-') + " " + std::string(16, '-') + " " + std::string(8, '-') + " " +
                   std::string(5, '-') + " " + std::string(20, '-') + "\n");
    }

    // LHA, ARC, PAK and ZOO keep a CRC-16: four hex digits, as their own
    // tools show it.
    const TArcType t = reader.ArcType();
    const bool crc16 = t == atLha || t == atLhaExe || t == atLzh || t == atLzhExe || t == atArc || t == atArcExe ||
                       t == atPak || t == atPakExe || t == atZoo;
    reader.OnRead = [&](TDuvAvimon* s, std::int64_t, int) {
        char crc[9];
        std::snprintf(crc, sizeof crc, crc16 ? "%04x" : "%08x", static_cast<unsigned>(s->CRC));
        const std::string date = FormatDateTime(s->FileDate);
        const std::string attr = AttrString(s->ExternalAttr, '.', s->ArcType());
        const std::string name = Printable(s->FileName);
        if (script) {
            // Names of any length: appended, never formatted.
            out.Append(name);
            out.Printf("\t%" PRIu64 "\t%" PRIu64 "\t%d\t%s\t%s\t%s\t%s\n", s->UnpackSize, s->PackSize, s->Ratio,
                       Printable(s->MethodName).c_str(), crc, date.c_str(), attr.c_str());
        } else {
            out.Printf("%-19s %12" PRIu64 " %12" PRIu64 " %4d%% %-16s %8s %-5s ", date.c_str(), s->UnpackSize,
                       s->PackSize, s->Ratio, Printable(s->MethodName).c_str(), crc, attr.c_str());
            out.Append(name);
            out.Append("\n", 1);
        }
    };
    bool totalsSeen = false;
    reader.OnTotals = [&](TDuvAvimon* s, std::uint64_t unpacked, std::uint64_t packed, int ratio, int count) {
        totalsSeen = true;
        if (script) {
            out.Printf("total\t%" PRIu64 "\t%" PRIu64 "\t%d\t%d\n", unpacked, packed, ratio, count);
        } else {
            out.Append(std::string(106, '-') + "\n");
            out.Printf("%s File(s): %d  Packed size: %" PRIu64 "  Original size: %" PRIu64 "  Ratio: %d%%\n",
                       std::string(ArcTypeName(s->ArcType())).c_str(), count, packed, unpacked, ratio);
        }
    };

    bool ok = reader.Activate();
    if (ok && !totalsSeen && !outcome.cancelled) ok = false;
    out.Flush();
    std::fflush(stdout);
    return ExitCodeOf(outcome, ok);
}

}  // namespace kv::cli
