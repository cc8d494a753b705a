/*
 * Tests the guard that decides how much of a batch of event ids read past the cursor may ship when
 * ids are missing. A hole cuts the batch before it and asks for a probe of the master. It passes
 * only on a later read, after a probe that shows none of the writers open at its sighting still
 * open; when the writer list cannot be read, it passes once the event behind it is older than the
 * grace. The master's id step makes regular gaps no holes, and PassedGapsLine sums up the holes
 * passed in front of shipped events.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "GapGuard.h"

using namespace tevra;
using namespace tevra::replication;

namespace {

// The grace in ms, used only when the writer list cannot be read.
constexpr std::int64_t kGrace = 60000;

// Writers are named as "id@start": the same id with another start is another transaction.
TMasterProbe readable(std::set<std::string> openWriters = {}) {
  TMasterProbe probe;
  probe.listReadable = true;
  probe.openWriters = std::move(openWriters);
  return probe;
}

// Without the list: the ages (ms, on the master's clock) of the events asked about.
TMasterProbe unreadable(std::map<std::int64_t, std::int64_t> ages = {}) {
  // Without the list the guard goes by eventAgeMs; an event missing from the map has no known age
  // and counts from its sighting.
  TMasterProbe probe;
  probe.eventAgeMs = std::move(ages);
  return probe;
}

// One cycle as the worker runs it: decide, then probe when asked.
TGapDecision cycle(TGapGuard& guard, std::int64_t cursor, const std::vector<std::int64_t>& ids,
                   std::int64_t tick, const TMasterProbe& probe, TIdStep step = {}) {
  // The probe is recorded after the decision, so it can only inform a later read's decision, never
  // this one.
  TGapDecision decision = guard.decide(cursor, ids, step, tick);
  // The decision is passed along so the probe is tied to the holes sighted in it.
  if (decision.wantsProbe) guard.recordProbe(probe, decision, tick);
  return decision;
}

}  // namespace

TEST(GapGuard, BatchWithoutHolesShipsWholeWithoutProbe) {
  TGapGuard guard(kGrace);
  // Cursor 10 and ids 11, 12, 13 follow on without a gap, so all 3 ship; an empty batch ships 0.
  const TGapDecision d = guard.decide(10, {11, 12, 13}, {}, 0);
  EXPECT_EQ(d.shippable, 3u);
  EXPECT_TRUE(d.passed.empty());
  EXPECT_FALSE(d.waitingFor);
  EXPECT_FALSE(d.wantsProbe);
  EXPECT_EQ(guard.decide(10, {}, {}, 0).shippable, 0u);
}

TEST(GapGuard, NewHoleCutsTheBatchBeforeItAndAsksForAProbe) {
  const struct {
    const char* name;
    std::int64_t cursor;
    std::vector<std::int64_t> ids;
    std::size_t shippable;
    std::int64_t waitingFor;
    std::vector<std::int64_t> unsighted;
  } cases[] = {
      {"hole right after the cursor", 10, {12, 13}, 0, 11, {12}},
      {"hole inside the batch", 10, {11, 12, 15, 16}, 2, 13, {15}},
      {"first ever batch, log starting high", 0, {5000, 5001}, 0, 1, {5000}},
      {"holes past the cut are noted for the same probe", 10, {11, 13, 14, 17}, 1, 12, {13, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGapGuard guard(kGrace);
    // Cursor 10 and ids 11, 12, 15, 16: 11 and 12 ship, 13 is the first missing id, and 15, the
    // first event behind the hole, is recorded as unsighted. With cursor 0 the guard waits for id
    // 1.
    const TGapDecision d = guard.decide(c.cursor, c.ids, {}, 0);
    EXPECT_EQ(d.shippable, c.shippable);
    EXPECT_EQ(d.waitingFor, c.waitingFor);
    EXPECT_TRUE(d.wantsProbe);
    EXPECT_TRUE(d.passed.empty());
    EXPECT_EQ(d.unsighted, c.unsighted);
  }
}

TEST(GapGuard, HoleWithNoOpenWriterPassesAtTheNextCycle) {
  // A rolled-back insert: no writer is open at the probe after the sighting.
  TGapGuard guard(kGrace);
  // The probe at 1000 shows no writer open; only 11 ships, since this read's own probe cannot pass
  // the hole.
  ASSERT_EQ(cycle(guard, 10, {11, 13, 14}, 1000, readable()).shippable, 1u);
  // The 11 was shipped meanwhile; the next read shows the same events.
  const TGapDecision d = cycle(guard, 11, {13, 14}, 2000, readable());
  EXPECT_EQ(d.shippable, 2u);
  ASSERT_EQ(d.passed.size(), 1u);
  EXPECT_EQ(d.passed[0].first, 12);
  EXPECT_EQ(d.passed[0].last, 12);
  EXPECT_EQ(d.passed[0].waitedMs, 1000);
  EXPECT_EQ(d.passed[0].before, 0u);
  EXPECT_FALSE(d.waitingFor);
}

TEST(GapGuard, NeverDecidesOnTheProbeTakenAfterTheSameRead) {
  // The first read shows a hole; its writer commits before the probe, which
  // therefore shows nothing open. The hole must not pass on the read that
  // did not show the late event: it waits for the next read, which has it.
  TGapGuard guard(kGrace);
  // The probe after this read shows nothing open, but it was taken after the same read that showed
  // the hole.
  EXPECT_EQ(cycle(guard, 10, {12}, 0, readable()).shippable, 0u);
  // 11 has filled the hole, so nothing is reported as passed.
  const TGapDecision d = guard.decide(10, {11, 12}, {}, 1000);
  EXPECT_EQ(d.shippable, 2u);
  EXPECT_TRUE(d.passed.empty()) << "a hole that filled is no news";
}

TEST(GapGuard, OnlyTheWritersOpenAtTheSightingHoldTheHole) {
  const struct {
    const char* name;
    std::set<std::string> atSighting;
    std::set<std::string> later;
    bool passes;
  } cases[] = {
      {"its writer still open", {"7@a"}, {"7@a"}, false},
      {"one of several still open", {"7@a", "9@b"}, {"9@b", "12@c"}, false},
      {"all ended, others began since", {"7@a", "9@b"}, {"12@c", "13@d"}, true},
      {"a writer that began after the sighting only", {}, {"12@c"}, true},
      {"the same id with another start is another transaction", {"7@a"}, {"7@z"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGapGuard guard(kGrace);
    // The writers open at this first probe are the ones that hold the hole.
    cycle(guard, 10, {12}, 0, readable(c.atSighting));
    cycle(guard, 10, {12}, 1000, readable(c.later));
    // Whatever the clocks say: no time enters the decision.
    const TGapDecision d = guard.decide(10, {12}, {}, 2000);
    EXPECT_EQ(d.shippable, c.passes ? 1u : 0u);
    EXPECT_EQ(d.waitingFor.has_value(), !c.passes);
  }
}

TEST(GapGuard, WaitsWhileTheWriterIsOpenAndPassesOnceItEnded) {
  TGapGuard guard(kGrace);
  cycle(guard, 10, {11, 13}, 0, readable({"5@w"}));
  for (std::int64_t t = 1000; t <= 120000; t += 1000) {
    // While 5@w stays open the hole waits, even long past the grace; 6@x began after the sighting
    // and does not count.
    const TGapDecision d = cycle(guard, 11, {13}, t, readable({"5@w", "6@x"}));
    ASSERT_EQ(d.shippable, 0u) << "at " << t;
    EXPECT_EQ(d.waitingFor, 12);
  }
  // The probe that shows the writer gone comes before the read that passes.
  cycle(guard, 11, {13}, 121000, readable({"6@x"}));
  const TGapDecision d = cycle(guard, 11, {13}, 122000, readable({"6@x"}));
  EXPECT_EQ(d.shippable, 1u);
  ASSERT_EQ(d.passed.size(), 1u);
  EXPECT_EQ(d.passed[0].waitedMs, 122000);
}

TEST(GapGuard, SeveralHolesSeenTogetherPassTogether) {
  TGapGuard guard(kGrace);
  // Holes 12, 15..16 and 18..19; only 11 ships before the first.
  ASSERT_EQ(cycle(guard, 10, {11, 13, 14, 17, 20}, 0, readable()).shippable, 1u);
  const TGapDecision d = cycle(guard, 11, {13, 14, 17, 20}, 1000, readable());
  EXPECT_EQ(d.shippable, 4u);
  ASSERT_EQ(d.passed.size(), 3u);
  EXPECT_EQ(d.passed[1].first, 15);
  EXPECT_EQ(d.passed[1].last, 16);
  // 17 stands at index 2 of the batch 13, 14, 17, 20.
  EXPECT_EQ(d.passed[1].before, 2u);
  EXPECT_EQ(d.passed[2].first, 18);
  EXPECT_EQ(d.passed[2].last, 19);
}

TEST(GapGuard, EventSeenFirstAfterTheHoleWasDecidedWaitsForItsOwnSighting) {
  // 13 was seen at the first read; 16 shows up only at the second one, behind
  // a new hole: 12 passes, 14..15 waits for a probe after 16's first read.
  TGapGuard guard(kGrace);
  // Hole 12 is sighted behind 13.
  cycle(guard, 11, {13}, 0, readable());
  // 12 passes on the earlier probe, but 16 is new, so its hole 14..15 waits and a probe is asked
  // for.
  const TGapDecision d = cycle(guard, 11, {13, 16}, 1000, readable());
  EXPECT_EQ(d.shippable, 1u);
  EXPECT_EQ(d.passed.size(), 1u);
  EXPECT_EQ(d.waitingFor, 14);
  EXPECT_TRUE(d.wantsProbe);
  // The probe from 1000 came after 16's sighting, so 14..15 passes and 16 ships.
  EXPECT_EQ(cycle(guard, 13, {16}, 2000, readable()).shippable, 1u);
}

// TIdStep is read as increment and offset. With {3, 5} ids run at 5 mod 3 = 2, so after cursor 5
// comes 8, then 11. One id off the step makes every id count, and a step of 1 or 0 counts every
// id.
TEST(GapGuard, TheMastersStepIsNoHole) {
  const struct {
    const char* name;
    std::int64_t cursor;
    std::vector<std::int64_t> ids;
    TIdStep step;
    std::size_t shippable;
    std::optional<std::int64_t> waitingFor;
  } cases[] = {
      {"increment 2, odd ids", 9, {11, 13, 15}, {2, 1}, 3, std::nullopt},
      {"increment 2, even ids", 10, {12, 14}, {2, 2}, 2, std::nullopt},
      {"increment 3, offset above it counts modulo", 5, {8, 11}, {3, 5}, 2, std::nullopt},
      {"cursor off the step (set by hand)", 10, {11, 13}, {2, 1}, 2, std::nullopt},
      {"a missing step is a hole", 9, {11, 15}, {2, 1}, 1, 13},
      {"hole right after the cursor", 9, {13}, {2, 1}, 0, 11},
      {"an event off the step: every id counts", 10, {11, 12, 14}, {2, 1}, 2, 13},
      {"step of 1", 10, {12}, {1, 1}, 0, 11},
      {"step read as 0", 10, {12}, {0, 0}, 0, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGapGuard guard(kGrace);
    // A probe is asked for exactly when the batch waits for a hole.
    const TGapDecision d = guard.decide(c.cursor, c.ids, c.step, 0);
    EXPECT_EQ(d.shippable, c.shippable);
    EXPECT_EQ(d.waitingFor, c.waitingFor);
    EXPECT_EQ(d.wantsProbe, c.waitingFor.has_value());
  }
}

TEST(GapGuard, AHoleOfTheStepPassesWithItsOwnIds) {
  TGapGuard guard(kGrace);
  const TIdStep step{2, 1};
  // Step {2, 1}, cursor 9: missing are 13, and 19 and 21 between 17 and 23; only 11 ships now.
  ASSERT_EQ(cycle(guard, 9, {11, 15, 17, 23}, 0, readable(), step).shippable, 1u);
  const TGapDecision d = cycle(guard, 11, {15, 17, 23}, 1000, readable(), step);
  EXPECT_EQ(d.shippable, 3u);
  ASSERT_EQ(d.passed.size(), 2u);
  EXPECT_EQ(d.passed[0].first, 13);
  EXPECT_EQ(d.passed[0].last, 13);
  EXPECT_EQ(d.passed[1].first, 19);
  // A hole on the step spans the missing ids on the step, here 19 and 21.
  EXPECT_EQ(d.passed[1].last, 21);
}

// The cases pass once the event's age at sighting, counted as 0 when negative or unknown, plus the
// ticks since the sighting exceed 60000: 58000 + 1000 waits, 59000 + 2000 passes, unknown + 60001
// passes.
TEST(GapGuard, WithoutTheListAHolePassesOnceItsEventIsOlderThanTheGrace) {
  const struct {
    const char* name;
    std::optional<std::int64_t> ageAtSighting;  // on the master's clock
    std::int64_t waitTicks;  // agent time since the first sighting at the decision
    bool passes;
  } cases[] = {
      {"fresh event, grace not over", 0, 59000, false},
      {"fresh event, grace over since its sighting", 0, 61000, true},
      {"old event (deleted rows below it)", 3600000, 1000, true},
      {"event just under the grace by its age", 58000, 1000, false},
      {"event over the grace by its age", 59000, 2000, true},
      {"event time ahead of the master's clock", -600000, 61000, true},
      {"event time ahead, grace not over since its sighting", -600000, 59000, false},
      {"age unknown: counts from the sighting", std::nullopt, 59000, false},
      {"age unknown, grace over since its sighting", std::nullopt, 60001, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TGapGuard guard(kGrace);
    std::map<std::int64_t, std::int64_t> ages;
    if (c.ageAtSighting) ages[12] = *c.ageAtSighting;
    // The ages are taken at the probe after the sighting at tick 0.
    const TGapDecision first = cycle(guard, 10, {12}, 0, unreadable(ages));
    EXPECT_EQ(first.unsighted, std::vector<std::int64_t>{12});
    // This probe gives no ages; the decision rests on the age recorded earlier and the ticks
    // since.
    const TGapDecision d = cycle(guard, 10, {12}, c.waitTicks, unreadable());
    EXPECT_EQ(d.shippable, c.passes ? 1u : 0u);
  }
}

TEST(GapGuard, AListGivenUpAfterTheSightingFallsBackToTheGrace) {
  TGapGuard guard(kGrace);
  // Seen while 7@a was open; the later probes cannot read the list.
  cycle(guard, 10, {12}, 0, readable({"7@a"}));
  EXPECT_EQ(cycle(guard, 10, {12}, 1000, unreadable()).shippable, 0u);
  // Once the list is lost, the grace counts from the sighting at 0: 60001 passes.
  EXPECT_EQ(cycle(guard, 10, {12}, 60001, unreadable()).shippable, 1u);
}

TEST(GapGuard, OneLineForTheHolesInFrontOfTheShippedEvents) {
  // Fields are first, last, waitedMs and before, the index of the event behind the hole.
  const std::vector<TPassedGap> passed = {
      {3, 3, 1200, 1}, {7, 9, 4900, 4}, {12, 12, 2000, 6}};
  const struct {
    const char* name;
    std::vector<TPassedGap> passed;
    std::size_t shipped;
    std::string line;
  } cases[] = {
      {"none passed", {}, 10, ""},
      {"one hole", {{3, 3, 1200, 1}}, 10, "Gap 3..3 passed after 1 s"},
      {"one hole of several ids", {{4, 9, 61000, 0}}, 1, "Gap 4..9 passed after 61 s"},
      {"several holes", passed, 10, "Gaps 3..12 passed: 3 holes, longest wait 4 s"},
      {"only those in front of shipped events", passed, 5, "Gaps 3..9 passed: 2 holes, longest wait 4 s"},
      {"the event after the hole not shipped", passed, 1, ""},
      {"nothing shipped", passed, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only holes with before below shipped are counted: with 5 shipped, before 1 and 4 count and 6
    // does not, giving 3..9. Waits are written in whole seconds, 4900 as 4 s.
    EXPECT_EQ(PassedGapsLine(c.passed, c.shipped), c.line);
  }
}
