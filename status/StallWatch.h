#pragma once

#include <cstdint>

namespace tevra::status {

// Tells when a slave has stalled: it is behind the master and has made no
// progress (its cursor did not move, and it was not found caught up) for more
// than the stall time. Observe reports the moment a stall begins and the
// moment it ends, once each, so that each becomes exactly one log line.
//
// Times are ticks of a monotonic millisecond clock. It depends on nothing of
// the agent, so a worker can keep one beside its other per-slave state.
//
// Thread-safety: a plain value; used by the worker that owns it.
class TStallWatch {
 public:
  static constexpr std::int64_t kDefaultStallMs = 300000;

  enum class Transition { None, Began, Ended };

  // startMs: when watching starts; it counts as progress, so a worker that
  // never moves stalls one stall time after it started.
  explicit TStallWatch(std::int64_t startMs, std::int64_t stallMs = kDefaultStallMs)
      : stallMs_(stallMs), lastProgressMs_(startMs) {}

  // One observation: behind = the master's newest event is past the cursor;
  // progressed = the cursor moved since the last observation. A slave that is
  // not behind has been found caught up, which is progress too.
  Transition Observe(bool behind, bool progressed, std::int64_t nowMs);

  bool stalled() const { return stalled_; }
  std::int64_t lastProgressMs() const { return lastProgressMs_; }
  std::int64_t stallMs() const { return stallMs_; }

 private:
  std::int64_t stallMs_;
  std::int64_t lastProgressMs_;
  bool stalled_ = false;
};

}  // namespace tevra::status
