/*
 * Checks the text that the replication statement builders produce, letter for letter, against
 * fixed expectations, including how quoted values are escaped by a connection that is not open. A
 * last test bounds the local computer name. Each builder takes its values as arguments, so these
 * tests need no server.
 */
#include <gtest/gtest.h>

#include "Connection.h"
#include "ControlStatements.h"

using namespace tevra;
namespace s = tevra::replication::statements;

// Each pair holds a generated statement and its exact expected text. Trailing spaces count:
// CreateReplicateCfg, SeedReplicateCfg and DeleteReplicateLock all end in one. SelectBatch uses
// limit 100 unless a limit is given. The -3 and 2147483660 cases show the id is written as given,
// without clamping or 32-bit truncation.
TEST(ControlStatements, TextsAreExactForOrdinaryValues) {
  db::Connection c;  // not connected: escaping by the default rules
  // Rendered as zero-padded date and time with seconds; the trailing 0 field adds nothing to the
  // text, as the two replicate_lock cases show.
  const db::DateTime t{2025, 3, 5, 14, 7, 9, 0};
  const std::pair<std::string, std::string> cases[] = {
      {s::ShowReplicateCfg(), "show tables like 'replicate_cfg'"},
      {s::CreateReplicateCfg(),
       "CREATE TABLE `replicate_cfg` (    `server` varchar(20) not NULL primary key,   "
       "`lastreplicate` bigint(20) default NULL   ) "},
      {s::SelectMaxEventIdAsCc(), "select max(event_id) as cc from replicate_log"},
      {s::SeedReplicateCfg(c, "master1", "5000"),
       "insert into replicate_cfg (server,lastreplicate) values ('master1',5000) "},
      {s::CountCursor(c, "master1"),
       "select count(lastreplicate) as cc from replicate_cfg where server='master1'"},
      {s::InsertZeroCursor(c, "master1"),
       "insert into replicate_cfg (server,lastreplicate) values ('master1',0)"},
      {s::SelectCursor(c, "master1"), "select lastreplicate from replicate_cfg where server='master1'"},
      {s::SelectMaxEventId(), "select max(event_id) as mxid from replicate_log"},
      {s::SelectBatch(5000), "select * from replicate_log where event_id>5000 order by event_id limit 100"},
      {s::SelectBatch(-3), "select * from replicate_log where event_id>-3 order by event_id limit 100"},
      {s::SelectBatch(2147483660, 7),
       "select * from replicate_log where event_id>2147483660 order by event_id limit 7"},
      {s::MoveCursor(c, "master1", 5000, 5001),
       "update replicate_cfg set lastreplicate = 5001 where server='master1' and lastreplicate = 5000"},
      {s::CheckCursorMoved(c, "master1"),
       "insert into replicate_cfg (server,lastreplicate) select 'master1',(select 1 union all "
       "select 1 from dual where row_count() < 1) from dual where row_count() < 1"},
      {s::LockCursor(c, "tvr", "master1", 5),
       "select get_lock(concat('tevra_cursor_',md5('tvr/master1')),5)"},
      {s::UnlockCursor(c, "tvr", "master1"),
       "select release_lock(concat('tevra_cursor_',md5('tvr/master1')))"},
      {s::SelectInitWait(c, "slave1"), "select init_wait from replicate_slave where host = 'slave1'"},
      {s::SelectAllInitWaits(), "select host, init_wait from replicate_slave"},
      {s::SelectReplicateSlave(), "select * from replicate_slave order by slave_no"},
      {s::SelectReplicateLock(), "select * from replicate_lock"},
      {s::SelectReplicateLockForUpdate(), "select * from replicate_lock for update"},
      {s::SelectCurrentTimestamp(), "select current_timestamp() as cc"},
      {s::InsertReplicateLock(c, t, "WARD-PC"),
       "insert into replicate_lock (last_active,computer_name) values ('2025-03-05 14:07:09','WARD-PC')"},
      {s::UpdateReplicateLock(c, t, "WARD-PC"),
       "update replicate_lock set last_active='2025-03-05 14:07:09', computer_name = 'WARD-PC'"},
      {s::DeleteReplicateLock(), "delete from replicate_lock "},
  };
  for (const auto& [generated, expected] : cases) EXPECT_EQ(generated, expected);
  // A second guard on the padding inside the create statement, whose runs of spaces are easy to
  // misjudge by eye.
  EXPECT_EQ(s::CreateReplicateCfg().size(), 123u);
}

// The single-quote injection string keeps every quote escaped, so it stays inside the host
// literal.
TEST(ControlStatements, QuotedValuesAreEscaped) {
  db::Connection c;
  EXPECT_EQ(s::SelectInitWait(c, "x' or '1'='1"),
            "select init_wait from replicate_slave where host = 'x\\' or \\'1\\'=\\'1'");
  // Both names are escaped before being joined with '/' into the md5 input, and a zero wait passes
  // through unchanged.
  EXPECT_EQ(s::LockCursor(c, "d'b", "m'1", 0),
            "select get_lock(concat('tevra_cursor_',md5('d\\'b/m\\'1')),0)");
  // The C++ literal is a, backslash, quote, b; the backslash doubles and the quote gains one,
  // giving a\\\'b.
  EXPECT_EQ(s::CountCursor(c, "a\\'b"),
            "select count(lastreplicate) as cc from replicate_cfg where server='a\\\\\\'b'");
}

// The real host name differs per machine, so only its length and the absence of a dot can be
// checked.
TEST(ComputerName, IsTheHostNameUpToItsFirstDotAndAtMost15Characters) {
  const std::string name = replication::ComputerName();
  EXPECT_LE(name.size(), 15u);
  EXPECT_EQ(name.find('.'), std::string::npos);
}
