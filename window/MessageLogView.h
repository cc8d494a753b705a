#pragma once

#include <QPlainTextEdit>

#include "MessageLog.h"

namespace tevra::app {

// The message log under the grid: a read-only text whose lines follow the log
// model, converted from Windows-874 for display, and scrolled to its end as
// lines arrive.
//
// Thread-safety: user-interface thread only, like the log it shows.
class TMessageLogView : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TMessageLogView(QWidget* parent = nullptr);

  // Shows the log's present lines and follows it from now on. The log is not
  // owned and must outlive the view, or be replaced first.
  void setLog(TMessageLog* log);

 private:
  void appendLine(int index);
  void scrollToEnd();

  TMessageLog* log_ = nullptr;
};

}  // namespace tevra::app
