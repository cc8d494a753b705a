/*
 * Builds the test tables and runs the synchroniser for the table-sync tests. createOpitemrece
 * makes opitemrece in a given shape and fills it from a MariaDB sequence table, and dumpRows reads
 * rows back as text. runSynchronizer starts a TTableSynchronizeThread with a LineLog and waits for
 * it while processing this thread's events, so the thread's log hand-offs are served. The log
 * lines are then checked for a time stamp, stripped of it and returned with the thread's progress
 * counters.
 */
#include "SyncFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>

#include "Query.h"
#include "TableSynchronizeThread.h"

namespace tevra::test {

// Either both the primary key (vn, item_no) and the unique rxno key are made, or neither; the two
// plain indexes always are.
void createOpitemrece(ScratchDatabase& database, int rows, const TableShape& shape) {
  database.exec(
      "CREATE TABLE opitemrece ("
      "  vn varchar(13) NOT NULL,"
      "  item_no int NOT NULL,"
      "  vstdate date DEFAULT NULL,"
      "  tvr_guid varchar(38) DEFAULT NULL,"
      "  icode varchar(7) DEFAULT NULL,"
      "  qty int DEFAULT NULL,"
      "  drugusage varchar(7) DEFAULT NULL,"
      "  sp_use varchar(7) DEFAULT NULL,"
      "  sum_price " + shape.sumPrice + " DEFAULT NULL,"
      "  finance_number varchar(30) DEFAULT NULL,"
      "  doctor varchar(7) DEFAULT NULL,"
      "  income char(2) DEFAULT NULL,"
      "  unitprice decimal(12,2) DEFAULT NULL,"
      "  item_note varchar(100) DEFAULT NULL,"
      "  rxdate date DEFAULT NULL,"
      "  rxno varchar(20) DEFAULT NULL," +
      std::string(shape.keys ? "  PRIMARY KEY (vn, item_no),  UNIQUE KEY ix_rxno (rxno)," : "") +
      "  KEY ix_vstdate (vstdate),"
      "  KEY ix_tvr_guid (tvr_guid)"
      ") ENGINE=" + shape.engine + " DEFAULT CHARSET=tis620");
  // A count of zero or less leaves the table empty. Otherwise row n of seq_1_to_rows is built from
  // n alone, so two tables made with the same count hold the same rows; reversed only inserts them
  // from the highest n down.
  if (rows <= 0) return;
  // "ยาประจำตัว" in TIS-620.
  database.exec(
      "INSERT INTO opitemrece SELECT"
      "  concat('V', lpad(seq div 4, 8, '0')), seq % 4 + 1,"
      "  date '2024-01-01' + interval ((seq div 4) % 36) day,"
      "  concat('G-', lpad(seq, 6, '0')),"
      "  concat('1', lpad(seq % 500, 6, '0')), seq % 7 + 1,"
      "  if(seq % 3 = 0, NULL, concat('U', seq % 20)),"
      "  if(seq % 2 = 0, 'Y', NULL),"
      "  (seq % 1000) * 1.25, concat('F', seq), concat('D', seq % 15), lpad(seq % 20, 2, '0'),"
      "  (seq % 300) / 4,"
      "  concat(_tis620 X'C2D2BBC3D0A8D3B5D1C7', ' ', seq),"
      "  if(seq % 5 = 0, NULL, date '2024-01-02' + interval ((seq div 4) % 36) day),"
      "  concat('RX', seq)"
      " FROM seq_1_to_" +
      std::to_string(rows) + (shape.reversed ? " ORDER BY seq DESC" : ""));
}

// Opens a connection of its own on each call. Columns are joined by "|" and NULL is written \N,
// e.g. a row starting "V00000000|2|2024-01-01|G-000001|" for n = 1.
std::vector<std::string> dumpRows(const ScratchDatabase& database, const std::string& where) {
  db::Connection connection;
  database.configure(connection);
  db::Query q(connection);
  q.setSql(
      "select vn, item_no, vstdate, tvr_guid, icode, qty, drugusage, sp_use, sum_price, "
      "finance_number, doctor, income, unitprice, hex(item_note), rxdate, rxno "
      "from opitemrece where " +
      where + " order by vn, item_no");
  q.open();
  std::vector<std::string> rows;
  for (; !q.eof(); q.next()) {
    std::string row;
    for (int i = 0; i < q.fieldCount(); ++i) {
      const db::Value& v = q.field(i).value();
      // A Value with no content is NULL and becomes \N.
      row += (i ? "|" : "") + (v ? *v : std::string("\\N"));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

db::Login masterSettings(const ScratchDatabase& database, int port) {
  return {database.server().host, database.name(), database.server().user,
          database.server().password, port};
}

// User and password come from the master server, not from the slave's server entry.
db::Login rosterRow(const std::string& host, const std::string& database) {
  return {host, database, masterServer().user, masterServer().password, 0};
}

// Each pass tests done, processes events for up to 10 ms, delivers deferred deletions and sleeps 2
// ms; it gives up once 120000 ms have elapsed.
bool waitProcessingEvents(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 120000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Deferred deletions are sent explicitly, since this processEvents call does not carry them
    // out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

std::vector<std::string> withoutStamps(const std::vector<std::string>& lines) {
  // "hh:nn:ss.zzz " with hours 00 to 23.
  const auto stamped = [](const std::string& line) {
    const std::string shape = "99:99:99.999 ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == '9' ? !digit : line[i] != shape[i]) return false;
    }
    // After the pattern, the ranges: hours below 24, and minute and second tens below 6; e.g.
    // "23:59:59.999 " passes and "24:00:00.000 " fails.
    return line.compare(0, 2, "24") < 0 && line[3] < '6' && line[6] < '6';
  };
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    EXPECT_TRUE(stamped(line)) << line;
    // The first 13 characters are cut whether or not the stamp matched; a shorter line is kept
    // whole.
    texts.push_back(line.size() >= 13 ? line.substr(13) : line);
  }
  return texts;
}

std::size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

SyncRun runSynchronizer(const db::Login& master, const db::Login& slave,
                        std::shared_ptr<status::THandOff> handOff, const SyncRunOptions& options) {
  // A null hand-off is replaced with a new one.
  if (!handOff) handOff = std::make_shared<status::THandOff>();
  LineLog log;
  tablesync::TTableSynchronizeThread thread(master, slave, &log, handOff);
  thread.setRepairMismatch(options.repairMismatch);
  thread.start(QThread::LowPriority);
  // whileRunning runs on each poll, before the finished test.
  const bool ended = waitProcessingEvents([&] {
    if (options.whileRunning) options.whileRunning();
    return thread.isFinished();
  });
  EXPECT_TRUE(ended) << "the synchroniser did not end";
  // On a timeout the hand-off is closed before the blocking wait below.
  if (!ended) handOff->close();
  thread.wait();
  // Read after wait(), once the thread has ended.
  const auto& progress = *thread.progress();
  return {withoutStamps(log.lines()), progress.failed,           progress.stoppedOnError,
          progress.datesLeftDifferent,  progress.datesNotCompared, progress.rowsWritten,
          progress.rowsNotWritten};
}

}  // namespace tevra::test
