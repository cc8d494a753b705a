#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <chrono>
#include <optional>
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

// Under the compressed protocol (the workers' connections use it) the
// server counts 4 more bytes of framing against its max_allowed_packet: a
// statement that would fit without them is refused before it is sent, logged
// once and skipped, instead of being sent, dropped by the server together
// with the connection, and sent again for ever.
TEST(ExactlyOnceFault, UnderCompressionAStatementIsSentOnlyWhenItFitsThePacketLimit) {
  MasterDatabase master;
  master.exec("alter table replicate_log modify `sql` longtext");
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int, v longtext)");
  slave.createReplicateCfg();
  constexpr std::size_t kPacket = 1048576;
  // For the whole test: a connection made again after the server dropped one
  // meets the same limit.
  GlobalSetting packet(slave.server(), "max_allowed_packet", std::to_string(kPacket));
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 0));
  // Statements of exactly `length` bytes; the last one shipped alone.
  const auto sized = [](int n, std::size_t length, bool alone = false) {
    const std::string head = std::string(alone ? "/*!40000 " : "") + "insert into t values (" +
                             std::to_string(n) + ", '";
    const std::string tail = alone ? "') */" : "')";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
  };
  const std::vector<std::string> events = {sized(1, kPacket - 6), sized(2, kPacket - 5),
                                           sized(3, kPacket - 3), sized(4, kPacket - 6, true),
                                           sized(5, kPacket - 4, true),
                                           "insert into t values (6, '')"};
  master.logEvents(events);
  ASSERT_TRUE(host.waitForSync(slave, 6)) << host.status(slave);

  EXPECT_EQ(queryValue(slave, "select group_concat(n order by n) from t"), "1,4,6");
  EXPECT_EQ(slave.cursor(master.server().host), 6);
  ASSERT_EQ(host.log.lineCount(), 3);
  const int refused[] = {2, 3, 5};
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(host.log.line(i).find(
                  "Statement of " + std::to_string(events[refused[i] - 1].size()) +
                  " bytes exceeds the slave's max_allowed_packet of " + std::to_string(kPacket) +
                  " bytes (event_id " + std::to_string(refused[i]) + ")"),
              std::string::npos)
        << host.log.line(i).substr(0, 200);
}

// Stop does not wait on a server without end: a run's retries end at once,
// and a worker still waiting on its slave once the stop time has passed has
// its connections cut. A run cut off is rolled back by the slave and goes
// again at the next start, so nothing is lost or applied twice.
TEST(ExactlyOnceFault, StopEndsAWorkerWithinItsBoundWhateverItWaitsOn) {
  const struct {
    const char* name;
    const char* lockWaitTimeout;  // the slave's, for the worker's session
    std::int64_t stopCut;
    bool rowLocked;  // else the event itself runs long
    long long boundMs;
  } cases[] = {
      {"a statement that runs for a minute", "50", 1000, false, 6000},
      {"a run waiting for a row lock", "50", 1000, true, 6000},
      {"a run's retries after lock-wait time-outs", "3", 600000, true, 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasterDatabase master;
    CounterSlave slave;
    WorkerHost host;
    auto timings = shortTimings();
    timings.stopCut = c.stopCut;
    replication::TAgentThread* worker = nullptr;
    {
      GlobalSetting timeout(slave.server(), "innodb_lock_wait_timeout", c.lockWaitTimeout);
      worker = host.start(master, slave, timings);
      ASSERT_TRUE(host.waitForSync(slave, 0));
    }
    db::Connection admin;
    configure(admin, slave.server());
    std::optional<RowLock> lock;
    if (c.rowLocked) {
      lock.emplace(slave);
      master.logEvents(increments(50));
      ASSERT_TRUE(host.waitFor([&] { return !lockWaiters(admin, slave).empty(); }));
    } else {
      master.logEvent("do sleep(60)");
      ASSERT_TRUE(host.waitFor([&] { return slave.sessionsRunning("do sleep") > 0; }));
    }

    QElapsedTimer clock;
    clock.start();
    host.stop(worker);
    EXPECT_LE(clock.elapsed(), c.boundMs);
    if (!c.rowLocked) continue;
    lock->release();
    host.start(master, slave, timings);
    ASSERT_TRUE(host.waitForSync(slave, 50)) << host.status(slave);
    EXPECT_EQ(slave.count(), 50);
  }
}

// A run rolled back after its INSERTs took values from the slave's
// AUTO_INCREMENT goes again with new values (InnoDB does not hand the old
// ones out again), so the slave's ids may differ from the master's: one line
// says so once the run is committed.
TEST(ExactlyOnceFault, ARunRolledBackAfterItsInsertsTookAutoIncrementValuesSaysSo) {
  MasterDatabase master;
  CounterSlave slave;
  slave.exec("create table t (id int auto_increment primary key, v int)");
  WorkerHost host;
  {
    GlobalSetting timeout(slave.server(), "innodb_lock_wait_timeout", "1");
    host.start(master, slave);
    ASSERT_TRUE(host.waitForSync(slave, 0));
  }
  RowLock lock(slave);
  const long long rollbacksBefore = rollbacks(slave.server());
  master.logEvents({"insert into t (v) values (1)", "insert into t (v) values (2)",
                    "update counter set n = n + 1 where id = 1"});
  ASSERT_TRUE(host.waitFor([&] { return rollbacks(slave.server()) > rollbacksBefore; }, 10000));
  lock.release();

  ASSERT_TRUE(host.waitForSync(slave, 3)) << host.status(slave);
  EXPECT_EQ(slave.count(), 1);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 2);
  EXPECT_NE(queryValue(slave, "select group_concat(id order by id) from t"), "1,2");
  ASSERT_EQ(host.log.lineCount(), 1);
  EXPECT_TRUE(host.log.line(0).ends_with(
      "  Events 1..3 went to the slave again after a rollback: rows the slave's AUTO_INCREMENT "
      "numbered may carry other ids than on the master (logged statements should name their "
      "keys)"))
      << host.log.line(0);
}

// A run counted as lost with its connection (the worker's read timed out in
// a slow statement) may still commit: the server runs the request to its end
// when nobody reads the reply. The next pass finds the cursor past it and
// ships none of it again, so no line may say that its events went again.
TEST(ExactlyOnceFault, ARunThatCommittedAfterItsReplyWasLostIsNotSaidToGoAgain) {
  MasterDatabase master;
  CounterSlave slave;
  slave.exec("create table t (id int auto_increment primary key, v int)");
  auto timings = shortTimings();
  timings.readTimeout = 1;
  WorkerHost host;
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, 0));
  master.logEvents({"insert into t (v) values (1)",
                    "update counter set n = n + 1 where id = 1 and sleep(3) = 0"});
  ASSERT_TRUE(host.waitFor([&] { return linesContaining(host.log, "Lost connection") > 0; }));
  ASSERT_TRUE(host.waitForSync(slave, 2)) << host.status(slave);
  master.logEvent("update counter set n = n + 1 where id = 1");
  ASSERT_TRUE(host.waitForSync(slave, 3)) << host.status(slave);

  EXPECT_EQ(slave.count(), 2);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 1);
  EXPECT_EQ(linesContaining(host.log, "went to the slave again"), 0);
}
