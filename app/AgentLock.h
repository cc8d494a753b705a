#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DateTime.h"

namespace tevra::app {

// Shown when another agent's heartbeat is still fresh. The trailing blank is
// part of the text.
inline constexpr const char* kDuplicateAgentText =
    "Duplicate Replicate Agent !!!! Please wait 5 minutes ";

// How long a heartbeat keeps the lock, in milliseconds.
inline constexpr std::int64_t kLockAge = 300000;

// True while the lock row belongs to a live agent: its heartbeat plus the
// lock age lies strictly after the master's current time. A NULL heartbeat
// reads as the zero date-time and so is free.
bool LockHeldByLiveAgent(const db::DateTime& lastActive, const db::DateTime& masterNow,
                         std::int64_t lockAgeMs = kLockAge);

// True when the seventh argument (options not counted) is exactly "force",
// which lets Start take over a live lock.
bool ForceOverride(const std::vector<std::string>& arguments);

}  // namespace tevra::app
