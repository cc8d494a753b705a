#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Connection.h"
#include "DbError.h"
#include "GapProbe.h"
#include "Query.h"
#include "SteadyClock.h"
#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

// A program writing the master's log in a transaction of its own.
class LogWriter {
 public:
  explicit LogWriter(const MasterDatabase& master) {
    master.configure(connection_);
    connection_.connect();
  }
  void begin() { connection_.executeDirect("begin"); }
  void log(const std::string& sql) {
    connection_.executeDirect(
        "insert into replicate_log (event_time, client, `sql`) values (now(), 'LATE-PC', '" +
        connection_.escape(sql) + "')");
  }
  void commit() { connection_.executeDirect("commit"); }
  void rollback() { connection_.executeDirect("rollback"); }
  void savepoint() { connection_.executeDirect("savepoint s"); }
  void rollbackToSavepoint() { connection_.executeDirect("rollback to savepoint s"); }
  // A long read-only snapshot, as a backup or a report holds one.
  void readSnapshot() {
    connection_.executeDirect("start transaction with consistent snapshot");
    db::Query query(connection_);
    query.setSql("select count(*) from replicate_log");
    query.open();
  }
  // The id the master shows for this session's transaction.
  std::string transactionId() {
    // The server keeps its list of transactions for 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    db::Query query(connection_);
    query.setSql(
        "select trx_id from information_schema.innodb_trx where trx_mysql_thread_id = "
        "connection_id()");
    query.open();
    return query.eof() ? std::string() : query.field(0).asString();
  }

 private:
  db::Connection connection_;
};

// An account on the master's server that may read and write the master's
// database but lacks PROCESS; dropped at the end.
class AccountWithoutProcess {
 public:
  explicit AccountWithoutProcess(MasterDatabase& master)
      : master_(master), user_("tv_np_" + master.name().substr(master.name().size() - 8)) {
    master_.exec("create user '" + user_ + "'@'%' identified by '" + password() + "'");
    master_.exec("grant select, insert, update, delete on `" + master_.name() + "`.* to '" + user_ +
                 "'@'%'");
  }
  ~AccountWithoutProcess() {
    try {
      master_.exec("drop user '" + user_ + "'@'%'");
    } catch (const std::exception&) {
    }
  }
  const std::string& user() const { return user_; }
  static std::string password() { return "np-test-pw"; }

 private:
  MasterDatabase& master_;
  std::string user_;
};

// A slave that records the order in which statements reach it.
std::unique_ptr<SlaveDatabase> orderedSlave(const MasterDatabase& master) {
  auto slave = std::make_unique<SlaveDatabase>(slaveServers()[0]);
  slave->exec("create table t (seq int auto_increment primary key, n int)");
  slave->createReplicateCfg();
  slave->setCursor(master.server().host, 0);
  return slave;
}

std::vector<std::string> arrived(const SlaveDatabase& slave) {
  std::vector<std::string> values;
  const int count = queryInt(slave, "select count(*) from t");
  for (int i = 1; i <= count; ++i)
    values.push_back(queryValue(slave, "select n from t order by seq limit 1 offset " +
                                           std::to_string(i - 1))
                         .value_or("?"));
  return values;
}

std::vector<std::string> logLines(const WorkerHost& host) {
  std::vector<std::string> lines;
  for (int i = 0; i < host.log.lineCount(); ++i) lines.push_back(host.log.line(i));
  return lines;
}

bool endsWithGapLine(const std::string& line, const std::string& gap) {
  return line.find("  Gap " + gap + " passed after ") != std::string::npos &&
         line.size() > 2 && line.compare(line.size() - 2, 2, " s") == 0;
}

}  // namespace

TEST(GapGuardWorker, EventCommittedLateArrivesBeforeTheOnesLoggedAfterIt) {
  MasterDatabase master;
  auto slave = orderedSlave(master);
  WorkerHost host;
  host.start(master, *slave);
  ASSERT_TRUE(host.waitForSync(*slave, 0)) << host.status(*slave);

  // Program A logs event 1 and keeps its transaction open; program B logs
  // event 2 and commits at once.
  LogWriter programA(master);
  programA.begin();
  programA.log("insert into t (n) values (10)");
  const int later = master.logEvent("insert into t (n) values (11)");
  ASSERT_EQ(later, 2);

  // While A is open, the worker waits on event 1 and ships nothing.
  ASSERT_TRUE(host.waitFor([&] { return host.status(*slave) == "Wait for event 1"; }, 10000))
      << host.status(*slave);
  QElapsedTimer held;
  held.start();
  ASSERT_FALSE(host.waitFor([&] { return host.lastReplicationId(*slave) != 0; }, 3000));
  EXPECT_GE(held.elapsed(), 3000);
  EXPECT_EQ(queryInt(*slave, "select count(*) from t"), 0);

  programA.commit();
  ASSERT_TRUE(host.waitForSync(*slave, 2)) << host.status(*slave);
  EXPECT_EQ(arrived(*slave), (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(slave->cursor(master.server().host), 2);
  EXPECT_EQ(logLines(host), std::vector<std::string>{}) << "a hole that filled is no news";
}

// During a catch-up the next batch is read while the slave applies the
// current one. A hole met in such a batch read ahead is judged when the batch
// is used: the events before it go, the ones after it wait (nothing read
// ahead beyond them is used), and the late event arrives in its place.
TEST(GapGuardWorker, AHoleInABatchReadAheadHoldsWhatFollowsUntilItFills) {
  MasterDatabase master;
  auto slave = orderedSlave(master);
  const auto inserts = [](int from, int to) {
    std::vector<std::string> sqls;
    for (int n = from; n <= to; ++n) sqls.push_back("insert into t (n) values (" + std::to_string(n) + ")");
    return sqls;
  };
  master.logEvents(inserts(1, 249));
  LogWriter late(master);
  late.begin();
  late.log("insert into t (n) values (250)");
  master.logEvents(inserts(251, 400));

  WorkerHost host;
  host.start(master, *slave);
  ASSERT_TRUE(host.waitFor([&] { return host.status(*slave) == "Wait for event 250"; }, 20000))
      << host.status(*slave) << " at " << host.lastReplicationId(*slave);
  ASSERT_FALSE(host.waitFor([&] { return host.lastReplicationId(*slave) != 249; }, 1500));
  std::vector<std::string> expected;
  for (int n = 1; n <= 249; ++n) expected.push_back(std::to_string(n));
  EXPECT_EQ(arrived(*slave), expected);

  late.commit();
  ASSERT_TRUE(host.waitForSync(*slave, 400)) << host.status(*slave);
  for (int n = 250; n <= 400; ++n) expected.push_back(std::to_string(n));
  EXPECT_EQ(arrived(*slave), expected);
  EXPECT_EQ(slave->cursor(master.server().host), 400);
  EXPECT_EQ(logLines(host), std::vector<std::string>{});
}

TEST(GapGuardWorker, HoleOfARolledBackInsertIsPassedAtOnceWithOneLine) {
  MasterDatabase master;
  auto slave = orderedSlave(master);
  WorkerHost host;
  host.start(master, *slave);
  ASSERT_TRUE(host.waitForSync(*slave, 0)) << host.status(*slave);

  LogWriter program(master);
  program.begin();
  program.log("insert into t (n) values (10)");
  program.rollback();
  master.logEvents({"insert into t (n) values (11)", "insert into t (n) values (12)"});

  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(host.waitForSync(*slave, 3)) << host.status(*slave);
  // A few pass pauses, not a grace time.
  EXPECT_LT(clock.elapsed(), 10000);
  EXPECT_EQ(arrived(*slave), (std::vector<std::string>{"11", "12"}));
  const auto lines = logLines(host);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(endsWithGapLine(lines[0], "1..1")) << lines[0];
}

TEST(GapGuardWorker, WithoutProcessAHoleWaitsTheGraceTime) {
  MasterDatabase master;
  AccountWithoutProcess account(master);
  auto slave = orderedSlave(master);
  WorkerHost host;
  host.masterUser = account.user();
  host.masterPassword = AccountWithoutProcess::password();
  auto timings = shortTimings();
  timings.gapGrace = 4000;
  host.start(master, *slave, timings);
  ASSERT_TRUE(host.waitForSync(*slave, 0)) << host.status(*slave);

  LogWriter program(master);
  program.begin();
  program.log("insert into t (n) values (10)");
  program.rollback();
  master.logEvent("insert into t (n) values (11)");

  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(host.waitFor([&] { return host.status(*slave) == "Wait for event 1"; }, 10000))
      << host.status(*slave);
  ASSERT_TRUE(host.waitForSync(*slave, 2, 30000)) << host.status(*slave);
  // The event's time has whole seconds: it may look up to a second older.
  EXPECT_GE(clock.elapsed(), timings.gapGrace - 1000);
  EXPECT_EQ(arrived(*slave), std::vector<std::string>{"11"});
  const auto lines = logLines(host);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(endsWithGapLine(lines[0], "1..1")) << lines[0];
}

namespace {

// "+hh:mm" / "-hh:mm" for a time_zone setting, within the range the server takes.
std::string zoneOffset(int minutes) {
  minutes = std::clamp(minutes, -(12 * 60 + 59), 13 * 60);
  const int magnitude = std::abs(minutes);
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d:%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

int countLines(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

}  // namespace

TEST(GapGuardWorker, NoClockDecidesAHoleWhateverTheMastersTimeZone) {
  // The master's operating-system zone, which innodb_trx's times are in.
  const int systemOffset = std::stoi(
      queryValue(MasterDatabase(), "select timestampdiff(minute, utc_timestamp(), "
                                   "convert_tz(utc_timestamp(), '+00:00', 'SYSTEM'))")
          .value());
  for (const int shift : {-5 * 60, 5 * 60}) {
    SCOPED_TRACE("master's time_zone " + zoneOffset(systemOffset + shift));
    // Sessions take the zone when they connect: set it before any of them.
    GlobalSetting zone(masterServer(), "time_zone", "'" + zoneOffset(systemOffset + shift) + "'");
    MasterDatabase master;
    auto slave = orderedSlave(master);
    LogWriter report(master);
    report.readSnapshot();
    WorkerHost host;
    host.start(master, *slave);
    ASSERT_TRUE(host.waitForSync(*slave, 0)) << host.status(*slave);

    // Program A logs event 1 and stays open. Program C logs 2, 3 and 4 and
    // commits, having taken 3 back (a rolled-back insert): 2 and 4 show up
    // together, behind the holes 1 and 3.
    LogWriter programA(master);
    programA.begin();
    programA.log("insert into t (n) values (10)");
    LogWriter programC(master);
    programC.begin();
    programC.log("insert into t (n) values (11)");
    programC.savepoint();
    programC.log("insert into t (n) values (99)");
    programC.rollbackToSavepoint();
    programC.log("insert into t (n) values (12)");
    programC.commit();
    ASSERT_TRUE(host.waitFor([&] { return host.status(*slave) == "Wait for event 1"; }, 10000))
        << host.status(*slave);

    // A program that began writing after the worker saw the holes cannot hold
    // them: its event (5) comes after them.
    LogWriter programW(master);
    programW.begin();
    programW.log("insert into t (n) values (13)");

    // While A is open nothing is shipped.
    ASSERT_FALSE(host.waitFor([&] { return host.lastReplicationId(*slave) != 0; }, 3000))
        << "event 2 shipped while event 1 was open";
    EXPECT_EQ(queryInt(*slave, "select count(*) from t"), 0);

    // Once A has ended, its event arrives and the rolled-back hole passes at
    // once, although W is still open.
    programA.commit();
    ASSERT_TRUE(host.waitForSync(*slave, 4, 10000)) << host.status(*slave);
    programW.commit();
    ASSERT_TRUE(host.waitForSync(*slave, 5)) << host.status(*slave);
    EXPECT_EQ(arrived(*slave), (std::vector<std::string>{"10", "11", "12", "13"}));
    const auto lines = logLines(host);
    ASSERT_EQ(lines.size(), 1u) << lines.front();
    EXPECT_TRUE(endsWithGapLine(lines[0], "3..3")) << lines[0];
    report.rollback();
  }
}

TEST(GapGuardWorker, TheMastersIncrementIsNoHoleAndEachBatchLogsOneLine) {
  // Sessions take the step when they connect: set it before any of them.
  GlobalSetting increment(masterServer(), "auto_increment_increment", "2");
  GlobalSetting offset(masterServer(), "auto_increment_offset", "1");
  MasterDatabase master;
  auto slave = orderedSlave(master);
  WorkerHost host;
  host.start(master, *slave);
  ASSERT_TRUE(host.waitForSync(*slave, 0)) << host.status(*slave);

  // A catch-up of three batches, odd ids only.
  std::vector<std::string> sqls;
  for (int i = 0; i < 250; ++i) sqls.push_back("insert into t (n) values (" + std::to_string(i) + ")");
  master.logEvents(sqls);
  ASSERT_EQ(master.maxEventId(), 499);
  ASSERT_TRUE(host.waitForSync(*slave, 499)) << host.status(*slave);
  EXPECT_EQ(logLines(host), std::vector<std::string>{}) << "the step is no hole";

  // Three rolled-back inserts in one batch (ids 503, 507 and 511): one line.
  LogWriter program(master);
  program.begin();
  for (int i = 0; i < 3; ++i) {
    program.log("insert into t (n) values (" + std::to_string(1000 + i) + ")");
    program.savepoint();
    program.log("insert into t (n) values (-1)");
    program.rollbackToSavepoint();
  }
  program.log("insert into t (n) values (1003)");
  program.commit();
  ASSERT_TRUE(host.waitForSync(*slave, 513)) << host.status(*slave);
  EXPECT_EQ(queryInt(*slave, "select count(*) from t where n >= 1000"), 4);
  EXPECT_EQ(queryInt(*slave, "select count(*) from t where n < 0"), 0);
  const auto lines = logLines(host);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("  Gaps 503..511 passed: 3 holes, longest wait "), std::string::npos)
      << lines[0];
}

TEST(GapGuardWorker, WithoutProcessTheIncrementWaitsNoGrace) {
  GlobalSetting increment(masterServer(), "auto_increment_increment", "2");
  GlobalSetting offset(masterServer(), "auto_increment_offset", "1");
  MasterDatabase master;
  AccountWithoutProcess account(master);
  auto slave = orderedSlave(master);
  WorkerHost host;
  host.masterUser = account.user();
  host.masterPassword = AccountWithoutProcess::password();
  auto timings = shortTimings();
  timings.gapGrace = 60000;
  host.start(master, *slave, timings);
  ASSERT_TRUE(host.waitForSync(*slave, 0)) << host.status(*slave);

  std::vector<std::string> sqls;
  for (int i = 0; i < 250; ++i) sqls.push_back("insert into t (n) values (" + std::to_string(i) + ")");
  master.logEvents(sqls);
  // Far less than one grace time for all three batches.
  ASSERT_TRUE(host.waitForSync(*slave, 499, 20000)) << host.status(*slave);
  EXPECT_EQ(queryInt(*slave, "select count(*) from t"), 250);
  EXPECT_EQ(logLines(host), std::vector<std::string>{});
}

TEST(GapGuardWorker, AProbeTheMasterRejectsFallsBackToTheGraceOnce) {
  MasterDatabase master;
  auto slave = orderedSlave(master);
  WorkerHost host;
  // As on a server whose innodb_trx lacks a column.
  host.gapListStatement = "select no_such_column from information_schema.innodb_trx";
  auto timings = shortTimings();
  timings.gapGrace = 4000;
  host.start(master, *slave, timings);
  ASSERT_TRUE(host.waitForSync(*slave, 0)) << host.status(*slave);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int hole = master.maxEventId() + 1;
    LogWriter program(master);
    program.begin();
    program.log("insert into t (n) values (-1)");
    program.rollback();
    master.logEvent("insert into t (n) values (" + std::to_string(round) + ")");

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(host.waitForSync(*slave, hole + 1, 30000)) << host.status(*slave);
    // The event's time has whole seconds: it may look up to a second older.
    EXPECT_GE(clock.elapsed(), timings.gapGrace - 1000);
  }
  EXPECT_EQ(arrived(*slave), (std::vector<std::string>{"0", "1"}));
  const auto lines = logLines(host);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(countLines(lines, "  Gap guard on " + master.server().host + "/" + master.name() +
                                  ": the open transactions cannot be read ("),
            1);
  EXPECT_EQ(countLines(lines, "Unknown column"), 1) << "the server's reason, once";
  EXPECT_EQ(countLines(lines, "  Gap 1..1 passed after "), 1);
  EXPECT_EQ(countLines(lines, "  Gap 3..3 passed after "), 1);
}

TEST(GapProbe, ReadsTheOpenWritersButNoSnapshotAndFallsBackWithoutTheList) {
  MasterDatabase master;
  db::Connection connection;
  master.configure(connection);
  db::Query query(connection);

  LogWriter report(master);
  report.readSnapshot();
  const std::string reportId = report.transactionId();
  ASSERT_FALSE(reportId.empty());

  const auto holds = [](const replication::TMasterProbe& probe, const std::string& id) {
    return std::any_of(probe.openWriters.begin(), probe.openWriters.end(),
                       [&](const std::string& open) { return open.rfind(id + "@", 0) == 0; });
  };
  replication::TGapProbe probe;
  // The server's copy of the list, made just now: a writer that begins next
  // is not in it.
  probe.probe(query, {}, db::SteadyMsecs() - 1000);
  LogWriter writer(master);
  writer.begin();
  writer.log("select 1");
  const replication::TMasterProbe seen = probe.probe(query, {}, db::SteadyMsecs());
  const std::string writerId = writer.transactionId();
  ASSERT_FALSE(writerId.empty());
  EXPECT_TRUE(seen.listReadable);
  EXPECT_TRUE(holds(seen, writerId)) << "the open insert is a writer";
  EXPECT_FALSE(holds(seen, reportId)) << "a read-only snapshot holds no id";
  EXPECT_TRUE(seen.eventAgeMs.empty());
  EXPECT_TRUE(probe.takeNotes().empty());
  writer.rollback();
  report.rollback();
  EXPECT_EQ(probe.step(query).increment, 1);

  // Without the list: the ages of the events asked about, on the master's clock.
  master.exec("insert into replicate_log (event_time, client, `sql`) values "
              "(now() - interval 90 second, 'A', 'x'), (now(), 'B', 'y'), (null, 'C', 'z')");
  const int last = master.maxEventId();
  const std::vector<std::int64_t> asked{last - 2, last - 1, last, last + 1};
  const auto checkAges = [&](const replication::TMasterProbe& ages) {
    EXPECT_FALSE(ages.listReadable);
    EXPECT_TRUE(ages.openWriters.empty());
    ASSERT_EQ(ages.eventAgeMs.size(), 2u) << "no age for a missing event or time";
    EXPECT_GE(ages.eventAgeMs.at(last - 2), 89000);
    EXPECT_LE(ages.eventAgeMs.at(last - 2), 92000);
    EXPECT_GE(ages.eventAgeMs.at(last - 1), 0);
    EXPECT_LE(ages.eventAgeMs.at(last - 1), 2000);
  };

  AccountWithoutProcess account(master);
  db::Connection limited;
  limited.setLogin({master.server().host, master.name(), account.user(),
                    AccountWithoutProcess::password()});
  db::Query limitedQuery(limited);
  replication::TGapProbe limitedProbe;
  for (int round = 0; round < 2; ++round) {
    checkAges(limitedProbe.probe(limitedQuery, asked, db::SteadyMsecs()));
    EXPECT_TRUE(limitedProbe.takeNotes().empty()) << "a missing PROCESS is no news";
  }

  // Any other error of the list: the same, with one note naming the reason.
  replication::TGapProbe broken("select trx_no_such_column from information_schema.innodb_trx");
  for (int round = 0; round < 2; ++round) {
    checkAges(broken.probe(query, asked, db::SteadyMsecs()));
    const auto notes = broken.takeNotes();
    ASSERT_EQ(notes.size(), round == 0 ? 1u : 0u);
    if (round == 0) {
      EXPECT_NE(notes[0].find("trx_no_such_column"), std::string::npos) << notes[0];
    }
  }
}
