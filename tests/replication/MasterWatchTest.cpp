#include <QObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Connection.h"
#include "ControlStatements.h"
#include "LockStamp.h"
#include "MasterWatch.h"
#include "Query.h"
#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;
using replication::TLockStamp;
using replication::TMasterWatch;

namespace {

constexpr int kHeartbeatMs = 300;

// The lock row as Start leaves it: one row stamped with this computer's name
// at the given time, read back as Start reads it.
std::optional<TLockStamp> stampAsStartDoes(MasterDatabase& master, const std::string& lastActive) {
  master.exec("delete from replicate_lock");
  master.exec("insert into replicate_lock values ('" + lastActive + "', '" +
              replication::ComputerName() + "')");
  db::Connection connection;
  master.configure(connection);
  db::Query query(connection);
  connection.begin();
  std::optional<TLockStamp> stamp = replication::ReadLockStampForUpdate(query);
  connection.commit();
  return stamp;
}

// "last_active|computer_name" of the lock row; nothing when there is none.
std::optional<std::string> lockRow(const MasterDatabase& master) {
  return queryValue(master, "select concat(last_active, '|', computer_name) from replicate_lock");
}

// A master watch over the test's master database, and what it reported
// (received on this thread, as the host receives it).
class WatchRun {
 public:
  WatchRun(const MasterDatabase& master, std::optional<TLockStamp> stamp,
           replication::TAgentTimings timings, std::int64_t lockAgeMs = 300000) {
    const Server& s = master.server();
    watch_ = std::make_unique<TMasterWatch>(db::Login{s.host, master.name(), s.user, s.password, 0},
                                            std::move(stamp), timings, lockAgeMs);
    QObject::connect(watch_.get(), &TMasterWatch::heartbeatWritten, &context_,
                     [this](double) { ++heartbeats; });
    QObject::connect(watch_.get(), &TMasterWatch::lockUnconfirmed, &context_,
                     [this] { ++unconfirmed; });
    QObject::connect(watch_.get(), &TMasterWatch::lockLost, &context_,
                     [this](const QByteArray& line) { lost.push_back(line.toStdString()); });
    watch_->start();
  }
  // The watch never waits for this thread, so waiting for it here is safe.
  ~WatchRun() { stop(); }
  void stop() {
    watch_->Terminate();
    watch_->wait();
  }
  TMasterWatch& watch() { return *watch_; }

  int heartbeats = 0;
  int unconfirmed = 0;
  std::vector<std::string> lost;

 private:
  QObject context_;
  std::unique_ptr<TMasterWatch> watch_;
};

replication::TAgentTimings watchTimings() {
  replication::TAgentTimings timings = shortTimings();
  timings.heartbeat = kHeartbeatMs;
  return timings;
}

}  // namespace

TEST(MasterWatch, HeartbeatComesOnlyAfterItsInterval) {
  MasterDatabase master;
  WorkerHost host;
  replication::TAgentTimings timings = shortTimings();
  timings.heartbeat = 1500;
  WatchRun run(master, stampAsStartDoes(master, "2000-01-01 00:00:00"), timings);
  host.waitFor([] { return false; }, 700);
  EXPECT_EQ(queryValue(master, "select last_active from replicate_lock"), "2000-01-01 00:00:00");
  EXPECT_EQ(run.heartbeats, 0);

  ASSERT_TRUE(host.waitFor(
      [&] {
        return queryValue(master, "select last_active from replicate_lock") != "2000-01-01 00:00:00";
      },
      20000));
  EXPECT_EQ(queryValue(master, "select computer_name from replicate_lock"),
            replication::ComputerName());
  const auto written = db::DateTime::parse(*queryValue(master, "select last_active from replicate_lock"));
  ASSERT_TRUE(written);
  EXPECT_LT(std::abs(written->toMsecs() - db::DateTime::now().toMsecs()), 60000);
  EXPECT_TRUE(host.waitFor([&] { return run.heartbeats > 0; }, 5000));
}

// Wherever a worker spends long (a start that keeps failing, a held slave, a
// catch-up of many batches in one pass), the lock's heartbeat must stay
// younger than the lock age, or a second agent would take the lock from a
// live one. The master watch keeps it beside the worker.
TEST(MasterWatch, HeartbeatStaysYoungWhereverTheWorkerSpendsLong) {
  constexpr int kWatchHeartbeatMs = 500;
  // last_active keeps whole seconds, and the watch writes every half second
  // here: 3 s is well above a kept heartbeat and well below the 5 s the watch
  // lasts.
  constexpr std::int64_t kLimitMs = 3000;
  constexpr int kWatchMs = 5000;
  constexpr int kSlowEvents = 1500;  // 4 ms each: about 7 s of catching up
  const std::string& masterHost = masterServer().host;
  // Nothing listens on this address of the test net.
  const Server nowhere{masterHost.substr(0, masterHost.rfind('.')) + ".250",
                       masterServer().user, masterServer().password};

  struct Case {
    const char* name;
    std::function<void(MasterDatabase&, SlaveDatabase&)> prepare;
    bool unreachableSlave;
    // True once the worker is where it spends long, and while it stays there.
    std::function<bool(WorkerHost&, const SlaveDatabase&)> there;
  };
  const Case cases[] = {
      {"start retried against an unreachable slave",
       [](MasterDatabase&, SlaveDatabase&) {}, true,
       [](WorkerHost& host, const SlaveDatabase&) { return host.log.lineCount() > 0; }},
      {"slave held by init_wait",
       [](MasterDatabase& master, SlaveDatabase& slave) { master.addSlave(slave, "Y"); }, false,
       [](WorkerHost& host, const SlaveDatabase& slave) {
         return host.status(slave) == "Wait for init";
       }},
      {"long catch-up in one pass",
       [](MasterDatabase& master, SlaveDatabase& slave) {
         slave.createReplicateCfg();
         slave.setCursor(master.server().host, 0);
         master.logEvents(std::vector<std::string>(kSlowEvents, "do sleep(0.004)"));
       },
       false,
       [](WorkerHost& host, const SlaveDatabase& slave) {
         const std::int64_t at = host.lastReplicationId(slave);
         return at > 0 && at < kSlowEvents;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterDatabase master;
    SlaveDatabase slave(slaveServers()[0]);
    c.prepare(master, slave);
    replication::TAgentTimings timings = shortTimings();
    timings.heartbeat = kWatchHeartbeatMs;
    WorkerHost host;
    // Start stamps the lock just before it starts the watch and the workers.
    WatchRun run(master, stampAsStartDoes(master, db::DateTime::now().toSqlText()), timings);
    if (c.unreachableSlave)
      host.start(masterHost, master.name(), nowhere, slave.name(), timings);
    else
      host.start(master, slave, timings);
    ASSERT_TRUE(host.waitFor([&] { return c.there(host, slave); }));

    std::int64_t oldest = 0;
    for (int waited = 0; waited < kWatchMs; waited += 100) {
      host.waitFor([] { return false; }, 100);
      const auto written =
          db::DateTime::parse(queryValue(master, "select last_active from replicate_lock").value_or(""));
      ASSERT_TRUE(written);
      oldest = std::max(oldest, db::DateTime::now().toMsecs() - written->toMsecs());
    }
    ASSERT_TRUE(c.there(host, slave)) << "the worker moved on during the watch: nothing was tested";
    EXPECT_LT(oldest, kLimitMs);
    EXPECT_EQ(queryValue(master, "select computer_name from replicate_lock"),
              replication::ComputerName());
  }
}

// Another agent forced the lock, an agent started on this computer after this
// one's heartbeat had lapsed (this one paused, say), or the row was deleted:
// the watch says so once, and stamps the row no more.
TEST(MasterWatch, RowNoLongerItsOwnIsReportedOnceAndLeftAlone) {
  struct Case {
    const char* name;
    std::string change;                // run on the master after the first heartbeat
    std::optional<std::string> named;  // what the line names, when a row is left
  };
  const Case cases[] = {
      {"another computer forced it",
       "update replicate_lock set last_active = now(), computer_name = 'OTHER-PC'", "OTHER-PC"},
      {"a successor on this computer",
       "update replicate_lock set last_active = last_active - interval 7 second",
       replication::ComputerName()},
      {"the row was deleted", "delete from replicate_lock", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MasterDatabase master;
    WorkerHost host;
    WatchRun run(master, stampAsStartDoes(master, db::DateTime::now().toSqlText()),
                 watchTimings());
    ASSERT_TRUE(host.waitFor([&] { return run.heartbeats > 0; }, 10000));
    master.exec(c.change);
    const std::optional<std::string> changed = lockRow(master);

    ASSERT_TRUE(host.waitFor([&] { return !run.lost.empty(); }, 10000));
    const int heartbeats = run.heartbeats;
    host.waitFor([] { return false; }, 5 * kHeartbeatMs);
    ASSERT_EQ(run.lost.size(), 1u) << "one line, not one per heartbeat";
    EXPECT_EQ(run.heartbeats, heartbeats) << "no heartbeat after the loss";
    EXPECT_EQ(lockRow(master), changed) << "the other agent's row is left as it is";

    const std::string& line = run.lost[0];
    EXPECT_NE(line.find(" " + master.server().host + "/" + master.name() + "  Lock lost: "),
              std::string::npos)
        << line;
    if (c.named)
      EXPECT_NE(line.find("taken over by " + *c.named + " at "), std::string::npos) << line;
    else
      EXPECT_NE(line.find("row is gone"), std::string::npos) << line;
  }
}

TEST(MasterWatch, FailingHeartbeatsAreTriedAgainAndSayWhenTheLockMayHaveLapsed) {
  MasterDatabase master;
  WorkerHost host;
  replication::TAgentTimings timings = watchTimings();
  timings.errorPause = 100;
  constexpr std::int64_t kLockAgeMs = 1000;
  WatchRun run(master, stampAsStartDoes(master, db::DateTime::now().toSqlText()), timings,
               kLockAgeMs);
  ASSERT_TRUE(host.waitFor([&] { return run.heartbeats > 0; }, 10000));

  // The table out of reach: the heartbeat fails, which is no loss.
  master.exec("rename table replicate_lock to replicate_lock_away");
  ASSERT_TRUE(host.waitFor([&] { return run.unconfirmed > 0; }, 10000));
  EXPECT_TRUE(run.lost.empty());
  const int heartbeats = run.heartbeats;

  master.exec("rename table replicate_lock_away to replicate_lock");
  ASSERT_TRUE(host.waitFor([&] { return run.heartbeats > heartbeats; }, 10000))
      << "the row nobody took is this agent's again";
  EXPECT_EQ(run.unconfirmed, 1) << "said once per outage";
  EXPECT_TRUE(run.lost.empty());
  const auto written = db::DateTime::parse(*queryValue(master, "select last_active from replicate_lock"));
  ASSERT_TRUE(written);
  EXPECT_LT(std::abs(written->toMsecs() - db::DateTime::now().toMsecs()), 3000);
}
