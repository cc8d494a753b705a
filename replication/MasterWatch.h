#pragma once

#include <QByteArray>
#include <QThread>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "AgentTimings.h"
#include "Connection.h"
#include "LockStamp.h"
#include "MasterNews.h"

namespace tevra::replication {

// The one watcher of the master a running agent has, on a master connection
// of its own and on a thread of its own, so that nothing a slave or the
// user-interface thread does can hold it up. It keeps the lock's heartbeat in
// replicate_lock (workers do not touch the lock), and, given the news of a
// Start (MasterNews.h), reads for all workers what each would otherwise read
// for itself: the newest event id (the designed statement, every
// newestPoll), and the hold flags of every slave in one statement and the
// master's clock (every holdPoll). It reports both to the news, which wakes the caught-up workers
// sleeping there, and has "Active-Sync" published for those every pass
// pause. A read that fails tells the news so (the workers then read for
// themselves) and is tried again after the error pause; the watch goes on
// reading after the lock was lost, as the workers go on shipping.
//
// Every heartbeat interval it opens a transaction, reads the lock row for
// update and compares it with the stamp it wrote last (the first time: the
// stamp Start left). When the row is still this agent's it stamps it (the
// designed update, every row) and reads the new stamp back; the transaction
// keeps a forcing agent's Start from slipping in between the test and the
// stamp. When another agent has stamped the row since ("force", or an agent
// that started after this one's heartbeat had lapsed) or the row is gone, it
// stamps nothing, says so once (lockLost) and writes no heartbeat again: the
// lock is not this agent's any more. A heartbeat that fails (the master does
// not answer) is tried again after the error pause; once no heartbeat has
// been written for longer than the lock age, lockUnconfirmed says that the
// lock may have lapsed, until a heartbeat finds the row this agent's again.
//
// It reports only through its signals, which it emits on its own thread and
// never waits on (connect them to receivers on the user-interface thread,
// queued), and through the news, whose publications it posts without
// waiting. After Terminate() it emits nothing more and stamps nothing more,
// so the host can delete the row, or leave it as the program's end does; the
// news then has no fresh read any more.
//
// Created by the user-interface thread and start()ed there once Start has
// taken the lock; the host waits for `finished` before it frees it.
//
// Thread-safety: Terminate() and Terminated() from any thread; everything
// else belongs to the watch's own thread once it runs.
class TMasterWatch : public QThread {
  Q_OBJECT

 public:
  // master: the master's login, with its port. stamp: the lock row as Start
  // left it (nothing when it left none). timings: the heartbeat interval, the
  // intervals of the reads, the error pause and the connection's time-outs.
  // lockAgeMs: how long a heartbeat keeps the lock. news: where the reads go;
  // without it the watch keeps the heartbeat only.
  TMasterWatch(const db::Login& master, std::optional<TLockStamp> stamp, TAgentTimings timings,
               std::int64_t lockAgeMs, std::shared_ptr<TMasterNews> news = nullptr,
               QObject* parent = nullptr);
  ~TMasterWatch() override;

  // Asks the watch to end; a wait in progress is cut short, a heartbeat in
  // progress ends with its transaction. No signal follows.
  void Terminate();
  bool Terminated() const;

 signals:
  // A heartbeat found the row this agent's and stamped it; wallSeconds: when
  // (seconds since the Unix epoch).
  void heartbeatWritten(double wallSeconds);
  // No heartbeat has been written for longer than the lock age.
  void lockUnconfirmed();
  // The row is another agent's, or gone; line: the message-log line saying
  // so. Emitted once; no heartbeat follows.
  void lockLost(const QByteArray& line);

 protected:
  void run() override;

 private:
  enum class Beat { Stamped, Lost, Failed };

  // One heartbeat: tests the row and stamps it in one transaction. found:
  // the row as the test read it.
  Beat Heartbeat(db::Connection& master, db::Query& query, std::optional<TLockStamp>& found);
  // Reads the newest event id into the news; false when the read failed.
  bool ReadNewest(db::Query& query);
  // Reads every slave's hold flag into the news, then the master's clock.
  void ReadHolds(db::Query& query);
  void ReadClock(db::Query& query);
  // The line that says why the lock is no longer this agent's.
  std::string LostLine(const std::optional<TLockStamp>& found) const;
  // Sleeps, waking early when termination is asked for.
  void Pause(std::int64_t milliseconds);

  // Set at construction, constant afterwards.
  const db::Login master_;
  const TAgentTimings timings_;
  const std::int64_t lockAgeMs_;
  const std::shared_ptr<TMasterNews> news_;

  // The watch's thread only (set at construction, before it runs): the stamp
  // this agent wrote last, and those of heartbeats whose commit went
  // unanswered since (written or not, they are this agent's).
  std::optional<TLockStamp> stamp_;
  std::vector<TLockStamp> uncertain_;

  // Guards the termination request against a pause that is just beginning.
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
};

}  // namespace tevra::replication
