/*
 * Converts between a DateTime's fields and one millisecond count from 1970-01-01 00:00:00 by way
 * of a day number, reads the local clock, and formats and parses the text form statements carry.
 * toMsecs and fromMsecs are inverses built on daysFromCivil and civilFromDays, and addMsecs and
 * ordering rest on that count. Parsing accepts only fixed positions for separators and digits.
 */
#include "DateTime.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tevra::db {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Counts years from March, so that the leap day falls at the end of a year and January and
  // February belong to the year before; an era is 400 years of 146097 days. Example 1970-01-01: y
  // becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds toward minus infinity, so that negative years land in the era before year 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: day 0 gives z = 719468, era 4, and back 1970-01-01.
void civilFromDays(std::int64_t z, int& year, int& month, int& day) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

// True only when exactly len characters at pos exist and all of them form the number; "1a" or a
// field running past the end gives false.
bool readNumber(std::string_view text, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > text.size()) return false;
  const char* first = text.data() + pos;
  auto [end, ec] = std::from_chars(first, first + len, out);
  return ec == std::errc() && end == first + len;
}

}  // namespace

std::int64_t DateTime::toMsecs() const noexcept {
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The time fields are added without a range check, so hour 25 of one day gives the same count as
  // hour 1 of the next.
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + msec;
}

DateTime DateTime::fromMsecs(std::int64_t msecs) noexcept {
  constexpr std::int64_t kDay = 86'400'000;
  // Division truncates toward zero, so a negative remainder moves one day back: -1 gives days -1
  // and rest 86399999, that is 1969-12-31 23:59:59.999.
  std::int64_t days = msecs / kDay;
  std::int64_t rest = msecs % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  DateTime t;
  civilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 3'600'000);
  t.minute = static_cast<int>(rest / 60'000 % 60);
  t.second = static_cast<int>(rest / 1000 % 60);
  t.msec = static_cast<int>(rest % 1000);
  return t;
}

DateTime DateTime::now() {
  const auto clock = std::chrono::system_clock::now();
  // The milliseconds below come from the same clock sample, so seconds and milliseconds belong to
  // one instant.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock);
  std::tm local{};
  localtime_r(&seconds, &local);
  DateTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.msec = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch()).count() %
      1000);
  return t;
}

std::string DateTime::toSqlText() const {
  // Milliseconds are not written; snprintf stops at the buffer's end rather than overrunning it.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                minute, second);
  return buffer;
}

std::optional<DateTime> DateTime::parse(std::string_view text) {
  DateTime t;
  // The date part is always the first ten characters, with dashes at positions 4 and 7.
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!readNumber(text, 0, 4, t.year) || !readNumber(text, 5, 2, t.month) ||
      !readNumber(text, 8, 2, t.day))
    return std::nullopt;
  t.hour = t.minute = t.second = 0;
  // Anything after the date must be a full " hh:nn:ss" time.
  if (text.size() > 10) {
    if (text.size() < 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':')
      return std::nullopt;
    if (!readNumber(text, 11, 2, t.hour) || !readNumber(text, 14, 2, t.minute) ||
        !readNumber(text, 17, 2, t.second))
      return std::nullopt;
    if (text.size() > 19) {
      // A dot needs at least one digit. Up to three digits are read and scaled to milliseconds:
      // ".5" gives 500 and ".123456" gives 123, the digits after the third not being read.
      if (text[19] != '.' || text.size() == 20) return std::nullopt;
      int fraction = 0;
      const std::string_view digits = text.substr(20, 3);
      if (!readNumber(text, 20, digits.size(), fraction)) return std::nullopt;
      for (std::size_t i = digits.size(); i < 3; ++i) fraction *= 10;
      t.msec = fraction;
    }
  }
  // Checked before the ranges, which would refuse month 0; any time part of a zero date is
  // dropped.
  if (t.year == 0 && t.month == 0 && t.day == 0) return DateTime{};
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 59)
    return std::nullopt;
  return t;
}

}  // namespace tevra::db
