#include <gtest/gtest.h>

#include "AgentLock.h"

using namespace tevra;
using app::ForceOverride;
using app::LockHeldByLiveAgent;

TEST(AgentLock, HeartbeatKeepsTheLockStrictlyLessThanFiveMinutes) {
  const db::DateTime now{2025, 3, 5, 14, 7, 9, 0};
  const std::pair<std::int64_t, bool> cases[] = {
      {-299000, true},                  // 4 min 59 s old: held
      {-300000, false},                 // exactly 5 minutes: free (not strictly later)
      {-301000, false},                 // 5 min 1 s: free
      {0, true},        {60000, true},  // a writer whose clock runs ahead
  };
  for (const auto& [offset, held] : cases)
    EXPECT_EQ(LockHeldByLiveAgent(now.addMsecs(offset), now), held) << offset;
  EXPECT_FALSE(LockHeldByLiveAgent(db::DateTime{}, now)) << "NULL reads as the zero date-time";
  EXPECT_FALSE(LockHeldByLiveAgent(now.addMsecs(-2000), now, 1000)) << "a shortened lock age";
}

TEST(AgentLock, OnlyAnExactForceAsSeventhArgumentOverrides) {
  using Args = std::vector<std::string>;
  const std::pair<Args, bool> cases[] = {
      {{"1", "2", "3", "4", "5", "6", "force"}, true},
      {{"1", "2", "3", "4", "5", "6", "force", "8"}, true},
      {{"force"}, false},
      {{"force", "2", "3", "4", "5", "6", "7"}, false},
      {{"1", "2", "3", "4", "5", "6", "FORCE"}, false},
      {{"1", "2", "3", "4", "5", "6", "force "}, false},
      {{"1", "2", "3", "4", "5", "force"}, false},
      {{}, false},
  };
  for (const auto& [arguments, expected] : cases)
    EXPECT_EQ(ForceOverride(arguments), expected) << arguments.size();
}
