/*
 * Takes and renews the replicate_lock row inside the caller's locking transaction. StampLock reads
 * the master's clock, writes this computer's stamp, and then reads the row back through the same
 * locking read as ReadLockStampForUpdate, so the caller can compare that stamp with later ones.
 * EndsLockTransaction decides which write failures StampLock lets through.
 */
#include "LockStamp.h"

#include "ControlStatements.h"
#include "DateTime.h"
#include "DbError.h"
#include "QueryHelpers.h"

namespace tevra::replication {

namespace {

constexpr unsigned kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
constexpr unsigned kDeadlock = 1213;         // ER_LOCK_DEADLOCK

// The first row's stamp; a table without one of the columns reads it as NULL.
std::optional<TLockStamp> ReadFirstStamp(db::Query& query, std::string sql) {
  query.close();
  query.setSql(std::move(sql));
  query.open();
  std::optional<TLockStamp> stamp;
  // Only the first row counts; an empty table leaves the result empty.
  if (!query.eof()) {
    stamp.emplace();
    if (const db::Field* field = query.findField("last_active")) stamp->lastActive = field->value();
    if (const db::Field* field = query.findField("computer_name"))
      stamp->computerName = field->value();
  }
  query.close();
  return stamp;
}

}  // namespace

std::optional<TLockStamp> ReadLockStampForUpdate(db::Query& query) {
  return ReadFirstStamp(query, statements::SelectReplicateLockForUpdate());
}

db::DateTime MasterClock(db::Query& query) {
  return db::readDateTime(query, statements::SelectCurrentTimestamp(), "cc");
}

std::optional<TLockStamp> StampLock(db::Query& query) {
  // Outside the try: a failed clock read propagates before anything is written.
  const db::DateTime now = MasterClock(query);
  try {
    db::runStatement(query, statements::UpdateReplicateLock(query.connection(), now, ComputerName()));
  } catch (const db::DbError& e) {
    // Any other rejection is dropped, and the read back shows the row as it stands.
    if (EndsLockTransaction(e)) throw;
  }
  return ReadLockStampForUpdate(query);
}

bool EndsLockTransaction(const db::DbError& error) {
  return error.connectionLost() || error.number() == kDeadlock ||
         error.number() == kLockWaitTimeout;
}

}  // namespace tevra::replication
