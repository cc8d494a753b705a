#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <latch>
#include <optional>
#include <thread>
#include <utility>

#include "AgentLock.h"
#include "Connection.h"
#include "ControlStatements.h"
#include "DbError.h"
#include "Query.h"
#include "TestServers.h"

using namespace tevra;
using app::ForceOverride;
using app::LockHeldByLiveAgent;

TEST(AgentLock, HeartbeatKeepsTheLockStrictlyLessThanFiveMinutes) {
  const db::DateTime now{2025, 3, 5, 14, 7, 9, 0};
  const std::pair<std::int64_t, bool> cases[] = {
      {-299000, true},                  // 4 min 59 s old: held
      {-300000, false},                 // exactly 5 minutes: free (not strictly later)
      {-301000, false},                 // 5 min 1 s: free
      {0, true},        {60000, true},  // a writer whose clock runs ahead
  };
  for (const auto& [offset, held] : cases)
    EXPECT_EQ(LockHeldByLiveAgent(now.addMsecs(offset), now), held) << offset;
  EXPECT_FALSE(LockHeldByLiveAgent(db::DateTime{}, now)) << "NULL reads as the zero date-time";
  EXPECT_FALSE(LockHeldByLiveAgent(now.addMsecs(-2000), now, 1000)) << "a shortened lock age";
}

TEST(AgentLock, OnlyAnExactForceAsSeventhArgumentOverrides) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{"1", "2", "3", "4", "5", "6", "force"}, true},
      {{"1", "2", "3", "4", "5", "6", "force", "8"}, true},
      {{"force"}, false},
      {{"force", "2", "3", "4", "5", "6", "7"}, false},
      {{"1", "2", "3", "4", "5", "6", "FORCE"}, false},
      {{"1", "2", "3", "4", "5", "6", "force "}, false},
      {{"1", "2", "3", "4", "5", "force"}, false},
      {{}, false},
  };
  for (const auto& [arguments, expected] : cases)
    EXPECT_EQ(ForceOverride(arguments), expected) << arguments.size();
}

namespace {

// A master with an empty replicate_lock, and the window's query on it.
class AgentLockOnMaster : public ::testing::Test {
 protected:
  AgentLockOnMaster() : master_(test::masterServer(), "lock") {
    master_.exec("create table replicate_lock (last_active datetime null, computer_name varchar(15))");
    master_.configure(connection_);
  }

  // The row's heartbeat as the master's seconds from now, and its computer;
  // nothing when there is no row.
  std::optional<std::pair<int, std::string>> row() {
    db::Query q(connection_);
    q.setSql("select timestampdiff(second, current_timestamp(), last_active) as age, "
             "computer_name, (select count(*) from replicate_lock) as n from replicate_lock");
    q.open();
    if (q.eof()) return std::nullopt;
    EXPECT_EQ(q.fieldByName("n").asInteger(), 1) << "one lock row";
    return std::pair{q.fieldByName("age").asInteger(), q.fieldByName("computer_name").asString()};
  }

  test::ScratchDatabase master_;
  db::Connection connection_;
  db::Query query_{connection_};
};

}  // namespace

TEST_F(AgentLockOnMaster, AcquiresAFreeOrStaleLockAndRefusesALiveOneUnlessForced) {
  struct Case {
    const char* what;
    std::optional<int> heartbeatAge;  // seconds before now; nothing: no row
    bool force;
    app::TAgentLock::Outcome expected;
  };
  using enum app::TAgentLock::Outcome;
  // Live and stale rows keep 10 s from the 5-minute limit, so a slow run cannot tip them.
  const Case cases[] = {
      {"no row", std::nullopt, false, Acquired},
      {"stale row", 310, false, Acquired},
      {"live row", 290, false, HeldByOther},
      {"live row, forced", 290, true, Acquired},
      {"fresh row, forced", 0, true, Acquired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    master_.exec("delete from replicate_lock");
    if (c.heartbeatAge)
      master_.exec("insert into replicate_lock values (current_timestamp() - interval " +
                   std::to_string(*c.heartbeatAge) + " second, 'OTHER-PC')");
    EXPECT_EQ(app::TAgentLock(query_).acquire(c.force), c.expected);
    EXPECT_FALSE(query_.active()) << "the query is left closed";
    const auto lock = row();
    ASSERT_TRUE(lock);
    if (c.expected == Acquired) {
      EXPECT_NEAR(lock->first, 0, 5) << "stamped with the local time";
      EXPECT_EQ(lock->second, replication::ComputerName().substr(0, 15));
    } else {
      EXPECT_NEAR(lock->first, -290, 5) << "a refused Start changes nothing";
      EXPECT_EQ(lock->second, "OTHER-PC");
    }
  }
}

TEST_F(AgentLockOnMaster, AShortenedLockAgeFreesAYoungerHeartbeat) {
  master_.exec("insert into replicate_lock values (current_timestamp() - interval 30 second, 'OTHER-PC')");
  EXPECT_EQ(app::TAgentLock(query_, 60000).acquire(false), app::TAgentLock::Outcome::HeldByOther);
  EXPECT_EQ(app::TAgentLock(query_, 20000).acquire(false), app::TAgentLock::Outcome::Acquired);
}

TEST_F(AgentLockOnMaster, ReleaseDeletesTheRowAndIgnoresAMasterThatIsGone) {
  ASSERT_EQ(app::TAgentLock(query_).acquire(false), app::TAgentLock::Outcome::Acquired);
  app::TAgentLock(query_).release();
  EXPECT_FALSE(row());

  db::Connection nowhere;
  test::configure(nowhere, test::masterServer());
  nowhere.setServer("127.0.0.254");  // nothing listens there
  nowhere.setConnectTimeout(2);
  db::Query lost(nowhere);
  EXPECT_NO_THROW(app::TAgentLock(lost).release());
}

TEST_F(AgentLockOnMaster, AFailingReadRaisesAndTakesNothing) {
  master_.exec("drop table replicate_lock");
  EXPECT_THROW(app::TAgentLock(query_).acquire(true), db::DbError);
  master_.exec("create table replicate_lock (last_active datetime null)");  // no computer_name
  master_.exec("insert into replicate_lock values (null)");
  // The read works; the stamp fails and is ignored, as a worker's heartbeat would repair it.
  EXPECT_EQ(app::TAgentLock(query_).acquire(false), app::TAgentLock::Outcome::Acquired);
}

// Two agents started at the same moment on an empty replicate_lock: each
// reads the table, finds it empty and inserts its row, unless taking the lock
// is one step on the master. Many trials, so that the two reads meet.
TEST_F(AgentLockOnMaster, TwoAgentsTakingAnEmptyLockAtOnceLeaveOneRow) {
  constexpr int kTrials = 25;
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "both forced" : "neither forced");
    for (int trial = 0; trial < kTrials; ++trial) {
      SCOPED_TRACE(trial);
      master_.exec("delete from replicate_lock");
      // Each agent on its own connection, as the window's, connected beforehand.
      db::Connection connections[2];
      std::optional<app::TAgentLock::Outcome> outcomes[2];
      std::latch ready(2);
      std::thread agents[2];
      for (int i = 0; i < 2; ++i) {
        master_.configure(connections[i]);
        connections[i].setIsolationLevel(db::IsolationLevel::RepeatableRead);
        connections[i].connect();
      }
      for (int i = 0; i < 2; ++i)
        agents[i] = std::thread([&, i] {
          db::Query query(connections[i]);
          ready.arrive_and_wait();
          try {
            outcomes[i] = app::TAgentLock(query).acquire(force);
          } catch (const db::DbError&) {
          }
        });
      for (std::thread& agent : agents) agent.join();

      const auto lock = row();  // one row, or it fails here
      ASSERT_TRUE(lock);
      ASSERT_TRUE(outcomes[0] && outcomes[1]) << "both Starts came to a decision";
      const int acquired = (*outcomes[0] == app::TAgentLock::Outcome::Acquired) +
                           (*outcomes[1] == app::TAgentLock::Outcome::Acquired);
      // Forced, the later one takes the lock over from the earlier: its heartbeat will find that.
      EXPECT_EQ(acquired, force ? 2 : 1);
    }
  }
}

namespace {

// A time zone five hours from this machine's, as "+hh:mm" for the master's
// session: the agent's local clock and the master's then read five hours apart.
std::string ZoneFiveHoursFromHere(int sign) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff + sign * 5 * 3600;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[48];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

}  // namespace

// The liveness test compares a stamp with the master's clock, so the stamp is
// the master's time too: with the master's zone ahead of the agent's, a live
// lock stamped by the agent's clock looked five hours old and a second agent
// was let in; behind it, a dead agent's lock looked alive for five hours.
TEST_F(AgentLockOnMaster, AStampIsTheMastersTimeWhateverTheAgentsZone) {
  for (const int sign : {+1, -1}) {
    const std::string zone = ZoneFiveHoursFromHere(sign);
    SCOPED_TRACE("master's zone " + zone);
    master_.exec("delete from replicate_lock");
    // Both agents' sessions in the master's zone, as a global time_zone gives them.
    db::Connection sessions[2];
    for (db::Connection& session : sessions) {
      master_.configure(session);
      session.connect();
      db::Query set(session);
      set.setSql("set time_zone = '" + zone + "'");
      set.execute();
    }
    db::Query first(sessions[0]);
    db::Query second(sessions[1]);
    ASSERT_EQ(app::TAgentLock(first, 2000).acquire(false), app::TAgentLock::Outcome::Acquired);
    EXPECT_EQ(app::TAgentLock(second, 2000).acquire(false), app::TAgentLock::Outcome::HeldByOther)
        << "a live lock is held";
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    EXPECT_EQ(app::TAgentLock(second, 2000).acquire(false), app::TAgentLock::Outcome::Acquired)
        << "a lock older than its age is free";
  }
}
