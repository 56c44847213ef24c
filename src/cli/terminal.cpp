#include "cli/terminal.h"

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "engine/component.h"
#include "engine/errors.h"

namespace kv::cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

void InstallInterruptHandler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

std::string Printable(const std::string& text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            const bool control = c < 0x20 || c == 0x7f;
            out += control && !(keepLineBreaks && (c == '\n' || c == '\t')) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length, its code point, and whether it is
        // well formed (no overlong forms, no surrogates, nothing past U+10FFFF).
        std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        if (c >= 0xF5) len = 0;
        std::uint32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (!ok) {
            out += '?';
            ++i;
            continue;
        }
        if (cp >= 0x80 && cp <= 0x9F)
            out += '?';
        else
            out.append(text, i, len);
        i += len;
    }
    return out;
}

void PrintError(const std::string& fileName, int code, const std::string& detail) {
    std::string text(ErrorText(code));
    if (text.empty()) text = "error";
    const std::string name = Printable(fileName), more = Printable(detail);
    std::fprintf(stderr, "kvarc: %s%s%d %s%s%s%s\n", name.c_str(), name.empty() ? "" : ": ", code, text.c_str(),
                 more.empty() ? "" : " (", more.c_str(), more.empty() ? "" : ")");
}

int RefuseArchive(const std::string& archive, TArcType type, const char* verb) {
    if (type == atFileOpenErr) {
        PrintError(archive, E_OPEN, "cannot be opened");
    } else if (!ArcTypeIsValid(type)) {
        PrintError(archive, E_INVALIDARC, "not an archive");
    } else {
        std::string label(ArcTypeName(type));
        while (!label.empty() && std::isspace(static_cast<unsigned char>(label.back()))) label.pop_back();
        PrintError(archive, E_INVALIDARC, label + " archives cannot be " + verb + " yet");
    }
    return kFatal;
}

void AttachTerminal(TDuvAvimon& component, RunOutcome& outcome) {
    InstallInterruptHandler();
    component.OnError = [&outcome](TDuvAvimon*, const std::string& fileName, const std::string& extendedMsg,
                                   const std::string&, int code) {
        if (code == E_USERCANCEL) {
            outcome.cancelled = true;
        } else {
            ++outcome.errors;
        }
        PrintError(fileName, code, extendedMsg);
    };
    component.Pump = [&component] {
        if (g_interrupted && !component.IsCancelled()) component.SetCancel(true);
    };
}

int ExitCodeOf(const RunOutcome& outcome, bool runSucceeded) {
    if (outcome.cancelled || g_interrupted) return kCancelled;
    if (!runSucceeded) return kFatal;
    return outcome.errors ? kWarning : kOk;
}

}  // namespace kv::cli
