#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "GapGuard.h"

using namespace tevra;
using namespace tevra::replication;

namespace {

constexpr std::int64_t kGrace = 60000;
// The master's clock in ms (DateTime::toMsecs scale) at the guard's first probe.
const std::int64_t kMasterStart = db::DateTime{2025, 3, 5, 14, 0, 0}.toMsecs();

std::vector<TGapEvent> events(std::vector<std::int64_t> ids, std::int64_t eventTimeMs = kMasterStart) {
  std::vector<TGapEvent> batch;
  for (std::int64_t id : ids) batch.push_back({id, db::DateTime::fromMsecs(eventTimeMs)});
  return batch;
}

TMasterProbe readable(std::int64_t clock, std::optional<std::int64_t> oldestWriter = {}) {
  return {clock, true, oldestWriter};
}

TMasterProbe unreadable(std::int64_t clock) { return {clock, false, std::nullopt}; }

// One cycle as the worker runs it: decide, then probe when asked.
TGapDecision cycle(TGapGuard& guard, std::int64_t cursor, const std::vector<TGapEvent>& batch,
                   std::int64_t tick, const TMasterProbe& probe) {
  TGapDecision decision = guard.decide(cursor, batch, tick);
  if (decision.wantsProbe) guard.recordProbe(probe, batch, cursor, tick);
  return decision;
}

}  // namespace

TEST(GapGuard, BatchWithoutHolesShipsWholeWithoutProbe) {
  TGapGuard guard(kGrace);
  const TGapDecision d = guard.decide(10, events({11, 12, 13}), 0);
  EXPECT_EQ(d.shippable, 3u);
  EXPECT_TRUE(d.passed.empty());
  EXPECT_FALSE(d.waitingFor);
  EXPECT_FALSE(d.wantsProbe);
  EXPECT_EQ(guard.decide(10, {}, 0).shippable, 0u);
}

TEST(GapGuard, NewHoleCutsTheBatchBeforeItAndAsksForAProbe) {
  const struct {
    const char* name;
    std::int64_t cursor;
    std::vector<std::int64_t> ids;
    std::size_t shippable;
    std::int64_t waitingFor;
  } cases[] = {
      {"hole right after the cursor", 10, {12, 13}, 0, 11},
      {"hole inside the batch", 10, {11, 12, 15, 16}, 2, 13},
      {"first ever batch, log starting high", 0, {5000, 5001}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGapGuard guard(kGrace);
    const TGapDecision d = guard.decide(c.cursor, events(c.ids), 0);
    EXPECT_EQ(d.shippable, c.shippable);
    EXPECT_EQ(d.waitingFor, c.waitingFor);
    EXPECT_TRUE(d.wantsProbe);
    EXPECT_TRUE(d.passed.empty());
  }
}

TEST(GapGuard, HoleWithNoOpenWriterPassesAtTheNextCycle) {
  // A rolled-back insert: nothing is open on the master.
  TGapGuard guard(kGrace);
  const auto batch = events({11, 13, 14});
  ASSERT_EQ(cycle(guard, 10, batch, 1000, readable(kMasterStart)).shippable, 1u);
  // The 11 was shipped meanwhile; the next read shows the same events.
  const TGapDecision d = cycle(guard, 11, events({13, 14}), 2000, readable(kMasterStart + 1000));
  EXPECT_EQ(d.shippable, 2u);
  ASSERT_EQ(d.passed.size(), 1u);
  EXPECT_EQ(d.passed[0].first, 12);
  EXPECT_EQ(d.passed[0].last, 12);
  EXPECT_EQ(d.passed[0].waitedMs, 1000);
  EXPECT_FALSE(d.waitingFor);
}

TEST(GapGuard, LateEventThatShowsUpFillsItsHoleWithoutAPassedLine) {
  // The probe after the first read already shows nothing open, because the
  // hole's transaction committed between the read and the probe: the next
  // read has the late event, and nothing is passed.
  TGapGuard guard(kGrace);
  const auto batch = events({12});
  EXPECT_EQ(guard.decide(10, batch, 0).shippable, 0u);
  guard.recordProbe(readable(kMasterStart), batch, 10, 0);
  // The next read shows the late event: it simply fills the hole.
  const TGapDecision d = guard.decide(10, events({11, 12}), 1000);
  EXPECT_EQ(d.shippable, 2u);
  EXPECT_TRUE(d.passed.empty());
}

TEST(GapGuard, WriterThatBeganBeforeTheSightingHoldsTheHole) {
  const struct {
    const char* name;
    std::int64_t writerStart;  // relative to the sighting's master clock
    bool passes;
  } cases[] = {
      {"writer began a minute before", -60000, false},
      {"writer began in the same second", 0, false},
      {"writer began a second after", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGapGuard guard(kGrace);
    const auto batch = events({12});
    cycle(guard, 10, batch, 0, readable(kMasterStart, kMasterStart + c.writerStart));
    const TGapDecision d =
        cycle(guard, 10, batch, 5000, readable(kMasterStart + 5000, kMasterStart + c.writerStart));
    EXPECT_EQ(d.shippable, c.passes ? 1u : 0u);
    EXPECT_EQ(d.waitingFor.has_value(), !c.passes);
  }
}

TEST(GapGuard, WaitsWhileTheWriterIsOpenAndPassesOnceItEnded) {
  TGapGuard guard(kGrace);
  const auto batch = events({11, 13});
  const std::int64_t writer = kMasterStart - 2000;
  cycle(guard, 10, batch, 0, readable(kMasterStart, writer));
  for (std::int64_t t = 1000; t <= 120000; t += 1000) {
    const TGapDecision d = cycle(guard, 11, events({13}), t, readable(kMasterStart + t, writer));
    ASSERT_EQ(d.shippable, 0u) << "at " << t;
    EXPECT_EQ(d.waitingFor, 12);
  }
  cycle(guard, 11, events({13}), 121000, readable(kMasterStart + 121000));
  const TGapDecision d = cycle(guard, 11, events({13}), 122000, readable(kMasterStart + 122000));
  EXPECT_EQ(d.shippable, 1u);
  ASSERT_EQ(d.passed.size(), 1u);
  EXPECT_EQ(d.passed[0].waitedMs, 122000);
}

TEST(GapGuard, SeveralHolesSeenTogetherPassTogether) {
  TGapGuard guard(kGrace);
  const auto batch = events({11, 13, 14, 17, 20});
  ASSERT_EQ(cycle(guard, 10, batch, 0, readable(kMasterStart)).shippable, 1u);
  const TGapDecision d = cycle(guard, 11, events({13, 14, 17, 20}), 1000, readable(kMasterStart));
  EXPECT_EQ(d.shippable, 4u);
  ASSERT_EQ(d.passed.size(), 3u);
  EXPECT_EQ(d.passed[1].first, 15);
  EXPECT_EQ(d.passed[1].last, 16);
  EXPECT_EQ(d.passed[2].first, 18);
  EXPECT_EQ(d.passed[2].last, 19);
}

TEST(GapGuard, EventSeenFirstAfterTheHoleWasDecidedWaitsForItsOwnSighting) {
  // 13 was seen at the first read; 16 shows up only at the second one, behind
  // a new hole: 12 passes, 14..15 waits for a probe after 16's first read.
  TGapGuard guard(kGrace);
  cycle(guard, 11, events({13}), 0, readable(kMasterStart));
  const TGapDecision d = cycle(guard, 11, events({13, 16}), 1000, readable(kMasterStart + 1000));
  EXPECT_EQ(d.shippable, 1u);
  EXPECT_EQ(d.passed.size(), 1u);
  EXPECT_EQ(d.waitingFor, 14);
  EXPECT_TRUE(d.wantsProbe);
  EXPECT_EQ(cycle(guard, 13, events({16}), 2000, readable(kMasterStart + 2000)).shippable, 1u);
}

TEST(GapGuard, WithoutTheListAHolePassesOnceItsEventIsOlderThanTheGrace) {
  const struct {
    const char* name;
    std::int64_t eventAge;   // master clock minus event_time at the first sighting
    std::int64_t waitTicks;  // agent time since the first sighting at the decision
    bool passes;
  } cases[] = {
      {"fresh event, grace not over", 0, 59000, false},
      {"fresh event, grace over since its sighting", 0, 61000, true},
      {"old event (deleted rows below it)", 3600000, 1000, true},
      {"event just under the grace by its time", 58000, 1000, false},
      {"event over the grace by its time", 59000, 2000, true},
      {"event time ahead of the master clock", -600000, 61000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGapGuard guard(kGrace);
    const auto batch = events({12}, kMasterStart - c.eventAge);
    cycle(guard, 10, batch, 0, unreadable(kMasterStart));
    const TGapDecision d =
        cycle(guard, 10, batch, c.waitTicks, unreadable(kMasterStart + c.waitTicks));
    EXPECT_EQ(d.shippable, c.passes ? 1u : 0u);
  }
}

TEST(GapGuard, UnknownEventTimeCountsFromTheFirstSighting) {
  TGapGuard guard(kGrace);
  std::vector<TGapEvent> batch = {{12, db::DateTime{}}};
  cycle(guard, 10, batch, 0, unreadable(kMasterStart));
  EXPECT_EQ(cycle(guard, 10, batch, 30000, unreadable(kMasterStart + 30000)).shippable, 0u);
  EXPECT_EQ(cycle(guard, 10, batch, 60001, unreadable(kMasterStart + 60001)).shippable, 1u);
}
