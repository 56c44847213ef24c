#include "cli/terminal.h"

#include <csignal>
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

void PrintError(const std::string& fileName, int code, const std::string& detail) {
    std::string text(ErrorText(code));
    if (text.empty()) text = "error";
    std::fprintf(stderr, "kvarc: %s%s%d %s%s%s%s\n", fileName.c_str(), fileName.empty() ? "" : ": ", code,
                 text.c_str(), detail.empty() ? "" : " (", detail.c_str(), detail.empty() ? "" : ")");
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
