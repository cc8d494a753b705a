#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Connection.h"
#include "DbError.h"
#include "ControlStatements.h"
#include "Query.h"
#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

// The message of a worker's log line about this slave: what follows
// "dd/mm/eeee hh:nn:ss host/database  ", or nothing when the line is not one.
std::optional<std::string> workerMessage(const std::string& line, const ScratchDatabase& slave) {
  const std::string stamp = "99/99/9999 99:99:99 ";
  const std::string where = slave.server().host + "/" + slave.name() + "  ";
  if (line.size() < stamp.size() + where.size()) return std::nullopt;
  for (std::size_t i = 0; i < stamp.size(); ++i)
    if (stamp[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != stamp[i])
      return std::nullopt;
  if (line.compare(stamp.size(), where.size(), where) != 0) return std::nullopt;
  return line.substr(stamp.size() + where.size());
}

std::vector<std::string> inserts(int from, int to) {
  std::vector<std::string> sqls;
  for (int n = from; n <= to; ++n) sqls.push_back("insert into t (n) values (" + std::to_string(n) + ")");
  return sqls;
}

}  // namespace

TEST(AgentThread, RoadOfOneEventReachesBothSlaves) {
  MasterDatabase master;
  // Events the slaves processed long ago; shipping them again would fail loudly.
  master.logEvents({"insert into nowhere values (1)", "insert into nowhere values (2)"});
  std::vector<std::unique_ptr<SlaveDatabase>> slaves;
  for (const Server& server : slaveServers()) {
    auto slave = std::make_unique<SlaveDatabase>(server);
    slave->exec("create table t (id int primary key, v varchar(20))");
    slave->createReplicateCfg();
    slave->setCursor(master.server().host, 2);
    slaves.push_back(std::move(slave));
  }
  ASSERT_EQ(slaves.size(), 2u);
  WorkerHost host;
  for (const auto& slave : slaves) host.start(master, *slave);
  for (const auto& slave : slaves) ASSERT_TRUE(host.waitForSync(*slave, 2));

  const std::string statement = "insert into t (id, v) values (1, 'one')";
  const int id = master.logEvent(statement, "OPD-01");
  const auto eventTime =
      db::DateTime::parse(*queryValue(master, "select event_time from replicate_log where event_id = " +
                                                  std::to_string(id)));
  for (const auto& slave : slaves) {
    ASSERT_TRUE(host.waitForSync(*slave, id)) << host.status(*slave);
    const app::TRosterRow& row = host.row(*slave);
    EXPECT_EQ(row.MaxReplicationID, id);
    EXPECT_EQ(row.sql, statement);
    EXPECT_EQ(row.SyncTime, eventTime);
    EXPECT_TRUE(row.LastRun.has_value());
    EXPECT_EQ(queryValue(*slave, "select v from t where id = 1"), "one");
    EXPECT_EQ(slave->cursor(master.server().host), id);
  }
  EXPECT_EQ(host.log.lineCount(), 0);
}

TEST(AgentThread, CursorTableDecidesWhereASlaveStarts) {
  const struct {
    const char* name;
    bool hasReplicateCfg;
    int earlierEvents;
    int seededCursor;  // where the slave stands once it first caught up
    int earlierApplied;
  } cases[] = {
      {"without replicate_cfg the slave skips what was logged before", false, 3, 3, 0},
      {"replicate_cfg without a row replays from the start", true, 3, 3, 3},
      {"without replicate_cfg and with an empty log the slave starts at 0", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasterDatabase master;
    SlaveDatabase slave(slaveServers()[0]);
    slave.exec("create table t (n int primary key)");
    if (c.hasReplicateCfg) slave.createReplicateCfg();
    if (c.earlierEvents > 0) master.logEvents(inserts(1, c.earlierEvents));
    WorkerHost host;
    host.start(master, slave);
    ASSERT_TRUE(host.waitForSync(slave, c.seededCursor)) << host.status(slave);
    EXPECT_EQ(slave.cursor(master.server().host), c.seededCursor);
    EXPECT_EQ(queryInt(slave, "select count(*) from t"), c.earlierApplied);

    const int later = master.logEvent("insert into t (n) values (100)");
    ASSERT_TRUE(host.waitForSync(slave, later));
    EXPECT_EQ(queryInt(slave, "select count(*) from t"), c.earlierApplied + 1);
    EXPECT_EQ(host.log.lineCount(), 0);
  }
}

TEST(AgentThread, OrderIsKeptAcrossBatches) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (id int primary key, v text)");
  slave.createReplicateCfg();
  // An insert, then updates of the same row whose result depends on their order,
  // over three batches.
  std::vector<std::string> sqls = {"insert into t (id, v) values (1, '')"};
  std::string expected;
  for (int k = 2; k <= 250; ++k) {
    sqls.push_back("update t set v = concat(v, '" + std::to_string(k) + ",') where id = 1");
    expected += std::to_string(k) + ",";
  }
  master.logEvents(sqls);
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 250)) << host.lastReplicationId(slave);
  EXPECT_EQ(queryValue(slave, "select v from t where id = 1"), expected);
  EXPECT_EQ(host.row(slave).sql, sqls.back());
}

TEST(AgentThread, CursorSurvivesARestartOfTheWorker) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");  // no key: an event shipped twice would show
  slave.createReplicateCfg();
  master.logEvents(inserts(1, 5));
  WorkerHost host;
  replication::TAgentThread* first = host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 5));
  host.stop(first);
  EXPECT_EQ(host.status(slave), "Terminated");
  EXPECT_EQ(host.row(slave).sql, "");

  master.logEvents(inserts(6, 8));
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 8));
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 8);  // none shipped twice
  EXPECT_EQ(slave.cursor(master.server().host), 8);
}

TEST(AgentThread, RejectedStatementsAreSkippedAndOnlyUnexpectedOnesLogged) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (id int primary key)");
  slave.exec("insert into t values (1)");
  slave.createReplicateCfg();
  master.logEvents({
      "insert into t values (1)",          // duplicate key: passes silently
      "insert into missing values (1)",    // missing table: passes silently
  });
  master.logEvent("insert into t valuez (2)", "WARD-7");  // syntax error: one line
  master.logEvent("insert into t values (3)");
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 4));

  ASSERT_EQ(host.log.lineCount(), 1);
  const std::string& line = host.log.line(0);
  EXPECT_TRUE(workerMessage(line, slave).value_or("").starts_with("#42000")) << line;
  EXPECT_TRUE(line.ends_with(" CLI>WARD-7 SQL>insert into t valuez (2)")) << line;
  EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(queryValue(slave, "select group_concat(id order by id) from t"), "1,3");
  EXPECT_EQ(slave.cursor(master.server().host), 4);
}

// A slave that can store nothing now (here a full table; a full disk or a
// read-only server alike) is no fault of the event: the event waits, with the
// events after it, until there is room, and then goes once.
TEST(AgentThread, EventsASlaveHasNoRoomForWaitUntilThereIsRoom) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("set session max_heap_table_size = 16384");
  slave.exec("create table f (id int primary key, pad char(255)) engine=MEMORY");
  slave.exec("create table t (id int primary key)");
  try {
    slave.exec("insert into f select seq, 'x' from seq_1_to_1000");
  } catch (const db::DbError&) {
    // "The table 'f' is full": filled to the brim.
  }
  slave.createReplicateCfg();
  master.logEvents({"insert into t values (1)", "insert into f values (5000, 'y')",
                    "insert into t values (2)"});
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitFor([&] { return host.log.lineCount() >= 2; }, 20000));
  EXPECT_NE(host.log.line(0).find("is full"), std::string::npos) << host.log.line(0);
  EXPECT_EQ(slave.cursor(master.server().host), 0) << "nothing moved past the event";
  EXPECT_EQ(queryValue(slave, "select count(*) from t"), "0");

  slave.exec("delete from f where id <= 10");
  ASSERT_TRUE(host.waitForSync(slave, 3));
  EXPECT_EQ(queryValue(slave, "select group_concat(id order by id) from t"), "1,2");
  EXPECT_EQ(queryValue(slave, "select count(*) from f where id = 5000"), "1");
}

TEST(AgentThread, MessageLogIsClearedBeforeALineWhenItHoldsMoreThan1000) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.createReplicateCfg();
  master.logEvents({"bad statement one", "bad statement two"});
  WorkerHost host;
  for (int i = 0; i < 1000; ++i) host.log.append("earlier line");
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 2));
  // The first line made 1001; the second found more than 1000 and cleared them.
  ASSERT_EQ(host.log.lineCount(), 1);
  EXPECT_TRUE(host.log.line(0).ends_with(" SQL>bad statement two")) << host.log.line(0);
}

TEST(AgentThread, InitWaitHoldsForCapitalYOnly) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  slave.createReplicateCfg();
  master.exec("insert into replicate_slave (slave_no, host, `database`, init_wait) values (1, '" +
              slave.server().host + "', 'another_db', 'Y')");
  const int id = master.logEvent("insert into t values (1)");
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitFor([&] { return host.status(slave) == "Wait for init"; }));
  // Several holds later nothing has been shipped.
  host.waitFor([] { return false; }, 4 * static_cast<int>(shortTimings().holdPause));
  EXPECT_EQ(host.status(slave), "Wait for init");
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 0);

  master.exec("update replicate_slave set init_wait = 'y'");
  ASSERT_TRUE(host.waitForSync(slave, id)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 1);
}

// The hold flag travels with every batch read, so a flag set while a slave
// catches up stops it at once: what runs on the slave after the flag was set
// is at most the batch being shipped and the one read beside it. Released,
// the slave goes on and applies every event once.
TEST(AgentThread, HoldFlagSetDuringACatchUpStopsItWithinABatch) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int primary key, at timestamp(6) not null default current_timestamp(6))");
  slave.createReplicateCfg();
  slave.setCursor(master.server().host, 0);
  master.addSlave(slave, "N");
  constexpr int kEvents = 2000;
  std::vector<std::string> events;
  for (int n = 1; n <= kEvents; ++n)
    events.push_back("insert into t (n) select " + std::to_string(n) +
                     " from dual where sleep(0.004) = 0");
  master.logEvents(events);
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitFor([&] { return queryInt(slave, "select count(*) from t") >= 300; }, 60000));

  master.exec("update replicate_slave set init_wait = 'Y'");
  const std::string heldFrom = queryValue(slave, "select now(6)").value();
  ASSERT_TRUE(host.waitFor([&] { return host.status(slave) == "Wait for init"; }, 30000))
      << host.status(slave);
  EXPECT_LE(queryInt(slave, "select count(*) from t where at > '" + heldFrom + "'"), 200);
  const int held = queryInt(slave, "select count(*) from t");
  EXPECT_LT(held, kEvents);
  EXPECT_FALSE(host.waitFor([&] { return queryInt(slave, "select count(*) from t") != held; },
                            4 * static_cast<int>(shortTimings().holdPause)));

  master.exec("update replicate_slave set init_wait = 'N'");
  ASSERT_TRUE(host.waitForSync(slave, kEvents, 120000)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), kEvents);
}

TEST(AgentThread, FailedHoldCheckHoldsUntilTheHostHasARow) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 0));  // no row for the host: not held

  master.exec("rename table replicate_slave to replicate_slave_away");
  ASSERT_TRUE(host.waitFor([&] { return host.status(slave) == "Wait for init"; }));
  ASSERT_GE(host.log.lineCount(), 1);
  EXPECT_NE(host.log.line(0).find("#42S02"), std::string::npos) << host.log.line(0);

  // Back, still without a row for the host: the failed check's hold stays.
  master.exec("rename table replicate_slave_away to replicate_slave");
  const int lines = host.log.lineCount();
  const int id = master.logEvent("insert into t values (1)");
  host.waitFor([] { return false; }, 4 * static_cast<int>(shortTimings().holdPause));
  EXPECT_EQ(host.status(slave), "Wait for init");
  EXPECT_LE(host.log.lineCount(), lines + 1);  // a check may have been failing as it came back
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 0);

  master.addSlave(slave);
  ASSERT_TRUE(host.waitForSync(slave, id)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 1);
}

TEST(AgentThread, TerminationCutsAHoldPauseShort) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  master.addSlave(slave, "Y");
  replication::TAgentTimings longPauses = shortTimings();
  longPauses.holdPause = 600000;
  longPauses.passPause = 600000;
  longPauses.errorPause = 600000;
  WorkerHost host;
  replication::TAgentThread* worker = host.start(master, slave, longPauses);
  ASSERT_TRUE(host.waitFor([&] { return host.status(slave) == "Wait for init"; }));
  worker->Terminate();
  EXPECT_TRUE(host.waitFor([&] { return worker->isFinished(); }, 60000));
  EXPECT_EQ(host.status(slave), "Terminated");
}

TEST(AgentThread, SlaveThatIsTheMasterIsRefused) {
  MasterDatabase master;
  const std::string& h = master.server().host;
  WorkerHost host;
  replication::TAgentThread* worker =
      host.start(h, master.name(), master.server(), master.name());
  ASSERT_TRUE(host.waitFor([&] { return worker->isFinished(); }));  // ends on its own
  const app::TRosterRow& row = host.row(master);
  EXPECT_EQ(row.SlaveStatus, "Error");
  EXPECT_EQ(row.sql, "Master = Slave , " + h + "/" + master.name() + " = " + h + "/" + master.name());
  EXPECT_EQ(host.log.lineCount(), 0);
  EXPECT_FALSE(queryValue(master, "show tables like 'replicate_cfg'"));

  // Another database on the master's own server is an ordinary slave.
  SlaveDatabase sameServer(master.server());
  host.start(master, sameServer);
  EXPECT_TRUE(host.waitForSync(sameServer, 0)) << host.status(sameServer);
}

TEST(AgentThread, QuotesInTheSlaveDatabaseChangeNoStatement) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0], "tv_q'x\"y");
  slave.exec("create table t (n int)");
  const int before = master.logEvent("insert into t values (1)");  // skipped: logged before start
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, before)) << host.status(slave);
  master.logEvent("insert into t values (2)");
  const int last = master.logEvent("no such statement");
  ASSERT_TRUE(host.waitForSync(slave, last));
  EXPECT_EQ(queryValue(slave, "select group_concat(n) from t"), "2");
  EXPECT_EQ(slave.cursor(master.server().host), last);
  ASSERT_EQ(host.log.lineCount(), 1);
  EXPECT_TRUE(workerMessage(host.log.line(0), slave)) << host.log.line(0);
}

TEST(AgentThread, ClosedHandOffLetsTheWorkerEndWithoutPublishing) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  WorkerHost host;
  replication::TAgentThread* worker = host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 0));
  host.handOff->close();
  const auto lastRun = host.row(slave).LastRun;
  master.logEvent("bad statement");  // would be a log line and a new status
  host.waitFor([] { return false; }, 500);
  host.stop(worker);
  EXPECT_EQ(host.status(slave), "Active-Sync");
  EXPECT_EQ(host.row(slave).LastRun, lastRun);
  EXPECT_EQ(host.log.lineCount(), 0);
}

TEST(AgentThread, LostSlaveConnectionLosesNoEvent) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int primary key)");
  slave.createReplicateCfg();
  // Enough events for the catch-up to outlast a few cuts.
  constexpr int kEvents = 20000;
  master.logEvents(inserts(1, kEvents));
  WorkerHost host;
  host.start(master, slave);

  // Cuts the worker's slave connection now and then while it catches up. An
  // event whose statement met the cut must be shipped again, not skipped; one
  // that ran before its reply was lost comes back as a silent duplicate.
  const auto cut =
      host.waitForSyncCuttingSessions(slave, kEvents, std::chrono::milliseconds(150), 120000);
  ASSERT_TRUE(cut.synced) << host.status(slave) << " at " << host.lastReplicationId(slave);
  EXPECT_GE(cut.cuts, 3);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), kEvents);
  EXPECT_EQ(slave.cursor(master.server().host), kEvents);
}

TEST(AgentThread, MasterConnectionUsesTheMasterPort) {
  const struct {
    int port;
    bool reachable;  // the test servers listen on 3306 only
  } cases[] = {{0, true}, {3306, true}, {3307, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    MasterDatabase master;
    SlaveDatabase slave(slaveServers()[0]);
    WorkerHost host;
    host.start(master, slave, shortTimings(), c.port);
    if (c.reachable) {
      EXPECT_TRUE(host.waitForSync(slave, 0)) << host.status(slave);
      EXPECT_EQ(host.log.lineCount(), 0);
    } else {
      ASSERT_TRUE(host.waitFor([&] { return host.log.lineCount() > 0; }));
      const auto message = workerMessage(host.log.line(0), slave);
      ASSERT_TRUE(message) << host.log.line(0);
      EXPECT_NE(message->find("'" + master.server().host + "'"), std::string::npos) << *message;
      // Not started: the row says which server the worker is trying to reach.
      EXPECT_EQ(host.status(slave), "Connect to master");
    }
  }
}
