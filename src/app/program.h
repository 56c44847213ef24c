// The program entry: instance count, hand-over to a running copy, splash
// window, main window, message loop.
#pragma once

namespace kv::app {

int ProgramMain(int argc, char** argv);

}  // namespace kv::app
