/*
 * Checks that ReadAgentSettings fills replication::TAgentTimings from INI text parsed by
 * TProfileReader::fromText. Each case starts from a default timings object, reads one INI text
 * into it and compares the affected fields with the expected values.
 */
#include <gtest/gtest.h>

#include "AgentSettings.h"

using namespace tevra;
using namespace tevra::app;

TEST(AgentSettings, ReplicationSectionSetsTimeoutsAndGraceAndKeepsTheRest) {
  const struct {
    const char* name;
    const char* ini;
    unsigned read;
    unsigned write;
    // gapGrace is held in milliseconds while GAP_GRACE is written in seconds: GAP_GRACE=90 gives
    // 90000.
    std::int64_t grace;
  } cases[] = {
      {"no section: the defaults", "[SECURITY]\nDB_NAME=tvr\n", 600, 60, 60000},
      {"every key", "[replication]\nREAD_TIMEOUT=1200\nWRITE_TIMEOUT=0x1E\nGAP_GRACE=90\n", 1200,
       30, 90000},
      {"zero, negative or no number keeps the default",
       "[REPLICATION]\nREAD_TIMEOUT=0\nWRITE_TIMEOUT=-5\nGAP_GRACE=soon\n", 600, 60, 60000},
  };
  // The section name matches in any case, and WRITE_TIMEOUT=0x1E reads as hexadecimal, giving 30.
  // The passPause check shows that keys the reader does not handle keep their defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, so a value set by an earlier case cannot carry into the next.
    replication::TAgentTimings timings;
    ReadAgentSettings(TProfileReader::fromText(c.ini), timings);
    EXPECT_EQ(timings.readTimeout, c.read);
    EXPECT_EQ(timings.writeTimeout, c.write);
    EXPECT_EQ(timings.gapGrace, c.grace);
    EXPECT_EQ(timings.passPause, replication::TAgentTimings{}.passPause);
  }
}

TEST(AgentSettings, StallTimeIsReadInSeconds) {
  const struct {
    const char* ini;
    std::int64_t stall;
  } cases[] = {
      {"[SECURITY]\nDB_NAME=tvr\n", 300000},
      {"[REPLICATION]\nSTALL_TIME=120\n", 120000},
      {"[REPLICATION]\nSTALL_TIME=0\n", 300000},
  };
  for (const auto& c : cases) {
    replication::TAgentTimings timings;
    ReadAgentSettings(TProfileReader::fromText(c.ini), timings);
    // STALL_TIME is in seconds and stall in milliseconds: 120 gives 120000, while a missing key or
    // 0 keeps 300000.
    EXPECT_EQ(timings.stall, c.stall) << c.ini;
  }
}

TEST(AgentSettings, ConnectTimeoutIsReadInSecondsWithADefaultOfSeconds) {
  const struct {
    const char* ini;
    unsigned connect;
  } cases[] = {
      {"[SECURITY]\nDB_NAME=tvr\n", 10},
      {"[REPLICATION]\nCONNECT_TIMEOUT=3\n", 3},
      {"[REPLICATION]\nCONNECT_TIMEOUT=0\n", 10},
      {"[REPLICATION]\nCONNECT_TIMEOUT=-1\n", 10},
  };
  for (const auto& c : cases) {
    replication::TAgentTimings timings;
    ReadAgentSettings(TProfileReader::fromText(c.ini), timings);
    // Unlike the other times, connectTimeout stays in seconds: 3 gives 3, and 0 or -1 keeps the
    // default 10.
    EXPECT_EQ(timings.connectTimeout, c.connect) << c.ini;
  }
}

TEST(AgentSettings, CompressionIsOnUnlessItSaysN) {
  const struct {
    const char* ini;
    bool compression;
  } cases[] = {
      {"[SECURITY]\nDB_NAME=tvr\n", true},
      {"[REPLICATION]\nCOMPRESSION=N\n", false},
      {"[replication]\ncompression=n\n", false},
      {"[REPLICATION]\nCOMPRESSION=Y\n", true},
      {"[REPLICATION]\nCOMPRESSION=no\n", true},
      {"[REPLICATION]\nCOMPRESSION=\n", true},
  };
  for (const auto& c : cases) {
    replication::TAgentTimings timings;
    ReadAgentSettings(TProfileReader::fromText(c.ini), timings);
    // Only N, in either case, turns compression off; Y, "no" and an empty value all leave it on.
    EXPECT_EQ(timings.compression, c.compression) << c.ini;
  }
}
