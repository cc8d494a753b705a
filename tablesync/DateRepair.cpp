#include "DateRepair.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Connection.h"
#include "DbError.h"
#include "Query.h"
#include "RepairStatements.h"
#include "RowFeed.h"
#include "StatementPipeline.h"
#include "SyncStatements.h"

namespace tevra::tablesync {
namespace {

// Consecutive inserts of missing rows travel as one INSERT of many value lists,
// of at most this many rows and bytes: well under any packet size a slave is
// likely to run with, and small enough that a refused one costs little to
// send again row by row.
constexpr std::size_t kFoldRows = 500;
constexpr std::size_t kFoldBytes = std::size_t{512} << 10;

// Planned statements are sent once this many are waiting, or this many bytes:
// about one folded insert, so that the slave stores rows while the master's
// next rows arrive, and a large date never holds all of its statements.
constexpr std::size_t kSlicePlans = kFoldRows;
constexpr std::size_t kSliceBytes = kFoldBytes;

// What a write that found no row reads as, after the text a record-based
// write-back gives for the same case.
std::string notFound(const std::string& guid) {
  return "Record not found or changed by another user (tvr_guid '" + guid + "')";
}

// The writes of one date on the slave, all in one transaction.
//
// The slave's rows of the date (read whole) are the starting point; every
// planned write is remembered in `rewritten_` so that a later master row with
// the same tvr_guid sees the slave row as the earlier one left it, just as
// an edit of the slave result would. Nothing reaches the server before
// flush(); nothing stays there before commit() on a transactional table.
class TDateWriter {
 public:
  TDateWriter(db::Query& slave, const TRepairStatements& statements,
              const TRepairOptions& options, TDateRepairResult& result)
      : slave_(slave),
        statements_(statements),
        options_(options),
        insertHead_(statements.insertHead()),
        pipeline_(slave.connection()),
        result_(result) {}
  TDateWriter(const TDateWriter&) = delete;
  TDateWriter& operator=(const TDateWriter&) = delete;
  ~TDateWriter() { abandon(); }

  // Plans what brings the slave to a master row (mapped onto the slave's
  // columns): nothing when the row its tvr_guid finds already holds the same
  // values.
  void writeMasterRow(const db::Value& guid, TRowValues row) {
    const std::string key = guid.value_or(std::string());
    if (!rewritten_.contains(key) && slave_.locate("tvr_guid", key) &&
        statements_.sameAsCurrent(slave_, row))
      return;
    TPlan plan{key, !guid, std::move(row), std::nullopt, false, false, false};
    std::string sql = apply(plan);
    if (!sql.empty()) add(std::move(plan), std::move(sql));
  }

  // Plans the deletion of the slave result's current row.
  void deleteSlaveRow(const db::Field& guid) {
    TRowValues row = statements_.slaveRow(slave_);
    std::string sql = statements_.remove(row);
    add(TPlan{guid.asString(), guid.isNull(), {}, std::move(row), true, false, false},
        std::move(sql));
  }

  bool due() const { return plans_.size() >= kSlicePlans || bytes_ >= kSliceBytes; }

  // Sends what is planned. A write the slave refuses (its transaction still
  // open) or that finds no row is counted and taken out of the plan, and the
  // rest goes on; any other failure is raised, after what ran before it has
  // been counted. A folded insert that is refused has rolled back only
  // itself: its rows go again one statement each, so that the row at fault
  // is found and the others are written.
  void flush() {
    if (plans_.empty()) return;
    db::Connection& connection = slave_.connection();
    if (!began_) {
      if (options_.dryRun) {
        options_.dryRun->push_back("BEGIN");
      } else {
        if (!connection.multiStatements()) connection.setMultiStatements(true);
        connection.begin();
      }
      began_ = true;
    }
    std::vector<std::string> statements;
    std::vector<std::size_t> firstPlan;
    for (;;) {
      fold(statements, firstPlan);
      if (options_.dryRun) {
        for (std::string& sql : statements) options_.dryRun->push_back(std::move(sql));
        confirm(0, plans_.size(), 1);
        break;
      }
      const db::PipelineResult result = pipeline_.run(statements);
      for (std::size_t s = 0; s < result.affected.size(); ++s)
        confirm(firstPlan[s], firstPlan[s + 1], result.affected[s]);
      if (!result.error) break;
      const std::size_t k = firstPlan[result.stoppedAt];
      const std::size_t end = firstPlan[result.stoppedAt + 1];
      const db::DbError& error = *result.error;
      // A deletion that fails ends the repair, as does anything that cost
      // the transaction (a lost connection, a deadlock).
      if (error.connectionLost() || plans_[k].isDelete ||
          (options_.transactional && !connection.inTransaction()))
        throw error;
      if (end - k > 1) {
        for (std::size_t i = k; i < end; ++i) plans_[i].alone = true;
        erasePlans(k);
        continue;
      }
      refused(error.what());
      dropRefused(k);
    }
    sql_.clear();
    plans_.clear();
    bytes_ = 0;
  }

  // Flushes and commits; the date's writes are on the slave afterwards.
  void commit() {
    flush();
    if (!began_) return;
    if (options_.dryRun) options_.dryRun->push_back("COMMIT");
    else slave_.connection().commit();
    began_ = false;
  }

  // Rolls back whatever was sent. Never fails: on a lost connection the
  // server has already rolled back.
  void abandon() noexcept {
    if (!began_ || options_.dryRun) return;
    began_ = false;
    try {
      slave_.connection().rollback();
    } catch (...) {
    }
  }

 private:
  struct TPlan {
    std::string key;                  // the row's tvr_guid as text
    bool guidIsNull;                  // the row's tvr_guid is NULL
    TRowValues master;                // mapped onto the slave's columns
    std::optional<TRowValues> before; // the slave row the key found, if any
    bool isDelete;                    // a deletion of `before`
    bool isInsert;                    // its statement is an insert's value list
    bool alone;                       // never folded with other inserts
  };

  // The statements for the plan, consecutive inserts folded together on a
  // transactional table; statement s carries plans firstPlan[s] up to
  // firstPlan[s + 1]. An insert whose tvr_guid is already in the fold starts
  // a new one, so that rows of one identity reach the slave one statement
  // after another.
  void fold(std::vector<std::string>& statements, std::vector<std::size_t>& firstPlan) const {
    statements.clear();
    firstPlan.clear();
    std::unordered_set<std::string_view> keys;
    const std::size_t n = plans_.size();
    for (std::size_t i = 0; i < n;) {
      firstPlan.push_back(i);
      if (!plans_[i].isInsert) {
        statements.push_back(sql_[i++]);
        continue;
      }
      std::string sql = insertHead_ + sql_[i];
      keys.clear();
      if (!plans_[i].guidIsNull) keys.insert(plans_[i].key);
      std::size_t rows = 1;
      const bool alone = plans_[i++].alone || !options_.transactional;
      for (; !alone && i < n; ++i, ++rows) {
        const TPlan& next = plans_[i];
        if (!next.isInsert || next.alone || rows >= kFoldRows ||
            sql.size() + sql_[i].size() + 2 > kFoldBytes)
          break;
        if (!next.guidIsNull && !keys.insert(next.key).second) break;
        sql += ", ";
        sql += sql_[i];
      }
      statements.push_back(std::move(sql));
    }
    firstPlan.push_back(n);
  }

  // The slave row `key` finds now, after the writes planned so far.
  std::optional<TRowValues> current(const std::string& key) {
    if (const auto found = rewritten_.find(key); found != rewritten_.end()) return found->second;
    if (slave_.locate("tvr_guid", key)) return statements_.slaveRow(slave_);
    return std::nullopt;
  }

  // The statement for a write plan (empty when nothing differs; an insert's
  // value list only), recording the slave row as the statement leaves it.
  std::string apply(TPlan& plan) {
    plan.before = current(plan.key);
    std::string sql;
    std::optional<TRowValues> after;
    if (plan.before) {
      if (statements_.same(*plan.before, plan.master)) return {};
      after = *plan.before;
      sql = statements_.update(*after, plan.master);
      plan.isInsert = false;
    } else {
      sql = statements_.insertValues(plan.master);
      plan.isInsert = true;
      after = plan.master;
    }
    // A row whose tvr_guid became NULL is found by no later lookup.
    rewritten_[plan.key] = plan.guidIsNull ? std::nullopt : std::move(after);
    return sql;
  }

  void add(TPlan plan, std::string sql) {
    bytes_ += sql.size();
    plans_.push_back(std::move(plan));
    sql_.push_back(std::move(sql));
  }

  // Counts the plans from `from` to `to`, carried by one statement that ran
  // and found `found` rows. An UPDATE or DELETE that found none wrote nothing.
  void confirm(std::size_t from, std::size_t to, std::uint64_t found) {
    if (to - from == 1 && !plans_[from].isInsert && found == 0) {
      refused(notFound(plans_[from].key));
      return;
    }
    for (std::size_t i = from; i < to; ++i) ++(plans_[i].isDelete ? result_.deleted : result_.written);
  }

  void refused(const std::string& message) {
    if (result_.notWritten++ == 0) result_.firstError = message;
  }

  // Takes the first `count` plans out: they ran (and were counted).
  void erasePlans(std::size_t count) {
    plans_.erase(plans_.begin(), plans_.begin() + static_cast<std::ptrdiff_t>(count));
    sql_.erase(sql_.begin(), sql_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  // Takes the refused statement k and everything before it out of the plan.
  // The server left the refused row as it was, so later writes of the same
  // tvr_guid are planned again from the row as it stood before k.
  void dropRefused(std::size_t k) {
    const std::string key = plans_[k].key;
    rewritten_[key] = plans_[k].before;
    std::vector<TPlan> plans;
    std::vector<std::string> sql;
    for (std::size_t i = k + 1; i < plans_.size(); ++i) {
      if (!plans_[i].isDelete && plans_[i].key == key) {
        std::string again = apply(plans_[i]);
        if (again.empty()) continue;
        sql_[i] = std::move(again);
      }
      plans.push_back(std::move(plans_[i]));
      sql.push_back(std::move(sql_[i]));
    }
    plans_ = std::move(plans);
    sql_ = std::move(sql);
  }

  db::Query& slave_;
  const TRepairStatements& statements_;
  const TRepairOptions& options_;
  std::string insertHead_;
  db::StatementPipeline pipeline_;
  std::unordered_map<std::string, std::optional<TRowValues>> rewritten_;
  std::vector<TPlan> plans_;
  std::vector<std::string> sql_;  // one statement (or an insert's value list) per plan
  std::size_t bytes_ = 0;
  bool began_ = false;
  TDateRepairResult& result_;
};

// The row read of the date on one side, as the options limit it.
std::string selectRows(const db::Connection& connection, std::string_view table,
                       std::string_view date, const TRepairOptions& options) {
  if (options.onlyBuckets.empty()) return statements::SelectDateRows(connection, table, date);
  return statements::SelectBucketRows(connection, table, date, options.buckets,
                                      options.onlyBuckets);
}

}  // namespace

void RepairDate(db::Query& master, db::Query& slave, std::string_view table,
                std::string_view date, const TRepairOptions& options, TDateRepairResult& result) {
  master.close();
  master.setFetchAll(false);
  master.setSql(selectRows(master.connection(), table, date, options));
  master.open();
  const int masterGuid = master.eof() ? -1 : master.fieldByName("tvr_guid").index();
  std::vector<std::string> masterColumns;
  for (int i = 0; i < master.fieldCount(); ++i) masterColumns.push_back(master.field(i).name());

  // From here the master's rows come in on the feed's thread while this one
  // reads the slave's and writes.
  std::optional<TRowFeed> feed(std::in_place, master);
  slave.close();
  slave.setSql(selectRows(slave.connection(), table, date, options));
  slave.open();

  TRepairStatements statements(masterColumns, slave, table);
  statements.learnSlaveRows(slave);
  TDateWriter writer(slave, statements, options, result);
  // The master's rows go by only once, so their identities are kept for the
  // pass over the slave's rows below.
  std::unordered_set<std::string> masterGuids;
  std::vector<TRowValues> rows;
  while (feed->next(rows)) {
    for (const TRowValues& row : rows) {
      const db::Value& guid = row[static_cast<std::size_t>(masterGuid)];
      writer.writeMasterRow(guid, statements.masterRow(row));
      masterGuids.insert(guid.value_or(std::string()));
      if (writer.due()) writer.flush();
    }
  }
  feed.reset();

  slave.first();
  if (!slave.eof()) {
    const db::Field& slaveGuid = slave.fieldByName("tvr_guid");
    for (; !slave.eof(); slave.next())
      if (!masterGuids.contains(slaveGuid.asString())) writer.deleteSlaveRow(slaveGuid);
  }

  writer.commit();
  master.close();
  slave.close();
}

}  // namespace tevra::tablesync
