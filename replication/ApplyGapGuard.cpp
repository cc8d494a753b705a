#include <string>

#include "AgentThread.h"
#include "Query.h"
#include "SteadyClock.h"

namespace tevra::replication {

std::size_t TAgentThread::ApplyGapGuard(const std::vector<TGapEvent>& batch) {
  const TGapDecision decision = GapGuard.decide(LastReplicationID, batch, db::SteadyMsecs());
  for (const TPassedGap& gap : decision.passed)
    WriteLogLine("Gap " + std::to_string(gap.first) + ".." + std::to_string(gap.last) +
                 " passed after " + std::to_string(gap.waitedMs / 1000) + " s");
  if (decision.wantsProbe) {
    // A query of its own: the batch's result may still be open on MasterQuery.
    db::Query probeQuery(*MasterConnection);
    probeQuery.setParamCheck(false);
    GapGuard.recordProbe(GapProbe.probe(probeQuery), batch, LastReplicationID, db::SteadyMsecs());
  }
  if (decision.shippable == 0 && decision.waitingFor) {
    // Nothing to ship until the hole fills or is passed: show which event is
    // waited on, and let the worker pause as when caught up.
    SlaveStatus = "Wait for event " + std::to_string(*decision.waitingFor);
    PublishStatus();
    CaughtUp = true;
  }
  return decision.shippable;
}

}  // namespace tevra::replication
