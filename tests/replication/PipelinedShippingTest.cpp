/*
 * Runs batches of master log events through a worker into a slave database and checks what they
 * leave there. Each case prepares slave tables, logs its events on the master under one client
 * name, starts a WorkerHost and waits until the slave reaches the last event id. It then compares
 * one outcome value read from the slave, the cursor, the worker's last statement and each message
 * log line. A second test gives the cursor table the MyISAM engine and checks that every event
 * still lands once and that the warning comes only once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

// What a batch of events leaves on the slave and in the message log.
struct ShippingCase {
  const char* name;
  // Run on the slave before replicate_cfg is created, so the tables exist when the events arrive.
  std::vector<std::string> slaveSetup;
  // Logged on the master in this order; the last one is what the worker's row must show once
  // synced.
  std::vector<std::string> events;
  // A statement on the slave whose one value shows the outcome, and that value.
  const char* outcome;
  const char* expected;
  // The end of each log line, in order (" SQL>" and the statement).
  std::vector<std::string> lineEnds;
};

}  // namespace

// Each expected value assumes every event ran exactly once and in order: in the first case, rows
// 1, 2 and 3 are inserted, row 2 becomes B, row 1 is deleted and row 4 is added, which gives
// 2B,3c,4d.
TEST(PipelinedShipping, EventsOfOneBatchAreAppliedOnceInOrder) {
  // Tables without a key, where they can do without: an event applied twice shows.
  const ShippingCase cases[] = {
      {"plain data statements only, in any case",
       {"create table t (n int, v varchar(10))"},
       {"insert into t values (1, 'a')", "INSERT INTO t VALUES (2, 'b')",
        "  /* ward 3 */ replace into t values (3, 'c');  ", "Update t set v = 'B' where n = 2",
        "delete from t where n = 1", "insert into t values (4, 'd')"},
       "select group_concat(concat(n, v) order by n) from t",
       "2B,3c,4d",
       {}},
      {"a syntax error in the middle is logged once, the others applied",
       {"create table t (n int)"},
       {"insert into t values (1)", "insert into t valuez (2)", "insert into t values (3)"},
       "select group_concat(n order by n) from t",
       "1,3",
       {" SQL>insert into t valuez (2)"}},
      {"a duplicate key and a missing table pass silently, rolling back only themselves",
       {"create table t (n int primary key, v varchar(10))", "insert into t values (2, 'old')"},
       {"insert into t values (1, 'new')", "insert into t values (5, 'new'), (2, 'new')",
        "insert into missing values (1)", "insert into t values (3, 'new')"},
       "select group_concat(concat(n, v) order by n) from t",
       "1new,2old,3new",
       {}},
      {"DDL in the middle runs alone and keeps its place",
       {"create table t (n int)"},
       {"insert into t values (1)", "alter table t add w int default 7",
        "insert into t (n, w) values (2, 8)", "update t set w = w + 1"},
       "select group_concat(concat(n, ':', w) order by n) from t",
       "1:8,2:9",
       {}},
      {"a ';' inside a string literal or a comment is part of one statement",
       {"create table t (n int, v varchar(10))"},
       {"insert into t values (1, 'a;b')", "insert into t values (2, \"c;\")",
        "insert into t values (3, 'd') /* ; */", "insert into t values (4, 'e') -- ;",
        "insert into t values (5, 'f') # ;", "insert into t values (6, 'it''s;')"},
       "select group_concat(concat(n, v) order by n) from t",
       "1a;b,2c;,3d,4e,5f,6it's;",
       {}},
      {"two statements in one event are judged by the server as one text",
       {"create table t (n int)"},
       {"insert into t values (1)", "insert into t values (2); insert into t values (3)",
        "insert into t values (4)"},
       "select group_concat(n order by n) from t",
       "1,4",
       {" SQL>insert into t values (2); insert into t values (3)"}},
      {"events that end a transaction by themselves run alone between runs",
       {"create table t (n int)"},
       {"insert into t values (1)", "truncate table t", "insert into t values (2)",
        "create table u (n int)", "insert into u select n + 10 from t",
        "/*!40000 insert into t values (3) */", "insert into t values (4)"},
       "select concat(group_concat(n order by n), '|', (select group_concat(n) from u)) from t",
       "2,3,4|12",
       {}},
  };
  for (const ShippingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new master and slave are built for each case, so one case's tables, cursor and log lines
    // are not carried into the next.
    MasterDatabase master;
    SlaveDatabase slave(slaveServers()[0]);
    for (const std::string& sql : c.slaveSetup) slave.exec(sql);
    // Created after the setup statements and before the worker starts, because the cursor the test
    // checks later is kept there.
    slave.createReplicateCfg();
    // Each expected log line must carry this client name as " CLI>WARD-9" just before its
    // statement.
    master.logEvents(c.events, "WARD-9");
    // Sync, the cursor and the worker's row are all judged against this id.
    const int last = master.maxEventId();
    WorkerHost host;
    host.start(master, slave);
    ASSERT_TRUE(host.waitForSync(slave, last)) << host.status(slave);

    EXPECT_EQ(queryValue(slave, c.outcome), c.expected);
    EXPECT_EQ(slave.cursor(master.server().host), last);
    // This holds even when an earlier event in the batch failed, as in the cases with a syntax
    // error.
    EXPECT_EQ(host.row(slave).sql, c.events.back());
    // The count must match exactly: duplicate keys and missing tables leave no line, so only the
    // listed statements may appear.
    ASSERT_EQ(host.log.lineCount(), static_cast<int>(c.lineEnds.size()));
    for (std::size_t i = 0; i < c.lineEnds.size(); ++i) {
      const std::string& line = host.log.line(static_cast<int>(i));
      EXPECT_TRUE(line.ends_with(" CLI>WARD-9" + c.lineEnds[i])) << line;
      EXPECT_NE(line.find("#42000"), std::string::npos) << line;
    }
  }
}

TEST(PipelinedShipping, CursorTableThatCannotRollBackIsReportedOnceAndStillWorks) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  slave.exec(
      "create table replicate_cfg (server varchar(20) not null primary key, "
      "lastreplicate int default null) engine=MyISAM");
  std::vector<std::string> events;
  // The distinct values 1 to 250 make an event applied twice show up as count(*) being greater
  // than count(distinct n).
  for (int n = 1; n <= 250; ++n) events.push_back("insert into t values (" + std::to_string(n) + ")");
  master.logEvents(events);
  WorkerHost host;
  host.start(master, slave);
  ASSERT_TRUE(host.waitForSync(slave, 250)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(distinct n) from t"), 250);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 250);
  EXPECT_EQ(slave.cursor(master.server().host), 250);

  // A later event makes the worker ship again, so a warning given on every batch would leave a
  // second line.
  const int more = master.logEvent("insert into t values (251)");
  ASSERT_TRUE(host.waitForSync(slave, more));
  ASSERT_EQ(host.log.lineCount(), 1) << "said once per worker, not per batch";
  const std::string& line = host.log.line(0);
  EXPECT_NE(line.find("replicate_cfg on " + slave.server().host + "/" + slave.name() +
                      " uses MyISAM, which cannot roll back: shipping stays at-least-once there "
                      "(ALTER TABLE replicate_cfg ENGINE=InnoDB makes it exactly-once)"),
            std::string::npos)
      << line;
}
