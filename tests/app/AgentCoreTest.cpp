/*
 * Drives TAgentCore against live master and slave servers through AgentFixture and checks the
 * roster, run state, buttons, message log and the rows of replicate_lock on the master. Each test
 * builds a core with MakeCore, optionally with arguments and an INI from WriteIni, then moves it
 * through FormShow, StartButtonClick or StartAndWait, StopButtonClick and EndProgram. ViewRecord
 * collects the texts a window would show from the core's signals. guarded and allEnded follow
 * worker threads through QPointer, so a freed worker reads as ended. Waits poll with WaitUntil
 * while events are served, and the tests that check the lock's release wait for the workers with
 * WaitForWorkers first.
 */
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <fstream>

#include "AgentFixture.h"
#include "ControlStatements.h"
#include "Query.h"
#include "QueryHelpers.h"

using namespace tevra;
using app::TAgentCore;
using test::AgentFixture;
using test::StartAndWait;
using test::WaitUntil;

namespace {

// Records what a view would show.
struct ViewRecord {
  // Each lambda converts its signal's text to std::string and appends it to one of the three
  // vectors, in the order the signals arrive.
  explicit ViewRecord(TAgentCore& core) {
    QObject::connect(&core, &TAgentCore::messageBox,
                     [this](const QByteArray& t) { boxes.push_back(t.toStdString()); });
    QObject::connect(&core, &TAgentCore::startRefused,
                     [this](const QByteArray& t) { refusals.push_back(t.toStdString()); });
    QObject::connect(&core, &TAgentCore::startFailed,
                     [this](const QByteArray& t) { failures.push_back(t.toStdString()); });
  }
  std::vector<std::string> boxes, refusals, failures;
};

// Takes a snapshot of the registry at the time of the call; workers registered later are not
// included. A QPointer turns null once its worker object is deleted, so later reads never touch a
// freed thread.
std::vector<QPointer<replication::TAgentThread>> guarded(const TAgentCore& core) {
  std::vector<QPointer<replication::TAgentThread>> workers;
  for (auto* worker : core.registry().Workers()) workers.emplace_back(worker);
  return workers;
}

// A null pointer counts as ended, because its worker has been freed; an empty list also yields
// true.
bool allEnded(const std::vector<QPointer<replication::TAgentThread>>& workers) {
  for (const auto& worker : workers)
    if (worker && !worker->isFinished()) return false;
  return true;
}

// The seconds between a lock row's heartbeat and the master's clock.
int heartbeatAge(AgentFixture& f) {
  // at() throws when replicate_lock has no row, which fails the calling test instead of reading
  // past the result.
  return std::stoi(
      f.MasterRows("select timestampdiff(second, last_active, now()) from replicate_lock")
          .at(0)
          .at(0));
}

}  // namespace

using AgentCore = AgentFixture;

TEST_F(AgentCore, FirstShowFillsTheRosterWithWaitStartAndAutoStartRunsStart) {
  ExecMaster("insert into replicate_slave values (3, '" + std::string(60, 'h') +
             "', 'db3', 'u3', 'v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc=', NULL)");
  auto core = MakeCore();
  ViewRecord view(*core);
  EXPECT_EQ(core->headerText(), " Tevra Replication Manager 5.0 " + master->name() + "@" +
                                    test::masterServer().host + "/" + test::masterServer().user);
  core->FormShow(true);
  EXPECT_TRUE(view.boxes.empty());
  ASSERT_EQ(core->roster().rowCount(), 3);
  // Only the two fixture slaves are compared field by field; row 2 is checked below for its cut
  // texts.
  for (int i = 0; i < 2; ++i) {
    const auto& row = core->roster().row(i);
    EXPECT_EQ(row.slave, test::slaveServers()[i].host);
    EXPECT_EQ(row.database, slaves[i]->name());
    EXPECT_EQ(row.user, test::slaveServers()[i].user);
    EXPECT_EQ(row.password, test::slaveServers()[i].password);
    EXPECT_EQ(row.SlaveStatus, "Wait start");
    // Until a worker publishes, every progress field of a row is an empty optional.
    EXPECT_FALSE(row.MaxReplicationID || row.LastReplicationID || row.sql || row.LastRun ||
                 row.SyncTime);
  }
  EXPECT_EQ(core->roster().row(2).slave, std::string(50, 'h')) << "texts are cut to their column";
  EXPECT_EQ(core->roster().row(2).password, "v2:EBESExQVFhcYGRobHB0eHwX6vt+k3Bwxy3SsNZJaDKc=")
      << "a slave password is never decoded";
  EXPECT_EQ(core->state(), TAgentCore::RunState::Stopped);

  // Start reloads the roster: without the made-up host no worker waits for its name lookup.
  ExecMaster("delete from replicate_slave where slave_no = 3");
  ASSERT_TRUE(core->startTimerActive());
  ASSERT_TRUE(WaitUntil([&] { return core->state() == TAgentCore::RunState::Running; }));
  EXPECT_FALSE(core->startTimerActive()) << "the timer fires once";
  EXPECT_EQ(core->registry().Workers().size(), 2u);
  core->StopButtonClick();
}

TEST_F(AgentCore, RosterTextArrivesInTheWorkersEncoding) {
  // The workers speak tis620, and so does the roster's load: a Thai name
  // reaches the window in one encoding. U+0E01 is byte 0xA1 in TIS-620.
  ExecMaster("alter table replicate_slave modify `database` varchar(100) character set utf8mb4");
  ExecMaster("insert into replicate_slave values (3, 'h3', concat('db', _utf8mb4 X'E0B881'), "
             "'u3', 'p3', NULL)");
  auto core = MakeCore();
  core->FormShow(false);
  ASSERT_EQ(core->roster().rowCount(), 3);
  EXPECT_EQ(core->roster().row(2).database, "db\xA1");
}

// The core is made directly, with no arguments and short timings, so it reads only the INI handed
// to FormCreate.
TEST_F(AgentCore, SettingThatCannotBeDecodedIsShownAndTheRunGoesOn) {
  TAgentCore core({}, test::ShortTimings());
  ViewRecord view(core);
  const std::string ini = dir.filePath("undecodable.INI").toStdString();
  std::ofstream(ini) << "[SECURITY]\r\nPASSWORD=pw\r\nUSERNAME=v2:\r\n";
  core.FormCreate(ini);
  EXPECT_EQ(view.boxes, std::vector<std::string>{"TAESCFB.DecryptPKCS7: Invalid InputLen=0"});
  // Without a decoded login the header keeps only the bare title, with no database, host or user.
  EXPECT_EQ(core.headerText(), " Tevra Replication Manager 5.0");
  core.FormShow(false);
  // The showing adds a second box; only the count is checked, not its text.
  EXPECT_EQ(view.boxes.size(), 2u) << "the first showing still runs and reports its own error";
}

TEST_F(AgentCore, FirstShowUsesTheConfiguredPort) {
  // Nothing listens on 3307: a load that ignored the port would succeed on 3306.
  auto core = MakeCore({}, WriteIni("DB_PORT=0x0CEB\r\n"));
  ViewRecord view(*core);
  EXPECT_EQ(core->settings().port, 3307);
  core->FormShow(true);
  // The load on the unused port fails with exactly one box naming the master's host, and the
  // roster stays empty.
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_NE(view.boxes[0].find(test::masterServer().host), std::string::npos) << view.boxes[0];
  EXPECT_EQ(core->roster().rowCount(), 0);
  EXPECT_TRUE(core->startTimerActive()) << "auto start is armed all the same";

  // A port that does not parse falls back to one where the load succeeds: no box and both fixture
  // rows.
  auto onDefault = MakeCore({}, WriteIni("DB_PORT=abc\r\n"));
  ViewRecord defaultView(*onDefault);
  onDefault->FormShow(false);
  EXPECT_TRUE(defaultView.boxes.empty());
  EXPECT_EQ(onDefault->roster().rowCount(), 2);
  EXPECT_FALSE(onDefault->startTimerActive());
}

TEST_F(AgentCore, LockDecidesWhetherStartRuns) {
  using Args = std::vector<std::string>;
  // Only "force" in the seventh position lifts a live lock; the cases below show that the first
  // position and capitals do not.
  const Args forceSeventh{"1", "2", "3", "4", "5", "6", "force"};
  struct Case {
    const char* name;
    std::vector<std::string> rows;  // values of (last_active, computer_name)
    Args arguments;
    bool runs;
  };
  // Each case gives the lock rows to insert, the program arguments and whether Start must run.
  // Only the first row decides: a stale first row runs even when a later row is live, and a live
  // first row refuses even when a later row is stale.
  const Case cases[] = {
      {"empty table", {}, {}, true},
      // The master's clock moves on between the insert and Start's read of it,
      // and last_active keeps whole seconds, so these stay 10 s off the limit;
      // AgentLockTest holds the limit itself to the second.
      {"4 min 50 s old", {"now() - interval 290 second, 'OTHER'"}, {}, false},
      {"5 min 10 s old", {"now() - interval 310 second, 'OTHER'"}, {}, true},
      {"NULL heartbeat", {"NULL, 'OTHER'"}, {}, true},
      {"force as seventh argument", {"now(), 'OTHER'"}, forceSeventh, true},
      {"force as first argument", {"now(), 'OTHER'"}, {"force"}, false},
      {"FORCE in capitals", {"now(), 'OTHER'"}, {"1", "2", "3", "4", "5", "6", "FORCE"}, false},
      {"several rows, first one stale",
       {"now() - interval 1 hour, 'OTHER'", "now(), 'THIRD'"},
       {},
       true},
      {"several rows, first one live",
       {"now(), 'OTHER'", "now() - interval 1 hour, 'THIRD'"},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied per case so no case sees rows left by the one before.
    ExecMaster("delete from replicate_lock");
    for (const std::string& values : c.rows)
      ExecMaster("insert into replicate_lock (last_active, computer_name) values (" + values + ")");
    const auto before = LockRows();

    auto core = MakeCore(c.arguments);
    ViewRecord view(*core);
    core->FormShow(false);
    // StartAndWait returns once Start has either refused or reached a state; no start failure is
    // expected in any case.
    StartAndWait(*core);
    EXPECT_TRUE(view.failures.empty());

    if (!c.runs) {
      EXPECT_EQ(view.refusals,
                std::vector<std::string>{"Duplicate Replicate Agent !!!! Please wait 5 minutes "});
      EXPECT_EQ(core->state(), TAgentCore::RunState::Stopped);
      EXPECT_TRUE(core->startEnabled());
      EXPECT_FALSE(core->stopEnabled());
      EXPECT_TRUE(core->registry().Workers().empty());
      EXPECT_EQ(LockRows(), before) << "a refused Start leaves the lock alone";
      continue;
    }
    EXPECT_TRUE(view.refusals.empty());
    EXPECT_EQ(core->state(), TAgentCore::RunState::Running);
    const auto rows = LockRows();
    // An empty table gets one row; otherwise the row count is unchanged because Start rewrites
    // each existing row instead of adding one. For example, the two-row stale case still holds two
    // rows, both stamped.
    ASSERT_EQ(rows.size(), std::max<std::size_t>(1, c.rows.size()));
    for (const auto& row : rows) {
      EXPECT_EQ(row[1], replication::ComputerName()) << "every row is stamped";
      // The heartbeat lies within 5 seconds of the master's clock, in either direction.
      EXPECT_LE(std::abs(std::stoi(
                    MasterRows("select timestampdiff(second, '" + row[0] + "', now())")[0][0])),
                5);
    }
    core->StopButtonClick();
    // The lock is released only after the workers end, so the check waits for them first.
    EXPECT_TRUE(core->WaitForWorkers(20000));
    EXPECT_TRUE(LockRows().empty()) << "Stop deletes every row once its workers have ended";
  }
}

TEST_F(AgentCore, StartReloadsTheRosterWithoutStatusAndStartsOneWorkerPerRow) {
  auto core = MakeCore();
  std::vector<std::pair<bool, bool>> buttons;
  QObject::connect(core.get(), &TAgentCore::buttonStatesChanged,
                   [&](bool start, bool stop) { buttons.emplace_back(start, stop); });
  core->FormShow(false);
  ASSERT_EQ(core->roster().rowCount(), 2);
  // Deleted after the showing, so only a reload at Start can drop slave 1 from the roster.
  ExecMaster("delete from replicate_slave where slave_no = 1");

  // The roster as Start leaves it, before any worker has published.
  std::vector<app::TRosterRow> reloaded;
  // The snapshot is taken on entering Running, before any worker has written its status into the
  // roster.
  QObject::connect(core.get(), &TAgentCore::stateChanged, [&](TAgentCore::RunState state) {
    if (state == TAgentCore::RunState::Running) reloaded = core->roster().snapshot();
  });
  core->StartButtonClick();
  // StartButtonClick returns while still connecting; Running is reached later from the event loop.
  EXPECT_EQ(core->state(), TAgentCore::RunState::Connecting);
  ASSERT_TRUE(WaitUntil([&] { return core->state() == TAgentCore::RunState::Running; }));
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0].slave, test::slaveServers()[1].host);
  EXPECT_FALSE(reloaded[0].SlaveStatus) << "the reload leaves the status empty";
  const auto workers = core->registry().Workers();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]->slaveServer(), test::slaveServers()[1].host);
  EXPECT_EQ(workers[0]->slaveDatabase(), slaves[1]->name());
  EXPECT_TRUE(workers[0]->isRunning());
  EXPECT_EQ(workers[0]->priority(), QThread::LowPriority);
  EXPECT_FALSE(core->startEnabled());
  EXPECT_TRUE(core->stopEnabled());

  core->StopButtonClick();
  EXPECT_EQ(buttons, (std::vector<std::pair<bool, bool>>{{false, true}, {true, false}}));
  EXPECT_TRUE(core->WaitForWorkers(20000));
}

TEST_F(AgentCore, StartStopStartInQuickSuccessionLeavesOnlyTheNewWorkers) {
  auto core = MakeCore();
  core->FormShow(false);
  StartAndWait(*core);
  ASSERT_EQ(core->state(), TAgentCore::RunState::Running);
  // Pointers to the first generation are kept so the workers made by the second Start can be told
  // apart by comparison with them.
  const auto first = guarded(*core);
  ASSERT_EQ(first.size(), 2u);

  core->StopButtonClick();
  StartAndWait(*core);
  ASSERT_EQ(core->state(), TAgentCore::RunState::Running);
  std::vector<QPointer<replication::TAgentThread>> second;
  for (const auto& worker : guarded(*core))
    if (std::find(first.begin(), first.end(), worker) == first.end()) second.push_back(worker);
  ASSERT_EQ(second.size(), 2u);

  // The old workers end on their own although the second Start already runs, and the new ones were
  // not asked to terminate by the earlier Stop.
  EXPECT_TRUE(WaitUntil([&] { return allEnded(first); })) << "the first generation ends";
  for (const auto& worker : second) {
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->isRunning());
    EXPECT_FALSE(worker->Terminated());
  }
  const auto rows = LockRows();
  // The first Stop's release did not remove the second Start's row.
  ASSERT_EQ(rows.size(), 1u) << "the new Start inserted its own row";
  EXPECT_EQ(rows[0][1], replication::ComputerName());
  EXPECT_LE(heartbeatAge(*this), 5);

  core->StopButtonClick();
  EXPECT_TRUE(core->WaitForWorkers(20000));
  EXPECT_TRUE(LockRows().empty());
}

// Stop returns at once while its workers finish the batch in hand: until the
// last of them has ended, the lock must keep a second agent out, or both ship
// the same events.
TEST_F(AgentCore, SecondAgentIsRefusedUntilTheStoppingOneHasEnded) {
  auto first = MakeCore();
  first->FormShow(false);
  StartAndWait(*first);
  ASSERT_EQ(first->state(), TAgentCore::RunState::Running);
  // True only when every roster row reports Active-Sync, meaning each worker has caught up before
  // the batch is queued.
  const auto synced = [&] {
    for (int i = 0; i < first->roster().rowCount(); ++i)
      if (first->roster().row(i).SlaveStatus != "Active-Sync") return false;
    return true;
  };
  ASSERT_TRUE(WaitUntil(synced));

  // One batch of about 10 s on each slave: the events arrive in one insert, so
  // that the worker cannot take them in small batches as they come (it would
  // end after the first one, before the second agent has tried).
  std::string events = "insert into replicate_log (event_time, client, `sql`) values ";
  // Twenty events of half a second each, about 10 seconds of work per slave, in a single insert.
  for (int i = 0; i < 20; ++i)
    events += std::string(i ? ", " : "") + "(now(), 'WARD-1', 'do sleep(0.5)')";
  ExecMaster(events);
  // Waits until slave 0 runs one of the sleeps, so the worker is in the middle of the batch when
  // Stop is pressed.
  const auto shipping = [&] { return slaves[0]->sessionsRunning("do sleep") > 0; };
  ASSERT_TRUE(WaitUntil(shipping));

  first->StopButtonClick();
  EXPECT_EQ(first->state(), TAgentCore::RunState::Stopped);
  EXPECT_TRUE(first->startEnabled()) << "Stop does not wait for the workers";
  // If the workers had already ended, the lock checks below would prove nothing.
  ASSERT_FALSE(allEnded(guarded(*first))) << "the workers ended at once: nothing was tested";
  EXPECT_EQ(LockRows().size(), 1u) << "the lock stays while a worker still ships";
  EXPECT_TRUE(first->lockReleasePending());

  auto second = MakeCore();
  ViewRecord view(*second);
  // The second core skips FormShow; its Start is refused while the first core's lock row remains.
  StartAndWait(*second);
  EXPECT_EQ(view.refusals,
            std::vector<std::string>{"Duplicate Replicate Agent !!!! Please wait 5 minutes "});
  EXPECT_TRUE(second->registry().Workers().empty());

  // 30 seconds leave room for the roughly 10-second batch on each slave.
  ASSERT_TRUE(first->WaitForWorkers(30000));
  EXPECT_TRUE(LockRows().empty()) << "the lock goes once the last worker has ended";
  EXPECT_FALSE(first->lockReleasePending());

  // The same core that was refused can start once the lock is gone.
  StartAndWait(*second);
  EXPECT_EQ(second->state(), TAgentCore::RunState::Running) << "now the lock is free";
  second->StopButtonClick();
  EXPECT_TRUE(second->WaitForWorkers(20000));
  EXPECT_TRUE(LockRows().empty());
}

TEST_F(AgentCore, StopAbandonsTheConnectRetries) {
  // Nothing listens on this address of the test net.
  const std::string nowhere =
      test::masterServer().host.substr(0, test::masterServer().host.rfind('.')) + ".250";
  auto core = MakeCore({}, WriteIni({}, nowhere));
  core->FormShow(false);
  core->StartButtonClick();
  EXPECT_EQ(core->state(), TAgentCore::RunState::Connecting);
  EXPECT_FALSE(core->startEnabled()) << "Start may not be pressed again while it retries";
  EXPECT_TRUE(core->stopEnabled()) << "but Stop may abandon it";
  // Each failed attempt adds one log line, so three lines mean three attempts were made before
  // Stop.
  ASSERT_TRUE(WaitUntil([&] { return core->log().lineCount() >= 3; }));

  core->StopButtonClick();
  EXPECT_EQ(core->state(), TAgentCore::RunState::Stopped);
  EXPECT_TRUE(core->startEnabled());
  EXPECT_FALSE(core->stopEnabled());
  const int lines = core->log().lineCount();
  // WaitUntil returning false within 500 ms is the expected outcome: Stop ended the retries.
  EXPECT_FALSE(WaitUntil([&] { return core->log().lineCount() > lines; }, 500))
      << "no attempt follows Stop";
  EXPECT_TRUE(core->registry().Workers().empty());
}

TEST_F(AgentCore, MasterThatNeverAnswersLeavesTheEventLoopRunningAndStopAbandonsIt) {
  // A listening socket that never accepts: the connect attempt waits for the
  // server's greeting until the socket is closed (or the connect time-out).
  test::SilentListener listener(test::masterServer().host);
  auto core = MakeCore({}, WriteIni("DB_PORT=" + std::to_string(listener.port()) + "\r\n"));
  // Start without a showing: the connect attempt begins at once against the silent listener.
  core->StartButtonClick();
  bool ticked = false;
  // The timer fires only if events are served while the connect attempt is still waiting for a
  // greeting.
  QTimer::singleShot(100, [&] { ticked = true; });
  EXPECT_TRUE(WaitUntil([&] { return ticked; }, 5000)) << "events are served during the attempt";
  EXPECT_EQ(core->state(), TAgentCore::RunState::Connecting);
  core->StopButtonClick();
  EXPECT_EQ(core->state(), TAgentCore::RunState::Stopped);
  EXPECT_TRUE(core->startEnabled());

  listener.close();  // the attempt now fails
  EXPECT_FALSE(WaitUntil([&] { return core->log().lineCount() > 0; }, 1000))
      << "an abandoned attempt adds no line and starts no retry";
  EXPECT_EQ(core->state(), TAgentCore::RunState::Stopped);
}

// The same master that accepts and never greets: Start's connect gives up
// after the connect time-out, says so on the log and tries again, instead of
// waiting as long as the socket stays open.
TEST_F(AgentCore, StartsConnectToAMasterThatNeverGreetsGivesUpAfterTheConnectTimeout) {
  test::SilentListener listener(test::masterServer().host);
  // The listener's port plus a one-second connect time-out in section REPLICATION.
  auto core = MakeCore({}, WriteIni("DB_PORT=" + std::to_string(listener.port()) +
                                    "\r\n[REPLICATION]\r\nCONNECT_TIMEOUT=1\r\n"));
  core->StartButtonClick();
  // Two log lines within 15 seconds mean at least two attempts gave up on the time-out.
  EXPECT_TRUE(WaitUntil([&] { return core->log().lineCount() >= 2; }, 15000))
      << "no attempt gave up";
  EXPECT_EQ(core->state(), TAgentCore::RunState::Connecting) << "and it goes on trying";
  core->StopButtonClick();
}

TEST_F(AgentCore, ProgramEndEndsTheWorkersButKeepsTheLock) {
  auto core = MakeCore();
  core->FormShow(false);
  StartAndWait(*core);
  ASSERT_EQ(core->state(), TAgentCore::RunState::Running);
  const auto workers = guarded(*core);
  // EndProgram returns only after every worker has ended and been freed, with nothing logged.
  core->EndProgram();
  EXPECT_EQ(core->registry().RunningCount(), 0);
  for (const auto& worker : workers) EXPECT_TRUE(worker.isNull()) << "ended workers are freed";
  EXPECT_EQ(LockRows().size(), 1u) << "closing is no Stop: the heartbeat stays";
  EXPECT_EQ(core->log().lineCount(), 0);
}

TEST_F(AgentCore, ProgramEndRightAfterStopReleasesTheLockOnceTheWorkersHaveEnded) {
  auto core = MakeCore();
  core->FormShow(false);
  StartAndWait(*core);
  ASSERT_EQ(core->state(), TAgentCore::RunState::Running);
  const auto workers = guarded(*core);
  core->StopButtonClick();
  // Just after Stop the workers are still running, so the release is still pending.
  ASSERT_TRUE(core->lockReleasePending()) << "the workers cannot have ended yet";
  // EndProgram waits for the workers and then performs the pending release, so the row is gone
  // afterwards.
  core->EndProgram();
  for (const auto& worker : workers) EXPECT_TRUE(worker.isNull());
  EXPECT_TRUE(LockRows().empty()) << "the Stop's release is not lost to the program's end";
}

// Stops and starts the master server.
TEST_F(AgentCore, MasterDownAtStartFaultRetriesUntilItIsUpAndAbandoningKeepsTheLock) {
  // A row an hour old, so the lock does not refuse either Start.
  ExecMaster("insert into replicate_lock values (now() - interval 1 hour, 'OTHER')");
  auto core = MakeCore();
  core->FormShow(false);
  app::TRunTimings slow = test::ShortTimings();
  slow.connectRetry = 600000;
  app::TAgentCore abandoned({}, slow);
  abandoned.FormCreate(iniPath);

  std::vector<qint64> lineTimes;
  QElapsedTimer clock;
  clock.start();
  QObject::connect(&core->log(), &app::TMessageLog::lineAppended,
                   [&](int) { lineTimes.push_back(clock.elapsed()); });

  test::stopServer(test::masterServer().host);
  // Starts the master again if the test returns early, so later tests find it running.
  struct StartAgain {
    bool started = false;
    ~StartAgain() {
      if (!started) test::startServer(test::masterServer().host);
    }
  } restart;
  abandoned.StartButtonClick();
  core->StartButtonClick();
  EXPECT_EQ(core->state(), TAgentCore::RunState::Connecting);
  // Four failed attempts while the master is down, each at least 90 ms after the one before.
  ASSERT_TRUE(WaitUntil([&] { return core->log().lineCount() >= 4; }));
  for (const std::string& line : core->log().lines())
    EXPECT_NE(line.find(test::masterServer().host), std::string::npos)
        << "each failed attempt adds one line with the client's text: " << line;
  for (std::size_t i = 1; i < lineTimes.size(); ++i)
    EXPECT_GE(lineTimes[i] - lineTimes[i - 1], 90) << "attempts keep their pause";
  EXPECT_EQ(abandoned.log().lineCount(), 1);

  test::startServer(test::masterServer().host);
  restart.started = true;
  // Up to 60 seconds for the restarted server to accept the retry.
  ASSERT_TRUE(WaitUntil([&] { return core->state() == TAgentCore::RunState::Running; }, 60000));
  EXPECT_EQ(core->registry().Workers().size(), 2u);
  ASSERT_EQ(LockRows().size(), 1u);
  EXPECT_EQ(LockRows()[0][1], replication::ComputerName());

  // The agent still waiting never took the lock, so leaving the wait must not release it.
  ExecMaster("update replicate_lock set computer_name = 'RUNNING'");
  ASSERT_EQ(abandoned.state(), TAgentCore::RunState::Connecting);
  abandoned.StopButtonClick();
  EXPECT_EQ(abandoned.state(), TAgentCore::RunState::Stopped);
  ASSERT_EQ(LockRows().size(), 1u);
  EXPECT_EQ(LockRows()[0][1], "RUNNING");

  core->StopButtonClick();
  EXPECT_TRUE(core->WaitForWorkers(20000));
  EXPECT_TRUE(LockRows().empty());
}

// COMPRESSION in section REPLICATION reaches the workers' connections, on
// unless it says N: a logged statement, run on the worker's own slave
// session, records whether that session compresses.
TEST_F(AgentCore, CompressionSettingReachesTheWorkersConnections) {
  // An empty section means compression is on; only N turns it off.
  const struct {
    const char* replication;
    const char* seen;
  } cases[] = {{"", "ON"}, {"COMPRESSION=Y\r\n", "ON"}, {"COMPRESSION=N\r\n", "OFF"}};
  // The table on slave 0 that receives what the worker's session reports.
  slaves[0]->exec("create table compression_seen (v varchar(10))");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replication);
    slaves[0]->exec("truncate table compression_seen");
    auto core = MakeCore({}, WriteIni(std::string("[REPLICATION]\r\n") + c.replication));
    core->FormShow(false);
    ASSERT_TRUE(StartAndWait(*core));
    // The event is queued only after the first row is in sync, so the worker runs it on its own
    // session.
    ASSERT_TRUE(WaitUntil([&] {
      return core->roster().row(0).SlaveStatus.value_or("") == "Active-Sync";
    }));
    // The quotes inside the logged statement are doubled because they sit in an SQL string; the
    // statement copies the session's Compression status into compression_seen.
    ExecMaster(
        "insert into replicate_log (event_time, client, `sql`) values (now(), 'T', "
        "'insert into compression_seen select variable_value from "
        "information_schema.session_status where variable_name = ''Compression''')");
    // A separate connection reads the result; readFirstText yields no value until the worker has
    // inserted the row.
    db::Connection slave;
    slaves[0]->configure(slave);
    db::Query query(slave);
    std::optional<std::string> seen;
    EXPECT_TRUE(WaitUntil([&] {
      seen = db::readFirstText(query, "select v from compression_seen", "v");
      return seen.has_value();
    }));
    EXPECT_EQ(seen.value_or("(none)"), c.seen);
    core->StopButtonClick();
    EXPECT_TRUE(core->WaitForWorkers(20000));
  }
}
