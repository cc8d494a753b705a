/*
 * Builds, as plain strings, the statements the replication agent runs on its control tables, plus
 * a helper for the local computer name. Nothing here runs a query: each function only joins fixed
 * text with caller values. Quoted values pass through the target connection's escape(), and
 * numbers pass through std::to_string. Callers set the order, for example sending CheckCursorMoved
 * right after MoveCursor in the same request so that it still sees MoveCursor's row_count().
 */
#include "ControlStatements.h"

#include <unistd.h>

#include "Connection.h"

namespace tevra::replication::statements {

std::string ShowReplicateCfg() { return "show tables like 'replicate_cfg'"; }

std::string CreateReplicateCfg() {
  // `server` is the primary key, so there is one cursor row per master host, and a second insert
  // for the same host fails.
  return "CREATE TABLE `replicate_cfg` (    `server` varchar(20) not NULL primary key,   "
         "`lastreplicate` bigint(20) default NULL   ) ";
}

std::string SelectMaxEventIdAsCc() { return "select max(event_id) as cc from replicate_log"; }

std::string SeedReplicateCfg(const db::Connection& slave, std::string_view masterHost,
                             std::string_view ccText) {
  // ccText goes in unquoted as a number literal. For example, "42" gives values ('host',42).
  return "insert into replicate_cfg (server,lastreplicate) values ('" + slave.escape(masterHost) +
         "'," + std::string(ccText) + ") ";
}

std::string CountCursor(const db::Connection& slave, std::string_view masterHost) {
  // count() skips NULLs, so a row whose lastreplicate is NULL counts 0, the same as having no row.
  return "select count(lastreplicate) as cc from replicate_cfg where server='" +
         slave.escape(masterHost) + "'";
}

// A zero cursor makes the next SelectBatch read from the first event_id above 0.
std::string InsertZeroCursor(const db::Connection& slave, std::string_view masterHost) {
  return "insert into replicate_cfg (server,lastreplicate) values ('" + slave.escape(masterHost) +
         "',0)";
}

std::string SelectCursor(const db::Connection& slave, std::string_view masterHost) {
  return "select lastreplicate from replicate_cfg where server='" + slave.escape(masterHost) + "'";
}

std::string SelectMaxEventId() { return "select max(event_id) as mxid from replicate_log"; }

std::string SelectMasterNow() { return "select now() as master_now"; }

std::string SelectCursorTableFacts() {
  // The left joins keep the table's row even when the engine or the column cannot be matched;
  // those facts then come back NULL. database() limits the search to the session's own schema.
  return "select t.engine, e.transactions, c.data_type, c.column_type "
         "from information_schema.tables t "
         "left join information_schema.engines e on e.engine = t.engine "
         "left join information_schema.columns c on c.table_schema = t.table_schema "
         "and c.table_name = t.table_name and c.column_name = 'lastreplicate' "
         "where t.table_schema = database() and t.table_name = 'replicate_cfg'";
}

std::string SelectBatch(std::int64_t cursor, int limit) {
  // The cursor is the last event shipped, so the strict > keeps it from being shipped again.
  // Cursor 41 with limit 100 yields ids from 42 up, at most 100 rows, in id order.
  return "select * from replicate_log where event_id>" + std::to_string(cursor) +
         " order by event_id limit " + std::to_string(limit);
}

std::string SelectNextEventTime(std::int64_t cursor) {
  return "select event_time from replicate_log where event_id>" + std::to_string(cursor) +
         " order by event_id limit 1";
}

std::string MoveCursor(const db::Connection& slave, std::string_view masterHost,
                       std::int64_t from, std::int64_t to) {
  // Moving from 41 to 141 touches the row only while it still reads 41. Otherwise no row is found,
  // and CheckCursorMoved then fails.
  return "update replicate_cfg set lastreplicate = " + std::to_string(to) + " where server='" +
         slave.escape(masterHost) + "' and lastreplicate = " + std::to_string(from);
}

std::string CheckCursorMoved(const db::Connection& slave, std::string_view masterHost) {
  // row_count() is still MoveCursor's while this runs: the rows it found. The
  // subquery gives two rows, an error, only when that is below 1, whenever the
  // server evaluates it; the outer condition keeps the select from producing a
  // row to insert otherwise. Below 1, not 0: a request can run after its
  // worker has gone (sent as the slave froze, its read timed out), and a
  // server that cannot send the move's reply reports the move as -1 and runs
  // the rest of the request all the same.
  return "insert into replicate_cfg (server,lastreplicate) select '" + slave.escape(masterHost) +
         "',(select 1 union all select 1 from dual where row_count() < 1) from dual "
         "where row_count() < 1";
}

namespace {

// A name of at most 64 characters, as the servers require, for any database
// and host.
std::string CursorLockName(const db::Connection& slave, std::string_view slaveDatabase,
                           std::string_view masterHost) {
  // The key is database, '/', host. The result is an SQL expression evaluated by the server, not a
  // quoted name: 13 prefix characters plus 32 md5 hex characters make 45, within 64 however long
  // the key is.
  std::string key(slaveDatabase);
  key += '/';
  key += masterHost;
  return "concat('tevra_cursor_',md5('" + slave.escape(key) + "'))";
}

}  // namespace

std::string LockCursor(const db::Connection& slave, std::string_view slaveDatabase,
                       std::string_view masterHost, int waitSeconds) {
  // get_lock waits up to waitSeconds and yields 0 on timeout.
  return "select get_lock(" + CursorLockName(slave, slaveDatabase, masterHost) + "," +
         std::to_string(waitSeconds) + ")";
}

std::string UnlockCursor(const db::Connection& slave, std::string_view slaveDatabase,
                         std::string_view masterHost) {
  // release_lock frees the lock only when this session holds it.
  return "select release_lock(" + CursorLockName(slave, slaveDatabase, masterHost) + ")";
}

std::string SelectInitWait(const db::Connection& master, std::string_view slaveHost) {
  return "select init_wait from replicate_slave where host = '" + master.escape(slaveHost) + "'";
}

std::string SelectAllInitWaits() { return "select host, init_wait from replicate_slave"; }

std::string SelectReplicateSlave() { return "select * from replicate_slave order by slave_no"; }

std::string SelectReplicateLock() { return "select * from replicate_lock"; }

std::string SelectReplicateLockForUpdate() { return SelectReplicateLock() + " for update"; }

std::string SelectCurrentTimestamp() { return "select current_timestamp() as cc"; }

std::string InsertReplicateLock(const db::Connection& master, const db::DateTime& now,
                                std::string_view computerName) {
  // The time is written as quoted SQL text, escaped like the name.
  return "insert into replicate_lock (last_active,computer_name) values ('" +
         master.escape(now.toSqlText()) + "','" + master.escape(computerName) + "')";
}

std::string UpdateReplicateLock(const db::Connection& master, const db::DateTime& now,
                                std::string_view computerName) {
  // There is no where clause, so every row of replicate_lock is stamped.
  return "update replicate_lock set last_active='" + master.escape(now.toSqlText()) +
         "', computer_name = '" + master.escape(computerName) + "'";
}

// There is no where clause, so the table is emptied.
std::string DeleteReplicateLock() { return "delete from replicate_lock "; }

std::string TakeServerMark(const db::Connection& master, std::string_view mark) {
  // A wait of 0 returns at once, reading 0 when another session holds the mark.
  return "select get_lock('" + master.escape(mark) + "',0)";
}

std::string SeeServerMark(const db::Connection& slave, std::string_view mark) {
  return "select is_used_lock('" + slave.escape(mark) + "')";
}

std::string DropServerMark(const db::Connection& master, std::string_view mark) {
  return "select release_lock('" + master.escape(mark) + "')";
}

std::string SelectDatabase() { return "select database()"; }

std::string SelectLowerCaseTableNames() { return "select @@lower_case_table_names"; }

}  // namespace tevra::replication::statements

namespace tevra::replication {

// Passing one byte less than the buffer keeps a trailing zero even if gethostname truncates. For
// example, "build7.local" becomes "build7", and a name longer than 15 characters is cut to 15.
std::string ComputerName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  std::string host(name);
  if (const auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  if (host.size() > 15) host.resize(15);
  return host;
}

}  // namespace tevra::replication
