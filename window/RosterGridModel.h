#pragma once

#include <QAbstractProxyModel>
#include <QLocale>

#include "SlaveRoster.h"

namespace tevra::app {

// The grid's view of the slave roster: the nine grid columns in their order,
// with their headers and display texts, over the roster's own columns.
//
//   DisplayRole  the text the grid shows: Thai texts converted from
//                Windows-874, ids in the " ,0;- ,0" picture, date-times in
//                the locale's presentation, empty text for a value not set;
//   RawRole      the roster's raw value (QByteArray, int, QDateTime, or an
//                invalid QVariant), for sorting.
//
// "No." is the line's position, which only the view's order knows; here it is
// the roster position, and TRosterSortProxy replaces it by the displayed one.
// Rows cannot be edited. Thread-safety: user-interface thread only, like the
// roster.
class TRosterGridModel : public QAbstractProxyModel {
  Q_OBJECT

 public:
  enum Column {
    No,
    SlaveHost,
    Database,
    LastRun,
    Status,
    MaxReplicationID,
    LastReplicationID,
    SyncTime,
    LastSql,
    ColumnCount
  };
  static constexpr int RawRole = TSlaveRoster::RawRole;

  explicit TRosterGridModel(QObject* parent = nullptr);

  // The roster shown; owned by the caller and outliving this model.
  void setRoster(TSlaveRoster* roster);
  // Numbers and date-times follow this locale (the system's by default).
  void setLocale(const QLocale& locale);

  // The designed width of a column in pixels at 96 dpi; 0 for the grid's
  // default width.
  static int designedWidth(int column);
  // The roster column behind a grid column, or -1 ("No.").
  static int rosterColumn(int column);

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
  QModelIndex mapFromSource(const QModelIndex& sourceIndex) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 private:
  void setSourceModel(QAbstractItemModel* model) override;
  void forwardDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                          const QList<int>& roles);

  TSlaveRoster* roster_ = nullptr;
  QLocale locale_;
};

}  // namespace tevra::app
