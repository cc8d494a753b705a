#include <gtest/gtest.h>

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
  EXPECT_EQ(host.status(slave), "");  // nothing published before the start succeeds

  host.runWhileServing([&] { startServer(slave.server().host); });
  ASSERT_TRUE(host.waitForSync(slave, 2)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 2);
}
