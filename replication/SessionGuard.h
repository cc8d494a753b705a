#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Events that act on the worker's slave session instead of on data.
//
// A worker runs every logged statement on its own slave session, the one its
// cursor statements use too, so an event can change that session for all
// that follows it: another default database, a character set or SQL mode the
// later events were not written for, autocommit off, a transaction or table
// locks left open, a read-only transaction, a statement time limit. After an
// event shipped alone the worker therefore puts back what it and the later
// events rely on (SessionRestore), and it never runs the few events whose
// effect it could not take back (SessionRefusal).
namespace tevra::replication {

// Why an event must not run on a worker's session, or nothing when it may.
// Refused are the statements that hold the whole slave server or keep the
// session in a state the worker cannot end without knowing more than the
// statement says: a global read lock (FLUSH TABLES WITH READ LOCK), a backup
// lock (BACKUP STAGE, BACKUP LOCK, LOCK INSTANCE FOR BACKUP) and XA
// transactions. The text names the kind, for the log line.
std::optional<std::string> SessionRefusal(std::string_view sql);

// The statements that put a worker's slave session back after an event
// shipped alone, in order; none returns rows but the first. The first reads
// the session's default database as the event left it (a worker that finds
// another than its own says so: the event is not applied). Then: the end of
// a transaction the event left open (its changes kept, as the master kept
// them), the end of table locks, a read-write transaction mode, autocommit,
// the worker's character set, the server's SQL mode, no row limit for
// selects, no safe-update mode, no statement time limit (on MariaDB, the only
// server that has one for every statement), and the worker's own database.
std::vector<std::string> SessionRestore(std::string_view database, std::string_view charset,
                                        bool mariaDb);

}  // namespace tevra::replication
