#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "HandOff.h"
#include "LogSink.h"
#include "OpitemreceSync.h"
#include "TestServers.h"

namespace tevra::test {

// An opitemrece of a few thousand rows over 36 dates (2024-01-01 to
// 2024-02-05), the same on every server it is made on. Its primary key is
// (vn, item_no), so writes go by that key and not by tvr_guid; rxno is a
// second unique key; item_note holds Thai TIS-620 bytes, rxdate is sometimes
// NULL, and some checksum columns are NULL. Row n has tvr_guid "G-" + n
// (six digits), vn "V" + n div 4 (eight digits), item_no n mod 4 + 1, rxno
// "RX" + n, and vstdate 2024-01-01 + (n div 4) mod 36 days.
inline constexpr int kFixtureRows = 3000;
inline constexpr int kFixtureDates = 36;
// Other forms of the same table and rows.
struct TableShape {
  std::string engine = "InnoDB";
  // Without: no primary key and no unique key (vstdate and tvr_guid keep
  // their plain indexes).
  bool keys = true;
  std::string sumPrice = "decimal(12,2)";  // the column type of sum_price
  // The rows stored from the last to the first, so that a server visits
  // them in another order where nothing else orders them.
  bool reversed = false;
};
void createOpitemrece(ScratchDatabase& database, int rows = kFixtureRows,
                      const TableShape& shape = {});

// Every row of the table (or of those matching `where`) as text, all columns,
// ordered by the primary key; the Thai text as hex so its bytes compare.
std::vector<std::string> dumpRows(const ScratchDatabase& database, const std::string& where = "1");

// The master login of a scratch database with the test account.
db::Login masterSettings(const ScratchDatabase& database, int port = 0);

// A slave login with the test account.
db::Login rosterRow(const std::string& host, const std::string& database);

// The message log of a small test host: the lines, kept in order.
class LineLog : public status::TLogSink {
 public:
  void append(std::string line) override { lines_.push_back(std::move(line)); }
  int lineCount() const override { return static_cast<int>(lines_.size()); }
  void clear() override { lines_.clear(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// One synchroniser run from start to end, on a small test host: the thread
// runs while this (application) thread serves its log hand-offs.
struct SyncRun {
  std::vector<std::string> lines;  // the log, time stamps checked and removed
  bool failed = false;             // an error escaped the thread body
  bool stoppedOnError = false;     // an error ended the comparison
  int datesLeftDifferent = 0;
  int datesNotCompared = 0;
  std::int64_t rowsWritten = 0;
  std::int64_t rowsNotWritten = 0;
};
struct SyncRunOptions {
  bool repairMismatch = false;
  // Called again and again on this thread while the synchroniser runs.
  std::function<void()> whileRunning;
};
SyncRun runSynchronizer(const db::Login& master, const db::Login& slave,
                        std::shared_ptr<status::THandOff> handOff = nullptr,
                        const SyncRunOptions& options = {});

// Processes events until the condition holds or about two minutes passed.
bool waitProcessingEvents(const std::function<bool()>& done);

// The log lines with the time stamp checked (a failed expectation otherwise)
// and removed.
std::vector<std::string> withoutStamps(const std::vector<std::string>& lines);

// How many of the lines start with the prefix.
std::size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace tevra::test
