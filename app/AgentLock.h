#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DateTime.h"
#include "LockStamp.h"

namespace tevra::db {
class Query;
}  // namespace tevra::db

namespace tevra::app {

// Shown when another agent's heartbeat is still fresh. The trailing blank is
// part of the text.
inline constexpr const char* kDuplicateAgentText =
    "Duplicate Replicate Agent !!!! Please wait 5 minutes ";

// How long a heartbeat keeps the lock, in milliseconds.
inline constexpr std::int64_t kLockAge = 300000;

// True while the lock row belongs to a live agent: its heartbeat plus the
// lock age lies strictly after the master's current time. A NULL heartbeat
// reads as the zero date-time and so is free.
bool LockHeldByLiveAgent(const db::DateTime& lastActive, const db::DateTime& masterNow,
                         std::int64_t lockAgeMs = kLockAge);

// True when the seventh argument (options not counted) is exactly "force",
// which lets Start take over a live lock.
bool ForceOverride(const std::vector<std::string>& arguments);

// The single-agent lock: the one row of the master's replicate_lock, whose
// last_active the running agent's master watch refreshes about once a minute
// (MasterWatch.h).
//
// Runs its statements on the caller's query (the window's MyQuery1), leaving
// it closed. User-interface thread only, like that query.
// REQUIRES: the query's connection reads at REPEATABLE READ or SERIALIZABLE
// (the window's connection does), so that the locking read below also holds
// the place of a row not yet there.
class TAgentLock {
 public:
  enum class Outcome { Acquired, HeldByOther };

  explicit TAgentLock(db::Query& query, std::int64_t lockAgeMs = kLockAge)
      : query_(query), lockAgeMs_(lockAgeMs) {}

  // Tests the lock and takes it, in one transaction on the master that reads
  // the row for update, so that every other agent's test and take of the lock
  // (and its heartbeat) waits until this one has ended: of two agents starting
  // at the same moment one takes the lock and the other finds it live, and an
  // empty table gets one row, never two (for a transactional replicate_lock,
  // which InnoDB, the server's default engine, is).
  //
  // Reads the row; without a row inserts one, else compares its heartbeat
  // with the master's current time. A live heartbeat of another agent gives
  // HeldByOther, unless force is set, and changes nothing. Otherwise stamps
  // the row with this computer and the local time, reads it back (stamp()),
  // commits and gives Acquired. An insert or a stamp that the server rejects
  // (a table that does not fit them) is ignored, as before; one that loses a
  // race with another agent's Start (the server rolls it back as a deadlock)
  // makes the test start again, up to three times. Raises db::DbError when
  // the reading statements fail, or when the race is lost three times.
  Outcome acquire(bool force);

  // After Acquired: the lock row as it was read back after the stamp, which
  // the first heartbeat expects to find; nothing when there is no row.
  const std::optional<replication::TLockStamp>& stamp() const { return stamp_; }

  // Deletes the lock row; a failure is ignored (a master that is gone keeps
  // the row, which turns free 5 minutes after the last heartbeat).
  void release();

 private:
  Outcome TryAcquire(bool force);

  db::Query& query_;
  std::int64_t lockAgeMs_;
  std::optional<replication::TLockStamp> stamp_;
};

}  // namespace tevra::app
