/*
 * Paints a frame of a sunken outer bevel and a raised inner one, and on each resize moves
 * right-anchored children to keep their recorded right distance.
 */
#include "BevelPanel.h"

#include <QPainter>
#include <QResizeEvent>
#include <qdrawutil.h>

namespace tevra::app {

TBevelPanel::TBevelPanel(QWidget* parent) : QWidget(parent) {}

void TBevelPanel::anchorRight(QWidget* child) {
  // The distance uses the present width and x, so call this after the child is placed.
  anchors_.push_back({child, width() - child->x()});
}

void TBevelPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  for (const Anchor& anchor : anchors_)
    anchor.child->move(width() - anchor.rightDistance, anchor.child->y());
}

void TBevelPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect outer = rect();
  qDrawShadePanel(&painter, outer, palette(), /*sunken=*/true, 1);
  qDrawShadePanel(&painter, outer.adjusted(1, 1, -1, -1), palette(), /*sunken=*/false, 1);
}

}  // namespace tevra::app
