#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cstdlib>
#include <ctime>
#include <optional>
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

namespace {

// A slave whose worker cannot start: where its roster row points, and what
// the case does to the server (freezes it, for the frozen case).
struct NotStartedCase {
  const char* what;
  bool frozen;
};

void PrintTo(const NotStartedCase& c, std::ostream* os) { *os << c.what; }

class WorkerNotStartedFault : public ::testing::TestWithParam<NotStartedCase> {};

}  // namespace

// The worker of a slave it cannot connect to publishes that it is trying to,
// with the error and its time, not up and with its lag unknown (not 0);
// failing longer than the stall time it counts as stalled (one line); and
// Stop ends it within the connect time-out.
TEST_P(WorkerNotStartedFault, PublishesItsStateStallsAndEndsOnStop) {
  const NotStartedCase& c = GetParam();
  MasterDatabase master;
  master.logEvents({"insert into t values (1)", "insert into t values (2)"});
  SlaveDatabase real(slaveServers()[0]);
  Server server = real.server();
  std::string database = real.name();
  const std::string what = c.what;
  if (what == "nothing listening") server.host = server.host.substr(0, server.host.rfind('.')) + ".250";
  if (what == "unknown database") database = "tv_no_such_database";
  if (what == "wrong password") server.password = "not-the-password";
  ThawBack thaw(server.host);

  replication::TAgentTimings timings = shortTimings();
  timings.connectTimeout = 2;
  timings.stall = 3000;  // more than one frozen connect
  WorkerHost host;
  if (c.frozen) {
    host.runWhileServing([&] { freezeServer(server.host); });
    thaw.frozen = true;
  }
  replication::TAgentThread* worker =
      host.start(master.server().host, master.name(), server, database, timings);
  const auto row = [&]() -> const app::TRosterRow& {
    return host.roster.row(host.roster.find(server.host, database));
  };
  const auto metrics = [&] { return row().metrics.value_or(status::TWorkerMetrics{}); };

  ASSERT_TRUE(host.waitFor(
      [&] { return metrics().lastErrorTime.has_value() && host.log.lineCount() > 0; }, 20000))
      << "nothing published";
  status::TWorkerMetrics m = metrics();
  EXPECT_EQ(row().SlaveStatus, "Connect to Slave");
  EXPECT_EQ(row().sql, "Begin");
  EXPECT_FALSE(m.lastErrorText.empty());
  EXPECT_FALSE(m.up);
  EXPECT_FALSE(m.lagKnown);
  EXPECT_FALSE(m.lagEvents()) << "unknown, not 0";
  EXPECT_FALSE(m.lagSeconds) << "unknown, not 0";
  EXPECT_FALSE(m.stalled) << "not yet for the stall time";
  const std::string where = " " + server.host + "/" + database + "  ";
  EXPECT_NE(host.log.line(0).find(where), std::string::npos) << host.log.line(0);

  ASSERT_TRUE(host.waitFor([&] { return metrics().stalled; }, 20000));
  EXPECT_EQ(linesContaining(host.log, "Stalled: no progress for "), 1);
  EXPECT_EQ(linesContaining(host.log, ", not started"), 1);
  EXPECT_FALSE(metrics().up);

  QElapsedTimer clock;
  clock.start();
  worker->Terminate();
  ASSERT_TRUE(host.waitFor([&] { return worker->isFinished(); }, 30000));
  EXPECT_LE(clock.elapsed(), timings.connectTimeout * 1000 + 2000);
  EXPECT_EQ(row().SlaveStatus, "Terminated");
  host.stop(worker);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerNotStartedFault,
                         ::testing::Values(NotStartedCase{"nothing listening", false},
                                           NotStartedCase{"unknown database", false},
                                           NotStartedCase{"wrong password", false},
                                           NotStartedCase{"frozen slave at connect", true}));

namespace {

// Sets the process's time zone for a test and puts the old one back when it
// leaves. tzset is process-wide: the test's own worker is the only other
// thread that reads the local clock meanwhile.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace

// The lag in seconds is the master's clock minus the event's time, which the
// master wrote: the agent's own time zone does not enter it.
TEST(WorkerMetrics, LagInSecondsFollowsTheMastersClockWhateverTheAgentsTimeZone) {
  for (const char* zone : {"America/New_York", "Asia/Bangkok"}) {
    SCOPED_TRACE(zone);
    MasterDatabase master;
    SlaveDatabase slave(slaveServers()[0]);
    slave.exec("create table t (n int)");
    slave.createReplicateCfg();
    slave.setCursor(master.server().host, 0);
    master.addSlave(slave, "Y");
    master.logEvents({"insert into t values (1)", "insert into t values (2)"});
    master.exec("update replicate_log set event_time = now() - interval 120 second");

    TimeZone timeZone(zone);
    WorkerHost host;
    host.start(master, slave);
    ASSERT_TRUE(host.waitFor([&] {
      const status::TWorkerMetrics m = metricsOf(host, slave);
      return m.newestEventId == 2 && m.lagSeconds && *m.lagSeconds > 0;
    })) << host.status(slave);
    const double lag = *metricsOf(host, slave).lagSeconds;
    EXPECT_GE(lag, 120);
    EXPECT_LT(lag, 150);
  }
}
