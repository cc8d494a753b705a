#include "GapGuard.h"

#include <algorithm>

namespace tevra::replication {

bool TGapGuard::Passable(const TGapEvent& after, const Sighting& seen,
                         std::int64_t nowTick) const {
  if (!lastProbe_) return false;
  const TMasterProbe& probe = *lastProbe_;
  if (probe.listReadable) {
    // Both clocks are the master's and hold whole seconds: a writer that began
    // in the same second as the sighting may hold an id below it, so it counts.
    return !probe.oldestWriter || *probe.oldestWriter > seen.masterClock;
  }
  std::int64_t age = nowTick - seen.tick;
  if (!after.eventTime.isZero()) {
    // The master's clock now, as far as the agent's own clock tells.
    const std::int64_t masterNow = probe.masterClock + (nowTick - lastProbeTick_);
    age = std::max(age, masterNow - after.eventTime.toMsecs());
  }
  return age > graceMs_;
}

TGapDecision TGapGuard::decide(std::int64_t cursor, const std::vector<TGapEvent>& batch,
                               std::int64_t nowTick) {
  // Sightings at or below the cursor are of no use any more.
  firstSeen_.erase(firstSeen_.begin(), firstSeen_.upper_bound(cursor));

  TGapDecision decision;
  std::int64_t expected = cursor + 1;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const TGapEvent& event = batch[i];
    if (event.eventId > expected) {
      const auto seen = firstSeen_.find(event.eventId);
      if (seen == firstSeen_.end() || !Passable(event, seen->second, nowTick)) {
        decision.shippable = i;
        decision.waitingFor = expected;
        decision.wantsProbe = true;
        return decision;
      }
      decision.passed.push_back({expected, event.eventId - 1, nowTick - seen->second.tick});
    }
    expected = event.eventId + 1;
  }
  decision.shippable = batch.size();
  return decision;
}

void TGapGuard::recordProbe(const TMasterProbe& probe, const std::vector<TGapEvent>& batch,
                            std::int64_t cursor, std::int64_t nowTick) {
  std::int64_t expected = cursor + 1;
  for (const TGapEvent& event : batch) {
    if (event.eventId > expected)
      firstSeen_.try_emplace(event.eventId, Sighting{probe.masterClock, nowTick});
    expected = event.eventId + 1;
  }
  lastProbe_ = probe;
  lastProbeTick_ = nowTick;
}

}  // namespace tevra::replication
