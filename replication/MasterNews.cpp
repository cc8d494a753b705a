#include "MasterNews.h"

#include <chrono>
#include <unordered_map>

#include "SteadyClock.h"

namespace tevra::replication {

TMasterNews::TMasterNews(std::shared_ptr<status::THandOff> handOff, std::int64_t freshMs)
    : handOff_(std::move(handOff)), freshMs_(freshMs) {}

bool TMasterNews::FreshLocked(std::int64_t now) const {
  return readOk_ && now - readTick_ <= freshMs_;
}

void TMasterNews::WakeLocked(Entry& entry, Wake reason) {
  if (entry.woken) return;
  entry.woken = true;
  {
    std::lock_guard<std::mutex> lock(*entry.mutex);
    entry.reason = reason;
  }
  // Still under mutex_: the sleeper cannot leave Sleep, so its mutex and
  // condition variable are there.
  entry.wake->notify_all();
}

void TMasterNews::NewestRead(std::int64_t newest) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every sleeper went to sleep with its cursor at or above the id read
  // before: only a larger one can be above a cursor.
  const bool grew = !readOk_ || newest > newest_;
  readOk_ = true;
  newest_ = newest;
  readTick_ = db::SteadyMsecs();
  if (!grew) return;
  for (auto& [id, entry] : sleepers_)
    if (newest > entry->sleeper.cursor) WakeLocked(*entry, Wake::Events);
}

void TMasterNews::ClockRead(std::int64_t masterMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = TClock{masterMs, db::SteadyMsecs()};
}

void TMasterNews::HoldsRead(const std::vector<std::pair<std::string, std::string>>& flags) {
  std::unordered_map<std::string, bool> held;
  for (const auto& [host, initWait] : flags) held.try_emplace(host, initWait == "Y");
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, entry] : sleepers_) {
    // A host without a row keeps the decision it had: not held.
    const auto found = held.find(entry->sleeper.slave);
    if (found != held.end() && found->second) WakeLocked(*entry, Wake::Hold);
  }
}

void TMasterNews::HoldsFailed() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, entry] : sleepers_) WakeLocked(*entry, Wake::Hold);
}

void TMasterNews::Lost() {
  std::lock_guard<std::mutex> lock(mutex_);
  readOk_ = false;
  for (auto& [id, entry] : sleepers_) WakeLocked(*entry, Wake::Unwatched);
}

std::optional<std::int64_t> TMasterNews::Newest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FreshLocked(db::SteadyMsecs())) return std::nullopt;
  return newest_;
}

std::optional<TMasterNews::TClock> TMasterNews::Clock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FreshLocked(db::SteadyMsecs())) return std::nullopt;
  return clock_;
}

std::size_t TMasterNews::Sleeping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleepers_.size();
}

TMasterNews::Wake TMasterNews::Sleep(TSleeper sleeper, std::int64_t longestMs, std::mutex& mutex,
                                     std::condition_variable& wake,
                                     const std::function<bool()>& stopped) {
  Entry entry{std::move(sleeper), &mutex, &wake, std::nullopt, false};
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!FreshLocked(db::SteadyMsecs())) return Wake::Unwatched;
    if (newest_ > entry.sleeper.cursor) return Wake::Events;
    id = nextId_++;
    sleepers_.emplace(id, &entry);
  }
  std::optional<Wake> reason;
  {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, std::chrono::milliseconds(longestMs),
                  [&] { return stopped() || entry.reason.has_value(); });
    reason = entry.reason;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleepers_.erase(id);
  }
  if (stopped()) return Wake::Stopped;
  return reason.value_or(Wake::Interval);
}

void TMasterNews::PublishSleepers() {
  if (publishPending_.exchange(true)) return;
  handOff_->post([weak = weak_from_this()] {
    if (const std::shared_ptr<TMasterNews> news = weak.lock()) news->PublishNow();
  });
}

void TMasterNews::PublishNow() {
  publishPending_ = false;
  const double now = db::WallSeconds();
  // Under the lock: a sleeper that has woken is left out, and one that wakes
  // now publishes its own status only after this, through the same thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FreshLocked(db::SteadyMsecs())) return;
  for (auto& [id, entry] : sleepers_) {
    if (entry->woken) continue;
    status::TStatusPublication publication = entry->sleeper.publication;
    publication.MaxReplicationID = static_cast<decltype(publication.MaxReplicationID)>(newest_);
    publication.metrics.newestEventId = newest_;
    // Found caught up: by the watch's read, which is no older than the
    // worker's own would be.
    publication.metrics.lastProgressTime = now;
    entry->sleeper.roster->publish(entry->sleeper.slave, entry->sleeper.database, publication);
  }
}

}  // namespace tevra::replication
