#pragma once

#include <optional>

#include "DateTime.h"
#include "DbError.h"
#include "Query.h"

namespace tevra::replication {

// The lock row of replicate_lock as the master gives it back: the heartbeat
// that was written last and the computer that wrote it, as the server's text
// (NULL kept apart from the empty text).
//
// An agent tells its own row from a successor's by comparing the row with the
// stamp it read back after its own last write: any other time or computer
// means another agent has stamped the row since. Two agents on one computer
// write the same name, so a successor whose stamp falls in the same second as
// this agent's last one reads as this agent's until one of the two stamps
// again; the one that then finds the other's newer stamp is the one that
// reports the lock lost.
struct TLockStamp {
  db::Value lastActive;
  db::Value computerName;

  friend bool operator==(const TLockStamp&, const TLockStamp&) = default;
};

// The first row of replicate_lock, read as a locking read, so that no other
// agent can test or stamp the lock until the caller's transaction ends.
// Nothing when the table has no row. Leaves the query closed.
// REQUIRES: a transaction open on the query's connection.
// Raises db::DbError when the read fails.
std::optional<TLockStamp> ReadLockStampForUpdate(db::Query& query);

// The master's clock (its current_timestamp()), the time the lock's stamps
// carry. Raises db::DbError when the read fails.
db::DateTime MasterClock(db::Query& query);

// Stamps the lock row (every row, as the designed statement does) with this
// computer's name and the master's clock, then reads the first row back: the
// stamp that the next heartbeat expects to find. The time is the master's,
// read just before: the liveness test compares a stamp with the master's
// clock, and a stamp of this computer's clock would look hours old (or
// young) to every agent whenever the two clocks' time zones differ.
// A stamp the server rejects
// (a table without computer_name, say) is ignored, as the lock's writes
// always were, and the row is read back as it stands. Nothing when there is
// no row. Leaves the query closed.
// REQUIRES: inside the transaction that read the row for update.
// Raises db::DbError when the connection is lost or the transaction ended
// (see EndsLockTransaction), or when the read back fails.
std::optional<TLockStamp> StampLock(db::Query& query);

// True for a failure after which the lock's transaction is no longer open:
// the connection is gone, or the server rolled the transaction back (a
// deadlock between two agents taking the lock at the same moment, a lock-wait
// time-out). Such a failure is never ignored: what the transaction read or
// wrote is void.
bool EndsLockTransaction(const db::DbError& error);

}  // namespace tevra::replication
