#include "cli/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace kv::cli {

namespace {

bool ReadLine(std::string& out) {
    out.clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (c != '\r') out.push_back(static_cast<char>(c));
    }
    return any;
}

}  // namespace

bool AskLine(const std::string& question, std::string& answer) {
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    return ReadLine(answer);
}

bool AskPassword(const std::string& question, std::string& password) {
    std::fputs(question.c_str(), stderr);
    std::fflush(stderr);
    const bool tty = isatty(STDIN_FILENO);
    struct termios saved {};
    if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        const bool ok = ReadLine(password);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        return ok;
    }
    const bool ok = ReadLine(password);
    if (!tty) std::fputc('\n', stderr);
    return ok;
}

}  // namespace kv::cli
