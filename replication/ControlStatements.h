#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DateTime.h"

namespace tevra::db {
class Connection;
}

// Every statement the agent runs against its control tables: replicate_log,
// replicate_slave and replicate_lock on the master, replicate_cfg on each
// slave. The texts are fixed to the byte, blanks included; values between
// quotes are escaped with the connection's rules, so that a host, database or
// computer name can never change what a statement does.
namespace tevra::replication::statements {

// Worker start, on the slave: is replicate_cfg there?
std::string ShowReplicateCfg();
// Creates replicate_cfg on a slave that lacks it.
std::string CreateReplicateCfg();
// The master's newest event id as column "cc", read as text to seed a new replicate_cfg.
std::string SelectMaxEventIdAsCc();
// Seeds a new replicate_cfg with the master's newest event id (ccText as read;
// an empty text gives a statement the server rejects, as intended for an empty log).
std::string SeedReplicateCfg(const db::Connection& slave, std::string_view masterHost,
                             std::string_view ccText);
// Every cycle, on the slave: the cursor row of this master.
std::string CountCursor(const db::Connection& slave, std::string_view masterHost);
std::string InsertZeroCursor(const db::Connection& slave, std::string_view masterHost);
std::string SelectCursor(const db::Connection& slave, std::string_view masterHost);
// On the master: the newest event id as column "mxid".
std::string SelectMaxEventId();
// On the master: its clock, in the time zone its sessions write event_time
// in, as column "master_now".
std::string SelectMasterNow();
// On the master: the next batch of at most 100 events after the cursor.
std::string SelectBatch(std::int64_t cursor);
// On the master: the time of the first event after the cursor, as column
// "event_time" (no row when there is none). One row by the primary key.
std::string SelectNextEventTime(std::int64_t cursor);
// On the slave: saves the cursor after a batch.
std::string UpdateCursor(const db::Connection& slave, std::int64_t cursor,
                         std::string_view masterHost);
// On the master: the hold flag of a slave host.
std::string SelectInitWait(const db::Connection& master, std::string_view slaveHost);
// On the master: the hold flags of every slave host, columns "host" and
// "init_wait", in the master's own order (as SelectInitWait's rows come).
std::string SelectAllInitWaits();
// On the master: the slave list.
std::string SelectReplicateSlave();
// On the master: the lock row, the master's clock, and the lock's writes.
std::string SelectReplicateLock();
// The lock row as a locking read: inside a transaction it keeps every other
// agent's test and stamp of the lock waiting until this one commits.
std::string SelectReplicateLockForUpdate();
std::string SelectCurrentTimestamp();
std::string InsertReplicateLock(const db::Connection& master, const db::DateTime& now,
                                std::string_view computerName);
std::string UpdateReplicateLock(const db::Connection& master, const db::DateTime& now,
                                std::string_view computerName);
std::string DeleteReplicateLock();

}  // namespace tevra::replication::statements

namespace tevra::replication {

// This computer's name as the lock row records it: the host name up to its
// first dot, cut to 15 characters; empty when it cannot be had.
std::string ComputerName();

}  // namespace tevra::replication
