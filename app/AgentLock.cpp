#include "AgentLock.h"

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

TAgentLock::Outcome TAgentLock::acquire(bool force) {
  db::Connection& master = query_.connection();
  bool held = false;
  const bool hasRow = [&] {
    // Read before anything else is run on the query: the row's heartbeat.
    query_.close();
    query_.setSql(statements::SelectReplicateLock());
    query_.open();
    return !query_.eof();
  }();
  if (!hasRow) {
    query_.close();
    try {
      db::runStatement(query_, statements::InsertReplicateLock(master, db::DateTime::now(),
                                                               replication::ComputerName()));
    } catch (const db::DbError&) {
      // Another agent may have inserted its row first; the stamp below covers it.
    }
  } else {
    const db::DateTime lastActive = query_.fieldByName("last_active").asDateTime();
    query_.close();
    const db::DateTime masterNow =
        db::readDateTime(query_, statements::SelectCurrentTimestamp(), "cc");
    held = LockHeldByLiveAgent(lastActive, masterNow, lockAgeMs_);
  }

  if (held && !force) return Outcome::HeldByOther;

  try {
    db::runStatement(query_, statements::UpdateReplicateLock(master, db::DateTime::now(),
                                                             replication::ComputerName()));
  } catch (const db::DbError&) {
    // The workers' heartbeat writes the row again within a minute.
  }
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
