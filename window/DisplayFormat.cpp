#include "DisplayFormat.h"

#include "DisplayText.h"

namespace tevra::app {
namespace {

// The time format of the locale's long form without its time-zone field ("t",
// "tt", ...): a grid shows local times, and a zone name only widens the cell.
// Quoted literal text is kept as it stands.
QString timeFormatWithoutZone(const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::LongFormat);
  QString result;
  bool quoted = false;
  for (const QChar c : format) {
    if (c == u'\'') quoted = !quoted;
    if (!quoted && c == u't') continue;
    result += c;
  }
  return result.trimmed();
}

}  // namespace

QString fromWindows874(QByteArrayView bytes) {
  return CodePageToQString(std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())));
}

QString formatReplicationId(std::optional<std::int64_t> value, const QLocale& locale) {
  if (!value) return {};
  QLocale grouping = locale;
  grouping.setNumberOptions(grouping.numberOptions() & ~QLocale::OmitGroupSeparator);
  if (*value < 0) return QStringLiteral("- ") + grouping.toString(-static_cast<qulonglong>(*value));
  return QStringLiteral(" ") + grouping.toString(static_cast<qulonglong>(*value));
}

QString formatDateTime(const QDateTime& value, const QLocale& locale) {
  if (!value.isValid()) return {};
  return locale.toString(value.date(), QLocale::ShortFormat) + u' ' +
         locale.toString(value.time(), timeFormatWithoutZone(locale));
}

}  // namespace tevra::app
