#pragma once

#include <QAbstractTableModel>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DateTime.h"
#include "StatusSink.h"

namespace tevra::app {

// One slave of the roster. Texts are the 8-bit bytes the databases hold;
// values nobody has set yet are empty (nullopt).
struct TRosterRow {
  std::string slave;
  std::optional<std::int64_t> MaxReplicationID;
  std::optional<std::int64_t> LastReplicationID;
  std::string database;
  std::string user;
  std::string password;  // as stored in replicate_slave, never decoded
  std::optional<std::string> sql;
  std::optional<db::DateTime> LastRun;
  std::optional<std::string> SlaveStatus;
  std::optional<db::DateTime> SyncTime;
  // What the slave's worker counts and measures; unset until it publishes.
  // Not a column: the status file and the metrics endpoint show it.
  std::optional<status::TWorkerMetrics> metrics;
};

// What a worker publishes into its row.
using status::TStatusPublication;

// The slave roster: one row per slave, in load order, as a table model whose
// columns are the roster's columns. Models keep raw values: DisplayRole and
// RawRole give texts as QByteArray (8-bit, unconverted), ids as qint64, times as
// QDateTime, and an invalid QVariant for a value not set; views convert for
// display.
//
// A row is identified by (slave, database); uniqueness is not enforced.
// Texts longer than their column are cut on store (50 or 250 bytes).
//
// Thread-safety: user-interface thread only; workers reach it through THandOff.
class TSlaveRoster : public QAbstractTableModel, public status::TStatusSink {
  Q_OBJECT

 public:
  enum Column {
    Slave,
    MaxReplicationID,
    LastReplicationID,
    Database,
    User,
    Password,
    Sql,
    LastRun,
    SlaveStatus,
    SyncTime,
    ColumnCount
  };
  static constexpr int RawRole = Qt::UserRole + 1;
  static constexpr std::size_t kTextSize = 50;
  static constexpr std::size_t kLongTextSize = 250;

  explicit TSlaveRoster(QObject* parent = nullptr);

  // The roster's column name: "slave", "MaxReplicationID", ...
  static const char* columnName(int column);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  void clear();
  void append(TRosterRow row);
  const TRosterRow& row(int index) const { return rows_.at(static_cast<std::size_t>(index)); }
  const std::vector<TRosterRow>& rows() const { return rows_; }
  // A copy of every row, for walks that must not follow later changes.
  std::vector<TRosterRow> snapshot() const { return rows_; }

  // The first row with exactly this slave and database, or -1.
  int find(std::string_view slave, std::string_view database) const;

  // Writes a worker's publication into the first row of (slave, database),
  // with LastRun set to the current local time. Returns false, changing
  // nothing, when there is no such row.
  bool publish(std::string_view slave, std::string_view database,
               const TStatusPublication& publication) override;

  static std::string cut(std::string text, std::size_t size);

 signals:
  // Any change of the rows: a value, rows added or removed, a reset. For
  // readers of the whole roster (the status file, the metrics).
  void rowsChanged();

 private:
  std::vector<TRosterRow> rows_;
};

}  // namespace tevra::app
