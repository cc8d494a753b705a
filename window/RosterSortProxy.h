#pragma once

#include <QSortFilterProxyModel>

namespace tevra::app {

// The grid's order over TRosterGridModel: sorts on the raw values (RawRole),
// so ids sort as numbers and times as times, and keeps the sort in force while
// workers publish into their rows. The "No." column shows each line's position
// in this order, counting from 1.
//
// Thread-safety: user-interface thread only.
class TRosterSortProxy : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit TRosterSortProxy(QObject* parent = nullptr);

  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

}  // namespace tevra::app
