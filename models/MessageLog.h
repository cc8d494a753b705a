#pragma once

#include <QObject>

#include <string>
#include <vector>

#include "LogSink.h"

namespace tevra::app {

// The message log: an ordered list of 8-bit text lines, appended to at the end.
// Views follow it through the signals.
//
// Thread-safety: user-interface thread only; workers reach it through THandOff.
class TMessageLog : public QObject, public status::TLogSink {
  Q_OBJECT

 public:
  explicit TMessageLog(QObject* parent = nullptr);

  // Appends one line as it stands.
  void append(std::string line) override;
  // Appends a text that may hold line breaks as one line per line of it
  // (CR LF, LF or CR end a line).
  void appendText(const std::string& text);
  void clear() override;

  int lineCount() const override { return static_cast<int>(lines_.size()); }
  const std::string& line(int index) const { return lines_.at(static_cast<std::size_t>(index)); }
  const std::vector<std::string>& lines() const { return lines_; }

 signals:
  void lineAppended(int index);
  void cleared();

 private:
  std::vector<std::string> lines_;
};

}  // namespace tevra::app
