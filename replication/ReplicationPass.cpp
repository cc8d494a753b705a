#include <exception>
#include <string>
#include <string_view>

#include "AgentThread.h"
#include "Connection.h"
#include "ControlStatements.h"
#include "DbError.h"
#include "Query.h"
#include "WorkerLogLine.h"
#include "QueryHelpers.h"
#include "SteadyClock.h"

namespace tevra::replication {

namespace {

constexpr std::size_t kShownStatementSize = 250;

}  // namespace

void TAgentThread::ReplicationPass() {
  CaughtUp = false;
  do {
    if (!MasterConnection->connected()) {
      SetStatus("Connect to master", "Begin");
      MasterConnection->connect();
    }
    if (!SlaveConnection->connected()) {
      SetStatus("Connect to Slave", "Begin");
      SlaveConnection->connect();
    }

    // Hold gate. A failed check counts as a hold, and a later check that finds
    // no row for the host keeps the decision it had.
    bool hold = false;
    do {
      try {
        if (const auto initWait = db::readFirstText(
                *MasterQuery, statements::SelectInitWait(*MasterConnection, SlaveServer),
                "init_wait"))
          hold = *initWait == "Y";
      } catch (const db::DbError& e) {
        hold = true;
        WriteLogLine(e.what());
        Pause(Timings.errorPause);
      }
      if (hold) {
        SlaveStatus = "Wait for init";
        PublishStatus();
        Pause(Timings.holdPause);
        KeepHeartbeat();
      }
    } while (hold && !Terminated());
    if (Terminated()) return;

    SlaveStatus = "Active";
    PublishStatus();

    // The cursor, reloaded from the slave every cycle so that a hand-made
    // change takes effect at once.
    if (db::readInteger(*SlaveQuery, statements::CountCursor(*SlaveConnection, MasterServer),
                        "cc") == 0)
      db::runStatement(*SlaveQuery, statements::InsertZeroCursor(*SlaveConnection, MasterServer));
    LastReplicationID = db::readInteger(
        *SlaveQuery, statements::SelectCursor(*SlaveConnection, MasterServer), "lastreplicate");

    if (db::SteadyMsecs() - LastMaxRefresh > Timings.maxRefresh || MaxRefreshCount == 0) {
      MaxReplicationID = db::readInteger(*MasterQuery, statements::SelectMaxEventId(), "mxid");
      LastMaxRefresh = db::SteadyMsecs();
      ++MaxRefreshCount;
      PublishStatus();
    }

    if (MaxReplicationID <= LastReplicationID) {
      CaughtUp = true;
      SlaveStatus = "Active-Sync";
      PublishStatus();
      continue;
    }

    ShipBatch();
    // A long catch-up is one pass of many batches.
    KeepHeartbeat();
  } while (!CaughtUp && !Terminated());
}

void TAgentThread::ShipBatch() {
  MasterQuery->close();
  MasterQuery->setSql(statements::SelectBatch(LastReplicationID));
  MasterQuery->open();
  db::Field& sql = MasterQuery->fieldByName("sql");
  db::Field& eventId = MasterQuery->fieldByName("event_id");

  // A statement the slave could not even receive (the connection is gone)
  // ends the batch before it: that event and the rest are shipped again by a
  // later pass instead of being skipped.
  std::exception_ptr connectionLost;
  bool shipped = false;
  while (!MasterQuery->eof()) {
    SlaveQuery->close();
    SlaveQuery->setSql(sql.asString());
    try {
      SlaveQuery->execute();
    } catch (const std::exception& e) {
      const auto* dbError = dynamic_cast<const db::DbError*>(&e);
      if (dbError && dbError->connectionLost()) {
        connectionLost = std::current_exception();
        break;
      }
      // A statement the server rejected is skipped; duplicate keys and
      // missing tables pass without a line.
      const std::string_view message = e.what();
      if (message.find("#23000") == std::string_view::npos &&
          message.find("#42S02") == std::string_view::npos)
        WriteLogLine(std::string(message) + " CLI>" +
                     MasterQuery->fieldByName("client").asString() + " SQL>" +
                     CapStatementText(sql.asString()));
    }
    LastReplicationID = eventId.asInteger();
    shipped = true;
    MasterQuery->next();
  }

  // The batch's last event processed gives the statement and time shown.
  if (connectionLost && shipped) MasterQuery->moveBy(-1);
  if (!connectionLost || shipped) {
    LastSql = sql.asString().substr(0, kShownStatementSize);
    SyncTime = MasterQuery->fieldByName("event_time").asDateTime();
  }

  SlaveQuery->close();
  SlaveQuery->setSql(
      statements::UpdateCursor(*SlaveConnection, LastReplicationID, MasterServer));
  if (!connectionLost) {
    SlaveQuery->execute();
    return;
  }
  if (shipped) {
    try {
      SlaveQuery->execute();
    } catch (...) {
      // The slave is still gone: the events after its saved cursor go again.
    }
  }
  std::rethrow_exception(connectionLost);
}

}  // namespace tevra::replication
