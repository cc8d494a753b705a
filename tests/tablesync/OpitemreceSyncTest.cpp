#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "SyncFixture.h"

using namespace tevra;

namespace {

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The last progress line printed for a slave ("host/database"), or "".
std::string lastProgressLine(const std::string& report, const std::string& slave) {
  std::string last;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + slave + ": ") != std::string::npos) last = line;
  return last;
}

class OpitemreceSyncTest : public ::testing::Test {
 protected:
  OpitemreceSyncTest()
      : master_(test::masterServer(), "run_m"),
        slave1_(test::slaveServers().at(0), "run_s1"),
        slave2_(test::slaveServers().at(1), "run_s2") {
    test::createOpitemrece(master_);
    test::createOpitemrece(slave1_);
    test::createOpitemrece(slave2_);
  }

  test::ScratchDatabase master_;
  test::ScratchDatabase slave1_;
  test::ScratchDatabase slave2_;
  test::LineLog log_;
  std::shared_ptr<status::THandOff> handOff_ = std::make_shared<status::THandOff>();
  std::ostringstream progress_;
};

}  // namespace

TEST_F(OpitemreceSyncTest, RunnerRepairsEverySlaveAndReportsProgressUntilAllHaveEnded) {
  slave1_.exec("delete from opitemrece where vstdate between '2024-01-02' and '2024-01-20'");
  slave2_.exec("delete from opitemrece where tvr_guid like 'G-0001%'");
  slave2_.exec("update opitemrece set qty = 0, rxdate = NULL where vstdate = '2024-01-30'");

  const std::vector<db::Login> roster = {
      test::rosterRow(slave1_.server().host, slave1_.name()),
      test::rosterRow(slave2_.server().host, slave2_.name())};
  const int status = tablesync::RunOpitemreceSync(test::masterSettings(master_), roster, &log_,
                                                  handOff_, {&progress_, 5});
  EXPECT_EQ(status, 0);

  const auto lines = test::withoutStamps(log_.lines());
  EXPECT_EQ(countContaining(lines, "Table synchronize started for "), 2u);
  EXPECT_EQ(countContaining(lines, "Table sync Terminated "), 2u);
  EXPECT_EQ(test::dumpRows(slave1_), test::dumpRows(master_));
  // Equal counts on 2024-01-30 are left alone; everything else is repaired.
  EXPECT_EQ(test::dumpRows(slave2_, "vstdate <> '2024-01-30'"),
            test::dumpRows(master_, "vstdate <> '2024-01-30'"));

  for (const test::ScratchDatabase* slave : {&slave1_, &slave2_}) {
    const std::string last =
        lastProgressLine(progress_.str(), slave->server().host + "/" + slave->name());
    EXPECT_NE(last.find(": dates 36 of 36, rows rewritten "), std::string::npos) << progress_.str();
    EXPECT_NE(last.find(", elapsed 00:00:"), std::string::npos) << last;
    EXPECT_TRUE(endsWith(last, ", done")) << last;
  }
  EXPECT_NE(progress_.str().find("rows rewritten 7"), std::string::npos) << progress_.str();
}

TEST_F(OpitemreceSyncTest, RunnerReturnsOneWhenASynchroniserCannotReadItsDates) {
  slave1_.exec("delete from opitemrece where vstdate = '2024-01-10'");
  const std::vector<db::Login> roster = {
      test::rosterRow(slave1_.server().host, slave1_.name()),
      test::rosterRow(slave2_.server().host, "no_such_database")};
  const int status = tablesync::RunOpitemreceSync(test::masterSettings(master_), roster, &log_,
                                                  handOff_, {&progress_, 5});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(test::dumpRows(slave1_), test::dumpRows(master_));
  const auto lines = test::withoutStamps(log_.lines());
  EXPECT_EQ(countContaining(lines, "Table sync Terminated "), 2u);
  const std::string failed =
      lastProgressLine(progress_.str(), slave2_.server().host + "/no_such_database");
  EXPECT_NE(failed.find(": dates 0 of 0, rows rewritten 0 (0 deleted), elapsed "),
            std::string::npos)
      << progress_.str();
  EXPECT_TRUE(endsWith(failed, ", ended on an error")) << failed;
  EXPECT_TRUE(endsWith(lastProgressLine(progress_.str(), slave1_.server().host + "/" + slave1_.name()),
                       ", done"))
      << progress_.str();
}

// A master that accepts the connection and never greets (a frozen server):
// the synchroniser's connect gives up after the connect time-out and the run
// ends on that error, instead of waiting while the socket stays open (here
// until it is closed 20 seconds on).
TEST_F(OpitemreceSyncTest, RunnerEndsOnAMasterThatNeverGreetsWithinTheConnectTimeout) {
  test::SilentListener listener(master_.server().host);
  QObject timerOwner;  // the timer goes with the test
  QTimer::singleShot(20000, &timerOwner, [&] { listener.close(); });

  QElapsedTimer clock;
  clock.start();
  tablesync::TSyncRunOptions options{&progress_, 5};
  options.timeouts.connect = 1;
  const int status = tablesync::RunOpitemreceSync(
      test::masterSettings(master_, listener.port()),
      {test::rosterRow(slave1_.server().host, slave1_.name())}, &log_, handOff_, options);
  EXPECT_EQ(status, 1);
  EXPECT_LT(clock.elapsed(), 10000);
}

TEST_F(OpitemreceSyncTest, EmptyRosterStartsNothingAndLogsNothing) {
  EXPECT_TRUE(tablesync::StartTableSynchronizers(test::masterSettings(master_), {}, &log_, handOff_)
                  .empty());
  EXPECT_EQ(tablesync::RunOpitemreceSync(test::masterSettings(master_), {}, &log_, handOff_,
                                         {&progress_, 5}),
            0);
  EXPECT_EQ(log_.lineCount(), 0);
  EXPECT_EQ(progress_.str(), "");
}

TEST_F(OpitemreceSyncTest, LaunchedSynchronisersFreeThemselvesWhenTheyEnd) {
  slave1_.exec("delete from opitemrece where vstdate = '2024-01-10'");
  const std::vector<db::Login> roster = {
      test::rosterRow(slave1_.server().host, slave1_.name()),
      test::rosterRow(slave2_.server().host, slave2_.name())};
  const auto threads =
      tablesync::StartTableSynchronizers(test::masterSettings(master_), roster, &log_, handOff_);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0]->slaveServer(), slave1_.server().host);
  EXPECT_EQ(threads[1]->slaveDatabase(), slave2_.name());
  EXPECT_TRUE(test::waitProcessingEvents([&] {
    return std::all_of(threads.begin(), threads.end(), [](const auto& t) { return t.isNull(); });
  }));
  EXPECT_EQ(countContaining(test::withoutStamps(log_.lines()), "Table sync Terminated "), 2u);
  EXPECT_EQ(test::dumpRows(slave1_), test::dumpRows(master_));
}
