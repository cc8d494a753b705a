#include "RepairStatements.h"

#include "Connection.h"
#include "DbError.h"

namespace tevra::tablesync {

TRepairStatements::TRepairStatements(db::Query& master, db::Query& slave,
                                     std::string_view table)
    : connection_(slave.connection()), table_(db::quoteIdentifier(table)) {
  const int count = slave.fieldCount();
  bool hasPrimaryKey = false;
  for (int i = 0; i < count; ++i) {
    const db::Field& field = slave.field(i);
    columns_.push_back(db::quoteIdentifier(field.columnName()));
    const db::Field* source = field.columnName().empty() ? nullptr : master.findField(field.name());
    masterColumn_.push_back(source ? source->index() : -1);
    if (source) written_.push_back(i);
    if (field.isPrimaryKey() && !field.columnName().empty()) hasPrimaryKey = true;
  }
  for (int i = 0; i < count; ++i) {
    const db::Field& field = slave.field(i);
    if (!field.columnName().empty() && (!hasPrimaryKey || field.isPrimaryKey())) key_.push_back(i);
  }
  if (key_.empty()) throw db::DbError("The slave's " + std::string(table) + " has no column to find a row by");
}

TRowValues TRepairStatements::slaveRow(db::Query& query) const {
  TRowValues row;
  row.reserve(columns_.size());
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) row.push_back(query.field(i).value());
  return row;
}

TRowValues TRepairStatements::masterRow(db::Query& query) const {
  TRowValues row(columns_.size());
  for (int i : written_) row[static_cast<std::size_t>(i)] = query.field(masterColumn_[static_cast<std::size_t>(i)]).value();
  return row;
}

bool TRepairStatements::same(const TRowValues& slave, const TRowValues& master) const {
  for (int i : written_)
    if (slave[static_cast<std::size_t>(i)] != master[static_cast<std::size_t>(i)]) return false;
  return true;
}

bool TRepairStatements::sameAsCurrent(db::Query& slave, const TRowValues& master) const {
  for (int i : written_)
    if (slave.field(i).value() != master[static_cast<std::size_t>(i)]) return false;
  return true;
}

std::string TRepairStatements::literal(const db::Value& value) const {
  return value ? "'" + connection_.escape(*value) + "'" : std::string("NULL");
}

std::string TRepairStatements::keyCondition(const TRowValues& row) const {
  std::string where;
  for (int i : key_) {
    if (!where.empty()) where += " AND ";
    const db::Value& v = row[static_cast<std::size_t>(i)];
    where += columns_[static_cast<std::size_t>(i)];
    where += v ? " = " + literal(v) : std::string(" IS NULL");
  }
  return where;
}

std::string TRepairStatements::update(TRowValues& slave, const TRowValues& master) const {
  std::string set;
  for (int i : written_) {
    const auto c = static_cast<std::size_t>(i);
    if (slave[c] == master[c]) continue;
    if (!set.empty()) set += ", ";
    set += columns_[c] + " = " + literal(master[c]);
  }
  std::string sql = "UPDATE " + table_ + " SET " + set + " WHERE " + keyCondition(slave) + " LIMIT 1";
  for (int i : written_) slave[static_cast<std::size_t>(i)] = master[static_cast<std::size_t>(i)];
  return sql;
}

std::string TRepairStatements::insert(const TRowValues& master) const {
  return insertHead() + insertValues(master);
}

std::string TRepairStatements::insertHead() const {
  std::string columns;
  for (int i : written_) {
    if (!columns.empty()) columns += ", ";
    columns += columns_[static_cast<std::size_t>(i)];
  }
  return "INSERT INTO " + table_ + " (" + columns + ") VALUES ";
}

std::string TRepairStatements::insertValues(const TRowValues& master) const {
  std::string values = "(";
  for (int i : written_) {
    if (values.size() > 1) values += ", ";
    values += literal(master[static_cast<std::size_t>(i)]);
  }
  return values + ")";
}

std::string TRepairStatements::remove(const TRowValues& slave) const {
  return "DELETE FROM " + table_ + " WHERE " + keyCondition(slave) + " LIMIT 1";
}

}  // namespace tevra::tablesync
