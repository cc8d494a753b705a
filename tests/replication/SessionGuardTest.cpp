/*
 * Checks SessionRefusal on single statements. For statements the worker could not end afterwards,
 * it must return the kind of lock or transaction named in a refusal; for the rest it must return
 * nothing. Versioned comments, mixed case and extra clauses still count, while flushes of named
 * tables, a table called xa and the same text inside a string literal do not.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "SessionGuard.h"

using namespace tevra::replication;

TEST(SessionGuard, RefusesOnlyWhatTheWorkerCouldNotTakeBack) {
  const struct {
    const char* sql;
    std::optional<std::string> refusal;
  } cases[] = {
      {"flush tables with read lock", "a global read lock"},
      {"FLUSH NO_WRITE_TO_BINLOG TABLE WITH READ LOCK AND DISABLE CHECKPOINT", "a global read lock"},
      {"/*!40101 flush local tables with read lock */", "a global read lock"},
      {"backup lock t", "a backup lock"},
      {"BACKUP STAGE BLOCK_COMMIT", "a backup lock"},
      {"lock instance for backup", "a backup lock"},
      {"xa start 'x'", "an XA transaction"},
      {"XA COMMIT 'x'", "an XA transaction"},
      // The session's own locks and states, which the worker ends afterwards.
      {"flush tables t1, t2 with read lock", std::nullopt},
      {"flush tables `t` with read lock", std::nullopt},
      {"flush logs", std::nullopt},
      {"lock tables t write", std::nullopt},
      {"start transaction read only", std::nullopt},
      {"use other", std::nullopt},
      {"insert into xa values (1)", std::nullopt},
      {"select 'flush tables with read lock'", std::nullopt},
  };
  // All cases run in one loop, so each mismatch prints its statement.
  for (const auto& c : cases) EXPECT_EQ(SessionRefusal(c.sql), c.refusal) << c.sql;
}
