#include "RosterGrid.h"

#include <QVBoxLayout>

namespace tevra::app {

TRosterGrid::TRosterGrid(TDesignScale scale, QWidget* parent)
    : QWidget(parent),
      columns_(new TRosterGridModel(this)),
      order_(new TRosterSortProxy(this)),
      view_(new QTableView(this)),
      indicator_(new TRowIndicator(view_)),
      navigator_(nullptr) {
  order_->setSourceModel(columns_);
  view_->setModel(order_);
  view_->setVerticalHeader(indicator_);
  indicator_->follow(view_->selectionModel());
  indicator_->setFixedWidth(scale(TRowIndicator::kWidth));

  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setSelectionMode(QAbstractItemView::SingleSelection);
  view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view_->setWordWrap(false);
  view_->setAlternatingRowColors(false);
  view_->verticalHeader()->setDefaultSectionSize(
      view_->fontMetrics().height() + scale(6));
  view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);

  // No sort until the user asks for one: the lines keep the roster's order.
  view_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  view_->setSortingEnabled(true);
  view_->horizontalHeader()->setHighlightSections(false);
  // The grid's default width, taken by columns without a designed one ("Sync
  // time"), fits a date and time as "Last Run" shows it.
  view_->horizontalHeader()->setDefaultSectionSize(
      scale(TRosterGridModel::designedWidth(TRosterGridModel::LastRun)));
  for (int column = 0; column < TRosterGridModel::ColumnCount; ++column) {
    if (const int width = TRosterGridModel::designedWidth(column))
      view_->setColumnWidth(column, scale(width));
  }

  // Like a data-bound grid, there is a current line whenever there are lines:
  // the first one after a load, until the user picks another.
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(order_, signal, this, &TRosterGrid::keepACurrentLine);
  connect(order_, &QAbstractItemModel::modelReset, this, &TRosterGrid::keepACurrentLine);

  navigator_ = new TGridNavigator(view_, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(view_, 1);
  layout->addWidget(navigator_);
}

void TRosterGrid::keepACurrentLine() {
  if (view_->currentIndex().isValid() || order_->rowCount() == 0) return;
  view_->selectionModel()->setCurrentIndex(
      order_->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void TRosterGrid::setRoster(TSlaveRoster* roster) {
  columns_->setRoster(roster);
  navigator_->attach();
}

}  // namespace tevra::app
