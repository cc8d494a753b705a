#pragma once

#include <QThread>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DateRepair.h"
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
//     date on the slave when the counts differ (see RepairDate).
// The chained checksum depends on the order in which a server visits the
// rows, so a date with equal counts and different checksums is compared
// again by bucket sums that do not (see DifferingBuckets): equal there, it is
// equal. Otherwise it is left as it is, with a line saying so, unless
// setRepairMismatch(true) asks for its repair too, which reads and rewrites
// only the buckets that differ.
//
// Once per run it looks at the slave table's engine: on one without
// transactions (MyISAM) it says so in one line, repairs statement by
// statement, and names a date that an error left half-written.
//
// setDryRun() makes it write nothing: the statements a repair would run go
// out, per date, as SQL a person can read and run with the mariadb client.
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

  // Repairs dates whose counts agree but whose rows differ as well.
  // REQUIRES: called before start().
  void setRepairMismatch(bool on) { RepairMismatch = on; }

  // Receives one block of SQL text (lines ending in line breaks).
  using TStatementsOut = std::function<void(const std::string&)>;
  // Writes nothing on the slave: where a repair would write (a date the
  // master lacks, a date to rewrite), the statements it would run go to
  // `out` instead, one block per date: a comment line naming slave and date,
  // then "USE", "SET NAMES", and the statements each on a line of its own,
  // ending in ";". `out` runs on the user-interface thread through the
  // hand-off, so the blocks keep their place among the log lines. Such dates
  // count as left different. REQUIRES: called before start().
  void setDryRun(TStatementsOut out) { DryRunOut = std::move(out); }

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
  void lookAtSlaveEngine();
  void deleteSurplusDate(const std::string& date);
  void repair(const std::string& table, const std::string& date, TRepairOptions options);
  void WriteStatements(const std::string& heading, const std::vector<std::string>& statements);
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
  TStatementsOut DryRunOut;     // set before the thread starts; empty: writes
  bool ChecksumFailed = false;  // a checksum of the current date failed
  // What the run found of the slave's table: whether its engine keeps a
  // transaction's writes apart, and the character set of the statements.
  bool SlaveTransactional = true;
  std::string SlaveCharset;
};

}  // namespace tevra::tablesync
