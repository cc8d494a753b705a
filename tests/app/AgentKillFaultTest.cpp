#include <QProcess>

#include <algorithm>
#include <string>

#include "AgentFixture.h"
#include "Query.h"

using namespace tevra;
using test::AgentFixture;
using test::WaitUntil;

namespace {

constexpr int kEvents = 3000;

// The value of a one-value statement on a database, over a new connection.
int ValueOn(const test::ScratchDatabase& database, const std::string& sql) {
  db::Connection connection;
  database.configure(connection);
  db::Query query(connection);
  query.setSql(sql);
  query.open();
  return query.eof() ? -1 : query.field(0).asInteger();
}

}  // namespace

using AgentKillFault = AgentFixture;

// The agent process dies by SIGKILL at several moments of a catch-up of
// increments and is started again each time; every increment still reaches
// every slave exactly once.
TEST_F(AgentKillFault, KilledAgentRunsNoEventTwice) {
  for (const auto& slave : slaves) {
    slave->exec("insert into demo_item values (1, 'counter', 0)");
    // Without a row for the master, the first pass ships the log from its start.
    slave->exec(
        "create table replicate_cfg (server varchar(20) not null primary key, "
        "lastreplicate int default null)");
  }
  // A millisecond in each, so that the catch-up lasts long enough to be hit.
  ExecMaster(
      "insert into replicate_log (event_time, client, `sql`) select now(), 'WARD-1', "
      "'update demo_item set qty = qty + 1 where id = 1 and sleep(0.001) = 0' "
      "from seq_1_to_" + std::to_string(kEvents));

  const auto cursors = [&] {
    int low = kEvents;
    for (const auto& slave : slaves)
      low = std::min(low, ValueOn(*slave, "select lastreplicate from replicate_cfg"));
    return low;
  };
  // The seventh argument takes over the lock that a killed agent leaves behind.
  const QStringList arguments{"--headless", "--ini", QString::fromStdString(iniPath),
                              "1", "2", "3", "4", "5", "6", "force"};
  QProcess agent;
  int killsMidCatchUp = 0;
  int seen = 0;
  const int delaysMs[] = {0, 40, 110, 230};
  for (const int delayMs : delaysMs) {
    agent.start(TEVRA_AGENT_EXE, arguments);
    ASSERT_TRUE(agent.waitForStarted());
    // Some progress since the start, then a kill wherever the agent stands.
    WaitUntil([&] { return cursors() >= std::min(seen + 150, kEvents); }, 60000);
    WaitUntil([] { return false; }, delayMs);
    agent.kill();
    ASSERT_TRUE(agent.waitForFinished(10000));
    seen = cursors();
    if (seen < kEvents) ++killsMidCatchUp;
  }
  EXPECT_GE(killsMidCatchUp, 2) << "the catch-up ended before the kills";

  agent.start(TEVRA_AGENT_EXE, arguments);
  ASSERT_TRUE(agent.waitForStarted());
  ASSERT_TRUE(WaitUntil([&] { return cursors() == kEvents; }, 300000)) << cursors();
  agent.terminate();
  EXPECT_TRUE(agent.waitForFinished(60000));
  for (const auto& slave : slaves)
    EXPECT_EQ(ValueOn(*slave, "select qty from demo_item where id = 1"), kEvents) << slave->name();
}
