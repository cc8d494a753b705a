#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevra::db {

// A calendar date and time of day without a time zone, as MySQL DATETIME
// values and the agent's local clock give them.
//
// The default value is the zero date-time, 30 December 1899 00:00:00: what a
// NULL, an empty result or a MySQL zero date ("0000-00-00 ...") reads as.
struct DateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int msec = 0;

  bool isZero() const noexcept { return *this == DateTime{}; }

  // Milliseconds since 1970-01-01 00:00:00 of the same (zone-less) clock;
  // negative before it. Used to compare and shift values.
  std::int64_t toMsecs() const noexcept;
  static DateTime fromMsecs(std::int64_t msecs) noexcept;

  DateTime addMsecs(std::int64_t msecs) const noexcept { return fromMsecs(toMsecs() + msecs); }

  // The agent computer's local clock.
  static DateTime now();

  // "yyyy-mm-dd hh:nn:ss", the form statements carry times in.
  std::string toSqlText() const;

  // Parses "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss" and "yyyy-mm-dd hh:nn:ss.ffffff";
  // a MySQL zero date gives the zero date-time. Anything else gives nothing.
  static std::optional<DateTime> parse(std::string_view text);

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) noexcept {
    return a.toMsecs() <=> b.toMsecs();
  }
};

}  // namespace tevra::db
