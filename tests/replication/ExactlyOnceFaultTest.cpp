#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Connection.h"
#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

TEST(ExactlyOnceFault, SlaveSessionKilledMidBatchRunsNothingTwice) {
  MasterDatabase master;
  CounterSlave slave;
  constexpr int kEvents = 3000;
  master.logEvents(increments(kEvents, 1));
  WorkerHost host;
  host.start(master, slave);

  const auto cut =
      host.waitForSyncCuttingSessions(slave, kEvents, std::chrono::milliseconds(250), 180000);
  ASSERT_TRUE(cut.synced) << host.status(slave) << " at " << host.lastReplicationId(slave);
  EXPECT_GE(cut.cuts, 4);
  EXPECT_EQ(slave.count(), kEvents);
  EXPECT_EQ(slave.cursor(master.server().host), kEvents);
}

TEST(ExactlyOnceFault, SlaveServerKilledMidBatchRunsNothingTwice) {
  MasterDatabase master;
  CounterSlave slave;
  constexpr int kEvents = 3000;
  master.logEvents(increments(kEvents, 1));
  master.addSlave(slave);
  const std::string victim = slave.server().host;
  ServerBack back(victim);

  WorkerHost host;
  host.start(master, slave);
  std::int64_t seen = 0;
  for (int kill = 1; kill <= 2; ++kill) {
    SCOPED_TRACE(kill);
    // Wait for progress since the last restart, then kill the slave under the worker.
    ASSERT_TRUE(
        host.waitFor([&] { return host.lastReplicationId(slave) >= seen + 300; }, 120000));
    const int lines = host.log.lineCount();
    host.runWhileServing([&] { killServer(victim); });
    ASSERT_LT(host.lastReplicationId(slave), kEvents) << "caught up before the kill";
    ASSERT_TRUE(host.waitFor([&] { return host.log.lineCount() > lines; }));
    host.runWhileServing([&] { startServer(victim); });
    seen = host.lastReplicationId(slave);
  }

  ASSERT_TRUE(host.waitForSync(slave, kEvents, 300000))
      << host.status(slave) << " at " << host.lastReplicationId(slave);
  EXPECT_EQ(slave.count(), kEvents);
  EXPECT_EQ(slave.cursor(master.server().host), kEvents);
}

// A statement that meets a lock held elsewhere fails with a lock-wait timeout
// or is interrupted by KILL QUERY: neither is the statement's fault, so its
// run is rolled back and sent again, and every event still applies once.
TEST(ExactlyOnceFault, LockWaitTimeoutAndKillQuerySendTheRunAgain) {
  for (const bool killQuery : {false, true}) {
    SCOPED_TRACE(killQuery ? "KILL QUERY" : "lock-wait timeout");
    MasterDatabase master;
    CounterSlave slave;
    WorkerHost host;
    {
      // The worker's session takes the short timeout when it connects.
      GlobalSetting timeout(slave.server(), "innodb_lock_wait_timeout", killQuery ? "50" : "1");
      host.start(master, slave);
      ASSERT_TRUE(host.waitForSync(slave, 0));
    }
    constexpr int kEvents = 300;
    db::Connection admin;
    configure(admin, slave.server());
    RowLock lock(slave);
    const long long rollbacksBefore = rollbacks(slave.server());
    master.logEvents(increments(kEvents));

    ASSERT_TRUE(host.waitFor([&] { return !lockWaiters(admin, slave).empty(); }));
    if (killQuery) {
      for (const std::string& id : lockWaiters(admin, slave)) admin.executeDirect("kill query " + id);
      // Sent again, the run waits for the lock once more.
      ASSERT_TRUE(host.waitFor([&] { return rollbacks(slave.server()) > rollbacksBefore; }));
      ASSERT_TRUE(host.waitFor([&] { return !lockWaiters(admin, slave).empty(); }));
    } else {
      // The first try gives up after 1 s; the second waits again.
      ASSERT_TRUE(
          host.waitFor([&] { return rollbacks(slave.server()) > rollbacksBefore; }, 10000));
      ASSERT_TRUE(host.waitFor([&] { return !lockWaiters(admin, slave).empty(); }));
    }
    lock.release();

    ASSERT_TRUE(host.waitForSync(slave, kEvents)) << host.status(slave);
    EXPECT_EQ(slave.count(), kEvents);
    EXPECT_EQ(host.log.lineCount(), 0) << host.log.line(0);
  }
}

TEST(ExactlyOnceFault, StatementLargerThanTheSlaveAcceptsIsLoggedOnceAndSkipped) {
  MasterDatabase master;
  master.exec("alter table replicate_log modify `sql` longtext");
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int, v longtext)");
  slave.createReplicateCfg();
  WorkerHost host;
  {
    GlobalSetting packet(slave.server(), "max_allowed_packet", "1048576");
    host.start(master, slave);
    ASSERT_TRUE(host.waitForSync(slave, 0));
  }
  const std::string filler(1100000, 'x');
  const std::string big = "insert into t values (2, '" + filler + "')";
  // Two statements in one text: the server would judge it alone, if it could take it.
  const std::string bigAlone = "insert into t values (4, '" + filler + "'); insert into t values (5, '')";
  master.logEvents({"insert into t values (1, '')", big, "insert into t values (3, '')"});
  master.logEvent(bigAlone, "WARD-4");
  const int last = master.logEvent("insert into t values (6, '')");
  ASSERT_TRUE(host.waitForSync(slave, last)) << host.status(slave);

  EXPECT_EQ(queryValue(slave, "select group_concat(n order by n) from t"), "1,3,6");
  EXPECT_EQ(slave.cursor(master.server().host), last);
  ASSERT_EQ(host.log.lineCount(), 2);
  const struct {
    std::string event;
    std::string client;
    const std::string& sql;
  } expected[] = {{"2", "WARD-PC", big}, {"4", "WARD-4", bigAlone}};
  for (int i = 0; i < 2; ++i) {
    const std::string& line = host.log.line(i);
    const auto& e = expected[i];
    EXPECT_NE(line.find("Statement of " + std::to_string(e.sql.size()) +
                        " bytes exceeds the slave's max_allowed_packet of 1048576 bytes (event_id " +
                        e.event + ") CLI>" + e.client + " SQL>" + e.sql.substr(0, 1000) + " ... (" +
                        std::to_string(e.sql.size()) + " bytes)"),
              std::string::npos)
        << line.substr(0, 300);
    EXPECT_LT(line.size(), 1300u);
  }
}
