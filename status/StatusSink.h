#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DateTime.h"

namespace tevra::status {

// What a replication worker counts and measures about its slave, for
// monitoring. Times are seconds since the Unix epoch (wall clock).
struct TWorkerMetrics {
  std::int64_t newestEventId = 0;  // the master's max(event_id) as last read
  std::int64_t cursorEventId = 0;  // the last event_id processed
  // Whether the worker knows how far behind its slave is: it runs connected
  // to both servers and has read the master's newest event and the slave's
  // cursor. While not, the lag is unknown, not 0.
  bool lagKnown = true;
  // Age of the oldest event not yet applied when published, taken from the
  // master's clock; 0 when caught up; unset while not known (lagKnown false,
  // or behind before the time of the first waiting event was read).
  std::optional<double> lagSeconds = 0.0;
  // The worker runs, its start (both connections, replicate_cfg) has
  // succeeded and both connections were up when it published.
  bool up = false;

  // Counters since the worker started; a run of statements counts only once
  // it is committed.
  std::uint64_t eventsApplied = 0;
  std::uint64_t statementsRejected = 0;        // failed and logged
  std::uint64_t statementsPassedSilently = 0;  // duplicate key, missing table
  std::uint64_t batches = 0;                   // non-empty batches read from the master
  std::uint64_t passErrors = 0;                // passes ended by an error

  std::string lastErrorText;  // may quote a statement: never a metric label
  std::optional<double> lastErrorTime;
  // The cursor moved, or the slave was found caught up.
  std::optional<double> lastProgressTime;
  bool stalled = false;

  // newest - cursor, never below 0 (a cursor above the master's newest event
  // waits for the numbers to pass it; it is not "ahead"); unset while the lag
  // is not known.
  std::optional<std::int64_t> lagEvents() const {
    if (!lagKnown) return std::nullopt;
    return newestEventId > cursorEventId ? newestEventId - cursorEventId : 0;
  }
};

// What a replication worker publishes about its slave.
struct TStatusPublication {
  std::int64_t MaxReplicationID = 0;
  std::int64_t LastReplicationID = 0;
  std::string sql;
  std::string SlaveStatus;
  db::DateTime SyncTime;
  TWorkerMetrics metrics{};
};

// Where a worker's status goes: the host's slave roster.
//
// Thread-safety: called on the user-interface thread only; workers reach it
// through THandOff.
class TStatusSink {
 public:
  virtual ~TStatusSink() = default;

  // Writes a worker's publication into the first entry of (slave, database).
  // Returns false, changing nothing, when there is no such entry.
  virtual bool publish(std::string_view slave, std::string_view database,
                       const TStatusPublication& publication) = 0;
};

}  // namespace tevra::status
