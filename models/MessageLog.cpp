/*
 * Stores log lines in order and signals each append with its index and each clear; appendText
 * splits text at line breaks first.
 */
#include "MessageLog.h"

namespace tevra::app {

TMessageLog::TMessageLog(QObject* parent) : QObject(parent) {}

void TMessageLog::append(std::string line) {
  lines_.push_back(std::move(line));
  emit lineAppended(lineCount() - 1);
}

void TMessageLog::appendText(const std::string& text) {
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      append(std::move(current));
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  // The last piece is always appended: "a\r\nb" gives two lines, while "a\n" gives "a" and an
  // empty line.
  append(std::move(current));
}

void TMessageLog::clear() {
  lines_.clear();
  emit cleared();
}

}  // namespace tevra::app
