#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Connection.h"
#include "WorkerHost.h"

using namespace tevra;
using namespace tevra::test;

namespace {

const std::string kLockedEvent = "update counter set n = n + 1 where id = 2";

}  // namespace

// During a catch-up one slave transaction spans several batches, with the
// cursor inside it. Here it holds 450 increments and a rejected statement
// when it meets a row another session keeps locked; the transaction is then
// ended under it, by a lock-wait time-out or by a KILL of the worker's
// session. Either way it all goes again from the cursor committed: every
// event is applied once, the rejected statement is logged once, and the
// counters count what committed, not what was sent.
TEST(SpanningTransaction, AnEndedTransactionGoesAgainFromTheCursorCommitted) {
  for (const bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "KILL of the worker's session" : "lock-wait time-out");
    MasterDatabase master;
    CounterSlave slave;
    slave.exec("insert into counter values (2, 0)");
    slave.exec("create table t (n int)");
    constexpr int kEvents = 1000;
    constexpr int kLocked = 451;  // the event that meets the locked row
    constexpr int kRejected = 100;
    std::vector<std::string> events = increments(kEvents);
    events[kLocked - 1] = kLockedEvent;
    events[kRejected - 1] = "insert into t valuez (1)";
    master.logEvents(events);

    auto timings = shortTimings();
    timings.spanMs = 600000;  // the transaction ends by its batches only
    db::Connection lock;
    slave.configure(lock);
    lock.executeDirect("begin");
    lock.executeDirect("select n from counter where id = 2 for update");
    db::Connection admin;
    configure(admin, slave.server());
    WorkerHost host;
    {
      GlobalSetting timeout(slave.server(), "innodb_lock_wait_timeout", kill ? "50" : "1");
      host.start(master, slave, timings);
      ASSERT_TRUE(host.waitFor([&] { return !lockWaiters(admin, slave, kLockedEvent).empty(); }));
    }
    // Four batches and more are on the slave, uncommitted: the cursor has not moved.
    EXPECT_EQ(slave.cursor(master.server().host), 0);
    EXPECT_EQ(slave.count(), 0);
    if (kill) {
      for (const std::string& id : lockWaiters(admin, slave, kLockedEvent)) admin.executeDirect("kill " + id);
    } else {
      const long long before = rollbacks(slave.server());
      ASSERT_TRUE(host.waitFor([&] { return rollbacks(slave.server()) > before; }, 10000));
    }
    // Sent again from the start, the transaction meets the lock once more.
    ASSERT_TRUE(host.waitFor([&] { return !lockWaiters(admin, slave, kLockedEvent).empty(); }));
    EXPECT_EQ(slave.cursor(master.server().host), 0);
    lock.disconnect();

    ASSERT_TRUE(host.waitForSync(slave, kEvents)) << host.status(slave);
    EXPECT_EQ(slave.count(), kEvents - 2);
    EXPECT_EQ(queryInt(slave, "select n from counter where id = 2"), 1);
    EXPECT_EQ(slave.cursor(master.server().host), kEvents);
    EXPECT_EQ(linesContaining(host.log, " SQL>insert into t valuez (1)"), 1);
    std::string all;
    for (int i = 0; i < host.log.lineCount(); ++i) all += host.log.line(i) + "\n";
    EXPECT_EQ(host.log.lineCount(), kill ? 2 : 1) << all;
    ASSERT_TRUE(host.row(slave).metrics);
    const status::TWorkerMetrics& metrics = *host.row(slave).metrics;
    EXPECT_EQ(metrics.eventsApplied, static_cast<std::uint64_t>(kEvents - 1));
    EXPECT_EQ(metrics.statementsRejected, 1u);
    EXPECT_EQ(metrics.passErrors, kill ? 1u : 0u);
  }
}
