/*
 * Tests TStallWatch, which is built with a start time in milliseconds and a stall time (300000 ms
 * by default) and is fed, through Observe, whether the worker is behind and whether it progressed
 * at a given time. Observe returns Began or Ended only on the observation where the stalled state
 * changes, and None otherwise.
 */
#include <gtest/gtest.h>

#include "StallWatch.h"

using tevra::status::TStallWatch;
using Transition = TStallWatch::Transition;

TEST(StallWatch, DefaultStallTimeIsFiveMinutes) {
  EXPECT_EQ(TStallWatch(0).stallMs(), 300000);
}

// Each row is one observation at a time, and what it must report.
TEST(StallWatch, BeginsAndEndsOnceEach) {
  const struct Step {
    std::int64_t at;
    bool behind, progressed;
    Transition expected;
    bool stalled;
    const char* what;
  } steps[] = {
      {0, true, false, Transition::None, false, "just started"},
      {1000, true, false, Transition::None, false, "quiet, exactly the stall time"},
      {1001, true, false, Transition::Began, true, "quiet, more than the stall time"},
      {5000, true, false, Transition::None, true, "still stalled: no second line"},
      {6000, true, true, Transition::Ended, false, "the cursor moved"},
      {6500, true, false, Transition::None, false, "quiet again, not yet long"},
      {7001, true, false, Transition::Began, true, "stalled again"},
      {7002, false, false, Transition::Ended, false, "found caught up"},
      {9000, false, false, Transition::None, false, "caught up is never stalled"},
      {9500, true, false, Transition::None, false, "behind again: the clock starts anew"},
  };
  // Starts at 0 with a stall time of 1000: quiet for exactly 1000 ms is not a stall, while 1001 ms
  // is. An observation that finds the worker caught up also resets the clock.
  TStallWatch watch(0, 1000);
  for (const Step& step : steps) {
    EXPECT_EQ(watch.Observe(step.behind, step.progressed, step.at), step.expected) << step.what;
    EXPECT_EQ(watch.stalled(), step.stalled) << step.what;
  }
  // 9000 was a caught-up observation with no progress flag, yet it counts as the last progress;
  // the behind observation at 9500 does not move it.
  EXPECT_EQ(watch.lastProgressMs(), 9000);
}

TEST(StallWatch, AWorkerThatNeverMovesStallsOneStallTimeAfterItStarted) {
  // The clock runs from the start time: 50000 + 300000 = 350000 is not yet a stall, and 350001 is.
  TStallWatch watch(50000, 300000);
  EXPECT_EQ(watch.Observe(true, false, 350000), Transition::None);
  EXPECT_EQ(watch.Observe(true, false, 350001), Transition::Began);
}
