#include "DisplayFormat.h"

#include <unicode/ucnv.h>

#include <memory>
#include <vector>

namespace tevra::app {
namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const noexcept { ucnv_close(converter); }
};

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
  if (bytes.isEmpty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open("windows-874", &status));
  if (U_FAILURE(status)) return QString::fromLatin1(bytes.data(), bytes.size());
  // One byte never gives more than one UTF-16 unit in this code page.
  std::vector<UChar> units(static_cast<std::size_t>(bytes.size()) + 1);
  const int32_t length =
      ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                    bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return QString::fromLatin1(bytes.data(), bytes.size());
  return QString(reinterpret_cast<const QChar*>(units.data()), length);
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
