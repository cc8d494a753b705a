#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include "SlaveRoster.h"

namespace tevra::app {

// Whether the roster's JSON carries the texts that may quote a statement
// (patient data): the roster's "sql" and the worker's "lastError". The status
// file, readable by its owner and group only, has them; the HTTP endpoint,
// which any local user can reach, leaves both keys out.
enum class TStatementTexts { Included, Withheld };

// The roster as JSON: an array of one object per row, keyed by the roster's
// column names except "password"; null for a value not set; date-times as
// "yyyy-mm-dd hh:nn:ss"; texts converted to UTF-8. After the columns come the
// worker's monitoring fields (null until it has published): "lagEvents",
// "lagSeconds", "eventsApplied", "statementsRejected",
// "statementsPassedSilently", "batches", "passErrors", "lastError",
// "lastErrorTime", "lastProgressTime", "stalled". The two lags are null
// also while the worker does not know them (not started, not connected).
// Withheld texts leave out "sql" and "lastError"; every other key stays
// where it is.
QByteArray RosterJson(const TSlaveRoster& roster,
                      TStatementTexts texts = TStatementTexts::Included);

// Keeps a file showing the roster for monitoring tools. The file is replaced
// atomically (written aside, then renamed), at most once per interval while
// the roster changes, and whenever WriteNow is called (at exit). It is
// readable by its owner and group only (0640): it shows the last statements.
//
// Thread-safety: user-interface thread, like the roster.
class TStatusFile : public QObject {
  Q_OBJECT

 public:
  TStatusFile(const TSlaveRoster& roster, QString path, int intervalMs = 1000,
              QObject* parent = nullptr);

  // Writes the roster now; returns false when the file could not be written.
  bool WriteNow();
  const QString& path() const { return path_; }

 private:
  void Changed();

  const TSlaveRoster& roster_;
  QString path_;
  QTimer timer_;
  bool failing_ = false;  // reported once until a write succeeds again
};

}  // namespace tevra::app
