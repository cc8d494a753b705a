#include "AgentThread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <strings.h>

#include "ControlStatements.h"
#include "DbError.h"
#include "QueryHelpers.h"
#include "SteadyClock.h"
#include "Query.h"
#include "WorkerLogLine.h"

namespace tevra::replication {

namespace {

constexpr unsigned kDuplicateKey = 1062;  // ER_DUP_ENTRY

}  // namespace

TAgentThread::TAgentThread(status::TStatusSink* roster, const db::Login& master,
                           const db::Login& slave, status::TLogSink* logMemo,
                           std::shared_ptr<status::THandOff> handOff, TAgentTimings timings,
                           std::shared_ptr<TMasterNews> news)
    : db::ThreadConnections(master, slave,
                            {kCharset, timings.compression, timings.readTimeout,
                             timings.writeTimeout, timings.connectTimeout}),
      Roster(roster),
      MasterServer(masterLogin().server),
      MasterDatabase(masterLogin().database),
      SlaveServer(slaveLogin().server),
      SlaveDatabase(slaveLogin().database),
      LogMemo(logMemo),
      HandOff(std::move(handOff)),
      Timings(timings),
      News(std::move(news)),
      StallWatch(0, timings.stall),
      GapGuard(timings.gapGrace) {
  CutTimer.setSingleShot(true);
  connect(&CutTimer, &QTimer::timeout, this, [this] {
    if (!isFinished()) CutConnections();
  });
}

TAgentThread::~TAgentThread() = default;

void TAgentThread::Terminate() {
  {
    std::lock_guard<std::mutex> lock(PauseMutex);
    requestInterruption();
  }
  PauseWake.notify_all();
  // The timer belongs to the user-interface thread, where this object lives.
  QMetaObject::invokeMethod(this, [this] {
    if (!isFinished() && !CutTimer.isActive())
      CutTimer.start(static_cast<int>(std::min<std::int64_t>(Timings.stopCut, INT32_MAX)));
  });
}

bool TAgentThread::Terminated() const { return isInterruptionRequested(); }

void TAgentThread::run() {
  RunWithConnections("replication worker " + SlaveServer + "/" + SlaveDatabase,
                     [this] { Execute(); });
}

void TAgentThread::Pause(std::int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(PauseMutex);
  PauseWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return Terminated(); });
}

void TAgentThread::Execute() {
  MaxRefreshCount = 0;
  StallWatch = status::TStallWatch(db::SteadyMsecs(), Timings.stall);

  if (SlaveIsMaster()) {
    RefuseSlaveIsMaster();
    return;
  }

  // The newest event id and the master's clock travel in one request.
  MasterConnection->setMultiStatements(true);
  const StartOutcome start = StartUp();
  if (start == StartOutcome::SlaveIsMaster) {
    RefuseSlaveIsMaster();
    return;
  }
  if (start == StartOutcome::Running) {
    do {
      bool failed = false;
      try {
        ReplicationPass();
      } catch (const std::exception& e) {
        ++Metrics.passErrors;
        RecordError(e.what());
        // A connection cut by the stop is no fault worth a line.
        if (!ConnectionsCut()) WriteLogLine(e.what());
        Pause(Timings.errorPause);
        failed = true;
      }
      if (!failed) IdleWait();
    } while (!Terminated());
  }

  Started = false;
  try {
    SetStatus("Terminated", "");
  } catch (const std::exception&) {
    // The worker is ending; a status it cannot show changes nothing.
  }
}

void TAgentThread::RefuseSlaveIsMaster() {
  SlaveStatus = "Error";
  LastSql = "Master = Slave , " + SlaveServer + "/" + SlaveDatabase + " = " + MasterServer + "/" +
            MasterDatabase;
  PublishStatus();
}

bool TAgentThread::SlaveIsMasterServer() {
  // A name nobody else takes: 64 random bits.
  std::random_device entropy;
  char mark[40];
  std::snprintf(mark, sizeof mark, "tevra_server_%08x%08x", entropy(), entropy());
  const std::vector<db::Value> master = MasterConnection->readFirstValues(
      {statements::TakeServerMark(*MasterConnection, mark), statements::SelectDatabase(),
       statements::SelectLowerCaseTableNames()});
  // A master that cannot take a named lock leaves the question open; the
  // texts were compared before.
  if (master[0] != "1") return false;
  std::vector<db::Value> slave;
  try {
    slave = SlaveConnection->readFirstValues(
        {statements::SeeServerMark(*SlaveConnection, mark), statements::SelectDatabase()});
  } catch (const db::DbError&) {
    try {
      MasterConnection->readFirstValues({statements::DropServerMark(*MasterConnection, mark)});
    } catch (const db::DbError&) {
    }
    throw;
  }
  MasterConnection->readFirstValues({statements::DropServerMark(*MasterConnection, mark)});
  if (!slave[0] || !master[1] || !slave[1]) return false;
  // Database names compare as the server compares them.
  const bool foldCase = master[2] && *master[2] != "0";
  return foldCase ? strcasecmp(master[1]->c_str(), slave[1]->c_str()) == 0
                  : *master[1] == *slave[1];
}

TAgentThread::StartOutcome TAgentThread::StartUp() {
  // A start that fails on an unreachable server or a failing statement is
  // logged and tried again, so that the slave is not silently left behind.
  bool seedPending = false;  // replicate_cfg was created by an attempt that could not seed it
  for (;;) {
    try {
      MasterConnection->connect();
      SlaveConnection->connect();
      // Before anything is written to the slave: the roster may name the
      // master by another spelling of its address.
      if (SlaveIsMasterServer()) return StartOutcome::SlaveIsMaster;

      // The character set was already asked for at connect; these only repeat it.
      for (db::Query* query : {MasterQuery.get(), SlaveQuery.get()}) {
        try {
          db::runStatement(*query, "set names tis620");
        } catch (const db::DbError&) {
        }
      }

      if (!db::hasRows(*SlaveQuery, statements::ShowReplicateCfg())) {
        try {
          db::runStatement(*SlaveQuery, statements::CreateReplicateCfg());
        } catch (const db::DbError&) {
          // Whatever went wrong shows in the first pass's cursor statements.
        }
        seedPending = true;
      }
      if (seedPending) {
        // A new table starts at the master's newest event, so that the slave
        // skips everything logged before it. Only an empty log leaves it
        // without a row (the first pass then starts at 0); a seed that fails
        // otherwise fails the start, which is logged and tried again: a slave
        // left without its row would replay the whole log onto data it holds.
        const std::string newest =
            db::readText(*MasterQuery, statements::SelectMaxEventIdAsCc(), "cc");
        if (!newest.empty()) {
          try {
            db::runStatement(*SlaveQuery,
                             statements::SeedReplicateCfg(*SlaveConnection, MasterServer, newest));
          } catch (const db::DbError& e) {
            // A row already there (an earlier attempt whose reply was lost) is the seed.
            if (e.number() != kDuplicateKey) throw;
          }
        }
        seedPending = false;
      }
      Started = true;
      return StartOutcome::Running;
    } catch (const std::exception& e) {
      MasterQuery->close();
      SlaveQuery->close();
      RecordError(e.what());
      // Not started: the row shows which server the worker is still trying
      // to reach (the slave as well when replicate_cfg failed), and the
      // figures say so (not up, lag unknown, stalled once it lasts).
      SetStatus(MasterConnection->connected() ? "Connect to Slave" : "Connect to master", "Begin");
      if (!ConnectionsCut()) WriteLogLine(e.what());
      Pause(Timings.errorPause);
      if (Terminated()) return StartOutcome::Terminated;
    }
  }
}

void TAgentThread::SetStatus(const std::string& status, const std::string& text) {
  SlaveStatus = status;
  LastSql = text;
  PublishStatus();
}

void TAgentThread::PublishStatus() {
  UpdateMetrics();
  Published = {MaxReplicationID, LastReplicationID, LastSql, SlaveStatus, SyncTime};
  PublishedTick = db::SteadyMsecs();
  // A closed hand-off means the program is ending: the worker goes on to its end.
  HandOff->run([this] { ShowStatus(); });
}

bool TAgentThread::PublishedUnchanged() const {
  return Published && Published->MaxReplicationID == MaxReplicationID &&
         Published->LastReplicationID == LastReplicationID && Published->sql == LastSql &&
         Published->SlaveStatus == SlaveStatus && Published->SyncTime == SyncTime &&
         db::SteadyMsecs() - PublishedTick < Timings.passPause;
}

void TAgentThread::RecordError(const std::string& text) {
  Metrics.lastErrorText = text;
  Metrics.lastErrorTime = db::WallSeconds();
}

void TAgentThread::ReadNewest() {
  MasterQuery->close();
  const std::vector<db::Value> values = MasterConnection->readFirstValues(
      {statements::SelectMaxEventId(), statements::SelectMasterNow()});
  MaxReplicationID = db::Integer64Value(values[0], "mxid");
  LastMaxRefresh = db::SteadyMsecs();
  ++MaxRefreshCount;
  MasterClockMs.reset();
  if (values[1])
    if (const auto masterNow = db::DateTime::parse(*values[1])) {
      MasterClockMs = masterNow->toMsecs();
      MasterClockTick = LastMaxRefresh;
    }
}

void TAgentThread::UpdateMetrics() {
  // Up: started and both connections there. While not, how far behind the
  // slave is cannot be known, and the quiet time counts towards a stall.
  const bool up = Started && MasterConnection && SlaveConnection &&
                  MasterConnection->connected() && SlaveConnection->connected();
  const bool newestKnown = MaxRefreshCount > 0;
  const bool lagKnown = up && newestKnown && CursorKnown;
  const bool behind = newestKnown && CursorKnown && MaxReplicationID > LastReplicationID;
  const bool moved = ObservedCursor && *ObservedCursor != LastReplicationID;
  if (CursorKnown) ObservedCursor = LastReplicationID;

  Metrics.up = up;
  Metrics.newestEventId = MaxReplicationID;
  Metrics.cursorEventId = LastReplicationID;
  Metrics.lagKnown = lagKnown;
  Metrics.lagSeconds.reset();
  if (lagKnown && !behind) {
    Metrics.lagSeconds = 0.0;
  } else if (lagKnown && OldestPending && MasterClockMs) {
    // The master's clock now (as read, plus the time since on this
    // computer's steady clock) minus the event's time, which the master
    // wrote by the same clock.
    const std::int64_t masterNow = *MasterClockMs + (db::SteadyMsecs() - MasterClockTick);
    Metrics.lagSeconds =
        std::max(0.0, static_cast<double>(masterNow - OldestPending->toMsecs()) / 1000.0);
  }

  const bool caughtUp = lagKnown && !behind;
  if (moved || caughtUp) Metrics.lastProgressTime = db::WallSeconds();

  const std::int64_t now = db::SteadyMsecs();
  const std::int64_t quietSeconds = (now - StallWatch.lastProgressMs()) / 1000;
  // Until both numbers are known the slave is not known to be behind, which
  // the watch takes as progress: a worker cannot stall before it has looked.
  // A worker that cannot start or reach its servers makes no progress
  // either, whatever it last knew; one that is ending is no longer watched.
  const bool blocked = !up && !Terminated();
  const status::TStallWatch::Transition transition =
      StallWatch.Observe(behind || blocked, moved, now);
  Metrics.stalled = StallWatch.stalled();
  if (transition == status::TStallWatch::Transition::Began) {
    std::string line = "Stalled: no progress for " + std::to_string(quietSeconds) + " s";
    if (up)
      line += " with " + std::to_string(MaxReplicationID - LastReplicationID) + " events waiting";
    else
      line += Started ? ", not connected" : ", not started";
    WriteLogLine(line);
  } else if (transition == status::TStallWatch::Transition::Ended) {
    WriteLogLine("Stall ended after " + std::to_string(quietSeconds) + " s");
  }
}

status::TStatusPublication TAgentThread::Publication() const {
  status::TStatusPublication publication;
  publication.MaxReplicationID = MaxReplicationID;
  publication.LastReplicationID = LastReplicationID;
  publication.sql = LastSql;
  publication.SlaveStatus = SlaveStatus;
  publication.SyncTime = SyncTime;
  publication.metrics = Metrics;
  return publication;
}

void TAgentThread::ShowStatus() { Roster->publish(SlaveServer, SlaveDatabase, Publication()); }

void TAgentThread::IdleWait() {
  if (InSync && News) {
    // Caught up: nothing to do until the watch sees something. Its read is
    // fresh, or the sleep ends at once (a watch that has lost the master
    // leaves the worker to its own reads and pauses).
    TMasterNews::TSleeper sleeper{LastReplicationID, SlaveServer, SlaveDatabase, Roster,
                                  Publication()};
    const TMasterNews::Wake wake = News->Sleep(std::move(sleeper), Timings.idleWake, PauseMutex,
                                               PauseWake, [this] { return Terminated(); });
    if (wake != TMasterNews::Wake::Unwatched) return;
  }
  Pause(Timings.passPause);
}

void TAgentThread::WriteLogLine(const std::string& text) {
  LogLine = text;
  HandOff->run([this] { AppendLogLine(); });
}

void TAgentThread::AppendLogLine() {
  AppendWorkerLine(*LogMemo, FormatWorkerLogLine(db::DateTime::now(), UsesBuddhistEra(),
                                                 SlaveServer, SlaveDatabase, LogLine));
}

}  // namespace tevra::replication
