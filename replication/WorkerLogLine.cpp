#include "WorkerLogLine.h"

#include <cstdio>
#include <cstdlib>

namespace tevra::replication {

std::string FormatWorkerLogLine(const db::DateTime& time, bool buddhistEra,
                                std::string_view slaveServer, std::string_view slaveDatabase,
                                std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d", time.day, time.month,
                buddhistEra ? time.year + 543 : time.year, time.hour, time.minute, time.second);
  std::string line(stamp);
  line.reserve(line.size() + slaveServer.size() + slaveDatabase.size() + message.size() + 4);
  line += ' ';
  line += slaveServer;
  line += '/';
  line += slaveDatabase;
  line += "  ";
  // Line feeds first, then carriage returns: nothing takes their place.
  for (const char c : message)
    if (c != '\n' && c != '\r') line += c;
  return line;
}

void AppendWorkerLine(status::TLogSink& log, std::string line) {
  if (static_cast<std::size_t>(log.lineCount()) > kMessageLogLimit) log.clear();
  log.append(std::move(line));
}

std::string CapStatementText(std::string_view sql) {
  if (sql.size() <= kLoggedStatementSize) return std::string(sql);
  return std::string(sql.substr(0, kLoggedStatementSize)) + " ... (" +
         std::to_string(sql.size()) + " bytes)";
}

bool UsesBuddhistEra(const char* lcAll, const char* lcTime, const char* lang) {
  for (const char* value : {lcAll, lcTime, lang})
    if (value && *value) return std::string_view(value).starts_with("th_TH");
  return false;
}

bool UsesBuddhistEra() {
  return UsesBuddhistEra(std::getenv("LC_ALL"), std::getenv("LC_TIME"), std::getenv("LANG"));
}

}  // namespace tevra::replication
