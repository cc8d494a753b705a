/*
 * Draws a narrow vertical header that marks the current row with a triangle. follow ties it to a
 * selection model and repaints on each current-row change, and paintSection compares each section
 * with the current row.
 */
#include "RowIndicator.h"

#include <QItemSelectionModel>
#include <QPainter>
#include <QPolygon>

namespace tevra::app {

TRowIndicator::TRowIndicator(QWidget* parent) : QHeaderView(Qt::Vertical, parent) {
  setSectionsClickable(false);
  setSectionResizeMode(QHeaderView::Fixed);
}

void TRowIndicator::follow(QItemSelectionModel* selection) {
  if (selection_) disconnect(selection_, nullptr, this, nullptr);
  selection_ = selection;
  // Repainting the whole viewport clears the old triangle and draws the new one in a single pass.
  if (selection_)
    connect(selection_, &QItemSelectionModel::currentRowChanged, viewport(),
            qOverload<>(&QWidget::update));
}

QSize TRowIndicator::sizeHint() const {
  QSize size = QHeaderView::sizeHint();
  // The width is kWidth in unscaled pixels; the grid sets a scaled fixed width over it.
  size.setWidth(kWidth);
  return size;
}

void TRowIndicator::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  painter->save();
  painter->fillRect(rect, palette().button());
  painter->setPen(palette().mid().color());
  painter->drawLine(rect.topRight(), rect.bottomRight());
  painter->drawLine(rect.bottomLeft(), rect.bottomRight());
  if (selection_ && selection_->currentIndex().isValid() &&
      selection_->currentIndex().row() == logicalIndex) {
    const QPoint centre = rect.center();
    // A right-pointing triangle, 4 px wide and 8 px tall, centred on the section.
    const QPolygon triangle({QPoint(centre.x() - 2, centre.y() - 4),
                             QPoint(centre.x() + 2, centre.y()),
                             QPoint(centre.x() - 2, centre.y() + 4)});
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(palette().windowText());
    painter->drawPolygon(triangle);
  }
  painter->restore();
}

}  // namespace tevra::app
