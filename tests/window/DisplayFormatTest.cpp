/*
 * Checks the display helpers: replication ids grouped in thousands with the locale's separator
 * after a sign slot, Windows-874 bytes turned into Unicode text, and date-times shown with seconds
 * and without a zone.
 */
#include "DisplayFormat.h"

#include <gtest/gtest.h>

#include <climits>

namespace tevra::app {
namespace {

const QLocale kUnitedStates(QLocale::English, QLocale::UnitedStates);
const QLocale kGermany(QLocale::German, QLocale::Germany);

TEST(DisplayFormat, ReplicationIdFollowsThePictureAndTheLocaleSeparator) {
  struct Case {
    std::optional<std::int64_t> value;
    QLocale locale;
    const char* shown;
  };
  const Case cases[] = {
      {1234567, kUnitedStates, " 1,234,567"},
      {-5, kUnitedStates, "- 5"},
      {0, kUnitedStates, " 0"},
      {std::nullopt, kUnitedStates, ""},
      {999, kUnitedStates, " 999"},
      {-1234567, kUnitedStates, "- 1,234,567"},
      {INT_MIN, kUnitedStates, "- 2,147,483,648"},
      {1234567, kGermany, " 1.234.567"},
  };
  // Non-negative values get a leading space and negative ones "- "; an unset value shows as an
  // empty string, and INT_MIN prints its full magnitude.
  for (const Case& c : cases)
    EXPECT_EQ(formatReplicationId(c.value, c.locale).toStdString(), c.shown)
        << (c.value ? std::to_string(*c.value) : "unset");
}

TEST(DisplayFormat, ReplicationIdGroupsEvenWhenTheLocaleOmitsSeparators) {
  QLocale locale = kUnitedStates;
  // Grouping is kept even when the locale is told to omit group separators.
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  EXPECT_EQ(formatReplicationId(1234567, locale), QStringLiteral(" 1,234,567"));
}

TEST(DisplayFormat, Windows874TextBecomesThai) {
  // "ไทย OK" in Windows-874, and the euro sign that the code page adds to TIS-620
  EXPECT_EQ(fromWindows874("\xE4\xB7\xC2 OK"), QString::fromUtf8("ไทย OK"));
  EXPECT_EQ(fromWindows874("\x80"), QString::fromUtf8("€"));
  EXPECT_EQ(fromWindows874(""), QString());
}

TEST(DisplayFormat, DateTimeShowsDateAndSecondsWithoutZone) {
  const QDateTime value(QDate(2024, 3, 9), QTime(14, 5, 7));
  const QString shown = formatDateTime(value, kUnitedStates);
  EXPECT_TRUE(shown.startsWith(QStringLiteral("3/9/24"))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QStringLiteral("2:05:07"))) << shown.toStdString();
  EXPECT_FALSE(shown.contains(QStringLiteral("UTC"))) << shown.toStdString();
  // An invalid QDateTime shows as an empty string.
  EXPECT_EQ(formatDateTime(QDateTime(), kUnitedStates), QString());
}

}  // namespace
}  // namespace tevra::app
