#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tevra::replication {

// Why a gap guard is needed. An event gets its event_id when it is inserted
// into replicate_log, but becomes visible only when its transaction commits.
// A batch read above the cursor can therefore miss an event whose transaction
// is still open while showing later ones; shipping those and saving the cursor
// would skip the late event for ever. So a batch is shipped only up to its
// first hole (a missing event id above the cursor), until that hole can no
// longer fill.
//
// Which ids can be missing. The master hands out ids in steps of its
// auto_increment_increment, at auto_increment_offset (TIdStep): with a step of
// 2 and offset 1 only odd ids exist, and an even id is no hole. The step is
// trusted only while every event of the batch fits it; otherwise every id
// counts.
//
// A hole is the run of possible ids missing between the cursor and the
// batch's first event, or between two events of the batch. It is decided by
// the event right after it, E, and by no clock:
//
// - The master's list of open InnoDB transactions readable: at the first read
//   that shows E, the transactions that could hold an id below E are the ones
//   that had already written when E's transaction committed, so they are open
//   at the probe that follows that read unless they have ended. The guard
//   keeps the identities of the writing transactions open at that probe, and
//   passes the hole once a later probe shows none of them open any more. A
//   "writing" transaction is one that has changed rows, holds locks or waits
//   for one; a long read-only snapshot (a backup, a report) holds no id and is
//   left out. Transactions that begin after the sighting cannot hold an id
//   below E and never hold the hole back.
// - The list not readable (the account lacks PROCESS, or the master cannot
//   give it): the hole is passed once E is older than the grace time. E's age
//   is its age on the master's clock at the probe after its first sighting
//   (one statement, the master's clock on both sides), plus the agent's steady
//   time since. Old holes (deleted rows, a first batch far behind the log's
//   head) thus pass at the next cycle, and a hole never waits longer than the
//   grace time after its first sighting.
//
// The order of reads and probes. A decision uses the probe taken after the
// previous read, never one taken after the current read: a transaction that
// holds a hole's id and commits before that probe committed before the
// current read, so its event is in the batch and fills the hole. A hole left
// by a rolled-back insert therefore passes at the next cycle after its first
// sighting. Nothing is special about the first batch after cursor 0 or after a
// seeded cursor, nor about ids below the oldest row that remains.
//
// Pure logic: the worker reads the batch and the master (GapProbe.h) and feeds
// both in. Thread-safety: none; one guard per worker, used by its thread.

// How the master numbers its events: ids offset, offset + increment, ...
// (taken modulo the increment, as the server does).
struct TIdStep {
  std::int64_t increment = 1;
  std::int64_t offset = 1;
};

// What the master told at one moment.
struct TMasterProbe {
  bool listReadable = false;  // the open transactions could be read
  // Identities of the open writing transactions (listReadable only).
  std::set<std::string> openWriters;
  // Without the list: the age in ms, on the master's clock, of events asked
  // about (the events right after new holes); an event missing here (or an
  // unknown time) counts from its first sighting.
  std::map<std::int64_t, std::int64_t> eventAgeMs;
};

// A hole passed: the possible ids first..last, waited on for waitedMs since
// the event after it (batch index `before`) was first seen.
struct TPassedGap {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t waitedMs = 0;
  std::size_t before = 0;
};

struct TGapDecision {
  // How many leading events of the batch may be shipped now.
  std::size_t shippable = 0;
  // The holes passed in front of those events, in order.
  std::vector<TPassedGap> passed;
  // The first id of the hole the batch was cut at; none when nothing was cut.
  std::optional<std::int64_t> waitingFor;
  // The caller must probe the master after this decision and record it
  // (recordProbe), so that the holes met can be decided later.
  bool wantsProbe = false;
  // The events right after holes that have not been seen before, in order:
  // the probe asks their ages when the list is not readable.
  std::vector<std::int64_t> unsighted;
};

class TGapGuard {
 public:
  explicit TGapGuard(std::int64_t graceMs = 60000) : graceMs_(graceMs) {}

  // REQUIRES: ids ascending, every id above cursor; read after the last probe
  // recorded. step: the master's numbering, read after the batch. nowTick:
  // the agent's steady clock in ms.
  TGapDecision decide(std::int64_t cursor, const std::vector<std::int64_t>& ids, TIdStep step,
                      std::int64_t nowTick);

  // A probe taken after the read just decided (decision.wantsProbe): notes
  // the first sighting of decision.unsighted and keeps the probe for the next
  // decision.
  void recordProbe(const TMasterProbe& probe, const TGapDecision& decision, std::int64_t nowTick);

 private:
  struct Sighting {
    std::int64_t tick = 0;
    // Open writers at the probe after the first sighting (list readable).
    std::optional<std::set<std::string>> writers;
    // E's age on the master's clock at that probe, when known.
    std::optional<std::int64_t> ageMs;
  };
  bool Passable(const Sighting& seen, std::int64_t nowTick) const;

  std::int64_t graceMs_;
  std::optional<TMasterProbe> lastProbe_;
  // First sighting of each event met right after a hole, by event id.
  std::map<std::int64_t, Sighting> firstSeen_;
};

// The one log line for the holes passed in front of a batch's first `shipped`
// events (those the slave has taken): "Gap N..M passed after S s" for one hole,
// "Gaps N..M passed: K holes, longest wait S s" for several (N the first id
// of the first, M the last id of the last); empty when none.
std::string PassedGapsLine(const std::vector<TPassedGap>& passed, std::size_t shipped);

}  // namespace tevra::replication
