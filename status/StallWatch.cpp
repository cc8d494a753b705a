#include "StallWatch.h"

namespace tevra::status {

TStallWatch::Transition TStallWatch::Observe(bool behind, bool progressed, std::int64_t nowMs) {
  if (progressed || !behind) lastProgressMs_ = nowMs;
  // Like the agent's other timeouts: stalled only once the quiet time is more
  // than the setting.
  const bool stalledNow = behind && nowMs - lastProgressMs_ > stallMs_;
  if (stalledNow == stalled_) return Transition::None;
  stalled_ = stalledNow;
  return stalledNow ? Transition::Began : Transition::Ended;
}

}  // namespace tevra::status
