#pragma once

#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AgentTimings.h"
#include "BatchEvent.h"
#include "DateTime.h"
#include "GapGuard.h"
#include "GapProbe.h"
#include "HandOff.h"
#include "LogSink.h"
#include "MasterNews.h"
#include "StallWatch.h"
#include "StatusSink.h"
#include "ThreadConnections.h"

namespace tevra::replication {

// The replication worker of one slave: ships the master's logged statements to
// its slave in event order and keeps the slave's cursor in replicate_cfg. It
// does not touch the lock: the master watch (MasterWatch.h) keeps its
// heartbeat, so that no slave can hold it up.
//
// Given the news of the master watch (MasterNews.h), it takes the newest
// event id from there while that is fresh, and once caught up it sleeps there
// until the watch wakes it (new events, its hold flag, the watch losing the
// master), until it is stopped, or for at most the idle wake; the watch
// publishes its "Active-Sync" meanwhile. Without news, or while the watch has
// no fresh read, it reads the newest event id itself and pauses between
// passes.
//
// Created by the user-interface thread, not started ("suspended"); start() it
// with QThread::LowPriority. It publishes its status into its roster row (the
// status sink) and its error lines into the message log (the log sink) only
// through the hand-off, blocking until the user-interface thread has run the
// update.
//
// Thread-safety: Terminate() and Terminated() may be called from any thread;
// everything else belongs to the worker's own thread once it runs.
class TAgentThread : public QThread, protected db::ThreadConnections {
  Q_OBJECT

 public:
  // The character set of the worker's connections and of the logged statements.
  static constexpr const char* kCharset = "tis620";

  // The master's login keeps its port; the slave is always reached on 3306.
  TAgentThread(status::TStatusSink* Roster, const db::Login& master, const db::Login& slave,
               status::TLogSink* LogMemo, std::shared_ptr<status::THandOff> handOff,
               TAgentTimings timings = {}, std::shared_ptr<TMasterNews> news = nullptr);
  ~TAgentThread() override;

  // Asks the worker to end; it leaves its loop at its next check, and a pause
  // in progress or a run's retries are cut short. A worker still waiting on
  // a server once the stop time (TAgentTimings::stopCut) has passed has its
  // connections cut (the user-interface thread's event loop runs that timer).
  void Terminate();
  bool Terminated() const;

  // For tests, before start(): the statement that lists the master's open
  // writing transactions (TGapProbe::kListStatement).
  void setGapListStatement(std::string sql) { GapProbe = TGapProbe(std::move(sql)); }

  const std::string& slaveServer() const { return SlaveServer; }
  const std::string& slaveDatabase() const { return SlaveDatabase; }

 protected:
  void run() override;

 private:
  // The thread body (AgentThread.cpp): opens both connections, makes sure the
  // slave has replicate_cfg, then repeats ReplicationPass until termination.
  void Execute();
  enum class StartOutcome { Running, Terminated, SlaveIsMaster };
  // Connects both servers, makes sure they are not one database, sets the
  // character set and bootstraps replicate_cfg. A failure is published (the
  // server being connected to, with the error kept for monitoring), logged,
  // and the start tried again after the error pause.
  StartOutcome StartUp();
  // True when the slave's connection reaches the master's own server and
  // database, however the roster spells its address (see TakeServerMark).
  bool SlaveIsMasterServer();
  // The refusal of a slave that is the master: "Error" and the designed text.
  void RefuseSlaveIsMaster();

  // Worker thread: sets the published fields and hands them over.
  void SetStatus(const std::string& status, const std::string& text);
  void PublishStatus();
  // The published fields are as the last publication showed them, and that
  // is younger than the pass pause.
  bool PublishedUnchanged() const;
  // The published fields as one publication (read by ShowStatus, and left
  // with the news while the worker sleeps).
  status::TStatusPublication Publication() const;
  // After a pass that returned normally: sleeps on the news when the slave
  // is caught up and the watch's read is fresh, else pauses for the pass pause.
  void IdleWait();
  // Takes the newest event id from the news when it is fresh there (counted
  // as a read); false when it is not.
  bool TakeWatchedNewest();
  // Worker thread, before each publication: brings the lag, the progress
  // time and the stall flag up to date, and logs a stall's beginning and end.
  void UpdateMetrics();
  // Worker thread: keeps an error's text and time for monitoring.
  void RecordError(const std::string& text);
  // Reads the master's newest event id, and the master's clock in the same
  // request, so that the lag is aged by the master's clock and never by this
  // computer's (whose time zone and setting may differ from the master's).
  void ReadNewest();
  // While held: reads the master's newest event id and the slave's cursor
  // (no more often than a pass would), so that a held slave shows how far
  // behind it is and stalls when held too long. Failures are left to the
  // hold check.
  void RefreshWhileHeld();
  void WriteLogLine(const std::string& text);
  // User-interface thread, run through the hand-off while the worker waits.
  void ShowStatus();
  void AppendLogLine();

  // One replication pass (ReplicationPass.cpp): brings the slave up to the
  // master's newest event, or ends with an error. The slave transaction is
  // committed before it returns, and settled when it fails.
  void ReplicationPass();
  // The pass's cycles.
  void PassCycles();
  // Ships one batch (events after ShipCursor(), in order; TBatchRead below);
  // returns normally or ends with the error that ended it.
  struct TBatchRead;
  void ShipBatch(TBatchRead read);
  // The gap guard over a batch just read from the master (event ids
  // ascending, all above ShipCursor()): decides how many of its leading
  // events may be shipped now and which holes in front of them are passed
  // (the caller logs those once the events behind them are shipped:
  // PassedGapsLine). When it holds back the whole (non-empty) batch, it
  // publishes "Wait for event N" and ends the pass as if caught up, so the
  // worker pauses before it looks again. Reads the master (MasterConnection)
  // when the batch shows a gap; logs a fall-back of the probe once.
  TGapDecision ApplyGapGuard(const std::vector<TBatchEvent>& batch);

  // Sleeps, waking early when termination is asked for.
  void Pause(std::int64_t milliseconds);
  // Set at construction, constant afterwards. The connections and queries
  // (MasterConnection, MasterQuery, SlaveConnection, SlaveQuery) are the
  // worker thread's own, made and released around Execute.
  status::TStatusSink* Roster;
  const std::string& MasterServer;
  const std::string& MasterDatabase;
  const std::string& SlaveServer;
  const std::string& SlaveDatabase;

  // Written by the worker thread only; ShowStatus reads them on the
  // user-interface thread while the worker waits for it, so no lock is needed.
  std::int64_t LastReplicationID = 0;
  std::int64_t MaxReplicationID = 0;
  std::string LastSql;
  std::string SlaveStatus;
  bool CaughtUp = false;
  // The last pass ended with the slave at the newest event ("Active-Sync"),
  // not waiting on a hole.
  bool InSync = false;
  std::int64_t LastMaxRefresh = 0;
  db::DateTime SyncTime;
  std::int32_t MaxRefreshCount = 0;

  // The fields of the last publication (metrics aside) and its tick.
  std::optional<status::TStatusPublication> Published;
  std::int64_t PublishedTick = 0;

  status::TLogSink* LogMemo;
  // Read by AppendLogLine while the worker waits, like the fields above.
  std::string LogLine;

  // Set at construction, constant afterwards.
  std::shared_ptr<status::THandOff> HandOff;
  TAgentTimings Timings;
  // The master watch's reads and the sleep of a caught-up worker; may be null.
  std::shared_ptr<TMasterNews> News;

  // Monitoring, written by the worker thread only; ShowStatus copies Metrics
  // while the worker waits, like the fields above.
  status::TWorkerMetrics Metrics;
  // When the oldest event not yet applied was logged, as far as known: the
  // first event of the batch being shipped, or the event after the last run
  // committed. Unset until a batch has been read.
  std::optional<db::DateTime> OldestPending;
  status::TStallWatch StallWatch;
  // The cursor at the last publication; unset until the cursor was read.
  std::optional<std::int64_t> ObservedCursor;
  bool CursorKnown = false;
  // LastReplicationID is the slave's cursor as this worker read or wrote it
  // in this pass; false until read, and once a shipment found it moved.
  bool CursorCurrent = false;
  // The start succeeded and the worker has not yet left its loop.
  bool Started = false;
  // The master's clock (DateTime::toMsecs of its now()) as ReadNewest last
  // read it, and the steady-clock tick of that read; unset until read.
  std::optional<std::int64_t> MasterClockMs;
  std::int64_t MasterClockTick = 0;

  // The worker thread's own: what it knows of the holes in the log.
  TGapGuard GapGuard;
  TGapProbe GapProbe;

  // Guards the termination request against a pause that is just beginning.
  std::mutex PauseMutex;
  std::condition_variable PauseWake;

  // Shipping of a batch (ReplicationPass.cpp). Plain data statements travel
  // together in one slave transaction that also carries the cursor (and may
  // span batches: TSpan), so that what a crash or a lost connection cuts
  // short leaves nothing behind and runs again whole; every other event runs
  // alone.
  //
  // A batch read from the master together with the slave's hold flag.
  struct TBatchRead {
    // The first replicate_slave row of the slave's host holds it ("Y").
    bool held = false;
    // The hold check failed: the gate checks again by itself.
    bool holdUnknown = false;
    // The batch, in event order; empty when held or unknown.
    std::vector<TBatchEvent> events;
    // It filled the designed 100 rows with small events: more are likely to
    // follow at once, and the next batch may be read ahead.
    bool more = false;
  };
  // The hold flag and the next batch after the cursor (at most 100 events),
  // in one request. Raises the error of the batch's statement.
  TBatchRead ReadBatch();
  // Sends the read of the hold flag and the batch after `after` on
  // MasterQuery, without waiting for the reply; ReceiveBatchRead reads it.
  void SendBatchRead(std::int64_t after);
  TBatchRead ReceiveBatchRead();
  // The batch read sent ahead (AheadAfter): its reply when it was read after
  // the cursor the worker goes on from and arrived without a failure;
  // nothing otherwise (the read is then dropped).
  std::optional<TBatchRead> TakeBatchAhead();
  // Drops a batch read sent ahead, reading what is left of its reply.
  void DropBatchAhead() noexcept;
  // Once per worker: multi-statement requests on the slave connection, and a
  // look at the engine of replicate_cfg (see CursorTransactional).
  void PrepareSlave();
  // The slave transaction in which runs of plain data statements travel,
  // with the cursor's move: it spans up to spanBatches batches or spanMs
  // (whichever first; TAgentTimings) while a catch-up goes on, and ends
  // before every event shipped alone, at a hold, a hole, a stop and when the
  // slave has caught up. What it shipped counts, and its log lines are
  // written, only once it commits. A failure that ends it (a deadlock, a
  // lock-wait time-out, KILL QUERY) sends it all again from the cursor
  // committed; a lost connection ends the pass, and the next one ships from
  // that cursor.
  struct TSpan {
    // Its events in order, kept until committed to be sent again.
    std::vector<TBatchEvent> events;
    // Given up: rejected, too large, or failed on every try; left out of a
    // resend, so that each is logged once.
    std::vector<bool> given;
    // Per event, failures that were not the statement's fault.
    std::vector<int> transient;
    // The same for the cursor statements and the commit.
    int cursorTransient = 0;
    // BEGIN sent, neither committed nor rolled back; the events sent in it,
    // the last of them, and the cursor it has written (at its first request).
    bool open = false;
    std::size_t sent = 0;
    std::int64_t to = 0;
    std::int64_t moved = 0;
    // A statement of the open transaction took AUTO_INCREMENT values.
    bool tookIds = false;
    // Batches it holds, when it began (steady ms), the bytes of its statements.
    std::size_t batches = 0;
    std::int64_t began = 0;
    std::size_t bytes = 0;
    // Lines written once it commits; `rejected` of them for rejected statements.
    std::vector<std::string> lines;
    std::uint64_t rejected = 0;
  };
  // The cursor the next batch follows: inside the open transaction, or the
  // one committed.
  std::int64_t ShipCursor() const { return Span.open ? Span.to : LastReplicationID; }
  // Adds batch[first, end), all plain data statements, to the transaction.
  void AppendToSpan(const std::vector<TBatchEvent>& batch, std::size_t first, std::size_t end);
  // The transaction has spanned enough: this batch is the last it takes.
  bool SpanDue() const;
  // Sends what of the transaction has not been sent (all of it after a
  // rollback), and commits it when `commit` (always with a cursor table that
  // cannot roll back, which takes the cursor's named lock). True when sent,
  // or committed; false, with nothing of it kept, when the slave's cursor is
  // no longer the one committed or a stop ended its tries. Raises the error
  // of a lost connection or of a failed cursor move or commit, with nothing
  // of it kept.
  bool FlushSpan(bool commit);
  // FlushSpan(true) when there is anything to commit.
  bool CommitSpan();
  // After a pass that failed: commits an open transaction if the slave is
  // there, else drops it. Never fails.
  void SettleSpan() noexcept;
  void DropSpan() noexcept;
  // Committed: counts its outcomes, writes its lines, moves LastReplicationID.
  void SpanCommitted();
  // The statement and time shown, after an event was processed.
  void Processed(const TBatchEvent& event);
  // Runs one event by itself (autocommit) under the cursor's named lock,
  // puts the session back (SessionGuard.h) and moves the cursor past it.
  // False, with nothing run, when the cursor is no longer LastReplicationID
  // (or another worker holds the lock: it is running this event).
  bool ShipAlone(const TBatchEvent& event);
  // The cursor's named lock on the slave session (LockCursor): taken, waiting
  // a few seconds at most, together with a read of the cursor. False when not
  // taken, or when taken and the cursor is no longer LastReplicationID.
  bool LockCursorAt();
  // Releases the lock when held; failures are ignored (a lost session took it).
  void UnlockCursor() noexcept;
  // Releases the cursor's named lock however the scope ends.
  struct CursorUnlock {
    TAgentThread* worker;
    ~CursorUnlock() { worker->UnlockCursor(); }
  };
  // Inserts the cursor row of this master (0) unless another worker did.
  void InsertZeroCursor();
  // The line of an event the worker refused to run on its session.
  std::string RefusedLine(const TBatchEvent& event, const std::string& why) const;
  // The transaction rolled back (stoppedAt: the event it stopped at, if
  // any): when its statements had taken AUTO_INCREMENT values, its events
  // are remembered, so that the transaction that ships them again says so
  // once committed.
  void NoteAutoIncrementRollback(const TBatchEvent* stoppedAt);
  // The log line of a statement the slave rejected, or nothing for the
  // tolerated duplicate keys and missing tables.
  std::string RejectedLine(const TBatchEvent& event, const std::string& message) const;

  // Worker thread only. Whether multi-statement requests are switched on.
  bool SlaveMultiStatements = false;
  // Whether the engine of replicate_cfg has been looked at, and whether it
  // can roll back: only then does the cursor travel inside the transaction.
  // Otherwise it is written after the commit, so that a crash in between
  // ships the batch again (at least once) instead of skipping it.
  bool CursorEngineKnown = false;
  bool CursorTransactional = false;
  bool CursorEngineReported = false;
  // The largest cursor replicate_cfg's column can hold (an int column made by
  // an earlier version stops short of a bigint log's ids).
  std::int64_t CursorLimit = INT64_MAX;
  std::string CursorColumnType;
  // Whether the slave server is MariaDB (it has a statement time limit to put back).
  bool SlaveMariaDb = false;
  // Whether this worker's session holds the cursor's named lock.
  bool CursorLocked = false;
  // How many rows the next batch asks for: 100, fewer after large rows.
  int BatchLimit = 100;
  // The limit of the batch read last sent.
  int SentBatchLimit = 100;
  // The cursor after which a batch read was sent ahead, while its reply is
  // unread on MasterQuery: nothing else uses the master connection then.
  std::optional<std::int64_t> AheadAfter;
  // Events of a transaction rolled back after its INSERTs had taken
  // AUTO_INCREMENT values: the first and last event id, until a transaction
  // shipping them commits.
  std::optional<std::pair<std::int64_t, std::int64_t>> AutoIncrementRerun;
  // The slave transaction (see TSpan).
  TSpan Span;

  // Set at construction; runs on the user-interface thread once Terminate()
  // has armed it and cuts the connections of a worker that has not ended.
  QTimer CutTimer;
};

}  // namespace tevra::replication
