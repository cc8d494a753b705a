#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::db {
class Query;
}

namespace tevra::tablesync {

// What the repair of one date did.
struct TDateRepairResult {
  std::int64_t written = 0;     // slave rows updated or inserted (rows already equal are not)
  std::int64_t notWritten = 0;  // writes the slave refused, or whose row it no longer held
  std::string firstError;       // the message of the first of those
  std::int64_t deleted = 0;     // slave rows the master does not have on this date
};

// How one date is repaired.
struct TRepairOptions {
  // Only the rows in these buckets of the date (BucketCompare, cut into
  // `buckets`) are read on both sides and brought in line; empty: every row
  // of the date.
  std::vector<std::int64_t> onlyBuckets;
  std::int64_t buckets = 0;
  // The slave's table keeps a transaction's writes apart until the commit
  // (InnoDB). Without that (MyISAM), every insert goes as a statement of its
  // own, so that a refused one has written no row and none is sent twice, and
  // whatever the slave took before an error stays there.
  bool transactional = true;
  // Set: nothing is written. The statements the repair would send, from
  // "BEGIN" to "COMMIT", are appended here instead, each counted in the
  // result as if the slave had taken it.
  std::vector<std::string>* dryRun = nullptr;
};

// Rewrites one date of `table` on the slave to the master's rows, in one
// slave transaction: on a transactional table the date is rewritten whole or
// not at all.
//
// The master's rows of the date stream (fetch-all off on `master`), read on a
// thread of their own while this one writes, so that the slave stores rows
// while the master still sends them; the slave's are read whole. Each master
// row is matched to the slave row with the same tvr_guid (exact text). A
// matched row that already holds the master's values in every column the two
// share is left alone; otherwise it is updated (only the columns that
// differ), and an unmatched master row is inserted. Of two master rows with
// one tvr_guid the second overwrites what the first wrote. Then every slave
// row read whose tvr_guid none of the master's rows read has is deleted.
// Rows are addressed as TRepairStatements says. The statements travel
// pipelined, many per request (multi-statement mode goes on for the slave
// connection), consecutive inserts folded into one on a transactional table.
//
// Every UPDATE and DELETE must find its row: one that finds none (the row
// changed or went since it was read) is a write not done, as is a row the
// slave refuses (the transaction stays open): each is counted, the first
// message kept, and the rest of the date goes on and commits. Anything else
// (the row reads, a refused deletion, a lost connection, an error that ended
// the transaction) rolls the date back (on a transactional table) and is
// raised. `result` is filled as the slave confirms writes, so that after an
// error it tells what a table without transactions kept. Both queries are
// closed on success.
//
// `date` is "yyyy-mm-dd". Runs on the thread that owns both queries.
void RepairDate(db::Query& master, db::Query& slave, std::string_view table,
                std::string_view date, const TRepairOptions& options, TDateRepairResult& result);

}  // namespace tevra::tablesync
