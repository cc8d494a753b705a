#pragma once

#include "AgentCore.h"
#include "CommandLine.h"

namespace tevra::app {

// Runs the agent without a window, as a service does. Needs a
// QCoreApplication. The header is the first line on standard output, then
// every message-log line as it is appended (UTF-8). Settings that cannot be
// read or decoded end the run with status 1, the message on standard error,
// and so does a --metrics-listen address that cannot be listened on.
// Start runs at once. A
// refused Start prints the refusal on standard error and ends with status 3;
// a Start that fails on an error ends with status 1. SIGINT or SIGTERM runs
// Stop, waits for the workers to end and ends with status 0; a second signal
// ends at once (status 128 + signal). Returns the exit status.
int RunHeadless(const TCommandLine& options, const TRunTimings& timings = {});

// --sync-opitemrece: reads the settings, loads the roster and runs the table
// comparison for every slave (status 1 at once when the settings cannot be
// read or decoded). Returns the exit status.
int RunSyncCommand(const TCommandLine& options);

}  // namespace tevra::app
