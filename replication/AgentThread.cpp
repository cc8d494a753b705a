#include "AgentThread.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "Connection.h"
#include "ControlStatements.h"
#include "DbError.h"
#include "Query.h"
#include "WorkerLogLine.h"

namespace tevra::replication {

namespace {

constexpr const char* kCharset = "tis620";
constexpr std::size_t kMessageLogLimit = 1000;
constexpr unsigned kDuplicateKey = 1062;  // ER_DUP_ENTRY

}  // namespace

TAgentThread::TAgentThread(TSlaveRoster* roster, std::string masterServer,
                           std::string masterDatabase, std::string masterUser,
                           std::string masterPassword, std::string slaveServer,
                           std::string slaveDatabase, std::string slaveUser,
                           std::string slavePassword, TMessageLog* logMemo,
                           std::shared_ptr<THandOff> handOff, int masterPort, TAgentTimings timings)
    : Roster(roster),
      MasterServer(std::move(masterServer)),
      MasterDatabase(std::move(masterDatabase)),
      MasterUser(std::move(masterUser)),
      MasterPassword(std::move(masterPassword)),
      SlaveServer(std::move(slaveServer)),
      SlaveDatabase(std::move(slaveDatabase)),
      SlaveUser(std::move(slaveUser)),
      SlavePassword(std::move(slavePassword)),
      LogMemo(logMemo),
      HandOff(std::move(handOff)),
      MasterPort(masterPort),
      Timings(timings),
      GapGuard(timings.gapGrace) {}

TAgentThread::~TAgentThread() = default;

void TAgentThread::Terminate() {
  {
    std::lock_guard<std::mutex> lock(PauseMutex);
    requestInterruption();
  }
  PauseWake.notify_all();
}

bool TAgentThread::Terminated() const { return isInterruptionRequested(); }

void TAgentThread::run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    // Nothing above the thread body can take the error: report it and end.
    std::fprintf(stderr, "replication worker %s/%s ended on an error: %s\n", SlaveServer.c_str(),
                 SlaveDatabase.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "replication worker %s/%s ended on an unknown error\n",
                 SlaveServer.c_str(), SlaveDatabase.c_str());
  }
}

void TAgentThread::Pause(std::int64_t milliseconds) {
  std::unique_lock<std::mutex> lock(PauseMutex);
  PauseWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return Terminated(); });
}

std::int64_t TAgentThread::TickCount() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TAgentThread::Execute() {
  MasterConnection = std::make_unique<db::Connection>();
  MasterConnection->setLogin(
      {MasterServer, MasterDatabase, MasterUser, MasterPassword, MasterPort});
  MasterConnection->setCompression(true);
  MasterConnection->setCharset(kCharset);
  MasterConnection->setReadTimeout(Timings.readTimeout);
  MasterConnection->setWriteTimeout(Timings.writeTimeout);
  MasterQuery = std::make_unique<db::Query>(*MasterConnection);
  MasterQuery->setParamCheck(false);

  SlaveConnection = std::make_unique<db::Connection>();
  // Slaves are always reached on the default port.
  SlaveConnection->setLogin({SlaveServer, SlaveDatabase, SlaveUser, SlavePassword});
  SlaveConnection->setCharset(kCharset);
  SlaveConnection->setCompression(true);
  SlaveConnection->setReadTimeout(Timings.readTimeout);
  SlaveConnection->setWriteTimeout(Timings.writeTimeout);
  SlaveQuery = std::make_unique<db::Query>(*SlaveConnection);
  SlaveQuery->setParamCheck(false);

  // Released in this order however the body ends; a query goes before its connection.
  struct Release {
    TAgentThread* self;
    ~Release() {
      self->SlaveQuery.reset();
      self->SlaveConnection.reset();
      self->MasterQuery.reset();
      self->MasterConnection.reset();
    }
  } release{this};

  MaxRefreshCount = 0;

  if (SlaveServer == MasterServer && SlaveDatabase == MasterDatabase) {
    SlaveStatus = "Error";
    LastSql = "Master = Slave , " + SlaveServer + "/" + SlaveDatabase + " = " + MasterServer + "/" +
              MasterDatabase;
    PublishStatus();
    return;
  }

  if (StartUp()) {
    std::int64_t heartbeatTime = TickCount();
    do {
      bool failed = false;
      try {
        ReplicationPass();
      } catch (const std::exception& e) {
        WriteLogLine(e.what());
        Pause(Timings.errorPause);
        failed = true;
      }
      if (TickCount() - heartbeatTime > Timings.heartbeat) {
        heartbeatTime = TickCount();
        WriteHeartbeat();
      }
      if (!failed) Pause(Timings.passPause);
    } while (!Terminated());
  }

  try {
    SetStatus("Terminated", "");
  } catch (...) {
    // The worker is ending; a status it cannot show changes nothing.
  }
}

bool TAgentThread::StartUp() {
  // A start that fails on an unreachable server or a failing statement is
  // logged and tried again, so that the slave is not silently left behind.
  bool seedPending = false;  // replicate_cfg was created by an attempt that could not seed it
  for (;;) {
    try {
      MasterConnection->connect();
      SlaveConnection->connect();

      // The character set was already asked for at connect; these only repeat it.
      for (db::Query* query : {MasterQuery.get(), SlaveQuery.get()}) {
        try {
          query->close();
          query->setSql("set names tis620");
          query->execute();
        } catch (...) {
        }
      }

      SlaveQuery->close();
      SlaveQuery->setSql(statements::ShowReplicateCfg());
      SlaveQuery->open();
      const bool missing = SlaveQuery->eof();
      SlaveQuery->close();
      if (missing) {
        try {
          SlaveQuery->setSql(statements::CreateReplicateCfg());
          SlaveQuery->execute();
        } catch (...) {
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
        MasterQuery->close();
        MasterQuery->setSql(statements::SelectMaxEventIdAsCc());
        MasterQuery->open();
        const std::string newest = MasterQuery->fieldByName("cc").asString();
        MasterQuery->close();
        if (!newest.empty()) {
          SlaveQuery->close();
          SlaveQuery->setSql(statements::SeedReplicateCfg(*SlaveConnection, MasterServer, newest));
          try {
            SlaveQuery->execute();
          } catch (const db::DbError& e) {
            // A row already there (an earlier attempt whose reply was lost) is the seed.
            if (e.number() != kDuplicateKey) throw;
          }
        }
        seedPending = false;
      }
      SlaveQuery->close();
      return true;
    } catch (const std::exception& e) {
      MasterQuery->close();
      SlaveQuery->close();
      WriteLogLine(e.what());
      Pause(Timings.errorPause);
      if (Terminated()) return false;
    }
  }
}

void TAgentThread::WriteHeartbeat() {
  try {
    MasterQuery->close();
    MasterQuery->setSql(
        statements::UpdateReplicateLock(*MasterConnection, db::DateTime::now(), ComputerName()));
    MasterQuery->execute();
  } catch (...) {
    // A missed heartbeat is made up a minute later.
  }
}

void TAgentThread::SetStatus(const std::string& status, const std::string& text) {
  SlaveStatus = status;
  LastSql = text;
  PublishStatus();
}

void TAgentThread::PublishStatus() {
  // A closed hand-off means the program is ending: the worker goes on to its end.
  HandOff->run([this] { ShowStatus(); });
}

void TAgentThread::ShowStatus() {
  TStatusPublication publication;
  publication.MaxReplicationID = static_cast<std::int32_t>(MaxReplicationID);
  publication.LastReplicationID = static_cast<std::int32_t>(LastReplicationID);
  publication.sql = LastSql;
  publication.SlaveStatus = SlaveStatus;
  publication.SyncTime = SyncTime;
  Roster->publish(SlaveServer, SlaveDatabase, publication);
}

void TAgentThread::WriteLogLine(const std::string& text) {
  LogLine = text;
  HandOff->run([this] { AppendLogLine(); });
}

void TAgentThread::AppendLogLine() {
  if (static_cast<std::size_t>(LogMemo->lineCount()) > kMessageLogLimit) LogMemo->clear();
  LogMemo->append(FormatWorkerLogLine(db::DateTime::now(), UsesBuddhistEra(), SlaveServer,
                                      SlaveDatabase, LogLine));
}

}  // namespace tevra::replication
