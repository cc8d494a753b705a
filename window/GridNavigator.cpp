/*
 * Drives a view's current row from four tool buttons and shows its position in a label. Each
 * button goes through moveTo, which ignores rows outside the model. refresh recomputes which
 * buttons are enabled and the label text. attach connects refresh to the selection model's
 * current-row change and to the model's insert, remove, reset and layout signals. It must be
 * called again after the view gets a new model, since the connections are made to the model
 * objects present at that time.
 */
#include "GridNavigator.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QStyle>

namespace tevra::app {
namespace {

QToolButton* makeButton(QWidget* parent, QStyle::StandardPixmap icon, const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setIcon(parent->style()->standardIcon(icon));
  button->setToolTip(tip);
  button->setAutoRaise(true);
  // No focus, so a click leaves keyboard focus in the grid.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace

TGridNavigator::TGridNavigator(QAbstractItemView* view, QWidget* parent)
    : QWidget(parent),
      view_(view),
      first_(makeButton(this, QStyle::SP_MediaSkipBackward, tr("First"))),
      previous_(makeButton(this, QStyle::SP_MediaSeekBackward, tr("Previous"))),
      next_(makeButton(this, QStyle::SP_MediaSeekForward, tr("Next"))),
      last_(makeButton(this, QStyle::SP_MediaSkipForward, tr("Last"))),
      position_(new QLabel(this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 1, 2, 1);
  layout->setSpacing(1);
  for (QToolButton* button : {first_, previous_, next_, last_}) layout->addWidget(button);
  layout->addSpacing(6);
  layout->addWidget(position_);
  layout->addStretch();

  connect(first_, &QToolButton::clicked, this, &TGridNavigator::first);
  connect(previous_, &QToolButton::clicked, this, &TGridNavigator::previous);
  connect(next_, &QToolButton::clicked, this, &TGridNavigator::next);
  connect(last_, &QToolButton::clicked, this, &TGridNavigator::last);
  attach();
}

void TGridNavigator::attach() {
  QAbstractItemModel* model = view_->model();
  // Without a model or selection model nothing is connected, and refresh disables every button and
  // empties the label.
  if (!model || !view_->selectionModel()) {
    refresh();
    return;
  }
  // UniqueConnection lets attach run again on the same model without doubling the refresh calls.
  connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          &TGridNavigator::refresh, Qt::UniqueConnection);
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(model, signal, this, &TGridNavigator::refresh, Qt::UniqueConnection);
  connect(model, &QAbstractItemModel::modelReset, this, &TGridNavigator::refresh,
          Qt::UniqueConnection);
  connect(model, &QAbstractItemModel::layoutChanged, this, &TGridNavigator::refresh,
          Qt::UniqueConnection);
  refresh();
}

void TGridNavigator::first() { moveTo(0); }

// With no current row, row() is -1, and max turns it into the first row.
void TGridNavigator::previous() { moveTo(std::max(0, view_->currentIndex().row() - 1)); }

void TGridNavigator::next() {
  const QModelIndex current = view_->currentIndex();
  // With no current row, next also starts at the first row.
  moveTo(current.isValid() ? current.row() + 1 : 0);
}

void TGridNavigator::last() {
  if (view_->model()) moveTo(view_->model()->rowCount() - 1);
}

void TGridNavigator::moveTo(int row) {
  QAbstractItemModel* model = view_->model();
  // Rows outside the model are ignored, so next on the last row, or last on an empty model, does
  // nothing.
  if (!model || row < 0 || row >= model->rowCount()) return;
  // Keeps the current column, or column 0 when there is none.
  const int column = std::max(0, view_->currentIndex().column());
  // ClearAndSelect with Rows keeps whole-line selection.
  view_->selectionModel()->setCurrentIndex(
      model->index(row, column),
      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  view_->scrollTo(model->index(row, column));
}

void TGridNavigator::refresh() {
  const QAbstractItemModel* model = view_->model();
  const int rows = model ? model->rowCount() : 0;
  const int row = view_->currentIndex().isValid() ? view_->currentIndex().row() : -1;
  // With 3 rows on row 0, First and Previous are disabled and the label reads "Record 1 of 3".
  // With no current row, every button but Previous is enabled and the label reads "Records: 3".
  first_->setEnabled(rows > 0 && row != 0);
  previous_->setEnabled(rows > 0 && row > 0);
  next_->setEnabled(rows > 0 && row < rows - 1);
  last_->setEnabled(rows > 0 && row != rows - 1);
  position_->setText(row >= 0 ? tr("Record %1 of %2").arg(row + 1).arg(rows)
                              : (rows > 0 ? tr("Records: %1").arg(rows) : QString()));
}

}  // namespace tevra::app
