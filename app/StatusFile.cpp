/*
 * Writes the roster as a JSON array to a status file. Any roster change starts a single-shot
 * timer, and WriteNow writes the file when the timer fires. A burst of changes therefore gives one
 * write, one interval after the first change. The file is written whole or not at all, and
 * repeated failures are reported once.
 */
#include "StatusFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cstdio>

#include "DisplayText.h"

namespace tevra::app {

using replication::TSlaveRoster;

namespace {

QJsonValue text(const std::string& value) { return CodePageToQString(value); }

// An absent value becomes JSON null rather than an empty string, so readers can tell "unset" from
// "empty".
QJsonValue text(const std::optional<std::string>& value) {
  return value ? text(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue number(const std::optional<std::int32_t>& value) {
  return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

// Times are written as their SQL text, or null when absent.
QJsonValue time(const std::optional<db::DateTime>& value) {
  return value ? QJsonValue(QString::fromStdString(value->toSqlText()))
               : QJsonValue(QJsonValue::Null);
}

}  // namespace

// One object per roster row, keyed by the roster's own column names, so the file's keys follow the
// model's headers.
QByteArray RosterJson(const TSlaveRoster& roster) {
  QJsonArray rows;
  for (const replication::TRosterRow& r : roster.rows()) {
    QJsonObject row;
    row.insert(TSlaveRoster::columnName(TSlaveRoster::Slave), text(r.slave));
    row.insert(TSlaveRoster::columnName(TSlaveRoster::MaxReplicationID),
               number(r.MaxReplicationID));
    row.insert(TSlaveRoster::columnName(TSlaveRoster::LastReplicationID),
               number(r.LastReplicationID));
    row.insert(TSlaveRoster::columnName(TSlaveRoster::Database), text(r.database));
    row.insert(TSlaveRoster::columnName(TSlaveRoster::User), text(r.user));
    row.insert(TSlaveRoster::columnName(TSlaveRoster::Sql), text(r.sql));
    row.insert(TSlaveRoster::columnName(TSlaveRoster::LastRun), time(r.LastRun));
    row.insert(TSlaveRoster::columnName(TSlaveRoster::SlaveStatus), text(r.SlaveStatus));
    row.insert(TSlaveRoster::columnName(TSlaveRoster::SyncTime), time(r.SyncTime));
    rows.append(row);
  }
  return QJsonDocument(rows).toJson(QJsonDocument::Indented);
}

// The timer is single-shot: each write waits for a fresh change to be scheduled again.
TStatusFile::TStatusFile(const TSlaveRoster& roster, QString path, int intervalMs, QObject* parent)
    : QObject(parent), roster_(roster), path_(std::move(path)) {
  timer_.setSingleShot(true);
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, &TStatusFile::WriteNow);
  // All four model signals are connected, so edits, added rows, removed rows and resets each lead
  // to a write.
  connect(&roster, &QAbstractItemModel::dataChanged, this, &TStatusFile::Changed);
  connect(&roster, &QAbstractItemModel::rowsInserted, this, &TStatusFile::Changed);
  connect(&roster, &QAbstractItemModel::rowsRemoved, this, &TStatusFile::Changed);
  connect(&roster, &QAbstractItemModel::modelReset, this, &TStatusFile::Changed);
}

void TStatusFile::Changed() {
  // A running timer is left alone, so changes do not postpone the write. For example, with 1000
  // ms, changes at 0, 300 and 900 ms give one write at 1000 ms.
  if (!timer_.isActive()) timer_.start();
}

bool TStatusFile::WriteNow() {
  // Stopping the timer lets a direct call stand in for a pending write instead of being followed
  // by a second one.
  timer_.stop();
  // QSaveFile writes to a temporary file and replaces the target only on commit. Readers never see
  // a half-written file, and on failure the old file stays.
  QSaveFile file(path_);
  // The last statements are patient data: owner and the service's group only,
  // whatever the umask or an earlier file's mode.
  if (!file.open(QIODevice::WriteOnly) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                           QFileDevice::ReadGroup) ||
      file.write(RosterJson(roster_)) < 0 || !file.commit()) {
    // Only the first failure of a run is printed. The next success clears failing_, so a later
    // failure is reported again.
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
