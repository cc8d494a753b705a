/*
 * Tests the ThreadConnections base through Body, a subclass that makes its protected members
 * public. OpenConnections must make a master and a slave connection, each with its query, carrying
 * the options' charset and compression but not yet connected, and CloseConnections must clear all
 * four. Destroying the object while queries are open must free the queries before their
 * connections. RunWithConnections must open the connections for a body, release them afterwards,
 * and return true, or return false and write a report to stderr when the body throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "DbError.h"
#include "QueryHelpers.h"
#include "TestServers.h"
#include "ThreadConnections.h"

using namespace tevra;

namespace {

// A thread body's view of the base.
class Body : public db::ThreadConnections {
 public:
  // Forwards both logins and the options unchanged to the base.
  Body(db::Login master, db::Login slave, Options options)
      : ThreadConnections(std::move(master), std::move(slave), std::move(options)) {}
  using ThreadConnections::CloseConnections;
  using ThreadConnections::MasterConnection;
  using ThreadConnections::MasterQuery;
  using ThreadConnections::OpenConnections;
  using ThreadConnections::Options;
  using ThreadConnections::RunWithConnections;
  using ThreadConnections::SlaveConnection;
  using ThreadConnections::SlaveQuery;
};

// Builds a Login from a test server's host, user and password; the second field is left empty and
// port 0 is the default.
db::Login loginOf(const test::Server& server, int port = 0) {
  return {server.host, "", server.user, server.password, port};
}

}  // namespace

TEST(ThreadConnections, MakesBothSidesWithTheirSettingsAndTheSlaveOnTheDefaultPort) {
  // The options {"tis620", true} are the charset and the compression flag, as the loop below
  // checks on both connections.
  Body body(loginOf(test::masterServer(), 3307), loginOf(test::slaveServers().front(), 3308),
            {"tis620", true});
  EXPECT_EQ(body.masterLogin().port, 3307);
  // The slave login was given 3308 yet reports port 0, while the slave connection below uses 3306.
  EXPECT_EQ(body.slaveLogin().port, 0) << "slaves are always reached on 3306";
  body.OpenConnections();
  // ASSERT rather than EXPECT, because the lines below dereference all four pointers.
  ASSERT_TRUE(body.MasterConnection && body.MasterQuery && body.SlaveConnection && body.SlaveQuery);
  EXPECT_EQ(body.MasterConnection->port(), 3307);
  EXPECT_EQ(body.SlaveConnection->port(), 3306);
  for (db::Connection* c : {body.MasterConnection.get(), body.SlaveConnection.get()}) {
    EXPECT_EQ(c->charset(), "tis620");
    EXPECT_TRUE(c->compression());
    // OpenConnections only makes the connection objects; nothing in this test connects them.
    EXPECT_FALSE(c->connected()) << "made, not connected";
  }
  EXPECT_FALSE(body.MasterQuery->paramCheck());
  EXPECT_FALSE(body.SlaveQuery->paramCheck());
  // The slave query must be bound to the slave connection made alongside it.
  EXPECT_EQ(&body.SlaveQuery->connection(), body.SlaveConnection.get());
  body.CloseConnections();
  EXPECT_FALSE(body.MasterConnection || body.MasterQuery || body.SlaveConnection || body.SlaveQuery);
}

TEST(ThreadConnections, TheDestructorReleasesOpenQueriesBeforeTheirConnections) {
  // Under AddressSanitizer a query freed after its connection is a use after free.
  auto body = std::make_unique<Body>(loginOf(test::masterServer()),
                                     loginOf(test::slaveServers().front()), Body::Options{});
  // Opening a query on each side leaves live results behind, so the reset at the end has to tear
  // down open queries.
  body->OpenConnections();
  body->MasterQuery->setSql("select 1 as one");
  body->MasterQuery->open();
  body->SlaveQuery->setSql("select 2 as two");
  body->SlaveQuery->open();
  // Master and slave come from different test servers here, so SlaveIsMaster is false; the next
  // test gives both sides the same server and expects true.
  EXPECT_FALSE(body->SlaveIsMaster());
  body.reset();
}

TEST(ThreadConnections, RunReleasesTheConnectionsAndReportsAnEscapingError) {
  Body body(loginOf(test::masterServer()), loginOf(test::masterServer()), {});
  EXPECT_TRUE(body.SlaveIsMaster());

  bool ran = false;
  // The body uses MasterQuery without an OpenConnections call, so RunWithConnections must open the
  // connections before running it. It returns true when the body returns normally.
  EXPECT_TRUE(body.RunWithConnections("test body", [&] {
    ran = db::readInteger(*body.MasterQuery, "select 7 as seven", "seven") == 7 &&
          body.SlaveConnection != nullptr;
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(body.MasterConnection) << "released after the body";

  // Each case throws a different kind of thing. The report starts with the name passed to
  // RunWithConnections, followed by the error's text, or "unknown error" when the thrown value is
  // not an exception.
  const struct {
    const char* what;
    std::function<void()> body;
    const char* report;
  } cases[] = {
      {"a database error", [&] { db::runStatement(*body.SlaveQuery, "select * from nowhere.none"); },
       "test body ended on an error: \r\n#42S02"},
      {"any exception", [] { throw std::logic_error("broken"); },
       "test body ended on an error: broken\n"},
      {"anything thrown", [] { throw 42; }, "test body ended on an unknown error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(body.RunWithConnections("test body", c.body));
    const std::string report = testing::internal::GetCapturedStderr();
    // rfind(text, 0) == 0 holds only when the captured report begins with the expected text.
    EXPECT_EQ(report.rfind(c.report, 0), 0u) << report;
    // The connections must be released even when the body ended by throwing.
    EXPECT_FALSE(body.MasterConnection || body.SlaveQuery) << "released after the error";
  }
}
