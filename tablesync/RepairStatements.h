#pragma once

#include <optional>
#include <string>
#include <string_view>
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
// slave columns without a namesake, and computed ones, are never written. Rows
// are addressed by the slave table's primary key as read, or by every column
// when the table has none. Every value is escaped with the slave connection's
// rules and every identifier quoted.
//
// Holds no reference to either query after construction.
class TRepairStatements {
 public:
  // REQUIRES: both queries are open on their results (rows or not).
  TRepairStatements(db::Query& master, db::Query& slave, std::string_view table);

  // The current row of `query` (the slave result) in slave column order.
  TRowValues slaveRow(db::Query& query) const;
  // The current row of `query` (the master result) mapped onto the slave's
  // columns; columns the master lacks are NULL.
  TRowValues masterRow(db::Query& query) const;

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
  std::string literal(const db::Value& value) const;

  const db::Connection& connection_;
  std::string table_;                  // quoted
  std::vector<std::string> columns_;   // quoted, per slave column
  std::vector<int> masterColumn_;      // per slave column: the master's, or -1
  std::vector<int> written_;           // slave columns written
  std::vector<int> key_;               // slave columns that address a row
};

}  // namespace tevra::tablesync
