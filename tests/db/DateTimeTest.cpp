/*
 * Checks the date-time value type against the text forms the server sends, its default zero value
 * and its millisecond arithmetic. Each test builds values directly and needs no server.
 */
#include <gtest/gtest.h>

#include "DateTime.h"

using tevra::db::DateTime;

TEST(DateTime, ParsesTheFormsTheServerSends) {
  struct Case {
    const char* text;
    bool ok;
    DateTime expected;
  };
  // Three forms are accepted: date alone, date with seconds, and six fractional digits, where
  // .250000 becomes 250 ms. All-zero dates read as the default value. Month 13, a 'T' separator,
  // time alone and empty text are refused.
  const Case cases[] = {
      {"2025-03-05", true, {2025, 3, 5, 0, 0, 0, 0}},
      {"2025-03-05 14:07:09", true, {2025, 3, 5, 14, 7, 9, 0}},
      {"2025-03-05 14:07:09.250000", true, {2025, 3, 5, 14, 7, 9, 250}},
      {"0000-00-00 00:00:00", true, DateTime{}},
      {"0000-00-00", true, DateTime{}},
      {"2025-13-05", false, {}},
      {"2025-03-05T14:07:09", false, {}},
      {"14:07:09", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto parsed = DateTime::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*parsed, c.expected) << c.text;
    }
  }
}

TEST(DateTime, ZeroIsTheLastDayOf1899) {
  EXPECT_TRUE(DateTime{}.isZero());
  // The default value is zero, yet it renders as this date rather than as zeros.
  EXPECT_EQ(DateTime{}.toSqlText(), "1899-12-30 00:00:00");
}

TEST(DateTime, MillisecondArithmeticCrossesDaysYearsAndLeapDays) {
  const DateTime t{2024, 2, 28, 23, 59, 59, 500};
  EXPECT_EQ(t.addMsecs(500).toSqlText(), "2024-02-29 00:00:00");
  // 86,400,000 ms is one day. 28 February 2024 23:59:59.500 plus a day and 500 ms passes the leap
  // day and lands on 1 March at midnight.
  EXPECT_EQ(t.addMsecs(86'400'000 + 500).toSqlText(), "2024-03-01 00:00:00");
  EXPECT_EQ(DateTime({1970, 1, 1, 0, 0, 0, 0}).toMsecs(), 0);
  // The zero value survives a round trip through its millisecond count even though it lies before
  // the 1970 origin.
  EXPECT_EQ(DateTime::fromMsecs(DateTime{}.toMsecs()), DateTime{});
  const DateTime lock{2025, 1, 1, 0, 0, 0, 0};
  EXPECT_LT(lock.addMsecs(299'000), lock.addMsecs(300'000));
}
