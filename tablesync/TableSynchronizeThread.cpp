#include "TableSynchronizeThread.h"

#include <QTime>

#include <algorithm>
#include <exception>

#include "BucketCompare.h"
#include "ChunkChecksum.h"
#include "DateRepair.h"
#include "DbError.h"
#include "QueryHelpers.h"
#include "SyncStatements.h"

namespace tevra::tablesync {
namespace {

// "1 row", "2 rows".
std::string rowsText(std::int64_t rows) {
  return std::to_string(rows) + (rows == 1 ? " row" : " rows");
}

// A server error's message starts with a line break; inside a line of our
// own it reads better without it.
std::string withoutLeadingBreaks(const std::string& text) {
  const auto start = text.find_first_not_of("\r\n");
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

TTableSynchronizeThread::TTableSynchronizeThread(const db::Login& master,
                                                 const db::Login& slave,
                                                 status::TLogSink* logMemo,
                                                 std::shared_ptr<status::THandOff> handOff)
    : db::ThreadConnections(master, slave, {}),
      MasterServer(masterLogin().server),
      MasterDatabase(masterLogin().database),
      SlaveServer(slaveLogin().server),
      SlaveDatabase(slaveLogin().database),
      LogMemo(logMemo),
      HandOff(std::move(handOff)),
      Progress(std::make_shared<TSyncProgress>()) {}

TTableSynchronizeThread::~TTableSynchronizeThread() = default;

std::string TTableSynchronizeThread::route() const {
  return MasterServer + "/" + MasterDatabase + " --> " + SlaveServer + "/" + SlaveDatabase;
}

void TTableSynchronizeThread::WriteLogLine(const std::string& text) {
  LogLine = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")).toStdString() + " " + text;
  // A closed hand-off (program end) makes this a no-op.
  if (HandOff) HandOff->run([this] { AppendLogLine(); });
}

void TTableSynchronizeThread::AppendLogLine() {
  // Synchroniser lines are never trimmed, however long the log grows.
  if (LogMemo) LogMemo->append(LogLine);
}

void TTableSynchronizeThread::ChecksumFailure(const std::string& line) {
  ChecksumFailed = true;
  WriteLogLine(line);
}

void TTableSynchronizeThread::MasterChecksum(const std::string& table, const std::string& condition,
                                             std::int32_t& count, std::string& checksum) {
  ChunkChecksum(*MasterQuery, kMasterSide, table, condition, count, checksum,
                [this](const std::string& line) { ChecksumFailure(line); });
}

void TTableSynchronizeThread::SlaveChecksum(const std::string& table, const std::string& condition,
                                            std::int32_t& count, std::string& checksum) {
  ChunkChecksum(*SlaveQuery, kSlaveSide, table, condition, count, checksum,
                [this](const std::string& line) { ChecksumFailure(line); });
}

void TTableSynchronizeThread::run() {
  Progress->startedAt = SteadyMsecs();
  if (!RunWithConnections("Table synchronizer " + route(), [this] { Execute(); }))
    Progress->failed = true;
  Progress->endedAt = SteadyMsecs();
  Progress->ended = true;
}

void TTableSynchronizeThread::Execute() {
  std::vector<std::string> masterDates;
  std::vector<std::string> slaveDates;

  WriteLogLine("Table synchronize started for " + route());

  // The closing line is written however the run ends.
  struct ClosingLine {
    TTableSynchronizeThread* self;
    ~ClosingLine() { self->WriteClosingLine(); }
  } closingLine{this};

  if (SlaveIsMaster()) {
    WriteLogLine("Error Master = Slave");
  } else {
    // Not caught here: a failure to read the date lists ends the run
    // after the closing line.
    readDateList(*MasterQuery, masterDates);
    readDateList(*SlaveQuery, slaveDates);
    std::sort(slaveDates.begin(), slaveDates.end());
    std::sort(masterDates.begin(), masterDates.end());
    Progress->datesTotal = static_cast<int>(masterDates.size());
    try {
      compareDates(masterDates, slaveDates);
    } catch (const std::exception& e) {
      Progress->stoppedOnError = true;
      WriteLogLine(SlaveServer + " error " + e.what());
    }
  }
}

void TTableSynchronizeThread::readDateList(db::Query& query, std::vector<std::string>& list) {
  query.close();
  query.setSql(statements::SelectDistinctVstdate());
  query.open();
  // A NULL date reads as the zero date-time; its text matches no row later.
  for (const db::Field& vstdate = query.fieldByName("vstdate"); !query.eof(); query.next())
    list.push_back(statements::DateText(vstdate.asDateTime()));
  query.close();
}

void TTableSynchronizeThread::compareDates(const std::vector<std::string>& masterDates,
                                           const std::vector<std::string>& slaveDates) {
  lookAtSlaveEngine();

  // Dates the master lacks go first, before any date is compared.
  for (const std::string& date : slaveDates) {
    if (std::find(masterDates.begin(), masterDates.end(), date) != masterDates.end()) continue;
    deleteSurplusDate(date);
  }

  // Kept across dates: a failed checksum leaves the previous date's values.
  std::int32_t masterCount = 0;
  std::int32_t slaveCount = 0;
  std::string masterChecksum;
  std::string slaveChecksum;
  for (auto it = masterDates.rbegin(); it != masterDates.rend(); ++it) {
    const std::string& date = *it;
    WriteLogLine("Start sync date " + date);
    const std::string table = kSyncTable;
    const std::string condition = statements::DateCondition(*MasterConnection, date);
    ChecksumFailed = false;
    MasterChecksum(table, condition, masterCount, masterChecksum);
    WriteLogLine("Master CRC " + table + " = " + masterChecksum +
                 " Row count = " + std::to_string(masterCount));
    SlaveChecksum(table, condition, slaveCount, slaveChecksum);
    WriteLogLine("Slave CRC " + table + " = " + slaveChecksum +
                 " Row count = " + std::to_string(slaveCount));
    // A failed checksum left the previous date's values, which say nothing
    // about this date: whatever follows, it was not compared.
    if (ChecksumFailed) ++Progress->datesNotCompared;
    // The counts decide.
    if (masterCount != slaveCount) {
      repair(table, date, {});
    } else if (!ChecksumFailed && masterChecksum != slaveChecksum) {
      // The chain follows the order in which each server visits the rows;
      // the bucket sums do not. Only buckets that differ hold rows that do.
      const std::int64_t buckets = BucketCount(masterCount);
      std::vector<std::int64_t> differing =
          DifferingBuckets(*MasterQuery, *SlaveQuery, table, date, buckets);
      if (differing.empty()) {
        // The same rows in another order.
      } else if (RepairMismatch) {
        TRepairOptions options;
        options.onlyBuckets = std::move(differing);
        options.buckets = buckets;
        repair(table, date, std::move(options));
      } else {
        WriteLogLine("Checksums differ, counts equal: date " + date + " left as it is");
        ++Progress->datesLeftDifferent;
      }
    }
    ++Progress->datesDone;
  }
}

void TTableSynchronizeThread::lookAtSlaveEngine() {
  SlaveQuery->close();
  SlaveQuery->setSql(statements::SelectTableEngine(*SlaveConnection, kSyncTable));
  SlaveQuery->open();
  const std::string engine = SlaveQuery->eof() ? "" : SlaveQuery->fieldByName("engine").asString();
  SlaveTransactional = !SlaveQuery->eof() && SlaveQuery->fieldByName("transactions").asString() == "YES";
  SlaveQuery->close();
  if (!SlaveTransactional)
    WriteLogLine(std::string("Table ") + kSyncTable + " on " + SlaveServer + "/" + SlaveDatabase +
                 " is " + (engine.empty() ? "of an unknown engine" : engine) +
                 ", without transactions: a date is repaired statement by statement, not whole "
                 "or not at all");
  if (DryRunOut)
    SlaveCharset = db::readText(*SlaveQuery, "select @@character_set_client as c", "c");
}

void TTableSynchronizeThread::deleteSurplusDate(const std::string& date) {
  const std::string sql = statements::DeleteDate(*SlaveConnection, date);
  if (DryRunOut) {
    WriteStatements("date " + date + ", which the master does not have", {sql});
    ++Progress->datesLeftDifferent;
    return;
  }
  WriteLogLine("Delete data from date " + date);
  SlaveConnection->executeDirect(sql);
}

void TTableSynchronizeThread::repair(const std::string& table, const std::string& date,
                                     TRepairOptions options) {
  std::vector<std::string> dryRun;
  if (DryRunOut) options.dryRun = &dryRun;
  options.transactional = SlaveTransactional;
  TDateRepairResult result;
  try {
    RepairDate(*MasterQuery, *SlaveQuery, table, date, options, result);
  } catch (const std::exception&) {
    // Without transactions the writes before the error stay.
    if (!SlaveTransactional && !DryRunOut && result.written + result.deleted > 0) {
      Progress->rowsWritten += result.written;
      Progress->rowsDeleted += result.deleted;
      WriteLogLine("Date " + date + " left half-written on " + SlaveServer + "/" + SlaveDatabase +
                   ": " + rowsText(result.written) + " written and " +
                   std::to_string(result.deleted) + " deleted before the error");
      ++Progress->datesLeftDifferent;
    }
    throw;
  }
  if (DryRunOut) {
    if (dryRun.empty()) return;
    WriteStatements("date " + date + ", " + rowsText(result.written) + " to update or insert, " +
                        std::to_string(result.deleted) + " to delete",
                    dryRun);
    ++Progress->datesLeftDifferent;
    return;
  }
  Progress->rowsWritten += result.written;
  Progress->rowsDeleted += result.deleted;
  Progress->rowsNotWritten += result.notWritten;
  // Writes the slave refused would otherwise vanish without a trace, and a
  // date that can never converge would look repaired.
  if (result.notWritten > 0) {
    WriteLogLine("Rows not written " + std::to_string(result.notWritten) + " on " + SlaveServer +
                 "/" + SlaveDatabase + " date " + date + " first error " +
                 withoutLeadingBreaks(result.firstError));
    ++Progress->datesLeftDifferent;
  }
}

void TTableSynchronizeThread::WriteStatements(const std::string& heading,
                                              const std::vector<std::string>& statements) {
  std::string block = "-- Dry run, " + std::string(kSyncTable) + " on " + SlaveServer + "/" +
                      SlaveDatabase + ": " + heading + "\n";
  block += "USE " + db::quoteIdentifier(SlaveDatabase) + ";\n";
  if (!SlaveCharset.empty()) block += "SET NAMES " + SlaveCharset + ";\n";
  for (const std::string& sql : statements) block += sql + ";\n";
  // A closed hand-off (program end) makes this a no-op.
  if (HandOff) HandOff->run([this, &block] { DryRunOut(block); });
}

void TTableSynchronizeThread::WriteClosingLine() noexcept {
  try {
    WriteLogLine("Table sync Terminated " + route());
  } catch (const std::exception&) {
    // A log that cannot take the line changes nothing at the end of the run.
  }
}

}  // namespace tevra::tablesync
