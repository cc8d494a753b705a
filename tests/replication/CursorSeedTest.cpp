#include <gtest/gtest.h>

#include <string>

#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

// An account on the slave's server that may create replicate_cfg but not yet
// insert into it; dropped at the end.
class AccountWithoutInsert {
 public:
  explicit AccountWithoutInsert(SlaveDatabase& slave)
      : slave_(slave),
        server_{slave.server().host, "tv_ni_" + slave.name().substr(slave.name().size() - 8),
                "ni-test-pw"} {
    slave_.exec("create user '" + server_.user + "'@'%' identified by '" + server_.password + "'");
    slave_.exec("grant select, create, update, delete on `" + slave_.name() + "`.* to '" +
                server_.user + "'@'%'");
  }
  ~AccountWithoutInsert() {
    try {
      slave_.exec("drop user '" + server_.user + "'@'%'");
    } catch (const std::exception&) {
    }
  }
  // A grant on one table takes effect on open connections at once.
  void grantInsertOnCursorTable() {
    slave_.exec("grant insert on `" + slave_.name() + "`.replicate_cfg to '" + server_.user +
                "'@'%'");
  }
  const Server& server() const { return server_; }

 private:
  SlaveDatabase& slave_;
  Server server_;
};

}  // namespace

TEST(CursorSeed, FailedSeedIsRetriedAndNothingLoggedBeforeIsReplayed) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  // The slave already holds what the master logged so far.
  slave.exec("create table t (n int)");
  master.logEvents({"insert into t values (1)", "insert into t values (2)",
                    "insert into t values (3)"});
  AccountWithoutInsert account(slave);
  slave.exec("grant insert on `" + slave.name() + "`.t to '" + account.server().user + "'@'%'");

  WorkerHost host;
  host.start(master.server().host, master.name(), account.server(), slave.name());
  // The seed fails: the start says so and is tried again.
  ASSERT_TRUE(host.waitFor([&] { return host.log.lineCount() >= 2; }, 30000));
  EXPECT_NE(host.log.line(0).find("replicate_cfg"), std::string::npos) << host.log.line(0);
  EXPECT_EQ(queryInt(slave, "select count(*) from replicate_cfg"), 0);

  account.grantInsertOnCursorTable();
  ASSERT_TRUE(host.waitForSync(slave, 3)) << host.status(slave);
  EXPECT_EQ(slave.cursor(master.server().host), 3);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 0) << "the log was replayed";

  const int later = master.logEvent("insert into t values (4)");
  ASSERT_TRUE(host.waitForSync(slave, later)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 1);
}
