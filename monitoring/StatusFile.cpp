#include "StatusFile.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cstdio>
#include <utility>
#include <vector>

#include "DisplayText.h"

namespace tevra::app {

namespace {

QJsonValue text(const std::string& value) { return CodePageToQString(value); }

QJsonValue text(const std::optional<std::string>& value) {
  return value ? text(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue number(const std::optional<std::int64_t>& value) {
  return value ? QJsonValue(static_cast<qint64>(*value)) : QJsonValue(QJsonValue::Null);
}

QJsonValue time(const std::optional<db::DateTime>& value) {
  return value ? QJsonValue(QString::fromStdString(value->toSqlText()))
               : QJsonValue(QJsonValue::Null);
}

// A monitoring time (seconds since the Unix epoch) in local time, written like
// the roster's own times.
QJsonValue epochTime(const std::optional<double>& seconds) {
  if (!seconds) return QJsonValue(QJsonValue::Null);
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*seconds * 1000))
      .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

using Fields = std::vector<std::pair<QString, QJsonValue>>;

// The worker's monitoring fields, which follow the roster's columns; null
// until the worker has published.
void appendMetrics(Fields& row, const std::optional<status::TWorkerMetrics>& m) {
  const auto count = [](std::uint64_t value) { return QJsonValue(static_cast<qint64>(value)); };
  const QJsonValue null(QJsonValue::Null);
  // A lag the worker does not know is null, as before it has published.
  const std::optional<std::int64_t> lagEvents = m ? m->lagEvents() : std::nullopt;
  row.emplace_back(QStringLiteral("lagEvents"),
                   lagEvents ? QJsonValue(static_cast<qint64>(*lagEvents)) : null);
  row.emplace_back(QStringLiteral("lagSeconds"),
                   m && m->lagSeconds ? QJsonValue(*m->lagSeconds) : null);
  row.emplace_back(QStringLiteral("eventsApplied"), m ? count(m->eventsApplied) : null);
  row.emplace_back(QStringLiteral("statementsRejected"), m ? count(m->statementsRejected) : null);
  row.emplace_back(QStringLiteral("statementsPassedSilently"),
                   m ? count(m->statementsPassedSilently) : null);
  row.emplace_back(QStringLiteral("batches"), m ? count(m->batches) : null);
  row.emplace_back(QStringLiteral("passErrors"), m ? count(m->passErrors) : null);
  row.emplace_back(QStringLiteral("lastError"),
                   m && m->lastErrorTime ? text(m->lastErrorText) : null);
  row.emplace_back(QStringLiteral("lastErrorTime"), m ? epochTime(m->lastErrorTime) : null);
  row.emplace_back(QStringLiteral("lastProgressTime"), m ? epochTime(m->lastProgressTime) : null);
  row.emplace_back(QStringLiteral("stalled"), m ? QJsonValue(m->stalled) : null);
}

// One JSON value as text, as QJsonDocument writes it.
QByteArray jsonText(const QJsonValue& value) {
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

}  // namespace

QByteArray RosterJson(const TSlaveRoster& roster, TStatementTexts texts) {
  // Written by hand in QJsonDocument's indented layout: a QJsonObject sorts
  // its keys, and the monitoring fields must come after the roster's columns
  // (in the order they always had) so that readers of the older file are
  // not disturbed.
  if (roster.rows().empty()) return QJsonDocument(QJsonArray()).toJson(QJsonDocument::Indented);
  QByteArray out = "[\n";
  for (std::size_t i = 0; i < roster.rows().size(); ++i) {
    const TRosterRow& r = roster.rows()[i];
    QJsonObject columns;
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::Slave), text(r.slave));
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::MaxReplicationID),
                   number(r.MaxReplicationID));
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::LastReplicationID),
                   number(r.LastReplicationID));
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::Database), text(r.database));
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::User), text(r.user));
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::Sql), text(r.sql));
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::LastRun), time(r.LastRun));
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::SlaveStatus), text(r.SlaveStatus));
    columns.insert(TSlaveRoster::columnName(TSlaveRoster::SyncTime), time(r.SyncTime));
    Fields fields;
    for (auto it = columns.begin(); it != columns.end(); ++it)
      fields.emplace_back(it.key(), it.value());
    appendMetrics(fields, r.metrics);
    if (texts == TStatementTexts::Withheld)
      std::erase_if(fields, [](const auto& field) {
        return field.first == QLatin1String(TSlaveRoster::columnName(TSlaveRoster::Sql)) ||
               field.first == QLatin1String("lastError");
      });

    out += "    {\n";
    for (std::size_t j = 0; j < fields.size(); ++j) {
      out += "        " + jsonText(fields[j].first) + ": " + jsonText(fields[j].second);
      out += j + 1 < fields.size() ? ",\n" : "\n";
    }
    out += i + 1 < roster.rows().size() ? "    },\n" : "    }\n";
  }
  out += "]\n";
  return out;
}

TStatusFile::TStatusFile(const TSlaveRoster& roster, QString path, int intervalMs, QObject* parent)
    : QObject(parent), roster_(roster), path_(std::move(path)) {
  timer_.setSingleShot(true);
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, &TStatusFile::WriteNow);
  connect(&roster, &TSlaveRoster::rowsChanged, this, &TStatusFile::Changed);
}

void TStatusFile::Changed() {
  if (!timer_.isActive()) timer_.start();
}

bool TStatusFile::WriteNow() {
  timer_.stop();
  QSaveFile file(path_);
  // The last statements are patient data: owner and the service's group only,
  // whatever the umask or an earlier file's mode.
  if (!file.open(QIODevice::WriteOnly) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ReadGroup) ||
      file.write(RosterJson(roster_)) < 0 || !file.commit()) {
    if (!failing_)
      std::fprintf(stderr, "tevra-replication: cannot write the status file %s: %s\n",
                   qPrintable(path_), qPrintable(file.errorString()));
    failing_ = true;
    return false;
  }
  failing_ = false;
  return true;
}

}  // namespace tevra::app
