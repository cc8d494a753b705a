#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tevra::db {
class Query;
}

namespace tevra::tablesync {

struct TSyncProgress;

// What the repair of one date did.
struct TDateRepairResult {
  std::int64_t written = 0;     // slave rows updated or inserted (rows already equal are not)
  std::int64_t notWritten = 0;  // master rows the slave refused to store
  std::string firstError;       // the message of the first refusal
  std::int64_t deleted = 0;     // slave rows the master does not have on this date
};

// Rewrites one date of `table` on the slave to the master's rows, in one
// slave transaction: the date is rewritten whole or not at all.
//
// The master's rows of the date stream (fetch-all off on `master`); the
// slave's are read whole. Each master row is matched to the slave row with
// the same tvr_guid (exact text). A matched row that already holds the
// master's values in every column the two share is left alone; otherwise it
// is updated by its primary key as read (only the columns that differ), and
// an unmatched master row is inserted. Of two master rows with one tvr_guid
// the second overwrites what the first wrote. Then every slave row of the
// date whose tvr_guid none of the master's rows of the date has is deleted
// by its primary key. The statements travel pipelined, many per request
// (multi-statement mode goes on for the slave connection).
//
// A row the slave refuses (the transaction stays open) is counted, the first
// error kept, and the rest of the date goes on and commits. Anything else
// (the row reads, a refused deletion, a lost connection, an error that ended
// the transaction) rolls the date back and is raised. Both queries are
// closed on success. `progress`, when given, counts the rows written,
// deleted and refused once the date is committed.
//
// `date` is "yyyy-mm-dd". Runs on the thread that owns both queries.
TDateRepairResult RepairDate(db::Query& master, db::Query& slave, std::string_view table,
                             std::string_view date, TSyncProgress* progress = nullptr);

}  // namespace tevra::tablesync
