#include "GapGuard.h"

#include <algorithm>

namespace tevra::replication {

namespace {

// The master's numbering for this batch: its step when every event fits it,
// else every id (a writer with other settings, a changed setting).
struct Numbering {
  std::int64_t increment = 1;
  std::int64_t residue = 0;  // the ids' remainder modulo increment

  bool Fits(std::int64_t id) const { return Mod(id) == residue; }
  // The first possible id at or above from.
  std::int64_t FirstFrom(std::int64_t from) const { return from + Mod(residue - from); }
  std::int64_t Mod(std::int64_t value) const {
    return ((value % increment) + increment) % increment;
  }
};

Numbering NumberingOf(const TIdStep& step, const std::vector<std::int64_t>& ids) {
  if (step.increment <= 1) return {};
  Numbering numbering{step.increment, 0};
  numbering.residue = numbering.Mod(step.offset);
  if (!std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return numbering.Fits(id); }))
    return {};
  return numbering;
}

}  // namespace

bool TGapGuard::Passable(const Sighting& seen, std::int64_t nowTick) const {
  if (!lastProbe_) return false;
  if (lastProbe_->listReadable && seen.writers) {
    // None of the writers open at the sighting may still be open.
    return std::none_of(seen.writers->begin(), seen.writers->end(), [&](const std::string& id) {
      return lastProbe_->openWriters.count(id) != 0;
    });
  }
  // An event time ahead of the master's clock counts as a fresh event.
  const std::int64_t age = std::max<std::int64_t>(seen.ageMs.value_or(0), 0) + (nowTick - seen.tick);
  return age > graceMs_;
}

TGapDecision TGapGuard::decide(std::int64_t cursor, const std::vector<std::int64_t>& ids,
                               TIdStep step, std::int64_t nowTick) {
  // Sightings at or below the cursor are of no use any more.
  firstSeen_.erase(firstSeen_.begin(), firstSeen_.upper_bound(cursor));

  const Numbering numbering = NumberingOf(step, ids);
  TGapDecision decision;
  decision.shippable = ids.size();
  std::int64_t previous = cursor;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::int64_t id = ids[i];
    const std::int64_t first = numbering.FirstFrom(previous + 1);
    previous = id;
    if (first >= id) continue;
    // A hole first..id - increment. Every hole of the batch not seen before
    // is noted, also past the cut, so that one probe serves them all.
    const auto seen = firstSeen_.find(id);
    if (seen == firstSeen_.end()) decision.unsighted.push_back(id);
    if (decision.waitingFor) continue;
    if (seen != firstSeen_.end() && Passable(seen->second, nowTick)) {
      decision.passed.push_back({first, id - numbering.increment, nowTick - seen->second.tick, i});
    } else {
      decision.shippable = i;
      decision.waitingFor = first;
    }
  }
  decision.wantsProbe = decision.waitingFor.has_value();
  return decision;
}

void TGapGuard::recordProbe(const TMasterProbe& probe, const TGapDecision& decision,
                            std::int64_t nowTick) {
  for (const std::int64_t id : decision.unsighted) {
    Sighting seen;
    seen.tick = nowTick;
    if (probe.listReadable) {
      seen.writers = probe.openWriters;
    } else if (const auto age = probe.eventAgeMs.find(id); age != probe.eventAgeMs.end()) {
      seen.ageMs = age->second;
    }
    firstSeen_.try_emplace(id, std::move(seen));
  }
  lastProbe_ = probe;
}

std::string PassedGapsLine(const std::vector<TPassedGap>& passed, std::size_t shipped) {
  std::size_t count = 0;
  std::int64_t longestMs = 0;
  const TPassedGap* first = nullptr;
  const TPassedGap* last = nullptr;
  for (const TPassedGap& gap : passed) {
    if (gap.before >= shipped) break;
    if (!first) first = &gap;
    last = &gap;
    longestMs = std::max(longestMs, gap.waitedMs);
    ++count;
  }
  if (count == 0) return {};
  const std::string range = std::to_string(first->first) + ".." + std::to_string(last->last);
  const std::string seconds = std::to_string(longestMs / 1000) + " s";
  if (count == 1) return "Gap " + range + " passed after " + seconds;
  return "Gaps " + range + " passed: " + std::to_string(count) + " holes, longest wait " + seconds;
}

}  // namespace tevra::replication
