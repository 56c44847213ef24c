#include "cli/kvarc.h"

#include <cstdio>

namespace kv::cli {

int Main(int argc, char** argv) {
    std::fputs("usage: kvarc COMMAND ...\n", stderr);
    return kBadCommandLine;
}

}  // namespace kv::cli
