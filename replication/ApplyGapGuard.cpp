#include <algorithm>
#include <optional>
#include <string>

#include "AgentThread.h"
#include "Query.h"
#include "SteadyClock.h"

namespace tevra::replication {

TGapDecision TAgentThread::ApplyGapGuard(const std::vector<TBatchEvent>& batch) {
  const std::int64_t readTick = db::SteadyMsecs();
  std::vector<std::int64_t> ids;
  ids.reserve(batch.size());
  for (const TBatchEvent& event : batch) ids.push_back(event.eventId);
  const std::int64_t cursor = ShipCursor();
  const bool gapped =
      !ids.empty() && (ids.front() > cursor + 1 ||
                       std::adjacent_find(ids.begin(), ids.end(), [](std::int64_t a, std::int64_t b) {
                         return b > a + 1;
                       }) != ids.end());
  if (!gapped) return GapGuard.decide(cursor, ids, {}, db::SteadyMsecs());

  // A query of its own: the batch's result may still be open on MasterQuery.
  // The step is read after the batch, so that a setting changed before the
  // batch's events were numbered is the one seen.
  db::Query probeQuery(*MasterConnection);
  probeQuery.setParamCheck(false);
  const TIdStep step = GapProbe.step(probeQuery);
  TGapDecision decision = GapGuard.decide(cursor, ids, step, db::SteadyMsecs());
  if (decision.wantsProbe) {
    const TMasterProbe probe = GapProbe.probe(probeQuery, decision.unsighted, readTick);
    for (const std::string& note : GapProbe.takeNotes())
      WriteLogLine("Gap guard on " + MasterServer + "/" + MasterDatabase + ": " + note);
    GapGuard.recordProbe(probe, decision, db::SteadyMsecs());
  }
  if (decision.shippable == 0 && decision.waitingFor) {
    // Nothing to ship until the hole fills or is passed: what was shipped is
    // committed, the event waited on is shown, and the worker pauses as when
    // caught up.
    if (!CommitSpan()) CursorCurrent = false;
    SlaveStatus = "Wait for event " + std::to_string(*decision.waitingFor);
    PublishStatus();
    CaughtUp = true;
  }
  return decision;
}

}  // namespace tevra::replication
