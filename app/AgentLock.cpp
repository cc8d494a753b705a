#include "AgentLock.h"

namespace tevra::app {

bool LockHeldByLiveAgent(const db::DateTime& lastActive, const db::DateTime& masterNow,
                         std::int64_t lockAgeMs) {
  return lastActive.addMsecs(lockAgeMs) > masterNow;
}

bool ForceOverride(const std::vector<std::string>& arguments) {
  return arguments.size() >= 7 && arguments[6] == "force";
}

}  // namespace tevra::app
