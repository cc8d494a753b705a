/*
 * Starts one TTableSynchronizeThread per slave login. For the command line, it then waits for them
 * in a QEventLoop while printing each slave's progress. Progress is read through TSyncProgress
 * objects held by shared pointers, because each thread deletes itself once it finishes. A timer
 * prints a slave's line only when the line changed, and an ended slave gets one last line. When
 * every thread's destroyed signal has fired, the loop quits and the per-slave counters are summed
 * into a returned summary.
 */
#include "OpitemreceSync.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace tevra::tablesync {
namespace {

// Formats milliseconds as hh:mm:ss and treats negative values as 0. For example, 3723000 ms is
// 3723 s, printed as 01:02:03. Hours are not wrapped, so 100 hours prints as 100:00:00.
std::string elapsedText(std::int64_t msecs) {
  const std::int64_t seconds = std::max<std::int64_t>(msecs, 0) / 1000;
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

std::string datesText(int dates) {
  return std::to_string(dates) + (dates == 1 ? " date" : " dates");
}

// One slave's progress as the command line shows it.
struct TFollowed {
  std::string name;  // "host/database"
  std::shared_ptr<const TSyncProgress> progress;
  std::string lastLine;
  // Set once the ended line is printed, so later reports skip this slave.
  bool reportedEnd = false;
};

std::string progressLine(const TFollowed& slave, std::int64_t now) {
  const TSyncProgress& p = *slave.progress;
  const std::int64_t started = p.startedAt;
  const std::int64_t ended = p.endedAt;
  // A start of 0 means the run has not started, so elapsed is 0. A nonzero end freezes the time;
  // otherwise it counts up to now.
  const std::int64_t elapsed = started == 0 ? 0 : (ended != 0 ? ended : now) - started;
  // Rows rewritten counts writes and deletions together, and the deletions are shown again inside
  // the parentheses.
  std::string line = "opitemrece sync " + slave.name + ": dates " + std::to_string(p.datesDone) +
                     " of " + std::to_string(p.datesTotal) + ", rows rewritten " +
                     std::to_string(p.rowsWritten + p.rowsDeleted) + " (" +
                     std::to_string(p.rowsDeleted) + " deleted";
  if (p.rowsNotWritten > 0) line += ", " + std::to_string(p.rowsNotWritten) + " not written";
  line += ")";
  if (const int left = p.datesLeftDifferent; left > 0)
    line += ", " + datesText(left) + " left different";
  if (const int notCompared = p.datesNotCompared; notCompared > 0)
    line += ", " + datesText(notCompared) + " not compared";
  line += ", elapsed " + elapsedText(elapsed);
  return line;
}

std::vector<QPointer<TTableSynchronizeThread>> startSynchronizers(
    const db::Login& master, const std::vector<db::Login>& slaves, status::TLogSink* log,
    const std::shared_ptr<status::THandOff>& handOff, const TSyncRunOptions& options) {
  // Only a dry run gets a statement writer, and every thread's copy writes to the same stream.
  TTableSynchronizeThread::TStatementsOut dryRunOut;
  if (options.dryRun) {
    std::ostream* out = options.statementsOut ? options.statementsOut : &std::cout;
    dryRunOut = [out](const std::string& block) { *out << block << std::flush; };
  }
  std::vector<QPointer<TTableSynchronizeThread>> started;
  started.reserve(slaves.size());
  for (const db::Login& slave : slaves) {
    auto* thread = new TTableSynchronizeThread(master, slave, log, handOff);
    thread->setRepairMismatch(options.repairMismatch);
    thread->setDryRun(dryRunOut);
    thread->setTimeouts(options.timeouts.read, options.timeouts.write, options.timeouts.connect);
    // Each thread deletes itself via deleteLater after finished, and the returned QPointers then
    // become null.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    started.emplace_back(thread);
    thread->start(QThread::LowPriority);
  }
  return started;
}

}  // namespace

std::vector<QPointer<TTableSynchronizeThread>> StartTableSynchronizers(
    const db::Login& master, const std::vector<db::Login>& slaves, status::TLogSink* log,
    const std::shared_ptr<status::THandOff>& handOff, bool repairMismatch,
    TConnectionTimeouts timeouts) {
  // Maps the button's arguments onto run options, leaving the dry run off.
  TSyncRunOptions options;
  options.repairMismatch = repairMismatch;
  options.timeouts = timeouts;
  return startSynchronizers(master, slaves, log, handOff, options);
}

TSyncRunSummary RunTableSynchronizers(const db::Login& master,
                                      const std::vector<db::Login>& slaveLogins,
                                      status::TLogSink* log,
                                      const std::shared_ptr<status::THandOff>& handOff,
                                      const TSyncRunOptions& options) {
  std::ostream& out = options.progressOut ? *options.progressOut : std::cerr;
  const auto threads = startSynchronizers(master, slaveLogins, log, handOff, options);

  // The threads free themselves; their progress outlives them.
  std::vector<TFollowed> slaves;
  for (const auto& thread : threads)
    slaves.push_back({thread->slaveServer() + "/" + thread->slaveDatabase(), thread->progress(), {}, false});

  // With final false, a running slave prints only when its line changed. With final true, running
  // slaves are skipped and only newly ended ones print.
  const auto report = [&](bool final) {
    const std::int64_t now = SteadyMsecs();
    for (TFollowed& slave : slaves) {
      if (slave.reportedEnd) continue;
      const bool ended = slave.progress->ended;
      std::string line = progressLine(slave, now);
      if (ended) {
        const bool error = slave.progress->failed || slave.progress->stoppedOnError;
        line += error ? ", ended on an error" : ", done";
        slave.reportedEnd = true;
      } else if (final || line == slave.lastLine) {
        continue;
      }
      out << line << '\n';
      slave.lastLine = std::move(line);
    }
    out.flush();
  };

  // Each thread is freed by a deferred delete after its `finished`; its
  // `destroyed` counts it out. The event loop also serves the hand-offs the
  // threads block in, so it must run (a plain QThread::wait would deadlock).
  std::size_t running = 0;
  QEventLoop loop;
  for (const auto& thread : threads) {
    // A thread that is already freed has no destroyed signal left to wait for, so it is not
    // counted.
    if (thread.isNull()) continue;
    ++running;
    QObject::connect(thread.data(), &QObject::destroyed, &loop, [&] {
      // The last thread destroyed ends the loop.
      if (--running == 0) loop.quit();
    });
  }
  // When no thread remains to wait for, exec is skipped, because nothing would quit the loop.
  if (running > 0) {
    QTimer progress;
    progress.setInterval(options.progressIntervalMs);
    QObject::connect(&progress, &QTimer::timeout, &loop, [&] { report(false); });
    progress.start();
    loop.exec();
  }
  // Prints the ended lines that the last timer tick missed.
  report(true);

  TSyncRunSummary summary;
  for (const TFollowed& slave : slaves) {
    ++summary.slaves;
    if (slave.progress->failed) ++summary.failed;
    if (slave.progress->stoppedOnError) ++summary.stoppedOnError;
    summary.datesLeftDifferent += slave.progress->datesLeftDifferent;
    summary.datesNotCompared += slave.progress->datesNotCompared;
  }
  if (summary.slaves > 0) {
    out << "opitemrece sync: " << datesText(summary.datesLeftDifferent) << " left different";
    if (summary.datesNotCompared > 0)
      out << ", " << datesText(summary.datesNotCompared) << " not compared (a checksum failed)";
    if (summary.failed + summary.stoppedOnError > 0)
      out << ", " << summary.failed + summary.stoppedOnError << " of " << summary.slaves
          << " slaves ended on an error";
    out << '\n';
    out.flush();
  }
  return summary;
}

int RunOpitemreceSync(const db::Login& master, const std::vector<db::Login>& slaveLogins,
                      status::TLogSink* log, const std::shared_ptr<status::THandOff>& handOff,
                      const TSyncRunOptions& options) {
  // Only failed gives 1. Unlike exitStatus, stoppedOnError and dates left different still give 0
  // here.
  return RunTableSynchronizers(master, slaveLogins, log, handOff, options).failed > 0 ? 1 : 0;
}

}  // namespace tevra::tablesync
