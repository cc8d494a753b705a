/*
 * Presents a vector of roster rows as a Qt table. data maps each column to a helper that turns the
 * row's value into a QVariant, or an invalid one when unset. append and publish cut texts to their
 * column sizes before storing them. The model's own change signals are all routed into
 * rowsChanged.
 */
#include "SlaveRoster.h"

#include <QDateTime>

namespace tevra::app {
namespace {

// QByteArray keeps the 8-bit bytes unconverted, with an explicit length so embedded NUL bytes
// survive.
QVariant text(const std::string& value) { return QByteArray(value.data(), static_cast<qsizetype>(value.size())); }

QVariant text(const std::optional<std::string>& value) {
  return value ? text(*value) : QVariant();
}

QVariant number(const std::optional<std::int64_t>& value) {
  return value ? QVariant(static_cast<qint64>(*value)) : QVariant();
}

QVariant time(const std::optional<db::DateTime>& value) {
  if (!value) return {};
  const db::DateTime& t = *value;
  // The QDateTime is built from the separate fields, with no time zone conversion.
  return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second, t.msec));
}

}  // namespace

TSlaveRoster::TSlaveRoster(QObject* parent) : QAbstractTableModel(parent) {
  // Routing all four change signals into one lets whole-roster readers follow a single signal.
  connect(this, &QAbstractItemModel::dataChanged, this, &TSlaveRoster::rowsChanged);
  connect(this, &QAbstractItemModel::rowsInserted, this, &TSlaveRoster::rowsChanged);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &TSlaveRoster::rowsChanged);
  connect(this, &QAbstractItemModel::modelReset, this, &TSlaveRoster::rowsChanged);
}

const char* TSlaveRoster::columnName(int column) {
  static const char* const names[ColumnCount] = {
      "slave", "MaxReplicationID", "LastReplicationID", "database", "user",
      "password", "sql", "LastRun", "SlaveStatus", "SyncTime"};
  // A column outside 0..ColumnCount-1 gets an empty name, so headerData returns an empty string
  // for it.
  return column >= 0 && column < ColumnCount ? names[column] : "";
}

int TSlaveRoster::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TSlaveRoster::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant TSlaveRoster::data(const QModelIndex& index, int role) const {
  // Any other role, such as EditRole or ToolTipRole, yields an invalid QVariant.
  if (!index.isValid() || index.row() >= rowCount() ||
      (role != Qt::DisplayRole && role != RawRole))
    return {};
  const TRosterRow& r = row(index.row());
  switch (index.column()) {
    case Slave: return text(r.slave);
    case MaxReplicationID: return number(r.MaxReplicationID);
    case LastReplicationID: return number(r.LastReplicationID);
    case Database: return text(r.database);
    case User: return text(r.user);
    case Password: return text(r.password);
    case Sql: return text(r.sql);
    case LastRun: return time(r.LastRun);
    case SlaveStatus: return text(r.SlaveStatus);
    case SyncTime: return time(r.SyncTime);
    default: return {};
  }
}

QVariant TSlaveRoster::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  return QString::fromLatin1(columnName(section));
}

void TSlaveRoster::clear() {
  // An empty roster skips the reset, so clearing it twice emits rowsChanged only once.
  if (rows_.empty()) return;
  beginResetModel();
  rows_.clear();
  endResetModel();
}

std::string TSlaveRoster::cut(std::string text, std::size_t size) {
  // Cuts by bytes: a 60-byte slave name keeps its first 50 bytes, and shorter texts pass through
  // unchanged.
  if (text.size() > size) text.resize(size);
  return text;
}

void TSlaveRoster::append(TRosterRow r) {
  r.slave = cut(std::move(r.slave), kTextSize);
  r.database = cut(std::move(r.database), kTextSize);
  r.user = cut(std::move(r.user), kTextSize);
  r.password = cut(std::move(r.password), kTextSize);
  if (r.sql) r.sql = cut(std::move(*r.sql), kLongTextSize);
  if (r.SlaveStatus) r.SlaveStatus = cut(std::move(*r.SlaveStatus), kLongTextSize);
  const int at = rowCount();
  // Rows are only ever added at the end, which keeps load order.
  beginInsertRows({}, at, at);
  rows_.push_back(std::move(r));
  endInsertRows();
}

int TSlaveRoster::find(std::string_view slave, std::string_view database) const {
  // A linear search returning the first match, so a duplicate (slave, database) row further on
  // never receives publications.
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].slave == slave && rows_[i].database == database) return static_cast<int>(i);
  return -1;
}

bool TSlaveRoster::publish(std::string_view slave, std::string_view database,
                           const TStatusPublication& p) {
  const int at = find(slave, database);
  if (at < 0) return false;
  TRosterRow& r = rows_[static_cast<std::size_t>(at)];
  r.MaxReplicationID = p.MaxReplicationID;
  r.LastReplicationID = p.LastReplicationID;
  // sql and SlaveStatus are set from the publication on every call, while slave, database, user
  // and password stay as loaded.
  r.sql = cut(p.sql, kLongTextSize);
  r.LastRun = db::DateTime::now();
  r.SlaveStatus = cut(p.SlaveStatus, kLongTextSize);
  r.SyncTime = p.SyncTime;
  r.metrics = p.metrics;
  // One signal spans the whole row, from column 0 to ColumnCount-1, and through the constructor's
  // connections it also emits rowsChanged.
  emit dataChanged(index(at, 0), index(at, ColumnCount - 1));
  return true;
}

}  // namespace tevra::app
