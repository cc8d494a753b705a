#pragma once

#include <QThread>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HandOff.h"
#include "LogSink.h"
#include "SyncProgress.h"
#include "ThreadConnections.h"

namespace tevra::tablesync {

// Compares opitemrece between the master and one slave, date by date, and
// brings the slave's copy back in line with the master's:
//   - deletes on the slave every date the master does not have at all;
//   - walks the master's dates from the newest to the oldest, logs both
//     sides' row count and chained checksum of the date, and rewrites the
//     date on the slave when the counts differ (see RepairDate). A date with
//     equal counts and different checksums is left as it is, with a line
//     saying so, unless setRepairMismatch(true) asks for its repair too.
//
// Independent of the replication workers: not registered anywhere, never
// asked to terminate and never looking for such a request. It touches no
// roster and reports only through lines of the message log, each stamped
// "hh:nn:ss.zzz" and handed to the user-interface thread through the
// THandOff (blocking until appended). Every run logs one start line first and
// one "Table sync Terminated " line last.
//
// At the program's end the host closes the THandOff and leaves running
// synchronisers behind without waiting for them: once the hand-off is closed
// their log lines are no-ops, so they never reach a message log that is gone,
// and the process's end stops them.
//
// Created on the user-interface thread, not started; start() it (the launch
// uses QThread::LowPriority and frees it when it finishes). The constructor's
// values are constant afterwards; the connections, queries and date lists
// belong to the thread's body. progress() may be read from any thread.
class TTableSynchronizeThread : public QThread, protected db::ThreadConnections {
  Q_OBJECT

 public:
  // The master's login keeps its port (0 means 3306); the slave is always
  // reached on 3306. LogMemo may be null (lines are then dropped).
  TTableSynchronizeThread(const db::Login& master, const db::Login& slave,
                          status::TLogSink* LogMemo, std::shared_ptr<status::THandOff> handOff);
  ~TTableSynchronizeThread() override;

  // Seconds a read or a write on either connection may block before the
  // connection counts as lost, and a connect may take (0: never). Call
  // before start().
  void setTimeouts(unsigned readSeconds, unsigned writeSeconds, unsigned connectSeconds = 0) {
    SetTimeouts(readSeconds, writeSeconds, connectSeconds);
  }

  std::shared_ptr<const TSyncProgress> progress() const { return Progress; }

  // Repairs dates whose counts agree but whose checksums differ as well.
  // REQUIRES: called before start().
  void setRepairMismatch(bool on) { RepairMismatch = on; }

  const std::string& slaveServer() const { return SlaveServer; }
  const std::string& slaveDatabase() const { return SlaveDatabase; }

  // The chunk checksum on the master's and on the slave's connection (see
  // ChunkChecksum): a failure is logged with its message alone and leaves
  // count and checksum as they were.
  // REQUIRES: called on this thread while its body runs.
  void MasterChecksum(const std::string& table, const std::string& condition,
                      std::int32_t& count, std::string& checksum);
  void SlaveChecksum(const std::string& table, const std::string& condition,
                     std::int32_t& count, std::string& checksum);

 protected:
  // Runs Execute with the connections; an error escaping it is reported on
  // standard error, as for any thread body, and marks the progress as failed.
  void run() override;
  void Execute();
  // A checksum of the current date failed: its line, and the mark that the
  // date's checksums say nothing.
  void ChecksumFailure(const std::string& line);

 private:
  void WriteLogLine(const std::string& text);
  void AppendLogLine();  // user-interface thread
  std::string route() const;
  void readDateList(db::Query& query, std::vector<std::string>& list);
  void compareDates(const std::vector<std::string>& masterDates,
                    const std::vector<std::string>& slaveDates);
  void WriteClosingLine() noexcept;

  // Constant after construction. The connections and queries (MasterConnection,
  // MasterQuery, SlaveConnection, SlaveQuery) are the synchroniser's own, made
  // and released around Execute.
  const std::string& MasterServer;
  const std::string& MasterDatabase;
  const std::string& SlaveServer;
  const std::string& SlaveDatabase;
  // Not owned; touched only on the user-interface thread.
  status::TLogSink* const LogMemo;
  // Written by this thread, read by AppendLogLine while this thread waits.
  std::string LogLine;

  const std::shared_ptr<status::THandOff> HandOff;
  const std::shared_ptr<TSyncProgress> Progress;
  bool RepairMismatch = false;  // set before the thread starts
  bool ChecksumFailed = false;  // a checksum of the current date failed
};

}  // namespace tevra::tablesync
