#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "StatusSink.h"

namespace tevra::app {

// What a worker knows about its slave (the figures it publishes) with the
// roster's names for it, copied out as a plain value so that the metrics
// endpoint can render it without asking the worker anything. Times are
// seconds since the Unix epoch (wall clock); texts are 8-bit (Windows-874)
// bytes as the roster holds them. The last error's text is for the status
// file only: it may quote a statement, so it never becomes a metric or a label.
struct TSlaveMetrics : status::TWorkerMetrics {
  std::string slave;     // host, as in the roster
  std::string database;  // as in the roster
  std::string status;    // the roster's status text ("Active-Sync", ...)
};

// The agent as a whole, plus one entry per slave in roster order.
struct TAgentMetrics {
  std::string version;
  double startTime = 0;
  bool lockHeld = false;
  std::optional<double> lockHeartbeatTime;  // unset while no heartbeat was written
  int workersRunning = 0;
  std::vector<TSlaveMetrics> slaves;
};

}  // namespace tevra::app
