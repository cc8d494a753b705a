/*
 * Tests the news a master watch keeps for caught-up workers, first on its own and then with real
 * workers on a test master and slave. TMasterNews holds the newest event id and the master's clock
 * as last read, each fresh only for freshMs. A worker whose cursor is at or above a fresh newest
 * id may Sleep on it until a newer event, a hold flag, a lost watch, a stop or its longest
 * interval wakes it. Sleeper runs one such sleep on a thread of its own, with its own mutex,
 * condition variable and stop flag, and RecordingSink keeps what the news publishes for sleepers.
 * The worker tests start the watch before the worker, then wait until the worker sleeps before
 * changing the master.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MasterNews.h"
#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;
using replication::TMasterNews;
using Wake = replication::TMasterNews::Wake;

namespace {

// ---- the news alone -----------------------------------------------------------

// Where the news publishes for its sleepers: every publication, in order.
class RecordingSink : public status::TStatusSink {
 public:
  // Strings rather than views, so an entry stays readable after publish returns.
  struct Entry {
    std::string slave;
    std::string database;
    status::TStatusPublication publication;
  };
  // Accepts every publication by returning true and keeps them in call order.
  bool publish(std::string_view slave, std::string_view database,
               const status::TStatusPublication& publication) override {
    entries.push_back({std::string(slave), std::string(database), publication});
    return true;
  }
  std::vector<Entry> entries;
};

// A worker's pause and termination flag, and a sleep on the news on a thread
// of its own.
class Sleeper {
 public:
  Sleeper(TMasterNews& news, std::int64_t cursor, std::int64_t longestMs,
          status::TStatusSink* roster = nullptr) {
    TMasterNews::TSleeper sleeper;
    sleeper.cursor = cursor;
    sleeper.slave = "10.1.0.21";
    sleeper.database = "tvr";
    sleeper.roster = roster;
    sleeper.publication.SlaveStatus = "Active-Sync";
    sleeper.publication.LastReplicationID = static_cast<std::int32_t>(cursor);
    result_ = std::async(std::launch::async, [this, &news, sleeper, longestMs] {
      // Sleep gets this object's mutex and condition variable, so the notify in Stop reaches it;
      // the predicate reports stopped_.
      return news.Sleep(sleeper, longestMs, mutex_, wake_, [this] { return stopped_; });
    });
  }
  // result_ is still valid only when Result never saw the sleep end. Stopping first matters
  // because a future from std::async blocks in its destructor until the task returns, which could
  // otherwise take up to longestMs.
  ~Sleeper() {
    if (result_.valid()) Stop();
  }
  // stopped_ is set under mutex_ before the notify, so a sleep that checks it under the same mutex
  // cannot miss the wake.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }
  // Why the sleep ended, or nothing when it has not within timeoutMs.
  std::optional<Wake> Result(int timeoutMs) {
    if (result_.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
      return std::nullopt;
    // get() leaves the future invalid, so Result may be called at most once after the sleep ended,
    // and the destructor then skips Stop.
    return result_.get();
  }

 private:
  // Declared before result_, so these are destroyed after it: the future's destructor waits for
  // the task, which still uses them, to end.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
  std::future<Wake> result_;
};

// Polls every 5 ms. The condition is checked before the deadline, so one already true passes even
// with no time left, and a false one fails only once the deadline has passed.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// freshMs is how long a read counts: with 300 the first test's reads lapse during its 400 ms
// pause.
std::shared_ptr<TMasterNews> makeNews(std::int64_t freshMs = 60000) {
  return std::make_shared<TMasterNews>(std::make_shared<status::THandOff>(), freshMs);
}

}  // namespace

TEST(MasterNews, ASleepBeginsOnlyOnAFreshReadAtOrBelowTheCursor) {
  auto news = makeNews(300);
  // With nothing ever read there is no fresh newest id, so the sleep ends Unwatched at once
  // instead of sleeping.
  EXPECT_EQ(Sleeper(*news, 5, 60000).Result(5000), Wake::Unwatched) << "nothing read yet";
  EXPECT_FALSE(news->Newest());

  // A clock read alone gives no Clock. It appears once a newest id is read too, and then reports
  // the masterMs of 1000.
  news->ClockRead(1000);
  EXPECT_FALSE(news->Clock()) << "nothing fresh";
  news->NewestRead(6);
  EXPECT_EQ(news->Newest(), 6);
  ASSERT_TRUE(news->Clock());
  EXPECT_EQ(news->Clock()->masterMs, 1000);
  // Cursor 5 is below newest 6, so Events returns at once. Cursors 6 and 9 are caught up and sleep
  // their full 100 ms, ending Interval.
  EXPECT_EQ(Sleeper(*news, 5, 60000).Result(5000), Wake::Events) << "behind already";
  EXPECT_EQ(Sleeper(*news, 6, 100).Result(5000), Wake::Interval) << "caught up: sleeps";
  EXPECT_EQ(Sleeper(*news, 9, 100).Result(5000), Wake::Interval) << "a cursor above the newest";

  // 400 ms exceeds the 300 ms freshness, so both reads lapse and a sleep is refused as Unwatched.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(news->Newest()) << "older than the bound";
  EXPECT_FALSE(news->Clock());
  EXPECT_EQ(Sleeper(*news, 6, 60000).Result(5000), Wake::Unwatched);

  news->NewestRead(6);
  // Lost drops even a read made just before it.
  news->Lost();
  EXPECT_FALSE(news->Newest());
  EXPECT_EQ(Sleeper(*news, 6, 60000).Result(5000), Wake::Unwatched);
}

TEST(MasterNews, WhatWakesASleeperAndWhatDoesNot) {
  // The sleeper's cursor is 5, its host 10.1.0.21; the newest event id read is 5.
  const struct {
    const char* name;
    std::function<void(TMasterNews&)> happen;
    std::optional<Wake> wakes;  // nothing: it sleeps on
  } cases[] = {
      {"a newer event", [](TMasterNews& n) { n.NewestRead(6); }, Wake::Events},
      {"the same newest event", [](TMasterNews& n) { n.NewestRead(5); }, std::nullopt},
      {"an older newest event (the log restarted)", [](TMasterNews& n) { n.NewestRead(2); },
       std::nullopt},
      {"its host held", [](TMasterNews& n) { n.HoldsRead({{"10.1.0.21", "Y"}}); }, Wake::Hold},
      {"its host not held", [](TMasterNews& n) { n.HoldsRead({{"10.1.0.21", "N"}}); },
       std::nullopt},
      {"a lower-case y", [](TMasterNews& n) { n.HoldsRead({{"10.1.0.21", "y"}}); }, std::nullopt},
      {"its first row decides, not a later one",
       [](TMasterNews& n) { n.HoldsRead({{"10.1.0.21", "N"}, {"10.1.0.21", "Y"}}); },
       std::nullopt},
      {"the first row of two holds",
       [](TMasterNews& n) { n.HoldsRead({{"10.1.0.21", "Y"}, {"10.1.0.21", "N"}}); }, Wake::Hold},
      {"another host held", [](TMasterNews& n) { n.HoldsRead({{"10.1.0.22", "Y"}}); },
       std::nullopt},
      {"no row for its host", [](TMasterNews& n) { n.HoldsRead({}); }, std::nullopt},
      {"the flags could not be read", [](TMasterNews& n) { n.HoldsFailed(); }, Wake::Hold},
      {"the watch lost the master", [](TMasterNews& n) { n.Lost(); }, Wake::Unwatched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto news = makeNews();
    news->NewestRead(5);
    Sleeper sleeper(*news, 5, 60000);
    // Waiting until the news counts the sleeper makes the case's event happen during the sleep,
    // not before it begins.
    ASSERT_TRUE(waitUntil([&] { return news->Sleeping() == 1; }));
    c.happen(*news);
    if (c.wakes) {
      EXPECT_EQ(sleeper.Result(10000), c.wakes);
    } else {
      EXPECT_FALSE(sleeper.Result(200)) << "woken";
      // Still asleep, and still to be woken.
      news->NewestRead(7);
      EXPECT_EQ(sleeper.Result(10000), Wake::Events);
    }
    // Every ended sleep leaves the news's count of sleepers, whatever woke it.
    EXPECT_EQ(news->Sleeping(), 0u);
  }

  auto news = makeNews();
  news->NewestRead(5);
  Sleeper stopped(*news, 5, 60000);
  ASSERT_TRUE(waitUntil([&] { return news->Sleeping() == 1; }));
  // Stop wakes the sleep through its condition variable, and Sleep reports Stopped rather than any
  // news.
  stopped.Stop();
  EXPECT_EQ(stopped.Result(10000), Wake::Stopped);
}

TEST(MasterNews, SleepersArePublishedCaughtUpWithTheNewestEventInOneHandOff) {
  WorkerHost host;  // the application whose thread serves the hand-off
  // Built on the host's hand-off, so publications are served while host.waitFor runs. waitFor with
  // a condition that is never true just serves for its whole timeout.
  auto news = std::make_shared<TMasterNews>(host.handOff, 60000);
  RecordingSink sink;
  news->NewestRead(3);
  Sleeper above(*news, 9, 60000, &sink);
  Sleeper at(*news, 3, 60000, &sink);
  ASSERT_TRUE(waitUntil([&] { return news->Sleeping() == 2; }));

  // Wall-clock seconds since the epoch, the scale of lastProgressTime; the check below allows one
  // second of slack.
  const double before = std::chrono::duration<double>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  news->PublishSleepers();
  news->PublishSleepers();  // still waiting to be served: not a second one
  host.waitFor([] { return false; }, 200);
  // One publication for each sleeper. Both are caught up at newest 3, and each carries its own
  // status with the newest read as MaxReplicationID.
  ASSERT_EQ(sink.entries.size(), 2u);
  for (const RecordingSink::Entry& e : sink.entries) {
    EXPECT_EQ(e.slave, "10.1.0.21");
    EXPECT_EQ(e.database, "tvr");
    EXPECT_EQ(e.publication.SlaveStatus, "Active-Sync");
    EXPECT_EQ(e.publication.MaxReplicationID, 3);
    EXPECT_EQ(e.publication.metrics.newestEventId, 3);
    ASSERT_TRUE(e.publication.metrics.lastProgressTime);
    EXPECT_GE(*e.publication.metrics.lastProgressTime, before - 1);
  }

  // A woken sleeper publishes for itself; one still asleep is published.
  news->NewestRead(4);
  // Newest 4 is above the cursor 3 of at, which wakes with Events. above, at 9, sleeps on and is
  // the only one published, with its own LastReplicationID 9 and the new MaxReplicationID 4.
  EXPECT_EQ(at.Result(10000), Wake::Events);
  sink.entries.clear();
  news->PublishSleepers();
  host.waitFor([] { return false; }, 200);
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(sink.entries[0].publication.LastReplicationID, 9);
  EXPECT_EQ(sink.entries[0].publication.MaxReplicationID, 4);

  // A read grown stale wakes nobody, but nothing is published on it.
  auto stale = std::make_shared<TMasterNews>(host.handOff, 300);
  // Freshness is 300 ms here, so 400 ms of serving below turns this read stale while waiting is
  // asleep on it.
  stale->NewestRead(9);
  Sleeper waiting(*stale, 9, 60000, &sink);
  ASSERT_TRUE(waitUntil([&] { return stale->Sleeping() == 1; }));
  host.waitFor([] { return false; }, 400);
  sink.entries.clear();
  stale->PublishSleepers();
  host.waitFor([] { return false; }, 200);
  EXPECT_TRUE(sink.entries.empty());
  EXPECT_EQ(stale->Sleeping(), 1u);
}

// ---- workers sleeping on a master watch -----------------------------------------

namespace {

// Short reads of the watch, and a longest sleep no test waits for.
replication::TAgentTimings watchedTimings(std::int64_t idleWake = 600000) {
  replication::TAgentTimings timings = shortTimings();
  timings.idleWake = idleWake;
  return timings;
}

// Serves until the worker sleeps on the watch's news.
bool waitAsleep(WorkerHost& host, std::size_t sleepers = 1) {
  // Passes only when the news counts exactly this many sleepers, serving the host meanwhile for up
  // to 20 s.
  return host.waitFor([&] { return host.news->Sleeping() == sleepers; }, 20000);
}

}  // namespace

TEST(WatchedWorker, ANewEventWakesACaughtUpWorker) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  slave.createReplicateCfg();
  slave.setCursor(master.server().host, 0);
  // Woken by nothing else, a sleeping worker would look again only after this.
  constexpr int kIdleWakeMs = 30000;
  // Each sync below must come within a third of this idle wake, so it can only come from the
  // watch's news and not from the worker's own periodic look.
  const replication::TAgentTimings timings = watchedTimings(kIdleWakeMs);
  WorkerHost host;
  host.watch(master, timings);
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, 0)) << host.status(slave);
  ASSERT_TRUE(waitAsleep(host));

  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const int id = master.logEvent("insert into t values (" + std::to_string(n) + ")");
    ASSERT_TRUE(host.waitForSync(slave, id, kIdleWakeMs / 3)) << host.status(slave);
    EXPECT_EQ(host.row(slave).MaxReplicationID, id);
    EXPECT_EQ(queryInt(slave, "select count(*) from t"), n);
    ASSERT_TRUE(waitAsleep(host));
  }
  EXPECT_EQ(host.log.lineCount(), 0);
}

TEST(WatchedWorker, AHoldFlagSetWakesACaughtUpWorkerAndHoldsIt) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  slave.createReplicateCfg();
  slave.setCursor(master.server().host, 0);
  master.addSlave(slave, "N");
  const replication::TAgentTimings timings = watchedTimings();
  WorkerHost host;
  host.watch(master, timings);
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, 0)) << host.status(slave);
  ASSERT_TRUE(waitAsleep(host));

  // Setting the flag on the master wakes the sleeping worker with Hold, and it then reports Wait
  // for init.
  master.exec("update replicate_slave set init_wait = 'Y'");
  ASSERT_TRUE(host.waitFor([&] { return host.status(slave) == "Wait for init"; }, 10000))
      << host.status(slave);
  const int id = master.logEvent("insert into t values (1)");
  // Four hold pauses give the held worker several chances to look again; the event logged
  // meanwhile must still not be applied.
  host.waitFor([] { return false; }, 4 * static_cast<int>(timings.holdPause));
  EXPECT_EQ(host.status(slave), "Wait for init");
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 0);

  master.exec("update replicate_slave set init_wait = 'N'");
  ASSERT_TRUE(host.waitForSync(slave, id, 10000)) << host.status(slave);
  EXPECT_EQ(queryInt(slave, "select count(*) from t"), 1);
}

TEST(WatchedWorker, StopEndsASleepingWorkerAtOnce) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  const replication::TAgentTimings timings = watchedTimings();
  WorkerHost host;
  host.watch(master, timings);
  replication::TAgentThread* worker = host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, 0)) << host.status(slave);
  ASSERT_TRUE(waitAsleep(host));

  // idleWake is 600000 ms here, so finishing within 10 s shows that Terminate wakes the sleep
  // rather than waiting it out.
  worker->Terminate();
  EXPECT_TRUE(host.waitFor([&] { return worker->isFinished(); }, 10000));
  EXPECT_EQ(host.status(slave), "Terminated");
}

TEST(WatchedWorker, ASleepingWorkerIsPublishedCaughtUpWithTheWatchedNewestEvent) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.createReplicateCfg();
  // Above the master's numbers (as after the log was emptied): caught up
  // while they grow, and never woken by them.
  slave.setCursor(master.server().host, 100);
  replication::TAgentTimings timings = watchedTimings();
  timings.passPause = 200;  // how often the watch publishes the sleepers
  WorkerHost host;
  host.watch(master, timings);
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, 100)) << host.status(slave);
  ASSERT_TRUE(waitAsleep(host));

  // The row's lastProgressTime, or 0 when the row has no metrics or no time yet.
  const auto progress = [&] {
    return host.row(slave).metrics.value_or(status::TWorkerMetrics{}).lastProgressTime.value_or(0);
  };
  double seen = progress();
  // Three rises in a row while the worker still sleeps show that the watch republishes it every
  // pass pause.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(host.waitFor([&] { return progress() > seen; }, 5000)) << "no new progress time";
    seen = progress();
    EXPECT_EQ(host.status(slave), "Active-Sync");
    EXPECT_EQ(host.news->Sleeping(), 1u) << "published by the watch, not by a pass";
  }

  // The cursor 100 stays above the new id, so the worker sleeps on. Only the published row
  // changes: it shows the new newest id with no lag, while the cursor stays 100.
  const int id = master.logEvent("do 1");
  ASSERT_TRUE(host.waitFor([&] { return host.row(slave).MaxReplicationID == id; }, 5000))
      << "the roster follows the watch's reads";
  EXPECT_EQ(host.row(slave).metrics->newestEventId, id);
  EXPECT_EQ(host.row(slave).metrics->lagEvents(), 0);
  EXPECT_EQ(host.status(slave), "Active-Sync");
  EXPECT_EQ(host.lastReplicationId(slave), 100);
}

TEST(WatchedWorker, ACursorMovedByHandWhileAsleepIsTakenAtTheNextEvent) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");  // no key: an event shipped twice shows
  slave.createReplicateCfg();
  slave.setCursor(master.server().host, 0);
  master.logEvents({"insert into t values (1)", "insert into t values (2)"});
  const replication::TAgentTimings timings = watchedTimings();
  WorkerHost host;
  host.watch(master, timings);
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, 2)) << host.status(slave);
  ASSERT_TRUE(waitAsleep(host));

  // Event 2 is to run again.
  slave.setCursor(master.server().host, 1);
  // The cursor was lowered while the worker slept. This event wakes it, and it ships from the
  // lowered cursor, so event 2 runs again and the table without a key holds a second 2.
  const int id = master.logEvent("insert into t values (3)");
  ASSERT_TRUE(host.waitForSync(slave, id, 10000)) << host.status(slave);
  EXPECT_EQ(queryValue(slave, "select group_concat(n order by n) from t"), "1,2,2,3");
  EXPECT_EQ(slave.cursor(master.server().host), id);
}

TEST(WatchedWorker, WorkersReplicateWhileTheWatchHasLostTheMasterAndSleepOnItOnceBack) {
  MasterDatabase master;
  SlaveDatabase slave(slaveServers()[0]);
  slave.exec("create table t (n int)");
  slave.createReplicateCfg();
  slave.setCursor(master.server().host, 0);
  // The watch logs in with an account of its own, so that it alone can be
  // shut out of the master.
  const std::string user = "tv_w_" + master.name().substr(master.name().size() - 8);
  const std::string password = "watch-test-pw";
  master.exec("create user '" + user + "'@'%' identified by '" + password + "'");
  master.exec("grant select on `" + master.name() + "`.* to '" + user + "'@'%'");
  // Drops the watch's account when the test ends and ignores a failure. It is declared before
  // host, so it is destroyed after host.
  struct DropUser {
    MasterDatabase& master;
    std::string user;
    ~DropUser() {
      try {
        master.exec("drop user '" + user + "'@'%'");
      } catch (const std::exception&) {
      }
    }
  } dropUser{master, user};
  const replication::TAgentTimings timings = watchedTimings();
  WorkerHost host;
  host.watch(master, timings, user, password);
  host.start(master, slave, timings);
  ASSERT_TRUE(host.waitForSync(slave, 0)) << host.status(slave);
  ASSERT_TRUE(waitAsleep(host));

  // Locking stops new logins, and killing the account's open sessions cuts the watch's current
  // connection. The watch then drops its news, as Newest turning empty shows.
  master.exec("alter user '" + user + "'@'%' account lock");
  db::Connection admin;
  configure(admin, master.server());
  db::Query sessions(admin);
  sessions.setSql("select id from information_schema.processlist where user = '" + user + "'");
  sessions.open();
  for (; !sessions.eof(); sessions.next())
    admin.executeDirect("kill connection " + sessions.field(0).asString());
  sessions.close();
  ASSERT_TRUE(host.waitFor([&] { return !host.news->Newest(); }, 10000)) << "the watch still reads";

  // Without fresh news no worker can sleep, so each event reaches the slave through the worker's
  // own passes.
  for (int n = 1; n <= 2; ++n) {
    const int id = master.logEvent("insert into t values (" + std::to_string(n) + ")");
    ASSERT_TRUE(host.waitForSync(slave, id, 10000)) << host.status(slave);
    EXPECT_EQ(host.news->Sleeping(), 0u) << "nobody sleeps on a watch without the master";
  }

  // After the unlock the watch logs in again and reads a newest id, and the worker goes back to
  // sleeping on it before event 3 is logged.
  master.exec("alter user '" + user + "'@'%' account unlock");
  ASSERT_TRUE(host.waitFor([&] { return host.news->Newest().has_value(); }, 10000))
      << "the watch did not come back";
  ASSERT_TRUE(waitAsleep(host));
  const int id = master.logEvent("insert into t values (3)");
  ASSERT_TRUE(host.waitForSync(slave, id, 10000)) << host.status(slave);
  EXPECT_EQ(queryValue(slave, "select group_concat(n order by n) from t"), "1,2,3");
  EXPECT_EQ(host.log.lineCount(), 0);
}
