#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

// What the slave's worker last published for monitoring; default values
// before it has.
status::TWorkerMetrics metricsOf(const WorkerHost& host, const ScratchDatabase& slave) {
  return host.row(slave).metrics.value_or(status::TWorkerMetrics{});
}

int linesContaining(const app::TMessageLog& log, const std::string& text) {
  int found = 0;
  for (int i = 0; i < log.lineCount(); ++i)
    if (log.line(i).find(text) != std::string::npos) ++found;
  return found;
}

}  // namespace

TEST(WorkerMetrics, CountersAfterABatchWithASyntaxErrorADuplicateKeyAndAMissingTable) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int primary key)");
  slave.exec("insert into t values (2)");
  slave.createReplicateCfg();
  // One run of plain statements holding all three failures, and a statement
  // that runs alone (so both ways of shipping count).
  master.logEvents({"insert into t values (1)", "insert into t valuez (3)",
                    "insert into t values (2)", "insert into missing values (1)",
                    "insert into t values (4)", "create table u (n int)"});
  const int last = master.maxEventId();

  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, last)) << host.status(slave);

  const status::TWorkerMetrics m = metricsOf(host, slave);
  EXPECT_EQ(m.eventsApplied, 3u);
  EXPECT_EQ(m.statementsRejected, 1u);
  EXPECT_EQ(m.statementsPassedSilently, 2u);
  EXPECT_GE(m.batches, 1u);
  EXPECT_EQ(m.passErrors, 0u);
  EXPECT_FALSE(m.lastErrorTime);
  EXPECT_EQ(m.cursorEventId, last);
  EXPECT_EQ(m.newestEventId, last);
  EXPECT_EQ(m.lagSeconds, 0);
  EXPECT_TRUE(m.lastProgressTime);
  EXPECT_FALSE(m.stalled);
  EXPECT_EQ(linesContaining(host.log, " SQL>insert into t valuez (3)"), 1);
}

TEST(WorkerMetrics, PassErrorsAndTheLastErrorAreKept) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.createReplicateCfg();
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 0));

  // Without its log the master fails every pass.
  master.exec("rename table replicate_log to replicate_log_away");
  ASSERT_TRUE(host.waitFor([&] { return metricsOf(host, slave).passErrors >= 2; }));
  const status::TWorkerMetrics m = metricsOf(host, slave);
  ASSERT_TRUE(m.lastErrorTime);
  EXPECT_NE(m.lastErrorText.find("#42S02"), std::string::npos) << m.lastErrorText;
  master.exec("rename table replicate_log_away to replicate_log");
  EXPECT_TRUE(host.waitForSync(slave, 0));
}

TEST(WorkerMetrics, AHeldSlaveShowsItsLagInEventsAndSecondsAndZeroOnceCaughtUp) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  slave.createReplicateCfg();
  slave.setCursor(master.server().host, 0);
  master.addSlave(slave, "Y");
  master.logEvents({"insert into t values (1)", "insert into t values (2)",
                    "insert into t values (3)", "insert into t values (4)",
                    "insert into t values (5)"});
  // The oldest waiting event was logged two minutes ago, the others later.
  master.exec("update replicate_log set event_time = now() - interval 120 second "
              "where event_id = 1");
  master.exec("update replicate_log set event_time = now() - interval 30 second "
              "where event_id > 1");

  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitFor([&] { return metricsOf(host, slave).newestEventId == 5; }))
      << host.status(slave);
  const status::TWorkerMetrics held = metricsOf(host, slave);
  EXPECT_EQ(host.status(slave), "Wait for init");
  EXPECT_EQ(held.cursorEventId, 0);
  EXPECT_GE(held.lagSeconds, 120);
  EXPECT_LT(held.lagSeconds, 150);

  master.exec("update replicate_slave set init_wait = 'N'");
  ASSERT_TRUE(host.waitForSync(slave, 5)) << host.status(slave);
  const status::TWorkerMetrics caughtUp = metricsOf(host, slave);
  EXPECT_EQ(caughtUp.newestEventId, caughtUp.cursorEventId);
  EXPECT_EQ(caughtUp.lagSeconds, 0);
  EXPECT_EQ(caughtUp.eventsApplied, 5u);
}

TEST(WorkerMetrics, AHeldSlaveWithEventsWaitingStallsOnceAndClearsWhenReleased) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  slave.createReplicateCfg();
  slave.setCursor(master.server().host, 0);
  master.addSlave(slave, "Y");
  const int id = master.logEvent("insert into t values (1)");

  replication::TAgentTimings timings = shortTimings();
  timings.stall = 1500;
  WorkerHost host;
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitFor([&] { return metricsOf(host, slave).stalled; }, 15000));
  // Several holds later: still stalled, and the beginning was logged once.
  host.waitFor([] { return false; }, 1000);
  EXPECT_TRUE(metricsOf(host, slave).stalled);
  EXPECT_EQ(linesContaining(host.log, "Stalled: no progress for "), 1);
  EXPECT_EQ(linesContaining(host.log, " with 1 events waiting"), 1);
  EXPECT_EQ(linesContaining(host.log, "Stall ended after "), 0);

  master.exec("update replicate_slave set init_wait = 'N'");
  ASSERT_TRUE(host.waitForSync(slave, id)) << host.status(slave);
  EXPECT_FALSE(metricsOf(host, slave).stalled);
  EXPECT_EQ(linesContaining(host.log, "Stalled: no progress for "), 1);
  EXPECT_EQ(linesContaining(host.log, "Stall ended after "), 1);
}

TEST(WorkerMetrics, ACaughtUpSlaveNeverStalls) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.createReplicateCfg();
  replication::TAgentTimings timings = shortTimings();
  timings.stall = 300;
  WorkerHost host;
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, 0));
  host.waitFor([] { return false; }, 1500);
  EXPECT_FALSE(metricsOf(host, slave).stalled);
  EXPECT_EQ(linesContaining(host.log, "Stalled"), 0);
}
