#pragma once

#include <QThread>

#include <cstdint>
#include <memory>
#include <string>

#include "AgentTimings.h"
#include "DateTime.h"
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
  // Everything below is the worker's own; the engine fills it in.
  TSlaveRoster* Roster;
  std::string MasterServer;
  std::string MasterDatabase;
  std::string MasterUser;
  std::string MasterPassword;
  std::string SlaveServer;
  std::string SlaveDatabase;
  std::string SlaveUser;
  std::string SlavePassword;
  TMessageLog* LogMemo;
  std::shared_ptr<THandOff> HandOff;
  int MasterPort;
  TAgentTimings Timings;
};

}  // namespace tevra::replication
