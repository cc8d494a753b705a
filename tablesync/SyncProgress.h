#pragma once

#include <atomic>
#include <cstdint>

#include "SteadyClock.h"

namespace tevra::tablesync {

// The clock of the progress times.
using db::SteadyMsecs;

// How far one synchroniser has got, for progress reports while it runs.
//
// Written by the synchroniser's thread, read by any thread; every field is
// atomic and the object outlives the (self-freeing) thread through shared
// ownership. Times are steady-clock milliseconds; 0 means not yet.
struct TSyncProgress {
  std::atomic<int> datesTotal{0};   // the master's dates, once the date lists are read
  std::atomic<int> datesDone{0};    // dates compared (and repaired where needed)
  std::atomic<std::int64_t> rowsWritten{0};     // slave rows updated or inserted
  std::atomic<std::int64_t> rowsDeleted{0};     // slave rows deleted during repairs
  std::atomic<std::int64_t> rowsNotWritten{0};  // writes the slave refused or found no row for
  // Dates the run leaves different on the slave: rows that differ beside
  // equal counts not repaired, repaired dates with writes not done, a date
  // left half-written, and in a dry run every date a repair would write.
  std::atomic<int> datesLeftDifferent{0};
  // Dates whose checksum failed on either side: the comparison says nothing
  // about them.
  std::atomic<int> datesNotCompared{0};
  std::atomic<std::int64_t> startedAt{0};
  std::atomic<std::int64_t> endedAt{0};
  // Set when the run ended on an error that escaped the synchroniser (the
  // date lists could not be read).
  std::atomic<bool> failed{false};
  // Set when an error ended the comparison itself (the " error " line): the
  // run closed normally, but the dates after it were never compared.
  std::atomic<bool> stoppedOnError{false};
  std::atomic<bool> ended{false};
};

}  // namespace tevra::tablesync
