#pragma once

#include <string>

#include "AgentTimings.h"
#include "ProfileReader.h"

namespace tevra::app {

// The agent's own settings, kept in section REPLICATION of the same INI file
// as the master's (the hospital client ignores a section it does not know):
//
//   READ_TIMEOUT   seconds a connection waits for a reply (default 600)
//   WRITE_TIMEOUT  seconds a connection may block sending (default 60)
//   CONNECT_TIMEOUT seconds a connect may take, the server's greeting
//                  included (default 10)
//   GAP_GRACE      seconds before a hole in the log is passed where the
//                  master's open transactions cannot be read (default 60)
//   STALL_TIME     seconds a slave that is behind may make no progress before
//                  it counts as stalled (default 300)
//   COMPRESSION    Y or N: whether the workers' connections compress
//                  (default Y)
//
// A key that is absent, or holds no positive number (COMPRESSION: neither Y
// nor N, in either case), keeps the value timings already has (the
// defaults, or what a test set).
void ReadAgentSettings(const TProfileReader& ini, replication::TAgentTimings& timings);

}  // namespace tevra::app
