#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

namespace tevra::app {

// How the window shows the agent's values. Pure functions of their arguments;
// callable from any thread.

// The 8-bit Windows-874 text the databases hold (Thai), converted to Unicode
// for a person to read. Only ever used for display: the bytes themselves
// travel unchanged between the databases.
QString fromWindows874(QByteArrayView bytes);

// An event id in the " ,0;- ,0" picture: a blank and the value grouped by the
// locale's thousands separator, or "-", a blank and the grouped absolute value
// for a negative one. A value not set shows as empty text.
QString formatReplicationId(std::optional<std::int64_t> value, const QLocale& locale);

// A date-time as the locale presents one by default: its short date, a blank,
// and its time with seconds (without the time zone). An invalid value shows as
// empty text.
QString formatDateTime(const QDateTime& value, const QLocale& locale);

}  // namespace tevra::app
