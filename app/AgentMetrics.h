#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevra::app {

// What a worker knows about its slave at one moment, copied out as a plain
// value so that the metrics endpoint can render it without asking the worker
// anything. Times are seconds since the Unix epoch (wall clock); texts are
// 8-bit (Windows-874) bytes as the roster holds them.
struct TSlaveMetrics {
  std::string slave;     // host, as in the roster
  std::string database;  // as in the roster
  std::string status;    // the roster's status text ("Active-Sync", ...)

  std::int64_t newestEventId = 0;  // the master's max(event_id) as last read
  std::int64_t cursorEventId = 0;  // the last event_id processed
  // Age of the oldest event not yet applied; 0 when caught up.
  double lagSeconds = 0;

  // Counters since the agent started.
  std::uint64_t eventsApplied = 0;
  std::uint64_t statementsRejected = 0;        // failed and logged
  std::uint64_t statementsPassedSilently = 0;  // duplicate key, missing table
  std::uint64_t batches = 0;
  std::uint64_t passErrors = 0;  // passes ended by an error

  // The last error's text is for the status file only: it may quote a
  // statement, so it never becomes a metric or a label.
  std::string lastErrorText;
  std::optional<double> lastErrorTime;
  // The cursor moved, or the slave was found caught up.
  std::optional<double> lastProgressTime;
  bool stalled = false;

  // newest - cursor, never below 0 (a cursor above the master's newest event
  // waits for the numbers to pass it; it is not "ahead").
  std::int64_t lagEvents() const {
    return newestEventId > cursorEventId ? newestEventId - cursorEventId : 0;
  }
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
