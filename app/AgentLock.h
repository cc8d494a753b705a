#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DateTime.h"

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
// last_active the running agent's workers refresh about once a minute.
//
// Runs its statements on the caller's query (the window's MyQuery1), leaving
// it closed. User-interface thread only, like that query.
class TAgentLock {
 public:
  enum class Outcome { Acquired, HeldByOther };

  explicit TAgentLock(db::Query& query, std::int64_t lockAgeMs = kLockAge)
      : query_(query), lockAgeMs_(lockAgeMs) {}

  // Tests the lock and takes it. Reads the row; without a row inserts one
  // (its failure ignored: another agent may have inserted first), else
  // compares its heartbeat with the master's current time. A live heartbeat
  // of another agent gives HeldByOther, unless force is set, and changes
  // nothing. Otherwise stamps the row with this computer and the local time
  // (its failure ignored: the workers' heartbeat writes it again) and gives
  // Acquired. Raises db::DbError when the reading statements fail.
  Outcome acquire(bool force);

  // Deletes the lock row; a failure is ignored (a master that is gone keeps
  // the row, which turns free 5 minutes after the last heartbeat).
  void release();

 private:
  db::Query& query_;
  std::int64_t lockAgeMs_;
};

}  // namespace tevra::app
