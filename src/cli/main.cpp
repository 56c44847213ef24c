#include "cli/kvarc.h"

int main(int argc, char** argv) { return kv::cli::Main(argc, argv); }
