#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <string>
#include <vector>

#include "Connection.h"
#include "Query.h"
#include "SyncFixture.h"

using namespace tevra;

namespace {

std::size_t countEqualTo(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// The first column of every row of a statement, as text.
std::vector<std::string> column(const test::ScratchDatabase& database, const std::string& sql) {
  db::Connection connection;
  database.configure(connection);
  db::Query q(connection);
  q.setSql(sql);
  q.open();
  std::vector<std::string> values;
  for (; !q.eof(); q.next()) values.push_back(q.field(0).asString());
  return values;
}

// A date of 2000 rows (2024-06-01) beside the usual fixture, the same on every
// server it is made on; row n has tvr_guid "B-" + n (six digits).
void addLargeDate(test::ScratchDatabase& database) {
  database.exec(
      "insert into opitemrece (vn, item_no, vstdate, tvr_guid, icode, qty, sum_price, rxno, "
      "item_note) select concat('B', lpad(seq, 8, '0')), 1, '2024-06-01', "
      "concat('B-', lpad(seq, 6, '0')), concat('2', lpad(seq % 500, 6, '0')), seq % 9, seq / 4, "
      "concat('RXB', seq), if(seq % 3 = 0, NULL, concat('n', seq)) from seq_1_to_2000");
}

class DateRepairTest : public ::testing::Test {
 protected:
  DateRepairTest()
      : master_(test::masterServer(), "rep_m"), slave_(test::slaveServers().at(0), "rep_s") {
    test::createOpitemrece(master_);
    test::createOpitemrece(slave_);
  }

  test::SyncRun run(const test::SyncRunOptions& options = {}) {
    return test::runSynchronizer(test::masterSettings(master_),
                                 test::rosterRow(slave_.server().host, slave_.name()), nullptr,
                                 options);
  }

  // Records on the slave every row that a statement writes, by kind
  // ("insert", "update", "delete") and tvr_guid.
  void recordSlaveWrites() {
    slave_.exec("create table row_writes (kind varchar(6), guid varchar(38)) engine=InnoDB");
    for (const char* kind : {"insert", "update", "delete"}) {
      const std::string row = std::string(kind) == "delete" ? "old" : "new";
      slave_.exec(std::string("create trigger record_") + kind + " after " + kind +
                  " on opitemrece for each row insert into row_writes values ('" + kind + "', " +
                  row + ".tvr_guid)");
    }
  }
  std::vector<std::string> slaveWrites() {
    return column(slave_, "select concat(kind, ' ', ifnull(guid, 'NULL')) from row_writes "
                          "order by kind, guid");
  }

  test::ScratchDatabase master_;
  test::ScratchDatabase slave_;
};

}  // namespace

TEST_F(DateRepairTest, OnlyTheRowsThatDifferAreWritten) {
  addLargeDate(master_);
  addLargeDate(slave_);
  // 2024-06-01: one row changed, one missing, one too many (counts differ).
  slave_.exec("update opitemrece set icode = 'CHANGED' where tvr_guid = 'B-000500'");
  slave_.exec("update opitemrece set item_note = NULL where tvr_guid = 'B-000700'");
  slave_.exec("delete from opitemrece where tvr_guid = 'B-001500'");
  slave_.exec(
      "insert into opitemrece (vn, item_no, vstdate, tvr_guid, rxno) values "
      "('X1', 1, '2024-06-01', 'GX1', 'RXX1'), ('X2', 1, '2024-06-01', 'GX2', 'RXX2')");
  // 2024-01-06: equal counts, a changed checksum column.
  slave_.exec("update opitemrece set qty = 0 where tvr_guid = 'G-000020'");
  recordSlaveWrites();

  struct Case {
    const char* name;
    bool repairMismatch;
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"counts decide", false,
       {"delete GX1", "delete GX2", "insert B-001500", "update B-000500", "update B-000700"}},
      // The second run finds 2024-06-01 equal and writes nothing there.
      {"mismatches repaired too", true, {"update G-000020"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slave_.exec("delete from row_writes");
    test::SyncRun r = run({c.repairMismatch, {}});
    EXPECT_FALSE(r.failed);
    EXPECT_FALSE(r.stoppedOnError);
    EXPECT_EQ(slaveWrites(), c.writes);
    EXPECT_EQ(test::dumpRows(slave_, "vstdate = '2024-06-01'"),
              test::dumpRows(master_, "vstdate = '2024-06-01'"));
  }
  EXPECT_EQ(test::dumpRows(slave_), test::dumpRows(master_));
}

TEST_F(DateRepairTest, EqualCountsWithDifferentChecksumsAreNamedAndCounted) {
  slave_.exec("update opitemrece set qty = 0 where tvr_guid = 'G-000020'");   // 2024-01-06
  slave_.exec("update opitemrece set icode = 'Z' where tvr_guid = 'G-000400'");  // 2024-01-29
  // Not a checksum column: the checksums agree, nothing is said.
  slave_.exec("update opitemrece set unitprice = 0 where tvr_guid = 'G-000800'");
  const auto slaveBefore = test::dumpRows(slave_);

  const test::SyncRun left = run();
  EXPECT_EQ(countEqualTo(left.lines, "Checksums differ, counts equal: date 2024-01-06 left as it is"), 1u);
  EXPECT_EQ(countEqualTo(left.lines, "Checksums differ, counts equal: date 2024-01-29 left as it is"), 1u);
  EXPECT_EQ(std::count_if(left.lines.begin(), left.lines.end(),
                          [](const std::string& l) { return l.rfind("Checksums differ", 0) == 0; }),
            2);
  // The line follows the date's two CRC lines.
  const auto at = std::find(left.lines.begin(), left.lines.end(), "Start sync date 2024-01-06");
  ASSERT_LT(at + 3, left.lines.end());
  EXPECT_EQ(*(at + 3), "Checksums differ, counts equal: date 2024-01-06 left as it is");
  EXPECT_EQ(left.datesLeftDifferent, 2);
  EXPECT_EQ(test::dumpRows(slave_), slaveBefore);

  const test::SyncRun repaired = run({true, {}});
  EXPECT_EQ(repaired.datesLeftDifferent, 0);
  EXPECT_EQ(std::count_if(repaired.lines.begin(), repaired.lines.end(),
                          [](const std::string& l) { return l.rfind("Checksums differ", 0) == 0; }),
            0);
  EXPECT_EQ(test::dumpRows(slave_, "tvr_guid <> 'G-000800'"),
            test::dumpRows(master_, "tvr_guid <> 'G-000800'"));
}

TEST_F(DateRepairTest, DuplicateGuidOnTheMasterLeavesTheSecondRow) {
  // Two master rows of 2024-01-03 share a tvr_guid; the slave lacks the date.
  master_.exec("update opitemrece set tvr_guid = 'G-000008' where tvr_guid = 'G-000009'");
  slave_.exec("delete from opitemrece where vstdate = '2024-01-03'");
  const test::SyncRun r = run();
  EXPECT_FALSE(r.stoppedOnError);
  // The first was inserted, the second overwrote it by its key: one row less.
  EXPECT_EQ(test::dumpRows(slave_, "vstdate = '2024-01-03'").size(),
            test::dumpRows(master_, "vstdate = '2024-01-03'").size() - 1);
  EXPECT_EQ(test::dumpRows(slave_, "tvr_guid = 'G-000008'"),
            test::dumpRows(master_, "rxno = 'RX9'"));
}

TEST_F(DateRepairTest, RefusedRowDoesNotDisturbTheLaterRowOfItsGuid) {
  // Two master rows of 2024-01-03 share a tvr_guid; the first cannot be
  // stored on the slave (its rxno is taken there), the second can.
  master_.exec("update opitemrece set tvr_guid = 'G-000008' where tvr_guid = 'G-000009'");
  slave_.exec("delete from opitemrece where vstdate = '2024-01-03'");
  slave_.exec("update opitemrece set rxno = 'RX8' where tvr_guid = 'G-000400'");
  const test::SyncRun r = run();
  EXPECT_FALSE(r.stoppedOnError);
  EXPECT_EQ(r.datesLeftDifferent, 1);
  EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                          [](const std::string& l) { return l.rfind("Rows not written 1 on ", 0) == 0; }),
            1);
  // The second row went in as a row of its own.
  EXPECT_EQ(test::dumpRows(slave_, "tvr_guid = 'G-000008'"), test::dumpRows(master_, "rxno = 'RX9'"));
}

TEST_F(DateRepairTest, RefusedRowAmongManyMissingRowsIsCountedAndTheOthersWritten) {
  // The slave lacks all 2000 rows of 2024-06-01; one of them cannot be stored
  // there (another date's row holds its rxno), the rest must still be.
  addLargeDate(master_);
  slave_.exec("update opitemrece set rxno = 'RXB1234' where tvr_guid = 'G-000400'");
  const test::SyncRun r = run();
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.stoppedOnError);
  EXPECT_EQ(r.datesLeftDifferent, 1);

  const std::string prefix = "Rows not written 1 on " + slave_.server().host + "/" + slave_.name() +
                             " date 2024-06-01 first error #23000";
  const auto line = std::find_if(r.lines.begin(), r.lines.end(),
                                 [](const std::string& l) { return l.rfind("Rows not written ", 0) == 0; });
  ASSERT_NE(line, r.lines.end());
  EXPECT_EQ(line->rfind(prefix, 0), 0u) << *line;
  EXPECT_NE(line->find("RXB1234"), std::string::npos) << *line;
  EXPECT_EQ(std::find_if(line + 1, r.lines.end(),
                         [](const std::string& l) { return l.rfind("Rows not written ", 0) == 0; }),
            r.lines.end());

  EXPECT_TRUE(test::dumpRows(slave_, "tvr_guid = 'B-001234'").empty());
  EXPECT_EQ(test::dumpRows(slave_, "vstdate = '2024-06-01'"),
            test::dumpRows(master_, "vstdate = '2024-06-01' and tvr_guid <> 'B-001234'"));
}

TEST_F(DateRepairTest, DateWhoseRepairIsCutOffStaysAsItWasAndTheNextRunRepairsIt) {
  // The slave's session is killed while one row in the middle of 2024-01-10
  // is being inserted, after the rows before it went in.
  slave_.exec("delete from opitemrece where vstdate = '2024-01-10'");
  slave_.exec(
      "create trigger hold_row before insert on opitemrece for each row "
      "if new.tvr_guid = 'G-001476' then do sleep(60); end if");
  const auto dateBefore = test::dumpRows(slave_, "vstdate = '2024-01-10'");
  const auto slaveBefore = test::dumpRows(slave_);

  db::Connection watcher;
  slave_.configure(watcher);
  db::Query q(watcher);
  bool killed = false;
  QElapsedTimer sinceLook;
  sinceLook.start();
  test::SyncRunOptions options;
  options.whileRunning = [&] {
    if (killed || sinceLook.elapsed() < 20) return;
    sinceLook.restart();
    q.setSql("select id from information_schema.processlist where db = '" + slave_.name() +
             "' and state = 'User sleep'");
    q.open();
    if (q.eof()) return;
    const std::string id = q.field(0).asString();
    q.close();
    watcher.executeDirect("kill connection " + id);
    killed = true;
  };
  const test::SyncRun cut = run(options);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(cut.stoppedOnError);
  ASSERT_GE(cut.lines.size(), 2u);
  EXPECT_EQ(cut.lines[cut.lines.size() - 2].rfind(slave_.server().host + " error ", 0), 0u)
      << cut.lines[cut.lines.size() - 2];
  EXPECT_EQ(test::dumpRows(slave_, "vstdate = '2024-01-10'"), dateBefore);
  EXPECT_EQ(test::dumpRows(slave_), slaveBefore);

  slave_.exec("drop trigger hold_row");
  const test::SyncRun again = run();
  EXPECT_FALSE(again.stoppedOnError);
  EXPECT_EQ(test::dumpRows(slave_), test::dumpRows(master_));
}

TEST_F(DateRepairTest, MismatchRepairReadsOnlyTheDifferingBucketsAndWritesOnlyTheChangedRows) {
  addLargeDate(master_);
  addLargeDate(slave_);
  // Equal counts: three rows of 2024-06-01 changed on the slave.
  slave_.exec("update opitemrece set qty = qty + 100 where tvr_guid in "
              "('B-000100', 'B-001000', 'B-001900')");
  recordSlaveWrites();

  // The synchroniser reaches the slave as an account of its own, so that its
  // statements can be told apart in the server's general log.
  const std::string user = "tv_gl_" + slave_.name().substr(slave_.name().size() - 8);
  slave_.exec("create user '" + user + "'@'%' identified by 'gl-test-pw'");
  slave_.exec("grant select, insert, update, delete on `" + slave_.name() + "`.* to '" + user +
              "'@'%'");
  const auto logged = [&] {
    return column(slave_, "select argument from mysql.general_log where command_type = 'Query' "
                          "and user_host like '" + user + "[%' order by event_time");
  };
  const std::string output = column(slave_, "select @@global.log_output").at(0);
  const std::string enabled = column(slave_, "select @@global.general_log").at(0);
  slave_.exec("set global log_output = 'TABLE'");
  slave_.exec("set global general_log = 1");
  db::Login slave = test::rosterRow(slave_.server().host, slave_.name());
  slave.user = user;
  slave.password = "gl-test-pw";
  const test::SyncRun r = test::runSynchronizer(test::masterSettings(master_), slave, nullptr,
                                                {true, {}});
  const std::vector<std::string> statements = logged();
  slave_.exec("set global general_log = " + enabled);
  slave_.exec("set global log_output = '" + output + "'");
  slave_.exec("drop user '" + user + "'@'%'");

  EXPECT_FALSE(r.stoppedOnError);
  EXPECT_EQ(r.datesLeftDifferent, 0);
  EXPECT_EQ(slaveWrites(),
            (std::vector<std::string>{"update B-000100", "update B-001000", "update B-001900"}));
  EXPECT_EQ(test::dumpRows(slave_), test::dumpRows(master_));

  // One row read on the slave, of a few buckets only: run again here, it
  // gives a small part of the date's 2000 rows, the changed ones among them.
  std::vector<std::string> reads;
  for (const std::string& sql : statements)
    if (sql.rfind("select /*!40001 SQL_NO_CACHE */  * from opitemrece", 0) == 0) reads.push_back(sql);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_NE(reads[0].find(" in ("), std::string::npos) << reads[0];
  std::vector<std::string> read;
  db::Connection connection;
  slave_.configure(connection);
  db::Query again(connection);
  again.setSql(reads[0]);
  for (again.open(); !again.eof(); again.next()) {
    EXPECT_EQ(again.fieldByName("vstdate").asString(), "2024-06-01");
    read.push_back(again.fieldByName("tvr_guid").asString());
  }
  EXPECT_GE(read.size(), 3u);
  EXPECT_LE(read.size(), 200u) << "of 2000";
  for (const char* changed : {"B-000100", "B-001000", "B-001900"})
    EXPECT_NE(std::find(read.begin(), read.end(), changed), read.end()) << changed;
}
