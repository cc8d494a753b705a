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
#include "StatementPipeline.h"
#include "SyncProgress.h"
#include "SyncStatements.h"

namespace tevra::tablesync {
namespace {

// Statements are sent whenever this many bytes are waiting, so that a large
// date never holds all of its statements at once. The pipeline cuts them into
// requests as the slave's packet size allows.
constexpr std::size_t kSliceBytes = std::size_t{8} << 20;

// Consecutive inserts of missing rows travel as one INSERT of many value lists,
// of at most this many rows and bytes: well under any packet size a slave is
// likely to run with, and small enough that a refused one costs little to
// send again row by row.
constexpr std::size_t kFoldRows = 500;
constexpr std::size_t kFoldBytes = std::size_t{512} << 10;

// The writes of one date on the slave, all in one transaction.
//
// The slave's rows of the date (read whole) are the starting point; every
// planned write is remembered in `rewritten_` so that a later master row with
// the same tvr_guid sees the slave row as the earlier one left it, just as
// an edit of the slave result would. Nothing reaches the server before
// flush(); nothing stays there before commit().
class TDateWriter {
 public:
  TDateWriter(db::Query& master, db::Query& slave, std::string_view table)
      : slave_(slave),
        statements_(master, slave, table),
        insertHead_(statements_.insertHead()),
        pipeline_(slave.connection()) {}
  TDateWriter(const TDateWriter&) = delete;
  TDateWriter& operator=(const TDateWriter&) = delete;
  ~TDateWriter() { abandon(); }

  // Plans what brings the slave to the master's current row: nothing when the
  // row its tvr_guid finds already holds the same values.
  void writeMasterRow(db::Query& master, const db::Field& guid) {
    const std::string key = guid.asString();
    TRowValues row = statements_.masterRow(master);
    if (!rewritten_.contains(key) && slave_.locate("tvr_guid", key) &&
        statements_.sameAsCurrent(slave_, row))
      return;
    TPlan plan{key, guid.isNull(), std::move(row), std::nullopt, false, false, false};
    std::string sql = apply(plan);
    if (!sql.empty()) add(std::move(plan), std::move(sql));
  }

  // Plans the deletion of the slave result's current row.
  void deleteSlaveRow() {
    TRowValues row = statements_.slaveRow(slave_);
    std::string sql = statements_.remove(row);
    add(TPlan{{}, false, {}, std::move(row), true, false, false}, std::move(sql));
  }

  // Sends what is planned. A write the slave refuses (its transaction still
  // open) is counted and taken out of the plan, and the rest goes on; any
  // other failure is raised. A folded insert that is refused has rolled back
  // only itself: its rows go again one statement each, so that the row at
  // fault is found and the others are written.
  void flush() {
    if (plans_.empty()) return;
    db::Connection& connection = slave_.connection();
    if (!began_) {
      if (!connection.multiStatements()) connection.setMultiStatements(true);
      connection.begin();
      began_ = true;
    }
    std::vector<std::string> statements;
    std::vector<std::size_t> firstPlan;
    for (;;) {
      fold(statements, firstPlan);
      const db::PipelineResult result = pipeline_.run(statements);
      if (!result.error) break;
      const std::size_t k = firstPlan[result.stoppedAt];
      const std::size_t end = firstPlan[result.stoppedAt + 1];
      const db::DbError& error = *result.error;
      // A deletion that fails ends the repair, as does anything that cost
      // the transaction (a lost connection, a deadlock).
      if (error.connectionLost() || plans_[k].isDelete || !connection.inTransaction()) throw error;
      countSent(0, k);
      if (end - k > 1) {
        for (std::size_t i = k; i < end; ++i) plans_[i].alone = true;
        plans_.erase(plans_.begin(), plans_.begin() + static_cast<std::ptrdiff_t>(k));
        sql_.erase(sql_.begin(), sql_.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      if (result_.notWritten++ == 0) result_.firstError = error.what();
      dropRefused(k);
    }
    countSent(0, plans_.size());
    sql_.clear();
    plans_.clear();
    bytes_ = 0;
  }

  std::size_t waitingBytes() const { return bytes_; }

  // Flushes and commits; the date's writes are on the slave afterwards.
  TDateRepairResult commit() {
    flush();
    if (began_) {
      slave_.connection().commit();
      began_ = false;
    }
    return result_;
  }

  // Rolls back whatever was sent. Never fails: on a lost connection the
  // server has already rolled back.
  void abandon() noexcept {
    if (!began_) return;
    began_ = false;
    try {
      slave_.connection().rollback();
    } catch (...) {
    }
  }

 private:
  struct TPlan {
    std::string key;                  // the master row's tvr_guid as text
    bool guidIsNull;                  // the master row's tvr_guid is NULL
    TRowValues master;                // mapped onto the slave's columns
    std::optional<TRowValues> before; // the slave row the key found, if any
    bool isDelete;                    // a deletion of `before`
    bool isInsert;                    // its statement is an insert's value list
    bool alone;                       // never folded with other inserts
  };

  // The statements for the plan, consecutive inserts folded together;
  // statement s carries plans firstPlan[s] up to firstPlan[s + 1].
  // An insert whose tvr_guid is already in the fold starts a new one, so
  // that rows of one identity reach the slave one statement after another.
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
      for (const bool alone = plans_[i++].alone; !alone && i < n; ++i, ++rows) {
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

  void countSent(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      ++(plans_[i].isDelete ? result_.deleted : result_.written);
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
  TRepairStatements statements_;
  std::string insertHead_;
  db::StatementPipeline pipeline_;
  std::unordered_map<std::string, std::optional<TRowValues>> rewritten_;
  std::vector<TPlan> plans_;
  std::vector<std::string> sql_;  // one statement (or an insert's value list) per plan
  std::size_t bytes_ = 0;
  bool began_ = false;
  TDateRepairResult result_;
};

}  // namespace

TDateRepairResult RepairDate(db::Query& master, db::Query& slave, std::string_view table,
                             std::string_view date, TSyncProgress* progress) {
  master.close();
  master.setFetchAll(false);
  master.setSql(statements::SelectDateRows(master.connection(), table, date));
  master.open();

  slave.close();
  slave.setSql(statements::SelectDateRows(slave.connection(), table, date));
  slave.open();

  TDateWriter writer(master, slave, table);
  // The master's rows go by only once, so their identities are kept for the
  // pass over the slave's rows below.
  std::unordered_set<std::string> masterGuids;
  if (!master.eof()) {
    const db::Field& masterGuid = master.fieldByName("tvr_guid");
    while (!master.eof()) {
      writer.writeMasterRow(master, masterGuid);
      masterGuids.insert(masterGuid.asString());
      if (writer.waitingBytes() >= kSliceBytes) writer.flush();
      master.next();
    }
  }

  slave.first();
  if (!slave.eof()) {
    const db::Field& slaveGuid = slave.fieldByName("tvr_guid");
    for (; !slave.eof(); slave.next())
      if (!masterGuids.contains(slaveGuid.asString())) writer.deleteSlaveRow();
  }

  const TDateRepairResult result = writer.commit();
  if (progress) {
    progress->rowsWritten += result.written;
    progress->rowsDeleted += result.deleted;
    progress->rowsNotWritten += result.notWritten;
  }
  master.close();
  slave.close();
  return result;
}

}  // namespace tevra::tablesync
