#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "DateTime.h"

namespace tevra::replication {

// Why a gap guard is needed. An event gets its event_id when it is inserted
// into replicate_log, but becomes visible only when its transaction commits.
// A batch read above the cursor can therefore miss an event whose transaction
// is still open while showing later ones; shipping those and saving the cursor
// would skip the late event for ever. So a batch is shipped only up to its
// first hole (a missing event id above the cursor), until that hole can no
// longer fill.
//
// A hole is the run of ids missing between the cursor and the batch's first
// event, or between two events of the batch. It is decided by the event right
// after it, E:
//
// - The master's list of open InnoDB transactions readable: the hole can no
//   longer fill once no writing transaction that began at or before the moment
//   the agent first saw E is still open. The hole's ids were handed out before
//   E's id, by transactions that began before that; the first sighting is
//   taken from the master's clock right after the read that first showed E, so
//   that whatever the master's clock and E's event_time say, a transaction that
//   began after it cannot hold an id below E. A "writing" transaction is one
//   that has changed rows, holds locks or waits for one; a long read-only
//   snapshot (a backup, a report) holds no id and is left out. A writing
//   transaction left open on the master holds back every hole seen after it
//   began, until it ends: the status names the event waited on.
// - The list not readable (the account lacks PROCESS): the hole is passed once
//   E is older than the grace time, E's age being the larger of the master's
//   clock minus E's event_time and the agent's time since it first saw E. Old
//   holes (deleted rows, a first batch far behind the log's head) thus pass at
//   the next cycle, and a hole never waits longer than the grace time after
//   its first sighting.
//
// The decision for a cycle uses the probe taken after the previous read, never
// one taken after the current read: a hole's transaction that commits between
// the read and the probe would otherwise look gone although its event is not in
// the batch. A hole left by a rolled-back insert therefore passes at the next
// cycle after its first sighting. Nothing is special about the first batch
// after cursor 0 or after a seeded cursor, nor about ids below the oldest row
// that remains: the same rule passes them at the next cycle unless a writing
// transaction that could hold one of them is still open.
//
// Pure logic: the worker reads the batch and the master (GapProbe.h) and feeds
// both in. Thread-safety: none; one guard per worker, used by its thread.

// One event of a batch as the guard sees it.
struct TGapEvent {
  std::int64_t eventId = 0;
  db::DateTime eventTime;  // zero when unknown
};

// What the master told at one moment.
struct TMasterProbe {
  std::int64_t masterClock = 0;  // the master's current_timestamp(), in ms (DateTime::toMsecs)
  bool listReadable = false;     // the open transactions could be read
  // Start of the oldest open writing transaction (ms, same scale); none when
  // there is none or the list was not readable.
  std::optional<std::int64_t> oldestWriter;
};

// A hole passed: the ids first..last, waited on for waitedMs since E was
// first seen.
struct TPassedGap {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t waitedMs = 0;
};

struct TGapDecision {
  // How many leading events of the batch may be shipped now.
  std::size_t shippable = 0;
  // The holes passed in front of those events, in order.
  std::vector<TPassedGap> passed;
  // The first id of the hole the batch was cut at; none when nothing was cut.
  std::optional<std::int64_t> waitingFor;
  // The caller must probe the master after this decision (recordProbe) so
  // that the holes met can be decided later.
  bool wantsProbe = false;
};

class TGapGuard {
 public:
  explicit TGapGuard(std::int64_t graceMs = 60000) : graceMs_(graceMs) {}

  // REQUIRES: batch in ascending event_id, every id above cursor; read after
  // the last probe recorded. nowTick: the agent's steady clock in ms.
  TGapDecision decide(std::int64_t cursor, const std::vector<TGapEvent>& batch,
                      std::int64_t nowTick);

  // A probe taken after the read of batch (the one just decided): notes when
  // the events after its holes were first seen, and keeps the probe for the
  // next decision.
  void recordProbe(const TMasterProbe& probe, const std::vector<TGapEvent>& batch,
                   std::int64_t cursor, std::int64_t nowTick);

 private:
  struct Sighting {
    std::int64_t masterClock;
    std::int64_t tick;
  };
  bool Passable(const TGapEvent& after, const Sighting& seen, std::int64_t nowTick) const;

  std::int64_t graceMs_;
  std::optional<TMasterProbe> lastProbe_;
  std::int64_t lastProbeTick_ = 0;
  // First sighting of each event met right after a hole, by event id.
  std::map<std::int64_t, Sighting> firstSeen_;
};

}  // namespace tevra::replication
