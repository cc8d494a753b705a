/*
 * Checks the pure text helpers behind worker log lines. A line is day/month/year and time, then
 * host/database, two spaces and the message; the year moves to the Buddhist era when the locale
 * asks for it. Statement text is capped at 1000 bytes, with the full length appended.
 */
#include <gtest/gtest.h>

#include "WorkerLogLine.h"

using tevra::db::DateTime;
using tevra::replication::CapStatementText;
using tevra::replication::FormatWorkerLogLine;
using tevra::replication::UsesBuddhistEra;

// The CR and LF characters are dropped, not replaced. An empty message still leaves the two
// separating spaces.
TEST(WorkerLogLine, StampsTheLineAndJoinsTheMessageLines) {
  const DateTime t{2025, 3, 5, 14, 7, 9, 0};
  const struct {
    bool buddhistEra;
    const char* message;
    const char* expected;
  } cases[] = {
      {true, "boom", "05/03/2568 14:07:09 10.0.0.3/hosxp  boom"},
      {false, "boom", "05/03/2025 14:07:09 10.0.0.3/hosxp  boom"},
      // A server error begins with CR LF; its lines are joined with nothing between.
      {false, "\r\n#42000You have an error\nnear 'x'\r",
       "05/03/2025 14:07:09 10.0.0.3/hosxp  #42000You have an errornear 'x'"},
      {false, "", "05/03/2025 14:07:09 10.0.0.3/hosxp  "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatWorkerLogLine(t, c.buddhistEra, "10.0.0.3", "hosxp", c.message), c.expected)
        << c.message;
}

// Year 999 is padded to 0999. With the Buddhist era 2024 becomes 2567, the same 543 offset as 2025
// to 2568.
TEST(WorkerLogLine, PadsEveryFieldToTwoDigitsAndTheYearToFour) {
  EXPECT_EQ(FormatWorkerLogLine(DateTime{999, 1, 2, 3, 4, 5, 0}, false, "h", "d", "m"),
            "02/01/0999 03:04:05 h/d  m");
  EXPECT_EQ(FormatWorkerLogLine(DateTime{2024, 12, 31, 23, 59, 59, 0}, true, "h", "d", "m"),
            "31/12/2567 23:59:59 h/d  m");
}

// LC_ALL is checked first, then LC_TIME, then LANG, and the first non-empty one decides. Only a
// th_TH prefix turns the era on: "th" and "en_TH" do not.
TEST(WorkerLogLine, BuddhistEraFollowsTheFirstLocaleVariableThatIsSet) {
  const struct {
    const char* lcAll;
    const char* lcTime;
    const char* lang;
    bool expected;
  } cases[] = {
      {nullptr, nullptr, "th_TH.UTF-8", true},
      {nullptr, "th_TH", "en_US.UTF-8", true},
      {"th_TH.TIS-620", "en_US", "en_US", true},
      {"C", nullptr, "th_TH.UTF-8", false},        // LC_ALL decides over LANG
      {"", "", "th_TH.UTF-8", true},               // empty counts as not set
      {nullptr, "en_GB.UTF-8", "th_TH.UTF-8", false},
      {nullptr, nullptr, "th", false},
      {nullptr, nullptr, "en_TH", false},
      {nullptr, nullptr, nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UsesBuddhistEra(c.lcAll, c.lcTime, c.lang), c.expected)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcTime ? c.lcTime : "-") << " "
        << (c.lang ? c.lang : "-");
}

// The last size is 1000 + 4 * 1024 * 1024 = 4195304 bytes. Exactly 1000 bytes passes unchanged,
// while 1001 gets the suffix.
TEST(WorkerLogLine, StatementTextIsCappedAtAThousandCharactersWithItsLength) {
  const std::string thousand(1000, 's');
  const struct {
    std::string sql;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"insert into t values (1)", "insert into t values (1)"},
      {thousand, thousand},
      {thousand + "x", thousand + " ... (1001 bytes)"},
      {thousand + std::string(4 * 1024 * 1024, 'x'), thousand + " ... (4195304 bytes)"},
      // Thai text is one byte a character in the code page; the cap counts bytes.
      {std::string(1500, '\xE4'), std::string(1000, '\xE4') + " ... (1500 bytes)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CapStatementText(c.sql), c.expected) << c.sql.substr(0, 40);
}
