#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AgentFixture.h"
#include "ControlStatements.h"
#include "MetricsFeed.h"
#include "PrometheusText.h"

using namespace tevra;
using app::TAgentCore;
using test::AgentFixture;
using test::StartAndWait;
using test::WaitUntil;

namespace {

constexpr int kHeartbeatMs = 300;

std::unique_ptr<TAgentCore> makeCore(AgentFixture& f, int heartbeatMs,
                                     std::vector<std::string> arguments = {}) {
  app::TRunTimings timings = test::ShortTimings();
  timings.worker.heartbeat = heartbeatMs;
  auto core = std::make_unique<TAgentCore>(std::move(arguments), timings);
  core->FormCreate(f.iniPath);
  core->FormShow(false);
  return core;
}

bool everySlaveShows(const TAgentCore& core, const std::string& status) {
  for (const app::TRosterRow& row : core.roster().rows())
    if (row.SlaveStatus != status) return false;
  return !core.roster().rows().empty();
}

// How old the lock row's heartbeat is on this computer's clock, which wrote it.
std::int64_t heartbeatAgeMs(AgentFixture& f) {
  const auto rows = f.LockRows();
  if (rows.size() != 1) return -1;
  const auto written = db::DateTime::parse(rows[0][0]);
  return written ? db::DateTime::now().toMsecs() - written->toMsecs() : -1;
}

// The lines of the message log that hold a text.
int linesHolding(TAgentCore& core, const std::string& text) {
  int count = 0;
  for (const std::string& line : core.log().lines()) count += line.find(text) != std::string::npos;
  return count;
}

std::string metricsText(const TAgentCore& core) {
  return app::AgentMetricsText(app::CollectAgentMetrics(core, 0));
}

// Runs a server script on a helper thread while this (the user-interface)
// thread serves the workers' hand-offs.
void whileServing(const std::function<void()>& job) {
  auto done = std::async(std::launch::async, job);
  WaitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            120000);
  done.get();
}

// Thaws the slave servers when the test leaves, however it leaves, before
// the core (declared before it) waits for its workers.
struct SlavesThawed {
  bool frozen = false;
  void freeze() {
    whileServing([] {
      for (const test::Server& server : test::slaveServers()) test::freezeServer(server.host);
    });
    frozen = true;
  }
  void thaw() {
    if (!frozen) return;
    whileServing([] {
      for (const test::Server& server : test::slaveServers()) test::thawServer(server.host);
    });
    frozen = false;
  }
  ~SlavesThawed() {
    try {
      thaw();
    } catch (const std::exception&) {
    }
  }
};

}  // namespace

using LockHeartbeat = AgentFixture;
using LockHeartbeatFault = AgentFixture;

// Whatever the slaves do, and whatever keeps the window busy, the lock's
// heartbeat goes on while the master answers: a second agent must never find
// a live agent's lock lapsed.
TEST_F(LockHeartbeatFault, StaysYoungWhateverTheSlavesAndTheWindowDo) {
  constexpr int kWatchHeartbeatMs = 500;
  // last_active keeps whole seconds, and the heartbeat comes every half
  // second here: 3 s is well above a kept heartbeat and well below the 5 s
  // the watch lasts.
  constexpr std::int64_t kLimitMs = 3000;
  constexpr int kWatchMs = 5000;
  struct Case {
    const char* name;
    bool held;        // every slave held by init_wait before the freeze
    bool freeze;      // every slave server frozen (SIGSTOP)
    bool stop;        // Stop pressed once they are frozen: the workers cannot end
    bool busyWindow;  // the user-interface thread serves nothing during the watch
  };
  const Case cases[] = {
      {"every slave frozen", false, true, false, false},
      {"every slave frozen while held", true, true, false, false},
      {"Stop while every slave is frozen", false, true, true, false},
      {"user-interface thread busy", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecMaster("delete from replicate_lock");
    ExecMaster(std::string("update replicate_slave set init_wait = ") + (c.held ? "'Y'" : "NULL"));
    auto core = makeCore(*this, kWatchHeartbeatMs);
    SlavesThawed slavesThawed;
    ASSERT_TRUE(StartAndWait(*core));
    ASSERT_TRUE(WaitUntil(
        [&] { return everySlaveShows(*core, c.held ? "Wait for init" : "Active-Sync"); }));

    int event = 0;
    if (c.freeze) {
      slavesThawed.freeze();
      ExecMaster("insert into replicate_log (event_time, client, `sql`) values (now(), 'WARD-1', "
                 "'insert into demo_item values (1, ''x'', 1)')");
      event = std::stoi(MasterRows("select max(event_id) from replicate_log")[0][0]);
      // Each worker's next pass (50 ms apart) blocks on its frozen slave.
      WaitUntil([] { return false; }, 1000);
    }
    if (c.stop) {
      core->StopButtonClick();
      ASSERT_TRUE(core->lockReleasePending()) << "the workers ended at once: nothing was tested";
    }

    std::int64_t oldest = 0;
    for (int waited = 0; waited < kWatchMs; waited += 100) {
      if (c.busyWindow)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      else
        WaitUntil([] { return false; }, 100);
      const std::int64_t age = heartbeatAgeMs(*this);
      ASSERT_GE(age, 0) << "one lock row";
      oldest = std::max(oldest, age);
    }
    EXPECT_LT(oldest, kLimitMs);
    EXPECT_EQ(LockRows().at(0).at(1), replication::ComputerName());
    if (c.freeze && !c.held) {
      for (const app::TRosterRow& row : core->roster().rows())
        ASSERT_LT(row.LastReplicationID.value_or(0), event)
            << "a slave took the event: it was not frozen";
    }

    slavesThawed.thaw();
    if (!c.stop) core->StopButtonClick();
    ASSERT_TRUE(core->WaitForWorkers(60000));
    EXPECT_TRUE(LockRows().empty()) << "Stop releases the lock once the workers have ended";
  }
}

TEST_F(LockHeartbeat, TakeOverByAnotherComputerIsSaidOnceAndTheRowIsLeftToIt) {
  auto core = makeCore(*this, kHeartbeatMs);
  ASSERT_TRUE(StartAndWait(*core));
  EXPECT_NE(metricsText(*core).find("\ntevra_replication_lock_held 1\n"), std::string::npos);
  const std::optional<double> started = core->lockHeartbeatTime();
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitUntil([&] { return core->lockHeartbeatTime() > started; }))
      << "the heartbeat comes from the master watch and shows in the metrics";

  // Another agent starts with "force".
  ExecMaster("update replicate_lock set last_active = now(), computer_name = 'OTHER-PC'");
  const std::string line = " " + test::masterServer().host + "/" + master->name() +
                           "  Lock lost: replicate_lock was taken over by OTHER-PC at ";
  ASSERT_TRUE(WaitUntil([&] { return linesHolding(*core, line) > 0; }));
  EXPECT_NE(metricsText(*core).find("\ntevra_replication_lock_held 0\n"), std::string::npos);
  EXPECT_FALSE(core->lockHeld());
  const auto taken = LockRows();
  WaitUntil([] { return false; }, 5 * kHeartbeatMs);
  EXPECT_EQ(linesHolding(*core, "Lock lost"), 1) << "one line, not one per heartbeat";
  EXPECT_EQ(LockRows(), taken) << "the other agent's row is not stamped over";
  EXPECT_EQ(core->state(), TAgentCore::RunState::Running) << "the workers go on";

  // Stop leaves the other agent's lock alone, and the next Start honours it.
  core->StopButtonClick();
  ASSERT_TRUE(core->WaitForWorkers(20000));
  EXPECT_EQ(LockRows(), taken);
  std::vector<std::string> refusals;
  QObject::connect(core.get(), &TAgentCore::startRefused,
                   [&](const QByteArray& text) { refusals.push_back(text.toStdString()); });
  EXPECT_FALSE(StartAndWait(*core));
  EXPECT_EQ(refusals,
            std::vector<std::string>{"Duplicate Replicate Agent !!!! Please wait 5 minutes "});
}

TEST_F(LockHeartbeat, ProgramEndLeavesTheRowAsTheLastHeartbeatStampedIt) {
  auto core = makeCore(*this, kHeartbeatMs);
  ASSERT_TRUE(StartAndWait(*core));
  const std::optional<double> started = core->lockHeartbeatTime();
  ASSERT_TRUE(WaitUntil([&] { return core->lockHeartbeatTime() > started; }));
  core->EndProgram();
  const auto left = LockRows();
  ASSERT_EQ(left.size(), 1u);
  WaitUntil([] { return false; }, 5 * kHeartbeatMs);
  EXPECT_EQ(LockRows(), left) << "nothing stamps the row after the program's end";
  EXPECT_EQ(core->log().lineCount(), 0);
}
