#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HandOff.h"
#include "StatusSink.h"

namespace tevra::replication {

// What the master watch (MasterWatch.h) has read of the master, shared with
// the workers of the same Start, and the caught-up workers sleeping until it
// changes.
//
// The watch reads the newest event id every few hundred milliseconds and the
// hold flags of every slave every few seconds, and reports both here. A worker
// that has caught up leaves its cursor, its host and its last publication here
// and sleeps until one of these comes: an event above its cursor, the first
// row of its host in replicate_slave holding it ("Y"), a read of the hold
// flags that failed, the watch losing the master or ending, its own
// termination, or the longest sleep it asked for. Meanwhile the watch has
// "Active-Sync" published for every sleeper, with the newest event id and a
// new progress time, in one hand-off about once a second, as the idle
// worker's own pass did. A sleeping worker sends nothing to either server.
//
// The newest event id counts only while it is fresh: the last read succeeded
// and is no older than the bound given at construction. Without a fresh read
// a worker reads the master itself and pauses between passes, as a worker
// without a watch does, and a worker does not sleep here: so a watch that has
// lost the master leaves nobody waiting on it.
//
// Thread-safety: every member may be called from any thread. Create it with
// std::make_shared: publications reach it through a weak reference.
class TMasterNews : public std::enable_shared_from_this<TMasterNews> {
 public:
  // Why a sleep ended.
  enum class Wake {
    Events,     // the newest event id is above the sleeper's cursor
    Hold,       // the first row of its host holds it, or the flags could not be read
    Unwatched,  // no fresh read: not slept at all, or the watch lost the master since
    Stopped,    // the worker's termination was asked for
    Interval,   // the longest sleep has passed
  };

  // What a caught-up worker leaves here while it sleeps.
  struct TSleeper {
    std::int64_t cursor = 0;
    std::string slave;     // the slave's host: its roster row and its hold flag
    std::string database;  // the slave's database: its roster row
    status::TStatusSink* roster = nullptr;
    // Its last publication ("Active-Sync"): published again about once a
    // second with the newest event id and a new progress time.
    status::TStatusPublication publication;
  };

  // handOff: to the thread the rosters belong to. freshMs: how old the last
  // read of the newest event id may be and still count.
  TMasterNews(std::shared_ptr<status::THandOff> handOff, std::int64_t freshMs);
  TMasterNews(const TMasterNews&) = delete;
  TMasterNews& operator=(const TMasterNews&) = delete;

  // ---- the watch

  // The newest event id as just read; wakes every sleeper whose cursor is below it.
  void NewestRead(std::int64_t newest);
  // The master's clock as just read (db::DateTime::toMsecs of its now()):
  // workers age the events they wait for by it.
  void ClockRead(std::int64_t masterMs);
  // The hold flags as just read, (host, init_wait) in the order the master
  // returned them: the first row of a host decides for it. Wakes every
  // sleeper whose host it holds.
  void HoldsRead(const std::vector<std::pair<std::string, std::string>>& flags);
  // The hold flags could not be read: wakes every sleeper, so that each one's
  // own check says what the master answers.
  void HoldsFailed();
  // The master is out of reach, or the watch ends: nothing is fresh until
  // the next read of the newest event id, and every sleeper wakes.
  void Lost();
  // Has the sleepers' rows published through the hand-off and returns at
  // once; a publication still waiting to be served is not doubled.
  void PublishSleepers();

  // ---- the workers

  // The newest event id as the watch last read it, while fresh.
  std::optional<std::int64_t> Newest() const;
  // The master's clock as the watch last read it, and the steady-clock tick
  // (db::SteadyMsecs) of that read; nothing before the first read or while
  // the newest event id is not fresh.
  struct TClock {
    std::int64_t masterMs = 0;
    std::int64_t tick = 0;
  };
  std::optional<TClock> Clock() const;
  // Sleeps until one of the wakes above, or longestMs. Returns Unwatched at
  // once, without sleeping, when there is no fresh read, and Events at once
  // when the newest event id is already above the cursor. mutex and wake are
  // the worker's own pause, which its termination request notifies under the
  // mutex; stopped tells whether that request was made.
  Wake Sleep(TSleeper sleeper, std::int64_t longestMs, std::mutex& mutex,
             std::condition_variable& wake, const std::function<bool()>& stopped);

  // How many workers sleep here now.
  std::size_t Sleeping() const;

 private:
  struct Entry {
    TSleeper sleeper;
    std::mutex* mutex;
    std::condition_variable* wake;
    std::optional<Wake> reason;  // guarded by *mutex
    bool woken = false;          // guarded by mutex_
  };

  bool FreshLocked(std::int64_t now) const;
  // Tells a sleeper why it is to wake; mutex_ is held.
  static void WakeLocked(Entry& entry, Wake reason);
  // User-interface thread: publishes every sleeper not yet woken.
  void PublishNow();

  const std::shared_ptr<status::THandOff> handOff_;
  const std::int64_t freshMs_;

  mutable std::mutex mutex_;
  // Guarded by mutex_: the last read, and the sleepers (each entry lives in
  // its worker's Sleep, which removes it before it returns).
  bool readOk_ = false;
  std::int64_t newest_ = 0;
  std::int64_t readTick_ = 0;
  std::optional<TClock> clock_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, Entry*> sleepers_;

  std::atomic<bool> publishPending_{false};
};

}  // namespace tevra::replication
