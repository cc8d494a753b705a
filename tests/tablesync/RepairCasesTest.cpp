/*
 * Runs one table synchroniser over a master and a slave scratch database for each case in a table
 * of cases, and checks that what it logs, counts and writes matches the case. Each case builds
 * both opitemrece tables from the fixture rows in its own shapes (engine, keys, sum_price type,
 * storing order) and runs its statements on either side. It then calls runSynchronizer with the
 * case's repair flag. For one case it also passes a callback that commits a competing change once
 * the synchroniser's UPDATE is seen running. The expectations compare log lines by prefix, the
 * run's counters, and the sorted slave rows against the master rows under each case's conditions.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>
#include <string>
#include <vector>

#include "Connection.h"
#include "SyncFixture.h"

using namespace tevra;

namespace {

// What a repair must do on one kind of slave table, run by one synchroniser
// over fresh databases made with the fixture's rows in the given shapes.
struct Case {
  // Handed to SCOPED_TRACE, so a failed expectation names its case.
  const char* name{};
  // Passed to createOpitemrece for the master; slaveShape below is passed for the slave.
  test::TableShape masterShape{};
  test::TableShape slaveShape{};
  // Each string is handed to exec as one statement, in order.
  std::vector<std::string> onMaster{};  // run after the rows are made
  std::vector<std::string> onSlave{};
  // Copied into SyncRunOptions. The two "one changed" cases at the end differ only in this flag:
  // without it the date is logged as differing and left, with it one row is written.
  bool repairMismatch = false;
  // Run on a slave session of its own before the synchroniser starts, and
  // committed once the synchroniser's UPDATE waits for that session: the row
  // changes between the repair's read and its write.
  std::string changeWhileUpdateWaits{};

  // Lines that must be logged once each ("{slave}" stands for host/database,
  // "{host}" for the host); prefixes of lines that must not be.
  std::vector<std::string> lines{};
  // Each prefix is checked with countStartingWith and must count zero.
  std::vector<std::string> absent{};
  // Compared exactly with the run's counter, so the default 0 is checked in every case too.
  int datesLeftDifferent = 0;
  // Also compared in every case; only the two refused-deletion cases expect true.
  bool stoppedOnError = false;
  // For example, 83 in the two cases that empty 2024-01-10 on the slave: that date holds the rows
  // whose n div 4 is 9, 45, … 729 (21 values) times 4 item numbers, 84 rows, and one of them,
  // G-001476, is refused.
  long rowsWritten = -1;  // -1: not looked at
  // The slave's rows of this condition end as the master's ("": none).
  std::string sameAsMaster{};
  // The slave's rows of this condition do not ("": none).
  std::string differsFromMaster{};
  // Every master row of this condition is among the slave's ("": none).
  std::string heldBySlave{};
  // Some date logs different checksums on the two sides (rows in another order).
  bool checksumsDiffer = false;
};

// Replaces every occurrence of from, searching on after the inserted text so that a replacement
// containing from is not replaced again; e.g. "{slave}" becomes host/database once per occurrence.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Every row of the condition, in an order that does not depend on the server.
std::vector<std::string> sortedRows(const test::ScratchDatabase& database, const std::string& where) {
  // dumpRows orders by vn and item_no only; sorting the whole text also fixes the order of rows
  // sharing those, as on a table without keys where they can repeat.
  std::vector<std::string> rows = test::dumpRows(database, where);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// True when some date's master and slave lines carry different checksums.
bool someChecksumsDiffer(const std::vector<std::string>& lines) {
  // Only neighbouring lines count: a "Master CRC " line directly followed by a "Slave CRC " line.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("Master CRC ", 0) != 0 || lines[i + 1].rfind("Slave CRC ", 0) != 0) continue;
    // substr(7) drops "Master " and substr(6) drops "Slave ", so both compared texts start at "CRC
    // ".
    if (lines[i].substr(7) != lines[i + 1].substr(6)) return true;
  }
  return false;
}

// All defaults: InnoDB, both keys, a decimal sum_price, rows stored in order.
const test::TableShape kInnoDB{};
const test::TableShape kMyISAM{.engine = "MyISAM"};
// No primary or unique key and a FLOAT sum_price, so a slave row can only be found by all its
// columns, the FLOAT among them.
const test::TableShape kFloatWithoutKey{.keys = false, .sumPrice = "float"};

// G-000020 is row n = 20: n div 4 = 5 gives vn V00000005 and vstdate 2024-01-06, and 20 mod 4 + 1
// gives item_no 1, the key that the change-while-waiting case deletes.
const std::string kStaleRow = "update opitemrece set icode = 'STALE' where tvr_guid = 'G-000020'";
// A row the master lacks, dated 2024-01-06 like kStaleRow, so both land on one date; its own rxno
// RXX1 stays clear of the unique key.
const std::string kExtraRow =
    "insert into opitemrece (vn, item_no, vstdate, tvr_guid, rxno, sum_price) "
    "values ('X1', 1, '2024-01-06', 'GX1', 'RXX1', 1.1)";
// Makes every DELETE on the slave's opitemrece fail with SQLSTATE 45000, so a repair that must
// remove kExtraRow stops on an error.
const std::string kKeepRows =
    "create trigger keep_rows before delete on opitemrece for each row "
    "signal sqlstate '45000' set message_text = 'rows are kept here'";
// Looked for after "{slave}" is replaced; listed in the three MyISAM cases that expect rows to be
// written.
const std::string kMyISAMLine =
    "Table opitemrece on {slave} is MyISAM, without transactions: a date is repaired statement "
    "by statement, not whole or not at all";

std::vector<Case> cases() {
  // Fields a case leaves out keep their defaults, so an unset rowsWritten is not checked and an
  // empty condition skips its row comparison.
  std::vector<Case> all = {
      {.name = "float column without a key: a stale and an extra row",
       .masterShape = kFloatWithoutKey,
       .slaveShape = kFloatWithoutKey,
       .onMaster = {"update opitemrece set sum_price = 3.3 where tvr_guid = 'G-000020'"},
       .onSlave = {"update opitemrece set sum_price = 1.1, qty = 0 where tvr_guid = 'G-000020'",
                   kExtraRow},
       .absent = {"Rows not written "},
       .rowsWritten = 1,
       .sameAsMaster = "1"},
      // One tvr_guid on two slave rows: the row is found by all its columns,
      // the FLOAT among them.
      {.name = "float column without a key, a tvr_guid on two slave rows",
       .masterShape = kFloatWithoutKey,
       .slaveShape = kFloatWithoutKey,
       .onMaster = {"update opitemrece set sum_price = 3.3 where tvr_guid = 'G-000020'"},
       .onSlave = {"update opitemrece set sum_price = 1.1, qty = 0 where tvr_guid = 'G-000020'",
                   "insert into opitemrece (vn, item_no, vstdate, tvr_guid, icode, rxno, sum_price) "
                   "values ('X1', 1, '2024-01-06', 'G-000020', 'DUP', 'RXX1', 1.1)"},
       .absent = {"Rows not written "},
       .rowsWritten = 1,
       .sameAsMaster = "tvr_guid <> 'G-000020'",
       .heldBySlave = "tvr_guid = 'G-000020'"},
      // Letter case aside the two slave rows are the same: by all its
      // columns the stale one would find the other first.
      {.name = "without a key, two rows told apart only by letter case",
       .masterShape = {.keys = false},
       .slaveShape = {.keys = false},
       .onMaster = {"insert into opitemrece select vn, item_no, vstdate, 'g-000020', 'stale', qty, "
                    "drugusage, sp_use, sum_price, finance_number, doctor, income, unitprice, "
                    "item_note, rxdate, rxno from opitemrece where tvr_guid = 'G-000020'"},
       .onSlave = {"create table kept as select * from opitemrece where tvr_guid = 'G-000020'",
                   "delete from opitemrece where tvr_guid = 'G-000020'",
                   "insert into opitemrece select vn, item_no, vstdate, 'g-000020', 'stale', qty, "
                   "drugusage, sp_use, sum_price, finance_number, doctor, income, unitprice, "
                   "item_note, rxdate, rxno from kept",
                   "insert into opitemrece select vn, item_no, vstdate, 'G-000020', 'STALE', qty, "
                   "drugusage, sp_use, sum_price, finance_number, doctor, income, unitprice, "
                   "item_note, rxdate, rxno from kept",
                   "drop table kept"},
       .repairMismatch = true,
       .absent = {"Rows not written "},
       .rowsWritten = 1,
       .sameAsMaster = "1"},
      {.name = "a row changed between the repair's read and its write",
       .masterShape = kInnoDB,
       .slaveShape = kInnoDB,
       .onSlave = {kStaleRow},
       .repairMismatch = true,
       .changeWhileUpdateWaits = "delete from opitemrece where vn = 'V00000005' and item_no = 1",
       .lines = {"Rows not written 1 on {slave} date 2024-01-06 first error Record not found or "
                 "changed by another user (tvr_guid 'G-000020')"},
       .datesLeftDifferent = 1,
       .rowsWritten = 0,
       .sameAsMaster = "tvr_guid <> 'G-000020'",
       .differsFromMaster = "tvr_guid = 'G-000020'"},
      {.name = "MyISAM: a refused deletion leaves the date half-written, and says so",
       .masterShape = kMyISAM,
       .slaveShape = kMyISAM,
       .onSlave = {kStaleRow, kExtraRow, kKeepRows},
       .lines = {kMyISAMLine,
                 "Date 2024-01-06 left half-written on {slave}: 1 row written and 0 deleted "
                 "before the error",
                 "{host} error \r\n#45000rows are kept here"},
       .datesLeftDifferent = 1,
       .stoppedOnError = true,
       .sameAsMaster = "tvr_guid = 'G-000020'",
       .differsFromMaster = "vstdate = '2024-01-06'"},
      {.name = "InnoDB: a refused deletion leaves the date as it was",
       .masterShape = kInnoDB,
       .slaveShape = kInnoDB,
       .onSlave = {kStaleRow, kExtraRow, kKeepRows},
       .lines = {"{host} error \r\n#45000rows are kept here"},
       .absent = {"Table opitemrece on ", "Date "},
       .stoppedOnError = true,
       .differsFromMaster = "tvr_guid = 'G-000020'"},
      // The refused row sits in the middle of the date's missing rows, which
      // a transactional table would get in one folded INSERT.
      {.name = "MyISAM without a key: rows beside a refused one are stored once",
       .masterShape = {.engine = "MyISAM", .keys = false},
       .slaveShape = {.engine = "MyISAM", .keys = false},
       .onSlave = {"delete from opitemrece where vstdate = '2024-01-10'",
                   "create trigger refuse_row before insert on opitemrece for each row "
                   "if new.tvr_guid = 'G-001476' then "
                   "signal sqlstate '45000' set message_text = 'refused here'; end if"},
       .lines = {kMyISAMLine,
                 "Rows not written 1 on {slave} date 2024-01-10 first error #45000refused here"},
       .datesLeftDifferent = 1,
       .rowsWritten = 83,
       .sameAsMaster = "tvr_guid <> 'G-001476'"},
      {.name = "MyISAM with a key: rows beside a refused one are stored and the refusal counted once",
       .masterShape = kMyISAM,
       .slaveShape = kMyISAM,
       .onSlave = {"delete from opitemrece where vstdate = '2024-01-10'",
                   "update opitemrece set rxno = 'RX1476' where tvr_guid = 'G-000400'"},
       .lines = {kMyISAMLine},
       .absent = {"Rows not written 2", "Rows not written 3"},
       .datesLeftDifferent = 1,
       .rowsWritten = 83,
       .sameAsMaster = "vstdate = '2024-01-10' and tvr_guid <> 'G-001476'"},
  };
  // The same rows in another order are equal, on every table where nothing
  // but the order of storing orders them.
  const std::pair<const char*, test::TableShape> orderedByStoring[] = {
      {"rows in another order: MyISAM with a key", kMyISAM},
      {"rows in another order: MyISAM without a key", {.engine = "MyISAM", .keys = false}},
      {"rows in another order: InnoDB without a primary key", {.keys = false}},
  };
  // Each shape is made in storing order on the master and reversed on the slave, with no
  // statements run: the rows are equal and only their order differs. The checksums must differ,
  // yet no date may be logged as differing and nothing may be written.
  for (const auto& [name, shape] : orderedByStoring) {
    test::TableShape reversed = shape;
    reversed.reversed = true;
    all.push_back({.name = name,
                   .masterShape = shape,
                   .slaveShape = reversed,
                   .absent = {"Checksums differ", "Rows not written "},
                   .rowsWritten = 0,
                   .sameAsMaster = "1",
                   .checksumsDiffer = true});
  }
  // Even with repair asked for, rows that are only reordered on InnoDB without a primary key must
  // not be rewritten.
  all.push_back({.name = "rows in another order on InnoDB without a primary key, repair asked for",
                 .masterShape = {.keys = false},
                 .slaveShape = {.keys = false, .reversed = true},
                 .repairMismatch = true,
                 .absent = {"Checksums differ", "Rows not written "},
                 .rowsWritten = 0,
                 .sameAsMaster = "1",
                 .checksumsDiffer = true});
  // Only G-000020 (qty 0) differs, on 2024-01-06, so exactly that one date is logged and left.
  all.push_back({.name = "rows in another order and one changed: only that date differs",
                 .masterShape = {.engine = "MyISAM", .keys = false},
                 .slaveShape = {.engine = "MyISAM", .keys = false, .reversed = true},
                 .onSlave = {"update opitemrece set qty = 0 where tvr_guid = 'G-000020'"},
                 .lines = {"Checksums differ, counts equal: date 2024-01-06 left as it is"},
                 .datesLeftDifferent = 1,
                 .rowsWritten = 0,
                 .sameAsMaster = "tvr_guid <> 'G-000020'",
                 .differsFromMaster = "tvr_guid = 'G-000020'",
                 .checksumsDiffer = true});
  // The same slave as the case before, now repaired: one row written and the whole slave equal to
  // the master.
  all.push_back({.name = "rows in another order and one changed, repaired on request",
                 .masterShape = {.engine = "MyISAM", .keys = false},
                 .slaveShape = {.engine = "MyISAM", .keys = false, .reversed = true},
                 .onSlave = {"update opitemrece set qty = 0 where tvr_guid = 'G-000020'"},
                 .repairMismatch = true,
                 .absent = {"Checksums differ", "Rows not written "},
                 .rowsWritten = 1,
                 .sameAsMaster = "1",
                 .checksumsDiffer = true});
  return all;
}

}  // namespace

// All cases run inside this one test, each under its SCOPED_TRACE.
TEST(RepairCases, WhatARepairSaysItDidItDidAndEqualRowsAreEqual) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, one master and one slave database for each case.
    test::ScratchDatabase master(test::masterServer(), "rc_m");
    test::ScratchDatabase slave(test::slaveServers().at(0), "rc_s");
    test::createOpitemrece(master, test::kFixtureRows, c.masterShape);
    test::createOpitemrece(slave, test::kFixtureRows, c.slaveShape);
    // The case statements run after both tables are filled, so they change fixture rows.
    for (const std::string& sql : c.onMaster) master.exec(sql);
    for (const std::string& sql : c.onSlave) slave.exec(sql);

    test::SyncRunOptions options;
    options.repairMismatch = c.repairMismatch;
    // A second slave session, used only when changeWhileUpdateWaits is set.
    db::Connection holder;
    bool committed = false;
    // Limits the session check in whileRunning to about once every 20 milliseconds.
    QElapsedTimer sinceLook;
    sinceLook.start();
    if (!c.changeWhileUpdateWaits.empty()) {
      slave.configure(holder);
      // The change stays inside an open transaction, so on InnoDB its row lock makes the
      // synchroniser's UPDATE of that row wait.
      holder.executeDirect("begin");
      holder.executeDirect(c.changeWhileUpdateWaits);
      // Called from runSynchronizer's wait loop on this thread. It commits once, as soon as a
      // session runs an UPDATE of opitemrece, so the row vanishes between the repair's read and
      // its write.
      options.whileRunning = [&] {
        if (committed || sinceLook.elapsed() < 20) return;
        sinceLook.restart();
        // While no such session runs yet, a later call looks again.
        if (slave.sessionsRunning("UPDATE `opitemrece`") == 0) return;
        holder.executeDirect("commit");
        committed = true;
      };
    }
    // nullptr lets runSynchronizer make its own hand-off.
    const test::SyncRun r = test::runSynchronizer(
        test::masterSettings(master), test::rosterRow(slave.server().host, slave.name()), nullptr,
        options);
    if (!c.changeWhileUpdateWaits.empty()) {
      // Without this the case could pass without the change ever falling between the read and the
      // write.
      EXPECT_TRUE(committed) << "the UPDATE never waited";
    }

    // The whole log, appended to each failure message.
    std::string all;
    for (const std::string& line : r.lines) all += line + "\n";
    for (const std::string& line : c.lines) {
      // E.g. with host h and database rc_s, "{slave}" becomes "h/rc_s" and "{host}" becomes "h".
      const std::string expected = replaced(
          replaced(line, "{slave}", slave.server().host + "/" + slave.name()), "{host}",
          slave.server().host);
      // A prefix match, so an expected text may be the start of a longer line; exactly one line
      // must match it.
      EXPECT_EQ(test::countStartingWith(r.lines, expected), 1u) << expected << "\nin\n" << all;
    }
    for (const std::string& prefix : c.absent)
      EXPECT_EQ(test::countStartingWith(r.lines, prefix), 0u) << prefix << "\nin\n" << all;
    // No case lets an error escape the thread body; an error that ends the comparison shows in
    // stoppedOnError instead.
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.stoppedOnError, c.stoppedOnError) << all;
    EXPECT_EQ(r.datesLeftDifferent, c.datesLeftDifferent) << all;
    // Every case must have all its dates compared.
    EXPECT_EQ(r.datesNotCompared, 0);
    if (c.rowsWritten >= 0) {
      EXPECT_EQ(r.rowsWritten, c.rowsWritten);
    }
    if (!c.sameAsMaster.empty()) {
      EXPECT_EQ(sortedRows(slave, c.sameAsMaster), sortedRows(master, c.sameAsMaster));
    }
    if (!c.differsFromMaster.empty()) {
      // The rows must end unlike the master's, showing that the repair left them as they were.
      EXPECT_NE(sortedRows(slave, c.differsFromMaster), sortedRows(master, c.differsFromMaster));
    }
    if (!c.heldBySlave.empty()) {
      // Containment only: the slave may keep extra rows under the condition, such as the DUP row
      // sharing tvr_guid G-000020.
      const std::vector<std::string> held = sortedRows(slave, c.heldBySlave);
      for (const std::string& row : sortedRows(master, c.heldBySlave))
        EXPECT_NE(std::find(held.begin(), held.end(), row), held.end()) << row;
    }
    // Otherwise these cases would test nothing.
    if (c.checksumsDiffer) {
      EXPECT_TRUE(someChecksumsDiffer(r.lines)) << all;
    }
  }
}
