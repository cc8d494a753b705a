#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <string>
#include <vector>

#include "Connection.h"
#include "DbError.h"
#include "GapProbe.h"
#include "Query.h"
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

TEST(GapProbe, ReadsTheOldestWriterAndFallsBackToTheClockWithoutProcess) {
  MasterDatabase master;
  db::Connection connection;
  master.configure(connection);
  db::Query query(connection);
  const db::DateTime before =
      db::DateTime::parse(*queryValue(master, "select current_timestamp()")).value();

  LogWriter writer(master);
  writer.begin();
  writer.log("select 1");
  replication::TGapProbe probe;
  const replication::TMasterProbe seen = probe.probe(query);
  EXPECT_TRUE(seen.listReadable);
  EXPECT_GE(seen.masterClock, before.toMsecs());
  ASSERT_TRUE(seen.oldestWriter.has_value()) << "the open insert is a writer";
  EXPECT_LE(*seen.oldestWriter, seen.masterClock);
  writer.rollback();

  AccountWithoutProcess account(master);
  db::Connection limited;
  limited.setLogin({master.server().host, master.name(), account.user(),
                    AccountWithoutProcess::password()});
  db::Query limitedQuery(limited);
  replication::TGapProbe limitedProbe;
  for (int round = 0; round < 2; ++round) {
    const replication::TMasterProbe clockOnly = limitedProbe.probe(limitedQuery);
    EXPECT_FALSE(clockOnly.listReadable);
    EXPECT_FALSE(clockOnly.oldestWriter.has_value());
    EXPECT_GE(clockOnly.masterClock, before.toMsecs());
  }
}
