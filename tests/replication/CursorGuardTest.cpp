#include <gtest/gtest.h>

#include <QTest>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Connection.h"
#include "ControlStatements.h"
#include "Query.h"
#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

// The highest cursor on the slave, over a connection of its own; 0 without a row.
long long highestCursor(const ScratchDatabase& slave) {
  return std::stoll(
      queryValue(slave, "select coalesce(max(lastreplicate), 0) from replicate_cfg").value());
}

}  // namespace

// Two identical roster rows start two workers on one slave: every cursor write
// is a compare-and-set, so whichever worker comes second finds the cursor
// moved and ships nothing twice, for runs of plain statements and for events
// shipped alone alike, with or without the primary key on server.
TEST(CursorGuard, TwoWorkersOnOneSlaveApplyEveryEventOnce) {
  const struct {
    const char* name;
    const char* cursorTable;
  } cases[] = {
      {"replicate_cfg with its primary key",
       "create table replicate_cfg (server varchar(20) not null primary key, "
       "lastreplicate bigint default null)"},
      {"replicate_cfg made by hand without a key",
       "create table replicate_cfg (server varchar(20), lastreplicate int)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasterDatabase master;
    SlaveDatabase slave(slaveServers()[0]);
    // n counts the plain events, m those shipped alone (an executable comment).
    slave.exec("create table counter (id int primary key, n int not null, m int not null)");
    slave.exec("insert into counter values (1, 0, 0)");
    slave.exec(c.cursorTable);
    constexpr int kEvents = 1500;
    std::vector<std::string> events;
    for (int i = 1; i <= kEvents; ++i)
      events.push_back(i % 10 == 0 ? "/*!40000 update counter set m = m + 1 where id = 1 */"
                                   : "update counter set n = n + 1 where id = 1");
    master.logEvents(events);

    WorkerHost host;
    host.start(master, slave);
    host.start(master, slave);
    ASSERT_TRUE(host.waitFor([&] { return highestCursor(slave) == kEvents; }, 120000))
        << highestCursor(slave);
    // Both workers find the slave caught up before they are stopped.
    ASSERT_TRUE(host.waitFor([&] { return host.status(slave) == "Active-Sync"; }));

    EXPECT_EQ(queryValue(slave, "select concat(n, '/', m) from counter"),
              std::to_string(kEvents - kEvents / 10) + "/" + std::to_string(kEvents / 10));
    EXPECT_EQ(queryInt(slave, "select count(*) from replicate_cfg"), 1);
    EXPECT_EQ(slave.cursor(master.server().host), kEvents);
    EXPECT_EQ(host.log.lineCount(), 0) << host.log.line(0);
  }
}

// A request can reach the slave after its worker has given up on it: sent
// as the slave froze, it waits in the socket, the worker's read times out and
// the worker closes the connection, and once the slave goes on it runs the
// whole request with nobody left to read the replies. Meanwhile another
// worker has shipped the same events and moved the cursor on. The server,
// unable to send the guarded move's reply, counts that move as -1 rows, not
// 0, and goes on to the next statement: the check must stop the request
// there as well, or the events run a second time.
TEST(CursorGuard, ARequestRunAfterItsWorkerLeftShipsNothingOnAMovedCursor) {
  const std::string masterHost = "127.0.0.250";
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table counter (id int primary key, n int not null)");
  slave.exec("insert into counter values (1, 0)");
  slave.createReplicateCfg();
  slave.setCursor(masterHost, 167);

  // The other worker's transaction has moved the cursor on and holds its row.
  db::Connection other;
  slave.configure(other);
  other.begin();
  other.executeDirect(replication::statements::MoveCursor(other, masterHost, 167, 205));

  // The late request, as a worker sends a run: it waits for the cursor row.
  db::Connection late;
  slave.configure(late);
  late.setMultiStatements(true);
  db::Query request(late);
  request.setSql("select connection_id()");
  request.open();
  const std::string lateSession = std::to_string(request.field(0).asInteger());
  request.setSql("BEGIN;\n" + replication::statements::MoveCursor(late, masterHost, 167, 168) +
                 ";\n" + replication::statements::CheckCursorMoved(late, masterHost) +
                 ";\nupdate counter set n = n + 1 where id = 1;\nCOMMIT");
  request.send();
  ASSERT_TRUE(QTest::qWaitFor([&] { return slave.sessionsRunning("update replicate_cfg") == 1; },
                              30000));
  // Its worker gives up on it with the reply of BEGIN unread, so the server's
  // next write to it fails; then the other worker commits.
  late.disconnect();
  other.commit();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return queryInt(slave, "select count(*) from information_schema.processlist where id = " +
                                   lateSession) == 0;
      },
      30000));

  EXPECT_EQ(queryInt(slave, "select n from counter"), 0);
  EXPECT_EQ(slave.cursor(masterHost), 205);
}

// Event ids of a bigint log past 2^31 - 1 are read, shown and stored as 64-bit
// values; a cursor column made narrower by an earlier version stops the slave
// with the statement that widens it, and it goes on once widened.
TEST(CursorGuard, EventIdsPastThe32BitRangeReplicate) {
  constexpr long long kFirst = 2147483640;
  MasterDatabase master;
  master.exec("alter table replicate_log modify event_id bigint not null auto_increment, "
              "auto_increment = " + std::to_string(kFirst));
  master.logEvent("insert into t values (0)");  // before the start: not shipped to a new table
  SlaveDatabase fresh(slaveServers()[0]);       // replicate_cfg made by the worker
  SlaveDatabase narrow(slaveServers()[1]);      // an int cursor of an earlier version
  for (SlaveDatabase* slave : {&fresh, &narrow}) slave->exec("create table t (n int)");
  narrow.exec("create table replicate_cfg (server varchar(20) not null primary key, "
              "lastreplicate int(11) default null)");
  narrow.setCursor(master.server().host, static_cast<int>(kFirst));

  WorkerHost host;
  host.start(master, fresh);
  host.start(master, narrow);
  ASSERT_TRUE(host.waitForSync(fresh, kFirst)) << host.status(fresh);
  std::vector<std::string> events;
  for (int n = 1; n <= 20; ++n) events.push_back("insert into t values (" + std::to_string(n) + ")");
  master.logEvents(events);
  const long long last = kFirst + 20;

  ASSERT_TRUE(host.waitForSync(fresh, last)) << host.status(fresh);
  EXPECT_EQ(queryInt(fresh, "select count(*) from t"), 20);
  EXPECT_EQ(fresh.cursor(master.server().host), last);
  EXPECT_EQ(host.row(fresh).MaxReplicationID, last);
  ASSERT_TRUE(host.row(fresh).metrics);
  EXPECT_EQ(host.row(fresh).metrics->newestEventId, last);
  EXPECT_EQ(host.row(fresh).metrics->lagEvents(), 0);

  // The narrow one takes what its column holds, then says what to do.
  const std::string widen = "ALTER TABLE replicate_cfg MODIFY lastreplicate bigint default NULL";
  ASSERT_TRUE(host.waitFor([&] {
    return host.log.lineCount() > 0 && host.log.line(0).find(widen) != std::string::npos;
  })) << (host.log.lineCount() ? host.log.line(0) : "no line");
  EXPECT_NE(host.log.line(0).find("replicate_cfg.lastreplicate on " + narrow.server().host + "/" +
                                  narrow.name() + " is int(11) and cannot hold event_id 2147483648"),
            std::string::npos)
      << host.log.line(0);
  EXPECT_EQ(narrow.cursor(master.server().host), 2147483647);
  EXPECT_EQ(queryInt(narrow, "select count(*) from t"), 7);
  narrow.exec(widen);
  ASSERT_TRUE(host.waitForSync(narrow, last)) << host.status(narrow);
  EXPECT_EQ(queryInt(narrow, "select count(distinct n) from t"), 20);
  EXPECT_EQ(queryInt(narrow, "select count(*) from t"), 20);
}

// A roster row may name the master by another spelling of its address; the
// worker compares the servers themselves and refuses before it writes
// anything, as for the master's own name. Another database on the master's
// server stays a slave like any other.
TEST(CursorGuard, MasterUnderAnotherSpellingOfItsAddressIsRefused) {
  MasterDatabase master;
  master.exec("create table t (n int)");
  master.logEvent("insert into t values (1)");
  const Server& m = master.server();
  unsigned a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(std::sscanf(m.host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << m.host;
  const unsigned address = a << 24 | b << 16 | c << 8 | d;
  char hex[40];
  std::snprintf(hex, sizeof hex, "0x%x.0x%x.0x%x.0x%x", a, b, c, d);
  const std::string spellings[] = {std::to_string(address), hex,
                                   std::to_string(a) + "." + std::to_string(b << 16 | c << 8 | d)};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    const Server asSlave{spelling, m.user, m.password};
    WorkerHost host;
    host.start(m.host, master.name(), asSlave, master.name());
    ASSERT_TRUE(host.waitFor([&] {
      const int at = host.roster.find(spelling, master.name());
      return at >= 0 && host.roster.row(at).SlaveStatus == "Error";
    }));
    const app::TRosterRow& row = host.roster.row(host.roster.find(spelling, master.name()));
    EXPECT_EQ(row.sql, "Master = Slave , " + spelling + "/" + master.name() + " = " + m.host +
                           "/" + master.name());
    EXPECT_FALSE(queryValue(master, "show tables like 'replicate_cfg'"));
    EXPECT_EQ(queryInt(master, "select count(*) from t"), 0) << "the log replayed into the master";
    EXPECT_EQ(host.log.lineCount(), 0);
  }

  // The same server under another spelling, another database: shipped to.
  SlaveDatabase sameServer(m, "tv_other");
  sameServer.exec("create table t (n int)");
  sameServer.createReplicateCfg();
  WorkerHost host;
  host.start(m.host, master.name(), Server{spellings[0], m.user, m.password}, sameServer.name());
  ASSERT_TRUE(host.waitFor([&] {
    const int at = host.roster.find(spellings[0], sameServer.name());
    return at >= 0 && host.roster.row(at).SlaveStatus == "Active-Sync";
  }));
  EXPECT_EQ(queryInt(sameServer, "select count(*) from t"), 1);
}

// Large events: a batch keeps no more rows than fit in its byte budget (the
// test shortens it to 1 MiB), so 20 events of 300 KB take at least 7
// batches, and every event still arrives once, in order.
TEST(CursorGuard, ABatchOfLargeEventsKeepsWithinItsByteBudget) {
  MasterDatabase master;
  master.exec("alter table replicate_log modify `sql` longtext");
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int primary key, v longtext)");
  slave.createReplicateCfg();
  constexpr int kEvents = 20;
  const std::string filler(300 * 1024, 'x');
  std::vector<std::string> events;
  for (int n = 1; n <= kEvents; ++n)
    events.push_back("insert into t values (" + std::to_string(n) + ", '" + filler + "')");
  master.logEvents(events);
  // Ordinary rows after them: the batch grows back to its designed size.
  std::vector<std::string> small;
  for (int n = kEvents + 1; n <= kEvents + 300; ++n)
    small.push_back("insert into t values (" + std::to_string(n) + ", '')");
  master.logEvents(small);

  auto timings = shortTimings();
  timings.batchBytes = 1024 * 1024;
  WorkerHost host;
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, kEvents + 300, 60000)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(*) from t where length(v) = " +
                                std::to_string(filler.size())),
            kEvents);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), kEvents + 300);
  ASSERT_TRUE(host.row(slave).metrics);
  const std::uint64_t batches = host.row(slave).metrics->batches;
  EXPECT_GE(batches, 7u) << "at most 3 large events a batch";
  EXPECT_LE(batches, 16u) << "the limit grows back to 100 once rows are small";
}
