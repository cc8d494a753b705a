#pragma once

#include "AgentCore.h"
#include "CommandLine.h"

namespace tevra::app {

// Runs the agent with its window: creates the application, the core and the
// window, shows it, and serves events until the window closes. Then the
// window's state is written, and the core's program end asks the workers to
// end (the lock row stays, as after Close). SIGINT and SIGTERM close the
// window as Close does. Returns the exit status.
int RunWindow(const TCommandLine& options, int& argc, char** argv,
              const TRunTimings& timings = {});

}  // namespace tevra::app
