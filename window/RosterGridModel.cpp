/*
 * Presents the roster as the grid's nine columns through one fixed table that gives each grid
 * column its header, its roster column and its designed width. Index mapping, display texts and
 * forwarded change signals all go through that table. setRoster relays the roster's row signals
 * one to one, and cell changes are translated from roster columns to grid columns. The display
 * role formats raw roster values by column, while the raw role passes them on unchanged for
 * sorting.
 */
#include "RosterGridModel.h"

#include <algorithm>

#include "DisplayFormat.h"

namespace tevra::app {
namespace {

using Roster = TSlaveRoster;

// A width of 0 means the grid's default width, and a roster column of -1 means the column reads
// none.
struct GridColumn {
  const char* header;
  int rosterColumn;
  int width;
};

// Header, roster column and designed width of each grid column, in grid order.
// The two id columns are headed by the roster's own column names.
constexpr GridColumn kColumns[TRosterGridModel::ColumnCount] = {
    {"No.", -1, 41},
    {"Slave Host", Roster::Slave, 97},
    {"Database", Roster::Database, 81},
    {"Last Run", Roster::LastRun, 135},
    {"Status", Roster::SlaveStatus, 144},
    {"MaxReplicationID", Roster::MaxReplicationID, 126},
    {"LastReplicationID", Roster::LastReplicationID, 119},
    {"Sync time", Roster::SyncTime, 0},
    {"Last SQL", Roster::Sql, 397},
};

bool validColumn(int column) { return column >= 0 && column < TRosterGridModel::ColumnCount; }

// A linear search over the table; a roster column the grid does not show gives -1.
int gridColumnOf(int rosterColumn) {
  for (int c = 0; c < TRosterGridModel::ColumnCount; ++c)
    if (kColumns[c].rosterColumn == rosterColumn) return c;
  return -1;
}

}  // namespace

TRosterGridModel::TRosterGridModel(QObject* parent) : QAbstractProxyModel(parent) {}

int TRosterGridModel::designedWidth(int column) {
  return validColumn(column) ? kColumns[column].width : 0;
}

int TRosterGridModel::rosterColumn(int column) {
  return validColumn(column) ? kColumns[column].rosterColumn : -1;
}

void TRosterGridModel::setLocale(const QLocale& locale) {
  locale_ = locale;
  // A new locale can change every number and date text, so every cell is announced. With no rows,
  // index(rowCount() - 1, ...) would be invalid, hence the check.
  if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

// Private, so the source changes only through setRoster and always matches roster_.
void TRosterGridModel::setSourceModel(QAbstractItemModel* model) {
  QAbstractProxyModel::setSourceModel(model);
}

void TRosterGridModel::setRoster(Roster* roster) {
  // The reset brackets both the disconnect and the new connections, so a view never counts one
  // roster's rows against another's.
  beginResetModel();
  if (roster_) disconnect(roster_, nullptr, this, nullptr);
  roster_ = roster;
  setSourceModel(roster);
  if (roster_) {
    // The roster is a flat table whose rows map one to one onto ours, so its
    // signals pass on with the same row numbers.
    connect(roster_, &QAbstractItemModel::modelAboutToBeReset, this,
            &TRosterGridModel::beginResetModel);
    connect(roster_, &QAbstractItemModel::modelReset, this, &TRosterGridModel::endResetModel);
    connect(roster_, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this](const QModelIndex&, int first, int last) { beginInsertRows({}, first, last); });
    connect(roster_, &QAbstractItemModel::rowsInserted, this, &TRosterGridModel::endInsertRows);
    connect(roster_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) { beginRemoveRows({}, first, last); });
    connect(roster_, &QAbstractItemModel::rowsRemoved, this, &TRosterGridModel::endRemoveRows);
    // A roster layout change may reorder rows, which this model does not remap index by index, so
    // it is passed on as a full reset.
    connect(roster_, &QAbstractItemModel::layoutAboutToBeChanged, this,
            &TRosterGridModel::beginResetModel);
    connect(roster_, &QAbstractItemModel::layoutChanged, this, &TRosterGridModel::endResetModel);
    connect(roster_, &QAbstractItemModel::dataChanged, this,
            &TRosterGridModel::forwardDataChanged);
  }
  endResetModel();
}

void TRosterGridModel::forwardDataChanged(const QModelIndex& topLeft,
                                          const QModelIndex& bottomRight,
                                          const QList<int>& roles) {
  // Starts as an empty range. For example, changes in roster columns shown as grid columns 3 and 5
  // become one notice over grid columns 3 to 5 on the same rows, so column 4 is repainted too.
  int first = ColumnCount;
  int last = -1;
  for (int c = topLeft.column(); c <= bottomRight.column(); ++c) {
    const int column = gridColumnOf(c);
    if (column < 0) continue;
    first = std::min(first, column);
    last = std::max(last, column);
  }
  if (last < 0) return;  // only hidden columns changed
  emit dataChanged(index(topLeft.row(), first), index(bottomRight.row(), last), roles);
}

QModelIndex TRosterGridModel::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || row < 0 || row >= rowCount() || !validColumn(column)) return {};
  return createIndex(row, column);
}

QModelIndex TRosterGridModel::parent(const QModelIndex&) const { return {}; }

int TRosterGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() || !roster_ ? 0 : roster_->rowCount();
}

int TRosterGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QModelIndex TRosterGridModel::mapToSource(const QModelIndex& proxyIndex) const {
  if (!roster_ || !proxyIndex.isValid()) return {};
  // "No." has no roster column; the row's first column stands for it.
  const int column = std::max(0, rosterColumn(proxyIndex.column()));
  // Every grid cell, including "No.", maps to a valid roster index on its own row.
  return roster_->index(proxyIndex.row(), column);
}

QModelIndex TRosterGridModel::mapFromSource(const QModelIndex& sourceIndex) const {
  if (!sourceIndex.isValid()) return {};
  const int column = gridColumnOf(sourceIndex.column());
  return column < 0 ? QModelIndex() : index(sourceIndex.row(), column);
}

QVariant TRosterGridModel::data(const QModelIndex& index, int role) const {
  if (!roster_ || !index.isValid()) return {};
  const int column = index.column();
  // Alignment depends only on the column: right for the counter and both ids, left for everything
  // else.
  if (role == Qt::TextAlignmentRole) {
    const bool number = column == No || column == MaxReplicationID || column == LastReplicationID;
    return QVariant::fromValue(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
  }
  if (role != Qt::DisplayRole && role != RawRole) return {};
  // Row 0 shows "1". The raw value is an int, so sorting on this column is numeric.
  if (column == No)
    return role == RawRole ? QVariant(index.row() + 1) : QVariant(QString::number(index.row() + 1));

  const QVariant raw = roster_->index(index.row(), rosterColumn(column)).data(Roster::RawRole);
  if (role == RawRole) return raw;
  // A value that is not set stays invalid in the raw role and shows as empty text, not as a
  // formatted zero or null date.
  if (!raw.isValid()) return QString();
  switch (column) {
    case MaxReplicationID:
    case LastReplicationID:
      return formatReplicationId(raw.toLongLong(), locale_);
    case LastRun:
    case SyncTime:
      return formatDateTime(raw.toDateTime(), locale_);
    default:
      // The remaining columns hold Windows-874 bytes, which are decoded only here, for display.
      return fromWindows874(raw.toByteArray());
  }
}

QVariant TRosterGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Only horizontal headers have text, because the grid replaces its vertical header with the row
  // indicator.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || !validColumn(section))
    return {};
  return QString::fromLatin1(kColumns[section].header);
}

Qt::ItemFlags TRosterGridModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

}  // namespace tevra::app
