#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

std::string replaced(std::string text, const std::string& what, const std::string& by) {
  if (const auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), by);
  return text;
}

}  // namespace

// An event that changes the worker's slave session, once in the middle of
// the log and once as its last event: the events after it run as if it had
// not come (an event shipped alone records the session it finds), everything
// is committed and the cursor is where another session reads it, the table
// is not left locked, and another database's cursor on the same server is
// never touched. The few that cannot be taken back are refused with a line.
TEST(SessionEvents, AnEventThatChangesTheSessionReachesNeitherTheWorkerNorLaterEvents) {
  const struct {
    const char* event;
    const char* refused;  // the kind named in the refusal line, or nothing
  } cases[] = {
      {"use {other}", "use of another database ({other})"},
      {"lock tables t write", nullptr},
      {"flush tables with read lock", "a global read lock"},
      {"/*!40000 FLUSH LOCAL TABLES WITH READ LOCK */", "a global read lock"},
      {"backup stage start", "a backup lock"},
      {"xa start 'ward'", "an XA transaction"},
      {"start transaction read only", nullptr},
      {"set session transaction read only", nullptr},
      {"set transaction read only", nullptr},
      {"begin", nullptr},
      {"set autocommit = 0", nullptr},
      {"set names latin1", nullptr},
      {"set sql_mode = 'NO_BACKSLASH_ESCAPES'", nullptr},
      {"set sql_select_limit = 0", nullptr},
      {"set sql_safe_updates = 1", nullptr},
      {"set max_statement_time = 0.0001", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    MasterDatabase master;
    SlaveDatabase slave(slaveServers()[0]);
    SlaveDatabase other(slaveServers()[0], "tv_other");  // within reach of a `use`
    for (SlaveDatabase* s : {&slave, &other}) {
      s->exec("create table t (n int, v varchar(200))");
      s->createReplicateCfg();
    }
    const std::string masterHost = master.server().host;
    other.setCursor(masterHost, 5);
    const std::string event = replaced(c.event, "{other}", other.name());
    master.logEvents({
        "insert into t values (0, 'before')",
        event,
        "insert into t values (1, 'a\\'b')",  // read by the server's SQL mode
        "/*!40000 insert into t values (2, concat_ws(',', @@character_set_client, @@autocommit, "
        "@@tx_read_only, @@sql_select_limit > 0, @@sql_safe_updates, @@max_statement_time, "
        "database() = '" + slave.name() + "')) */",
        "insert into t values (3, 'c')",
        event,
    });

    WorkerHost host;
    host.start(master, slave);
    // Each case is judged, also after one that fails.
    if (!host.waitForSync(slave, 6)) {
      ADD_FAILURE() << "not caught up: " << host.status(slave) << " at "
                    << host.lastReplicationId(slave);
      continue;
    }
    EXPECT_EQ(queryValue(slave, "select group_concat(concat(n, ':', v) order by n separator '|') "
                                "from t"),
              "0:before|1:a'b|2:tis620,ON,OFF,1,OFF,0.000000,1|3:c");
    EXPECT_EQ(slave.cursor(masterHost), 6);
    EXPECT_EQ(other.cursor(masterHost), 5);
    EXPECT_EQ(queryInt(other, "select count(*) from t"), 0);
    // Nothing of the worker's session holds the table.
    slave.exec("set session lock_wait_timeout = 2, session innodb_lock_wait_timeout = 2");
    EXPECT_NO_THROW(slave.exec("insert into t values (9, 'another session')"));

    if (!c.refused) {
      EXPECT_EQ(host.log.lineCount(), 0) << host.log.line(0);
      continue;
    }
    EXPECT_EQ(host.log.lineCount(), 2);
    for (int i = 0; i < std::min(2, host.log.lineCount()); ++i)
      EXPECT_TRUE(host.log.line(i).ends_with(
          "  Not applied: " + replaced(c.refused, "{other}", other.name()) +
          " would take the worker's session away for good (event_id " + (i == 0 ? "2" : "6") +
          ") CLI>WARD-PC SQL>" + event))
          << host.log.line(i);
  }
}
