#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "DateTime.h"
#include "LogSink.h"

namespace tevra::replication {

// A worker's message-log line: "dd/mm/eeee hh:nn:ss" + " " + slave host + "/" +
// slave database + two blanks + the message with every line feed and then every
// carriage return removed. "eeee" is the Buddhist-era year (Gregorian + 543)
// when buddhistEra is set, else the Gregorian year.
std::string FormatWorkerLogLine(const db::DateTime& time, bool buddhistEra,
                                std::string_view slaveServer, std::string_view slaveDatabase,
                                std::string_view message);

// The message log keeps at most this many lines before a worker's line: one
// more clears it first.
inline constexpr std::size_t kMessageLogLimit = 1000;
// Appends a line of a worker (or of the master watch) to the message log,
// clearing the log first when it holds more than kMessageLogLimit lines.
// User-interface thread, like the log.
void AppendWorkerLine(status::TLogSink& log, std::string line);

// A statement as a log line carries it: at most kLoggedStatementSize
// characters, and when it is longer, its first kLoggedStatementSize followed
// by " ... (N bytes)" with N its whole length. The message log keeps up to
// 1000 lines; whole multi-megabyte statements would hold gigabytes.
inline constexpr std::size_t kLoggedStatementSize = 1000;
std::string CapStatementText(std::string_view sql);

// Whether the user's locale is Thai, so that log lines carry the Buddhist-era
// year: the first of LC_ALL, LC_TIME and LANG that is set and not empty
// decides, and it is Thai when it starts with "th_TH". Null means not set.
bool UsesBuddhistEra(const char* lcAll, const char* lcTime, const char* lang);
// The same, from this process's environment.
bool UsesBuddhistEra();

}  // namespace tevra::replication
