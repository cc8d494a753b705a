#pragma once

#include <chrono>
#include <cstdint>

namespace tevra::db {

// Milliseconds of a steady 64-bit clock: the one clock for elapsed times
// (pauses, refresh intervals, progress).
inline std::int64_t SteadyMsecs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The wall clock in seconds since the Unix epoch, as monitoring shows times.
// Never for elapsed times: it may be set back or forward.
inline double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tevra::db
