#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentThread.h"
#include "AgentTimings.h"
#include "Connection.h"
#include "HandOff.h"
#include "MasterNews.h"
#include "MasterWatch.h"
#include "MessageLog.h"
#include "SlaveRoster.h"
#include "TestServers.h"

namespace tevra::test {

// Pauses short enough for tests: pass, hold, error, newest-event refresh,
// heartbeat, the cut of a stopping worker's connections.
replication::TAgentTimings shortTimings();

// A master database holding the three control tables the workers read.
class MasterDatabase : public ScratchDatabase {
 public:
  MasterDatabase();

  // Logs one event as the writers of the master do; returns its event_id.
  int logEvent(const std::string& sql, const std::string& client = "WARD-PC");
  // Logs many events with one statement, in order.
  void logEvents(const std::vector<std::string>& sqls, const std::string& client = "WARD-PC");
  int maxEventId() const;
  // Lists a slave in replicate_slave, as the roster is loaded from it.
  void addSlave(const ScratchDatabase& slave, const std::string& initWait = "N");
};

// A slave database, optionally with replicate_cfg (and a cursor row for the master).
class SlaveDatabase : public ScratchDatabase {
 public:
  explicit SlaveDatabase(const Server& server, const std::string& prefix = "tv_slave");

  void createReplicateCfg();
  void setCursor(const std::string& masterHost, int cursor);
  // The cursor row of a master, or nothing when there is none.
  std::optional<long long> cursor(const std::string& masterHost) const;
};

// A slave whose events are not idempotent: each adds one to a counter, so an
// event that runs twice or not at all shows in the final count. The counter
// is at 0 and replicate_cfg has no row, so the worker ships the master's log
// from its first event.
class CounterSlave : public SlaveDatabase {
 public:
  CounterSlave();
  int count() const;
};

// `events` increments of the counter; with a pause of `sleepMs` in each, so
// that a catch-up lasts long enough to be hit in the middle of a batch.
std::vector<std::string> increments(int events, int sleepMs = 0);

// The sessions running an increment on the slave (other than the asking one):
// with the counter row locked elsewhere, they wait for the lock. `statement`:
// the beginning of the statements looked for.
std::vector<std::string> lockWaiters(db::Connection& admin, const ScratchDatabase& slave,
                                     const std::string& statement = "update counter");

// How many lines of the message log hold the text.
int linesContaining(const app::TMessageLog& log, const std::string& text);

// The server's count of rollbacks so far.
long long rollbacks(const Server& server);

// Holds the counter row locked from a session of its own until released.
class RowLock {
 public:
  explicit RowLock(const ScratchDatabase& slave);
  void release() { connection_.disconnect(); }

 private:
  db::Connection connection_;
};

// The first column of the first row of a statement, read over a new connection
// (so that it works across a restart of the server); nothing when no row.
std::optional<std::string> queryValue(const ScratchDatabase& database, const std::string& sql);
int queryInt(const ScratchDatabase& database, const std::string& sql);

// Starts a server again when the test leaves, however it leaves, so that the
// tests after it find every server up.
class ServerBack {
 public:
  explicit ServerBack(std::string host) : host_(std::move(host)) {}
  ~ServerBack() {
    try {
      startServer(host_);
    } catch (const std::exception&) {
    }
  }
  ServerBack(const ServerBack&) = delete;
  ServerBack& operator=(const ServerBack&) = delete;

 private:
  std::string host_;
};

// Sets a global variable of one server for a test (value as an SQL literal:
// quote a text) and puts the old value back when restored or when the test
// leaves. Sessions take most settings from the
// globals when they connect, so a worker started meanwhile keeps the value.
class GlobalSetting {
 public:
  GlobalSetting(const Server& server, std::string name, const std::string& value);
  ~GlobalSetting();
  GlobalSetting(const GlobalSetting&) = delete;
  GlobalSetting& operator=(const GlobalSetting&) = delete;
  void restore();

 private:
  db::Connection admin_;
  std::string name_;
  std::optional<std::string> old_;
};

// The user-interface side of the workers: the roster, the message log and the
// hand-off, served by this (the test's main) thread while it waits. Ends every
// worker it started before it goes.
class WorkerHost {
 public:
  WorkerHost();
  ~WorkerHost();
  WorkerHost(const WorkerHost&) = delete;
  WorkerHost& operator=(const WorkerHost&) = delete;

  app::TSlaveRoster roster;
  app::TMessageLog log;
  std::shared_ptr<status::THandOff> handOff;
  // The account workers log in to the master with; empty: the test account.
  std::string masterUser;
  std::string masterPassword;
  // When set, the statement the workers list the master's open writers with.
  std::string gapListStatement;
  // The news of the master watch that watch() started; workers started after
  // it share it. Null until then: workers read the master themselves.
  std::shared_ptr<replication::TMasterNews> news;

  // Starts a master watch over the master database (its reads only: its
  // heartbeat is put off for the test's length), logged in as user (empty:
  // the test account). It ends after the workers.
  void watch(const MasterDatabase& master, replication::TAgentTimings timings,
             const std::string& user = {}, const std::string& password = {});

  // Adds the slave's roster row and starts its worker.
  replication::TAgentThread* start(const MasterDatabase& master, const ScratchDatabase& slave,
                                   replication::TAgentTimings timings = shortTimings(),
                                   int masterPort = 0);
  replication::TAgentThread* start(const std::string& masterHost, const std::string& masterDb,
                                   const Server& slaveServer, const std::string& slaveDb,
                                   replication::TAgentTimings timings = shortTimings(),
                                   int masterPort = 0);
  // Asks the worker to end and waits for it while serving its hand-offs; deletes it.
  void stop(replication::TAgentThread* worker);

  // Serves the hand-offs until the condition holds; false on timeout.
  bool waitFor(const std::function<bool()>& condition, int timeoutMs = 30000);
  // Runs a blocking job (a server script) on a helper thread while serving.
  void runWhileServing(const std::function<void()>& job);

  // The roster row of a slave database (the first with that host and database).
  const app::TRosterRow& row(const ScratchDatabase& slave) const;
  std::string status(const ScratchDatabase& slave) const;
  std::int64_t lastReplicationId(const ScratchDatabase& slave) const;
  // Serves until the slave's row shows "Active-Sync" with this cursor.
  bool waitForSync(const ScratchDatabase& slave, std::int64_t eventId, int timeoutMs = 30000);
  // The same, while killing the worker's sessions on the slave database (every
  // session there but the asking one) at most once per `interval`, eight kills
  // at the most, so that a catch-up is cut in the middle of its batches.
  struct CutSync {
    bool synced = false;
    int cuts = 0;  // sessions killed
  };
  CutSync waitForSyncCuttingSessions(const ScratchDatabase& slave, int eventId,
                                     std::chrono::milliseconds interval, int timeoutMs);

 private:
  std::vector<replication::TAgentThread*> workers_;
  std::unique_ptr<replication::TMasterWatch> watch_;
};

}  // namespace tevra::test
