#pragma once

#include <QLabel>
#include <QWidget>

#include "DesignScale.h"
#include "MasterSettings.h"

namespace tevra::app {

// The band across the top of the window: the header text that names the
// master, in white bold on a dark band, and a small picture kept at the right
// edge. Fixed height; takes the window's full width.
//
// Thread-safety: user-interface thread only.
class THeaderBand : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 34;
  static constexpr int kPictureWidth = 34;
  static constexpr int kPictureHeight = 31;
  static inline const QString kDesignedText = QString::fromLatin1(kDesignedHeader);

  explicit THeaderBand(TDesignScale scale, QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_->text(); }
  QLabel* textLabel() const { return text_; }
  QLabel* picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  static QPixmap drawPicture(QSize size, qreal devicePixelRatio);

  TDesignScale scale_;
  QLabel* text_;
  QLabel* picture_;
};

}  // namespace tevra::app
