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
// Creates replicate_cfg on a slave that lacks it. The cursor is a bigint, so
// that it holds every event_id the master's log may hand out.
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
// On the master: the next batch of at most `limit` events after the cursor
// (100, unless the last batches were too large to hold).
std::string SelectBatch(std::int64_t cursor, int limit = 100);
// On the master: the time of the first event after the cursor, as column
// "event_time" (no row when there is none). One row by the primary key.
std::string SelectNextEventTime(std::int64_t cursor);
// On the slave, every write of the cursor: moves it from `from` to `to` only
// while it still is `from` (a compare-and-set). Its row count (rows found:
// the connections report found rows, so an unchanged cursor counts) decides
// whether it moved.
std::string MoveCursor(const db::Connection& slave, std::string_view masterHost,
                       std::int64_t from, std::int64_t to);
// Right after MoveCursor: fails with kCursorMoved when MoveCursor found no row
// (the cursor was no longer `from`, or the row is gone) or the server lost
// its count (it could not send MoveCursor's reply to a client that had gone),
// and does nothing otherwise. So a request that carries MoveCursor, this
// check and then the events of a run stops before the events when another
// session moved the cursor. It inserts nothing: the row it would insert is
// computed only when the check fails, and computing it fails.
std::string CheckCursorMoved(const db::Connection& slave, std::string_view masterHost);
// The error CheckCursorMoved fails with ("Subquery returns more than 1 row").
inline constexpr unsigned kCursorMoved = 1242;
// On the slave, once per connection: what replicate_cfg is made of, as one
// row (none when the table is missing): its engine, whether that engine is
// transactional ("YES"), and the data and column type of lastreplicate.
std::string SelectCursorTableFacts();
// On the slave: the named lock that serialises the workers writing one
// cursor row (the slave's database and the master host name it). Workers
// take it where a transaction cannot guard the cursor: to insert a missing
// row, around an event shipped alone, around a run whose cursor table cannot
// roll back. The first column reads 1 when the lock was taken within
// `waitSeconds`. A lock is the session's: it goes when the session ends.
std::string LockCursor(const db::Connection& slave, std::string_view slaveDatabase,
                       std::string_view masterHost, int waitSeconds);
std::string UnlockCursor(const db::Connection& slave, std::string_view slaveDatabase,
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

// Not on a control table: whether two connections reach the same server. The
// master takes a named lock of a name nobody else uses (first column 1 when
// taken); a connection to the same server sees it in use (first column not
// NULL), one to another server does not. Named locks are the server's, so
// this holds whatever names or addresses the two connections were given.
std::string TakeServerMark(const db::Connection& master, std::string_view mark);
std::string SeeServerMark(const db::Connection& slave, std::string_view mark);
std::string DropServerMark(const db::Connection& master, std::string_view mark);
// The session's default database, and the server's rule for the case of names.
std::string SelectDatabase();
std::string SelectLowerCaseTableNames();

}  // namespace tevra::replication::statements

namespace tevra::replication {

// This computer's name as the lock row records it: the host name up to its
// first dot, cut to 15 characters; empty when it cannot be had.
std::string ComputerName();

}  // namespace tevra::replication
