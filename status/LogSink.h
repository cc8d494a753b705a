#pragma once

#include <string>

namespace tevra::status {

// Where worker and synchroniser lines go: the host's message log, an
// ordered list of 8-bit text lines.
//
// Thread-safety: called on the user-interface thread only; other threads
// reach it through THandOff.
class TLogSink {
 public:
  virtual ~TLogSink() = default;

  // Appends one line as it stands.
  virtual void append(std::string line) = 0;
  // For writers that keep the log short: the lines held, and emptying it.
  virtual int lineCount() const = 0;
  virtual void clear() = 0;
};

}  // namespace tevra::status
