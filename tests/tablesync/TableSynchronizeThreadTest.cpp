/*
 * Runs the table synchroniser for the opitemrece table from a scratch database on the test master
 * server to one on the first slave server, then checks the log lines it hands back and the slave
 * rows it leaves. Each test first makes the slave differ with plain SQL, then calls run() or
 * test::runSynchronizer and reads the returned SyncRun. A complete run logs one start line naming
 * the route, a delete line for each slave-only date, three lines for each compared date and one
 * closing line. Repairs are proven by comparing dumpRows of both databases, and failures are
 * provoked with unreachable hosts, a trigger that refuses deletes and a closed hand-off.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "SyncFixture.h"

using namespace tevra;

namespace {

// An address of the test net where no server listens.
std::string unreachableHost() {
  const std::string& master = test::masterServer().host;
  return master.substr(0, master.rfind('.')) + ".9";
}

// Returns lines.size() when the line is absent, because std::find then yields end().
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// Each test gets its own fixture, so both scratch databases are built anew and given the table
// before the test body runs.
class TableSynchronizeThreadTest : public ::testing::Test {
 protected:
  TableSynchronizeThreadTest()
      : master_(test::masterServer(), "sync_m"), slave_(test::slaveServers().at(0), "sync_s") {
    test::createOpitemrece(master_);
    test::createOpitemrece(slave_);
  }

  // Formats the route as host/name --> host/name, the same way the start and closing log lines
  // name it.
  std::string route() const {
    return master_.server().host + "/" + master_.name() + " --> " + slave_.server().host + "/" +
           slave_.name();
  }

  // The master is described by its login settings, the slave by a roster row of host and database
  // name; handOff stays null unless a test passes one.
  test::SyncRun run(std::shared_ptr<status::THandOff> handOff = nullptr) {
    return test::runSynchronizer(test::masterSettings(master_),
                                 test::rosterRow(slave_.server().host, slave_.name()), handOff);
  }

  // One start line first, one closing line last, nothing escaped.
  void expectCompleteRun(const test::SyncRun& r) {
    // The size check must come first so that front() and back() are valid; an ASSERT failure here
    // leaves only this helper, and the test itself goes on.
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines.front(), "Table synchronize started for " + route());
    EXPECT_EQ(r.lines.back(), "Table sync Terminated " + route());
    EXPECT_EQ(test::countStartingWith(r.lines, "Table synchronize started for "), 1u);
    EXPECT_EQ(test::countStartingWith(r.lines, "Table sync Terminated "), 1u);
    // Error lines begin with the slave host followed by " error ", as the trigger test shows, so
    // none may appear in a complete run.
    EXPECT_EQ(test::countStartingWith(r.lines, slave_.server().host + " error "), 0u);
    EXPECT_FALSE(r.failed);
  }

  // The three lines logged for one date.
  std::vector<std::string> linesOfDate(const test::SyncRun& r, const std::string& date) {
    // When the date line is missing, at equals the size, so at + 3 is larger than the size and the
    // helper returns an empty vector.
    const std::size_t at = indexOf(r.lines, "Start sync date " + date);
    // This also catches a date line too close to the end: with 10 lines and the date at index 8, 8
    // + 3 = 11 > 10 gives an empty result.
    if (at + 3 > r.lines.size()) return {};
    return {r.lines.begin() + static_cast<std::ptrdiff_t>(at),
            r.lines.begin() + static_cast<std::ptrdiff_t>(at + 3)};
  }

  test::ScratchDatabase master_;
  test::ScratchDatabase slave_;
};

}  // namespace

// The slave gets three rows on two dates the master lacks; 2023-12-01 has two of them but is
// deleted with a single line.
TEST_F(TableSynchronizeThreadTest, SlaveOnlyDatesAreDeletedFirstThenDatesGoNewestFirst) {
  slave_.exec(
      "insert into opitemrece (vn, item_no, vstdate, tvr_guid, rxno) values "
      "('X1', 1, '2023-12-01', 'GX1', 'RXX1'), ('X2', 1, '2023-12-01', 'GX2', 'RXX2'), "
      "('X3', 1, '2024-03-09', 'GX3', 'RXX3')");
  const test::SyncRun r = run();
  expectCompleteRun(r);

  // One start line, one delete line for each of the two slave-only dates, three lines for each
  // fixture date and one closing line.
  ASSERT_EQ(r.lines.size(), 1 + 2 + 3 * test::kFixtureDates + 1u);
  // Deletes come before any comparison, the older slave-only date first.
  EXPECT_EQ(r.lines[1], "Delete data from date 2023-12-01");
  EXPECT_EQ(r.lines[2], "Delete data from date 2024-03-09");
  std::vector<std::string> compared;
  for (const std::string& line : r.lines)
    if (line.rfind("Start sync date ", 0) == 0) compared.push_back(line.substr(16));
  ASSERT_EQ(compared.size(), static_cast<std::size_t>(test::kFixtureDates));
  EXPECT_EQ(compared.front(), "2024-02-05");
  EXPECT_EQ(compared.back(), "2024-01-01");
  // Sorted when read backwards means non-increasing when read forwards, so dates are compared
  // newest first.
  EXPECT_TRUE(std::is_sorted(compared.rbegin(), compared.rend()));

  // In step: every date's two lines carry the same checksum and count.
  const auto date = linesOfDate(r, "2024-01-15");
  ASSERT_EQ(date.size(), 3u);
  // The prefixes are 22 and 21 characters long; what follows each is the checksum and the row
  // count, and the two must be equal once the date is in step.
  EXPECT_EQ(date[1].substr(0, 22), "Master CRC opitemrece ");
  EXPECT_EQ(date[2].substr(0, 21), "Slave CRC opitemrece ");
  EXPECT_EQ(date[1].substr(22), date[2].substr(21));
  EXPECT_EQ(test::dumpRows(slave_), test::dumpRows(master_));
}

// The slave loses every row of one date, so the synchroniser finds no slave rows there and must
// copy the master's rows for that date.
TEST_F(TableSynchronizeThreadTest, MasterOnlyDateIsCopiedWhole) {
  slave_.exec("delete from opitemrece where vstdate = '2024-01-10'");
  const test::SyncRun r = run();
  expectCompleteRun(r);

  const auto date = linesOfDate(r, "2024-01-10");
  ASSERT_EQ(date.size(), 3u);
  // With no slave rows the checksum part is empty, which leaves two spaces before "Row count = 0".
  EXPECT_EQ(date[2], "Slave CRC opitemrece =  Row count = 0");
  EXPECT_EQ(test::countStartingWith(r.lines, "Rows not written "), 0u);
  // The fixture's master has 84 rows on this date, and all of them must arrive.
  EXPECT_EQ(test::dumpRows(slave_, "vstdate = '2024-01-10'").size(), 84u);
  EXPECT_EQ(test::dumpRows(slave_), test::dumpRows(master_));
}

// Sets up missing rows, extra rows, changed columns, changed key parts and NULLs on three dates;
// after one run the slave must hold exactly the master's rows with nothing reported as unwritten.
TEST_F(TableSynchronizeThreadTest, DatesWithFewerMoreAndChangedRowsAreRewrittenToTheMasterRows) {
  // 2024-01-03 lacks three rows.
  slave_.exec("delete from opitemrece where tvr_guid in ('G-000008', 'G-000009', 'G-000153')");
  // 2024-01-04 has two rows too many (one of them with a tvr_guid the master
  // has under 2024-01-05) and a changed one.
  slave_.exec(
      "insert into opitemrece (vn, item_no, vstdate, tvr_guid, icode, rxno) values "
      "('X1', 1, '2024-01-04', 'GX1', '1', 'RXX1'), ('X2', 1, '2024-01-04', 'G-000016', '2', 'RXX2')");
  // This changes a row on 2024-01-04 without changing its count, so only the checksum differs.
  slave_.exec("update opitemrece set icode = '9999999' where tvr_guid = 'G-000012'");
  // 2024-01-05 lacks a row, and others differ in key, Thai text, NULLs.
  slave_.exec("delete from opitemrece where tvr_guid = 'G-000160'");
  slave_.exec("update opitemrece set item_no = 9 where tvr_guid = 'G-000017'");
  slave_.exec(
      "update opitemrece set item_note = _tis620 X'B5D1C7', rxdate = NULL where tvr_guid = 'G-000018'");
  slave_.exec("update opitemrece set sp_use = 'Z', drugusage = NULL where tvr_guid = 'G-000019'");
  // Confirms the setup really changed the slave, so the closing equality check cannot pass on
  // untouched data.
  ASSERT_NE(test::dumpRows(slave_), test::dumpRows(master_));

  const test::SyncRun r = run();
  expectCompleteRun(r);
  EXPECT_EQ(test::countStartingWith(r.lines, "Rows not written "), 0u);
  EXPECT_EQ(test::dumpRows(slave_), test::dumpRows(master_));
}

// The row count of 2024-01-06 stays the same and only one column differs, so the checksums differ
// but the run must leave the slave untouched.
TEST_F(TableSynchronizeThreadTest, EqualCountsWithAChangedColumnAreLoggedAndLeftAlone) {
  slave_.exec("update opitemrece set icode = '9999999' where tvr_guid = 'G-000020'");
  const auto slaveBefore = test::dumpRows(slave_);
  const test::SyncRun r = run();
  expectCompleteRun(r);

  const auto date = linesOfDate(r, "2024-01-06");
  ASSERT_EQ(date.size(), 3u);
  // Assumes the checksum takes 40 characters after " = ".
  const std::string masterCrc = date[1].substr(date[1].find(" = ") + 3, 40);
  const std::string slaveCrc = date[2].substr(date[2].find(" = ") + 3, 40);
  EXPECT_NE(masterCrc, slaveCrc);
  // Both lines end with the same " Row count = " part, so the counts agree even though the
  // checksums do not.
  EXPECT_EQ(date[1].substr(date[1].find(" Row count = ")), date[2].substr(date[2].find(" Row count = ")));
  EXPECT_EQ(test::dumpRows(slave_), slaveBefore);
}

// Giving G-000400 the rxno RX9 makes re-inserting G-000009 break a unique key, reported as
// SQLSTATE 23000.
TEST_F(TableSynchronizeThreadTest, RowCollidingWithAnotherUniqueKeyIsCountedAndTheRestRepaired) {
  // G-000009 cannot come back: another slave row (of another date) now holds
  // its rxno. The rest of the date must still be repaired.
  slave_.exec("delete from opitemrece where tvr_guid in ('G-000008', 'G-000009', 'G-000010')");
  // The SQL takes RX9 away from the master's row G-000009 and gives it to another slave row.
  slave_.exec("update opitemrece set rxno = 'RX9' where tvr_guid = 'G-000400'");
  slave_.exec("update opitemrece set icode = '9999999' where tvr_guid = 'G-000152'");
  const test::SyncRun r = run();
  expectCompleteRun(r);

  const std::string prefix = "Rows not written 1 on " + slave_.server().host + "/" + slave_.name() +
                             " date 2024-01-03 first error #23000";
  // Exactly one such line for the whole run, counting rows not written on this date and naming the
  // first error.
  ASSERT_EQ(test::countStartingWith(r.lines, "Rows not written "), 1u);
  EXPECT_EQ(test::countStartingWith(r.lines, prefix), 1u) << "expected a line starting " << prefix;
  const auto line = std::find_if(r.lines.begin(), r.lines.end(),
                                 [](const auto& l) { return l.rfind("Rows not written ", 0) == 0; });
  // The report line must come after the start line of 2024-01-03, so it is logged while that date
  // is handled.
  EXPECT_GT(line - std::find(r.lines.begin(), r.lines.end(), "Start sync date 2024-01-03"), 0);
  EXPECT_NE(line->find("RX9"), std::string::npos) << *line;

  // The colliding row stays out, while the rest of that date's rows must match the master's.
  EXPECT_TRUE(test::dumpRows(slave_, "tvr_guid = 'G-000009'").empty());
  EXPECT_EQ(test::dumpRows(slave_, "vstdate = '2024-01-03'"),
            test::dumpRows(master_, "vstdate = '2024-01-03' and tvr_guid <> 'G-000009'"));
}

// The roster row names the same host and database as the master; the unreachable host shows the
// refusal happens before any connection, since a failed connection would set r.failed.
TEST_F(TableSynchronizeThreadTest, MasterEqualToSlaveIsRefusedWithThreeLinesAndNoConnection) {
  // Once with the real master, once with a host nobody answers on: the
  // refusal never connects.
  for (const std::string& host : {test::masterServer().host, unreachableHost()}) {
    SCOPED_TRACE(host);
    db::Login master = test::masterSettings(master_);
    // Only the server is changed; the database name and other login settings stay those of
    // master_.
    master.server = host;
    const test::SyncRun r = test::runSynchronizer(master, test::rosterRow(host, master_.name()));
    const std::string sameRoute = host + "/" + master_.name() + " --> " + host + "/" + master_.name();
    const std::vector<std::string> expected = {"Table synchronize started for " + sameRoute,
                                               "Error Master = Slave",
                                               "Table sync Terminated " + sameRoute};
    EXPECT_EQ(r.lines, expected);
    EXPECT_FALSE(r.failed);
  }
}

// Both cases fail while connecting: the first points the roster row at a host with no server, the
// second gives the master a port where nothing listens while the slave host is real.
TEST_F(TableSynchronizeThreadTest, UnreachableServerEndsTheRunWithTheClosingLineLast) {
  struct Case {
    const char* name;
    std::string slaveHost;
    int masterPort;
  };
  const Case cases[] = {
      {"unreachable slave", unreachableHost(), 0},
      {"master port nobody listens on", slave_.server().host, 3307},
  };
  const auto slaveBefore = test::dumpRows(slave_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::SyncRun r = test::runSynchronizer(test::masterSettings(master_, c.masterPort),
                                                  test::rosterRow(c.slaveHost, slave_.name()));
    const std::string failedRoute = master_.server().host + "/" + master_.name() + " --> " +
                                    c.slaveHost + "/" + slave_.name();
    const std::vector<std::string> expected = {"Table synchronize started for " + failedRoute,
                                               "Table sync Terminated " + failedRoute};
    // A connection failure logs only the start and closing lines, with no error line, and reports
    // itself through r.failed.
    EXPECT_EQ(r.lines, expected);
    EXPECT_TRUE(r.failed);
  }
  // Neither failed run may have changed the slave.
  EXPECT_EQ(test::dumpRows(slave_), slaveBefore);
}

// The slave-only row forces a delete as the first step, and the trigger makes that delete fail
// with SQLSTATE 45000.
TEST_F(TableSynchronizeThreadTest, ErrorDuringTheComparisonEndsItWithOneErrorLine) {
  slave_.exec(
      "insert into opitemrece (vn, item_no, vstdate, tvr_guid, rxno) values "
      "('X1', 1, '2023-12-01', 'GX1', 'RXX1')");
  slave_.exec(
      "create trigger keep_rows before delete on opitemrece for each row "
      "signal sqlstate '45000' set message_text = 'rows are kept here'");
  const test::SyncRun r = run();

  // Start, delete, error and closing line: no date is compared after the error.
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[1], "Delete data from date 2023-12-01");
  // The error line is the slave host, " error ", a CRLF, then '#', the SQLSTATE and the message
  // text.
  EXPECT_EQ(r.lines[2], slave_.server().host + " error \r\n#45000rows are kept here");
  EXPECT_EQ(r.lines[3], "Table sync Terminated " + route());
  // An SQL error during the comparison is not a failed run, unlike a connection failure.
  EXPECT_FALSE(r.failed);
}

// A closed hand-off receives no lines, yet the run still completes and copies the missing date.
TEST_F(TableSynchronizeThreadTest, ClosedHandOffSilencesTheSynchroniserWithoutStoppingIt) {
  // What the program's end does to synchronisers still at work.
  slave_.exec("delete from opitemrece where vstdate = '2024-01-10'");
  auto handOff = std::make_shared<status::THandOff>();
  handOff->close();
  const test::SyncRun r = run(handOff);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(test::dumpRows(slave_), test::dumpRows(master_));
}
