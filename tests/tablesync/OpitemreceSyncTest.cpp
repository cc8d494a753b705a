/*
 * Runs the whole opitemrece synchronisation from a scratch master to two scratch slaves, through
 * RunOpitemreceSync, StartTableSynchronizers and RunTableSynchronizers. The fixture builds the
 * table with the same call on all three databases, so differences come from each test's own edits.
 * Each test damages slaves, runs the synchronisers with the shared line log, hand-off object and
 * progress stream, and then checks row dumps, log lines, progress lines and exit status. The cases
 * are full repair with progress, an unreadable slave database, a master that never greets, an
 * empty roster, self-freeing synchroniser threads, dry runs replayed through the mariadb client,
 * and failed checksums counted as dates not compared.
 */
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <sstream>

#include "SyncFixture.h"

using namespace tevra;

namespace {

// Counts lines that contain text anywhere, not only at the start.
std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

bool endsWith(const std::string& text, const std::string& end) {
  // The size check comes first, so the offset text.size() - end.size() cannot wrap around.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The last progress line printed for a slave ("host/database"), or "".
std::string lastProgressLine(const std::string& report, const std::string& slave) {
  // Each matching line replaces the previous one, so the last match wins; with no match the result
  // stays "".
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
  // One hand-off object is shared by every run started in a test.
  std::shared_ptr<status::THandOff> handOff_ = std::make_shared<status::THandOff>();
  std::ostringstream progress_;
};

}  // namespace

TEST_F(OpitemreceSyncTest, RunnerRepairsEverySlaveAndReportsProgressUntilAllHaveEnded) {
  // slave1 loses nineteen whole dates, slave2 loses every row whose tvr_guid starts with G-0001,
  // and slave2's 2024-01-30 keeps its count but changes checksum columns.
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
    // Each slave's last progress line must show all 36 fixture dates, an elapsed time under a
    // minute, and the ending ", done".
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
  // The failed synchroniser never learned its dates, so its final line reports zeros.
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
  // The master settings below point at this listener's port, so the connect reaches a socket that
  // stays open without a greeting.
  test::SilentListener listener(master_.server().host);
  QObject timerOwner;  // the timer goes with the test
  // Closes the listener after 20 s, so the socket does not stay open for the rest of the test.
  QTimer::singleShot(20000, &timerOwner, [&] { listener.close(); });

  QElapsedTimer clock;
  clock.start();
  tablesync::TSyncRunOptions options{&progress_, 5};
  // A connect time-out of 1, far below the 20 s at which the listener closes.
  options.timeouts.connect = 1;
  const int status = tablesync::RunOpitemreceSync(
      test::masterSettings(master_, listener.port()),
      {test::rosterRow(slave1_.server().host, slave1_.name())}, &log_, handOff_, options);
  EXPECT_EQ(status, 1);
  // Finishing within 10 s shows that the connect time-out ended the run, not the listener's close
  // at 20 s.
  EXPECT_LT(clock.elapsed(), 10000);
}

TEST_F(OpitemreceSyncTest, EmptyRosterStartsNothingAndLogsNothing) {
  // With an empty roster nothing is started, the status is 0, and neither the log nor the progress
  // stream gets a single line, not even a summary.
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
  // Handles come back in roster order; each reads null once its synchroniser has freed itself,
  // which needs the event loop to run, hence waitProcessingEvents.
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

namespace {

// The SQL blocks of a dry run, each from its comment line to its last line.
std::vector<std::string> sqlBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A block opens at each line starting with "-- "; any lines before the first one are dropped,
    // and each kept line gets its newline back.
    if (line.rfind("-- ", 0) == 0) blocks.emplace_back();
    if (blocks.empty()) continue;
    blocks.back() += line + "\n";
  }
  return blocks;
}

// Runs SQL text with the mariadb client, as a DBA would; returns its exit code.
int runWithClient(const test::ScratchDatabase& database, const std::string& sql,
                  std::string& errors) {
  QProcess client;
  // --no-defaults ignores option files; the password is glued to -p because the client reads a
  // separate word after -p as a database name.
  client.start("mariadb", {"--no-defaults", "-h", QString::fromStdString(database.server().host),
                           "-u", QString::fromStdString(database.server().user),
                           "-p" + QString::fromStdString(database.server().password)});
  if (!client.waitForStarted()) return -1;
  client.write(sql.data(), static_cast<qint64>(sql.size()));
  // Closing stdin ends the client's input, so it runs the SQL and exits instead of waiting for
  // more.
  client.closeWriteChannel();
  client.waitForFinished(60000);
  errors = client.readAllStandardError().toStdString();
  // A crash or a client still running after 60 s also gives -1, like a failure to start.
  return client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
}

}  // namespace

TEST_F(OpitemreceSyncTest, DryRunWritesNothingAndItsStatementsRunByHandMakeTheSlaveEqual) {
  // A date the master lacks, a date that lacks rows, one with a row too many
  // and a changed one, and equal counts with a changed row.
  slave1_.exec(
      "insert into opitemrece (vn, item_no, vstdate, tvr_guid, rxno) values "
      "('X1', 1, '2023-12-01', 'GX1', 'RXX1'), ('X2', 1, '2024-01-04', 'GX2', 'RXX2')");
  // Most rows of 2024-01-10 go, so that date lacks rows.
  slave1_.exec("delete from opitemrece where vstdate = '2024-01-10' and item_no <> 2");
  // A value that must stay one quoted literal when printed.
  master_.exec("update opitemrece set item_note = 'it''s; -- \\\\ \\n not SQL' "
               "where tvr_guid = 'G-000012'");
  // G-000012 differs in icode and in an item_note given as a hex literal, so the printed
  // statements must carry the master's quoted value over it.
  slave1_.exec("update opitemrece set icode = 'STALE', item_note = _tis620 X'B5D1C7' "
               "where tvr_guid = 'G-000012'");
  // A changed checksum column with equal counts on 2024-01-06, written out only when
  // repairMismatch is set.
  slave1_.exec("update opitemrece set qty = 0 where tvr_guid = 'G-000020'");
  const std::vector<db::Login> roster = {test::rosterRow(slave1_.server().host, slave1_.name())};
  const auto slaveBefore = test::dumpRows(slave1_);

  struct Case {
    const char* name;
    bool repairMismatch;
    std::size_t blocks;  // the surplus date, 2024-01-10, 2024-01-04, and 2024-01-06 on request
  };
  for (const Case& c : {Case{"counts decide", false, 3}, Case{"mismatches too", true, 4}}) {
    SCOPED_TRACE(c.name);
    std::ostringstream statements;
    tablesync::TSyncRunOptions options{&progress_, 5};
    options.repairMismatch = c.repairMismatch;
    options.dryRun = true;
    options.statementsOut = &statements;
    const tablesync::TSyncRunSummary summary = tablesync::RunTableSynchronizers(
        test::masterSettings(master_), roster, &log_, handOff_, options);
    // A dry run repairs nothing, so all four differing dates are still counted in both cases and
    // the status is 2.
    EXPECT_EQ(summary.exitStatus(), 2);
    EXPECT_EQ(summary.datesLeftDifferent, 4);
    EXPECT_EQ(test::dumpRows(slave1_), slaveBefore) << "a dry run writes nothing";
    EXPECT_EQ(sqlBlocks(statements.str()).size(), c.blocks) << statements.str();
    EXPECT_EQ(countContaining(test::withoutStamps(log_.lines()), "Delete data from date"), 0u);
    // Clearing the log keeps the next case's count from seeing this case's lines.
    log_.clear();
  }

  // The statements of a dry run with --repair-mismatch, run by hand, make
  // the slave the master's copy.
  std::ostringstream statements;
  tablesync::TSyncRunOptions options{&progress_, 5};
  options.repairMismatch = true;
  options.dryRun = true;
  options.statementsOut = &statements;
  tablesync::RunTableSynchronizers(test::masterSettings(master_), roster, &log_, handOff_, options);
  // Each block goes to its own client process and must exit 0; together the blocks must reproduce
  // the master, including the quoted item_note.
  for (const std::string& block : sqlBlocks(statements.str())) {
    std::string errors;
    EXPECT_EQ(runWithClient(slave1_, block, errors), 0) << block << errors;
  }
  EXPECT_EQ(test::dumpRows(slave1_), test::dumpRows(master_));

  // Nothing left to do: nothing printed, status 0.
  std::ostringstream none;
  // Once the slave matches, a dry run prints no statements at all and returns status 0.
  options.statementsOut = &none;
  EXPECT_EQ(tablesync::RunTableSynchronizers(test::masterSettings(master_), roster, &log_,
                                             handOff_, options)
                .exitStatus(),
            0);
  EXPECT_EQ(none.str(), "");
}

TEST_F(OpitemreceSyncTest, FailedChecksumsCountTheirDatesAsNotCompared) {
  // The slave's table lacks a checksum column: every slave checksum fails.
  slave1_.exec("alter table opitemrece drop column income");
  const std::vector<db::Login> roster = {test::rosterRow(slave1_.server().host, slave1_.name())};
  for (const bool repairMismatch : {false, true}) {
    SCOPED_TRACE(repairMismatch ? "--repair-mismatch" : "counts only");
    // The stream is emptied so that the report search sees only this pass's lines.
    progress_.str("");
    tablesync::TSyncRunOptions options{&progress_, 5};
    options.repairMismatch = repairMismatch;
    const tablesync::TSyncRunSummary summary = tablesync::RunTableSynchronizers(
        test::masterSettings(master_), roster, &log_, handOff_, options);
    // Every fixture date counts as not compared in both modes, and that alone gives status 2.
    EXPECT_EQ(summary.datesNotCompared, test::kFixtureDates);
    EXPECT_EQ(summary.exitStatus(), 2);
    const std::string report = progress_.str();
    EXPECT_NE(report.find("\nopitemrece sync: 0 dates left different, 36 dates not compared "
                          "(a checksum failed)\n"),
              std::string::npos)
        << report;
  }
}
