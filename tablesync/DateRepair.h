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
  std::int64_t written = 0;     // slave rows updated or inserted
  std::int64_t notWritten = 0;  // master rows the slave refused to store
  std::string firstError;       // the message of the first refusal
  std::int64_t deleted = 0;     // slave rows the master does not have on this date
};

// Rewrites one date of `table` on the slave to the master's rows.
//
// The master's rows of the date stream (fetch-all off on `master`); the
// slave's are read whole. Each master row is matched to the slave row with
// the same tvr_guid (exact text), which is updated in place by its primary
// key, or else inserted; every column is copied by name, keys included. A row
// the slave refuses is counted and its change cancelled, and the repair goes
// on. Then every slave row of the date whose tvr_guid none of the master's
// rows of the date has is deleted by its primary key.
//
// Raises on anything else: the row reads, a deletion, or a lost connection
// (also during a write) end the repair. Both queries are closed on success.
// `progress`, when given, counts the written and deleted rows as they go.
//
// `date` is "yyyy-mm-dd". Runs on the thread that owns both queries.
TDateRepairResult RepairDate(db::Query& master, db::Query& slave, std::string_view table,
                             std::string_view date, TSyncProgress* progress = nullptr);

}  // namespace tevra::tablesync
