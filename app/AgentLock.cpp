#include "AgentLock.h"

#include "Connection.h"
#include "ControlStatements.h"
#include "DbError.h"
#include "Query.h"
#include "QueryHelpers.h"

namespace tevra::app {

namespace statements = replication::statements;

bool LockHeldByLiveAgent(const db::DateTime& lastActive, const db::DateTime& masterNow,
                         std::int64_t lockAgeMs) {
  return lastActive.addMsecs(lockAgeMs) > masterNow;
}

bool ForceOverride(const std::vector<std::string>& arguments) {
  return arguments.size() >= 7 && arguments[6] == "force";
}

namespace {

constexpr unsigned kDeadlock = 1213;  // ER_LOCK_DEADLOCK
constexpr int kAcquireTries = 3;

}  // namespace

TAgentLock::Outcome TAgentLock::acquire(bool force) {
  for (int attempt = 1;; ++attempt) {
    try {
      return TryAcquire(force);
    } catch (const db::DbError& e) {
      query_.close();
      try {
        query_.connection().rollback();
      } catch (const db::DbError&) {
        // The transaction ended with the connection.
      }
      // Two agents finding the table empty at the same moment both hold the
      // place of the row; the server lets one insert and rolls the other
      // back, which then reads again and finds the winner's live row.
      if (e.number() != kDeadlock || attempt == kAcquireTries) throw;
    }
  }
}

TAgentLock::Outcome TAgentLock::TryAcquire(bool force) {
  db::Connection& master = query_.connection();
  stamp_.reset();
  master.begin();
  bool held = false;
  const bool hasRow = [&] {
    // Read before anything else is run on the query: the row's heartbeat.
    query_.close();
    query_.setSql(statements::SelectReplicateLockForUpdate());
    query_.open();
    return !query_.eof();
  }();
  if (!hasRow) {
    query_.close();
    try {
      db::runStatement(query_, statements::InsertReplicateLock(master, replication::MasterClock(query_),
                                                               replication::ComputerName()));
    } catch (const db::DbError& e) {
      // A lost race is tried again; a row that does not fit the table is
      // left to the stamp, as the designed insert ignores its failure.
      if (replication::EndsLockTransaction(e)) throw;
    }
  } else {
    const db::DateTime lastActive = query_.fieldByName("last_active").asDateTime();
    query_.close();
    const db::DateTime masterNow = replication::MasterClock(query_);
    held = LockHeldByLiveAgent(lastActive, masterNow, lockAgeMs_);
  }

  if (held && !force) {
    master.rollback();
    return Outcome::HeldByOther;
  }
  // A stamp the server rejects is ignored; the heartbeat finds the row as it
  // was read back.
  stamp_ = replication::StampLock(query_);
  master.commit();
  return Outcome::Acquired;
}

void TAgentLock::release() {
  try {
    db::runStatement(query_, statements::DeleteReplicateLock());
  } catch (const db::DbError&) {
    // A master that is gone keeps the row; it turns free 5 minutes after the last heartbeat.
  }
}

}  // namespace tevra::app
