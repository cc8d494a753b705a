#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <string>
#include <vector>

#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

constexpr int kEvents = 4000;

std::vector<std::string> numberedInserts() {
  std::vector<std::string> sqls;
  for (int n = 1; n <= kEvents; ++n)
    sqls.push_back("insert into t (n) values (" + std::to_string(n) + ")");
  return sqls;
}

// Kills one server in the middle of a catch-up and starts it again: the worker
// goes on by itself and every event reaches the slave (an event whose reply was
// lost may run twice, which the key turns into a silent duplicate).
void catchUpSurvivesAKill(bool killMaster) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int primary key)");
  slave.createReplicateCfg();
  master.logEvents(numberedInserts());
  // Listed, as every slave of a roster is: a hold check that fails while the
  // master is down holds a slave whose host has no row until termination.
  master.addSlave(slave);
  const std::string victim = killMaster ? master.server().host : slave.server().host;
  ServerBack back(victim);

  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitFor([&] { return host.lastReplicationId(slave) >= 200; }, 60000));
  host.runWhileServing([&] { killServer(victim); });
  ASSERT_NE(host.status(slave), "Active-Sync") << "caught up before the kill: nothing was tested";
  // The worker meets the dead server and says so.
  ASSERT_TRUE(host.waitFor([&] { return host.log.lineCount() > 0; }));
  host.runWhileServing([&] { startServer(victim); });

  ASSERT_TRUE(host.waitForSync(slave, kEvents, 300000))
      << host.status(slave) << " at " << host.lastReplicationId(slave) << ", last log line: "
      << host.log.line(host.log.lineCount() - 1);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), kEvents);
  EXPECT_EQ(slave.cursor(master.server().host), kEvents);
}

}  // namespace

TEST(AgentThreadFault, SlaveKilledDuringCatchUpLosesNoEvent) { catchUpSurvivesAKill(false); }

TEST(AgentThreadFault, MasterKilledDuringCatchUpLosesNoEvent) { catchUpSurvivesAKill(true); }

TEST(AgentThreadFault, SlaveDownAtStartIsLoggedThenCaughtUp) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  slave.createReplicateCfg();
  master.logEvents({"insert into t values (1)", "insert into t values (2)"});
  master.addSlave(slave);
  ServerBack back(slave.server().host);

  WorkerHost host;
  host.runWhileServing([&] { stopServer(slave.server().host); });
  host.start(master, slave);
  ASSERT_TRUE(host.waitFor([&] { return host.log.lineCount() > 0; }));
  EXPECT_NE(host.log.line(0).find(" " + slave.server().host + "/" + slave.name() + "  "),
            std::string::npos)
      << host.log.line(0);
  // Not started: the row says which server the worker is trying to reach.
  EXPECT_EQ(host.status(slave), "Connect to Slave");

  host.runWhileServing([&] { startServer(slave.server().host); });
  ASSERT_TRUE(host.waitForSync(slave, 2)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 2);
}

TEST(AgentThreadFault, FrozenSlaveTimesOutWithoutHoldingTheOthersOrStop) {
  MasterDatabase master;
  std::vector<std::unique_ptr<SlaveDatabase>> slaves;
  for (const Server& server : slaveServers()) {
    auto slave = std::make_unique<SlaveDatabase>(server);
    slave->exec("create table t (n int primary key)");
    slave->createReplicateCfg();
    slave->setCursor(master.server().host, 0);
    slaves.push_back(std::move(slave));
  }
  ASSERT_EQ(slaves.size(), 2u);
  SlaveDatabase& frozen = *slaves[0];
  SlaveDatabase& other = *slaves[1];

  auto timings = shortTimings();
  timings.readTimeout = 2;
  timings.writeTimeout = 2;
  timings.connectTimeout = 2;  // a reconnect to the frozen slave gives up as soon
  WorkerHost host;
  replication::TAgentThread* stuck = host.start(master, frozen, timings);
  host.start(master, other, timings);
  for (const auto& slave : slaves) ASSERT_TRUE(host.waitForSync(*slave, 0));

  ThawBack thaw(frozen.server().host);
  host.runWhileServing([&] { freezeServer(frozen.server().host); });
  thaw.frozen = true;
  master.logEvents({"insert into t values (1)", "insert into t values (2)"});

  // The other slave goes on as if nothing happened.
  ASSERT_TRUE(host.waitForSync(other, 2, 15000)) << host.status(other);
  // The frozen one's worker gives up its read and says which slave it was.
  const std::string where = " " + frozen.server().host + "/" + frozen.name() + "  ";
  ASSERT_TRUE(host.waitFor(
      [&] {
        for (int i = 0; i < host.log.lineCount(); ++i)
          if (host.log.line(i).find(where) != std::string::npos) return true;
        return false;
      },
      20000));
  for (int i = 0; i < host.log.lineCount(); ++i)
    EXPECT_EQ(host.log.line(i).find(" " + other.server().host + "/" + other.name() + "  "),
              std::string::npos)
        << host.log.line(i);

  // Asked to stop while the slave is still frozen, it ends within a time-out.
  QElapsedTimer clock;
  clock.start();
  stuck->Terminate();
  ASSERT_TRUE(host.waitFor([&] { return stuck->isFinished(); }, 30000));
  EXPECT_LE(clock.elapsed(), (timings.readTimeout + timings.writeTimeout) * 1000 + 2000);
  host.stop(stuck);

  // Nothing is lost once the slave goes on.
  host.runWhileServing([&] { thawServer(frozen.server().host); });
  thaw.frozen = false;
  host.start(master, frozen, timings);
  ASSERT_TRUE(host.waitForSync(frozen, 2)) << host.status(frozen);
  EXPECT_EQ(queryInt(frozen, "select count(*) from t"), 2);
  EXPECT_EQ(queryInt(other, "select count(*) from t"), 2);
}
