/*
 * Maps the slave result's columns onto the master's by name, picks the columns that address a
 * slave row, then turns row values into UPDATE, INSERT and DELETE texts. The constructor does the
 * mapping once. learnSlaveRows must run over the date's slave rows before any keyCondition, since
 * the tvr_guid shortcut depends on the shared set it fills. slaveRow and masterRow give rows in
 * slave column order, which update, remove and the insert builders index by that order.
 */
#include "RepairStatements.h"

#include <algorithm>
#include <cctype>

#include "Connection.h"
#include "DbError.h"

namespace tevra::tablesync {

namespace {

// The lengths are checked first, so std::equal never reads past b. Each char is cast to unsigned
// char before tolower, so "VstDate" matches "vstdate".
bool sameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Text that every character set the slave may use writes with the same bytes.
bool plainAscii(const std::string& text) {
  // Only bytes 0x20 to 0x7e pass, so tabs, control bytes and any byte of 0x80 or more fail. Empty
  // text passes.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

TRepairStatements::TRepairStatements(const std::vector<std::string>& masterColumns,
                                     db::Query& slave, std::string_view table)
    : connection_(slave.connection()), table_(db::quoteIdentifier(table)) {
  const int count = slave.fieldCount();
  for (int i = 0; i < count; ++i) {
    const db::Field& field = slave.field(i);
    columns_.push_back(db::quoteIdentifier(field.columnName()));
    approximate_.push_back(field.isApproximateNumber());
    // The first master column of the same name, as Query::findField finds it.
    int source = -1;
    // A field without a column name never gets a master column, so it is never written.
    if (!field.columnName().empty())
      for (std::size_t m = 0; m < masterColumns.size() && source < 0; ++m)
        if (sameName(masterColumns[m], field.name())) source = static_cast<int>(m);
    masterColumn_.push_back(source);
    if (source >= 0) written_.push_back(i);
    // Any single primary-key column switches the whole key to primary-key columns.
    if (field.isPrimaryKey() && !field.columnName().empty()) primaryKey_ = true;
    if (!field.columnName().empty() && sameName(field.columnName(), "tvr_guid")) guid_ = i;
    if (!field.columnName().empty() && sameName(field.columnName(), "vstdate")) date_ = i;
  }
  // This is a second pass because primaryKey_ is only known after every column is seen. A key
  // column at index 3 would already have been judged at indexes 0 to 2.
  for (int i = 0; i < count; ++i) {
    const db::Field& field = slave.field(i);
    if (!field.columnName().empty() && (!primaryKey_ || field.isPrimaryKey())) key_.push_back(i);
  }
  // This happens only when no slave column has a column name.
  if (key_.empty()) throw db::DbError("The slave's " + std::string(table) + " has no column to find a row by");
}

void TRepairStatements::learnSlaveRows(db::Query& slave) {
  // The set is cleared first so that a previous result's guids do not carry over. It stays empty
  // without a tvr_guid column.
  sharedGuids_.clear();
  if (guid_ < 0) return;
  std::unordered_set<std::string> seen;
  // A guid seen a second time lands in sharedGuids_, and NULL guids are skipped. For G-1, G-2, G-1
  // the set is {G-1}.
  for (slave.first(); !slave.eof(); slave.next())
    if (const db::Value& guid = slave.field(guid_).value(); guid && !seen.insert(*guid).second)
      sharedGuids_.insert(*guid);
  slave.first();
}

TRowValues TRepairStatements::slaveRow(db::Query& query) const {
  TRowValues row;
  row.reserve(columns_.size());
  // The query's fields must be in the same order as the one the constructor saw.
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) row.push_back(query.field(i).value());
  return row;
}

TRowValues TRepairStatements::masterRow(const TRowValues& masterColumns) const {
  // Unwritten columns keep a default db::Value. With slave columns a, b, c mapped to master 2, -1,
  // 0 the row is {m[2], NULL, m[0]}.
  TRowValues row(columns_.size());
  for (int i : written_)
    row[static_cast<std::size_t>(i)] =
        masterColumns[static_cast<std::size_t>(masterColumn_[static_cast<std::size_t>(i)])];
  return row;
}

bool TRepairStatements::same(const TRowValues& slave, const TRowValues& master) const {
  // Unwritten columns are ignored, so a row may match while differing in them.
  for (int i : written_)
    if (slave[static_cast<std::size_t>(i)] != master[static_cast<std::size_t>(i)]) return false;
  return true;
}

// This reads the query's fields directly instead of building a TRowValues first.
bool TRepairStatements::sameAsCurrent(db::Query& slave, const TRowValues& master) const {
  for (int i : written_)
    if (slave.field(i).value() != master[static_cast<std::size_t>(i)]) return false;
  return true;
}

std::string TRepairStatements::literal(const db::Value& value) const {
  // NULL is written bare. Anything else is escaped by the slave connection and put in quotes.
  return value ? "'" + connection_.escape(*value) + "'" : std::string("NULL");
}

std::string TRepairStatements::equals(int column, const db::Value& value) const {
  const auto c = static_cast<std::size_t>(column);
  // "= NULL" matches nothing in SQL, so NULL is tested with IS NULL.
  if (!value) return columns_[c] + " IS NULL";
  // The server's text of a FLOAT or DOUBLE is rounded ("1.1" for 1.10000002):
  // the column meets it only as that same text.
  if (approximate_[c]) return "CAST(" + columns_[c] + " AS CHAR) = " + literal(value);
  return columns_[c] + " = " + literal(value);
}

std::string TRepairStatements::keyCondition(const TRowValues& row) const {
  if (!primaryKey_ && guid_ >= 0 && date_ >= 0) {
    const db::Value& guid = row[static_cast<std::size_t>(guid_)];
    const db::Value& date = row[static_cast<std::size_t>(date_)];
    // The column's collation may let 'g-1' or 'G-1 ' find 'G-1'; the binary
    // comparison keeps to the very value, the plain one lets the index serve.
    if (guid && date && plainAscii(*guid) && !sharedGuids_.contains(*guid))
      return equals(guid_, guid) + " AND " + columns_[static_cast<std::size_t>(guid_)] +
             " = BINARY " + literal(guid) + " AND " + equals(date_, date);
  }
  // Key columns are joined with AND, so key a = NULL, b = 'x' gives "a IS NULL AND b = 'x'" with
  // quoted names.
  std::string where;
  for (int i : key_) {
    if (!where.empty()) where += " AND ";
    where += equals(i, row[static_cast<std::size_t>(i)]);
  }
  return where;
}

std::string TRepairStatements::update(TRowValues& slave, const TRowValues& master) const {
  std::string set;
  for (int i : written_) {
    const auto c = static_cast<std::size_t>(i);
    // Only differing columns enter SET. The precondition !same keeps SET from being empty.
    if (slave[c] == master[c]) continue;
    if (!set.empty()) set += ", ";
    set += columns_[c] + " = " + literal(master[c]);
  }
  // The WHERE is built from the slave's old values, so the next line must come after it.
  std::string sql = "UPDATE " + table_ + " SET " + set + " WHERE " + keyCondition(slave) + " LIMIT 1";
  // The row now holds what was written, so a later statement on it finds the row by its new
  // values.
  for (int i : written_) slave[static_cast<std::size_t>(i)] = master[static_cast<std::size_t>(i)];
  return sql;
}

std::string TRepairStatements::insert(const TRowValues& master) const {
  return insertHead() + insertValues(master);
}

std::string TRepairStatements::insertHead() const {
  std::string columns;
  // The order follows written_, like insertValues, so names and values line up.
  for (int i : written_) {
    if (!columns.empty()) columns += ", ";
    columns += columns_[static_cast<std::size_t>(i)];
  }
  return "INSERT INTO " + table_ + " (" + columns + ") VALUES ";
}

std::string TRepairStatements::insertValues(const TRowValues& master) const {
  std::string values = "(";
  for (int i : written_) {
    // A size above 1 means something already follows the "(".
    if (values.size() > 1) values += ", ";
    values += literal(master[static_cast<std::size_t>(i)]);
  }
  return values + ")";
}

std::string TRepairStatements::remove(const TRowValues& slave) const {
  // LIMIT 1 stops an all-column key from deleting every identical row at once.
  return "DELETE FROM " + table_ + " WHERE " + keyCondition(slave) + " LIMIT 1";
}

}  // namespace tevra::tablesync
