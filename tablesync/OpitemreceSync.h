#pragma once

#include <QPointer>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "HandOff.h"
#include "LogSink.h"
#include "TableSynchronizeThread.h"

// Starting the opitemrece synchronisers: from the window's hidden button, and
// from the command line (--sync-opitemrece), which waits for them to end.
namespace tevra::tablesync {

// Seconds a read or a write may block before a connection counts as lost, and
// a connect may take; 0: never.
struct TConnectionTimeouts {
  unsigned read = 0;
  unsigned write = 0;
  unsigned connect = 0;
};

// The hidden button's command: one synchroniser per slave login (one per
// roster row, in row order), each started at once with QThread::LowPriority
// and freed when it finishes. The master's login carries its texts already
// decoded, and its port (0 means 3306); the slaves are reached on 3306. The
// synchronisers get their own copies of every text. They are entered in no
// registry and no Stop reaches them; nothing checks for earlier ones still at
// work.
//
// Returns weak pointers to the threads started (null once a thread is freed),
// for callers that want to follow them; the window may ignore them.
//
// At the program's end the host closes `handOff` and exits without waiting:
// synchronisers still at work are abandoned, their log lines become no-ops,
// and no user-interface thread ever waits on them (so none can deadlock it).
//
// REQUIRES: called on the user-interface thread, which owns `log` and
// `handOff` and keeps running its event loop (the synchronisers' log lines
// and their freeing are served there).
//
// `repairMismatch` makes every synchroniser repair the dates whose counts
// agree but whose checksums differ as well (the button leaves them alone);
// `timeouts` bound their connections' connects, reads and writes.
std::vector<QPointer<TTableSynchronizeThread>> StartTableSynchronizers(
    const db::Login& master, const std::vector<db::Login>& slaves, status::TLogSink* log,
    const std::shared_ptr<status::THandOff>& handOff, bool repairMismatch = false,
    TConnectionTimeouts timeouts = {});

struct TSyncRunOptions {
  // Where progress goes while the synchronisers run; null means standard error.
  std::ostream* progressOut = nullptr;
  // How often each running slave's progress line is printed (when it changed).
  int progressIntervalMs = 1000;
  // Repair dates with equal counts and different rows too.
  bool repairMismatch = false;
  // Write nothing: the statements a repair would run go to statementsOut
  // (null: standard output) as SQL, one block per slave and date (see
  // TTableSynchronizeThread::setDryRun).
  bool dryRun = false;
  std::ostream* statementsOut = nullptr;
  // Connect, read and write time-outs of the synchronisers' connections.
  TConnectionTimeouts timeouts = {};
};

// How a run of the synchronisers ended, over all slaves.
struct TSyncRunSummary {
  int slaves = 0;
  int failed = 0;              // ended on an error that escaped them
  int stoppedOnError = 0;      // an error ended the comparison (the " error " line)
  int datesLeftDifferent = 0;  // see TSyncProgress
  int datesNotCompared = 0;    // a checksum failed

  // The command line's exit status: 0 when every date compared equal or was
  // repaired, 2 when dates were left different (in a dry run: a repair would
  // write) or could not be compared, 1 when an error ended a synchroniser
  // (the slave's state then is unknown).
  int exitStatus() const {
    if (failed > 0 || stoppedOnError > 0) return 1;
    return datesLeftDifferent > 0 || datesNotCompared > 0 ? 2 : 0;
  }
};

// The --sync-opitemrece command: starts one synchroniser per slave as the
// button does and returns only when all of them have ended and been freed,
// processing events meanwhile, so that their log lines reach `log` (the caller
// prints them as they arrive). While they run, one line
// per slave goes to standard error (or options.progressOut) at the chosen
// interval: dates done of all dates, rows rewritten, elapsed time; and one
// final line per slave, then one line with the number of dates left
// different over all slaves, and of those not compared when there are any.
// No slaves prints nothing and returns at once.
//
// REQUIRES: a QCoreApplication exists and this is its thread, which also
// owns `log` and `handOff`.
TSyncRunSummary RunTableSynchronizers(const db::Login& master,
                                      const std::vector<db::Login>& slaves,
                                      status::TLogSink* log,
                                      const std::shared_ptr<status::THandOff>& handOff,
                                      const TSyncRunOptions& options = {});

// RunTableSynchronizers, returning 0, or 1 when any synchroniser ended on an
// error that escaped it (its date lists could not be read: unreachable
// server, refused login, missing table). Dates left different do not count
// here; the summary's exitStatus() tells them.
int RunOpitemreceSync(const db::Login& master, const std::vector<db::Login>& slaves,
                      status::TLogSink* log, const std::shared_ptr<status::THandOff>& handOff,
                      const TSyncRunOptions& options = {});

}  // namespace tevra::tablesync
