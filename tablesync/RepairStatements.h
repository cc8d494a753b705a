#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Query.h"

namespace tevra::tablesync {

// One row of a result, column by column, in the slave result's column order.
using TRowValues = std::vector<db::Value>;

// The statements that bring one slave row in line with one master row, built
// from the two results' column metadata (the repair's "select *" of one date
// on either side).
//
// A slave column takes the master column of the same name (letter case aside);
// slave columns without a namesake, and computed ones, are never written.
//
// UPDATE and DELETE address one slave row so that the values as read find it
// again: by the slave table's primary key as read; in a table without one,
// by tvr_guid (compared byte for byte) and vstdate where that tvr_guid is
// plain ASCII text that no other slave row of the date holds (see
// learnSlaveRows), else by every column. A FLOAT or DOUBLE column in the
// condition is compared as the text the server sends for it, which is
// rounded, so that the stored value meets it.
//
// Every value is escaped with the slave connection's rules and every
// identifier quoted. Holds no reference to either query after construction.
class TRepairStatements {
 public:
  // `masterColumns`: the master result's column names in its column order.
  // REQUIRES: `slave` is open on its result (rows or not).
  TRepairStatements(const std::vector<std::string>& masterColumns, db::Query& slave,
                    std::string_view table);

  // Notes which tvr_guid values identify one row among `slave`'s rows (the
  // date's rows on the slave, or all of a tvr_guid's rows of the date); leaves
  // the result on its first row.
  void learnSlaveRows(db::Query& slave);

  // The current row of `query` (the slave result) in slave column order.
  TRowValues slaveRow(db::Query& query) const;
  // A master row (its values in the master result's column order) mapped
  // onto the slave's columns; columns the master lacks are NULL.
  TRowValues masterRow(const TRowValues& masterColumns) const;

  // True when every written column of `slave` holds the master's value
  // (compared as the servers sent them; NULL equals only NULL).
  bool same(const TRowValues& slave, const TRowValues& master) const;
  // Does `slave`, the current row of the slave result, hold the master row?
  bool sameAsCurrent(db::Query& slave, const TRowValues& master) const;

  // "UPDATE ... SET <the columns that differ> WHERE <key of slave> LIMIT 1";
  // `slave` becomes the row as written.
  // REQUIRES: !same(slave, master).
  std::string update(TRowValues& slave, const TRowValues& master) const;
  // "INSERT INTO ... (<written columns>) VALUES (...)": insertHead() followed
  // by insertValues(master). Inserts share their head, so consecutive ones
  // can be folded into one statement of many value lists.
  std::string insert(const TRowValues& master) const;
  // "INSERT INTO ... (<written columns>) VALUES ".
  std::string insertHead() const;
  // "(<the master's values of the written columns>)".
  std::string insertValues(const TRowValues& master) const;
  // "DELETE FROM ... WHERE <key of slave> LIMIT 1".
  std::string remove(const TRowValues& slave) const;

 private:
  std::string keyCondition(const TRowValues& row) const;
  std::string equals(int column, const db::Value& value) const;
  std::string literal(const db::Value& value) const;

  const db::Connection& connection_;
  std::string table_;                  // quoted
  std::vector<std::string> columns_;   // quoted, per slave column
  std::vector<bool> approximate_;      // per slave column: FLOAT or DOUBLE
  std::vector<int> masterColumn_;      // per slave column: the master's, or -1
  std::vector<int> written_;           // slave columns written
  std::vector<int> key_;               // slave columns that address a row
  bool primaryKey_ = false;            // key_ is the slave's primary key
  int guid_ = -1;                      // the slave's tvr_guid column, or -1
  int date_ = -1;                      // the slave's vstdate column, or -1
  std::unordered_set<std::string> sharedGuids_;  // held by more than one slave row
};

}  // namespace tevra::tablesync
