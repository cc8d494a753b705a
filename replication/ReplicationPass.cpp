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
#include "SessionGuard.h"

namespace tevra::replication {

namespace {

constexpr std::size_t kShownStatementSize = 250;

// The designed batch: at most 100 events.
constexpr int kBatchRows = 100;

// The next batch is read ahead, while the slave applies the current one,
// only after a batch of the designed 100 rows that held no more than this:
// a reply read late waits in the sockets' buffers, and the master waits to
// send what does not fit.
constexpr std::size_t kAheadBytes = 1024 * 1024;

// How long a worker waits for the cursor's named lock (seconds) before it
// looks at the cursor again: another worker holding it is shipping the same
// events.
constexpr int kCursorLockWait = 5;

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

// The slave can store nothing now, whatever the statement: its disk or the
// table is full, it is out of memory or threads, or it runs read-only. That is
// no fault of the event, and skipping it would lose it: the run goes back and
// is tried again after the error pause, until there is room (the stall says
// so meanwhile).
bool IsSlaveUnableNow(const db::DbError& error) {
  if (error.origin() != db::DbError::Origin::Server) return false;
  switch (error.number()) {
    case 3:     // error writing a file
    case 1021:  // disk full
    case 1037:  // out of memory
    case 1038:  // out of sort memory
    case 1041:  // out of resources
    case 1114:  // the table is full
    case 1135:  // cannot create a thread
    case 1290:  // read-only
      return true;
    default:
      return false;
  }
}

// The check after a cursor's move found the cursor moved (or its row gone).
bool IsCursorMoved(const db::DbError& error) {
  return error.origin() == db::DbError::Origin::Server &&
         error.number() == statements::kCursorMoved;
}

bool IsWord(std::string_view word, std::string_view upper) {
  return word.size() == upper.size() &&
         std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
           return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
         });
}

// The largest value an integer column of replicate_cfg can hold, by its
// information_schema data_type and column_type; no limit below 64 bits for
// other types.
std::int64_t CursorColumnLimit(const std::string& dataType, const std::string& columnType) {
  const bool isUnsigned = columnType.find("unsigned") != std::string::npos;
  const struct {
    const char* type;
    std::int64_t max;
  } limits[] = {{"tinyint", 127}, {"smallint", 32767}, {"mediumint", 8388607}, {"int", INT32_MAX}};
  for (const auto& limit : limits)
    if (dataType == limit.type) return isUnsigned ? limit.max * 2 + 1 : limit.max;
  return INT64_MAX;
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
  try {
    PassCycles();
  } catch (...) {
    SettleSpan();
    throw;
  }
  // What the slave transaction holds is committed before the worker pauses.
  CommitSpan();
}

void TAgentThread::PassCycles() {
  CaughtUp = false;
  InSync = false;
  // The cursor is read from the slave once a pass; after that it is the one
  // this worker committed last. A cursor moved by anyone else makes the
  // guarded move of the next shipment fail, and the cycle after it reads
  // the cursor again.
  CursorCurrent = false;
  // The hold flag is checked by itself at the start of a pass, and again
  // once a batch read found the slave held or could not tell; otherwise it
  // travels with every batch read.
  bool holdGate = true;
  // A batch read sent ahead goes unread when the pass ends, however it ends.
  struct AheadDrop {
    TAgentThread* worker;
    ~AheadDrop() { worker->DropBatchAhead(); }
  } aheadDrop{this};
  do {
    // The batch read ahead during the last shipment, before anything else
    // uses the master connection.
    std::optional<TBatchRead> ahead = TakeBatchAhead();
    if (ahead && ahead->held) {
      holdGate = true;
      ahead.reset();
    }
    if (!MasterConnection->connected()) {
      SetStatus("Connect to master", "Begin");
      MasterConnection->connect();
    }
    if (!SlaveConnection->connected()) {
      SetStatus("Connect to Slave", "Begin");
      SlaveConnection->connect();
    }

    // Hold gate. A failed check counts as a hold, and a later check that finds
    // no row for the host keeps the decision it had. What was shipped before
    // the hold was seen is committed first.
    if (holdGate && !CommitSpan()) CursorCurrent = false;
    bool hold = false;
    while (holdGate) {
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
      holdGate = hold && !Terminated();
    }
    if (Terminated()) return;

    // "Active" with what changed since the last cycle. A catch-up whose slave
    // transaction spans batches changes nothing shown between its commits:
    // the same publication is then repeated only once a pass pause old.
    SlaveStatus = "Active";
    if (!PublishedUnchanged()) PublishStatus();

    // The cursor, when this pass has not read or written it yet. Once the
    // slave connection carries several statements per request, both reads
    // go in one: a round trip less on a slow link.
    if (!CursorCurrent) {
      SlaveQuery->close();
      const std::string selectCursor = statements::SelectCursor(*SlaveConnection, MasterServer);
      std::vector<db::Value> cursor = SlaveConnection->readFirstValues(
          {statements::CountCursor(*SlaveConnection, MasterServer), selectCursor});
      if (db::IntegerValue(cursor[0], "cc") == 0) {
        InsertZeroCursor();
        cursor[1] = SlaveConnection->readFirstValues({selectCursor})[0];
      }
      LastReplicationID = db::Integer64Value(cursor[1], "lastreplicate");
      CursorKnown = true;
      CursorCurrent = true;
    }

    // The newest event id: the master watch's fresh read, shown when it
    // changed; else the worker's own read when due.
    const std::int64_t shown = MaxReplicationID;
    if (TakeWatchedNewest()) {
      if (MaxReplicationID != shown || MaxRefreshCount == 1) PublishStatus();
    } else if (db::SteadyMsecs() - LastMaxRefresh > Timings.maxRefresh || MaxRefreshCount == 0) {
      ReadNewest();
      PublishStatus();
    }

    // A batch in hand shows events above the cursor, whatever the newest
    // event id said when it was read.
    const bool inHand = ahead && !ahead->events.empty();
    if (!inHand && MaxReplicationID <= ShipCursor()) {
      if (!CommitSpan()) {
        CursorCurrent = false;
        continue;
      }
      CaughtUp = true;
      InSync = true;
      SlaveStatus = "Active-Sync";
      PublishStatus();
      continue;
    }

    TBatchRead read = inHand ? std::move(*ahead) : ReadBatch();
    // A held slave ships nothing more: the gate takes over.
    if (read.held || read.holdUnknown) {
      holdGate = true;
      continue;
    }
    ShipBatch(std::move(read));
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
      LastReplicationID = db::readInteger64(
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

TAgentThread::TBatchRead TAgentThread::ReadBatch() {
  SendBatchRead(ShipCursor());
  return ReceiveBatchRead();
}

void TAgentThread::SendBatchRead(std::int64_t after) {
  // The hold check and the batch in one request: the slave's first row in
  // replicate_slave, then the events after the cursor.
  MasterQuery->close();
  MasterQuery->setFetchAll(true);
  MasterQuery->setSql(statements::SelectInitWait(*MasterConnection, SlaveServer) + ";\n" +
                      statements::SelectBatch(after, BatchLimit));
  MasterQuery->send();
  SentBatchLimit = BatchLimit;
}

std::optional<TAgentThread::TBatchRead> TAgentThread::TakeBatchAhead() {
  if (!AheadAfter) return std::nullopt;
  const std::int64_t after = *AheadAfter;
  AheadAfter.reset();
  // Read for a cursor that is no longer the one to go on from: dropped.
  if (!CursorCurrent || after != ShipCursor()) {
    MasterQuery->close();
    return std::nullopt;
  }
  // Only a read: any failure drops it, and the cycle reads again by itself,
  // which meets the failure (or not) as the designed read does.
  try {
    TBatchRead read = ReceiveBatchRead();
    if (!read.holdUnknown) return read;
  } catch (const db::DbError&) {
  }
  MasterQuery->close();
  return std::nullopt;
}

void TAgentThread::DropBatchAhead() noexcept {
  if (!AheadAfter) return;
  AheadAfter.reset();
  MasterQuery->close();
}

TAgentThread::TBatchRead TAgentThread::ReceiveBatchRead() {
  // Read row by row, so that a batch of large events is never held whole:
  // rows are kept until the next one would pass the byte budget (the first
  // is always kept), and the rest of the result is passed over.
  struct Streamed {
    db::Query& query;
    ~Streamed() {
      query.close();
      query.setFetchAll(true);
    }
  } streamed{*MasterQuery};
  TBatchRead read;
  // The hold check's failure is left to the gate, which says what it was.
  try {
    MasterQuery->receive();
    if (!MasterQuery->eof()) read.held = MasterQuery->fieldByName("init_wait").asString() == "Y";
  } catch (const db::DbError&) {
    read.holdUnknown = true;
    return read;
  }
  if (read.held) return read;
  MasterQuery->setFetchAll(false);
  if (!MasterQuery->nextResult())
    throw db::DbError("The batch read from " + MasterConnection->describe() + " returned no batch");
  std::vector<TBatchEvent>& batch = read.events;
  std::size_t bytes = 0;
  bool full = false;
  if (!MasterQuery->eof()) {
    db::Field& eventId = MasterQuery->fieldByName("event_id");
    db::Field& sql = MasterQuery->fieldByName("sql");
    db::Field& client = MasterQuery->fieldByName("client");
    db::Field& eventTime = MasterQuery->fieldByName("event_time");
    const auto length = [](const db::Field& field) {
      const db::Value& value = field.value();
      return value ? value->size() : 0;
    };
    for (; !MasterQuery->eof(); MasterQuery->next()) {
      // Measured before anything is copied.
      const std::size_t size = length(sql) + length(client) + sizeof(TBatchEvent);
      if (!batch.empty() && bytes + size > Timings.batchBytes) {
        full = true;
        break;
      }
      bytes += size;
      batch.push_back(
          {eventId.asInteger64(), sql.asString(), client.asString(), eventTime.asDateTime()});
    }
  }
  MasterQuery->close();
  // After large rows the next batches ask for no more than fitted; once rows
  // are small again the limit grows back to the designed 100.
  if (full)
    BatchLimit = std::max(1, static_cast<int>(batch.size()));
  else if (BatchLimit < kBatchRows && bytes <= Timings.batchBytes / 2)
    BatchLimit = std::min(kBatchRows, BatchLimit * 2);
  read.more = SentBatchLimit == kBatchRows && batch.size() == static_cast<std::size_t>(kBatchRows) &&
              bytes <= kAheadBytes;
  if (!batch.empty()) {
    ++Metrics.batches;
    // The oldest event not yet committed on the slave.
    OldestPending = Span.events.empty() ? batch.front().eventTime : Span.events.front().eventTime;
  }
  return read;
}

void TAgentThread::PrepareSlave() {
  if (!SlaveMultiStatements) {
    // Events that hold several statements run as one text, and a run of plain
    // statements travels in as few requests as the slave's packet size allows.
    SlaveConnection->setMultiStatements(true);
    SlaveMultiStatements = true;
    SlaveMariaDb = SlaveConnection->serverVersion().find("MariaDB") != std::string::npos;
  }
  if (CursorEngineKnown) return;
  std::string engine;
  try {
    SlaveQuery->close();
    SlaveQuery->setSql(statements::SelectCursorTableFacts());
    SlaveQuery->open();
    if (!SlaveQuery->eof()) {
      engine = SlaveQuery->field(0).asString();
      CursorTransactional = SlaveQuery->field(1).asString() == "YES";
      CursorColumnType = SlaveQuery->field(3).asString();
      CursorLimit = CursorColumnLimit(SlaveQuery->field(2).asString(), CursorColumnType);
    }
    SlaveQuery->close();
  } catch (const db::DbError& e) {
    SlaveQuery->close();
    if (e.connectionLost() || IsSlaveUnableNow(e)) throw;
    engine = "an engine that could not be read (" + std::string(e.what()) + ")";
    CursorTransactional = false;
  }
  CursorEngineKnown = true;
  if (!CursorTransactional && !CursorEngineReported) {
    CursorEngineReported = true;
    WriteLogLine("replicate_cfg on " + SlaveServer + "/" + SlaveDatabase + " uses " +
                 (engine.empty() ? std::string("no known engine") : engine) +
                 ", which cannot roll back: shipping stays at-least-once there "
                 "(ALTER TABLE replicate_cfg ENGINE=InnoDB makes it exactly-once)");
  }
}

std::string TAgentThread::RejectedLine(const TBatchEvent& event, const std::string& message) const {
  // Duplicate keys and missing tables pass without a line.
  if (message.find("#23000") != std::string::npos || message.find("#42S02") != std::string::npos)
    return {};
  return message + " CLI>" + event.client + " SQL>" + CapStatementText(event.sql);
}

std::string TAgentThread::RefusedLine(const TBatchEvent& event, const std::string& why) const {
  return "Not applied: " + why + " would take the worker's session away for good (event_id " +
         std::to_string(event.eventId) + ") CLI>" + event.client + " SQL>" +
         CapStatementText(event.sql);
}

void TAgentThread::ShipBatch(TBatchRead read) {
  std::vector<TBatchEvent>& batch = read.events;
  if (batch.empty()) {
    // The rows above the cursor went away after the newest event id was read.
    // The unchanged cursor is saved only where it still stands: another
    // worker may have moved it on meanwhile.
    if (!CommitSpan()) {
      CursorCurrent = false;
      return;
    }
    LastSql.clear();
    SyncTime = {};
    try {
      SlaveConnection->readFirstValues(
          {statements::MoveCursor(*SlaveConnection, MasterServer, LastReplicationID,
                                  LastReplicationID),
           statements::CheckCursorMoved(*SlaveConnection, MasterServer)});
    } catch (const db::DbError& e) {
      if (!IsCursorMoved(e)) throw;
      CursorCurrent = false;
    }
    return;
  }
  PrepareSlave();
  // A cursor column made narrower than the log's ids (an int table of an
  // earlier version) cannot take them: ship what it can hold, then stop with
  // an error that says how to widen it. It is looked at again first, in case
  // it was widened meanwhile.
  if (batch.back().eventId > CursorLimit) {
    CursorEngineKnown = false;
    PrepareSlave();
    const auto beyond = std::find_if(batch.begin(), batch.end(), [this](const TBatchEvent& e) {
      return e.eventId > CursorLimit;
    });
    if (beyond == batch.begin()) {
      // What the slave transaction holds stays: it is below the limit.
      CommitSpan();
      throw db::DbError("replicate_cfg.lastreplicate on " + SlaveServer + "/" + SlaveDatabase +
                        " is " + CursorColumnType + " and cannot hold event_id " +
                        std::to_string(beyond->eventId) +
                        " (ALTER TABLE replicate_cfg MODIFY lastreplicate bigint default NULL)");
    }
    batch.erase(beyond, batch.end());
  }
  // Events above a hole that may still fill wait for it; the guard says how
  // many of the batch's first events may go now.
  const TGapDecision gaps = ApplyGapGuard(batch);
  const std::size_t shippable = gaps.shippable;
  const std::optional<db::DateTime> heldTime =
      shippable < batch.size() ? std::optional(batch[shippable].eventTime) : std::nullopt;
  batch.resize(shippable);
  if (batch.empty()) return;
  // The next batch is read while the slave applies this one, when more are
  // likely to follow at once: this batch was full and goes whole. What was
  // read is judged (the hold flag, the gap guard) when it is used.
  if (read.more && !heldTime) {
    SendBatchRead(batch.back().eventId);
    AheadAfter = batch.back().eventId;
  }

  // Runs of plain statements go into the slave transaction, which spans
  // batches; an event shipped alone ends it before it runs. A run or an
  // event that finds the cursor moved ends the batch: the next cycle reads
  // the cursor again and goes on from there.
  std::size_t done = 0;
  while (done < batch.size()) {
    if (!db::IsPlainDataStatement(batch[done].sql)) {
      if (!CommitSpan() || !ShipAlone(batch[done])) {
        CursorCurrent = false;
        break;
      }
      ++done;
      continue;
    }
    std::size_t end = done + 1;
    while (end < batch.size() && db::IsPlainDataStatement(batch[end].sql)) ++end;
    AppendToSpan(batch, done, end);
    // The transaction goes on past this batch only while the next one is
    // being read and the transaction has not spanned enough.
    const bool goesOn = end == batch.size() && read.more && !heldTime && !SpanDue();
    if (!FlushSpan(!goesOn)) {
      CursorCurrent = false;
      break;
    }
    done = end;
  }
  if (Span.open) ++Span.batches;
  // The event held back first is the oldest pending once the rest is shipped.
  if (heldTime && done == batch.size()) OldestPending = *heldTime;
  // A hole counts as passed once an event behind it is on the slave: said
  // when the transaction that holds it commits.
  if (std::string line = PassedGapsLine(gaps.passed, done); !line.empty()) {
    if (Span.open)
      Span.lines.push_back(std::move(line));
    else
      WriteLogLine(line);
  }
}

bool TAgentThread::LockCursorAt() {
  const std::vector<db::Value> values = SlaveConnection->readFirstValues(
      {statements::LockCursor(*SlaveConnection, SlaveDatabase, MasterServer, kCursorLockWait),
       statements::SelectCursor(*SlaveConnection, MasterServer)});
  CursorLocked = values[0] == "1";
  return CursorLocked && values[1] &&
         db::Integer64Value(values[1], "lastreplicate") == LastReplicationID;
}

void TAgentThread::UnlockCursor() noexcept {
  if (!CursorLocked) return;
  CursorLocked = false;
  // A lost session took its lock with it.
  if (!SlaveConnection->connected()) return;
  try {
    SlaveConnection->readFirstValues(
        {statements::UnlockCursor(*SlaveConnection, SlaveDatabase, MasterServer)});
  } catch (...) {
    // Gone with the session at the latest.
  }
}

void TAgentThread::InsertZeroCursor() {
  // Two workers of one slave may both find no row; without a primary key on
  // server both inserts would succeed. Under the named lock the second one
  // finds the first one's row. A lock another worker holds means that worker
  // is at it: the cursor read after this shows its row, or the next cycle does.
  const CursorUnlock unlock{this};
  const std::vector<db::Value> values = SlaveConnection->readFirstValues(
      {statements::LockCursor(*SlaveConnection, SlaveDatabase, MasterServer, kCursorLockWait),
       statements::CountCursor(*SlaveConnection, MasterServer)});
  CursorLocked = values[0] == "1";
  if (CursorLocked && db::IntegerValue(values[1], "cc") == 0)
    db::runStatement(*SlaveQuery, statements::InsertZeroCursor(*SlaveConnection, MasterServer));
}

void TAgentThread::AppendToSpan(const std::vector<TBatchEvent>& batch, std::size_t first,
                                std::size_t end) {
  if (Span.events.empty()) Span.began = db::SteadyMsecs();
  for (std::size_t i = first; i < end; ++i) {
    Span.events.push_back(batch[i]);
    Span.bytes += batch[i].sql.size();
  }
  Span.given.resize(Span.events.size(), false);
  Span.transient.resize(Span.events.size(), 0);
}

bool TAgentThread::SpanDue() const {
  return Span.batches + 1 >= Timings.spanBatches ||
         db::SteadyMsecs() - Span.began >= Timings.spanMs || Span.bytes >= Timings.batchBytes;
}

void TAgentThread::NoteAutoIncrementRollback(const TBatchEvent* stoppedAt) {
  bool took = Span.tookIds;
  Span.tookIds = false;
  // The statement the transaction stopped at may have taken a value before it failed.
  if (stoppedAt) {
    const std::vector<std::string_view> word = db::LeadingWords(stoppedAt->sql, 1);
    took = took || (!word.empty() && (IsWord(word[0], "INSERT") || IsWord(word[0], "REPLACE")));
  }
  if (!took || Span.events.empty()) return;
  const std::int64_t low = Span.events.front().eventId;
  const std::int64_t high = Span.events.back().eventId;
  AutoIncrementRerun = AutoIncrementRerun ? std::pair(std::min(low, AutoIncrementRerun->first),
                                                      std::max(high, AutoIncrementRerun->second))
                                          : std::pair(low, high);
}

bool TAgentThread::CommitSpan() {
  if (!Span.open && Span.events.empty()) return true;
  return FlushSpan(true);
}

void TAgentThread::SettleSpan() noexcept {
  // A pass that failed elsewhere (the master, a publication) leaves what the
  // slave transaction shipped intact: it is committed if the slave is there.
  try {
    if (Span.open && SlaveConnection->connected()) CommitSpan();
  } catch (...) {
    // Rolled back with the failure; shipped again from the cursor committed.
  }
  DropSpan();
}

void TAgentThread::DropSpan() noexcept { Span = TSpan{}; }

bool TAgentThread::FlushSpan(bool commit) {
  if (!Span.open && Span.events.empty()) return true;
  // A cursor table that cannot roll back cannot guard the transaction from
  // inside it: each run goes alone under the cursor's named lock instead,
  // and the cursor moves after the commit.
  if (!CursorTransactional) commit = true;
  const CursorUnlock unlock{this};
  if (!CursorTransactional && !LockCursorAt()) {
    DropSpan();
    return false;
  }
  constexpr std::size_t kNone = SIZE_MAX;
  // An event given up on is left out of a resend, and logged (or passed
  // silently) once the transaction commits.
  const auto GiveUp = [this](std::size_t event, std::string line) {
    Span.given[event] = true;
    if (line.empty()) return;
    Span.lines.push_back(std::move(line));
    ++Span.rejected;
  };
  const std::size_t count = Span.events.size();
  const std::int64_t to = Span.events.back().eventId;
  const std::string checkCursor = statements::CheckCursorMoved(*SlaveConnection, MasterServer);

  db::StatementPipeline pipeline(*SlaveConnection);
  for (;;) {
    // A transaction that is not open yet (or was rolled back) begins with
    // BEGIN and carries every event not given up; an open one takes the
    // events appended since its last request. The cursor's move comes before
    // the events, so that it locks the cursor row before anything else: a
    // session that ships the same events (another worker, or the session of
    // an agent that died and is still committing its last request) waits
    // until this one ends, and the check then stops the request before the
    // events if the cursor is no longer the one this transaction started
    // from. The row stays locked until the commit, so the transaction's
    // later requests carry no move; the one that commits moves the cursor
    // on to its last event. With a cursor table that cannot roll back the
    // move and its check come after the commit, so that a crash in between
    // ships the run again instead of skipping it.
    const bool fresh = !Span.open;
    const std::size_t first = fresh ? 0 : Span.sent;
    std::vector<std::string> list;
    std::vector<std::size_t> eventAt;  // the span event of each entry; kNone for the others
    std::size_t guardAt = kNone;
    const auto addCursor = [&](std::int64_t from) {
      list.push_back(statements::MoveCursor(*SlaveConnection, MasterServer, from, to));
      list.push_back(checkCursor);
      eventAt.insert(eventAt.end(), 2, kNone);
      guardAt = list.size() - 1;
    };
    if (fresh) {
      list.push_back("BEGIN");
      eventAt.push_back(kNone);
    }
    if (CursorTransactional && fresh) addCursor(LastReplicationID);
    for (std::size_t i = first; i < count; ++i) {
      if (Span.given[i]) continue;
      list.push_back(Span.events[i].sql);
      eventAt.push_back(i);
    }
    if (CursorTransactional && !fresh && commit && Span.moved != to) addCursor(Span.moved);
    std::size_t commitAt = kNone;
    if (commit) {
      commitAt = list.size();
      list.push_back("COMMIT");
      eventAt.push_back(kNone);
    }
    if (!CursorTransactional) addCursor(LastReplicationID);

    bool again = false;
    std::size_t from = 0;
    while (from < list.size()) {
      const db::PipelineResult result = pipeline.run(list, from);
      for (std::size_t i = from; i < result.stoppedAt && i < list.size(); ++i)
        if (eventAt[i] != kNone && result.insertIds[i] != 0) Span.tookIds = true;
      if (!result.error) break;
      const db::DbError& error = *result.error;
      const std::size_t at = result.stoppedAt;
      const std::size_t event = eventAt[at];
      const TBatchEvent* stopped = event != kNone ? &Span.events[event] : nullptr;
      const bool committed = commitAt != kNone && at > commitAt;
      if (at == guardAt && IsCursorMoved(error)) {
        // Another session moved the cursor: nothing of this transaction is
        // applied (with a cursor table that cannot roll back it was, under
        // the named lock, so only someone who ignores that lock moved it).
        // The next cycle reads the cursor again.
        if (!committed) SlaveConnection->rollback();
        DropSpan();
        return false;
      }
      // After the commit only the cursor of a table that cannot roll back is
      // left: its failure ships the run again in a later pass.
      if (error.connectionLost() || committed) {
        if (!committed) NoteAutoIncrementRollback(stopped);
        DropSpan();
        throw error;
      }
      if (IsSlaveUnableNow(error)) {
        if (SlaveConnection->inTransaction()) SlaveConnection->rollback();
        NoteAutoIncrementRollback(stopped);
        DropSpan();
        throw error;
      }
      if (stopped && IsOversize(error)) {
        // Never sent: the transaction and the connection are as they were.
        GiveUp(event, OversizeLine(*stopped, error.what()));
        from = at + 1;
        continue;
      }
      // A rejected statement rolls back only itself. Anything that ended the
      // transaction has taken its earlier statements with it.
      if (!IsTransientFailure(error.number()) && SlaveConnection->inTransaction()) {
        if (!stopped) {
          SlaveConnection->rollback();
          DropSpan();
          throw error;
        }
        GiveUp(event, RejectedLine(*stopped, error.what()));
        from = at + 1;
        continue;
      }
      // The whole transaction goes again from the cursor committed.
      SlaveConnection->rollback();
      NoteAutoIncrementRollback(stopped);
      Span.open = false;
      Span.sent = 0;
      // A stop does not wait for the tries left: it all goes again at the next start.
      if (Terminated()) {
        DropSpan();
        return false;
      }
      if (++(stopped ? Span.transient[event] : Span.cursorTransient) >= kShipTries) {
        if (!stopped) {
          DropSpan();
          throw error;
        }
        GiveUp(event, RejectedLine(*stopped, error.what()));
      }
      again = true;
      break;
    }
    if (!again) break;
  }
  if (!Span.open || commit) Span.moved = to;
  Span.open = !commit;
  Span.sent = count;
  Span.to = to;
  if (commit) SpanCommitted();
  return true;
}

void TAgentThread::SpanCommitted() {
  // Only now do the transaction's outcomes count. Each event given up on was
  // either logged (one line) or passed silently.
  TSpan span = std::move(Span);
  DropSpan();
  const auto givenUp = static_cast<std::uint64_t>(std::count(span.given.begin(), span.given.end(), true));
  Metrics.eventsApplied += span.events.size() - givenUp;
  Metrics.statementsRejected += span.rejected;
  Metrics.statementsPassedSilently += givenUp - span.rejected;
  LastReplicationID = span.to;
  CursorCurrent = true;
  Processed(span.events.back());
  for (const std::string& line : span.lines) WriteLogLine(line);
  // Said only when this transaction carried some of those events again: a
  // run counted as rolled back with its connection may have committed after
  // all (the server runs a request to its end when nobody reads the reply),
  // and the cursor then starts past it.
  if (AutoIncrementRerun && span.to >= AutoIncrementRerun->first) {
    if (span.events.front().eventId <= AutoIncrementRerun->second)
      WriteLogLine("Events " + std::to_string(AutoIncrementRerun->first) + ".." +
                   std::to_string(AutoIncrementRerun->second) +
                   " went to the slave again after a rollback: rows the slave's AUTO_INCREMENT "
                   "numbered may carry other ids than on the master (logged statements should "
                   "name their keys)");
    AutoIncrementRerun.reset();
  }
}

void TAgentThread::Processed(const TBatchEvent& event) {
  LastSql = event.sql.substr(0, kShownStatementSize);
  SyncTime = event.eventTime;
  // Until the next batch is read, the last event processed stands in for
  // the oldest one pending (a little older than the true one).
  OldestPending = event.eventTime;
}

bool TAgentThread::ShipAlone(const TBatchEvent& event) {
  // Another worker of this slave ships the same event under the same lock;
  // whichever comes second finds the cursor moved and runs nothing.
  const CursorUnlock unlock{this};
  if (!LockCursorAt()) return false;

  std::string line;
  std::uint64_t* outcome = &Metrics.eventsApplied;
  if (const std::optional<std::string> refusal = SessionRefusal(event.sql)) {
    line = RefusedLine(event, *refusal);
    outcome = &Metrics.statementsRejected;
  } else {
    // Sent as it stands and judged by the server as today: a text that holds
    // several statements is one statement to it. One too large for the slave
    // is refused without being sent, as a rejected statement.
    db::StatementPipeline pipeline(*SlaveConnection);
    const db::PipelineResult result = pipeline.run({event.sql});
    if (result.error) {
      const db::DbError& error = *result.error;
      if (error.connectionLost() || IsSlaveUnableNow(error)) throw error;
      line = IsOversize(error) ? OversizeLine(event, error.what())
                               : RejectedLine(event, error.what());
      outcome = line.empty() ? &Metrics.statementsPassedSilently : &Metrics.statementsRejected;
    }
  }

  // What the event did to the session is undone before the worker's own
  // statements run on it; then the cursor moves past the event and the lock
  // goes, all in one request.
  std::vector<std::string> request = SessionRestore(SlaveDatabase, kCharset, SlaveMariaDb);
  request.push_back(
      statements::MoveCursor(*SlaveConnection, MasterServer, LastReplicationID, event.eventId));
  request.push_back(statements::CheckCursorMoved(*SlaveConnection, MasterServer));
  request.push_back(statements::UnlockCursor(*SlaveConnection, SlaveDatabase, MasterServer));
  std::vector<db::Value> values;
  try {
    values = SlaveConnection->readFirstValues(request);
  } catch (const db::DbError& e) {
    // Moved by someone who ignores the lock: the next cycle reads it again.
    if (IsCursorMoved(e)) return false;
    throw;
  }
  CursorLocked = false;
  // The first value is the default database the event left the session in.
  if (line.empty() && values[0] && *values[0] != SlaveDatabase) {
    line = RefusedLine(event, "use of another database (" + *values[0] + ")");
    outcome = &Metrics.statementsRejected;
  }
  if (!line.empty()) WriteLogLine(line);
  LastReplicationID = event.eventId;
  Processed(event);
  ++*outcome;
  return true;
}

}  // namespace tevra::replication
