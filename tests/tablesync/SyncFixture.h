#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HandOff.h"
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
void createOpitemrece(ScratchDatabase& database, int rows = kFixtureRows);

// Every row of the table (or of those matching `where`) as text, all columns,
// ordered by the primary key; the Thai text as hex so its bytes compare.
std::vector<std::string> dumpRows(const ScratchDatabase& database, const std::string& where = "1");

// The master settings of a scratch database with the test account.
tablesync::TMasterSettings masterSettings(const ScratchDatabase& database, int port = 0);

// A roster row for a slave database with the test account.
replication::TRosterRow rosterRow(const std::string& host, const std::string& database);

// One synchroniser run from start to end, on a small test host: the thread
// runs while this (application) thread serves its log hand-offs.
struct SyncRun {
  std::vector<std::string> lines;  // the log, time stamps checked and removed
  bool failed = false;             // an error escaped the thread body
  bool stoppedOnError = false;     // an error ended the comparison
  int datesLeftDifferent = 0;
};
struct SyncRunOptions {
  bool repairMismatch = false;
  // Called again and again on this thread while the synchroniser runs.
  std::function<void()> whileRunning;
};
SyncRun runSynchronizer(const tablesync::TMasterSettings& master,
                        const replication::TRosterRow& slave,
                        std::shared_ptr<replication::THandOff> handOff = nullptr,
                        const SyncRunOptions& options = {});

// Processes events until the condition holds or about two minutes passed.
bool waitProcessingEvents(const std::function<bool()>& done);

// The log lines with the time stamp checked (a failed expectation otherwise)
// and removed.
std::vector<std::string> withoutStamps(const std::vector<std::string>& lines);

}  // namespace tevra::test
