#pragma once

#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "AgentTimings.h"
#include "DateTime.h"
#include "GapGuard.h"
#include "GapProbe.h"
#include "HandOff.h"
#include "MessageLog.h"
#include "SlaveRoster.h"

namespace tevra::db {
class Connection;
class Query;
}  // namespace tevra::db

namespace tevra::replication {

// The replication worker of one slave: ships the master's logged statements to
// its slave in event order, keeps the slave's cursor in replicate_cfg, and
// refreshes the agent's heartbeat in replicate_lock about once a minute.
//
// Created by the user-interface thread, not started ("suspended"); start() it
// with QThread::LowPriority. It publishes its status into its roster row and
// its error lines into the message log only through the hand-off, blocking
// until the user-interface thread has run the update.
//
// Thread-safety: Terminate() and Terminated() may be called from any thread;
// everything else belongs to the worker's own thread once it runs.
class TAgentThread : public QThread {
  Q_OBJECT

 public:
  TAgentThread(TSlaveRoster* Roster, std::string MasterServer, std::string MasterDatabase,
               std::string MasterUser, std::string MasterPassword, std::string SlaveServer,
               std::string SlaveDatabase, std::string SlaveUser, std::string SlavePassword,
               TMessageLog* LogMemo, std::shared_ptr<THandOff> handOff, int masterPort = 0,
               TAgentTimings timings = {});
  ~TAgentThread() override;

  // Asks the worker to end; it leaves its loop at its next check, and a pause
  // in progress is cut short.
  void Terminate();
  bool Terminated() const;

  const std::string& slaveServer() const { return SlaveServer; }
  const std::string& slaveDatabase() const { return SlaveDatabase; }

 protected:
  void run() override;

 private:
  // The thread body (AgentThread.cpp): opens both connections, makes sure the
  // slave has replicate_cfg, then repeats ReplicationPass until termination.
  void Execute();
  // Connects both servers, sets the character set and bootstraps replicate_cfg.
  // A failure is logged and the start tried again after the error pause; false
  // when termination was asked for before the start succeeded.
  bool StartUp();
  void WriteHeartbeat();

  // Worker thread: sets the published fields and hands them over.
  void SetStatus(const std::string& status, const std::string& text);
  void PublishStatus();
  void WriteLogLine(const std::string& text);
  // User-interface thread, run through the hand-off while the worker waits.
  void ShowStatus();
  void AppendLogLine();

  // One replication pass (ReplicationPass.cpp): brings the slave up to the
  // master's newest event, or ends with an error.
  void ReplicationPass();
  // Ships one batch; returns normally or ends with the error that ended it.
  void ShipBatch();
  // The gap guard over a batch just read from the master (event ids
  // ascending, all above LastReplicationID): returns how many of its leading
  // events may be shipped now. Logs "Gap N..M passed after S s" for each hole
  // passed. When it holds back the whole (non-empty) batch, it publishes
  // "Wait for event N" and ends the pass as if caught up, so the worker
  // pauses before it looks again. May read the master (MasterConnection).
  std::size_t ApplyGapGuard(const std::vector<TGapEvent>& batch);

  // Sleeps, waking early when termination is asked for.
  void Pause(std::int64_t milliseconds);
  // Milliseconds of a steady 64-bit clock.
  static std::int64_t TickCount();

  // Set at construction, constant afterwards.
  TSlaveRoster* Roster;
  std::string MasterServer;
  std::string MasterDatabase;
  std::string MasterUser;
  std::string MasterPassword;
  std::string SlaveServer;
  std::string SlaveDatabase;
  std::string SlaveUser;
  std::string SlavePassword;

  // The worker thread's own, created and released by Execute.
  std::unique_ptr<db::Connection> MasterConnection;
  std::unique_ptr<db::Connection> SlaveConnection;
  std::unique_ptr<db::Query> MasterQuery;
  std::unique_ptr<db::Query> SlaveQuery;

  // Written by the worker thread only; ShowStatus reads them on the
  // user-interface thread while the worker waits for it, so no lock is needed.
  std::int64_t LastReplicationID = 0;
  std::int64_t MaxReplicationID = 0;
  std::string LastSql;
  std::string SlaveStatus;
  bool CaughtUp = false;
  std::int64_t LastMaxRefresh = 0;
  db::DateTime SyncTime;
  std::int32_t MaxRefreshCount = 0;

  TMessageLog* LogMemo;
  // Read by AppendLogLine while the worker waits, like the fields above.
  std::string LogLine;

  // Set at construction, constant afterwards.
  std::shared_ptr<THandOff> HandOff;
  int MasterPort;
  TAgentTimings Timings;

  // The worker thread's own: what it knows of the holes in the log.
  TGapGuard GapGuard;
  TGapProbe GapProbe;

  // Guards the termination request against a pause that is just beginning.
  std::mutex PauseMutex;
  std::condition_variable PauseWake;
};

}  // namespace tevra::replication
