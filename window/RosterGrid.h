#pragma once

#include <QTableView>
#include <QWidget>

#include "DesignScale.h"
#include "GridNavigator.h"
#include "RosterGridModel.h"
#include "RosterSortProxy.h"
#include "RowIndicator.h"

namespace tevra::app {

// The slave grid: the roster's lines under the nine grid columns, a row
// indicator, whole-line selection, sorting by a click on a column header (on
// raw values), no editing, and a navigator bar underneath.
//
// Workers' publications change cells in place: the current line and the
// selection stay on the same slave and a sort stays in force.
//
// Thread-safety: user-interface thread only.
class TRosterGrid : public QWidget {
  Q_OBJECT

 public:
  explicit TRosterGrid(TDesignScale scale, QWidget* parent = nullptr);

  // The roster is not owned and must outlive the grid.
  void setRoster(TSlaveRoster* roster);

  QTableView* view() const { return view_; }
  TRosterGridModel* gridModel() const { return columns_; }
  TRosterSortProxy* sortModel() const { return order_; }
  TGridNavigator* navigator() const { return navigator_; }
  TRowIndicator* rowIndicator() const { return indicator_; }

 private:
  void keepACurrentLine();

  TRosterGridModel* columns_;
  TRosterSortProxy* order_;
  QTableView* view_;
  TRowIndicator* indicator_;
  TGridNavigator* navigator_;
};

}  // namespace tevra::app
