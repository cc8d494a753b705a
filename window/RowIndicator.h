#pragma once

#include <QHeaderView>

namespace tevra::app {

// The grid's row indicator: a narrow column at the left of every line that
// marks the current line with a small triangle.
//
// Thread-safety: user-interface thread only.
class TRowIndicator : public QHeaderView {
  Q_OBJECT

 public:
  static constexpr int kWidth = 12;

  explicit TRowIndicator(QWidget* parent = nullptr);

  // Follows the current line of the view's selection model; call after the
  // view's model is set.
  void follow(QItemSelectionModel* selection);

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
  QSize sizeHint() const override;

 private:
  QItemSelectionModel* selection_ = nullptr;
};

}  // namespace tevra::app
