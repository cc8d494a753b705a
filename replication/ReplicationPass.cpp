#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AgentThread.h"
#include "Connection.h"
#include "ControlStatements.h"
#include "DbError.h"
#include "Query.h"
#include "WorkerLogLine.h"
#include "QueryHelpers.h"
#include "SteadyClock.h"
#include "StatementPipeline.h"
#include "StatementScanner.h"

namespace tevra::replication {

namespace {

constexpr std::size_t kShownStatementSize = 250;

// How often a run of statements is sent again after a failure that was not
// the statement's fault, before that statement counts as failed.
constexpr int kShipTries = 3;

// ER_NET_PACKET_TOO_LARGE: what the pipeline reports for a statement larger
// than the slave accepts, instead of sending it.
constexpr unsigned kPacketTooLarge = 1153;

// Failures that are not the statement's fault: a deadlock, a lock-wait
// timeout, a statement interrupted by KILL QUERY. Sending again may succeed.
bool IsTransientFailure(unsigned number) {
  return number == 1213 || number == 1205 || number == 1317;
}

bool IsOversize(const db::DbError& error) {
  return error.origin() == db::DbError::Origin::Layer && error.number() == kPacketTooLarge;
}

// The line of a statement too large for the slave: it names the event and
// carries the start of the statement only.
std::string OversizeLine(const TBatchEvent& event, const std::string& message) {
  return message + " (event_id " + std::to_string(event.eventId) + ") CLI>" + event.client +
         " SQL>" + CapStatementText(event.sql);
}

}  // namespace

void TAgentThread::ReplicationPass() {
  CaughtUp = false;
  InSync = false;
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
        RecordError(e.what());
        WriteLogLine(e.what());
        Pause(Timings.errorPause);
      }
      if (hold) {
        RefreshWhileHeld();
        SlaveStatus = "Wait for init";
        PublishStatus();
        Pause(Timings.holdPause);
      }
    } while (hold && !Terminated());
    if (Terminated()) return;

    SlaveStatus = "Active";
    PublishStatus();

    // The cursor, reloaded from the slave every cycle so that a hand-made
    // change takes effect at once. Once the slave connection carries several
    // statements per request, both reads go in one: a round trip less per
    // batch on a slow link.
    SlaveQuery->close();
    const std::string selectCursor = statements::SelectCursor(*SlaveConnection, MasterServer);
    std::vector<db::Value> cursor = SlaveConnection->readFirstValues(
        {statements::CountCursor(*SlaveConnection, MasterServer), selectCursor});
    if (db::IntegerValue(cursor[0], "cc") == 0) {
      db::runStatement(*SlaveQuery, statements::InsertZeroCursor(*SlaveConnection, MasterServer));
      cursor[1] = SlaveConnection->readFirstValues({selectCursor})[0];
    }
    LastReplicationID = db::IntegerValue(cursor[1], "lastreplicate");
    CursorKnown = true;

    // The newest event id: the master watch's fresh read, shown when it
    // changed; else the worker's own read when due.
    const std::int64_t shown = MaxReplicationID;
    if (TakeWatchedNewest()) {
      if (MaxReplicationID != shown || MaxRefreshCount == 1) PublishStatus();
    } else if (db::SteadyMsecs() - LastMaxRefresh > Timings.maxRefresh || MaxRefreshCount == 0) {
      ReadNewest();
      PublishStatus();
    }

    if (MaxReplicationID <= LastReplicationID) {
      CaughtUp = true;
      InSync = true;
      SlaveStatus = "Active-Sync";
      PublishStatus();
      continue;
    }

    ShipBatch();
  } while (!CaughtUp && !Terminated());
}

bool TAgentThread::TakeWatchedNewest() {
  if (!News) return false;
  const std::optional<std::int64_t> newest = News->Newest();
  if (!newest) return false;
  MaxReplicationID = *newest;
  LastMaxRefresh = db::SteadyMsecs();
  ++MaxRefreshCount;
  MasterClockMs.reset();
  if (const auto clock = News->Clock()) {
    MasterClockMs = clock->masterMs;
    MasterClockTick = clock->tick;
  }
  return true;
}

void TAgentThread::RefreshWhileHeld() {
  if (db::SteadyMsecs() - LastMaxRefresh <= Timings.maxRefresh && MaxRefreshCount != 0) return;
  try {
    if (!TakeWatchedNewest()) ReadNewest();
    if (db::readInteger(*SlaveQuery, statements::CountCursor(*SlaveConnection, MasterServer),
                        "cc") != 0) {
      LastReplicationID = db::readInteger(
          *SlaveQuery, statements::SelectCursor(*SlaveConnection, MasterServer), "lastreplicate");
      CursorKnown = true;
    }
    // The age of what waits: no batch is read while held, so the first
    // waiting event's time is read by itself, one row by the primary key.
    if (CursorKnown && MaxReplicationID > LastReplicationID)
      if (const auto time = db::readFirstText(
              *MasterQuery, statements::SelectNextEventTime(LastReplicationID), "event_time"))
        if (const auto parsed = db::DateTime::parse(*time)) OldestPending = *parsed;
  } catch (const db::DbError&) {
    MasterQuery->close();
    SlaveQuery->close();
  }
}

std::vector<TBatchEvent> TAgentThread::ReadBatch() {
  MasterQuery->close();
  MasterQuery->setSql(statements::SelectBatch(LastReplicationID));
  MasterQuery->open();
  std::vector<TBatchEvent> batch;
  batch.reserve(static_cast<std::size_t>(MasterQuery->recordCount()));
  if (!MasterQuery->eof()) {
    db::Field& eventId = MasterQuery->fieldByName("event_id");
    db::Field& sql = MasterQuery->fieldByName("sql");
    db::Field& client = MasterQuery->fieldByName("client");
    db::Field& eventTime = MasterQuery->fieldByName("event_time");
    for (; !MasterQuery->eof(); MasterQuery->next())
      batch.push_back({eventId.asInteger(), sql.asString(), client.asString(), eventTime.asDateTime()});
  }
  MasterQuery->close();
  if (!batch.empty()) {
    ++Metrics.batches;
    OldestPending = batch.front().eventTime;
  }
  return batch;
}

void TAgentThread::PrepareSlave() {
  if (!SlaveMultiStatements) {
    // Events that hold several statements run as one text, and a run of plain
    // statements travels in as few requests as the slave's packet size allows.
    SlaveConnection->setMultiStatements(true);
    SlaveMultiStatements = true;
  }
  if (CursorEngineKnown) return;
  std::string engine;
  try {
    SlaveQuery->close();
    SlaveQuery->setSql(
        "select t.engine, e.transactions from information_schema.tables t "
        "left join information_schema.engines e on e.engine = t.engine "
        "where t.table_schema = database() and t.table_name = 'replicate_cfg'");
    SlaveQuery->open();
    if (!SlaveQuery->eof()) {
      engine = SlaveQuery->field(0).asString();
      CursorTransactional = SlaveQuery->field(1).asString() == "YES";
    }
    SlaveQuery->close();
  } catch (const db::DbError& e) {
    SlaveQuery->close();
    if (e.connectionLost()) throw;
    engine = "an engine that could not be read (" + std::string(e.what()) + ")";
    CursorTransactional = false;
  }
  CursorEngineKnown = true;
  if (!CursorTransactional)
    WriteLogLine("replicate_cfg on " + SlaveServer + "/" + SlaveDatabase + " uses " +
                 (engine.empty() ? std::string("no known engine") : engine) +
                 ", which cannot roll back: shipping stays at-least-once there "
                 "(ALTER TABLE replicate_cfg ENGINE=InnoDB makes it exactly-once)");
}

std::string TAgentThread::RejectedLine(const TBatchEvent& event, const std::string& message) const {
  // Duplicate keys and missing tables pass without a line.
  if (message.find("#23000") != std::string::npos || message.find("#42S02") != std::string::npos)
    return {};
  return message + " CLI>" + event.client + " SQL>" + CapStatementText(event.sql);
}

void TAgentThread::ShipBatch() {
  std::vector<TBatchEvent> batch = ReadBatch();
  if (batch.empty()) {
    // The rows above the cursor went away after the newest event id was read.
    LastSql.clear();
    SyncTime = {};
    db::runStatement(*SlaveQuery,
                     statements::UpdateCursor(*SlaveConnection, LastReplicationID, MasterServer));
    return;
  }
  // Events above a hole that may still fill wait for it; the guard says how
  // many of the batch's first events may go now.
  const TGapDecision gaps = ApplyGapGuard(batch);
  const std::size_t shippable = gaps.shippable;
  // The event held back first is the oldest pending once the rest is shipped.
  const std::optional<db::DateTime> heldTime =
      shippable < batch.size() ? std::optional(batch[shippable].eventTime) : std::nullopt;
  batch.resize(shippable);
  if (batch.empty()) return;
  PrepareSlave();

  // The last event processed gives the statement and time shown, also when an
  // error ends the batch part-way.
  std::size_t done = 0;
  // After a commit the oldest pending event is the next one of the batch, or
  // past its end: there the last one shipped stands in (a little older than
  // the true one) until the next batch is read.
  const auto pending = [&] {
    OldestPending = done < batch.size() ? batch[done].eventTime
                    : heldTime          ? *heldTime
                                        : batch.back().eventTime;
  };
  const auto show = [&] {
    if (done == 0) return;
    LastSql = batch[done - 1].sql.substr(0, kShownStatementSize);
    SyncTime = batch[done - 1].eventTime;
    // A hole counts as passed once an event behind it is on the slave.
    if (std::string line = PassedGapsLine(gaps.passed, done); !line.empty()) WriteLogLine(line);
  };
  try {
    while (done < batch.size()) {
      if (!db::IsPlainDataStatement(batch[done].sql)) {
        ShipAlone(batch[done]);
        ++done;
        pending();
        continue;
      }
      std::size_t end = done + 1;
      while (end < batch.size() && db::IsPlainDataStatement(batch[end].sql)) ++end;
      if (!ShipRun(batch, done, end)) break;
      done = end;
      pending();
    }
  } catch (...) {
    show();
    throw;
  }
  show();
}

bool TAgentThread::ShipRun(const std::vector<TBatchEvent>& batch, std::size_t first,
                           std::size_t end) {
  const std::size_t count = end - first;
  const std::string cursor =
      statements::UpdateCursor(*SlaveConnection, batch[end - 1].eventId, MasterServer);
  // Events given up on: rejected by the slave, or failed on every try. A
  // resend leaves them out, so that each is logged once.
  std::vector<bool> given(count, false);
  // Failures that were not the statement's fault, per event; the last slot
  // counts those of the cursor update and the commit.
  std::vector<int> transient(count + 1, 0);
  // Written once the run is committed: a run cut short by a lost connection
  // goes again whole and says it all then.
  std::vector<std::string> lines;

  // The session of an agent that died may still be running its last request
  // on the slave, commit included. The run first locks the cursor row, which
  // waits for such a transaction to end, then makes sure the cursor is still
  // the one this batch started from: the guard inserts a second row for the
  // master, a duplicate key, when it moved.
  const std::string host = SlaveConnection->escape(MasterServer);
  const std::string old = std::to_string(LastReplicationID);
  const std::string lockCursor =
      "update replicate_cfg set lastreplicate = lastreplicate where server='" + host + "'";
  const std::string guard =
      "insert into replicate_cfg (server,lastreplicate) select '" + host + "'," + old +
      " from dual where not exists (select * from replicate_cfg where server='" + host +
      "' and lastreplicate = " + old + ")";

  db::StatementPipeline pipeline(*SlaveConnection);
  for (;;) {
    // BEGIN, the cursor guard and the cursor, the events still to run,
    // COMMIT: one request when it fits. With a cursor table that cannot roll
    // back there is no guard, and the cursor comes after the commit, so that a
    // crash in between ships the run again instead of skipping it.
    std::vector<std::string> list{"BEGIN"};
    std::vector<std::size_t> eventAt{count};  // the event of each entry; count for the others
    std::size_t guardAt = 0;
    if (CursorTransactional) {
      list.push_back(lockCursor);
      list.push_back(guard);
      guardAt = list.size() - 1;
      list.push_back(cursor);
      eventAt.insert(eventAt.end(), 3, count);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (given[i]) continue;
      list.push_back(batch[first + i].sql);
      eventAt.push_back(i);
    }
    list.push_back("COMMIT");
    eventAt.push_back(count);
    const std::size_t commitAt = list.size() - 1;
    if (!CursorTransactional) list.push_back(cursor), eventAt.push_back(count);

    bool again = false;
    std::size_t from = 0;
    while (from < list.size()) {
      const db::PipelineResult result = pipeline.run(list, from);
      if (!result.error) break;
      const db::DbError& error = *result.error;
      const std::size_t at = result.stoppedAt;
      if (guardAt != 0 && at == guardAt && !error.connectionLost() &&
          std::string_view(error.what()).find("#23000") != std::string_view::npos) {
        // Another session shipped this run meanwhile: the next cycle reads
        // the cursor again and goes on from there.
        SlaveConnection->rollback();
        return false;
      }
      // After the commit only the cursor of a table that cannot roll back is
      // left: its failure ships the run again in a later pass.
      if (error.connectionLost() || at > commitAt) throw error;
      const std::size_t event = eventAt[at];
      if (event < count && IsOversize(error)) {
        // Never sent: the transaction and the connection are as they were.
        lines.push_back(OversizeLine(batch[first + event], error.what()));
        given[event] = true;
        from = at + 1;
        continue;
      }
      // A rejected statement rolls back only itself. Anything that ended the
      // transaction has taken the run's earlier statements with it.
      if (!IsTransientFailure(error.number()) && SlaveConnection->inTransaction()) {
        if (event == count) {
          SlaveConnection->rollback();
          throw error;
        }
        if (std::string line = RejectedLine(batch[first + event], error.what()); !line.empty())
          lines.push_back(std::move(line));
        given[event] = true;
        from = at + 1;
        continue;
      }
      SlaveConnection->rollback();
      if (++transient[event] >= kShipTries) {
        if (event == count) throw error;
        if (std::string line = RejectedLine(batch[first + event], error.what()); !line.empty())
          lines.push_back(std::move(line));
        given[event] = true;
      }
      again = true;
      break;
    }
    if (!again) break;
  }

  LastReplicationID = batch[end - 1].eventId;
  // Committed: only now do the run's outcomes count. Each event given up on
  // was either logged (one line) or passed silently.
  const auto givenUp = static_cast<std::uint64_t>(std::count(given.begin(), given.end(), true));
  Metrics.eventsApplied += count - givenUp;
  Metrics.statementsRejected += lines.size();
  Metrics.statementsPassedSilently += givenUp - lines.size();
  for (const std::string& line : lines) WriteLogLine(line);
  return true;
}

void TAgentThread::ShipAlone(const TBatchEvent& event) {
  // Sent as it stands and judged by the server as today: a text that holds
  // several statements is one statement to it. One too large for the slave is
  // refused without being sent, as a rejected statement.
  db::StatementPipeline pipeline(*SlaveConnection);
  const db::PipelineResult result = pipeline.run({event.sql});
  std::uint64_t* outcome = &Metrics.eventsApplied;
  if (result.error) {
    const db::DbError& error = *result.error;
    if (error.connectionLost()) throw error;
    std::string line =
        IsOversize(error) ? OversizeLine(event, error.what()) : RejectedLine(event, error.what());
    outcome = line.empty() ? &Metrics.statementsPassedSilently : &Metrics.statementsRejected;
    if (!line.empty()) WriteLogLine(line);
  }
  db::runStatement(*SlaveQuery,
                   statements::UpdateCursor(*SlaveConnection, event.eventId, MasterServer));
  LastReplicationID = event.eventId;
  ++*outcome;
}

}  // namespace tevra::replication
