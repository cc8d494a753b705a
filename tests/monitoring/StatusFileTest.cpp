/*
 * Tests the code-page-to-UTF-8 conversion, the JSON that RosterJson builds from a TSlaveRoster,
 * and TStatusFile, which writes that JSON to a path. RosterJson output is parsed back with
 * QJsonDocument and checked field by field. The checks cover nulls for unset values, the order of
 * keys, dropping the password, and the Withheld mode. TStatusFile is checked for its delayed write
 * after an interval, its immediate WriteNow, its 0640 mode and leaving no stray file.
 */
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "DisplayText.h"
#include "SlaveRoster.h"
#include "StatusFile.h"

using namespace tevra;
using app::TRosterRow;
using app::TSlaveRoster;

namespace {

// Returns an empty array when the file cannot be opened or does not hold a JSON array, so a size
// check fails instead of the test crashing.
QJsonArray readJson(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).array();
}

}  // namespace

TEST(DisplayText, ThaiBytesBecomeUtf8) {
  // A Thai word in Windows-874, and the euro sign that TIS-620 lacks.
  EXPECT_EQ(app::CodePageToUtf8("\xc3\xcb\xd1\xca abc \x80"),
            "\xe0\xb8\xa3\xe0\xb8\xab\xe0\xb8\xb1\xe0\xb8\xaa abc \xe2\x82\xac");
  EXPECT_EQ(app::CodePageToUtf8(""), "");
}

// The two rows are identical, and only the first receives the publication; the second keeps its
// unset values.
TEST(StatusFile, RosterRowsBecomeObjectsWithoutPasswordAndWithNullsForUnsetValues) {
  TSlaveRoster roster;
  TRosterRow fresh;
  fresh.slave = "10.0.0.3";
  fresh.database = "\xc3\xcb\xd1\xca";
  fresh.user = "repl";
  fresh.password = "secret";
  fresh.SlaveStatus = "Wait start";
  roster.append(fresh);
  roster.append(fresh);
  roster.publish("10.0.0.3", "\xc3\xcb\xd1\xca",
                 {5001, 5000, "insert into t values (1)", "Active-Sync",
                  db::DateTime{2025, 3, 5, 14, 7, 9, 0}});

  const QJsonArray rows = QJsonDocument::fromJson(app::RosterJson(roster)).array();
  ASSERT_EQ(rows.size(), 2);
  const QJsonObject published = rows[0].toObject();
  EXPECT_FALSE(published.contains("password"));
  // 9 roster columns plus 11 monitoring fields; the password is never among them.
  EXPECT_EQ(published.keys().size(), 9 + 11);  // the columns, then the monitoring fields
  EXPECT_EQ(published["slave"].toString(), "10.0.0.3");
  EXPECT_EQ(published["database"].toString(),
            QString::fromUtf8("\xe0\xb8\xa3\xe0\xb8\xab\xe0\xb8\xb1\xe0\xb8\xaa"));
  EXPECT_EQ(published["user"].toString(), "repl");
  EXPECT_EQ(published["MaxReplicationID"].toInt(), 5001);
  EXPECT_EQ(published["LastReplicationID"].toInt(), 5000);
  EXPECT_EQ(published["sql"].toString(), "insert into t values (1)");
  EXPECT_EQ(published["SlaveStatus"].toString(), "Active-Sync");
  // SyncTime comes from the publication's DateTime, written as yyyy-MM-dd HH:mm:ss.
  EXPECT_EQ(published["SyncTime"].toString(), "2025-03-05 14:07:09");
  // LastRun is stamped when the row is published, so only its format can be checked.
  EXPECT_TRUE(
      QDateTime::fromString(published["LastRun"].toString(), "yyyy-MM-dd HH:mm:ss").isValid());

  const QJsonObject waiting = rows[1].toObject();
  EXPECT_EQ(waiting["SlaveStatus"].toString(), "Wait start");
  // Unset values are JSON null rather than 0 or an empty string.
  for (const char* unset : {"MaxReplicationID", "LastReplicationID", "sql", "LastRun", "SyncTime"})
    EXPECT_TRUE(waiting[unset].isNull()) << unset;
}

TEST(StatusFile, ChangesAreWrittenAfterTheIntervalAndAtOnceOnRequest) {
  QTemporaryDir dir;
  const QString path = dir.filePath("status.json");
  TSlaveRoster roster;
  // With a 200 ms interval, a roster change schedules a write instead of writing at once.
  app::TStatusFile status(roster, path, 200);

  TRosterRow row;
  row.slave = "s1";
  roster.append(row);
  EXPECT_FALSE(QFile::exists(path)) << "a change is not written at once";
  QElapsedTimer clock;
  clock.start();
  // The write runs from the event loop, so events are pumped for up to 5000 ms until the file
  // appears.
  while (!QFile::exists(path) && clock.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  EXPECT_EQ(readJson(path).size(), 1);

  roster.append(row);
  // WriteNow writes at once and reports success, without waiting for the interval.
  ASSERT_TRUE(status.WriteNow());
  EXPECT_EQ(readJson(path).size(), 2);
  EXPECT_EQ(dir.path(), QFileInfo(path).path());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"status.json"})
      << "no temporary file is left beside it";

  // The parent folder does not exist, so the write fails and WriteNow returns false.
  app::TStatusFile unwritable(roster, dir.filePath("missing/folder/status.json"));
  EXPECT_FALSE(unwritable.WriteNow());
}

TEST(StatusFile, IsReadableByOwnerAndGroupOnlyWhateverTheUmaskOrAnEarlierFile) {
  QTemporaryDir dir;
  const QString fresh = dir.filePath("fresh.json");
  const QString earlier = dir.filePath("earlier.json");
  {
    QFile file(earlier);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                    QFileDevice::WriteOther));
  }
  // With umask 0, nothing narrows the mode. The earlier file starts at 0646, so the writer must
  // also tighten a file that already exists.
  const mode_t savedMask = ::umask(0);  // the widest a umask allows
  TSlaveRoster roster;
  for (const QString& path : {fresh, earlier}) {
    app::TStatusFile status(roster, path);
    EXPECT_TRUE(status.WriteNow());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // Masks off the file type bits and compares only the permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u) << path.toStdString();
  }
  ::umask(savedMask);
}

TEST(StatusFile, MonitoringFieldsFollowTheRosterColumnsInAFixedOrder) {
  TSlaveRoster roster;
  TRosterRow row;
  row.slave = "10.0.0.3";
  row.database = "hos";
  roster.append(row);
  roster.append(row);
  // Max 5010 and last 5007 give lagEvents 5010 - 5007 = 3; the sync time is left empty.
  status::TStatusPublication publication{5010, 5007, "insert into t values (1)", "Active", {}};
  publication.metrics.newestEventId = 5010;
  publication.metrics.cursorEventId = 5007;
  publication.metrics.lagSeconds = 12.5;
  publication.metrics.eventsApplied = 40;
  publication.metrics.statementsRejected = 2;
  publication.metrics.statementsPassedSilently = 3;
  publication.metrics.batches = 4;
  publication.metrics.passErrors = 1;
  publication.metrics.lastErrorText = "Lost connection";
  publication.metrics.lastErrorTime = 1741158429;  // 2025-03-05 07:07:09 UTC
  publication.metrics.lastProgressTime = 1741158430;
  publication.metrics.stalled = true;
  ASSERT_TRUE(roster.publish("10.0.0.3", "hos", publication));

  const QByteArray text = app::RosterJson(roster);
  // Today's columns in the order they always had, then the monitoring fields.
  const char* keys[] = {"LastReplicationID", "LastRun", "MaxReplicationID", "SlaveStatus",
                        "SyncTime", "database", "slave", "sql", "user", "lagEvents", "lagSeconds",
                        "eventsApplied", "statementsRejected", "statementsPassedSilently",
                        "batches", "passErrors", "lastError", "lastErrorTime",
                        "lastProgressTime", "stalled"};
  qsizetype at = 0;
  for (const char* key : keys) {
    // Each key is searched from the previous match, so a key written before the one found last is
    // not found and fails. The trailing quote and colon keep the search from matching a string
    // value.
    const qsizetype found = text.indexOf(QByteArray("\"") + key + "\":", at);
    ASSERT_GE(found, 0) << key << " missing or out of order in\n" << text.toStdString();
    at = found;
  }

  const QJsonArray rows = QJsonDocument::fromJson(text).array();
  ASSERT_EQ(rows.size(), 2);
  const QJsonObject published = rows[0].toObject();
  EXPECT_EQ(published["lagEvents"].toInt(), 3);
  EXPECT_EQ(published["lagSeconds"].toDouble(), 12.5);
  EXPECT_EQ(published["eventsApplied"].toInt(), 40);
  EXPECT_EQ(published["statementsRejected"].toInt(), 2);
  EXPECT_EQ(published["statementsPassedSilently"].toInt(), 3);
  EXPECT_EQ(published["batches"].toInt(), 4);
  EXPECT_EQ(published["passErrors"].toInt(), 1);
  EXPECT_EQ(published["lastError"].toString(), "Lost connection");
  // The expected text comes from Qt's local-time conversion, so the check holds in any time zone.
  EXPECT_EQ(published["lastErrorTime"].toString(),
            QDateTime::fromSecsSinceEpoch(1741158429).toString("yyyy-MM-dd HH:mm:ss"));
  EXPECT_TRUE(published["stalled"].toBool());
  EXPECT_FALSE(published.contains("password"));

  const QJsonObject waiting = rows[1].toObject();
  for (const char* unset : {"lagEvents", "lagSeconds", "eventsApplied", "lastError",
                            "lastErrorTime", "lastProgressTime", "stalled"})
    EXPECT_TRUE(waiting[unset].isNull()) << unset;
}

TEST(StatusFile, AnUnknownLagIsNullWhileTheRestIsShown) {
  TSlaveRoster roster;
  TRosterRow row;
  row.slave = "10.0.0.9";
  row.database = "hos";
  roster.append(row);
  // lagKnown false with the lag seconds cleared should show null lag fields, while the status, the
  // error and stalled are still written.
  status::TStatusPublication publication{0, 0, "Begin", "Connect to Slave", {}};
  publication.metrics.lagKnown = false;
  publication.metrics.lagSeconds.reset();
  publication.metrics.lastErrorText = "Can't connect to server on '10.0.0.9' (111)";
  publication.metrics.lastErrorTime = 1741158429;
  publication.metrics.stalled = true;
  ASSERT_TRUE(roster.publish("10.0.0.9", "hos", publication));

  const QJsonObject shown =
      QJsonDocument::fromJson(app::RosterJson(roster)).array()[0].toObject();
  EXPECT_TRUE(shown["lagEvents"].isNull()) << "unknown, not 0";
  EXPECT_TRUE(shown["lagSeconds"].isNull()) << "unknown, not 0";
  EXPECT_EQ(shown["SlaveStatus"].toString(), "Connect to Slave");
  EXPECT_EQ(shown["lastError"].toString(), "Can't connect to server on '10.0.0.9' (111)");
  EXPECT_FALSE(shown["lastErrorTime"].isNull());
  EXPECT_TRUE(shown["stalled"].toBool());
}

// /status is open to any local user: the statement and the error, which may
// quote patient data, stay in the status file (0640); nothing else changes.
TEST(StatusFile, WithheldTextsLeaveOutTheStatementAndTheErrorOnly) {
  TSlaveRoster roster;
  TRosterRow row;
  row.slave = "10.0.0.3";
  row.database = "hos";
  roster.append(row);
  roster.append(row);
  status::TStatusPublication publication{
      5010, 5007, "insert into patient values ('Somchai Jaidee')", "Error", {}};
  publication.metrics.lastErrorText = "Duplicate entry 'Somchai Jaidee' for key 'PRIMARY'";
  publication.metrics.lastErrorTime = 1741158429;
  ASSERT_TRUE(roster.publish("10.0.0.3", "hos", publication));

  // Withheld mode is the form meant for /status; the patient name from the statement and the error
  // must not appear in it.
  const QByteArray withheld = app::RosterJson(roster, app::TStatementTexts::Withheld);
  EXPECT_FALSE(withheld.contains("Somchai")) << withheld.toStdString();
  const QJsonArray rows = QJsonDocument::fromJson(withheld).array();
  ASSERT_EQ(rows.size(), 2);
  const QJsonArray full = QJsonDocument::fromJson(app::RosterJson(roster)).array();
  for (qsizetype i = 0; i < rows.size(); ++i) {
    QJsonObject expected = full[i].toObject();
    expected.remove("sql");
    expected.remove("lastError");
    // Whole objects are compared, so only sql and lastError may differ from the full output.
    EXPECT_EQ(rows[i].toObject(), expected) << "row " << i;
  }
  EXPECT_EQ(rows[0].toObject()["SlaveStatus"].toString(), "Error");
  EXPECT_TRUE(full[0].toObject()["sql"].toString().contains("Somchai"))
      << "the status file keeps them";
  EXPECT_TRUE(full[0].toObject()["lastError"].toString().contains("Somchai"));
}
