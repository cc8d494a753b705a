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

}  // namespace tevra::db
