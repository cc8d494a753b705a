/*
 * Tests for db::Connection and db::Query against live MySQL test servers, covering how DbError
 * reports failures: its origin (server or client), error number, SQLSTATE, message prefix, and
 * whether the connection was lost. A connection connects on its first statement; after a kill, a
 * read time-out or a server restart, connected() turns false and the next connect or statement
 * reaches the server again. After cancel(), however, the connection refuses to connect. Further
 * tests check reading first values with and without multi-statements, that session settings reach
 * the server, and escaping.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "Connection.h"
#include "DbError.h"
#include "Query.h"
#include "TestServers.h"

using namespace tevra;

namespace {

// Runs action and returns the DbError text, or "(no error)" if it finished; any other exception
// propagates to the test.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const db::DbError& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(Connection, ServerErrorsCarryTheirSqlstateBehindAHash) {
  // A fresh database on the master server; configure(c) points the connection at it.
  test::ScratchDatabase scratch(test::masterServer(), "dberr");
  scratch.exec("create table t (id int primary key)");
  scratch.exec("insert into t values (1)");
  db::Connection c;
  scratch.configure(c);
  db::Query q(c);
  q.setSql("insert into t values (1)");
  const std::string duplicate = messageOf([&] { q.execute(); });
  // A server error's message starts with "\r\n#", then the five-character SQLSTATE, then the
  // server's text; rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(duplicate.rfind("\r\n#23000Duplicate entry", 0), 0u) << duplicate;
  q.setSql("select * from no_such_table");
  const std::string missing = messageOf([&] { q.open(); });
  EXPECT_EQ(missing.rfind("\r\n#42S02", 0), 0u) << missing;
  EXPECT_TRUE(c.connected()) << "a rejected statement keeps the connection";
}

TEST(Connection, RefusedLoginIsAServerErrorAndUnreachableServerAClientError) {
  db::Connection c;
  test::configure(c, test::masterServer());
  c.setPassword("wrong");
  try {
    c.connect();
    FAIL() << "connected with a wrong password";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
    // The server's refusal keeps what the server said, like a rejected statement.
    EXPECT_EQ(e.number(), 1045u);
    EXPECT_EQ(e.sqlstate(), "28000");
    EXPECT_EQ(e.origin(), db::DbError::Origin::Server);
    // A refused login has the same "\r\n#SQLSTATE" prefix as a rejected statement, without
    // counting as a lost connection.
    EXPECT_EQ(std::string(e.what()).rfind("\r\n#28000", 0), 0u) << e.what();
    EXPECT_FALSE(e.connectionLost());
  }
  EXPECT_FALSE(c.connected());

  db::Connection nobody;
  test::configure(nobody, test::masterServer());
  // A loopback address with no server, so the failure comes from the client library: it counts as
  // a lost connection and its message has no SQLSTATE marker.
  nobody.setServer("127.0.0.254");  // nothing listens there
  try {
    nobody.connect();
    FAIL();
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.origin(), db::DbError::Origin::Client);
    EXPECT_TRUE(e.connectionLost());
    EXPECT_EQ(std::string(e.what()).find('#'), std::string::npos) << e.what();
  }
}

TEST(Connection, FirstValuesOfSeveralStatementsAreTheSameInOneRequestOrMany) {
  db::Connection c;
  test::configure(c, test::masterServer());
  const std::vector<std::string> statements{
      "select 7 as a, 8 as b", "select 1 from dual where 1 = 0", "select null", "select 'x''y'"};
  // Each entry is the first column of the first row: an empty result and a NULL both give nullopt,
  // and the doubled quote in 'x''y' reads back as one.
  const std::vector<db::Value> expected{"7", std::nullopt, std::nullopt, "x'y"};
  for (const bool multi : {false, true}) {
    c.setMultiStatements(multi);
    EXPECT_EQ(c.readFirstValues(statements), expected) << "multi-statement mode " << multi;
    // A failing statement raises, and the connection serves the next request.
    EXPECT_THROW(c.readFirstValues({"select 1", "select * from no_such_table_here"}),
                 db::DbError);
    // After the failed request the same connection serves the next one.
    EXPECT_EQ(c.readFirstValues({"select 2"}), std::vector<db::Value>{"2"});
  }
}

TEST(Connection, AStatementOnAClosedConnectionConnectsFirst) {
  db::Connection c;
  test::configure(c, test::masterServer());
  ASSERT_FALSE(c.connected());
  db::Query q(c);
  q.setSql("select 1 as one");
  q.open();
  EXPECT_TRUE(c.connected());
  // The column is named "one" but is found as "ONE", so field lookup ignores case.
  EXPECT_EQ(q.fieldByName("ONE").asInteger(), 1);
}

TEST(Connection, AKilledConnectionReportsItselfClosedAndReconnects) {
  db::Connection victim;
  test::configure(victim, test::masterServer());
  db::Query q(victim);
  q.setSql("select connection_id() as id");
  q.open();
  const int id = q.fieldByName("id").asInteger();

  db::Connection killer;
  test::configure(killer, test::masterServer());
  // A second connection ends the first one on the server by its connection id, without the first
  // one's knowledge.
  killer.executeDirect("KILL CONNECTION " + std::to_string(id));

  q.setSql("select 1");
  try {
    q.open();
    FAIL() << "a statement on a killed connection succeeded";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.connectionLost()) << e.number() << " " << e.what();
  }
  EXPECT_FALSE(victim.connected());
  victim.connect();
  q.setSql("select connection_id() as id");
  q.open();
  // An explicit connect after the loss opens a new server session with a new id.
  EXPECT_NE(q.fieldByName("id").asInteger(), id);
}

TEST(ConnectionFault, AKilledServerIsLostThenReachableAgainAfterRestart) {
  // The last slave server is used because the test stops and restarts that server.
  const test::Server& slave = test::slaveServers().back();
  db::Connection c;
  test::configure(c, slave);
  c.executeDirect("select 1");
  test::killServer(slave.host);
  try {
    c.executeDirect("select 1");
    FAIL() << "the server was killed but the statement ran";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.connectionLost()) << e.number() << " " << e.what();
    EXPECT_EQ(e.origin(), db::DbError::Origin::Client);
  }
  EXPECT_FALSE(c.connected());
  // While the server is down, connecting fails.
  EXPECT_THROW(c.connect(), db::DbError);
  test::startServer(slave.host);
  c.connect();
  EXPECT_TRUE(c.connected());
  c.executeDirect("select 1");
}

TEST(Connection, AReplyLaterThanTheReadTimeoutIsALostConnection) {
  db::Connection c;
  test::configure(c, test::masterServer());
  // The read time-out is set to 1 second, so the 5-second sleep's reply arrives too late.
  c.setReadTimeout(1);
  db::Query q(c);
  q.setSql("select sleep(5)");
  try {
    q.open();
    FAIL() << "a reply after 5 s passed a time-out of 1 s";
  } catch (const db::DbError& e) {
    EXPECT_TRUE(e.connectionLost()) << e.number() << " " << e.what();
  }
  EXPECT_FALSE(c.connected());
  q.setSql("select 1");
  q.open();
  // The next statement reconnects on its own after the time-out.
  EXPECT_EQ(q.field(0).asInteger(), 1) << "the next statement connects again";
}

// Another thread cuts a connection its owner is blocked on: the owner's
// statement fails at once as a lost connection, and the connection refuses
// to connect again.
TEST(Connection, CancelFromAnotherThreadEndsABlockedStatementForGood) {
  db::Connection c;
  test::configure(c, test::masterServer());
  c.connect();
  std::optional<db::DbError> error;
  const auto start = std::chrono::steady_clock::now();
  std::thread owner([&] {
    try {
      c.executeDirect("select sleep(30)");
    } catch (const db::DbError& e) {
      // The error is copied out of the thread; join() happens before it is read, so the access is
      // ordered.
      error = e;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.cancel();
  owner.join();
  // Finishing well under the 30-second sleep shows that cancel() ended the statement rather than
  // letting it run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->connectionLost()) << error->number() << " " << error->what();
  EXPECT_FALSE(c.connected());
  EXPECT_TRUE(c.cancelled());
  // Unlike after a kill or a time-out, a cancelled connection refuses to connect again.
  EXPECT_THROW(c.connect(), db::DbError);
  EXPECT_FALSE(c.connected());
}

TEST(Connection, SettingsReachTheServer) {
  db::Connection c;
  test::configure(c, test::masterServer());
  c.setCharset("tis620");
  c.setCompression(true);
  c.setIsolationLevel(db::IsolationLevel::ReadCommitted);
  c.setPort(0);
  // Port 0 is reported as 3306, the default.
  EXPECT_EQ(c.port(), 3306);
  db::Query q(c);
  q.setSql("select @@character_set_client as cs, @@session.tx_isolation as iso");
  q.open();
  EXPECT_EQ(q.fieldByName("cs").asString(), "tis620");
  EXPECT_EQ(q.fieldByName("iso").asString(), "READ-COMMITTED");
  q.setSql("show session status like 'Compression'");
  q.open();
  EXPECT_EQ(q.fieldByName("Value").asString(), "ON");
}

TEST(Connection, EscapeKeepsHostileValuesInsideTheirQuotes) {
  const std::string hostile = "a'b\\c\"d\n\r\x1a\0e; drop table t; -- ";
  // Takes one byte past hostile's end, the string's terminating NUL, so the value ends in a NUL
  // byte.
  const std::string withNul(hostile.data(), hostile.size() + 1);
  db::Connection c;
  test::configure(c, test::masterServer());
  db::Query q(c);
  for (const bool connected : {false, true}) {
    if (connected) c.connect();
    // The same value is escaped before and after connecting, so escape() must work without a live
    // connection.
    q.setSql("select '" + c.escape(withNul) + "' as v");
    q.open();
    EXPECT_EQ(q.fieldByName("v").asString(), withNul) << "connected=" << connected;
  }
  // A backtick inside an identifier is doubled, and the whole identifier is wrapped in backticks.
  EXPECT_EQ(db::quoteIdentifier("we`ird"), "`we``ird`");
}
