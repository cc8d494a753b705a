#include "RosterSortProxy.h"

#include "RosterGridModel.h"

namespace tevra::app {

TRosterSortProxy::TRosterSortProxy(QObject* parent) : QSortFilterProxyModel(parent) {
  setSortRole(TRosterGridModel::RawRole);
  setDynamicSortFilter(true);
}

QVariant TRosterSortProxy::data(const QModelIndex& index, int role) const {
  if (index.isValid() && index.column() == TRosterGridModel::No && role == Qt::DisplayRole)
    return QString::number(index.row() + 1);
  return QSortFilterProxyModel::data(index, role);
}

bool TRosterSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const QVariant a = left.data(sortRole());
  const QVariant b = right.data(sortRole());
  // Texts are 8-bit Windows-874 bytes, whose order is the code page's (Thai
  // letters sit in code-point order there); the default comparison would read
  // them as UTF-8 first.
  if (a.typeId() == QMetaType::QByteArray && b.typeId() == QMetaType::QByteArray)
    return a.toByteArray() < b.toByteArray();
  return QSortFilterProxyModel::lessThan(left, right);
}

}  // namespace tevra::app
