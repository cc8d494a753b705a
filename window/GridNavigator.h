#pragma once

#include <QLabel>
#include <QToolButton>
#include <QWidget>

class QAbstractItemView;

namespace tevra::app {

// The navigator bar under the grid: first, previous, next and last line, and
// where the current line stands ("Record 2 of 3"). Moving keeps whole-line
// selection.
//
// Thread-safety: user-interface thread only.
class TGridNavigator : public QWidget {
  Q_OBJECT

 public:
  // The view is not owned; its model and selection model must be set.
  explicit TGridNavigator(QAbstractItemView* view, QWidget* parent = nullptr);

  void first();
  void previous();
  void next();
  void last();

  QToolButton* firstButton() const { return first_; }
  QToolButton* previousButton() const { return previous_; }
  QToolButton* nextButton() const { return next_; }
  QToolButton* lastButton() const { return last_; }
  QString positionText() const { return position_->text(); }

  // Call after the view's model changed.
  void attach();

 private:
  void moveTo(int row);
  void refresh();

  QAbstractItemView* view_;
  QToolButton* first_;
  QToolButton* previous_;
  QToolButton* next_;
  QToolButton* last_;
  QLabel* position_;
};

}  // namespace tevra::app
