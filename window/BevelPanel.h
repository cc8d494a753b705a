#pragma once

#include <QWidget>

#include <vector>

namespace tevra::app {

// A panel framed by a lowered outer bevel and a raised inner one, one pixel
// each. Children sit at fixed positions; those anchored to the right edge keep
// their distance from it when the panel is resized.
//
// Thread-safety: user-interface thread only.
class TBevelPanel : public QWidget {
  Q_OBJECT

 public:
  explicit TBevelPanel(QWidget* parent = nullptr);

  // Keeps the child at its present distance from the right edge, measured
  // against the panel's present width.
  void anchorRight(QWidget* child);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Anchor {
    QWidget* child;
    int rightDistance;
  };
  std::vector<Anchor> anchors_;
};

}  // namespace tevra::app
