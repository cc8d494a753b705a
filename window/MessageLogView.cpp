#include "MessageLogView.h"

#include <QScrollBar>

#include "DisplayFormat.h"

namespace tevra::app {

TMessageLogView::TMessageLogView(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setUndoRedoEnabled(false);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void TMessageLogView::setLog(TMessageLog* log) {
  if (log_) disconnect(log_, nullptr, this, nullptr);
  log_ = log;
  clear();
  if (!log_) return;
  for (int i = 0; i < log_->lineCount(); ++i) appendLine(i);
  connect(log_, &TMessageLog::lineAppended, this, &TMessageLogView::appendLine);
  connect(log_, &TMessageLog::cleared, this, &QPlainTextEdit::clear);
  connect(log_, &QObject::destroyed, this, [this] { log_ = nullptr; });
}

void TMessageLogView::appendLine(int index) {
  const std::string& line = log_->line(index);
  QString text = fromWindows874(QByteArrayView(line.data(), static_cast<qsizetype>(line.size())));
  // A server's message breaks its line before the SQLSTATE ("\r\n#42S02..."):
  // every break shows as a new line, as the log's reader expects.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
  appendPlainText(text);
  scrollToEnd();
}

void TMessageLogView::scrollToEnd() {
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

}  // namespace tevra::app
