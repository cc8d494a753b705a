/*
 * Paints a fixed-height band with a vertical gradient, shows the header text at the left and a
 * drawn picture at the right edge. Every size passes through scale_ from design units. The picture
 * is painted once, at construction, into a pixmap for the device pixel ratio of that moment.
 * resizeEvent places both labels by hand, as the band has no layout.
 */
#include "HeaderBand.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace tevra::app {

THeaderBand::THeaderBand(TDesignScale scale, QWidget* parent)
    : QWidget(parent), scale_(scale), text_(new QLabel(this)), picture_(new QLabel(this)) {
  setFixedHeight(scale_(kHeight));
  QFont font(QStringLiteral("Tahoma"));
  // A pixel size, scaled from the design, fixes the text height to the design scale rather than to
  // the font's point metrics.
  font.setPixelSize(scale_(16));
  font.setBold(true);
  text_->setFont(font);
  QPalette palette = text_->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  text_->setPalette(palette);
  // The designed text stays until setText replaces it.
  text_->setText(kDesignedText);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  const QSize pictureSize(scale_(kPictureWidth), scale_(kPictureHeight));
  picture_->setFixedSize(pictureSize);
  // The ratio is read only here; the pixmap is not redrawn later.
  picture_->setPixmap(drawPicture(pictureSize, devicePixelRatioF()));
}

void THeaderBand::setText(const QString& text) { text_->setText(text); }

void THeaderBand::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The picture is pinned to the right edge and centred vertically. The text takes the width to
  // its left, clamped at 0 when the band is narrower than the picture.
  const int pictureLeft = width() - picture_->width();
  picture_->move(pictureLeft, (height() - picture_->height()) / 2);
  text_->setGeometry(0, 0, std::max(0, pictureLeft), height());
}

void THeaderBand::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QLinearGradient gradient(rect().topLeft(), rect().bottomLeft());
  gradient.setColorAt(0, QColor(0x2a, 0x4f, 0x8a));
  gradient.setColorAt(1, QColor(0x14, 0x2c, 0x55));
  painter.fillRect(rect(), gradient);
}

// Two database drums joined by an arrow: a master feeding a slave.
QPixmap THeaderBand::drawPicture(QSize size, qreal devicePixelRatio) {
  // Allocated in device pixels; with the ratio set, it paints at its logical size.
  QPixmap pixmap(size * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawing coordinates are a 34×31 design grid; at 68×62 every coordinate doubles.
  painter.scale(size.width() / 34.0, size.height() / 31.0);

  // Each drum is the side lines, a bottom half-ellipse and a top back arc, filled, with a lighter
  // lid ellipse painted over the top. The lid is a quarter of the body height: 4.5 for a body 18
  // high.
  const auto drum = [&painter](QRectF body, QColor colour) {
    const qreal lid = body.height() / 4;
    QPainterPath path;
    path.moveTo(body.left(), body.top() + lid / 2);
    path.lineTo(body.left(), body.bottom() - lid / 2);
    path.arcTo(QRectF(body.left(), body.bottom() - lid, body.width(), lid), 180, 180);
    path.lineTo(body.right(), body.top() + lid / 2);
    path.arcTo(QRectF(body.left(), body.top(), body.width(), lid), 0, 180);
    painter.setPen(QPen(QColor(0x10, 0x20, 0x40), 0.8));
    painter.setBrush(colour);
    painter.drawPath(path);
    painter.setBrush(colour.lighter(130));
    painter.drawEllipse(QRectF(body.left(), body.top(), body.width(), lid));
  };
  drum(QRectF(2, 3, 12, 18), QColor(0xf2, 0xb1, 0x34));
  drum(QRectF(20, 10, 12, 18), QColor(0x6c, 0xc0, 0x4a));

  // A white line between the drums, ending at (19,19) with two short strokes forming the head.
  painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawLine(QPointF(12, 25), QPointF(19, 19));
  painter.drawLine(QPointF(19, 19), QPointF(15.5, 19.5));
  painter.drawLine(QPointF(19, 19), QPointF(18.5, 22.5));
  return pixmap;
}

}  // namespace tevra::app
